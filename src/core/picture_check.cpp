/*
 * Learns a picture's format, size and sides from its first bytes without decoding it, then decides
 * whether it meets the limits and words the outcome for the operator. check_local_picture runs the
 * steps in order: file stamp, header probe, report line, refusal. The header parsers reach the
 * bytes through a callback behind a small window, so they do not depend on a file. A read error
 * sticks in that window and is checked after parsing, which tells it apart from a damaged header.
 * An unknown format is no probe failure: it comes back as a header, and picture_refusal turns it
 * down.
 */
#include "core/picture_check.h"

#include "core/fs_text.h"
#include "core/text_util.h"

#include <QFile>
#include <QFileInfo>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>

namespace vellumia {
namespace {

// Real JPEGs reach their frame header within a few dozen segments and a handful of fill bytes;
// these bounds only stop hostile files from making the walk long.
constexpr int MAX_JPEG_SEGMENTS = 65536;
// One budget for the whole walk, shared by stray bytes, fill bytes and stuffed zeros.
constexpr std::uint64_t MAX_JPEG_STRAY_BYTES = 1024 * 1024;

// Byte access through a small window, so single-byte steps do not become single-byte reads.
class WindowReader {
public:
    // Keeps a reference to the callback, which must outlive the reader.
    WindowReader(std::uint64_t size, const ReadAt& read_at) : size_(size), read_at_(read_at) {}

    // The byte at `offset`, or -1 past the end or after a read error.
    int byte_at(std::uint64_t offset)
    {
        if (offset >= size_ || failed_)
            return -1;
        // The window starts at the byte asked for: a jump from 100 to 9000 loads up to 9000 to
        // 13095 and skips what lies between. length_ starts at 0, so the first call loads too. A
        // short read will do, since one byte already covers `offset`.
        if (offset < start_ || offset >= start_ + length_) {
            const std::int64_t got = read_at_(offset, window_.data(), window_.size());
            if (got < 0) {
                failed_ = true;
                return -1;
            }
            start_ = offset;
            length_ = static_cast<std::uint64_t>(got);
            // Nothing came although `size_` promised more, as when a file shrinks. This is taken
            // as the end and not as a read error, so the caller reports a damaged header.
            if (length_ == 0)
                return -1;
        }
        return static_cast<unsigned char>(window_[static_cast<std::size_t>(offset - start_)]);
    }

    // Big-endian 16 bits, or -1.
    int word_at(std::uint64_t offset)
    {
        // The bytes 01 2C give 300. A missing byte in either place makes the whole word -1, which
        // cannot be mistaken for a value from 0 to 65535.
        const int high = byte_at(offset);
        const int low = high < 0 ? -1 : byte_at(offset + 1);
        return low < 0 ? -1 : (high << 8) | low;
    }

    // byte_at answers -1 for the end and for an error alike; this tells the two apart.
    bool failed() const { return failed_; }

private:
    std::uint64_t size_;
    const ReadAt& read_at_;
    std::array<char, 4096> window_{};
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
    bool failed_ = false;
};

bool is_frame_header(int marker)
{
    // SOF0-SOF15 without DHT (C4), JPG (C8) and DAC (CC), which share the range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// TEM (01), RST0-RST7 (D0-D7) and SOI (D8) have no length field. Reading one would take the bytes
// of the next marker for a length and send the walk astray.
bool is_standalone(int marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
}

struct Sides {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Goes from marker to marker by the segment lengths until a frame header gives the sides. nullopt
// stands for damage and for a read error, so the caller has to ask in.failed().
std::optional<Sides> jpeg_sides(WindowReader& in)
{
    std::uint64_t pos = 2;  // past SOI
    std::uint64_t stray = 0;
    for (int segments = 0; segments < MAX_JPEG_SEGMENTS; ++segments) {
        // Anything before the next 0xFF is damage that decoders skip with a warning; fill bytes
        // (more 0xFF) may stand before any marker.
        int b = in.byte_at(pos);
        while (b >= 0 && b != 0xFF && stray < MAX_JPEG_STRAY_BYTES) {
            ++pos;
            ++stray;
            b = in.byte_at(pos);
        }
        if (b != 0xFF)
            return std::nullopt;
        while (b == 0xFF && stray < MAX_JPEG_STRAY_BYTES) {
            ++pos;
            ++stray;
            b = in.byte_at(pos);
        }
        // Either the file ended or the budget ran out while still on fill bytes; in both cases
        // there is no marker to go by.
        if (b < 0 || b == 0xFF)
            return std::nullopt;
        const int marker = b;
        ++pos;
        if (marker == 0x00) {  // a stuffed byte outside entropy data: damage, keep looking
            ++stray;
            continue;
        }
        if (is_standalone(marker))
            continue;
        if (marker == 0xD9 || marker == 0xDA)  // end of image or scan data before any frame header
            return std::nullopt;
        const int length = in.word_at(pos);
        // The length counts its own two bytes, so less than 2 is impossible. The -1 of a failed
        // read ends here as well.
        if (length < 2)
            return std::nullopt;
        if (is_frame_header(marker)) {
            // Two bytes of length, one of precision, two each of height and width and one for the
            // number of components make 8.
            if (length < 8)
                return std::nullopt;
            // `pos` is still at the length field, so the height comes after 2 + 1 bytes. JPEG
            // stores the height before the width.
            const int height = in.word_at(pos + 3);
            const int width = in.word_at(pos + 5);
            if (height < 0 || width < 0)
                return std::nullopt;
            return Sides{width, height};
        }
        // As the length includes itself, this lands on the next marker: a field at 4 that holds 16
        // leads to 20.
        pos += static_cast<std::uint64_t>(length);
    }
    return std::nullopt;
}

// Each byte is widened before the shift, so a first byte of 80 or more (hex) does not turn the
// value negative: FF FF FF FF gives 4294967295.
std::int64_t be32(const unsigned char* p)
{
    return (std::int64_t{p[0]} << 24) | (std::int64_t{p[1]} << 16) | (std::int64_t{p[2]} << 8) | std::int64_t{p[3]};
}

std::optional<Sides> png_sides(WindowReader& in)
{
    // Signature, then IHDR first: length 13, type, width, height (each at most 2^31 - 1).
    std::array<unsigned char, 24> head{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        const int b = in.byte_at(i);
        if (b < 0)
            return std::nullopt;
        head[i] = static_cast<unsigned char>(b);
    }
    // The 8-byte signature puts the length at 8, the type at 12, the width at 16 and the height at
    // 20.
    if (be32(head.data() + 8) != 13 || std::string_view(reinterpret_cast<const char*>(head.data() + 12), 4) != "IHDR")
        return std::nullopt;
    const std::int64_t width = be32(head.data() + 16);
    const std::int64_t height = be32(head.data() + 20);
    // Keeps the sides within 32 bits, which the ratio test in picture_refusal relies on. A side of
    // 0 passes here and is refused there as too small.
    if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return Sides{width, height};
}

std::string position(std::size_t index, std::size_t total)
{
    return "[" + std::to_string(index) + "/" + std::to_string(total) + "]";
}

}  // namespace

// Unknown gives an empty text, so local_picture_facts puts its own words in that place.
std::string picture_format_name(PictureFormat format)
{
    switch (format) {
    case PictureFormat::Jpeg:
        return "JPEG";
    case PictureFormat::Png:
        return "PNG";
    case PictureFormat::Unknown:
        break;
    }
    return {};
}

std::string picture_media_subtype(PictureFormat format)
{
    return ascii_lower(picture_format_name(format));
}

PictureProbe parse_picture_header(std::uint64_t size, const ReadAt& read_at, const std::string& name)
{
    WindowReader in(size, read_at);
    std::array<unsigned char, 8> lead{};
    std::size_t have = 0;
    // `have` counts the bytes really read, so the zeros left in `lead` by a short file are not
    // compared with a signature.
    for (; have < lead.size(); ++have) {
        const int b = in.byte_at(have);
        if (b < 0)
            break;
        lead[have] = static_cast<unsigned char>(b);
    }
    const auto read_failed = [&] { return PictureReadFailure{"读取文件失败：" + name}; };
    // Without this test an unreadable file would go on as a picture of unknown format.
    if (in.failed())
        return read_failed();

    PictureHeader header;
    header.size = size;
    // The start marker and the FF that opens the next one; the walk in jpeg_sides begins at that
    // third byte.
    static constexpr unsigned char JPEG_MARK[] = {0xFF, 0xD8, 0xFF};
    static constexpr unsigned char PNG_MARK[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::optional<Sides> sides;
    if (have >= 3 && std::equal(std::begin(JPEG_MARK), std::end(JPEG_MARK), lead.begin())) {
        header.format = PictureFormat::Jpeg;
        sides = jpeg_sides(in);
    } else if (have == 8 && std::equal(std::begin(PNG_MARK), std::end(PNG_MARK), lead.begin())) {
        header.format = PictureFormat::Png;
        sides = png_sides(in);
    } else {
        return header;
    }
    // Has to come before the test on `sides`, or a read error would be reported as a damaged
    // header.
    if (in.failed())
        return read_failed();
    if (!sides)
        return PictureReadFailure{picture_format_name(header.format) + " 文件头不完整或已损坏：" + name};
    header.width = sides->width;
    header.height = sides->height;
    return header;
}

PictureProbe read_picture_header(const std::string& path)
{
    const QString name = qs(path);
    const QFileInfo info(name);
    if (!info.exists())
        return PictureReadFailure{"文件不存在：" + path};
    if (!info.isFile())
        return PictureReadFailure{"不是普通文件：" + path};
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return PictureReadFailure{"无法打开文件：" + path + "（" + us(file.errorString()) + "）"};
    const qint64 size = file.size();
    // Holds `file` by reference and is used just during the parse below. A failed seek gives -1,
    // the same sign of an error that QFile::read gives.
    const ReadAt read_at = [&file](std::uint64_t offset, char* buffer, std::size_t n) -> std::int64_t {
        if (!file.seek(static_cast<qint64>(offset)))
            return -1;
        return file.read(buffer, static_cast<qint64>(n));
    };
    // A negative size would turn into a huge unsigned one, so it is raised to 0.
    PictureProbe probe = parse_picture_header(static_cast<std::uint64_t>(std::max<qint64>(size, 0)), read_at, path);
    // `failure` points into `probe`, so the new text is what gets returned. The system's reason
    // replaces the parser's words when the file reports an error; a header that is merely damaged
    // keeps its own message.
    if (auto* failure = std::get_if<PictureReadFailure>(&probe); failure && file.error() != QFileDevice::NoError)
        failure->error = "读取文件失败：" + path + "（" + us(file.errorString()) + "）";
    return probe;
}

// The refusal texts below spell out these numbers, so changing a limit stops the build until they
// are changed too.
static_assert(MAX_PICTURE_BYTES == 10ull << 20 && MIN_PICTURE_SIDE == 15 && limits::MAX_PICTURE_RATIO == 3,
              "the refusal texts name the limits");

// The format comes first, since an unknown one has no sides read and would be called too small.
// Exactly 10485760 bytes still pass. The ratio is tested by multiplying because division would
// round: 300×100 passes and 301×100 is refused, though 301 / 100 is also 3.
std::optional<std::string> picture_refusal(const PictureHeader& header)
{
    if (header.format != PictureFormat::Jpeg && header.format != PictureFormat::Png)
        return "图片格式不受支持（仅 JPEG、PNG）";
    if (header.size > MAX_PICTURE_BYTES)
        return "图片超过 10 MB";
    if (header.width < MIN_PICTURE_SIDE || header.height < MIN_PICTURE_SIDE)
        return "图片太小（至少 15×15 像素）";
    // Sides fit in 32 bits, so three times either fits in 64.
    if (header.width > limits::MAX_PICTURE_RATIO * header.height ||
        header.height > limits::MAX_PICTURE_RATIO * header.width)
        return "图片宽高比超出 1:3 到 3:1";
    return std::nullopt;
}

std::string format_file_size(std::uint64_t bytes)
{
    constexpr std::uint64_t KIB = 1024;
    constexpr std::uint64_t MIB = 1024 * 1024;
    if (bytes < KIB)
        return std::to_string(bytes) + " B";
    const std::uint64_t kib = (bytes + KIB / 2) / KIB;
    // Tests the rounded number, so "1024 KB" does not appear: 1048064 bytes round to 1024 and go
    // on as "1.0 MB". Below that, 1536 bytes give "2 KB".
    if (kib < 1024)
        return std::to_string(kib) + " KB";
    // Tenths of a MiB, halves up; written without floating point so every size rounds the same.
    const std::uint64_t tenths = bytes / MIB * 10 + ((bytes % MIB) * 10 + MIB / 2) / MIB;
    // 1572864 bytes are 15 tenths, "1.5 MB". A file one byte over the 10 MB limit is refused yet
    // shows as "10.0 MB".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string local_probe_line(std::size_t index, std::size_t total, const PictureProbe& probe, const std::string& listed)
{
    const std::string where = position(index, total);
    // `listed` is left out of this line; the failure text from read_picture_header already names
    // the path.
    if (const auto* failure = std::get_if<PictureReadFailure>(&probe))
        return where + " 本地文件无法读取：" + failure->error;
    return where + " 本地 " + local_picture_facts(std::get<PictureHeader>(probe)) + "  |  " + listed;
}

std::string local_picture_facts(const PictureHeader& header)
{
    if (header.format == PictureFormat::Unknown)
        return "未知格式 " + format_file_size(header.size);
    return picture_format_name(header.format) + " " + std::to_string(header.width) + "×" +
           std::to_string(header.height) + " " + format_file_size(header.size);
}

// Gives a stamp only when both values could be read. The time is a raw count of the file clock's
// ticks, meant for comparing with another stamp and not for showing as a date.
std::optional<FileStamp> file_stamp(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path native = path_from_utf8(path);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(native, error);
    if (error)
        return std::nullopt;
    const fs::file_time_type modified = fs::last_write_time(native, error);
    if (error)
        return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(size), static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

LocalPictureVerdict check_local_picture(std::size_t index, std::size_t total, const std::string& path,
                                        const std::string& listed)
{
    LocalPictureVerdict verdict;
    // Taken before the header is read: if the file changes in between, the stamp is the older one
    // and a later comparison can show the change. The other order could pair a new stamp with an
    // old header.
    verdict.stamp = file_stamp(path);
    const PictureProbe probe = read_picture_header(path);
    verdict.line = local_probe_line(index, total, probe, listed);
    // After a failed read `header` stays unset and the reason becomes the refusal, so `refusal`
    // alone tells whether the picture was turned down.
    if (const auto* failure = std::get_if<PictureReadFailure>(&probe)) {
        verdict.refusal = failure->error;
        return verdict;
    }
    verdict.header = std::get<PictureHeader>(probe);
    verdict.refusal = picture_refusal(*verdict.header);
    return verdict;
}

}  // namespace vellumia
