#pragma once

#include "core/local_inputs.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace vellumia {

// The steps of starting a batch that the window and the command line share. Each gives back the
// refusal's text, which the window shows in a message box and the command line on standard error;
// each caller keeps its own order of steps.

// Whether the key is long enough to be one: characters, not UTF-16 units, so a key with
// characters beyond the BMP does not pass early.
bool key_long_enough(const QString& key);

// Inputs times variants; the count has no upper bound, so the product is held at the largest value
// instead of overflowing.
std::int64_t task_total(std::int64_t inputs, std::int64_t count);

// One field of inputs as the window's URL field reads it: a local picture or folder, a URL list
// file, or URLs. A list file that is no list at all, or one that cannot be read, is refused.
struct InputsRead {
    std::vector<InputItem> items;
    std::optional<QString> refusal;
};
InputsRead read_inputs(const QString& field);

// The prompt list file at `path`. A file that is no list at all is refused (a batch without its
// prompts would be paid for in vain); one that cannot be read gives a note, and the default
// prompt is used.
struct PromptsRead {
    QStringList prompts;
    std::optional<QString> refusal;
    std::optional<QString> note;
};
PromptsRead read_prompts(const QString& path);

// The output folder made and proved writable, and its manifest checked, before any call: found
// now rather than after every image has been edited, paid for and thrown away. nullopt: ready.
std::optional<QString> output_refusal(const QString& outdir, bool skip_done);

}  // namespace vellumia
