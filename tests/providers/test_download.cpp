// Downloads of result images from local servers: names, the exact target, failures that leave no
// file behind, content encoding, redirects, abort, and where the key goes.
#include "providers/volc_seededit/volc_seededit.h"
#include "support/client_failure.h"
#include "core/fs_text.h"

#include "support/local_server.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <zlib.h>

namespace vellumia {
namespace {

using test::LocalServer;
using test::ScopedEnv;
using test::failure_of;

// Compresses in a single deflate call, which works only because the output buffer is large enough
// for the worst case. Anything but Z_STREAM_END means that the stream is incomplete, so it throws.
std::string gzip(const std::string& data)
{
    z_stream z{};
    // 15 + 16: a gzip wrapper rather than a zlib one.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    // zlib declares next_in without const by default, although deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Freed before the result is checked, so the throw leaks nothing. total_out lives in z itself
    // and can still be read afterwards.
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

// Starts with a real PNG so that the content is recognised as an image, then fills up to n bytes.
// The filler repeats only every 251 bytes, a prime, so pieces lost or swapped at power-of-two
// buffer sizes change the content. An n below the PNG's own size gives the PNG unshortened.
std::string image_bytes(std::size_t n)
{
    std::string out = test::png_bytes();
    for (std::size_t i = out.size(); i < n; ++i)
        out += static_cast<char>((i * 7919) % 251);
    return out;
}

QStringList files_in(const QString& dir)
{
    // Hidden files count too, so a partial download under a dot name would not go unnoticed.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

// Lets a handler hold a transfer open until the test is done with it.
class Gate {
public:
    // Opening is final: nothing closes the gate again, so a wait that starts later returns at
    // once. The flag changes under the lock, so a waiter cannot miss it between its check and its
    // sleep.
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // The predicate guards against wake-ups without a cause. The limit lets a handler go on
        // even if a test ends without opening the gate.
        cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Each test gets its own server, with the client's base address pointing at it. Handlers run on
// the server's threads and use this object's members, so the server has to stop before those are
// destroyed; TearDown sees to that.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The type announced is JPEG but the bytes are PNG, so a name taken from the Content-Type
        // header would show up as a wrong extension.
        server.get("/r/.*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(test::png_bytes("bytes of " + req.path), "image/jpeg");
        });
        server.get("/j/.*", [](const httplib::Request&, httplib::Response& res) {
            // The space after \xE0 also ends the hex escape, which would otherwise take in any hex
            // digits that follow.
            res.set_content("\xFF\xD8\xFF\xE0 a JPEG", "application/octet-stream");
        });
        server.get("/missing.png", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>no such object</html>", "text/html");
        });
        server.get("/gz.png", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(big), "image/png");
        });
        server.get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/r/final.png"));
        });
        server.get("/cut.png", [this](const httplib::Request&, httplib::Response& res) {
            // The full length is announced, but the first call writes only a third, 66666 of
            // 200000 bytes. The client can therefore tell that the body is incomplete.
            res.set_content_provider(big.size(), "image/png",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0)
                                             return false; // drops the connection midway
                                         sink.write(big.data(), big.size() / 3);
                                         return true;
                                     });
        });
        server.get("/stall.png", [this](const httplib::Request&, httplib::Response& res) {
            // Chunked sending announces no length. The second call waits at the gate, so the
            // transfer stays open with 1000 bytes sent.
            res.set_chunked_content_provider("image/png", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write(big.data(), 1000);
                    // Set after the write, so a test that sees the flag knows the first piece was
                    // handed over.
                    first_piece_sent = true;
                    return true;
                }
                gate.wait(std::chrono::seconds(10));
                return false;
            });
        });
        // Nothing is sent while the handler waits, not even the headers, unlike the stalled case
        // above.
        server.get("/silent.png",
                   [this](const httplib::Request&, httplib::Response&) { gate.wait(std::chrono::seconds(10)); });
        server.start();
        base = std::make_unique<ScopedEnv>("ARK_BASE_URL", server.origin());
        // Neither out nor nested exists yet, so a download has to create both levels.
        dir = test::make_temp_dir("dl") + "/out/nested";
    }

    void TearDown() override
    {
        // The gate opens first, because a handler still waiting there could hold up the server's
        // stop for as long as 10 seconds.
        gate.open();
        server.stop();
    }

    // Handlers on several threads read this without a lock, which is fine as it is const and set
    // before the server exists.
    const std::string big = image_bytes(200000);
    LocalServer server;
    std::unique_ptr<ScopedEnv> base;
    QString dir;
    Gate gate;
    // Atomic because a server thread sets it while the test thread polls it.
    std::atomic<bool> first_piece_sent{false};
};

// Saved paths are the folder and the name joined with the platform's separator (a backslash on
// Windows), as the client joins them.
TEST_F(DownloadTest, FetchesASignedUrlByteForByteUnderAGeneratedName)
{
    // The escapes %2F and %3D must reach the server as written. Decoding or encoding them again
    // would change the signed query, so the test compares the whole target and not just the path.
    const std::string target = "/r/a.jpeg?X-Tos-Expires=86400&X-Tos-Signature=ab%2Fcd%3D";
    DoubaoSeedEditClient client("sk-test");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string first = client.download(server.url(target), dir.toStdString());
    // The same URL twice, most likely within one second, so the time in the name cannot keep the
    // two files apart; the six random characters have to.
    const std::string second = client.download(server.url(target), dir.toStdString());
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, target);
    EXPECT_EQ(test::read_file(QString::fromStdString(first)), test::png_bytes("bytes of /r/a.jpeg"));

    const QRegularExpression name(R"(^seededit_(\d+)_[a-z0-9]{6}\.jpeg$)");
    for (const std::string& path : {first, second}) {
        const QFileInfo info(QString::fromStdString(path));
        EXPECT_EQ(path, join_path(dir.toStdString(), info.fileName().toStdString()));
        const auto match = name.match(info.fileName());
        ASSERT_TRUE(match.hasMatch()) << path;
        // The number in the name must lie between the clock readings taken around the downloads,
        // which proves that it is in seconds since the epoch.
        EXPECT_GE(match.captured(1).toLongLong(), before);
        EXPECT_LE(match.captured(1).toLongLong(), after);
    }
    EXPECT_NE(first, second);
    // Exactly two files: no temporary one remains beside the finished downloads.
    EXPECT_EQ(files_in(dir).size(), 2);
}

TEST_F(DownloadTest, FailuresLeaveTheFolderButNoFile)
{
    struct FailCase {
        const char* name;
        std::string target;
        std::string text; // empty: any text
    };
    const FailCase cases[] = {
        {"404", "/missing.png", "下载失败：HTTP 404 Not Found：" + server.url("/missing.png")},
        {"a body cut off midway", "/cut.png", ""},
    };
    DoubaoSeedEditClient client("sk-test");
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure_of([&] { client.download(server.url(c.target), dir.toStdString()); });
        // The cut body needs only some failure, as its wording is not fixed here; the 404 must
        // match to the letter, URL included.
        if (c.text.empty())
            EXPECT_NE(text, "(no failure)");
        else
            EXPECT_EQ(text, c.text);
        // The folder was missing before the first case, so the download made it and leaves it in
        // place when the transfer fails.
        EXPECT_TRUE(QFileInfo(dir).isDir());
        EXPECT_EQ(files_in(dir), QStringList());
    }
}

TEST_F(DownloadTest, UndoesGzipAndFollowsRedirects)
{
    DoubaoSeedEditClient client("sk-test");
    const std::string gz = client.download(server.url("/gz.png"), dir.toStdString());
    // The file holds the unpacked picture, not the gzip stream that crossed the wire.
    EXPECT_EQ(test::read_file(QString::fromStdString(gz)), big);
    // back() is the latest request, here the one for /gz.png. The client must offer gzip itself,
    // since this handler compresses whether asked or not.
    EXPECT_NE(server.seen().back().header("Accept-Encoding").find("gzip"), std::string::npos);

    const std::string moved = client.download(server.url("/moved"), dir.toStdString(), "moved");
    EXPECT_EQ(moved, join_path(dir.toStdString(), "moved.png")); // the extension comes from the URL asked for
    EXPECT_EQ(test::read_file(QString::fromStdString(moved)), test::png_bytes("bytes of /r/final.png"));
}

TEST_F(DownloadTest, ReplacesAFileOfTheSameName)
{
    // The fixture only names the folder, and the old files must be there before the client runs.
    QDir().mkpath(dir);
    test::write_file(dir + "/keep.jpeg", "old content, longer than the new one");
    test::write_file(dir + "/keep.png", "old content, longer than the new one");
    DoubaoSeedEditClient client("sk-test");
    // A download that breaks off leaves the earlier file as it was.
    EXPECT_NE(failure_of([&] { client.download(server.url("/cut.png"), dir.toStdString(), "keep"); }), "(no failure)");
    // A third of the new body had arrived by then, so the client must not write into the final
    // name until the transfer is complete.
    EXPECT_EQ(test::read_file(dir + "/keep.png"), "old content, longer than the new one");
    // A folder given with its separator gets no second one.
    const std::string path = client.download(server.url("/r/x.jpeg"), (dir + "/").toStdString(), "keep");
    EXPECT_EQ(path, (dir + "/keep.jpeg").toStdString());
    EXPECT_EQ(test::read_file(dir + "/keep.jpeg"), test::png_bytes("bytes of /r/x.jpeg"));
    // entryList sorts by name by default, so the list has a fixed order. It also shows that the
    // broken download left no extra file.
    EXPECT_EQ(files_in(dir), (QStringList{"keep.jpeg", "keep.png"}));
}

// The URL names the file type only with an image extension; anything else (none, a character
// Windows forbids, a fragment, an escaped path, a script's) gives the extension of what arrived.
// Under /r/ the server sends PNG bytes, under /j/ JPEG bytes.
TEST_F(DownloadTest, TheFileTypeIsAnImageExtensionOfTheUrlOrElseTheBytes)
{
    // An image extension in the URL wins over the bytes: /j/photo.png stays .png although JPEG
    // data arrives. It is lowered and the query ignored, so a.JPEG?sig=abc gives .jpeg. For
    // /j/a.png%2F..%2Fx the escaped path counts as no extension, and the bytes give .jpg.
    const std::pair<std::string, std::string> cases[] = {
        {"/r/a.JPEG?sig=abc", ".jpeg"}, {"/j/a.TIFF", ".tiff"},      {"/j/photo.png", ".png"},
        {"/r/noext", ".png"},           {"/r/a.png:stream", ".png"}, {"/r/a.b*c", ".png"},
        {"/r/a.p%3Fg", ".png"},         {"/r/a.png#top", ".png"},    {"/j/a.png#x.sh", ".jpg"},
        {"/j/a.png%2F..%2Fx", ".jpg"},  {"/j/run.sh", ".jpg"},       {"/j/archive.tar.gz", ".jpg"},
    };
    DoubaoSeedEditClient client("sk-test");
    for (const auto& [target, ext] : cases) {
        SCOPED_TRACE(target);
        const std::string path = client.download(server.url(target), dir.toStdString(), "n");
        // The path is the stronger check: all cases share the name "n", so a file with the same
        // extension may already exist from an earlier one.
        EXPECT_EQ(path, join_path(dir.toStdString(), "n" + ext));
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path)));
    }
}

TEST_F(DownloadTest, AbortEndsAStalledTransferPromptlyAndRemovesThePartialFile)
{
    DoubaoSeedEditClient client("sk-test");
    // Shared between the test and the client, and atomic because the worker's transfer reads it
    // while this thread sets it.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    client.set_abort_flag(abort);
    std::atomic<bool> done{false};
    // text and ended are plain variables written by the worker. This thread reads them only after
    // join(), which makes those writes visible.
    std::string text;
    std::chrono::steady_clock::time_point ended;
    std::thread worker([&] {
        text = failure_of([&] { client.download(server.url("/stall.png"), dir.toStdString()); });
        ended = std::chrono::steady_clock::now();
        done = true;
    });
    // Waits for both signs, the first piece sent and a file on disk. Aborting sooner could hit a
    // transfer with nothing to remove, and the last check would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return first_piece_sent.load() && !files_in(dir).isEmpty(); }));
    const auto aborted = std::chrono::steady_clock::now();
    abort->store(true);
    const bool finished = test::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
    // If the abort had no effect, the open gate makes the server drop the connection, so join()
    // can still return and the test fails instead of hanging.
    gate.open();
    worker.join();
    ASSERT_TRUE(finished);
    // The gate would hold the transfer for 10 seconds, so an end within half a second can only
    // come from the abort flag.
    EXPECT_LT(ended - aborted, std::chrono::milliseconds(500));
    EXPECT_NE(text, "(no failure)");
    EXPECT_EQ(files_in(dir), QStringList());
}

TEST_F(DownloadTest, GivesUpWhenNoDataComesWithinTheTimeout)
{
    // The second argument is the timeout in seconds. The server stays silent for up to 10, so
    // finishing in under 4 shows that the client gave up by itself, with some room for a slow
    // machine.
    DoubaoSeedEditClient client("sk-test", 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = failure_of([&] { client.download(server.url("/silent.png"), dir.toStdString()); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(text, "(no failure)");
    EXPECT_EQ(files_in(dir), QStringList());
}

TEST_F(DownloadTest, AFolderThatCannotBeMadeFailsWithTheFileSystemsText)
{
    QDir().mkpath(dir);
    // A plain file stands where a parent folder is needed, so "plain/sub" cannot be created on any
    // platform.
    test::write_file(dir + "/plain", "a file, not a folder");
    DoubaoSeedEditClient client("sk-test");
    const std::string text =
        failure_of([&] { client.download(server.url("/r/a.png"), (dir + "/plain/sub").toStdString()); });
    // The system's wording differs between platforms, so only the name of the blocking file is
    // looked for.
    EXPECT_NE(text.find("plain"), std::string::npos) << text;
    // The folder is made before the request, so a bad target costs no network traffic.
    EXPECT_TRUE(server.seen().empty());
}

// The key goes only to the origin (scheme, host, port) of the service's endpoint.
TEST(DownloadKey, GoesOnlyToTheServicesOrigin)
{
    LocalServer service;
    LocalServer other;
    for (LocalServer* s : {&service, &other})
        s->get("/img.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(test::png_bytes(), "image/png");
        });
    service.get("/away",
                [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/img.png")); });
    service.get("/home",
                [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(service.url("/img.png")); });
    service.start();
    other.start();

    struct KeyCase {
        const char* name;
        std::string base;
        std::string url;
        std::string at_service; // Authorization seen by the service, per request in order
        std::string at_other;
    };
    const std::string port = std::to_string(service.port());
    const KeyCase cases[] = {
        {"same origin", service.origin(), service.url("/img.png"), "Bearer sk-k", "-"},
        {"same origin, scheme and host in capitals", service.origin(), "HTTP://127.0.0.1:" + port + "/img.png",
         "Bearer sk-k", "-"},
        {"another port", service.origin(), other.url("/img.png"), "-", ""},
        {"localhost is another host than 127.0.0.1", "http://localhost:" + port, service.url("/img.png"), "", "-"},
        {"a redirect to another origin drops the key", service.origin(), service.url("/away"), "Bearer sk-k", ""},
        {"a redirect within the origin keeps it", service.origin(), service.url("/home"), "Bearer sk-k,Bearer sk-k",
         "-"},
    };
    const QString dir = test::make_temp_dir("key");
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv base("ARK_BASE_URL", c.base);
        // The servers keep their requests across all cases, so these counts mark where this case's
        // own requests begin.
        const std::size_t service_before = service.seen().size();
        const std::size_t other_before = other.seen().size();
        DoubaoSeedEditClient client("sk-k");
        client.download(c.url, dir.toStdString());

        // "-" means no request arrived there; "" a request without the header.
        const auto authorizations = [](const LocalServer& s, std::size_t from) {
            const auto seen = s.seen();
            if (seen.size() == from)
                return std::string("-");
            std::string out;
            for (std::size_t i = from; i < seen.size(); ++i)
                out += (i > from ? "," : "") + seen[i].header("Authorization");
            // Two requests that both carry the key give "Bearer sk-k,Bearer sk-k", so the string
            // checks the number of requests as well as their headers.
            return out;
        };
        EXPECT_EQ(authorizations(service, service_before), c.at_service);
        EXPECT_EQ(authorizations(other, other_before), c.at_other);
        // A GET carries no body, so it names no content type either.
        for (const auto& [s, from] : {std::pair{&service, service_before}, std::pair{&other, other_before}}) {
            const auto seen = s->seen();
            for (std::size_t i = from; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].method, "GET");
                EXPECT_FALSE(seen[i].has_header("Content-Type"));
            }
        }
    }
}

} // namespace
} // namespace vellumia
