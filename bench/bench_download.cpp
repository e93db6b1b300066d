// download() of a 256 MB result: the growth of resident memory at its peak over the process's
// resident memory before the call. The result comes from a local server in a child process that
// makes the bytes up as it sends them, so neither side ever holds the picture and the server's
// memory is not this process's.

#include "bench_util.h"

#include "providers/volc_seededit/volc_seededit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "2 download";
constexpr std::size_t RESULT_BYTES = std::size_t{256} << 20;
constexpr long LIMIT_KB = 16 * 1024;

// Resets VmHWM to the current resident size (Linux 4.0 on); false when the kernel refuses.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

[[noreturn]] void serve(int port_pipe)
{
    std::string block(1 << 16, '\0');
    std::minstd_rand noise(11);  // incompressible, as a real JPEG is
    for (char& c : block)
        c = static_cast<char>(noise() & 0xFF);
    // A JPEG's start of image and first marker: the client saves only what shows as a picture.
    block[0] = '\xFF';
    block[1] = '\xD8';
    block[2] = '\xFF';
    block[3] = '\xE0';
    httplib::Server server;
    server.Get("/results/large.jpeg", [&block](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(RESULT_BYTES, "image/jpeg",
                                 [&block](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     const std::size_t at = offset % block.size();
                                     const std::size_t n = std::min(length, block.size() - at);
                                     return sink.write(block.data() + at, n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (write(port_pipe, &port, sizeof port) != sizeof port)
        _exit(3);
    close(port_pipe);
    server.listen_after_bind();
    _exit(0);
}

}  // namespace

int main()
{
    // The server is forked before this process has any thread.
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    const pid_t server = fork();
    if (server < 0)
        return 2;
    if (server == 0) {
        close(fds[0]);
        serve(fds[1]);
    }
    close(fds[1]);
    int port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
        kill(server, SIGTERM);
        return 2;
    }
    close(fds[0]);

    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    int rc = 2;
    {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-download-XXXXXX"));
        DoubaoSeedEditClient client(std::string("bench-key-0123456789-abcdefghijklmnop"));
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/results/large.jpeg?X-Sig=abc";

        std::atomic<bool> sampling{true};
        std::atomic<long> sampled_peak{0};
        const long before = status_kb("VmRSS");
        const bool hwm_reset = reset_peak();
        std::thread sampler([&] {
            while (sampling) {
                sampled_peak = std::max(sampled_peak.load(), status_kb("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = Clock::now();
        std::string path;
        std::string failure;
        try {
            path = client.download(url, dir.path().toStdString());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const double ms = ms_since(start);
        sampling = false;
        sampler.join();
        const long hwm = status_kb("VmHWM");
        const long peak = std::max(sampled_peak.load(), hwm_reset ? hwm : 0L);
        const long growth = peak - before;
        const qint64 size = path.empty() ? -1 : QFileInfo(QString::fromStdString(path)).size();
        if (!path.empty())
            QFile::remove(QString::fromStdString(path));

        figure(NAME, "result size", static_cast<double>(RESULT_BYTES >> 20), "MB");
        figure(NAME, "file written whole", size == static_cast<qint64>(RESULT_BYTES) ? "yes" : "NO " + failure);
        figure(NAME, "time", ms, "ms");
        figure(NAME, "throughput", static_cast<double>(RESULT_BYTES >> 20) / (ms / 1000.0), "MB/s");
        figure(NAME, "RSS before the call (baseline)", before / 1024.0, "MB");
        figure(NAME, "peak RSS during the call",  peak / 1024.0, "MB");
        figure(NAME, "peak from", hwm_reset ? "VmHWM after a reset, and VmRSS every 1 ms" : "VmRSS every 1 ms");
        figure(NAME, "growth at the peak", growth / 1024.0, "MB");
        rc = verdict(NAME, size == static_cast<qint64>(RESULT_BYTES) && growth < LIMIT_KB, "growth < 16 MB");
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return rc;
}
