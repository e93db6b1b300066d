#pragma once

#include <cstddef>
#include <cstdint>

// Every limit and default that more than one layer knows: the form, the command line, the worker
// and the client read them here, so a default or a range is changed in one row. Values that a
// refusal or a help text names in words ("64 MiB", "1–16") are pinned to those words by
// static_asserts where the words are written.
namespace vellumia::limits {

// Time-outs, in seconds.
inline constexpr int HEAD_TIMEOUT_S = 15;     // the HEAD probe of each URL
inline constexpr int CLIENT_TIMEOUT_S = 120;  // each call of the image-edit client

// The service's keys are longer; a shorter text is a slip, refused before any call. Counted in
// characters, not UTF-16 units.
inline constexpr int MIN_KEY_CHARS = 30;

// Edit strength.
inline constexpr double STRENGTH_MIN = 0.0;
inline constexpr double STRENGTH_MAX = 1.0;
inline constexpr double STRENGTH_DEFAULT = 0.6;

// The service adds no watermark unless the operator asks: the form's, the settings file's and the
// batch's default. The batch always passes its choice to the client; the client's own generate()
// asks for one when a direct caller says nothing, as that call has always done.
inline constexpr bool WATERMARK_DEFAULT = false;
inline constexpr bool GENERATE_WATERMARK_DEFAULT = true;

// Variants per input.
inline constexpr int COUNT_MIN = 1;
inline constexpr int COUNT_DEFAULT = 1;

// 并发数: images in flight at once.
inline constexpr int CONCURRENCY_MIN = 1;
inline constexpr int CONCURRENCY_MAX = 16;
inline constexpr int CONCURRENCY_DEFAULT = 1;

// 失败重试: further attempts after a failure that may pass.
inline constexpr int RETRIES_MIN = 0;
inline constexpr int RETRIES_MAX = 5;
inline constexpr int RETRIES_DEFAULT = 0;

// Pictures the service takes.
inline constexpr std::uint64_t MAX_PICTURE_BYTES = 10ull * 1024 * 1024;
inline constexpr std::int64_t MIN_PICTURE_SIDE = 15;
// Width to height between 1:3 and 3:1.
inline constexpr std::int64_t MAX_PICTURE_RATIO = 3;

// Files read whole.
inline constexpr std::int64_t MAX_LIST_FILE_BYTES = std::int64_t{64} << 20;      // URL and prompt lists
inline constexpr std::int64_t MAX_SETTINGS_BYTES = std::int64_t{64} << 20;       // the settings file
inline constexpr std::int64_t MANIFEST_READ_LIMIT = std::int64_t{256} << 20;     // the manifest
// A manifest's rows held at once when read back: a row in memory takes ten times its bytes.
inline constexpr std::size_t MANIFEST_ROW_LIMIT = 1000000;
inline constexpr std::uint64_t MAX_RESULT_BYTES = 256ull * 1024 * 1024;          // one downloaded result

}  // namespace vellumia::limits
