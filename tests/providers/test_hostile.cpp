// The client against a hostile local server: answers that never end or inflate without bound,
// answers that trickle, that echo the Authorization header, odd statuses and results that are no
// pictures. Every call ends soon, with a short text that holds no key, and leaves no file.
#include "providers/volc_seededit/volc_seededit.h"
#include "support/client_failure.h"

#include "support/local_server.h"

#include <QDir>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <zlib.h>

namespace vellumia {
namespace {

using test::LocalServer;
using test::ScopedEnv;
using test::failure_of;
using Clock = std::chrono::steady_clock;

// At 40 characters the key is long enough for the partial echoes below: its first 20 and last 12
// characters do not overlap.
const std::string KEY = "ark-7f3a9c2e-5b1d-4f8a-a6c0-e9b7d0c4e2f1";
constexpr std::size_t MIB = 1024 * 1024;

// Deflates `size` bytes that start with `head` and go on with `fill`, without holding them:
// a small body that inflates to a large one. `gzip` picks the gzip wrapper, else zlib's.
std::string compressed(const std::string& head, char fill, std::size_t size, const std::string& tail, bool gzip)
{
    // Zeroing the stream leaves zlib's allocator hooks null, which makes it use its own. The
    // window bits choose the wrapper: 15 gives the zlib header and trailer, and adding 16 gives
    // gzip's instead.
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    std::string block(MIB, fill);
    char buffer[1 << 16];
    const auto feed = [&](const std::string& data, int flush) {
        // zlib declares the input pointer without const unless told otherwise, but deflate() does
        // not write through it, so the cast is harmless.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        // A full buffer means that zlib may hold more output, so the same input step is repeated
        // until a call leaves room. Stopping earlier would lose compressed bytes.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    // The size must be at least that of head and tail together, as the subtraction is unsigned.
    // For 16 MiB with the 36-byte head and 8-byte tail used below, 16,777,172 fill bytes remain:
    // fifteen full blocks and one of 1,048,532.
    for (std::size_t left = size - head.size() - tail.size(); left > 0;) {
        const std::size_t n = std::min(left, block.size());
        feed(block.substr(0, n), Z_NO_FLUSH);
        left -= n;
    }
    // Z_FINISH writes the last block and the wrapper's checksum, so this call is needed even when
    // the tail is empty.
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// Raw deflate data for `data`, ended by a full flush: byte-aligned, no final block, and needing
// nothing that came before it, so that copies of it can follow one another.
std::string raw_deflate(const std::string& data, int flush)
{
    // The negative window bits below mean bare deflate data without header or trailer, which lets
    // gzip_bomb() join several pieces inside one wrapper of its own.
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The output is sized up front so that one deflate() call can take it whole, without a loop.
    // The spare 64 bytes leave room for the marker that a full flush adds.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    // Cuts the string down to what was really written. Leftover zero bytes would corrupt the
    // stream once another piece is appended.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A valid gzip stream of `head` followed by `mib` MiB of zeros, built from one compressed MiB
// repeated, in a few milliseconds.
std::string gzip_bomb(const std::string& head, std::size_t mib)
{
    const std::string zeros(MIB, '\0');
    // The full flush resets the compressor's history and ends on a byte boundary. Hence this piece
    // can be repeated as it is, and only one MiB is ever compressed.
    const std::string one_mib = raw_deflate(zeros, Z_FULL_FLUSH);
    // The length is passed explicitly because the ten-byte gzip header contains zero bytes, at
    // which a plain C string would end.
    std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    out += raw_deflate(head, Z_FULL_FLUSH);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    const uLong crc_of_mib = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    // crc32_combine() derives the checksum of two joined parts from their separate checksums and
    // the length of the second. The checksum of the full content thus comes out without running
    // over hundreds of MiB.
    for (std::size_t i = 0; i < mib; ++i) {
        out += one_mib;
        crc = crc32_combine(crc, crc_of_mib, static_cast<z_off_t>(MIB));
    }
    // The pieces so far contain no final block. Finishing an empty input supplies one, and without
    // it a reader would wait for more data.
    out += raw_deflate("", Z_FINISH);
    const auto size = static_cast<std::uint32_t>(head.size() + mib * MIB);
    // The gzip trailer is the checksum followed by the uncompressed size modulo 2^32, each with
    // its low byte first. For example, 300 MiB is 0x12C00000, which alone would be written as 00
    // 00 C0 12; the size of head is added to it.
    for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((word >> (8 * i)) & 0xFF);
    }
    return out;
}

// Holds trickling and endless answers until the test ends, so that the server stops at once.
class Quit {
public:
    void now()
    {
        // The flag changes under the same mutex that the waiters hold while testing it, so a
        // wake-up cannot slip in between a waiter's test and its sleep.
        std::lock_guard lock(mutex_);
        quit_ = true;
        cv_.notify_all();
    }
    // False once the test is over.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock lock(mutex_);
        // The predicate form ignores spurious wake-ups and returns at once if now() was called
        // earlier. Its result is the flag itself, hence the negation: true means that the full
        // time went by.
        return !cv_.wait_for(lock, d, [this] { return quit_; });
    }
    // The check without waiting, for endless(), which sends without pauses and must notice the end
    // between two blocks.
    bool over()
    {
        std::lock_guard lock(mutex_);
        return quit_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

// The cases' answers reach the helpers below through the fixture, so they are public.
class HostileTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // The order matters: a handler may be held in a pause of up to ten seconds, and this wakes
        // it before the server is asked to stop.
        quit.now();
        server.stop();
    }

    // Sends `head`, then one byte of `fill` every 200 ms: faster than any inactivity limit
    // notices, for far longer than any test waits.
    void trickle(httplib::Response& res, std::string head, char fill)
    {
        // A chunked answer announces no length, so the client cannot tell from the headers how
        // much is to come. httplib keeps calling the provider as long as it returns true, and the
        // lambda is mutable because it remembers between calls whether head has gone out.
        res.set_chunked_content_provider(
            "application/octet-stream", [this, head, fill, sent = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!sent) {
                    sent = true;
                    return sink.write(head.data(), head.size());
                }
                // A false result ends the answer. It comes from the pause when the test is over,
                // or from the write when the client has hung up.
                return quit.pause(std::chrono::milliseconds(200)) && sink.write(&fill, 1);
            });
    }

    // Sends `head`, then blocks of `fill` as fast as they go, up to `limit` bytes in all (so
    // that a client without a bound still comes to an end).
    void endless(httplib::Response& res, std::string head, char fill, std::size_t limit)
    {
        // The block is shared because the provider is stored as a copyable function, and each copy
        // would otherwise carry its own 64 KiB.
        auto block = std::make_shared<std::string>(64 * 1024, fill);
        res.set_chunked_content_provider("application/json", [this, head, block, limit, sent = std::size_t(0)](
                                                                 std::size_t, httplib::DataSink& sink) mutable {
            if (quit.over())
                return false;
            // A count of zero marks the first call, so head must not be empty or this branch would
            // be taken again and again.
            if (sent == 0) {
                sent = head.size();
                return sink.write(head.data(), head.size());
            }
            // The limit is tested before a block is sent, so the total can pass it by less than
            // one block. With a 36-byte head and 64 MiB, 1,024 blocks go out, 67,108,900 bytes in
            // all. done() then closes the chunked body properly, so a client that reads this far
            // sees a complete answer.
            if (sent >= limit) {
                sink.done();
                return true;
            }
            sent += block->size();
            return sink.write(block->data(), block->size());
        });
    }

    // Declared ahead of the server and therefore destroyed after it, since the handlers use it.
    Quit quit;
    LocalServer server;
    QString dir = test::make_temp_dir("hostile");
};

// The answer function receives the fixture as an argument, so a case can call trickle() or
// endless() without capturing anything.
struct EditCase {
    const char* name;
    std::function<void(HostileTest&, const httplib::Request&, httplib::Response&)> answer;
    const char* text;  // the outcome, a URL or a failure text, as a pattern
};

// A valid answer of exactly `size` bytes whose result URL is "http://r.example/a.png".
std::string answer_of_size(std::size_t size)
{
    const std::string head = R"({"data": [{"url": "http://r.example/a.png"}], "pad": ")";
    const std::string tail = "\"}";
    // The padding goes into a second member, which leaves the URL short at whatever size is asked
    // for. Head and tail take 56 bytes, so 4 MiB needs 4,194,248 characters of padding; a size
    // below 56 would make the unsigned subtraction wrap.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(HostileTest, EveryAnswerToTheEditCallEndsSoonInABoundedTextWithoutTheKey)
{
    // The JSON is left open inside the URL string. The compressed cases fill it up and close it
    // with their tail, so the inflated text is valid and its size is the one thing wrong with it.
    const std::string long_url_answer = R"({"data": [{"url": "http://r.example/)";
    const EditCase cases[] = {
        {"an answer that never ends",
         [](HostileTest& t, const httplib::Request&, httplib::Response& res) {
             t.endless(res, R"({"data": [{"url": "http://r.example/)", 'a', 64 * MIB);
         },
         "^响应过大（超过 4 MiB）$"},
        {"a gzip answer inflating to 16 MiB",
         [&](HostileTest&, const httplib::Request&, httplib::Response& res) {
             // The body on the wire is tiny, so the expected failure can come about only if the
             // bound counts the bytes after inflating.
             res.set_header("Content-Encoding", "gzip");
             res.set_content(compressed(long_url_answer, 'a', 16 * MIB, R"(.png"}]})", true), "application/json");
         },
         "^响应过大（超过 4 MiB）$"},
        {"a deflate answer inflating to 16 MiB",
         [&](HostileTest&, const httplib::Request&, httplib::Response& res) {
             // For this encoding the zlib wrapper is used, hence the false at the end of the call
             // below.
             res.set_header("Content-Encoding", "deflate");
             res.set_content(compressed(long_url_answer, 'a', 16 * MIB, R"(.png"}]})", false), "application/json");
         },
         "^响应过大（超过 4 MiB）$"},
        {"one byte past 4 MiB",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             // Together with the next case this fixes the boundary: 4,194,305 bytes are refused,
             // while 4,194,304 are still read and give their URL.
             res.set_content(answer_of_size(4 * MIB + 1), "application/json");
         },
         "^响应过大（超过 4 MiB）$"},
        {"exactly 4 MiB is still read",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.set_content(answer_of_size(4 * MIB), "application/json");
         },
         R"(^http://r\.example/a\.png$)"},
        {"a 3 MiB error page",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.status = 502;
             // The 13 is the length of the opening and closing tags, which makes the page exactly
             // 3,145,728 bytes. The count in the expected text is that of the page, without the
             // {"raw":…} put around it.
             res.set_content("<html>" + std::string(3 * MIB - 13, 'x') + "</html>", "text/html");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 502; rid=; body=\{"raw":"<html>x+…（共 3145728 字节）$)"},
        {"a 3 MiB JSON error",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.status = 500;
             const std::string head = R"({"error": {"message": ")";
             // The 3 stands for the closing quote and braces. The expected count is again the size
             // received: the compact form shown in the text drops two spaces and would be
             // 3,145,726 bytes long.
             res.set_content(head + std::string(3 * MIB - head.size() - 3, 'm') + "\"}}", "application/json");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 500; rid=; body=\{"error":\{"message":"m+…（共 3145728 字节）$)"},
        {"a request id of 50,000 characters",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.status = 500;
             // The id is shortened by itself, to 2,000 characters, so a huge one does not push the
             // body out of the text.
             res.set_header("X-Request-Id", std::string(50000, 'r'));
             res.set_content(R"({"error": "busy"})", "application/json");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 500; rid=r{2000}…（共 50000 字节）; body=\{"error":"busy"\}$)"},
        {"a string that never closes, which the JSON reader quotes",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             // The parser's message quotes the token it was reading, here the entire megabyte, so
             // this text needs a bound as well. The count is the opening quote plus 1,048,576
             // characters.
             res.set_content("\"" + std::string(MIB, 's'), "application/json");
         },
         R"(^\[json\.exception\.parse_error\.\d+\] [^…]*s…（共 1048577 字节）$)"},
        {"no url and a member of 1 MiB",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.set_content(R"({"data": [], "pad": ")" + std::string(MIB, 'p') + "\"}", "application/json");
         },
         R"(^响应不含 data\[0\]\.url：\{"data":\[\],"pad":"p+…（共 1048599 字节）$)"},
        {"a gateway echoing the Authorization header in JSON and the request id",
         [](HostileTest&, const httplib::Request& req, httplib::Response& res) {
             res.status = 401;
             // The header value reaches the failure text by another way than the body does, so
             // both are made to carry the key. The word "Bearer" stays readable in the result.
             res.set_header("X-Request-Id", req.get_header_value("Authorization"));
             res.set_content(R"({"error": {"message": "Unauthorized", "echo": ")" +
                                 req.get_header_value("Authorization") + "\"}}",
                             "application/json");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 401; rid=Bearer \*\*\*; )"
         R"(body=\{"error":\{"message":"Unauthorized","echo":"Bearer \*\*\*"\}\}$)"},
        {"a proxy echoing the request in an HTML page",
         [](HostileTest&, const httplib::Request& req, httplib::Response& res) {
             res.status = 407;
             // The line breaks in the page become escapes inside the JSON string, which is why the
             // pattern looks for a backslash followed by n.
             res.set_content("<pre>POST /api/v3/images/generations\nAuthorization: " +
                                 req.get_header_value("Authorization") + "\n</pre>",
                             "text/html");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 407; rid=; )"
         R"(body=\{"raw":"<pre>POST /api/v3/images/generations\\nAuthorization: Bearer \*\*\*\\n</pre>"\}$)"},
        {"a gateway echoing the first 20 characters of the key",
         [](HostileTest&, const httplib::Request& req, httplib::Response& res) {
             res.status = 401;
             const std::string key = req.get_header_value("Authorization").substr(std::string("Bearer ").size());
             // Here the key appears in pieces, its last 12 characters in the id and its first 20
             // in the body. Masking that looked for the full key alone would let both through.
             res.set_header("X-Request-Id", "tail=" + key.substr(key.size() - 12));
             res.set_content(R"({"error": {"message": "bad key )" + key.substr(0, 20) + "...\"}}", "application/json");
         },
         R"(^\[SeedEdit 调用失败\] HTTP 401; rid=tail=\*\*\*; body=\{"error":\{"message":"bad key \*\*\*\.\.\."\}\}$)"},
        {"an echo in a 200 without a url",
         [](HostileTest&, const httplib::Request& req, httplib::Response& res) {
             res.set_content(R"({"headers": {"Authorization": ")" + req.get_header_value("Authorization") + "\"}}",
                             "application/json");
         },
         R"(^响应不含 data\[0\]\.url：\{"headers":\{"Authorization":"Bearer \*\*\*"\}\}$)"},
        {"an echo that the JSON reader quotes",
         [](HostileTest&, const httplib::Request& req, httplib::Response& res) {
             // No status of 400 or above is involved here: the key would come out through the
             // parser's own message, which quotes the unfinished string.
             res.set_content("\"" + req.get_header_value("Authorization") + " and no closing quote",
                             "application/json");
         },
         R"(^\[json\.exception\.parse_error\.\d+\] .*Bearer \*\*\* and no closing quote)"},
        {"an answer trickling a byte every 200 ms",
         [](HostileTest& t, const httplib::Request&, httplib::Response& res) {
             t.trickle(res, R"({"data": [{"url": "http://r.example/)", 'a');
         },
         "timed out"},
    };
    // The index of a case becomes a path prefix, so one server can offer them side by side: the
    // third case answers under /2/api/v3/images/generations. The routes are registered before the
    // server starts.
    for (const EditCase& c : cases) {
        server.post("/" + std::to_string(&c - cases) + "/api/v3/images/generations",
                    [this, &c](const httplib::Request& req, httplib::Response& res) { c.answer(*this, req, res); });
    }
    server.start();

    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix reaches the client through the environment, so both the variable and the
        // client are made afresh for each case.
        ScopedEnv base("ARK_BASE_URL", server.url("/" + std::to_string(&c - cases)));
        DoubaoSeedEditClient client(KEY, 1);
        DoubaoSeedEditClient::GenerateParams params;
        params.image_url = "http://img.example/a.png";
        const auto start = Clock::now();
        std::string outcome;
        try {
            outcome = client.generate(params);
        } catch (const ClientError& e) {
            outcome = e.what();
        }
        // With a time-out of 1, a trickle should end after about two seconds, which leaves a
        // second and a half of margin below. The wider limit for the other cases is there to catch
        // a hang, not to measure speed.
        const auto took = Clock::now() - start;
        const QString shown = QString::fromStdString(outcome);
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.text)).match(shown).hasMatch()) << outcome.substr(0, 300);
        // This finds only the key as a whole. Pieces of it are covered by the pattern of the case
        // that echoes them.
        EXPECT_EQ(outcome.find(KEY), std::string::npos) << "the key shows";
        // The size counts UTF-16 units, not bytes. It leaves about 200 beyond a part shortened to
        // 2,000 characters for the words around it.
        EXPECT_LT(shown.size(), 2200) << "the text is not bounded";
        // A trickle ends at twice the time-out, with a margin for a loaded machine; nothing hangs.
        EXPECT_LT(took, std::string_view(c.text) == "timed out" ? std::chrono::milliseconds(3500)
                                                                 : std::chrono::milliseconds(20000));
    }
}

struct DownloadCase {
    const char* name;
    std::string target;  // {KEY} stands for the key
    std::function<void(HostileTest&, const httplib::Request&, httplib::Response&)> answer;
    std::string text;  // the failure text; {URL} stands for the URL asked for
};

std::string with(std::string text, const std::string& mark, const std::string& value)
{
    // The search goes on behind the inserted value, so a value that contains the mark is not
    // replaced again and the loop ends. The mark itself must not be empty.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

TEST_F(HostileTest, ADownloadSavesAnImageOrFailsAndLeavesNoFile)
{
    const std::string long_query = "?X-Tos-Signature=" + std::string(3000, 's');
    // Made once and captured by reference. It starts with a real PNG, so the content passes for a
    // picture and the size is what has to stop it: 300 MiB against a limit of 256.
    const std::string bomb = gzip_bomb(test::png_bytes(), 300);
    const DownloadCase cases[] = {
        {"204 No Content", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.status = 204; },
         "下载失败：HTTP 204 No Content：{URL}"},
        {"304 Not Modified", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.status = 304; },
         "下载失败：HTTP 304 Not Modified：{URL}"},
        {"a redirect that names no place", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.status = 302; },
         "下载失败：HTTP 302 Found：{URL}"},
        {"200 with an empty body", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); },
         "下载的内容不是图片：{URL}"},
        {"200 with an HTML page", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.set_content("<html><body>Access denied</body></html>", "text/html");
         },
         "下载的内容不是图片：{URL}"},
        {"200 with a storage error in JSON", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             // The answer is labelled image/png although it holds JSON. The expected failure
             // therefore depends on the bytes received, not on the declared type.
             res.set_content(R"({"Code": "NoSuchKey", "Message": "The specified key does not exist."})", "image/png");
         },
         "下载的内容不是图片：{URL}"},
        {"200 with a script under an image's name", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.set_content("#!/bin/sh\necho hello\n", "image/png");
         },
         "下载的内容不是图片：{URL}"},
        {"a PNG signature cut short", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.set_content("\x89PN", "image/png"); },
         "下载的内容不是图片：{URL}"},
        {"a length of 300 MiB announced", "/a.png",
         [](HostileTest& t, const httplib::Request&, httplib::Response& res) {
             // The length goes out in the headers, but after one small picture the body stalls.
             // The expected text speaks of the size and not of a time-out, so the client has to
             // decide from the announced length.
             res.set_content_provider(300 * MIB, "image/png",
                                      [&t](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          const std::string png = test::png_bytes();
                                          // The "&& false" makes this branch fail however the
                                          // pause ends. The pause merely keeps the connection
                                          // open, and the provider then gives up without sending
                                          // the rest.
                                          return offset == 0 ? sink.write(png.data(), png.size())
                                                             : t.quit.pause(std::chrono::seconds(10)) && false;
                                      });
         },
         "下载的内容过大（超过 256 MiB）：{URL}"},
        {"a gzip PNG inflating to 300 MiB", "/a.png",
         [&bomb](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             // The length announced here is that of the compressed body, roughly a thousandth of
             // the real size, so the excess shows only while inflating.
             res.set_content(bomb, "image/png");
         },
         "下载的内容过大（超过 256 MiB）：{URL}"},
        {"an image trickling a byte every 200 ms", "/a.png",
         [](HostileTest& t, const httplib::Request&, httplib::Response& res) {
             // The answer begins as a valid picture, so the content gives no reason to stop early
             // and the total time has to.
             t.trickle(res, test::png_bytes(), 'x');
         },
         "timed out"},
        {"404 for a URL that holds the key", "/a.png?X-Token={KEY}",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.status = 404; },
         "下载失败：HTTP 404 Not Found：{URL}"},
        {"404 for a URL of 3,000 characters", "/a.png" + long_query,
         [](HostileTest&, const httplib::Request&, httplib::Response& res) { res.status = 404; },
         "下载失败：HTTP 404 Not Found：{URL2000}…（共 {URLSIZE} 字节）"},
        {"404 with a 10 MiB page", "/a.png",
         [](HostileTest&, const httplib::Request&, httplib::Response& res) {
             res.status = 404;
             // The expected text has the status and the URL but nothing of this page.
             res.set_content(std::string(10 * MIB, 'e'), "text/html");
         },
         "下载失败：HTTP 404 Not Found：{URL}"},
    };
    for (const DownloadCase& c : cases) {
        // Routes are matched on the path without the query, so the cases that add a query to their
        // target need no route of their own.
        server.get("/" + std::to_string(&c - cases) + "/a.png",
                   [this, &c](const httplib::Request& req, httplib::Response& res) { c.answer(*this, req, res); });
    }
    server.start();
    // The result origin is the service's, so the key travels with each download.
    ScopedEnv base("ARK_BASE_URL", server.origin());

    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is put into the target before the URL is formed. The case that asks for it thus
        // requests /11/a.png?X-Token= followed by the real key.
        const std::string url = server.url("/" + std::to_string(&c - cases) + with(c.target, "{KEY}", KEY));
        DoubaoSeedEditClient client(KEY, 1);
        const auto start = Clock::now();
        const std::string outcome = failure_of([&] { client.download(url, dir.toStdString()); });
        const auto took = Clock::now() - start;

        // The failure text should show the URL with the key masked, so the expectation is built
        // from a masked copy while the request uses the real one.
        const std::string shown_url = with(url, KEY, "***");
        std::string expected = with(c.text, "{URL}", shown_url);
        // The three marks do not disturb one another: "{URL}" includes its closing brace and so
        // does not match inside "{URL2000}" or "{URLSIZE}".
        expected = with(expected, "{URL2000}", shown_url.substr(0, 2000));
        expected = with(expected, "{URLSIZE}", std::to_string(url.size()));
        // A time-out text is merely searched for these two words, since what stands around them is
        // not fixed here. The other texts must match in full.
        const bool trickle = expected.starts_with("timed out");
        if (trickle)
            EXPECT_NE(outcome.find("timed out"), std::string::npos) << outcome;
        else
            EXPECT_EQ(outcome, expected);
        EXPECT_EQ(outcome.find(KEY), std::string::npos) << "the key shows";
        // The folder is shared by the cases and examined after each one, so a leftover is reported
        // under the case that first left it.
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList()) << "a file was left";
        // As above; the bomb's 256 MiB take their time to inflate and write.
        EXPECT_LT(took, trickle ? std::chrono::milliseconds(3500) : std::chrono::milliseconds(20000));
    }
}

}  // namespace
}  // namespace vellumia
