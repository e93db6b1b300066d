#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/limits.h"

namespace vellumia {

// The most of a results manifest that is read; a larger one (a hostile or runaway file) is not
// read at all.
using limits::MANIFEST_READ_LIMIT;

// What one image of a batch asks the service for. Two images that agree on all of it would make
// the same kind of result; the list position and the seed do not count.
struct DoneImage {
    std::string url;  // as the manifest writes it: a local picture's canonical path
    std::int64_t variant = 0;  // n, 1-based within its URL
    std::string prompt;
    std::optional<std::string> negative_prompt;
    double strength = limits::STRENGTH_DEFAULT;
    bool watermark = limits::WATERMARK_DEFAULT;
    std::optional<std::string> mask_url;
};

// The images that an output folder already holds, read from its results manifest, so that a
// batch started again runs only what is missing: an image counts as done when a "成功" row asked
// for the same thing and the file it names still lies in the folder, as a regular file (no link)
// under a name the program gives its results. A row's absolute local path counts where it leads
// to the picture's canonical path. Since the manifest writes
// an absent negative prompt or mask as an empty field, absent and empty compare equal; the
// strength compares as the manifest writes it. Each row's file is handed out once, so a URL
// listed twice with the same prompt needs two results. Safe to use from any thread.
class DoneSet {
public:
    explicit DoneSet(std::string outdir);

    DoneSet(const DoneSet&) = delete;
    DoneSet& operator=(const DoneSet&) = delete;

    // Reads the folder's manifest; a folder without one has nothing done. nullopt on success, else
    // the failure's text, and nothing counts as done.
    std::optional<std::string> load(std::int64_t limit = MANIFEST_READ_LIMIT);
    // The rows of a manifest's bytes (a leading byte-order mark is dropped). A last row without
    // its line end was cut short while being written and is left out; so are rows that do not
    // parse. Fails only on a header that is not the manifest's.
    std::optional<std::string> parse(std::string_view bytes);

    // The path of a done result for `image` ("{outdir}/{file}", joined as the client joins it),
    // which no earlier claim was given; nullopt when there is none whose file still exists.
    std::optional<std::string> claim(const DoneImage& image);

    std::size_t size() const;  // the "成功" rows kept, claimed ones included

private:
    using Files = std::deque<std::string>;
    std::string manifest_path() const;

    const std::string outdir_;
    mutable std::mutex mutex_;
    // By the request's fields (see key_of), then by variant: the file names not yet claimed.
    std::unordered_map<std::string, std::map<std::int64_t, Files>> done_;
    std::size_t rows_ = 0;
};

}  // namespace vellumia
