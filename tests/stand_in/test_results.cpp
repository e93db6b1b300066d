// The result origin: it behaves like a signed object-storage link, and its downloads can be
// slowed or cut.
#include "stand_in_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

using namespace vellumia::test;
using vellumia::stand_in::Options;
using vellumia::stand_in::StandIn;
using nlohmann::json;

namespace {

// Replaces the first occurrence only. Text without `from` comes back unchanged, so a case built on
// a missing pattern would ask for the original URL.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string make_result(const StandIn& stand_in)
{
    return result_url_of(post_edit(stand_in, edit_body(stand_in.sample_urls()[0]).dump()));
}

// The announced length and the received bytes are kept apart, so that a cut transfer shows as
// fewer bytes than declared.
struct Download {
    bool completed = false;
    std::size_t declared = 0;
    std::string bytes;
};

// Streams the body through a receiver, so the bytes that came before a break stay in the returned
// value.
Download download(const std::string& url)
{
    const auto [origin, target] = split_url(url);
    httplib::Client client(origin);
    // The escapes in the link are part of what is tested, so the client must send the target as it
    // stands and not encode it again.
    client.set_url_encode(false);
    Download out;
    const auto result = client.Get(
        target,
        [&](const httplib::Response& res) {
            out.declared = res.get_header_value<std::uint64_t>("Content-Length");
            return true;
        },
        [&](const char* data, std::size_t length) {
            out.bytes.append(data, length);
            return true;
        });
    // A transfer that breaks off gives a result without a response, so a 200 in the headers alone
    // does not count as completed.
    out.completed = result && result->status == 200;
    return out;
}

}  // namespace

TEST(StandInResults, RefusesWhatASignedObjectStorageLinkRefuses)
{
    StandIn stand_in;
    const std::string url = make_result(stand_in);
    ASSERT_FALSE(url.empty());
    const std::string key = std::string("Bearer ") + vellumia::stand_in::DEMO_API_KEY;
    // The link works as handed out and with "%2f" for "%2F", which decodes to the same text.
    // Escaping the percent sign again changes the decoded value and gives 400. A link without its
    // query fails like one with a wrong signature, and any Authorization header is refused even
    // though the signature is good.
    const struct {
        const char* name;
        std::string url;
        httplib::Headers headers;
        int status;
        const char* code;  // nullptr: the picture
    } cases[] = {
        {"as handed out", url, {}, 200, nullptr},
        {"with the API key", url, {{"Authorization", key}}, 403, "AccessDenied"},
        {"with any Authorization", url, {{"authorization", "Basic eDp5"}}, 403, "AccessDenied"},
        {"query re-escaped", replaced(url, "%2F", "%252F"), {}, 400, "InvalidArgument"},
        {"escapes in lower case", replaced(url, "%2F", "%2f"), {}, 200, nullptr},
        {"signature changed", replaced(url, "Signature=", "Signature=x"), {}, 403, "SignatureDoesNotMatch"},
        {"query dropped", url.substr(0, url.find('?')), {}, 403, "SignatureDoesNotMatch"},
        {"another object", replaced(url, ".jpeg", "0.jpeg"), {}, 404, "NoSuchKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = fetch(c.url, c.headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.code) {
            EXPECT_EQ(json::parse(answer->body, nullptr, false).value("Code", ""), c.code) << answer->body;
        } else {
            EXPECT_FALSE(decode(answer->body).isNull());
        }
    }
    // Refused requests count as well, so the counter equals the number of cases.
    EXPECT_EQ(stand_in.result_gets(), static_cast<int>(std::size(cases)));
    // Just the second and third case send the header. The values are listed in request order, and
    // the lower-case header name is recognised too.
    EXPECT_EQ(stand_in.authorization_headers_seen_by_results(), (std::vector<std::string>{key, "Basic eDp5"}));
    // Index 3 is the re-escaped case: the target is recorded as sent, before any decoding. The
    // offset comes from the unchanged URL, which fits as long as the replaced escape lies behind
    // "/results/".
    EXPECT_EQ(stand_in.result_requests()[3].target, replaced(url, "%2F", "%252F").substr(url.find("/results/")));
}

TEST(StandInResults, SlowDownloadsTrickleButArriveWhole)
{
    Options options;
    options.slow_download_ms_per_chunk = 30;
    options.download_chunk_bytes = 4096;
    options.result_padding_bytes = 40000;
    StandIn stand_in(options);
    const std::string url = make_result(stand_in);
    const auto start = std::chrono::steady_clock::now();
    const Download got = download(url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.completed);
    EXPECT_GE(got.bytes.size(), 40000u);
    EXPECT_FALSE(decode(got.bytes).isNull());
    // Rounds up to whole chunks: 40000 bytes give (40000 + 4095) / 4096 = 10 chunks, so the
    // download must take at least 300 ms.
    const auto chunks = static_cast<long>((got.bytes.size() + 4095) / 4096);
    EXPECT_GE(took, chunks * std::chrono::milliseconds(30));
}

TEST(StandInResults, DownloadsBreakOffAfterTheGivenBytes)
{
    // Zero is a real setting here: the headers arrive and no byte of the body follows.
    for (long cut : {0L, 1L, 5000L}) {
        SCOPED_TRACE(cut);
        Options options;
        options.break_download_after = cut;
        options.result_padding_bytes = 20000;
        StandIn stand_in(options);
        const Download got = download(make_result(stand_in));
        EXPECT_FALSE(got.completed);
        // The announced length is still that of the whole picture, which is how a client can tell
        // that the body was cut.
        EXPECT_GE(got.declared, 20000u);
        EXPECT_EQ(got.bytes.size(), static_cast<std::size_t>(cut));
    }
}

TEST(StandInResults, ResultsGrowToThePaddingSizeAndStillDecode)
{
    Options options;
    options.result_padding_bytes = 1'000'000;
    StandIn stand_in(options);
    const auto result = fetch(make_result(stand_in));
    ASSERT_TRUE(result);
    EXPECT_GE(result->body.size(), 1'000'000u);
    // Padding may overshoot the target by up to 7 bytes.
    EXPECT_LT(result->body.size(), 1'000'008u);
    // Neither the edit nor the padding may change the picture's dimensions, so the result is
    // compared with the sample it was made from.
    EXPECT_EQ(decode(result->body).size(), decode(fetch(stand_in.sample_urls()[0])->body).size());
}

TEST(StandInResults, StopsAtOnceDuringASlowDownload)
{
    Options options;
    options.slow_download_ms_per_chunk = 200;
    options.download_chunk_bytes = 1000;
    // Held by pointer so that the test can destroy the server while a download is still running.
    auto stand_in = std::make_unique<StandIn>(options);
    const std::string url = make_result(*stand_in);
    Download got;
    std::thread reader([&] { got = download(url); });
    // Without this wait the server could be gone before the request reached it, and the test would
    // show nothing about a running download.
    ASSERT_TRUE(wait_until([&] { return stand_in->result_gets() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    // Destruction has to break off the transfer in progress instead of waiting for its remaining
    // chunks, each of which is delayed by 200 ms.
    stand_in.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The reader thread writes `got`, so it is read only after the join.
    reader.join();
    EXPECT_FALSE(got.completed);
}

TEST(StandInResults, ResultBytesAreWhatTheUrlAsHandedOutServes)
{
    StandIn stand_in;
    const std::string url = make_result(stand_in);
    ASSERT_FALSE(url.empty());
    const auto got = fetch(url);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    EXPECT_EQ(stand_in.result_bytes(url), got->body);
    // Near misses of the link: no query, one character too many at the end, an escape escaped
    // again, and the right path under the API's base instead of the results' base. The lookup must
    // match the link exactly.
    const std::string others[] = {
        url.substr(0, url.find('?')),
        url + "0",
        replaced(url, "%2F", "%252F"),
        replaced(url, stand_in.result_base(), stand_in.api_base()),
    };
    for (const std::string& other : others)
        EXPECT_EQ(stand_in.result_bytes(other), "") << other;
}
