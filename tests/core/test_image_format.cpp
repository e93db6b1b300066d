/*
 * Checks that a picture's format is told from its leading bytes, and that the extension given for
 * a format is one the extension check accepts. The table for sniff_image_format sets real
 * signatures beside near misses, with bmp_start building the BMP headers. The two later tests tie
 * image_format_extension to is_image_extension and settle which spellings count.
 */
#include "core/image_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumia {
namespace {

using namespace std::string_literals;

// A BMP file header ("BM", size, reserved, offset) followed by a DIB header of `dib_size` bytes.
std::string bmp_start(unsigned dib_size)
{
    // Two letters and twelve zero bytes fill the 14-byte file header, so the DIB size lands in
    // bytes 14 to 17.
    std::string bytes = "BM"s + std::string(12, '\0');
    // Least significant byte first, as BMP stores numbers: 124 gives 7C 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((dib_size >> (8 * i)) & 0xFF);
    return bytes;
}

TEST(ImageFormat, TheLeadingBytesTellTheFormat)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ImageFormat> format;
    };
    // The s suffix keeps the zero bytes inside these literals; without it a string would end at
    // the first one. BMP needs a known DIB header size besides BM, since plain text can start with
    // those letters too.
    const Case cases[] = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, ImageFormat::Png},
        {"JPEG (JFIF)", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, ImageFormat::Jpeg},
        {"JPEG (Exif)", "\xFF\xD8\xFF\xE1"s, ImageFormat::Jpeg},
        {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, ImageFormat::WebP},
        {"GIF87a", "GIF87a\x01\0"s, ImageFormat::Gif},
        {"GIF89a", "GIF89a\x01\0"s, ImageFormat::Gif},
        {"BMP with a BITMAPINFOHEADER", bmp_start(40), ImageFormat::Bmp},
        {"BMP with a BITMAPV5HEADER", bmp_start(124), ImageFormat::Bmp},
        {"BMP of OS/2", bmp_start(12), ImageFormat::Bmp},
        {"TIFF, little-endian", "II*\0\x08\0\0\0"s, ImageFormat::Tiff},
        {"TIFF, big-endian", "MM\0*\0\0\0\x08"s, ImageFormat::Tiff},

        {"nothing", "", std::nullopt},
        {"PNG cut short", "\x89PNG\r\n"s, std::nullopt},
        {"PNG with its line ending converted", "\x89PNG\n\x1a\n\0\0\0\rIHDR"s, std::nullopt},
        {"two bytes of JPEG", "\xFF\xD8"s, std::nullopt},
        {"RIFF of a sound", "RIFF\x24\0\0\0WAVEfmt "s, std::nullopt},
        {"RIFF cut before its type", "RIFF\x24\0\0\0WE"s, std::nullopt},
        {"GIF of an unknown version", "GIF90a\x01\0"s, std::nullopt},
        {"text that starts like BMP", "BMW 320i, 2019 model year", std::nullopt},
        {"BMP with an unknown header size", bmp_start(41), std::nullopt},
        {"BMP cut before its header size", bmp_start(40).substr(0, 17), std::nullopt},
        {"TIFF with mixed byte orders", "IM*\0\x08\0\0\0"s, std::nullopt},
        {"BigTIFF", "II+\0\x08\0\0\0"s, std::nullopt},
        {"an HTML page", "<!DOCTYPE html><html><body>", std::nullopt},
        {"JSON", R"({"error": {"code": "NoSuchKey"}})", std::nullopt},
        {"a shell script", "#!/bin/sh\nrm -rf ~\n", std::nullopt},
        {"an SVG picture (text, not raster)", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"PNG signature after a byte", "\0\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, std::nullopt},
    };
    // The second check also lengthens the truncated cases, so they must fail by content and not
    // only by length: the BMP cut at 17 bytes then has 28 00 00 7A as its size, 0x7A000028, which
    // is no known header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff_image_format(c.bytes), c.format);
        // What follows the signature changes nothing.
        EXPECT_EQ(sniff_image_format(c.bytes + std::string(100, 'z')), c.format);
    }
}

TEST(ImageFormat, EachFormatHasAnImageExtension)
{
    // JPEG and TIFF have two accepted spellings each; the shorter one is given out.
    const std::pair<ImageFormat, const char*> cases[] = {
        {ImageFormat::Png, ".png"}, {ImageFormat::Jpeg, ".jpg"}, {ImageFormat::WebP, ".webp"},
        {ImageFormat::Gif, ".gif"}, {ImageFormat::Bmp, ".bmp"},  {ImageFormat::Tiff, ".tif"},
    };
    for (const auto& [format, ext] : cases) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(image_format_extension(format), ext);
        EXPECT_TRUE(is_image_extension(image_format_extension(format)));
    }
}

TEST(ImageFormat, OnlyImageExtensionsCount)
{
    for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff"}) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(is_image_extension(ext));
    }
    // The match is exact: the dot is required, and upper case, a trailing blank or a double
    // extension such as .tar.gz is refused. A caller holding .PNG has to lower it first.
    for (const char* ext : {"", ".", "png", ".PNG", ".sh", ".exe", ".svg", ".png#top", ".%2fx", ".jpe", ".png ",
                            ".tar.gz", ".html", ".png:stream"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(is_image_extension(ext));
    }
}

}  // namespace
}  // namespace vellumia
