#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/limits.h"

namespace vellumia {

enum class PictureFormat { Unknown, Jpeg, Png };

// "JPEG" / "PNG" for the log; "jpeg" / "png" for a data URL's media type. Empty for Unknown.
std::string picture_format_name(PictureFormat format);
std::string picture_media_subtype(PictureFormat format);

// What the first bytes of a local picture say. Width and height are as stored (an EXIF rotation
// is not applied; the checks below are symmetric in the two sides). Unknown format: no sides.
struct PictureHeader {
    PictureFormat format = PictureFormat::Unknown;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint64_t size = 0;  // bytes
    friend bool operator==(const PictureHeader&, const PictureHeader&) = default;
};
struct PictureReadFailure {
    std::string error;  // UTF-8, names the file
};
using PictureProbe = std::variant<PictureHeader, PictureReadFailure>;

// Reads up to `n` bytes at `offset` into `buffer`: the count read (less at the end), or -1 on a
// read error.
using ReadAt = std::function<std::int64_t(std::uint64_t offset, char* buffer, std::size_t n)>;

// The header of a file of `size` bytes, read through `read_at`. Only the signature and, for a
// JPEG, the marker segments up to the first frame header are read, in small bounded pieces; a
// header that is cut short, loops or never names the sides is a failure, never a guess.
// `name` goes into the failure texts.
PictureProbe parse_picture_header(std::uint64_t size, const ReadAt& read_at, const std::string& name);

// The same for a regular file (UTF-8 path). Anything else (a folder, a device) is a failure.
PictureProbe read_picture_header(const std::string& path);

using limits::MAX_PICTURE_BYTES;
using limits::MIN_PICTURE_SIDE;

// The first pre-flight check the picture fails, as the failure line's reason; nullopt when the
// service can take it. Order: format, size, sides, aspect ratio.
std::optional<std::string> picture_refusal(const PictureHeader& header);

// "512 B", "820 KB", "1.4 MB": binary units; KB whole (rounded, at least 1), MB with one decimal.
std::string format_file_size(std::uint64_t bytes);

// "{format} {width}×{height} {size}", or "未知格式 {size}" for content that is no JPEG or PNG.
std::string local_picture_facts(const PictureHeader& header);

// The line that stands in for the HEAD probe of a local input:
// "[{index}/{total}] 本地 {format} {width}×{height} {size}  |  {path}", for content that is no
// JPEG or PNG "[{index}/{total}] 本地 未知格式 {size}  |  {path}", and for a failure
// "[{index}/{total}] 本地文件无法读取：{error}".
std::string local_probe_line(std::size_t index, std::size_t total, const PictureProbe& probe,
                             const std::string& listed);

// A file's size and time of last change, to tell whether it changed since it was checked.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the file system's own units
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// nullopt when the file cannot be looked at (gone, no access).
std::optional<FileStamp> file_stamp(const std::string& path);

// Everything the worker needs about a local input before the call: the probe line, the header
// when it was read, and the reason not to send it (the read failure's text or the first refusal);
// no reason means the picture may go as `header->format`. `stamp` is taken before the header
// is read, so that any change during the read shows at the next comparison.
struct LocalPictureVerdict {
    std::string line;
    std::optional<PictureHeader> header;
    std::optional<std::string> refusal;
    std::optional<FileStamp> stamp;
};
LocalPictureVerdict check_local_picture(std::size_t index, std::size_t total, const std::string& path,
                                        const std::string& listed);

}  // namespace vellumia
