/*
 * Recognises a raster format by the signature at the start of the data and maps formats to file
 * extensions. The checks run in turn and look no further than the first 18 bytes; input too short
 * for a signature does not match it, so empty input yields nullopt. Nothing after the signature is
 * examined, so a match does not prove that the image decodes.
 */
#include "core/image_format.h"

#include <array>
#include <cstdint>

namespace vellumia {

namespace {

std::uint32_t little_endian_u32(std::string_view bytes, std::size_t at)
{
    // The caller guarantees four bytes from `at`. Going through unsigned char stops bytes from
    // 0x80 up being sign-extended over the higher bits; 28 00 00 00 gives 40.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// "BM" alone starts too much text ("BMW…"); the size of the header that follows it is one of
// the few that the format's versions define.
bool is_bmp(std::string_view bytes)
{
    // The size field takes bytes 14 to 17, hence at least 18.
    if (bytes.size() < 18 || !bytes.starts_with("BM"))
        return false;
    constexpr std::array<std::uint32_t, 8> header_sizes = {12, 16, 40, 52, 56, 64, 108, 124};
    const std::uint32_t size = little_endian_u32(bytes, 14);
    for (const std::uint32_t known : header_sizes) {
        if (size == known)
            return true;
    }
    return false;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view leading)
{
    using namespace std::string_view_literals;
    if (leading.starts_with("\x89PNG\r\n\x1a\n"sv))
        return ImageFormat::Png;
    if (leading.starts_with("\xFF\xD8\xFF"sv))
        return ImageFormat::Jpeg;
    // RIFF also holds other media, so the type at byte 8 decides; the length test keeps substr
    // from throwing on a short prefix.
    if (leading.size() >= 12 && leading.starts_with("RIFF"sv) && leading.substr(8, 4) == "WEBP"sv)
        return ImageFormat::WebP;
    if (leading.starts_with("GIF87a"sv) || leading.starts_with("GIF89a"sv))
        return ImageFormat::Gif;
    if (is_bmp(leading))
        return ImageFormat::Bmp;
    // The sv suffix counts the embedded zero byte; as a plain C string the second signature would
    // shrink to "MM".
    if (leading.starts_with("II\x2A\x00"sv) || leading.starts_with("MM\x00\x2A"sv))
        return ImageFormat::Tiff;
    return std::nullopt;
}

std::string_view image_format_extension(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return ".png";
    case ImageFormat::Jpeg:
        return ".jpg";
    case ImageFormat::WebP:
        return ".webp";
    case ImageFormat::Gif:
        return ".gif";
    case ImageFormat::Bmp:
        return ".bmp";
    case ImageFormat::Tiff:
        return ".tif";
    }
    // Reached only by a value outside the enumerators.
    return ".png";
}

bool is_image_extension(std::string_view ext)
{
    constexpr std::array<std::string_view, 8> known = {".png", ".jpg", ".jpeg", ".webp",
                                                       ".gif", ".bmp", ".tif",  ".tiff"};
    for (const std::string_view k : known) {
        if (ext == k)
            return true;
    }
    return false;
}

}  // namespace vellumia
