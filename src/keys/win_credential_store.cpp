/*
 * Stores secrets as generic Windows credentials and converts between the program's UTF-8 strings
 * and the UTF-16 that the system calls use. Text passes through code points in both directions, so
 * malformed input is caught while decoding and the encoders can rely on valid values. An entry
 * normally sits under the service name; when another user's entry holds that name, a second one
 * named user@service is used instead. Reading, writing and deleting have to follow this same
 * naming rule, or they would miss each other's entries. The text conversions compile on other
 * platforms too, while the credential calls are limited to Windows.
 */
#include "keys/win_credential_store.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>
#endif

namespace vellumia::win_credential {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) to code points.
std::optional<std::u32string> decode_utf8(std::string_view bytes)
{
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs this sequence length. It exposes overlong forms: C0
        // 80 decodes to 0, which is below 0x80, and is rejected.
        char32_t min = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // The lead byte and its extra bytes must all fit in what is left. E4 BD at the end leaves
        // 2 bytes where 3 are needed, and 2 <= 2 rejects it before the loop below could read past
        // the end.
        if (bytes.size() - i <= static_cast<std::size_t>(extra) && extra > 0)
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// UTF-16 code units to code points; nullopt on an unpaired surrogate.
std::optional<std::u32string> decode_utf16(std::u16string_view units)
{
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            // Each half of the pair carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600; the extra step of i then skips the low half.
            out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// Does no range check of its own, since its callers pass only decoded text. U+4F60 takes the
// three-byte branch and becomes E4 BD A0.
std::string encode_utf8(std::u32string_view points)
{
    std::string out;
    out.reserve(points.size());
    for (const char32_t cp : points) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string encode_utf16(std::u32string_view points)
{
    std::u16string out;
    out.reserve(points.size());
    for (const char32_t cp : points) {
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // The inverse of the pairing in decode_utf16: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits give D83D and whose lower ten bits give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

// Some writers store the terminator as part of the secret. Zeros are cut at the end only; one
// inside the text stays.
std::u32string without_trailing_nuls(std::u32string text)
{
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

std::u16string utf16_of(std::string_view utf8)
{
    const auto points = decode_utf8(utf8);
    if (!points)
        throw std::invalid_argument("text is not valid UTF-8");
    return encode_utf16(*points);
}

}  // namespace

// Writes the low byte of each unit first and adds no terminator, so "A" becomes 41 00. Throws
// std::invalid_argument when the input is not valid UTF-8.
std::string encode_secret(std::string_view utf8)
{
    const std::u16string units = utf16_of(utf8);
    std::string blob;
    blob.reserve(units.size() * 2);
    for (const char16_t u : units) {
        blob.push_back(static_cast<char>(u & 0xFF));
        blob.push_back(static_cast<char>(u >> 8));
    }
    return blob;
}

// Tries UTF-16 with a zero byte first, then UTF-8, then UTF-16 without one. 73 00 6B 00 is read as
// UTF-16 "sk", and 73 6B as UTF-8 "sk" although it is also the single unit 6B73. C6 5B fails as
// UTF-8 and ends up as U+5BC6. An empty blob gives an empty string, not nullopt.
std::optional<std::string> decode_secret(std::string_view blob)
{
    std::optional<std::u32string> as_utf16;
    // An odd number of bytes cannot be whole UTF-16 units, so as_utf16 stays empty and only UTF-8
    // remains.
    if (blob.size() % 2 == 0) {
        std::u16string units;
        units.reserve(blob.size() / 2);
        for (std::size_t i = 0; i < blob.size(); i += 2)
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(blob[i]) |
                                                  (static_cast<unsigned char>(blob[i + 1]) << 8)));
        as_utf16 = decode_utf16(units);
    }
    // An even-length ASCII text written as UTF-8 is also valid UTF-16LE (as CJK characters); but
    // UTF-16LE of any text with an ASCII character holds zero bytes, and UTF-8 never does.
    const bool has_zero_byte = blob.find('\0') != std::string_view::npos;
    if (as_utf16 && has_zero_byte)
        return encode_utf8(without_trailing_nuls(std::move(*as_utf16)));
    if (auto as_utf8 = decode_utf8(blob))
        return encode_utf8(without_trailing_nuls(std::move(*as_utf8)));
    if (as_utf16)
        return encode_utf8(without_trailing_nuls(std::move(*as_utf16)));
    return std::nullopt;
}

#if defined(_WIN32)
namespace {

// wchar_t has 16 bits on Windows, so the units carry over one for one, surrogate pairs included.
std::wstring wide(const std::string& utf8)
{
    const std::u16string units = utf16_of(utf8);
    return std::wstring(units.begin(), units.end());
}

// A null pointer and malformed UTF-16 both give an empty string, so this does not throw while an
// error message is being built.
std::string narrow(const wchar_t* text)
{
    if (!text)
        return {};
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text));
    const auto points = decode_utf16(units);
    return points ? encode_utf8(*points) : std::string();
}

// The system's own text for an error, in the user's language, with its code.
[[noreturn]] void throw_windows_error(const char* what, DWORD code)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the address of the pointer is passed and LocalFree has to release it.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        text = narrow(buffer);
        // System messages end in a full stop and a line break; both go so that the code in
        // brackets follows directly. Error 5 in English gives "Access is denied（5）" after the
        // prefix.
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                                 text.back() == '.'))
            text.pop_back();
    }
    if (buffer)
        LocalFree(buffer);
    std::string message = what;
    message += "：";
    message += text.empty() ? std::string("Windows error") : text;
    message += "（" + std::to_string(code) + "）";
    throw std::runtime_error(message);
}

// Windows 7 and later; older SDK headers (MinGW-w64's among them) still say 512.
constexpr std::size_t MAX_BLOB_BYTES = 5 * 512;

struct CredentialDeleter {
    void operator()(CREDENTIALW* cred) const { CredFree(cred); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialDeleter>;

// The generic credential of `target`, or nullptr when there is none.
Credential find(const std::wstring& target)
{
    CREDENTIALW* cred = nullptr;
    if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return Credential(cred);
    // The error code is fetched at once, because a later system call may overwrite it. Only "not
    // found" is an ordinary answer; other codes throw.
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND)
        return nullptr;
    throw_windows_error("读取系统凭据失败", code);
}

// The comparison is exact and case-sensitive. An entry without a user name matches only an empty
// user.
bool belongs_to(const CREDENTIALW& cred, const std::string& user) { return narrow(cred.UserName) == user; }

std::wstring compound_target(const std::string& service, const std::string& user) { return wide(user + "@" + service); }

std::string secret_of(const CREDENTIALW& cred)
{
    // The view points into the credential's own memory, so the caller has to keep the credential
    // alive until this returns its copy.
    const std::string_view blob(reinterpret_cast<const char*>(cred.CredentialBlob), cred.CredentialBlobSize);
    auto text = decode_secret(blob);
    if (!text)
        throw std::runtime_error("读取系统凭据失败：内容既不是 UTF-16 也不是 UTF-8 文本");
    return *text;
}

bool remove_target(const std::wstring& target)
{
    if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
        return true;
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND)
        return false;
    throw_windows_error("删除系统凭据失败", code);
}

}  // namespace

std::optional<std::string> read_secret(const std::string& service, const std::string& user)
{
    // The entry under the plain service name wins when it carries this user's name. For service
    // "app" and user "bob" the second lookup is for "bob@app".
    const Credential primary = find(wide(service));
    if (primary && belongs_to(*primary, user))
        return secret_of(*primary);
    // The compound name says whose entry it is, whatever user name it carries.
    if (const Credential other = find(compound_target(service, user)))
        return secret_of(*other);
    return std::nullopt;
}

void write_secret(const std::string& service, const std::string& user, const std::string& secret)
{
    // Encoding and the size check come before any store call, so a secret that is malformed or too
    // long leaves the existing entry as it was.
    std::string blob = encode_secret(secret);
    if (blob.size() > MAX_BLOB_BYTES)
        throw std::runtime_error("写入系统凭据失败：内容超过 " + std::to_string(MAX_BLOB_BYTES) +
                                 " 字节，系统凭据存不下");
    std::wstring target = wide(service);
    const Credential primary = find(target);
    // Writing to the service's own target here would replace another user's secret. If that target
    // is free or already this user's, it is used, and read_secret finds it before any older
    // compound entry.
    if (primary && !belongs_to(*primary, user))
        target = compound_target(service, user);
    std::wstring user_name = wide(user);

    // The structure only borrows its pointers, so target, user_name and blob have to stay alive
    // and unchanged until CredWriteW returns.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user_name.data();
    cred.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL written = CredWriteW(&cred, 0);
    // Taken before the wipe and before anything else that could change the last error. The encoded
    // secret is then cleared on success and failure alike, ahead of the throw; SecureZeroMemory is
    // used because a plain memset on a dying buffer may be optimised away.
    const DWORD code = written ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written)
        throw_windows_error("写入系统凭据失败", code);
}

bool delete_secret(const std::string& service, const std::string& user)
{
    bool removed = false;
    const std::wstring target = wide(service);
    // Another user's entry under the service name is left alone.
    if (const Credential primary = find(target); primary && belongs_to(*primary, user))
        removed = remove_target(target);
    // A compound entry left from a time when the service's own target was taken goes too, or it
    // would be read back after this deletion.
    return remove_target(compound_target(service, user)) || removed;
}
#endif

}  // namespace vellumia::win_credential
