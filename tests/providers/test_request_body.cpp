// The edit call's body, byte for byte, for a table of parameter sets.
#include "providers/volc_seededit/volc_seededit.h"

#include <gtest/gtest.h>
#include <limits>

namespace vellumia {
namespace {

using Params = DoubaoSeedEditClient::GenerateParams;

// Opening of the bodies whose model is the default one. It ends in a comma and a space, so each
// expected string goes straight on with "prompt".
const std::string HEAD = R"({"model": "doubao-seededit-3-0-i2i-250628", )";

// Sets only the image URL and the prompt. The other fields keep the defaults of GenerateParams, so
// the expected texts also pin those: a change of the default strength breaks several cases.
Params params(std::string prompt)
{
    Params p;
    p.image_url = "https://img.example/a.png";
    p.prompt = std::move(prompt);
    return p;
}

// The name goes into the failure trace, since the loop in the test runs all cases under one test
// name.
struct BodyCase {
    const char* name;
    Params params;
    std::string expected;
};

std::vector<BodyCase> body_cases()
{
    std::vector<BodyCase> cases;

    cases.push_back({"defaults with a Chinese prompt as escapes", params("换背景"),
                     HEAD + R"("prompt": "\u6362\u80cc\u666f", "image": "https://img.example/a.png", )"
                            R"("response_format": "url", "watermark": true, "strength": 0.6})"});

    cases.push_back({"above U+FFFF as a surrogate pair, short escapes, DEL and control characters",
                     params("\U0001F600 \"q\"\\/\n\t\b\f\r\x01\x7f"),
                     HEAD + R"("prompt": "\ud83d\ude00 \"q\"\\/\n\t\b\f\r\u0001\u007f", )"
                            R"("image": "https://img.example/a.png", "response_format": "url", "watermark": true, )"
                            R"("strength": 0.6})"});

    // Zero and absent are different things here: strength and seed are set, so they must appear,
    // while the three empty optional texts must not. The prompt is written even when empty.
    Params zeros = params("");
    zeros.strength = 0.0;
    zeros.seed = 0;
    zeros.watermark = false;
    zeros.negative_prompt = "";
    zeros.size = "";
    zeros.mask_url = "";
    cases.push_back({"strength 0 as 0.0, seed 0 sent, empty texts left out", zeros,
                     HEAD + R"("prompt": "", "image": "https://img.example/a.png", "response_format": "url", )"
                            R"("watermark": false, "strength": 0.0, "seed": 0})"});

    Params full = params("p");
    // An empty optional drops the member altogether; neither null nor the default 0.6 may take its
    // place.
    full.strength = std::nullopt;
    full.negative_prompt = "模糊";
    // The largest signed 32-bit value must come out as a plain integer.
    full.seed = 2147483647;
    full.size = "1024x1024";
    full.mask_url = "https://img.example/m.png";
    cases.push_back({"no strength; the optional members in their order", full,
                     HEAD + R"("prompt": "p", "image": "https://img.example/a.png", "response_format": "url", )"
                            R"("watermark": true, "negative_prompt": "\u6a21\u7cca", "seed": 2147483647, )"
                            R"("size": "1024x1024", "mask": "https://img.example/m.png"})"});

    Params reals = params("p");
    // In doubles this sum is not the nearest value to 0.3, and it takes 17 significant digits to
    // read it back unchanged. A writer that rounds to fewer digits would print 0.3 and fail.
    reals.strength = 0.1 + 0.2;
    cases.push_back({"shortest round-trip real", reals,
                     HEAD + R"("prompt": "p", "image": "https://img.example/a.png", "response_format": "url", )"
                            R"("watermark": true, "strength": 0.30000000000000004})"});

    Params one = params("p");
    // The integer becomes a double on assignment, so the text must be 1.0, not 1.
    one.strength = 1;
    cases.push_back({"a whole real keeps its fraction", one,
                     HEAD + R"("prompt": "p", "image": "https://img.example/a.png", "response_format": "url", )"
                            R"("watermark": true, "strength": 1.0})"});

    Params extra = params("p");
    // The ordered type keeps members as they were written, which puts "n" before "deep" in the
    // body; the default json type would sort them. The nested values check that spacing and
    // escapes hold at depth too.
    extra.extra = nlohmann::ordered_json::parse(
        R"({"response_format": "b64_json", "n": 2, "deep": {"a": [1, -2.5, null, "é"], "b": {}}, "model": "m"})");
    cases.push_back({"extra replaces members in place and appends new ones", extra,
                     R"({"model": "m", "prompt": "p", "image": "https://img.example/a.png", )"
                     R"("response_format": "b64_json", "watermark": true, "strength": 0.6, "n": 2, )"
                     R"("deep": {"a": [1, -2.5, null, "\u00e9"], "b": {}}})"});

    Params empty_extra = params("p");
    empty_extra.extra = nlohmann::ordered_json::object();
    cases.push_back({"an empty extra adds nothing", empty_extra,
                     HEAD + R"("prompt": "p", "image": "https://img.example/a.png", "response_format": "url", )"
                            R"("watermark": true, "strength": 0.6})"});
    return cases;
}

TEST(RequestBody, IsWrittenByteForByte)
{
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        // Comparing text and not parsed JSON makes spaces, member order and number format count.
        EXPECT_EQ(build_generate_body(c.params), c.expected);
    }
}

TEST(RequestBody, RejectsAnExtraThatIsNoObject)
{
    Params p = params("p");
    // An array has no member names to merge into the body, so it must end the call and not be
    // ignored.
    p.extra = nlohmann::ordered_json::array({1, 2});
    EXPECT_THROW(build_generate_body(p), ClientError);
}

// JSON has no NaN or infinity; a body with one must not be sent as "NaN" or "null".
TEST(RequestBody, RefusesANumberThatIsNotFinite)
{
    const double inf = std::numeric_limits<double>::infinity();
    Params strength = params("p");
    strength.strength = std::numeric_limits<double>::quiet_NaN();
    Params extra = params("p");
    // The infinity sits inside an array within extra, so a check of the top-level values alone
    // would miss it.
    extra.extra = {{"guidance", {1.0, -inf}}};
    for (const Params& p : {strength, extra})
        EXPECT_THROW(build_generate_body(p), ClientError);
}

} // namespace
} // namespace vellumia
