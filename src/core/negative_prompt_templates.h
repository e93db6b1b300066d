#pragma once

#include <QString>
#include <array>
#include <optional>

namespace vellumia {

struct NegativePromptTemplate {
    const char* name;  // UTF-8
    const char* text;  // UTF-8; empty for the custom row
};

// The built-in negative prompts, in the order of the template list.
extern const std::array<NegativePromptTemplate, 5> NEGATIVE_PROMPT_TEMPLATES;

// "通用（推荐）", the fallback template name.
QString default_template_name();

// Exact lookup: no trimming, no case folding. nullopt when the name is not in the table.
std::optional<QString> template_text(const QString& name);

}  // namespace vellumia
