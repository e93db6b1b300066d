/*
 * Checks the text helpers on input and expected output: trimming white space, showing control
 * characters as visible escapes, and converting between UTF-8 and QString. The inputs are mostly
 * UTF-8 literals that qs turns into a QString, so the first two tests rely on the conversion that
 * the last one checks.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumia {
namespace {

TEST(TextUtil, TrimTextRemovesUnicodeWhiteSpaceOnly)
{
    struct Case {
        const char* name;
        const char* input;
        const char* trimmed;
    };
    const Case cases[] = {
        {"ASCII blanks", " \t\r\n\v\fa b\t ", "a b"},
        {"ideographic space", "\xE3\x80\x80写实\xE3\x80\x80", "写实"},
        {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
        {"next line, line and paragraph separators", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"em space, narrow no-break space", "\xE2\x80\x83x\xE2\x80\xAF", "x"},
        {"byte-order mark kept", "\xEF\xBB\xBF x \xEF\xBB\xBF", "\xEF\xBB\xBF x \xEF\xBB\xBF"},
        {"zero-width space kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"inner blanks kept", "  a \xE3\x80\x80 b  ", "a \xE3\x80\x80 b"},
        {"only blanks", " \xE3\x80\x80\t", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_text(qs(c.input)).toStdString(), c.trimmed);
        // The std::string overload has to agree with the QString one on every row, including white
        // space that takes several UTF-8 bytes.
        EXPECT_EQ(trim_text(std::string(c.input)), c.trimmed);
    }
}

TEST(TextUtil, ControlCharactersAreShownEscaped)
{
    struct Case {
        const char* name;
        QString input;
        const char* shown;
    };
    const Case cases[] = {
        {"a terminal colour", qs("a\x1b[31mred"), "a\\x1B[31mred"},
        {"a forged line", qs("x.jpg\n[9/9] 成功"), "x.jpg\\n[9/9] 成功"},
        {"CR and tab", qs("a\rb\tc"), "a\\rb\\tc"},
        {"NUL, DEL and a C1 CSI", QString(QChar(0)) + QChar(0x7F) + QChar(0x9B), "\\x00\\x7F\\u009B"},
        {"plain text stays", qs("C:\\图片\\a  |  b.jpg"), "C:\\图片\\a  |  b.jpg"},
        {"no-break space stays", qs("a\xC2\xA0" "b"), "a\xC2\xA0" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.input).toStdString(), c.shown);
    }
}

TEST(TextUtil, Utf8ConversionKeepsALeadingByteOrderMark)
{
    const QString text = qs("\xEF\xBB\xBF\xEF\xBB\xBFx");
    // Two marks and the x are three UTF-16 units; a decoder that swallowed a leading mark would
    // leave two.
    ASSERT_EQ(text.size(), 3);
    EXPECT_EQ(text.at(0), QChar(0xFEFF));
    EXPECT_EQ(us(text), "\xEF\xBB\xBF\xEF\xBB\xBFx");
    // The byte FF never occurs in valid UTF-8, so it decodes to U+FFFD, which is EF BF BD when
    // written back.
    EXPECT_EQ(qs("a\xFF").toStdString(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vellumia
