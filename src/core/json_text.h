#pragma once

#include <string>
#include <string_view>

// Pieces of JSON text shared by the request body writer and the settings writer, which differ
// only in whether non-ASCII text is escaped.
namespace vellumia::json_text {

enum class Escape {
    AsciiOnly,  // every character outside printable ASCII as \uXXXX (surrogate pairs above U+FFFF)
    Utf8,       // only what JSON requires; everything else written as itself
};

// Appends `utf8` as a quoted JSON string. Invalid UTF-8 bytes become U+FFFD.
void append_string(std::string& out, std::string_view utf8, Escape mode);

// Shortest text that reads back as the same double, with ".0" on whole values (1.0, 0.0, -2.0);
// plain notation from 1e-4 up to below 1e16, exponent form outside it ("1e-05", "1e+16").
std::string format_real(double value);

}  // namespace vellumia::json_text
