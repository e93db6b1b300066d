// The Windows credential backend against a real Credential Manager: Windows itself, or Wine in a
// throw-away prefix (tests/wincred/run-under-wine). Standard C++ and the Windows API only, so it
// cross-compiles without Qt or GoogleTest. Every entry lives under test-only services named
// "Vellumia-wincred-test-<random>-…"; the program's own "Quillmere" is never read or written.
//
//   test_win_credential_store                  every check, exit 0 when all pass
//   test_win_credential_store write SERVICE    writes a known entry (for a second process to read)
//   test_win_credential_store check SERVICE    reads that entry, then deletes it
#include "keys/win_credential_store.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace wc = vellumia::win_credential;

namespace {

// Shared by all checks: the count decides the exit code, and `scope` names the current step in
// each failure line, so it is set before the step begins.
int failures = 0;
std::string scope;

// Counts and prints a failure but does not stop, so one run can report several.
void check(bool ok, const std::string& what)
{
    if (!ok) {
        ++failures;
        std::printf("FAIL [%s] %s\n", scope.c_str(), what.c_str());
    }
}

std::string show(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "<none>"; }

// An exception counts as a failed check instead of ending the run. Comparing optionals keeps a
// missing entry (nullopt) apart from an entry whose secret is the empty text.
void check_read(const std::string& service, const std::string& user, const std::optional<std::string>& want)
{
    std::optional<std::string> got;
    try {
        got = wc::read_secret(service, user);
    } catch (const std::exception& e) {
        check(false, "read " + service + " / " + user + " threw: " + e.what());
        return;
    }
    check(got == want, "read " + service + " / " + user + ": got " + show(got) + ", want " + show(want));
}

// Only exceptions derived from std::exception count; anything else passes through to the caller.
template <class F>
bool throws(F action)
{
    try {
        action();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Builds the API's wide strings from the backend's own UTF-16LE encoder, joining two bytes with
// the low one first: C6 5B becomes 0x5BC6. The casts to unsigned char matter, since a negative
// char would be sign-extended and fill the high byte with ones.
std::wstring wide(const std::string& utf8)
{
    const std::string blob = wc::encode_secret(utf8);
    std::wstring out;
    for (std::size_t i = 0; i < blob.size(); i += 2)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(blob[i]) |
                                           (static_cast<unsigned char>(blob[i + 1]) << 8)));
    return out;
}

struct Raw {
    bool found = false;
    std::string user;
    std::string blob;
    DWORD persist = 0;
};

// The credential of `target` as Credential Manager holds it, read past the backend.
Raw raw(const std::string& target)
{
    Raw out;
    CREDENTIALW* cred = nullptr;
    if (!CredReadW(wide(target).c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return out;
    out.found = true;
    if (cred->UserName) {
        std::string name;
        for (const wchar_t* p = cred->UserName; *p; ++p)
            name.push_back(static_cast<char>(*p));  // the test's user names are ASCII
        out.user = name;
    }
    // The blob has no terminator and may contain zero bytes, so its length comes from the size
    // field. It is copied before CredFree releases the memory behind it.
    out.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    out.persist = cred->Persist;
    CredFree(cred);
    return out;
}

// A credential written by another program: any bytes, any user name.
void write_raw(const std::string& target, const std::string& user, const std::string& blob)
{
    // The structure takes non-const pointers, so the texts are copied into local buffers that live
    // until CredWriteW returns.
    std::wstring t = wide(target);
    std::wstring u = wide(user);
    std::string bytes = blob;
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = t.data();
    cred.UserName = u.data();
    cred.CredentialBlob = reinterpret_cast<BYTE*>(bytes.data());
    cred.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0))
        check(false, "raw write of " + target + " failed: " + std::to_string(GetLastError()));
}

// Matches targets that begin with the prefix. A compound target such as "OTHER_KEY@<service>"
// begins with the user name and is not counted, which is why those are looked up through raw().
int count_targets(const std::string& prefix)
{
    DWORD count = 0;
    CREDENTIALW** creds = nullptr;
    const std::wstring filter = wide(prefix + "*");
    // The call also fails when nothing matches, so that case ends up as zero.
    if (!CredEnumerateW(filter.c_str(), 0, &count, &creds))
        return 0;
    CredFree(creds);
    return static_cast<int>(count);
}

// Writes each unit low byte first, so 0x5BC6 becomes C6 5B. Units must fit in 16 bits; a character
// beyond the BMP is passed as its two surrogates.
std::string utf16le(std::initializer_list<unsigned> units)
{
    std::string out;
    for (const unsigned u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::string random_base()
{
    std::random_device device;
    // Clock and process id are mixed in, so that two runs get different names even if the random
    // device repeats its values.
    std::mt19937_64 rng((static_cast<unsigned long long>(device()) << 32) ^ GetTickCount64() ^ GetCurrentProcessId());
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(rng()));
    return std::string("Vellumia-wincred-test-") + buffer;
}

const std::string KEY = "ARK_API_KEY";
// Written by one process and expected by another, so both modes must use this same text. It goes
// beyond ASCII to show that the encoding survives as well.
const std::string PERSISTED = "sk-persisted-持久-\xF0\x9F\x94\x91";

// The steps build on each other: entries written in one are read, replaced or deleted in later
// ones, so their order matters. The last steps remove everything again.
void run_all()
{
    const std::string base = random_base();
    const std::string a = base + "-a";
    const std::string b = base + "-b";

    scope = "missing";
    check_read(a, KEY, std::nullopt);
    check(!wc::delete_secret(a, KEY), "deleting a missing entry reports none");

    scope = "write";
    wc::write_secret(a, KEY, "sk-first-0123456789abcdef0123456789");
    check_read(a, KEY, "sk-first-0123456789abcdef0123456789");
    const Raw first = raw(a);
    check(first.found, "the target name is the service");
    check(first.user == KEY, "the user name is the user, got " + first.user);
    check(first.persist == CRED_PERSIST_LOCAL_MACHINE, "persisted for the local machine");
    check(first.blob == wc::encode_secret("sk-first-0123456789abcdef0123456789"), "the secret is UTF-16LE");
    // The secret has 9 + 10 + 6 + 10 = 35 characters, all ASCII, so the blob is 70 bytes.
    check(first.blob.size() == 2 * 35, "two bytes per character");

    scope = "replace";
    wc::write_secret(a, KEY, "sk-second");
    check_read(a, KEY, "sk-second");
    check(count_targets(base) == 1, "a replaced secret leaves one entry, got " + std::to_string(count_targets(base)));

    scope = "second user name under the same service";
    // The service already has an entry here, but for another user. The backend must compare the
    // user name and not return that user's secret.
    check_read(a, "OTHER_KEY", std::nullopt);
    wc::write_secret(a, "OTHER_KEY", "sk-other");
    check_read(a, "OTHER_KEY", "sk-other");
    check_read(a, KEY, "sk-second");
    // The first user of a service holds the plain service name as target; a further one gets
    // "OTHER_KEY@" followed by the service.
    check(raw("OTHER_KEY@" + a).found, "the second user name goes to user@service");
    check(raw(a).user == KEY, "the service's own target keeps its first user");
    // A second write must find the compound entry again and leave the first user's secret alone.
    wc::write_secret(a, "OTHER_KEY", "sk-other-2");
    check_read(a, "OTHER_KEY", "sk-other-2");
    check_read(a, KEY, "sk-second");

    scope = "two services";
    check_read(b, KEY, std::nullopt);
    wc::write_secret(b, KEY, "sk-b");
    check_read(b, KEY, "sk-b");
    check_read(a, KEY, "sk-second");

    scope = "texts";
    struct Text {
        const char* name;
        std::string text;
        std::string blob;  // empty: not checked byte for byte
    };
    // Expected blobs are spelled out by hand, so that the encoder is not checked against itself.
    // For U+1F511, subtracting 0x10000 leaves 0xF511; its upper bits 0x3D give D83D and its lower
    // ten bits 0x111 give DD11.
    const Text texts[] = {
        {"Chinese", "密钥", utf16le({0x5BC6, 0x94A5})},
        {"beyond the BMP", "\xF0\x9F\x94\x91\xF0\xA0\x80\x8B", utf16le({0xD83D, 0xDD11, 0xD840, 0xDC0B})},
        {"mixed", "sk-密钥-\xF0\x9F\x98\x80-\xC3\xA9\xC3\xA9", ""},
        {"blanks kept", "  padded \t", ""},
        {"empty", "", ""},
    };
    for (const Text& t : texts) {
        scope = std::string("texts: ") + t.name;
        wc::write_secret(b, KEY, t.text);
        check_read(b, KEY, t.text);
        if (!t.blob.empty())
            check(raw(b).blob == t.blob, "stored as UTF-16LE");
    }

    scope = "written by others";
    struct Foreign {
        const char* name;
        std::string blob;
        std::optional<std::string> text;
    };
    // Other programs may store UTF-8 or add a terminator. An odd length rules out UTF-16LE, but
    // "sk-abcd1234567" has 14 bytes and needs a closer look. The last blob has three bytes, so it
    // is not UTF-16LE, and 0xFF never occurs in UTF-8.
    const Foreign foreign[] = {
        {"UTF-8 ASCII, odd length", "sk-abcd1234", "sk-abcd1234"},
        // Also valid UTF-16LE (as CJK characters): only the missing zero bytes tell.
        {"UTF-8 ASCII, even length", "sk-abcd1234567", "sk-abcd1234567"},
        {"UTF-8 Chinese", "sk-密钥", "sk-密钥"},
        {"UTF-8 beyond the BMP", "\xF0\x9F\x94\x91key", "\xF0\x9F\x94\x91key"},
        {"UTF-16LE with a terminating NUL", wc::encode_secret("sk-nul") + std::string(2, '\0'), "sk-nul"},
        {"neither encoding", std::string("\xFF\xFE\xFF", 3), std::nullopt},
    };
    for (const Foreign& f : foreign) {
        scope = std::string("written by others: ") + f.name;
        write_raw(b, KEY, f.blob);
        if (f.text) {
            check_read(b, KEY, f.text);
        } else {
            // An entry that exists but cannot be decoded must throw. Returning nullopt would make
            // it look as if no key were stored.
            check(throws([&] { wc::read_secret(b, KEY); }), "an unreadable blob fails the read");
        }
    }

    scope = "refused";
    // 0xC3 opens a two-byte sequence whose second byte is missing here.
    check(throws([&] { wc::write_secret(b, KEY, std::string("\xC3", 1)); }), "a secret that is not UTF-8");
    // The limit applies to the encoded blob: 1281 characters take 2562 bytes and are refused,
    // while the 1280 below take exactly 2560 and must be accepted.
    check(throws([&] { wc::write_secret(b, KEY, std::string(1281, 'k')); }), "a secret over 2560 bytes");
    wc::write_secret(b, KEY, std::string(1280, 'k'));
    check_read(b, KEY, std::string(1280, 'k'));

    scope = "delete";
    check(wc::delete_secret(a, KEY), "deleting an entry reports it");
    check_read(a, KEY, std::nullopt);
    // Deleting the first user removes only the plain target; the second user's compound entry must
    // still be found.
    check_read(a, "OTHER_KEY", "sk-other-2");
    check_read(b, KEY, std::string(1280, 'k'));
    check(!wc::delete_secret(a, KEY), "a second delete finds none");
    // The service's own target is free again: a new write of the second user takes it, and
    // deleting that user takes its old compound entry along.
    wc::write_secret(a, "OTHER_KEY", "sk-other-3");
    // The compound entry held "sk-other-2", so this read shows that the newer secret wins over the
    // older one.
    check_read(a, "OTHER_KEY", "sk-other-3");
    check(wc::delete_secret(a, "OTHER_KEY"), "deleting the second user");
    // If the old compound entry had survived the delete, this read would bring the outdated secret
    // back.
    check_read(a, "OTHER_KEY", std::nullopt);
    check(!raw("OTHER_KEY@" + a).found, "no compound entry left behind");
    check(wc::delete_secret(b, KEY), "deleting the other service's entry");
    check(count_targets(base) == 0, "nothing left under the test services");

    scope = "program's entry";
    check(!raw("Quillmere").found, "the program's own entry was never written");
}

}  // namespace

// Exits with 0 when all checks pass, 1 after any failure and 2 for wrong arguments. The write and
// check modes take the service name from the caller, so that two separate processes can meet at
// the same entry.
int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
            scope = "write for another process";
            wc::write_secret(argv[2], KEY, PERSISTED);
        } else if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
            scope = "read in another process";
            check_read(argv[2], KEY, PERSISTED);
            check(wc::delete_secret(argv[2], KEY), "deleted");
            check_read(argv[2], KEY, std::nullopt);
        } else if (argc == 1) {
            run_all();
        } else {
            std::printf("usage: %s [write SERVICE | check SERVICE]\n", argv[0]);
            return 2;
        }
    } catch (const std::exception& e) {
        // An exception outside check_read and throws() skips the remaining steps. It is counted as
        // a failure, and `scope` still names the step that was running.
        ++failures;
        std::printf("FAIL [%s] unexpected failure: %s\n", scope.c_str(), e.what());
    }
    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
