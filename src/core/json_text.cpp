/*
 * Turns a JSON tree into text with a fixed layout, and renders the strings and doubles in it.
 * write() starts append_value at depth 0, which walks the tree recursively and appends to one
 * shared output string. Strings and member names go through append_string, finite doubles through
 * format_real. The Style travels down unchanged, while depth grows by one per container and sets
 * the indent. Nothing is kept between calls, so the text depends on the arguments alone.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace vellumia::json_text {
namespace {

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte on malformed input.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and pass the
    // ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The last byte needed sits at i + extra. E2 82 at the very end needs two more bytes but has
    // one, and is rejected before a read past the end.
    if (i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        // Skipping the lead byte alone keeps a good character after a broken one: C3 41 gives
        // U+FFFD, then "A".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values above U+10FFFF and surrogates fit the bit pattern but are not valid.
    // C0 80 decodes to 0, below its min of 0x80, so it gives U+FFFD, and the leftover 80 gives
    // another on the next call.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

bool is_plain_ascii(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
}

void append_u_escape(std::string& out, unsigned unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(unit >> shift) & 0xF];
}

// Expects a valid code point, as next_code_point returns; nothing is checked here. U+00E9 becomes
// C3 A9.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void append_string(std::string& out, std::string_view utf8, Escape mode)
{
    out += '"';
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Printable ASCII other than the two escaped characters reads the same in both modes; runs
        // of it are copied whole, so a long text is written at copying speed.
        std::size_t plain = i;
        while (plain < utf8.size() && is_plain_ascii(utf8[plain]))
            ++plain;
        if (plain > i) {
            out.append(utf8.data() + i, plain - i);
            i = plain;
            continue;
        }
        // The run test stopped inside the text, so `i` is a valid index here. The call moves it by
        // at least one byte, so the loop ends.
        const char32_t cp = next_code_point(utf8, i);
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp < 0x20) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else if (mode == Escape::Utf8 || cp < 0x7F) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            // U+1F600 leaves v = 0xF600: the top ten bits give D83D, the low ten DE00.
            const char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

std::string format_real(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    // The shortest round-trip digits in a fixed layout rule: std::to_chars' own choice of
    // layout writes 100000.0 as "1e+05" (no ".0" on a whole value) and 0.0001 as "1e-04".
    char buf[64];
    // The result needs no error check: the shortest scientific form of a double takes at most 24
    // characters.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    // Digits and exponent are taken apart so the point can be placed anew: 1234.5 arrives as
    // 1.2345e+03 and gives digits 12345, exponent 3.
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // to_chars always writes the sign
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative)
        exponent = -exponent;

    // signbit also catches negative zero, which a test for value < 0 would miss; it comes out as
    // "-0.0".
    std::string text = std::signbit(value) ? "-" : "";
    const int count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            text += "0.";
            // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
            text.append(static_cast<std::size_t>(-exponent - 1), '0');
            text += digits;
        } else if (count > exponent + 1) {
            text.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            text += '.';
            text.append(digits, static_cast<std::size_t>(exponent + 1));
        } else {
            text += digits;
            // The digits end before the point: 1200.0 has digits 12 and exponent 3, so two zeros
            // fill up the whole part.
            text.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            text += ".0";
        }
        return text;
    }
    text += digits.front();
    if (count > 1) {
        text += '.';
        text.append(digits, 1);
    }
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        text += '0';
    text += std::to_string(magnitude);
    return text;
}

namespace {

void append_break(std::string& out, Style style, int depth)
{
    out += style.line_end;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void append_value(std::string& out, const nlohmann::ordered_json& value, Style style, int depth)
{
    using Type = nlohmann::ordered_json::value_t;
    const bool one_line = style.line_end[0] == '\0';
    // Opens a container; `each(i)` writes its i-th item.
    const auto container = [&](char open, char close, std::size_t count, const auto& each) {
        out += open;
        // Returning before any line break is what keeps an empty container closed up in the
        // indented layout.
        if (count == 0) {
            out += close;
            return;
        }
        // Items are visited once and in ascending order. The object case relies on this: its
        // callback ignores the index and steps its own iterator.
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                out += one_line ? ", " : ",";
            if (!one_line)
                append_break(out, style, depth + 1);
            each(i);
        }
        if (!one_line)
            append_break(out, style, depth);
        out += close;
    };
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out += "null";
        return;
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Type::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case, since values above the int64_t maximum would not survive
    // that conversion.
    case Type::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Type::number_float: {
        const double real = value.get<double>();
        // Must come before format_real, which would return "NaN" or "Infinity" as ordinary text.
        if (!std::isfinite(real))
            throw NonFiniteNumber();
        out += format_real(real);
        return;
    }
    case Type::string:
        append_string(out, value.get_ref<const std::string&>(), style.escape);
        return;
    case Type::array:
        container('[', ']', value.size(),
                  [&](std::size_t i) { append_value(out, value[i], style, depth + 1); });
        return;
    case Type::object: {
        auto it = value.items().begin();
        container('{', '}', value.size(), [&](std::size_t) {
            append_string(out, it.key(), style.escape);
            out += ": ";
            append_value(out, it.value(), style, depth + 1);
            ++it;
        });
        return;
    }
    case Type::binary: {
        const auto& bytes = value.get_binary();
        container('[', ']', bytes.size(), [&](std::size_t i) { out += std::to_string(bytes[i]); });
        return;
    }
    }
}

}  // namespace

std::string write(const nlohmann::ordered_json& value, Style style)
{
    // If append_value throws, this string is destroyed with the half-written text and the caller
    // receives none of it.
    std::string out;
    append_value(out, value, style, 0);
    return out;
}

}  // namespace vellumia::json_text
