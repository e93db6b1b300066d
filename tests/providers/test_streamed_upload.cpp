// A local picture goes out as a data URL streamed from its file: what arrives is the body the
// client announced, and eight 10 MB pictures in flight at once cost far less memory than
// holding their bodies would.
#include "providers/volc_seededit/data_url_body.h"
#include "providers/volc_seededit/volc_seededit.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <httplib.h>

#include <QByteArray>
#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

namespace vellumia::test {
namespace {

#ifdef __linux__
std::uint64_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}
#endif

// Random bytes behind a JPEG signature: base64 of them cannot be squeezed by anything on the way.
QString write_picture(const QString& dir, std::size_t size)
{
    const QString path = dir + "/big.jpg";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    std::mt19937 random(7);
    std::string chunk(1 << 20, '\0');
    for (std::size_t written = 0; written < size; written += chunk.size()) {
        for (char& c : chunk)
            c = static_cast<char>(random());
        if (written == 0)
            chunk.replace(0, 3, "\xFF\xD8\xFF");
        file.write(chunk.data(), static_cast<qint64>(std::min(chunk.size(), size - written)));
    }
    return path;
}

// Reads each body as it comes, keeping only a count and its first bytes; holds every call at
// the middle of its body until all of them are there, so that they are in flight together.
class CountingServer {
public:
    explicit CountingServer(std::size_t calls) : calls_(calls)
    {
        server_.post_reading("/api/v3/images/generations",
                     [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                         const std::uint64_t announced = req.has_header("Content-Length") ? std::stoull(req.get_header_value("Content-Length")) : 0;
                         std::uint64_t received = 0;
                         std::string head;
                         bool met = false;
                         read([&](const char* data, std::size_t n) {
                             if (head.size() < 4096)
                                 head.append(data, std::min<std::size_t>(n, 4096 - head.size()));
                             received += n;
                             if (!met && received >= announced / 2) {
                                 met = true;
                                 meet();
                             }
                             return true;
                         });
                         {
                             std::lock_guard lock(mutex_);
                             heads_.push_back(head);
                             if (received != announced)
                                 ++wrong_lengths_;
                         }
                         res.set_content(R"({"data": [{"url": "http://127.0.0.1:1/r.jpeg"}]})", "application/json");
                     });
        server_.start();
    }
    ~CountingServer() { server_.stop(); }

    std::string origin() const { return server_.origin(); }
    std::uint64_t resident_when_all_met() const { return resident_when_met_; }
    bool all_met() const { return met_ == calls_; }
    std::vector<std::string> heads() const
    {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    int wrong_lengths() const
    {
        std::lock_guard lock(mutex_);
        return wrong_lengths_;
    }

private:
    void meet()
    {
        std::unique_lock lock(mutex_);
        if (++met_ == calls_) {
#ifdef __linux__
            resident_when_met_ = resident_bytes();
#endif
            changed_.notify_all();
            return;
        }
        // Bounded, so that a failing test cannot hang the server's shutdown.
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return met_ == calls_; });
    }

    LocalServer server_;
    const std::size_t calls_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t met_ = 0;
    std::uint64_t resident_when_met_ = 0;
    std::vector<std::string> heads_;
    int wrong_lengths_ = 0;
};

TEST(StreamedUpload, EightTenMegabytePicturesInFlightStayFarBelowTheirBodies)
{
#ifndef __linux__
    GTEST_SKIP() << "resident memory is read from /proc";
#else
    constexpr std::size_t IN_FLIGHT = 8;
    constexpr std::size_t SIZE = 10u * 1024 * 1024;
    const QString path = write_picture(make_temp_dir("upload"), SIZE);
    ASSERT_FALSE(path.isEmpty());
    CountingServer server(IN_FLIGHT);
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(server.origin()));
    std::vector<std::unique_ptr<DoubaoSeedEditClient>> clients;
    for (std::size_t i = 0; i < IN_FLIGHT; ++i)
        clients.push_back(std::make_unique<DoubaoSeedEditClient>("ark-test-key-0123456789abcdefghijklmnop", 30));
    qunsetenv("ARK_BASE_URL");

    DoubaoSeedEditClient::GenerateParams params;
    params.prompt = "换成海边背景";
    params.seed = 1;
    const std::uint64_t before = resident_bytes();
    std::vector<std::string> answers(IN_FLIGHT);
    std::vector<std::string> failures(IN_FLIGHT);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < IN_FLIGHT; ++i) {
        threads.emplace_back([&, i] {
            try {
                answers[i] = clients[i]->generate_streamed(
                    params, StreamedPicture{path.toStdString(), PictureFormat::Jpeg}, std::nullopt);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (std::size_t i = 0; i < IN_FLIGHT; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(answers[i], "http://127.0.0.1:1/r.jpeg");
    }
    ASSERT_TRUE(server.all_met());
    EXPECT_EQ(server.wrong_lengths(), 0);
    // Each body begins as the request body does, with the picture's own base64 in "image".
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string start = file.read(3 * 300).toBase64().toStdString();
    for (const std::string& head : server.heads())
        EXPECT_NE(head.find(R"("image": "data:image/jpeg;base64,)" + start), std::string::npos) << head.substr(0, 200);

    // A body held whole would be 4/3 of the file per call, before any copy; the bound is the file
    // size per call, half of what the service's limit allows, and the streamed bodies use a small
    // part of it.
    const std::uint64_t grown = server.resident_when_all_met() > before ? server.resident_when_all_met() - before : 0;
    RecordProperty("resident_growth_kib", static_cast<int>(grown / 1024));
    EXPECT_LT(grown, IN_FLIGHT * SIZE) << "grew by " << grown / 1024 << " KiB";
#endif
}

// A file that becomes shorter while it is sent fails the call with the file's reason, never
// with a body that lies about its length.
TEST(StreamedUpload, AFileThatShrinksWhileSentFailsWithItsOwnReason)
{
    const QString path = write_picture(make_temp_dir("shrink"), 4u * 1024 * 1024);
    ASSERT_FALSE(path.isEmpty());
    LocalServer server;
    std::atomic<bool> cut{false};
    server.post_reading("/api/v3/images/generations",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                    read([&](const char*, std::size_t) {
                        if (!cut.exchange(true))
                            QFile::resize(path, 1000);
                        return true;
                    });
                    res.set_content(R"({"data": [{"url": "http://127.0.0.1:1/r.jpeg"}]})", "application/json");
                });
    server.start();
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(server.origin()));
    DoubaoSeedEditClient client("ark-test-key-0123456789abcdefghijklmnop", 10);
    qunsetenv("ARK_BASE_URL");
    DoubaoSeedEditClient::GenerateParams params;
    params.prompt = "p";
    std::string failure;
    try {
        client.generate_streamed(params, StreamedPicture{path.toStdString(), PictureFormat::Jpeg}, std::nullopt);
    } catch (const ClientError& e) {
        failure = e.what();
    }
    server.stop();
    EXPECT_EQ(failure, "读取文件失败（文件在发送中变短或无法读取）：" + path.toStdString());
}

// A 307 sends the body again from its start: the HTTP layer rewinds the source.
TEST(StreamedUpload, ARedirectThatKeepsThePostGetsTheWholeBodyAgain)
{
    const QString dir = make_temp_dir("redirect");
    const QString path = write_picture(dir, 300 * 1024);
    ASSERT_FALSE(path.isEmpty());
    DoubaoSeedEditClient::GenerateParams params;
    params.prompt = "p";
    std::string expected;
    {
        DataUrlBody body(params, StreamedPicture{path.toStdString(), PictureFormat::Jpeg});
        std::vector<char> buffer(64 * 1024);
        for (std::size_t n; (n = body.read(buffer.data(), buffer.size())) > 0;)
            expected.append(buffer.data(), n);
    }
    LocalServer server;
    server.post("/api/v3/images/generations", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/again");
    });
    server.post("/again", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data": [{"url": "http://127.0.0.1:1/r.jpeg"}]})", "application/json");
    });
    server.start();
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(server.origin()));
    std::string answer;
    {
        // Gone before the server stops, so that no kept-alive connection holds the stop up.
        DoubaoSeedEditClient client("ark-test-key-0123456789abcdefghijklmnop", 10);
        qunsetenv("ARK_BASE_URL");
        try {
            answer = client.generate_streamed(params, StreamedPicture{path.toStdString(), PictureFormat::Jpeg},
                                              std::nullopt);
        } catch (const std::exception& e) {
            answer = e.what();
        }
    }
    server.stop();
    EXPECT_EQ(answer, "http://127.0.0.1:1/r.jpeg");
    const std::vector<LocalServer::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].body == expected);
    EXPECT_TRUE(seen[1].body == expected);
}

}  // namespace
}  // namespace vellumia::test
