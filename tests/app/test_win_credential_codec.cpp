// How the Windows credential backend turns secrets into blobs and back; plain functions, so they
// are checked here on every platform. The backend's calls into Credential Manager are checked
// under Wine (tests/wincred).
#include "keys/win_credential_store.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

namespace vellumia::win_credential {
namespace {

std::string le(std::initializer_list<unsigned> units)
{
    std::string out;
    for (const unsigned u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

TEST(WinCredentialCodec, SecretsAreWrittenAsUtf16LeAndReadBack)
{
    struct Case {
        const char* name;
        std::string text;
        std::string blob;
    };
    const Case cases[] = {
        {"ASCII", "sk-1", le({'s', 'k', '-', '1'})},
        {"Chinese", "密钥", le({0x5BC6, 0x94A5})},
        {"beyond the BMP", "\xF0\x9F\x94\x91", le({0xD83D, 0xDD11})},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_secret(c.text), c.blob);
        EXPECT_EQ(decode_secret(c.blob), std::optional<std::string>(c.text));
    }
    for (const char* bad : {"\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"})
        EXPECT_THROW(encode_secret(bad), std::invalid_argument) << "not UTF-8";
}

TEST(WinCredentialCodec, BlobsFromOtherWritersAreReadByTheirEncoding)
{
    struct Case {
        const char* name;
        std::string blob;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"UTF-8 ASCII, odd length", "sk-abcd1234", "sk-abcd1234"},
        // Valid UTF-16LE too, as "歳ⴭ…"; only the missing zero bytes tell.
        {"UTF-8 ASCII, even length", "sk-abcd1234567", "sk-abcd1234567"},
        {"UTF-8 Chinese", "密钥ab", "密钥ab"},
        {"UTF-16LE Chinese that is not UTF-8", le({0x5BC6, 0x94A5}), "密钥"},
        {"UTF-16LE with terminating NUL", le({'k', 'e', 'y', 0}), "key"},
        // Even, with a zero byte: UTF-16LE, "ke" then "y".
        {"UTF-8 with terminating NUL", std::string("key\0", 4), "\xE6\x95\xAB" "y"},
        {"unpaired surrogate, odd UTF-8", std::string("\xFF\xFE\xFF", 3), std::nullopt},
        {"unpaired high surrogate, not UTF-8", le({0xD83D, 'a'}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_secret(c.blob), c.text);
    }
}

}  // namespace
}  // namespace vellumia::win_credential
