// The stand-in's pure pieces: which URLs it will fetch from, and its pictures.
#include "stand_in/image_fetch.h"
#include "stand_in/pictures.h"

#include <QImage>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace vellumia::stand_in;

namespace {

// Qt works out the picture format from the bytes themselves. Bytes it cannot decode give a null
// image, so callers check isNull() before they rely on a size or a pixel.
QImage decode(const std::string& bytes)
{
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
}

}  // namespace

TEST(StandInPieces, OnlyLoopbackHostsCount)
{
    // Loopback here means a full four-part 127.x.x.x, "localhost" in any letter case, or the IPv6
    // loopback in short or long form. Names that merely begin like one are refused, and so are
    // "127.1" and "0x7f000001", which some resolvers read as 127.0.0.1.
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},          {"127.255.3.9", true},       {"localhost", true},
        {"LocalHost", true},          {"::1", true},               {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},         {"126.255.255.255", false},  {"10.0.0.1", false},
        {"0.0.0.0", false},           {"::", false},               {"::ffff:8.8.8.8", false},
        {"127.0.0.1.nip.io", false},  {"localhost.example", false}, {"127.1", false},
        {"0x7f000001", false},        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(StandInPieces, HttpUrlsSplitIntoTheirParts)
{
    const struct {
        const char* url;
        std::optional<HttpUrl> parts;
    } cases[] = {
        {"http://127.0.0.1:8080/samples/a.jpg?x=1#top", HttpUrl{"http", "127.0.0.1", 8080, "/samples/a.jpg?x=1"}},
        {"HTTPS://LOCALHOST/a", HttpUrl{"https", "LOCALHOST", 443, "/a"}},
        {"http://[::1]:81", HttpUrl{"http", "::1", 81, "/"}},
        {"http://h?q", HttpUrl{"http", "h", 80, "/?q"}},
        {"http://user:pw@127.0.0.1:9/p", HttpUrl{"http", "127.0.0.1", 9, "/p"}},
        {"http://192.0.2.1#@127.0.0.1/", HttpUrl{"http", "192.0.2.1", 80, "/"}},
        {"ftp://127.0.0.1/a.jpg", std::nullopt},
        {"127.0.0.1/a.jpg", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://h:99999/", std::nullopt},
        {"http://h:8o/", std::nullopt},
        {"http://[::1/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = parse_http_url(c.url);
        // Ends the test on a mismatch, so that below both optionals are known to hold a value.
        ASSERT_EQ(got.has_value(), c.parts.has_value());
        if (got) {
            EXPECT_EQ(got->scheme, c.parts->scheme);
            EXPECT_EQ(got->host, c.parts->host);
            EXPECT_EQ(got->port, c.parts->port);
            EXPECT_EQ(got->target, c.parts->target);
        }
    }
}

TEST(StandInPieces, PercentDecodingUndoesOneLevel)
{
    EXPECT_EQ(percent_decode("a%2Fb%252F"), "a/b%2F");
    // Lower-case hex digits count as an escape, while a malformed "%zz" and a cut-off "%4" pass
    // through unchanged.
    EXPECT_EQ(percent_decode("%2f%zz%4"), "/%zz%4");
}

TEST(StandInPieces, EditsKeepTheSizeAndFollowTheSeed)
{
    const auto samples = make_samples();
    ASSERT_FALSE(samples.empty());
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.name);
        const QImage input = decode(sample.bytes);
        ASSERT_FALSE(input.isNull());
        const auto one = edit_picture(sample.bytes, 1, "把背景换成海滩");
        const auto other = edit_picture(sample.bytes, 200, "把背景换成海滩");
        // Both optionals are dereferenced below, so a failed edit has to end the test here.
        ASSERT_TRUE(one && other);
        EXPECT_EQ(decode(*one).size(), input.size());
        EXPECT_NE(decode(*one).pixel(5, 5), decode(*other).pixel(5, 5));  // the tint follows the seed
    }
    EXPECT_FALSE(edit_picture("not a picture", 1, "x"));
}

TEST(StandInPieces, PaddingGrowsAJpegToTheTargetSize)
{
    const std::string jpeg = *edit_picture(make_samples()[0].bytes, 3, "");
    const QImage plain = decode(jpeg);
    // A JPEG segment takes at least 4 bytes (marker and length) and at most 65537 (2 for the
    // marker, 65535 for the rest). So 1 and 3 are less than a whole segment, 65537 fills one
    // exactly and 65538 exceeds it.
    for (std::size_t extra : {1u, 3u, 4u, 5u, 65537u, 65538u, 300000u}) {
        SCOPED_TRACE(extra);
        const std::string padded = pad_jpeg(jpeg, jpeg.size() + extra);
        EXPECT_GE(padded.size(), jpeg.size() + extra);
        EXPECT_LE(padded.size(), jpeg.size() + extra + 4);
        EXPECT_EQ(decode(padded), plain);
    }
    EXPECT_EQ(pad_jpeg(jpeg, jpeg.size()), jpeg);
    // Bytes that are not a JPEG come back as they are, even though they stay short of the target.
    EXPECT_EQ(pad_jpeg("GIF89a", 100), "GIF89a");
}
