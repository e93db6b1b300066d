#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/limits.h"

namespace vellumia {

// %HOME%/AppData/Roaming/Quillmere/settings_ui_opt.json, fixed on first use.
const QString& SETTINGS_PATH();

// The settings file's content in memory: the parsed top-level object (empty on any failure).
using SettingsRecord = nlohmann::ordered_json;

// Creates the folder that is to hold the file `path`. Throws std::runtime_error (UTF-8 what()).
void ensure_dirs(const QString& path);

// Never throws: an empty object for a missing/unreadable file, one that is no regular file or has
// more than 64 MiB, invalid UTF-8, a byte-order mark, brackets nested more than 64 deep, text that
// is not JSON or a top level that is not an object.
SettingsRecord load_settings(const QString& path = SETTINGS_PATH());

// load_settings without the file: the same checks over the file's bytes; never throws.
SettingsRecord parse_settings(const QByteArray& bytes);

// The written form, byte for byte (two-blank indent, platform line ends, no final line break).
// Throws json_text::NonFiniteNumber for a NaN or infinite number.
std::string format_settings(const SettingsRecord& data);

// Replaces the file atomically. Throws std::runtime_error (UTF-8 what()) on failure, and before
// touching the disk when the written form would have more than 64 MiB (the reader's limit).
void save_settings(const SettingsRecord& data, const QString& path = SETTINGS_PATH());

// The record's values (SETTINGS_FIELDS gives their keys and the order Start writes them in): the
// twelve, the batch options, then naming by input and the main window's geometry; also the
// initial values that the window's constructor takes from a record.
struct SettingsValues {
    QString url_input;
    QString prompt_txt;
    QString mask_url;
    QString prompt_default;
    QString neg;
    QString neg_template;
    double strength = limits::STRENGTH_DEFAULT;
    bool watermark = limits::WATERMARK_DEFAULT;
    QString outdir;
    std::int64_t count = limits::COUNT_DEFAULT;
    bool auto_preview = true;
    QString preview_geometry;
    // Read as `count` is (not held in range on reading; Start holds them) and `watermark` is.
    std::int64_t concurrency = limits::CONCURRENCY_DEFAULT;
    std::int64_t retries = limits::RETRIES_DEFAULT;
    bool skip_done = false;
    bool name_by_input = false;
    // The main window's last size and place, a geometry string; empty: never saved, the window
    // fits itself to the screen. Written last.
    QString window_geometry;
};

// One member of the record: its key, the value that holds it and, for a text, whether a stored
// number reads as its JSON text (a hand-edited geometry) instead of counting as missing.
struct SettingsField {
    const char* key;
    std::variant<QString SettingsValues::*, double SettingsValues::*, bool SettingsValues::*,
                 std::int64_t SettingsValues::*>
        value;
    bool number_as_text = false;
};

// Reading and writing both go by this list, and write in its order. A member missing from the file
// (or of another JSON type) keeps the default SettingsValues gives it, or the first start's one
// that initial_values sets for the prompt, the template, the folder and the preview's geometry.
inline constexpr SettingsField SETTINGS_FIELDS[] = {
    {"url_input", &SettingsValues::url_input},
    {"prompt_txt", &SettingsValues::prompt_txt},
    {"mask_url", &SettingsValues::mask_url},
    {"prompt_default", &SettingsValues::prompt_default},
    {"neg", &SettingsValues::neg},
    {"neg_template", &SettingsValues::neg_template},
    {"strength", &SettingsValues::strength},
    {"watermark", &SettingsValues::watermark},
    {"outdir", &SettingsValues::outdir},
    {"count", &SettingsValues::count},
    {"auto_preview", &SettingsValues::auto_preview},
    {"preview_geometry", &SettingsValues::preview_geometry, true},
    {"concurrency", &SettingsValues::concurrency},
    {"retries", &SettingsValues::retries},
    {"skip_done", &SettingsValues::skip_done},
    {"name_by_input", &SettingsValues::name_by_input},
    {"window_geometry", &SettingsValues::window_geometry, true},
};

SettingsValues initial_values(const SettingsRecord& record);
SettingsRecord make_settings_record(const SettingsValues& values);

// The absolute path of "./output" against the current working directory, in native form.
QString default_outdir();

}  // namespace vellumia
