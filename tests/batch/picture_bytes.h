#pragma once

// Handwritten picture headers, for the checks that read only the first bytes of a file.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumia::test {

inline std::string be16(std::size_t v)
{
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string be32(std::uint64_t v)
{
    return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
            static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// A PNG of the given sides: signature, IHDR and IEND, no image data.
inline std::string png_header(std::uint64_t width, std::uint64_t height)
{
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x02\0\0\0", 5) + be32(0) + be32(0) + "IEND" + be32(0);
}

}  // namespace vellumia::test
