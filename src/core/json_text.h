#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

// The one JSON writer of the program, for the two texts that must come out byte for byte as they
// always have: the settings file and the edit call's request body. nlohmann's own dump() is not
// used because neither layout is one of its choices (", " between members on one line; ": " after
// names in an indented file with platform line ends), because it writes a double in its own
// digits rather than the shortest round trip with ".0" on whole values, and because it writes
// NaN and infinities as null where this writer refuses them.
namespace vellumia::json_text {

enum class Escape {
    AsciiOnly,  // every character outside printable ASCII as \uXXXX (surrogate pairs above U+FFFF)
    Utf8,       // only what JSON requires; everything else written as itself
};

// How a value is laid out.
struct Style {
    Escape escape;
    // Empty: the whole value on one line with ", " between items. Otherwise every member or
    // element on a line of its own, after this line end and two spaces a level, "," between
    // items; empty objects and arrays stay "{}" and "[]".
    const char* line_end;
};

// The edit call's body: one line, ASCII only.
inline constexpr Style REQUEST_BODY{Escape::AsciiOnly, ""};

// What write() throws for a NaN or an infinity: JSON has no text for them.
class NonFiniteNumber : public std::domain_error {
public:
    NonFiniteNumber() : std::domain_error("a number is NaN or infinite, which JSON cannot hold") {}
};

// `value` as JSON text, members in their stored order and ": " after each name; bytes as an array
// of numbers. Throws NonFiniteNumber, and writes nothing, for a NaN or infinite number anywhere.
std::string write(const nlohmann::ordered_json& value, Style style);

// Appends `utf8` as a quoted JSON string. Invalid UTF-8 bytes become U+FFFD.
void append_string(std::string& out, std::string_view utf8, Escape mode);

// Shortest text that reads back as the same double, with ".0" on whole values (1.0, 0.0, -2.0);
// plain notation from 1e-4 up to below 1e16, exponent form outside it ("1e-05", "1e+16").
// NaN and the infinities come out as "NaN", "Infinity", "-Infinity" (for text that is no JSON).
std::string format_real(double value);

}  // namespace vellumia::json_text
