#pragma once

// GBK byte sequences and what they decode to, shared by the test of the decoding the program uses
// (test_common) and the test of the Windows code page 936 path (tests/windows, under Wine). Plain
// C++, no Qt, so that both can include it. Only sequences on which every GBK converter agrees are
// listed: 0x80 (the euro sign in some, nothing in others) and 0xFF are left out.

#include <string_view>

namespace vellumia::test {

struct GbkCase {
    const char* name;
    std::string_view bytes;
    bool valid;
    std::u16string_view text;  // when valid
};

inline constexpr GbkCase GBK_CASES[] = {
    {"empty", "", true, u""},
    {"ASCII", "https://a.cn/1.png\r\n", true, u"https://a.cn/1.png\r\n"},
    {"an error message", "\xB2\xCE\xCA\xFD\xB4\xED\xCE\xF3", true, u"参数错误"},
    {"full-width punctuation and the ideographic space", "\xA3\xAC\xA3\xBA\xA3\xA8\xA3\xA9\xA1\xA1", true,
     u"，：（）　"},
    {"beyond GB2312", "\x81\x40\x81\x41", true, u"丂丄"},
    {"a list with CR LF",
     "\xD0\xB4\xCA\xB5\xB7\xE7\xA3\xAC\xB1\xA3\xB3\xD6\xB2\xFA\xC6\xB7\r\n  \xCC\xE6\xBB\xBB\xB1\xB3\xBE\xB0  \r\n",
     true, u"写实风，保持产品\r\n  替换背景  \r\n"},
    {"a lead byte without its trail", "\xC9\xCC\xC6\xB7\xC9", false, u""},
    {"a lead byte before a blank", "\xC9\x20\xC6\xB7", false, u""},
};

}  // namespace vellumia::test
