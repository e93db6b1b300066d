// The edit call against a local stand-in of the service: key handling, headers, the image URL
// check, failure texts and connection reuse.
#include "providers/volc_seededit/volc_seededit.h"
#include "support/client_failure.h"

#include "core/constants.h"
#include "support/local_server.h"

#include <gtest/gtest.h>

namespace vellumia {
namespace {

using test::LocalServer;
using test::ScopedEnv;
using test::failure_of;

const char* const KEY_TEXT = "未配置 Ark API Key。请传入 api_key 或设置环境变量 ARK_API_KEY。";
const char* const IMAGE_URL_TEXT = "image_url 必须是 http/https 的公网直链。";
// The path that the client appends to ARK_BASE_URL, and also the route under which the fixture's
// server answers. If the two differed, requests would miss the handler.
const char* const ENDPOINT = "/api/v3/images/generations";

// One canned answer of the service.
struct Answer {
    // The tests fill this aggregate by position, as {status, content type, body, headers}, so the
    // order of the fields matters. The defaults describe a successful answer, which a test that
    // never calls answer_with() receives.
    int status = 200;
    std::string content_type = "application/json";
    std::string body = R"({"data": [{"url": "https://results.example/r/1.png"}]})";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Runs a server with one route whose answer can be exchanged between calls. A test sets it with
// answer_with(), lets the client call, and then reads what arrived from server.seen().
class GenerateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler looks up the answer when a request comes in, not when the route is
        // registered. That is why answer_with() works on a server that is already running.
        server.post(ENDPOINT, [this](const httplib::Request&, httplib::Response& res) {
            // httplib runs handlers on its own threads while the test thread may replace the
            // answer. The lock keeps a response from mixing the parts of two answers.
            std::lock_guard lock(mutex);
            res.status = answer.status;
            for (const auto& [name, value] : answer.headers)
                res.set_header(name, value);
            res.set_content(answer.body, answer.content_type);
        });
        server.start();
        // The variable is set once the server runs and before a test body builds a client, since
        // the client takes its endpoint at construction. It is held by pointer because it is set
        // here rather than with the other members.
        base = std::make_unique<ScopedEnv>("ARK_BASE_URL", server.origin());
    }

    void answer_with(Answer a)
    {
        std::lock_guard lock(mutex);
        answer = std::move(a);
    }

    static DoubaoSeedEditClient::GenerateParams params(std::string image_url = "https://img.example/a.png")
    {
        DoubaoSeedEditClient::GenerateParams p;
        p.image_url = std::move(image_url);
        p.prompt = "换背景";
        p.seed = 7;
        return p;
    }

    LocalServer server;
    std::unique_ptr<ScopedEnv> base;
    std::mutex mutex;
    Answer answer;
};

TEST_F(GenerateTest, SendsTheDefaultHeadersAndTheBodyToTheEndpoint)
{
    DoubaoSeedEditClient client("sk-test");
    // BASE_URL holds the full endpoint, not just the base taken from the environment: the origin
    // followed by ENDPOINT.
    EXPECT_EQ(client.BASE_URL, server.origin() + ENDPOINT);
    // The parameters are kept in a variable so that the expected body further down is built from
    // the same values that were sent.
    const auto p = params();
    EXPECT_EQ(client.generate(p), "https://results.example/r/1.png");

    const auto seen = server.seen();
    // A failed count must stop the test here, as the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, ENDPOINT);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), APP_USER_AGENT);
    // This ties the request to build_generate_body() byte for byte. It does not say what that
    // function should produce.
    EXPECT_EQ(seen[0].body, build_generate_body(p));
}

TEST_F(GenerateTest, TakesTheKeyFromTheArgumentOrElseTheEnvironment)
{
    struct KeyCase {
        const char* name;
        std::optional<std::string> given;
        std::optional<std::string> env;
        std::optional<std::string> sent; // nullopt: the constructor fails with the key text
    };
    // Emptiness is decided before trimming. An empty given key counts as absent and falls back on
    // the environment. One made of blanks counts as given, is trimmed to nothing and fails, even
    // though the environment has a key. Trimming covers tabs, line breaks and the ideographic
    // space U+3000 as well as plain spaces.
    const KeyCase cases[] = {
        {"given key trimmed", " \tsk-given \n", "sk-env", "sk-given"},
        {"environment key trimmed, ideographic space included", std::nullopt, "\u3000 sk-env \u3000", "sk-env"},
        {"an empty given key falls back on the environment", "", "sk-env", "sk-env"},
        {"a blank given key fails although the environment has one", "  \u3000 ", "sk-env", std::nullopt},
        {"no key anywhere", std::nullopt, std::nullopt, std::nullopt},
        {"a blank environment key", std::nullopt, "   ", std::nullopt},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("ARK_API_KEY", c.env);
        // The server lives through the whole loop and its list of requests keeps growing, so each
        // case compares with the count before it instead of with 1.
        const std::size_t before = server.seen().size();
        if (!c.sent) {
            // Building the client is enough to fail. No call is made, so a missing key shows up
            // before there is a request to send.
            EXPECT_EQ(failure_of([&] { DoubaoSeedEditClient client(c.given); }), KEY_TEXT);
            continue;
        }
        DoubaoSeedEditClient client(c.given);
        EXPECT_EQ(client.api_key, *c.sent);
        client.generate(params());
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + *c.sent);
    }
}

TEST_F(GenerateTest, ChecksTheImageUrlBeforeSending)
{
    struct UrlCase {
        std::string url;
        bool passes;
    };
    // The scheme is matched without regard to case, but nothing is trimmed or repaired: a leading
    // space or a single slash after the colon is enough to be refused.
    const UrlCase cases[] = {
        {"HTTPS://IMG.EXAMPLE/A.PNG", true},
        {"Http://img.example/a.png", true},
        {" https://img.example/a.png", false},
        {"ftp://img.example/a.png", false},
        {"data:image/png;base64,AAAA", false},
        {"https:/img.example/a.png", false},
        {"", false},
    };
    DoubaoSeedEditClient client("sk-test");
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = server.seen().size();
        if (c.passes) {
            client.generate(params(c.url));
            const auto seen = server.seen();
            ASSERT_EQ(seen.size(), before + 1);
            // The URL is read back from the JSON that the server received, so a client that
            // lowercased the text while checking the scheme would be caught here.
            EXPECT_EQ(nlohmann::json::parse(seen.back().body)["image"], c.url); // case unchanged
        } else {
            EXPECT_EQ(failure_of([&] { client.generate(params(c.url)); }), IMAGE_URL_TEXT);
            // An unchanged count shows that the refusal happened locally, before a request went
            // out.
            EXPECT_EQ(server.seen().size(), before);
        }
    }
}

TEST_F(GenerateTest, TurnsEveryAnswerIntoItsResultOrFailureText)
{
    // The expected text is taken from the JSON library itself by parsing the same words, so the
    // test does not depend on how the installed version phrases its error. Should the parse
    // succeed, the string stays empty and the assertion below stops the test.
    const std::string not_json_text = [] {
        try {
            [[maybe_unused]] const auto parsed = nlohmann::ordered_json::parse("Service busy");
        } catch (const nlohmann::json::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    ASSERT_FALSE(not_json_text.empty());

    struct AnswerCase {
        const char* name;
        Answer answer;
        std::string result; // the URL, or the failure text
    };
    // Failure texts show the body as compact JSON with its members in the order received, which is
    // why "b" comes before "a". A body that is not JSON is wrapped under "raw". In the GB2312 case
    // the lead byte 0x81 lies outside that set, so the expected character appears only if the text
    // is read as GBK. Statuses from 400 up are failures, while the 201 still yields its URL.
    const AnswerCase cases[] = {
        {"401 with a JSON body and a request id",
         {401,
          "application/json",
          R"({"error": {"code": "AuthenticationError", "message": "密钥无效"}})",
          {{"X-Request-Id", "rid-401"}}},
         R"([SeedEdit 调用失败] HTTP 401; rid=rid-401; body={"error":{"code":"AuthenticationError","message":"密钥无效"}})"},
        {"an HTML error page becomes raw, no request id",
         {502, "text/html; charset=utf-8", "<html><body>网关错误</body></html>", {}},
         R"([SeedEdit 调用失败] HTTP 502; rid=; body={"raw":"<html><body>网关错误</body></html>"})"},
        {"the request id header in any case",
         {500, "application/json", R"({"b": 1, "a": [true, null]})", {{"x-request-id", "low"}}},
         R"([SeedEdit 调用失败] HTTP 500; rid=low; body={"b":1,"a":[true,null]})"},
        {"an answer in its declared character set",
         {400, "application/json; charset=GBK", "{\"message\": \"\xb2\xce\xca\xfd\xb4\xed\xce\xf3\"}", {}},
         R"([SeedEdit 调用失败] HTTP 400; rid=; body={"message":"参数错误"})"},
        {"GB2312 declared, read as GBK, its superset",
         {400, "application/json; charset=\"gb2312\"", "{\"message\": \"\xb2\xce\xca\xfd\x81\x40\"}", {}},
         R"([SeedEdit 调用失败] HTTP 400; rid=; body={"message":"参数丂"})"},
        {"200 with a text that is not JSON", {200, "text/plain", "Service busy", {}}, not_json_text},
        {"200 with an empty data",
         {200, "application/json", R"({"data": [], "id": "x"})", {}},
         R"(响应不含 data[0].url：{"data":[],"id":"x"})"},
        {"200 without data", {200, "application/json", "[1]", {}}, "响应不含 data[0].url：[1]"},
        {"a url that is no string",
         {200, "application/json", R"({"data": [{"url": null}]})", {}},
         R"(响应不含 data[0].url：{"data":[{"url":null}]})"},
        {"a result under another status below 400",
         {201, "application/json; charset=utf-8", R"({"data": [{"url": "https://r.example/二.png"}, {}]})", {}},
         "https://r.example/二.png"},
    };
    DoubaoSeedEditClient client("sk-test");
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer must be in place before generate(), because the handler picks up whatever is
        // set when the request arrives.
        answer_with(c.answer);
        std::string outcome;
        try {
            // A returned URL and the text of a ClientError go into the same variable, so one
            // comparison serves both kinds of case. An exception of another type is not caught and
            // fails the test.
            outcome = client.generate(params());
        } catch (const ClientError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.result);
    }
}

TEST_F(GenerateTest, FiveCallsAndFiveDownloadsShareOneConnection)
{
    // The number in the path ends up in the picture's bytes, so the content of a saved file tells
    // which path was served.
    server.get(R"(/r/(\d+)\.png)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(test::png_bytes("image-" + req.matches[1].str()), "image/png");
    });
    // The result URL points back to this same server. Edit calls and downloads then share an
    // origin, without which they could not share a connection.
    answer_with({200, "application/json", R"({"data": [{"url": ")" + server.url("/r/1.png") + R"("}]})", {}});
    const QString dir = test::make_temp_dir("reuse");
    DoubaoSeedEditClient client("sk-test");
    for (int i = 0; i < 5; ++i) {
        const std::string url = client.generate(params());
        const std::string path = client.download(url, dir.toStdString());
        EXPECT_EQ(test::read_file(QString::fromStdString(path)), test::png_bytes("image-1"));
    }
    // Five rounds of one edit and one download make ten requests. Over a single connection, that
    // means neither a new round nor the change from POST to GET opened another.
    EXPECT_EQ(server.seen().size(), 10u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(GenerateTest, ReportsATransportFailureInLibcurlsWords)
{
    DoubaoSeedEditClient client("sk-test");
    // The client already holds the server's address, so after the stop it calls a port where
    // nobody listens any more.
    server.stop();
    const std::string text = failure_of([&] { client.generate(params()); });
    // The first letter is left out so that the search matches the word with either a capital or a
    // small c.
    EXPECT_NE(text.find("onnect"), std::string::npos) << text; // "Couldn't connect", "Failed to connect"
}

} // namespace
} // namespace vellumia
