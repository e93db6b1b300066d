// The stand-in's API origin: the key check, the edit call, refused bodies, connection counts.
#include "stand_in_client.h"
#include "support/local_server.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

using namespace vellumia::test;
using vellumia::stand_in::Options;
using vellumia::stand_in::StandIn;
using nlohmann::json;

namespace {

// Ark's error shape, with the request id of the header quoted in the message.
void expect_ark_error(const httplib::Result& answer, int status, const std::string& code,
                      const std::string& param = "")
{
    // A failed ASSERT leaves only this helper; the calling test goes on with its next case.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, status) << answer->body;
    const std::string rid = answer->get_header_value("X-Request-Id");
    EXPECT_FALSE(rid.empty());
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which the
    // next check reports along with the text.
    const json body = json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << answer->body;
    const json& error = body["error"];
    EXPECT_EQ(error.value("code", ""), code);
    // The fallback "?" makes a missing param fail even where an empty one is expected.
    EXPECT_EQ(error.value("param", "?"), param);
    EXPECT_TRUE(error["type"].is_string() && !error["type"].get<std::string>().empty());
    EXPECT_NE(error.value("message", "").find(rid), std::string::npos) << error;
}

// Looks at every seventh pixel in both directions and averages the summed red, green and blue
// differences, so the result runs from 0 to 765: a pixel off by 10 in each channel counts 30. The
// first image must not be empty, and the second must be at least as large, because it is read at
// the first one's coordinates.
long mean_difference(const QImage& a, const QImage& b)
{
    long sum = 0;
    long count = 0;
    for (int y = 0; y < a.height(); y += 7) {
        for (int x = 0; x < a.width(); x += 7) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            ++count;
        }
    }
    return sum / count;
}

}  // namespace

TEST(StandInApi, RefusesAMissingOrWrongKeyWith401)
{
    StandIn stand_in;
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    const std::string key = vellumia::stand_in::DEMO_API_KEY;
    // Each case spoils the header in one way. The longer key shows that a matching beginning is
    // not enough, and the last two that the right key counts only behind the Bearer scheme.
    const struct {
        const char* name;
        httplib::Headers headers;
    } cases[] = {
        {"no header", {}},
        {"another key", bearer("demo-0123456789-abcdefghij-klmnopqrstuX")},
        {"key with more after it", bearer(key + "x")},
        {"empty key", {{"Authorization", "Bearer "}}},
        {"other scheme", {{"Authorization", "Basic " + key}}},
        {"key alone", {{"Authorization", key}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ark_error(post_edit(stand_in, body, c.headers), 401, "AuthenticationError");
    }
    EXPECT_EQ(stand_in.result_urls().size(), 0u);
    EXPECT_EQ(post_edit(stand_in, body)->status, 200);
    // Six refused calls and the accepted one: posts() counts calls whatever their answer.
    EXPECT_EQ(stand_in.posts(), 7);
    ASSERT_EQ(stand_in.requests().size(), 7u);
    // The first entry comes from the call without a header, so bodies are recorded even when the
    // key is refused.
    EXPECT_EQ(stand_in.requests()[0], json::parse(body));
}

TEST(StandInApi, AnEmptyConfiguredKeyAcceptsAnyBearerKey)
{
    Options options;
    options.api_key = "";
    StandIn stand_in(options);
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    EXPECT_EQ(post_edit(stand_in, body, bearer("anything-at-all"))->status, 200);
    // An empty configured key waives the comparison, not the header: a call without a bearer key
    // is still refused.
    expect_ark_error(post_edit(stand_in, body, {}), 401, "AuthenticationError");
}

TEST(StandInApi, AnEditIsServedFromTheOtherOriginAsAnEditedJpegOfTheInputsSize)
{
    StandIn stand_in;
    // rfind with position 0 looks only at the start of the text, so this is a "begins with" check.
    ASSERT_EQ(stand_in.result_base().rfind("http://localhost:", 0), 0u);
    ASSERT_NE(stand_in.result_base().substr(17), stand_in.api_base().substr(17));
    std::vector<std::string> handed_out;
    for (const std::string& sample : stand_in.sample_urls()) {
        SCOPED_TRACE(sample);
        // Taken before the call, so that the "created" time, in whole seconds, can be bounded from
        // both sides.
        const auto before = std::time(nullptr);
        const auto answer = post_edit(stand_in, edit_body(sample, "把背景换成海滩，保持产品不变").dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_FALSE(answer->get_header_value("X-Request-Id").empty());
        const json body = json::parse(answer->body);
        EXPECT_EQ(body["model"], SEEDEDIT_MODEL);
        EXPECT_GE(body["created"].get<std::int64_t>(), before);
        EXPECT_LE(body["created"].get<std::int64_t>(), std::time(nullptr));
        EXPECT_EQ(body["usage"]["generated_images"], 1);
        ASSERT_EQ(body["data"].size(), 1u);

        const std::string url = body["data"][0]["url"];
        handed_out.push_back(url);
        ASSERT_EQ(url.rfind(stand_in.result_base() + "/", 0), 0u) << url;
        const std::string path = url.substr(0, url.find('?'));
        const std::string query = url.substr(url.find('?') + 1);
        EXPECT_EQ(path.substr(path.size() - 5), ".jpeg");
        // The parameters are checked in this order from the very start of the query.
        EXPECT_EQ(query.rfind("X-Tos-Expires=86400&X-Tos-Signature=", 0), 0u) << query;
        // The signature has to contain an escaped slash, so that a downloader which decodes or
        // re-encodes the link would ask for a different query.
        EXPECT_NE(query.find("%2F"), std::string::npos) << query;

        const auto result = fetch(url);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
        // The bytes must open with the JPEG signature, whatever the header claims.
        EXPECT_EQ(result->body.substr(0, 3), "\xFF\xD8\xFF");
        const QImage edited = decode(result->body);
        const QImage input = decode(fetch(sample)->body);
        ASSERT_FALSE(edited.isNull());
        // Fatal on purpose: mean_difference reads both pictures at the same coordinates, which
        // needs equal sizes.
        ASSERT_EQ(edited.size(), input.size());
        // The threshold is for three channels together, about 10 in each; an unchanged copy, even
        // after JPEG loss, should stay below it.
        EXPECT_GT(mean_difference(edited, input), 30);
    }
    // Comparing whole lists also checks the order and that no link is recorded twice.
    EXPECT_EQ(stand_in.result_urls(), handed_out);
    // The sample and result downloads above were GETs, so the POST check also shows that they are
    // not logged with the API origin.
    for (const auto& seen : stand_in.api_requests()) {
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, vellumia::stand_in::GENERATIONS_PATH);
        EXPECT_EQ(seen.status, 200);
        EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + vellumia::stand_in::DEMO_API_KEY);
        EXPECT_EQ(json::parse(seen.body)["prompt"], "把背景换成海滩，保持产品不变");
    }
}

TEST(StandInApi, SeedIsOptionalAndB64JsonComesInline)
{
    StandIn stand_in;
    const std::string sample = stand_in.sample_urls()[1];
    // One body has no seed at all and the other has -1; both must lead to a picture that decodes.
    for (const json& body : {edit_body(sample, "无种子", std::nullopt), edit_body(sample, "随机", -1)}) {
        SCOPED_TRACE(body.dump());
        EXPECT_FALSE(decode(fetch(result_url_of(post_edit(stand_in, body.dump())))->body).isNull());
    }

    json inline_body = edit_body(sample);
    inline_body["response_format"] = "b64_json";
    const auto answer = post_edit(stand_in, inline_body.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::string b64 = json::parse(answer->body)["data"][0]["b64_json"];
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(b64));
    EXPECT_EQ(QImage::fromData(bytes).size(), decode(fetch(sample)->body).size());
    // Only the two calls above handed out links; the inline answer adds none.
    EXPECT_EQ(stand_in.result_urls().size(), 2u);
}

TEST(StandInApi, RefusesBadBodiesAndNonLoopbackImagesWith400)
{
    StandIn stand_in;
    LocalServer inputs;
    inputs.get("/text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("not a picture", "text/plain");
    });
    inputs.get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(stand_in.sample_urls()[0]);
    });
    // The target is in a range reserved for documentation, so no real host is meant.
    inputs.get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://192.0.2.10/product.jpg");
    });
    inputs.start();
    const std::string sample = stand_in.sample_urls()[0];
    // Starts from a valid body and changes one member, so a refusal can only be about that member.
    // Null erases it: with("model", nullptr) sends no model, while with("seed", "7") puts a text
    // where the number 42 was.
    auto with = [&](const char* member, const json& value) {
        json body = edit_body(sample);
        if (value.is_null())
            body.erase(member);
        else
            body[member] = value;
        return body.dump();
    };
    // The param is the member the error must name; it is empty where the body is no JSON object
    // and there is no member to blame.
    const struct {
        const char* name;
        std::string body;
        std::string param;
    } cases[] = {
        {"no JSON", "{\"model\": ", ""},
        {"no object", "[1, 2]", ""},
        {"model missing", with("model", nullptr), "model"},
        {"model a number", with("model", 3), "model"},
        {"image missing", with("image", nullptr), "image"},
        {"image a list", with("image", json::array({sample})), "image"},
        {"image without scheme", with("image", sample.substr(7)), "image"},
        {"image by ftp", with("image", "ftp://127.0.0.1/a.jpg"), "image"},
        {"image on another host", with("image", "http://192.0.2.10/product.jpg"), "image"},
        {"image on an IPv6 host", with("image", "https://[2001:db8::1]/product.png"), "image"},
        {"image behind a user name", with("image", "http://127.0.0.1@192.0.2.10/a.jpg"), "image"},
        {"image redirected away", with("image", inputs.url("/away")), "image"},
        {"image missing on its server", with("image", stand_in.sample_base() + "/samples/none.jpg"), "image"},
        {"image not a picture", with("image", inputs.url("/text")), "image"},
        {"strength above 1", with("strength", 1.5), "strength"},
        {"seed a text", with("seed", "7"), "seed"},
        {"watermark a text", with("watermark", "yes"), "watermark"},
        {"response format unknown", with("response_format", "png"), "response_format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ark_error(post_edit(stand_in, c.body), 400, "InvalidParameter", c.param);
    }
    // A refused body must not leave a result behind.
    EXPECT_TRUE(stand_in.result_urls().empty());
    // Redirects are followed while they stay on loopback; a URL in capitals is still http.
    EXPECT_EQ(post_edit(stand_in, with("image", inputs.url("/moved")))->status, 200);
    // The first 16 characters are the scheme and the numeric loopback host. Replacing them keeps
    // the port and path, so the same sample is asked for under another spelling.
    EXPECT_EQ(post_edit(stand_in, with("image", "HTTP://LOCALHOST" + sample.substr(16)))->status, 200);
}

TEST(StandInApi, EveryAnswerOfTheApiOriginCarriesARequestId)
{
    StandIn stand_in;
    httplib::Client client(stand_in.api_base());
    expect_ark_error(client.Get("/api/v3/models"), 404, "InvalidEndpointOrModel.NotFound");
    // The path exists for POST only, and a GET on it is answered 404 like an unknown path.
    expect_ark_error(client.Get(vellumia::stand_in::GENERATIONS_PATH), 404, "InvalidEndpointOrModel.NotFound");
    ASSERT_EQ(stand_in.api_requests().size(), 2u);
    EXPECT_EQ(stand_in.api_requests()[0].status, 404);
    // Both GETs are logged as requests, but neither counts as a post.
    EXPECT_EQ(stand_in.posts(), 0);
}

TEST(StandInApi, CountsTheConnectionsOfEachOrigin)
{
    StandIn stand_in;
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    httplib::Client reusing(stand_in.api_base());
    reusing.set_keep_alive(true);
    // Without this, small writes on a reused connection can wait for the other side's delayed
    // acknowledgement and slow the loop.
    reusing.set_tcp_nodelay(true);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(reusing.Post(vellumia::stand_in::GENERATIONS_PATH, bearer(), body, "application/json")->status, 200);
    EXPECT_EQ(stand_in.api_connections(), 1);
    EXPECT_EQ(stand_in.sample_connections(), 7);  // the stand-in's own fetches

    ASSERT_EQ(post_edit(stand_in, body)->status, 200);
    ASSERT_EQ(post_edit(stand_in, body)->status, 200);
    // post_edit makes a new client each time, so two more calls bring the count from 1 to 3.
    EXPECT_EQ(stand_in.api_connections(), 3);

    const auto [origin, target] = split_url(stand_in.result_urls()[0]);
    httplib::Client downloads(origin);
    downloads.set_keep_alive(true);
    downloads.set_tcp_nodelay(true);
    // The link is sent with its escapes as handed out, as fetch does.
    downloads.set_url_encode(false);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(downloads.Get(target)->status, 200);
    // Connections and downloads are counted apart: three GETs over one connection.
    EXPECT_EQ(stand_in.result_connections(), 1);
    EXPECT_EQ(stand_in.result_gets(), 3);
    // Seven posts on the reused connection and two on their own; the downloads add nothing.
    EXPECT_EQ(stand_in.posts(), 9);
}

TEST(StandInApi, StopsAtOnceWhileAClientHoldsAnIdleConnection)
{
    // Held by pointer so that the shutdown can be timed by itself while the client is still alive.
    auto stand_in = std::make_unique<StandIn>();
    httplib::Client idle(stand_in->api_base());
    idle.set_keep_alive(true);
    // The empty object is refused, but a complete answer leaves the connection open and idle,
    // which is the state this test needs.
    ASSERT_EQ(idle.Post(vellumia::stand_in::GENERATIONS_PATH, bearer(), "{}", "application/json")->status, 400);
    const auto start = std::chrono::steady_clock::now();
    stand_in.reset();
    // A shutdown that waited for the idle connection to time out would go past this second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
