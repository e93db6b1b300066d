/*
 * Checks the text that json_text produces, byte for byte, in two forms: one line of ASCII for a
 * request body, and indented UTF-8 for a settings file. It goes from the parts to the whole:
 * append_string for text, format_real for numbers, then write for nested values. Strings and
 * finite numbers are also parsed again with nlohmann::json, which shows that the output is valid
 * JSON and keeps its meaning.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vellumia::json_text {
namespace {

std::string quoted(std::string_view utf8, Escape mode)
{
    // The output already holds text, so a writer that replaced it instead of appending would fail.
    std::string out = "prefix:";
    append_string(out, utf8, mode);
    return out;
}

TEST(JsonText, AppendString)
{
    struct Case {
        const char* name;
        std::string input;
        const char* utf8;  // Escape::Utf8
        const char* ascii;  // Escape::AsciiOnly
    };
    // Each byte outside a valid sequence becomes its own U+FFFD: E4 B8 without a third byte gives
    // two, the encoded surrogate ED A0 80 gives three. In the ASCII form a character above U+FFFF
    // needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top ten bits give D83D and low
    // ten bits DE00.
    const Case cases[] = {
        {"empty", "", R"("")", R"("")"},
        {"plain", "a b/c", R"("a b/c")", R"("a b/c")"},
        {"quote and backslash", "say \"hi\" C:\\x", R"("say \"hi\" C:\\x")", R"("say \"hi\" C:\\x")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")",
         R"("\u0000\u0001\u001f\u000b")"},
        {"DEL", "\x7f", "\"\x7f\"", R"("\u007f")"},
        {"Chinese and full-width punctuation", "写实，（推荐）。", "\"写实，（推荐）。\"",
         R"("\u5199\u5b9e\uff0c\uff08\u63a8\u8350\uff09\u3002")"},
        {"no-break space and U+2028", "\xC2\xA0\xE2\x80\xA8", "\"\xC2\xA0\xE2\x80\xA8\"", R"("\u00a0\u2028")"},
        {"outside the BMP", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
        {"invalid byte", "a\xFFz", "\"a\xEF\xBF\xBDz\"", R"("a\ufffdz")"},
        {"lone continuation", "\x80", "\"\xEF\xBF\xBD\"", R"("\ufffd")"},
        {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
        {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"truncated at the end", "a\xE4\xB8", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("a\ufffd\ufffd")"},
        {"broken sequence then ASCII", "\xE4\xB8\x22", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\"", R"("\ufffd\ufffd\"")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted(c.input, Escape::Utf8), std::string("prefix:") + c.utf8);
        EXPECT_EQ(quoted(c.input, Escape::AsciiOnly), std::string("prefix:") + c.ascii);
        // Both forms are JSON that a strict reader turns back into the same text.
        for (const Escape mode : {Escape::Utf8, Escape::AsciiOnly}) {
            std::string text;
            append_string(text, c.input, mode);
            // With exceptions off, bad JSON gives a discarded value, which fails the is_string()
            // check and gets the text printed.
            const auto parsed = nlohmann::json::parse(text, nullptr, false);
            ASSERT_TRUE(parsed.is_string()) << text;
            // Compared with the expected UTF-8 form and not with the input, whose invalid bytes
            // come back as U+FFFD.
            EXPECT_EQ(parsed, nlohmann::json::parse(std::string(c.utf8)));
        }
    }
}

TEST(JsonText, FormatReal)
{
    struct Case {
        double value;
        const char* text;
    };
    // The digits are the fewest that read back as the same double: 0.1 + 0.2 needs 17. Whole
    // numbers keep .0 so that they stay reals. Plain notation runs from 0.0001 to below 1e16;
    // beyond that an exponent of at least two digits is used, as in 1e-05.
    const Case cases[] = {
        {0.6, "0.6"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.0, "-2.0"},
        {0.35, "0.35"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.25e100, "1.25e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = format_real(c.value);
        EXPECT_EQ(text, c.text);
        // JSON has no infinity or NaN, so those texts cannot be parsed back.
        if (std::isfinite(c.value)) {
            const auto parsed = nlohmann::json::parse(text);
            ASSERT_TRUE(parsed.is_number_float()) << text;
            EXPECT_EQ(parsed.get<double>(), c.value);
            // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
            EXPECT_EQ(std::signbit(parsed.get<double>()), std::signbit(c.value));
        }
    }
}

// Both layouts of one writer, over every kind of value; a NaN or infinity at any depth refuses the
// whole value.
TEST(JsonText, WriteInBothStyles)
{
    using J = nlohmann::ordered_json;
    const Style file{Escape::Utf8, "\n"};
    struct Case {
        const char* name;
        J value;
        const char* body;  // REQUEST_BODY
        const char* settings;
    };
    // Arrays are spelled with J::array because nlohmann turns a braced list of name and value
    // pairs into an object. Having z before a shows that members keep their order of insertion and
    // are not sorted.
    const Case cases[] = {
        {"scalars", J::array({nullptr, true, false, -3, 18446744073709551615u, 0.5, 2.0}),
         "[null, true, false, -3, 18446744073709551615, 0.5, 2.0]",
         "[\n  null,\n  true,\n  false,\n  -3,\n  18446744073709551615,\n  0.5,\n  2.0\n]"},
        {"empty containers", J{{"a", J::object()}, {"b", J::array()}}, R"({"a": {}, "b": []})",
         "{\n  \"a\": {},\n  \"b\": []\n}"},
        {"nesting keeps the member order", J{{"z", 1}, {"a", J{{"k", J::array({1})}}}},
         R"({"z": 1, "a": {"k": [1]}})", "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": [\n      1\n    ]\n  }\n}"},
        {"text escaped per style", J{{"名", "é\n"}}, R"({"\u540d": "\u00e9\n"})", "{\n  \"名\": \"é\\n\"\n}"},
        {"bytes as numbers", J::binary({1, 255}), "[1, 255]", "[\n  1,\n  255\n]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.value, REQUEST_BODY), c.body);
        EXPECT_EQ(write(c.value, file), c.settings);
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last value has its NaN in a list two objects down. nlohmann's own dump would write null
    // in its place and so change the value silently.
    const J refused[] = {J(nan), J(inf), J(-inf), J{{"a", J{{"b", J::array({1, nan})}}}}};
    for (const J& value : refused) {
        EXPECT_THROW(write(value, REQUEST_BODY), NonFiniteNumber);
        EXPECT_THROW(write(value, file), NonFiniteNumber);
    }
}

}  // namespace
}  // namespace vellumia::json_text
