/*
 * Pins the table of ready-made negative prompts that users pick by name. One test fixes the row
 * names, their order and the default name; the other looks names up and compares the returned
 * text. Both hold literal copies of the expected strings, so an edit to the table has to be
 * repeated here.
 */
#include "core/negative_prompt_templates.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

namespace vellumia {
namespace {

const char* const GENERAL_TEXT =
    "模糊, 低清晰度, 噪点, 锯齿, 水印, 文字, logo, 重复物体, 变形, 畸变, 过曝, 欠曝, 色彩失真, "
    "blurry, low quality, watermark, text, distorted";

TEST(NegativePromptTemplates, RowsInListOrder)
{
    const char* const names[] = {"通用（推荐）", "人物/人像", "商品图", "干净背景", "自定义（不覆盖）"};
    // Must stop the test on a mismatch, since the loop below indexes both lists up to this length.
    ASSERT_EQ(NEGATIVE_PROMPT_TEMPLATES.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_STREQ(NEGATIVE_PROMPT_TEMPLATES[i].name, names[i]) << "row " << i;
    EXPECT_EQ(default_template_name(), QString::fromUtf8("通用（推荐）"));
}

TEST(NegativePromptTemplates, LookupIsExact)
{
    struct Case {
        const char* name;
        // An empty string means the row exists and has no text; nullopt means no row has that
        // name.
        std::optional<const char*> text;
    };
    const Case cases[] = {
        {"通用（推荐）", GENERAL_TEXT},
        {"人物/人像", "模糊, 低清晰度, 多人, 多只手, 多余手指, 手部畸形, 面部变形, 五官错位, 水印, 文字, 噪点, "
                      "blurry, extra fingers, deformed hands, deformed face, watermark"},
        {"商品图", "模糊, 低清晰度, 水印, 文字, logo, 重复商品, 边缘残缺, 抠图痕迹, 阴影异常, 比例失真, 颜色偏差, "
                   "blurry, watermark, text, duplicated object, bad edges"},
        {"干净背景", "杂乱背景, 多余物体, 阴影杂乱, 地面污渍, 水印, 文字, 模糊, 低清晰度, "
                     "cluttered background, extra objects, watermark, text, blurry"},
        {"自定义（不覆盖）", ""},
        {"通用（推荐） ", std::nullopt},
        {" 通用（推荐）", std::nullopt},
        {"通用(推荐)", std::nullopt},
        {"自定义(不覆盖)", std::nullopt},
        {"人物／人像", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> found = template_text(QString::fromUtf8(c.name));
        // Stops before the comparison below could dereference an empty expectation.
        ASSERT_EQ(found.has_value(), c.text.has_value());
        if (found) {
            EXPECT_EQ(found->toStdString(), *c.text);
        }
    }
}

}  // namespace
}  // namespace vellumia
