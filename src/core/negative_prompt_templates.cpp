/*
 * Holds a fixed table of named negative prompts and finds rows by linear search, converting the
 * UTF-8 literals to QString on each call. A row with empty text and an unknown name stay
 * distinguishable: the first gives an empty string, the second nullopt.
 */
#include "core/negative_prompt_templates.h"

namespace vellumia {

const std::array<NegativePromptTemplate, 5> NEGATIVE_PROMPT_TEMPLATES = {{
    {"通用（推荐）", "模糊, 低清晰度, 噪点, 锯齿, 水印, 文字, logo, 重复物体, 变形, 畸变, 过曝, 欠曝, 色彩失真, "
                     "blurry, low quality, watermark, text, distorted"},
    {"人物/人像", "模糊, 低清晰度, 多人, 多只手, 多余手指, 手部畸形, 面部变形, 五官错位, 水印, 文字, 噪点, "
                  "blurry, extra fingers, deformed hands, deformed face, watermark"},
    {"商品图", "模糊, 低清晰度, 水印, 文字, logo, 重复商品, 边缘残缺, 抠图痕迹, 阴影异常, 比例失真, 颜色偏差, "
               "blurry, watermark, text, duplicated object, bad edges"},
    {"干净背景", "杂乱背景, 多余物体, 阴影杂乱, 地面污渍, 水印, 文字, 模糊, 低清晰度, "
                 "cluttered background, extra objects, watermark, text, blurry"},
    // Choosing this row never touches the negative prompt, hence the empty text.
    {"自定义（不覆盖）", ""},
}};

QString default_template_name()
{
    // Tied to row order: putting another row first in the table changes the fallback name.
    return QString::fromUtf8(NEGATIVE_PROMPT_TEMPLATES.front().name);
}

std::optional<QString> template_text(const QString& name)
{
    for (const auto& row : NEGATIVE_PROMPT_TEMPLATES) {
        if (name == QString::fromUtf8(row.name))
            return QString::fromUtf8(row.text);
    }
    return std::nullopt;
}

}  // namespace vellumia
