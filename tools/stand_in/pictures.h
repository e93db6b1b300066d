#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::stand_in {

struct SamplePicture {
    std::string name;          // file name under /samples/, its extension telling the format
    std::string content_type;  // "image/jpeg" or "image/png"
    std::string bytes;
};

// Product-photo-like inputs of the stand-in's own making: one object on a plain background each.
std::vector<SamplePicture> make_samples();

// The stand-in's "edit": the input, same size, tinted by a colour that follows the seed and
// captioned with the seed and the start of the prompt; encoded as JPEG. Absent when the input
// does not decode as a picture. The caption needs a QGuiApplication for its font; without one
// only the tint and the caption band are drawn.
std::optional<std::string> edit_picture(const std::string& input, std::int64_t seed, const std::string& prompt);

// Grows a JPEG to at least `target_size` bytes with comment segments after its start marker,
// which every decoder skips; a JPEG already that big, or no JPEG at all, comes back unchanged.
std::string pad_jpeg(std::string jpeg, std::size_t target_size);

// Writes make_samples() into the folder `dir` (created when missing) under their names, as a
// folder of local pictures for the demo; returns the paths. Throws std::runtime_error on failure.
std::vector<std::string> write_samples(const std::string& dir);

}  // namespace vellumia::stand_in
