#include "core/gbk.h"

#include "support/gbk_cases.h"

#include <gtest/gtest.h>

namespace vellumia {
namespace {

// The decoding this build uses, Qt's own or Windows' code page 936, over the table that the
// Windows road alone is also tested with (WinGbk, under Wine): on every platform it must take GBK.
TEST(Gbk, TheDecodingInUseTakesGbk)
{
    for (const test::GbkCase& c : test::GBK_CASES) {
        SCOPED_TRACE(c.name);
        const auto text = decode_gbk(QByteArrayView(c.bytes.data(), static_cast<qsizetype>(c.bytes.size())));
        EXPECT_EQ(text.has_value(), c.valid) << (c.valid ? "valid GBK refused: a Qt without ICU, off Windows?" : "bytes that are no GBK taken");
        if (text && c.valid) {
            EXPECT_EQ(text->toStdU16String(), c.text);
        }
    }
}

}  // namespace
}  // namespace vellumia
