#pragma once

#include "core/batch_job.h"
#include "core/local_inputs.h"
#include "core/settings.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace vellumia {

// Starting a batch, for the window and the command line alike: start_batch() runs the steps in
// one order and gives back the job or the refusal's text, which the window shows in a message box
// and the command line on standard error.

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

// The batch that `values` (the form as the settings keep it) asks for, with the key, the inputs
// read from the URL field and the prompt list. The one place where a form field becomes a field
// of the job; a mask naming a local picture goes along with its path.
BatchJob batch_job_of(const SettingsValues& values, const QString& key, const std::vector<InputItem>& inputs,
                      const QStringList& prompts);

// Images of an earlier batch to send again instead of the inputs of the fields: their inputs as
// that batch listed them, with one prompt and the variants each, into that batch's folder.
struct BatchRetry {
    std::vector<InputItem> inputs;
    QStringList prompts;  // parallel to inputs
    std::vector<std::vector<std::int64_t>> variants;  // parallel to inputs, as BatchJob::variants
    std::int64_t count = 1;
    QString outdir;
};

// What a batch is asked for. `values` is the form as the settings keep it (on the command line,
// what its options fill); the inputs come from `input_fields`, each read as the window's URL field.
struct BatchRequest {
    QString key;  // the key in effect
    QStringList input_fields;
    SettingsValues values;
    // A field that did not read as its type: its refusal, told once the key has passed.
    std::optional<QString> unread;
    // Set: these images, not the input fields and the prompt list.
    std::optional<BatchRetry> retry;
};

// Where a start was refused; the command line words the key's refusal its own way.
struct BatchRefusal {
    enum class Step { Key, Form, Inputs, Prompts, Settings, Output };
    Step step;
    QString text;
};

struct BatchStartHooks {
    std::function<void(const QString& line)> note;  // a line for the log; the batch still starts
    // Called once the inputs and prompts have been read, before the output folder is made; may
    // throw std::exception, which refuses the start.
    std::function<void(const SettingsValues& values)> save_settings;
};

// The key, the form, the inputs, the prompt list, the settings, then the output folder: the first
// step that fails refuses the start, and nothing after it runs.
std::variant<BatchJob, BatchRefusal> start_batch(const BatchRequest& request, const BatchStartHooks& hooks = {});

}  // namespace vellumia
