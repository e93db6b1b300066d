// Reading a local picture's header and the checks before it is sent: real files from QImage,
// handwritten JPEG marker streams (fill bytes, EXIF, damage) and every check at its edges.
#include "core/picture_check.h"

#include "core/text_util.h"
#include "picture_bytes.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace vellumia {
namespace {

using test::be16;
using test::be32;
using test::png_header;

// The length field counts its own two bytes but not the marker, so be16 gets the payload size plus
// 2. A payload of 14 bytes is announced as 16, and 65533 bytes is the largest payload whose length
// still fits in 16 bits.
std::string segment(unsigned char marker, const std::string& payload)
{
    return std::string("\xFF") + static_cast<char>(marker) + be16(payload.size() + 2) + payload;
}

// A frame header carries the height before the width, the reverse of this function's parameters.
// The payload is nine bytes: sample precision 8, height, width, a component count of 1 and that
// component's three bytes.
std::string frame(unsigned char marker, std::size_t width, std::size_t height)
{
    // The length 4 has to be passed because the last byte is zero. Built from the bare literal,
    // the string would stop before it and the segment would be one byte short.
    return segment(marker, std::string("\x08") + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
}

const std::string SOI = "\xFF\xD8";
// The literal contains zero bytes, so its 14 bytes are counted out explicitly; without the count
// the payload would end after the four letters.
const std::string JFIF = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
// Marker C4 lies among the frame markers C0 to CF but introduces tables, so the walk must step
// over it by its length. The 29 filler bytes form no usable table, which does not matter to a
// reader that only looks for the sides.
const std::string DHT = segment(0xC4, std::string(29, '\x01'));
const std::string SCAN = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\x00\x56\xFF\xD9";

// Builds a stream in the order start, optional segments, frame, tables, scan. before_frame
// replaces the JFIF segment rather than adding to it, so a case that wants both passes JFIF +
// exif, and an empty string leaves the frame directly behind the start marker.
std::string jpeg(std::size_t width, std::size_t height, const std::string& before_frame = JFIF,
                 unsigned char marker = 0xC0)
{
    return SOI + before_frame + frame(marker, width, height) + DHT + SCAN;
}

// Reads from memory and records every read, so a test can see that nothing past the end is asked
// for and how much was read.
struct MemorySource {
    std::string bytes;
    // Counts calls, including those that fail or start past the end.
    std::uint64_t reads = 0;
    // Counts bytes handed out, not bytes asked for, so a read shortened at the end adds only what
    // it delivered.
    std::uint64_t bytes_read = 0;
    // Set when a read starts at or behind the end. A read that starts inside the data and reaches
    // over the end is only shortened and leaves this false.
    bool out_of_range = false;
    bool fail = false;

    // The returned callable keeps a pointer to this object, so the source must stay alive and in
    // place while it is used. The counters change through that same pointer, which is why the
    // tests can look at them after parsing.
    ReadAt reader()
    {
        // The results are -1 for a failed read, 0 when nothing is left at the offset, and
        // otherwise the number of bytes copied, which may be less than n.
        return [this](std::uint64_t offset, char* buffer, std::size_t n) -> std::int64_t {
            ++reads;
            if (fail)
                return -1;
            if (offset >= bytes.size()) {
                out_of_range = true;
                return 0;
            }
            // The check above guarantees offset < size, so the subtraction cannot wrap. With 10
            // bytes, offset 8 and n of 4, two bytes are copied. The template argument is spelled
            // out because the two operands need not have the same type on every platform.
            const std::size_t got = std::min<std::size_t>(n, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, got);
            bytes_read += got;
            return static_cast<std::int64_t>(got);
        };
    }

    // Hands the parser the true size together with the reader. The name x.jpg is what the expected
    // error texts end with, even for the PNG cases.
    PictureProbe parse() { return parse_picture_header(bytes.size(), reader(), "x.jpg"); }
};

// Shared by the tests for good and for damaged headers. The damaged ones have no sides to compare,
// so there width and height are placeholders and format only selects the name expected in the
// error text.
struct HeaderCase {
    const char* name;
    std::string bytes;
    PictureFormat format;
    std::int64_t width;
    std::int64_t height;
};

// Each stream must yield its format, sides and full size without a read that starts past the end.
// Markers inside a segment's payload must not count, since the walk goes from segment to segment
// by their lengths.
TEST(PictureHeader, ReadsSidesFromHandwrittenHeaders)
{
    // The two zero bytes after the letters belong to the EXIF signature. The 60000 FF bytes behind
    // it would look like fill bytes to a reader that searched the payload for markers.
    const std::string exif = segment(0xE1, "Exif" + std::string(2, '\0') + std::string(60000, '\xFF'));
    // 65533 bytes of payload give the length 65535, the largest a segment can announce.
    const std::string icc = segment(0xE2, std::string(65533, '\xD9'));
    // D0 and 01 are markers without a length, so reading one for them would swallow the start of
    // the next segment. C4, C8 and CC fall between the frame markers without being frames. A
    // height of 0 is reported as it stands and is no read failure. The PNG case of 24 bytes is
    // just enough: signature 8, chunk length 4, chunk type 4, sides 8.
    const HeaderCase cases[] = {
        {"baseline", jpeg(640, 480), PictureFormat::Jpeg, 640, 480},
        {"no JFIF", jpeg(15, 45, ""), PictureFormat::Jpeg, 15, 45},
        {"EXIF full of FF and D9 bytes skipped", jpeg(1200, 800, JFIF + exif + icc + icc), PictureFormat::Jpeg, 1200,
         800},
        {"fill bytes before markers", SOI + "\xFF\xFF\xFF" + JFIF + "\xFF\xFF" + frame(0xC0, 30, 20) + SCAN,
         PictureFormat::Jpeg, 30, 20},
        {"standalone markers skipped", SOI + "\xFF\xD0\xFF\x01" + JFIF + frame(0xC0, 31, 21) + SCAN,
         PictureFormat::Jpeg, 31, 21},
        {"stray bytes between segments", SOI + JFIF + "\x00\x12" + "\xFF\x00" + frame(0xC0, 32, 22) + SCAN,
         PictureFormat::Jpeg, 32, 22},
        {"tables before the frame",
         SOI + JFIF + DHT + segment(0xCC, "\x01\x02") + segment(0xC8, "") + segment(0xDB, std::string(65, '\x01')) +
             frame(0xC0, 33, 23) + SCAN,
         PictureFormat::Jpeg, 33, 23},
        {"progressive", jpeg(300, 200, JFIF, 0xC2), PictureFormat::Jpeg, 300, 200},
        {"extended", jpeg(301, 201, JFIF, 0xC1), PictureFormat::Jpeg, 301, 201},
        {"lossless", jpeg(302, 202, JFIF, 0xC3), PictureFormat::Jpeg, 302, 202},
        {"arithmetic", jpeg(303, 203, JFIF, 0xC9), PictureFormat::Jpeg, 303, 203},
        {"hierarchical", jpeg(304, 204, JFIF, 0xCF), PictureFormat::Jpeg, 304, 204},
        {"largest sides", jpeg(65535, 65535), PictureFormat::Jpeg, 65535, 65535},
        {"height left to a later DNL", jpeg(640, 0), PictureFormat::Jpeg, 640, 0},
        {"PNG", png_header(800, 600), PictureFormat::Png, 800, 600},
        {"PNG largest sides", png_header(0x7FFFFFFF, 1), PictureFormat::Png, 0x7FFFFFFF, 1},
        {"PNG header only", png_header(16, 16).substr(0, 24), PictureFormat::Png, 16, 16},
    };
    for (const HeaderCase& c : cases) {
        // Only the bytes are given; the counters and flags start from their defaults, so every
        // case has a fresh source.
        MemorySource source{c.bytes};
        const PictureProbe probe = source.parse();
        const auto* header = std::get_if<PictureHeader>(&probe);
        // The text behind << is evaluated only when the assertion fails, that is, when the probe
        // holds a failure. std::get therefore does not throw for a header that was read properly.
        ASSERT_NE(header, nullptr) << c.name << ": " << std::get<PictureReadFailure>(probe).error;
        // The parentheses keep the preprocessor from splitting the braced list at its commas. The
        // comparison includes the size, so that must come through as well.
        EXPECT_EQ(*header, (PictureHeader{c.format, c.width, c.height, c.bytes.size()})) << c.name;
        EXPECT_FALSE(source.out_of_range) << c.name;
    }
}

// Once the first bytes identify the format, a header without usable sides is a failure naming that
// format, not an unknown picture. Time and bytes read are limited too, so a large file without a
// frame cannot hold up the check.
TEST(PictureHeader, DamagedOrHostileHeadersFail)
{
    const std::string many_segments = [] {
        std::string s = SOI;
        for (int i = 0; i < 70000; ++i)
            s += "\xFF\xFE\x00\x02";  // empty comments, more than the walk allows
        return s + frame(0xC0, 40, 40);
    }();
    // Three bytes FF D8 FF already make a JPEG, and the eight signature bytes a PNG. The cut frame
    // header keeps seven bytes, marker 2, length 2, precision 1 and height 2, so its width is
    // missing. A frame behind a scan or an end marker does not count, nor does one behind 3 MiB of
    // zero bytes. A PNG side may be at most 2147483647, so 0x80000000 fails by one.
    const HeaderCase cases[] = {
        {"SOI only", SOI + "\xFF", PictureFormat::Jpeg, 0, 0},
        {"cut in a length", SOI + "\xFF\xE0\x00", PictureFormat::Jpeg, 0, 0},
        {"segment runs past the end", SOI + "\xFF\xE0\x40\x00" + "JFIF", PictureFormat::Jpeg, 0, 0},
        {"cut in the frame header", (SOI + JFIF + frame(0xC0, 64, 64)).substr(0, SOI.size() + JFIF.size() + 7),
         PictureFormat::Jpeg, 0, 0},
        {"frame header too short", SOI + segment(0xC0, "\x08\x00\x10"), PictureFormat::Jpeg, 0, 0},
        {"frame header without its component count",
         SOI + segment(0xC0, std::string("\x08") + be16(5) + be16(7)) + SCAN, PictureFormat::Jpeg, 0, 0},
        {"length 0", SOI + "\xFF\xE0\x00\x00" + frame(0xC0, 20, 20), PictureFormat::Jpeg, 0, 0},
        {"length 1", SOI + "\xFF\xE0\x00\x01" + frame(0xC0, 20, 20), PictureFormat::Jpeg, 0, 0},
        {"scan before any frame", SOI + JFIF + SCAN + frame(0xC0, 20, 20), PictureFormat::Jpeg, 0, 0},
        {"end of image before any frame", SOI + JFIF + "\xFF\xD9" + frame(0xC0, 20, 20), PictureFormat::Jpeg, 0, 0},
        {"only fill bytes", SOI + std::string(3 * 1024 * 1024, '\xFF'), PictureFormat::Jpeg, 0, 0},
        {"only garbage", SOI + JFIF + std::string(3 * 1024 * 1024, '\x00') + frame(0xC0, 20, 20), PictureFormat::Jpeg,
         0, 0},
        {"endless empty segments", many_segments, PictureFormat::Jpeg, 0, 0},
        {"PNG signature only", png_header(20, 20).substr(0, 8), PictureFormat::Png, 0, 0},
        {"PNG cut in IHDR", png_header(20, 20).substr(0, 23), PictureFormat::Png, 0, 0},
        {"PNG first chunk not IHDR", std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IDAT" + be32(20) + be32(20),
         PictureFormat::Png, 0, 0},
        {"PNG IHDR of wrong length", std::string("\x89PNG\r\n\x1A\n", 8) + be32(12) + "IHDR" + be32(20) + be32(20),
         PictureFormat::Png, 0, 0},
        {"PNG width beyond 2^31-1", png_header(0x80000000u, 20), PictureFormat::Png, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        MemorySource source{c.bytes};
        // The steady clock is used because a change of the system time cannot distort the measured
        // span.
        const auto started = std::chrono::steady_clock::now();
        const PictureProbe probe = source.parse();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
        const auto* failure = std::get_if<PictureReadFailure>(&probe);
        ASSERT_NE(failure, nullptr) << c.name;
        // The format name in front comes from the recognised signature, and the file name at the
        // end is the one given to the parser.
        EXPECT_EQ(failure->error, picture_format_name(c.format) + " 文件头不完整或已损坏：x.jpg") << c.name;
        EXPECT_FALSE(source.out_of_range) << c.name;
        // Bounded: nothing near a whole hostile file is read for the walk itself.
        EXPECT_LE(source.bytes_read, 1024 * 1024 + 300 * 1024) << c.name;
    }
}

// Content with neither signature is a successful probe with format Unknown and sides 0, not a read
// failure. The refusal for it comes later from picture_refusal. An empty file and signatures cut
// short, such as seven of the eight PNG bytes, are treated the same way.
TEST(PictureHeader, OtherContentIsUnknown)
{
    // The WEBP entry needs its length of 16 because zero bytes follow the first four letters.
    const std::string cases[] = {"",
                                 "\xFF",
                                 "\xFF\xD8",
                                 "\xFF\xD8\x00",
                                 "GIF89a\x10\x00\x10\x00",
                                 std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
                                 "BM",
                                 "\x89PNG\r\n\x1A",
                                 "hello"};
    for (const std::string& bytes : cases) {
        MemorySource source{bytes};
        const PictureProbe probe = source.parse();
        ASSERT_TRUE(std::holds_alternative<PictureHeader>(probe)) << bytes;
        // The size is filled in for unknown content too, since the probe line prints it in place
        // of sides.
        EXPECT_EQ(std::get<PictureHeader>(probe), (PictureHeader{PictureFormat::Unknown, 0, 0, bytes.size()}));
    }
}

// Eight segments of 65537 bytes each put more than 512 KiB in front of the frame, and five million
// bytes follow it. Staying below 64 KiB is possible only if payloads are skipped by moving the
// offset.
TEST(PictureHeader, ReadsOnlyTheHeader)
{
    // A large EXIF block and a long scan: the walk jumps over segments instead of reading them.
    std::string big = SOI + JFIF;
    for (int i = 0; i < 8; ++i)
        big += segment(0xE1, std::string(65533, static_cast<char>(i)));
    big += frame(0xC0, 4000, 3000) + DHT + segment(0xDA, std::string(6, '\x01')) + std::string(5000000, '\x55');
    MemorySource source{big};
    const PictureProbe probe = source.parse();
    ASSERT_TRUE(std::holds_alternative<PictureHeader>(probe));
    EXPECT_EQ(std::get<PictureHeader>(probe).width, 4000);
    EXPECT_LT(source.bytes_read, 64 * 1024);
    // The number of calls is limited as well, because many tiny reads would pass the byte limit
    // and still be slow on a real file.
    EXPECT_LT(source.reads, 20u);
}

// A reader that returns -1 must give the text for a failed read, not the one for a damaged header,
// although the bytes behind it would be a valid JPEG.
TEST(PictureHeader, ReadFailureIsReported)
{
    MemorySource source{jpeg(100, 100)};
    source.fail = true;
    const PictureProbe probe = source.parse();
    ASSERT_TRUE(std::holds_alternative<PictureReadFailure>(probe));
    EXPECT_EQ(std::get<PictureReadFailure>(probe).error, "读取文件失败：x.jpg");
}

// Pictures written by Qt's own encoders are read back through the file system. The folder and the
// file names contain blanks and Chinese characters, so the conversion of paths is exercised too.
TEST(PictureHeader, RealFiles)
{
    const QString dir = test::make_temp_dir("pictures") + QStringLiteral("/商品 图");
    ASSERT_TRUE(QDir().mkpath(dir));
    struct Made {
        const char* format;
        int width;
        int height;
        PictureFormat expected;
    };
    const Made made[] = {{"PNG", 15, 45, PictureFormat::Png},
                         {"JPEG", 46, 15, PictureFormat::Jpeg},
                         {"PNG", 1, 1, PictureFormat::Png},
                         {"JPEG", 1920, 1080, PictureFormat::Jpeg}};
    // JPEG support in Qt is a plugin. Checking for it first makes a missing plugin show up as such
    // and not as a failed save further down.
    ASSERT_TRUE(QImageWriter::supportedImageFormats().contains("jpeg"));
    for (const Made& m : made) {
        QImage image(m.width, m.height, QImage::Format_RGB32);
        // A new QImage has uninitialised pixels, so it is filled before it is saved.
        image.fill(Qt::darkCyan);
        const QString path = dir + QStringLiteral("/图 %1x%2.%3").arg(m.width).arg(m.height).arg(m.format);
        ASSERT_TRUE(image.save(path, m.format));
        const PictureProbe probe = read_picture_header(us(path));
        const auto* header = std::get_if<PictureHeader>(&probe);
        ASSERT_NE(header, nullptr) << std::get<PictureReadFailure>(probe).error;
        EXPECT_EQ(*header,
                  (PictureHeader{m.expected, m.width, m.height, static_cast<std::uint64_t>(QFileInfo(path).size())}));
    }

    const std::string missing = us(dir + "/missing.jpg");
    // A missing file and a folder are told apart by their own texts, and both carry the full path.
    EXPECT_EQ(std::get<PictureReadFailure>(read_picture_header(missing)).error, "文件不存在：" + missing);
    EXPECT_EQ(std::get<PictureReadFailure>(read_picture_header(us(dir))).error, "不是普通文件：" + us(dir));

    // The size is the file's, not what the header suggests.
    const QString padded = dir + "/padded.png";
    // The file is larger than the allowed size by the length of its header, yet reading it
    // succeeds. The size limit belongs to picture_refusal, and the probe only reports what it
    // finds.
    test::write_file(padded, png_header(20, 20) + std::string(MAX_PICTURE_BYTES, '\0'));
    const PictureProbe probe = read_picture_header(us(padded));
    ASSERT_TRUE(std::holds_alternative<PictureHeader>(probe));
    EXPECT_EQ(std::get<PictureHeader>(probe).size, png_header(20, 20).size() + MAX_PICTURE_BYTES);
}

// Follows whole files through check_local_picture, which reads the header, builds the log line and
// decides on a refusal. The last argument is the name shown in the line, separate from the path
// that is opened.
TEST(PictureChecks, VerdictOnRealFiles)
{
    const QString dir = test::make_temp_dir("verdict");
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;
        // Empty means that the picture may be sent; otherwise this is the reason it may not.
        std::optional<std::string> refusal;
    };
    // 15×45 is exactly 1:3 and passes, while 46×15 is just over 3:1 and is refused. The GIF line
    // has no sides, since none are known for an unknown format.
    const Case cases[] = {
        {"ok.jpg", jpeg(15, 45), "[1/4] 本地 JPEG 15×45 " + format_file_size(jpeg(15, 45).size()) + "  |  图库/ok.jpg",
         std::nullopt},
        {"wide.png", png_header(46, 15), "[1/4] 本地 PNG 46×15 " + format_file_size(png_header(46, 15).size()) + "  |  图库/wide.png",
         "图片宽高比超出 1:3 到 3:1"},
        {"a.gif", "GIF89a", "[1/4] 本地 未知格式 6 B  |  图库/a.gif", "图片格式不受支持（仅 JPEG、PNG）"},
    };
    for (const Case& c : cases) {
        const std::string path = us(dir) + "/" + c.name;
        test::write_file(qs(path), c.bytes);
        const LocalPictureVerdict verdict = check_local_picture(1, 4, path, std::string("图库/") + c.name);
        EXPECT_EQ(verdict.line, c.line) << c.name;
        EXPECT_EQ(verdict.refusal, c.refusal) << c.name;
        // A refused picture still has its header. Only a file that could not be read leaves it
        // empty, as the cut file below shows.
        EXPECT_TRUE(verdict.header) << c.name;
    }

    const std::string cut = us(dir) + "/cut.jpg";
    // The start is enough to recognise a JPEG, but the file ends before any frame header.
    test::write_file(qs(cut), SOI + "\xFF\xE0\x00");
    const LocalPictureVerdict verdict = check_local_picture(2, 4, cut, "cut.jpg");
    // The line for an unreadable file ends with the read error, which contains the full path. The
    // shown name cut.jpg is not used here.
    EXPECT_EQ(verdict.line, "[2/4] 本地文件无法读取：JPEG 文件头不完整或已损坏：" + cut);
    EXPECT_EQ(verdict.refusal, "JPEG 文件头不完整或已损坏：" + cut);
    EXPECT_FALSE(verdict.header);
}

// The checks run in a fixed order, format, file size, smallest side, ratio, and the first that
// fails gives the text. Cases with several faults pin that order.
TEST(PictureChecks, EveryCheckAtItsEdges)
{
    using F = PictureFormat;
    struct Case {
        const char* name;
        PictureHeader header;
        std::optional<std::string> refusal;
    };
    const std::string format = "图片格式不受支持（仅 JPEG、PNG）";
    const std::string too_big = "图片超过 10 MB";
    const std::string too_small = "图片太小（至少 15×15 像素）";
    const std::string ratio = "图片宽高比超出 1:3 到 3:1";
    // 14×100 is both too small and too narrow and must be called too small. The limit of 10 MB is
    // also written out as a number, so changing the constant alone makes a case fail. 2147483646
    // is exactly 3 × 715827882; one more is refused, a difference that single precision or 32-bit
    // products would lose.
    const Case cases[] = {
        {"unknown format", {F::Unknown, 100, 100, 1000}, format},
        {"unknown first even when too big", {F::Unknown, 0, 0, MAX_PICTURE_BYTES + 1}, format},
        {"JPEG fine", {F::Jpeg, 100, 100, 1000}, std::nullopt},
        {"PNG fine", {F::Png, 100, 100, 1000}, std::nullopt},
        {"exactly 10 MB", {F::Jpeg, 100, 100, 10 * 1024 * 1024}, std::nullopt},
        {"one byte over", {F::Jpeg, 100, 100, 10 * 1024 * 1024 + 1}, too_big},
        {"size before sides", {F::Png, 1, 1, MAX_PICTURE_BYTES + 1}, too_big},
        {"15 x 15", {F::Png, 15, 15, 10}, std::nullopt},
        {"14 wide", {F::Png, 14, 15, 10}, too_small},
        {"14 high", {F::Png, 15, 14, 10}, too_small},
        {"0 x 0", {F::Png, 0, 0, 10}, too_small},
        {"small before ratio", {F::Png, 14, 100, 10}, too_small},
        {"ratio exactly 1:3", {F::Jpeg, 15, 45, 10}, std::nullopt},
        {"ratio exactly 3:1", {F::Jpeg, 45, 15, 10}, std::nullopt},
        {"just over 1:3", {F::Jpeg, 15, 46, 10}, ratio},
        {"just over 3:1", {F::Jpeg, 46, 15, 10}, ratio},
        {"3:1 on large sides", {F::Png, 3000, 1000, 10}, std::nullopt},
        {"just over 3:1 on large sides", {F::Png, 3001, 1000, 10}, ratio},
        {"largest sides, 3:1", {F::Png, 2147483646, 715827882, 10}, std::nullopt},
        {"largest sides, over 3:1", {F::Png, 2147483647, 715827882, 10}, ratio},
    };
    for (const Case& c : cases)
        EXPECT_EQ(picture_refusal(c.header), c.refusal) << c.name;
}

// Below 1024 the bytes are printed as they are, then as whole KB and from there as MB with one
// decimal, both rounded to the nearest value with halves going up.
TEST(PictureChecks, SizeText)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // 1535 bytes are 1.499 KB and give 1, while 1536 are 1.5 and give 2. The change to MB comes
    // 512 bytes before the full MiB, where rounding would otherwise print 1024 KB. One byte over
    // 10 MB still reads 10.0 MB, so the text cannot show why such a file is refused. There is no
    // unit above MB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {820 * 1024, "820 KB"},
        {1024 * 1024 - 513, "1023 KB"},
        {1024 * 1024 - 512, "1.0 MB"},
        {1024 * 1024, "1.0 MB"},
        {1468006, "1.4 MB"},
        {1468007, "1.4 MB"},
        {1520435, "1.4 MB"},  // just under 1.45 MiB
        {1520436, "1.5 MB"},  // 1.45 MiB rounds up
        {2044724, "2.0 MB"},
        {10 * 1024 * 1024, "10.0 MB"},
        {10 * 1024 * 1024 + 1, "10.0 MB"},
        {std::uint64_t{5} << 40, "5242880.0 MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

// local_probe_line takes either result of a probe. A known format prints its sides, an unknown one
// leaves them out, and a failure prints its error in place of the size and the shown name.
TEST(PictureChecks, ProbeLines)
{
    EXPECT_EQ(local_probe_line(2, 5, PictureHeader{PictureFormat::Jpeg, 1200, 800, 1468006}, "/p/商品.jpg"),
              "[2/5] 本地 JPEG 1200×800 1.4 MB  |  /p/商品.jpg");
    EXPECT_EQ(local_probe_line(1, 1, PictureHeader{PictureFormat::Png, 15, 45, 820 * 1024}, "图库/1.png"),
              "[1/1] 本地 PNG 15×45 820 KB  |  图库/1.png");
    EXPECT_EQ(local_probe_line(3, 9, PictureHeader{PictureFormat::Unknown, 0, 0, 600}, "a.gif"),
              "[3/9] 本地 未知格式 600 B  |  a.gif");
    EXPECT_EQ(local_probe_line(4, 9, PictureReadFailure{"文件不存在：/p/x.jpg"}, "/p/x.jpg"),
              "[4/9] 本地文件无法读取：文件不存在：/p/x.jpg");
    // The subtype is in lower case, unlike the JPEG and PNG printed in the lines above.
    EXPECT_EQ(picture_media_subtype(PictureFormat::Jpeg), "jpeg");
    EXPECT_EQ(picture_media_subtype(PictureFormat::Png), "png");
}

}  // namespace
}  // namespace vellumia
