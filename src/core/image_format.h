#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumia {

// The raster formats that a saved result may have, told apart by their leading bytes alone.
enum class ImageFormat { Png, Jpeg, WebP, Gif, Bmp, Tiff };

// The most leading bytes that sniff_image_format looks at; fewer are enough for most formats.
inline constexpr std::size_t IMAGE_SIGNATURE_BYTES = 18;

// The format whose signature `leading` begins with, or nothing. Give it at least
// IMAGE_SIGNATURE_BYTES bytes when the data has that many: a shorter prefix can miss a format.
std::optional<ImageFormat> sniff_image_format(std::string_view leading);

// The usual lower-case file extension of a format, with its dot (".png", ".jpg", ".tif").
std::string_view image_format_extension(ImageFormat format);

// Whether `ext` (with its dot, lower-case) is one of the extensions that name these formats:
// .png .jpg .jpeg .webp .gif .bmp .tif .tiff.
bool is_image_extension(std::string_view ext);

}  // namespace vellumia
