#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/limits.h"

namespace vellumia {

// The parameters of one batch, fixed when Start is pressed. Texts are UTF-8.
struct BatchJob {
    std::string key;
    std::vector<std::string> urls;     // at least one; each input as listed (a URL, a path, a file:// URL)
    // Parallel to urls: a local picture's absolute path, empty for a URL. Shorter (or empty) when
    // the tail holds URLs only.
    std::vector<std::string> local_paths;
    // Parallel to urls: why a local input cannot be read at all (a name that is not UTF-8), empty
    // when it can. Shorter (or empty) likewise.
    std::vector<std::string> local_refusals;
    std::vector<std::string> prompts;  // entry i belongs to URL i; may be empty
    std::optional<std::string> mask;       // as typed
    std::optional<std::string> mask_path;  // its absolute path when it names a local picture
    std::string prompt_default;
    std::optional<std::string> neg;
    double strength = limits::STRENGTH_DEFAULT;  // in [0, 1]
    bool wm = limits::WATERMARK_DEFAULT;
    std::string outdir;
    std::int64_t count = limits::COUNT_DEFAULT;  // at least 1
    int concurrency = limits::CONCURRENCY_DEFAULT;  // images in flight at once, 1 to 16
    int retries = limits::RETRIES_DEFAULT;  // retries of passing failures per image, 0 to 5
    bool skip_done = false;  // images that the manifest shows as saved are not sent again
    bool name_by_input = false;  // results named "{input stem}_{n}{ext}", never replacing a file
    // Parallel to urls: the variants of each input to run (1-based n, each at most once). An empty
    // entry, or none (the list is shorter), runs 1..count; a retry runs only the images it names,
    // which keep their n. Variants outside 1..count are not run.
    std::vector<std::vector<std::int64_t>> variants;

    // The local path of input `index` (0-based), empty for a URL.
    const std::string& local_path(std::size_t index) const;
    const std::string& local_refusal(std::size_t index) const;
    // The variants input `index` (0-based) runs, in increasing order; nullopt for all of 1..count.
    std::optional<std::vector<std::int64_t>> chosen_variants(std::size_t index) const;
    // The images of the batch, held at the largest int64.
    std::int64_t image_total() const;
};

// One image that has finished: saved, failed or skipped as done before.
struct ImageReport {
    enum class Outcome { Success, Failure, Skipped };

    Outcome outcome = Outcome::Failure;
    QDateTime time; // when its attempt started
    std::int64_t index = 0;
    std::string url;   // the manifest's: the URL, or a local picture's canonical path
    std::int64_t variant = 0;
    std::int64_t seed = 0; // 0 for a skipped image, which draws none
    std::string prompt;
    std::string path;  // the saved (or, when skipped, the existing) file
    std::string error; // a failure's text, the key replaced by "***"
    std::string row_error; // why its manifest row could not be written; empty when it was, or none was due
};

// Start's readings of the two free-text spin boxes; surrounding blanks are ignored and NaN or an
// infinity does not count as a number.
// 0.6 when the text is not a number, then clamped to [0, 1].
double parse_strength(const QString& text);
// Cut toward zero, at least 1; nullopt when the text is not a number. Values beyond 2^31 - 1 are
// held there, so that URLs × count cannot overflow the progress counters.
std::optional<std::int64_t> parse_count(const QString& text);
// Read as parse_count, then held inside 1..16 and 0..5; nullopt when the text is not a number.
std::optional<int> parse_concurrency(const QString& text);
std::optional<int> parse_retries(const QString& text);

}  // namespace vellumia
