/*
 * Tests the masking of a secret inside text and the shortening of text for a quotation.
 * redact_secret masks a whole string, bounded_quote quotes one in a single call, and BoundedQuote
 * takes it in pieces through add until full, with finish giving the result. The tables fix the
 * rules: 12 or more characters of the key in a row become ***, a quotation keeps 2000 code points,
 * and a cut one ends with the byte size the caller gave.
 */
#include "core/failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumia {
namespace {

// 40 characters long, so substr(28, 12) is its last twelve.
const std::string KEY = "ark-5f3c9a7e-1b2d-4c6e-8f0a-9b8c7d6e5f4a";

// The number of UTF-8 code points in `text`.
std::size_t characters(const std::string& text)
{
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a code point and are not counted: the three bytes of 错
    // give 1. The text must be valid UTF-8 for the number to hold.
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(FailureText, RedactReplacesEveryOccurrenceOfTheSecret)
{
    struct Case {
        const char* name;
        std::string text;
        std::string secret;
        std::string redacted;
    };
    // Two neighbouring matches give two masks, not one. Stars already in the text stay as they
    // are, so a*b***a*b comes to 3 + 3 + 3 stars.
    const Case cases[] = {
        {"an echoed header", "Authorization: Bearer " + KEY, KEY, "Authorization: Bearer ***"},
        {"twice, and back to back", KEY + " and " + KEY + KEY, KEY, "*** and ******"},
        {"inside JSON", R"({"headers":{"authorization":"Bearer )" + KEY + R"("}})", KEY,
         R"({"headers":{"authorization":"Bearer ***"}})"},
        {"eleven characters of the key tell too little", KEY.substr(3, 11), KEY, KEY.substr(3, 11)},
        {"the first twelve", "Bearer " + KEY.substr(0, 12) + "...", KEY, "Bearer ***..."},
        {"twenty from the middle", "key=" + KEY.substr(9, 20) + ";", KEY, "key=***;"},
        {"the last twelve, then more text", KEY.substr(KEY.size() - 12) + "xyz", KEY, "***xyz"},
        {"two stretches of the key out of order", KEY.substr(20, 15) + KEY.substr(0, 13), KEY, "******"},
        {"a run of a short secret is no occurrence", "a*", "a*b", "a*"},
        {"no secret", "Bearer " + KEY, "", "Bearer " + KEY},
        {"a secret that holds the mask", "a*b***a*b", "a*b", "*********"},
        {"nothing to hide", "HTTP 500", KEY, "HTTP 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secret(c.text, c.secret), c.redacted);
    }
}

TEST(FailureText, AQuotationKeepsTheFirst2000CharactersAndGivesTheSize)
{
    const std::string suffix_of_3000 = "…（共 3000 字节）";
    struct Case {
        const char* name;
        std::string text;
        std::size_t total;
        std::string quoted;
    };
    // The cut counts code points while the size counts bytes: 2000 times 错 is 6000 bytes and stays
    // whole, 2001 times is 6003 and loses its last one.
    const Case cases[] = {
        {"short", "HTTP 502 Bad Gateway", 20, "HTTP 502 Bad Gateway"},
        {"empty", "", 0, ""},
        {"exactly 2000 characters", std::string(2000, 'a'), 2000, std::string(2000, 'a')},
        {"2001 characters", std::string(2001, 'a'), 2001, std::string(2000, 'a') + "…（共 2001 字节）"},
        {"the size given, not the text's", std::string(2500, 'b'), 3000, std::string(2000, 'b') + suffix_of_3000},
        {"characters, not bytes", repeat("错", 2000), 6000, repeat("错", 2000)},
        {"a cut between characters", repeat("错", 2001), 6003, repeat("错", 2000) + "…（共 6003 字节）"},
        {"four-byte characters", repeat("\xF0\x9F\x98\x80", 2001), 8004,
         repeat("\xF0\x9F\x98\x80", 2000) + "…（共 8004 字节）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_quote(c.text, "", c.total), c.quoted);
    }
}

// The key never shows, whole or in part, wherever it falls: across the pieces a quotation is
// given, and across the cut after 2000 characters.
TEST(FailureText, AQuotationHidesTheKeyAcrossPiecesAndTheCut)
{
    // At 1960 the key ends on the 2000th character, and from 2000 on it lies wholly past the cut,
    // so the positions between cover each way of straddling it.
    for (std::size_t at = 1960; at <= 2010; ++at) {
        SCOPED_TRACE(at);
        const std::string text = std::string(at, 'x') + KEY + std::string(3000, 'y');
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
            SCOPED_TRACE(piece);
            BoundedQuote quote(KEY);
            // Feeding stops once the quotation is full; finish still gets the whole size, so the
            // suffix names more bytes than were added.
            for (std::size_t from = 0; from < text.size() && !quote.full(); from += piece)
                quote.add(std::string_view(text).substr(from, piece));
            const std::string quoted = quote.finish(text.size());
            EXPECT_TRUE(quote.full());
            // Not the key, and no stretch of it long enough to tell.
            EXPECT_EQ(quoted.find(KEY.substr(0, 4)), std::string::npos) << quoted.substr(1900);
            EXPECT_TRUE(quoted.ends_with("…（共 " + std::to_string(text.size()) + " 字节）"));
            const std::string kept = quoted.substr(0, quoted.find("…（共"));
            EXPECT_EQ(characters(kept), 2000u);
            // At 1997 the mask just fits before the cut; at 1998 there is room for two stars, so a
            // whole mask is not asked for.
            if (at + 3 <= 2000) {
                EXPECT_EQ(kept.substr(at, 3), "***");
            }
        }
    }
}

TEST(FailureText, AQuotationOfTextWithoutTheKeyIsTheTextItself)
{
    const std::string text = "[SeedEdit 调用失败] HTTP 401; rid=; body={\"error\":\"" + KEY.substr(0, 11) + "\"}";
    EXPECT_EQ(bounded_quote(text, KEY), text) << "a tail held back for the key must come out at the end";
    EXPECT_EQ(bounded_quote(text + KEY, KEY), text + "***");
}

// A run of the key of 12 or more characters is masked wherever the pieces cut it.
TEST(FailureText, AQuotationMasksEveryLongRunOfTheKeyAcrossPieces)
{
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    // substr(28, 12) ends the key and the text together, so finish has to mask a run that no later
    // character closes.
    const Case cases[] = {
        {"twenty echoed characters", "echo: " + KEY.substr(0, 20) + " end", "echo: *** end"},
        {"twelve at the very end", "tail " + KEY.substr(28, 12), "tail ***"},
        {"eleven stay", "tail " + KEY.substr(28, 11) + "!", "tail " + KEY.substr(28, 11) + "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 1 or 5 are too short to hold 12 characters, so the run has to be recognised
        // across calls of add.
        for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
            SCOPED_TRACE(piece);
            BoundedQuote quote(KEY);
            for (std::size_t from = 0; from < c.text.size(); from += piece)
                quote.add(std::string_view(c.text).substr(from, piece));
            EXPECT_EQ(quote.finish(c.text.size()), c.quoted);
        }
    }
}

}  // namespace
}  // namespace vellumia
