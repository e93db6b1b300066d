// The two class-level helpers behind result file names.
#include "providers/volc_seededit/volc_seededit.h"

#include <gtest/gtest.h>
#include <set>

namespace vellumia {
namespace {

TEST(GuessExt, FollowsTheExampleTable)
{
    // Leading dots start no extension, a query is cut off but a fragment stays, and letters come
    // out in lower case. When the last piece yields nothing, a guess by media type follows: in
    // a\.jpeg the backslash leaves the bare name .jpeg, and the second guess then gives .jpg, not
    // .jpeg.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://h.example/out/photo.JPEG?sig=abc", ".jpeg"},
        {"https://h.example/out/image.png", ".png"},
        {"https://h.example/out/a..png", ".png"},
        {"https://h.example/out/archive.tar.gz", ".gz"},
        {"https://h.example/out/.png", std::nullopt},
        {"https://h.example/out/..png", std::nullopt},
        {"https://h.example/out/noext", std::nullopt},
        {"https://h.example/img.dir/file", std::nullopt},
        {"https://h.example/out/file.", "."},
        {"https://h.example/out/a.png#top", ".png#top"},
        {"https://h.example/out\\b.webp", ".webp"},
        {"https://h.example.com", ".com"},
        {"https://h.example/", std::nullopt},
        {"https://h.example/a\\.jpeg", ".jpg"}, // only "/" separates for the media type guess
        {"https://h.example/a\\.JPE", ".jpg"},
        {"https://h.example/a\\.png?x=1.gif", ".png"},
        {"https://h.example/a\\.webp", std::nullopt},
        {"https://h.example/p/a.jpeg?q=/x.png", ".jpeg"},
        {"https://h.example/p/a?q=x.png", std::nullopt},
        {"data:image/jpeg;base64,AAAA", ".jpg"},
        {"DATA:image/png,AAAA", ".png"},
        {"data:image/webp;base64,AAAA", std::nullopt},
        {"data:image/jpeg", std::nullopt}, // no "," declares no type
        {"data:IMAGE/JPEG;base64,AAAA", std::nullopt},
        {"https://h.example/out/Ä.PNG", ".png"},
        {"https://h.example/out/x.ÄB", ".äb"},
    };
    for (const auto& [url, ext] : cases) {
        SCOPED_TRACE(url);
        // The optionals are compared as such, so a lone "." and no extension at all are different
        // outcomes.
        EXPECT_EQ(DoubaoSeedEditClient::_guess_ext(url), ext);
    }
}

TEST(Rand, DrawsFromTheLowerCaseAlphabetAndDigits)
{
    EXPECT_EQ(DoubaoSeedEditClient::_rand(0), "");
    EXPECT_EQ(DoubaoSeedEditClient::_rand().size(), 6u);
    // The set holds each character once and in ascending order, digits before letters, so joining
    // it gives the alphabet itself. A character from outside would make the string longer and fail
    // the comparison as well.
    std::set<char> drawn;
    for (int i = 0; i < 200; ++i)
        for (char c : DoubaoSeedEditClient::_rand(20))
            drawn.insert(c);
    // 4000 draws reach all 36 characters except with a negligible probability.
    EXPECT_EQ(std::string(drawn.begin(), drawn.end()), std::string("0123456789abcdefghijklmnopqrstuvwxyz"));
    // With uniform draws, two names of six characters agree once in 36^6, about 2.2 billion, runs.
    EXPECT_NE(DoubaoSeedEditClient::_rand(), DoubaoSeedEditClient::_rand());
}

} // namespace
} // namespace vellumia
