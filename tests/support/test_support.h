#pragma once

// Helpers for every suite, without widgets: folders, files and waits on the event loop.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {

// A fresh folder under the build tree's test area, VELLUMIA_TEST_TMP; throws when that is not set.
QString make_temp_dir(const QString& tag = "t");

// Sets an environment variable to UTF-8 text, or unsets it with nullopt. qputenv hands its bytes
// to the ANSI form on Windows, where text beyond the code page (U+3000, say) would arrive
// garbled; this takes the wide form there, which is what qEnvironmentVariable reads.
void set_env(const char* name, const std::optional<std::string>& utf8);

// What main() of every suite does before its application object: GoogleTest's arguments, then a
// private HOME below the test area and no service key or proxy from the environment. False, with
// the reason on standard error, when VELLUMIA_TEST_TMP is not set; listing the tests (CTest's
// discovery, at build time, without the suites' environment) needs none of it.
bool init_suite(int& argc, char** argv);

// What main() returns: RUN_ALL_TESTS()'s result, after removing the folders that make_temp_dir
// made when every test passed; after a failure they stay for a look.
int finish_suite(int result);

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

std::string read_file(const QString& path);

// A log line with the summary's elapsed time ("，用时 … 秒") taken out, for checks of everything
// else in it; the time itself has checks of its own.
std::string without_elapsed(const std::string& line);
QString without_elapsed(const QString& line);
QStringList without_elapsed(const QStringList& lines);
void write_file(const QString& path, const std::string& bytes);

// `rest` behind a PNG signature: what a download accepts as an image.
inline std::string png_bytes(const std::string& rest = {})
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + rest;
}

// `bytes` as a base64 data URL of the picture type `subtype` ("png", "jpeg", …).
std::string data_url(const std::string& subtype, const std::string& bytes);

// Special files for the readers' refusals. make_fifo is false where there are no FIFOs
// (Windows); write_sparse_file makes a file of `size` bytes without writing them.
bool make_fifo(const QString& path);
void write_sparse_file(const QString& path, qint64 size);
// A character device that never ends when read, or empty where there is none.
QString endless_device();

// An existing empty folder in which no new file can be made while this object lives. Permissions
// do not stop root, so as root a read-only tmpfs is mounted on it; otherwise its write permission
// is taken away. `ready()` is false, with the reason in `why_not()`, where neither works.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ready() const { return why_not_.isEmpty(); }
    const QString& why_not() const { return why_not_; }

private:
    QString path_;
    QString why_not_;
    bool mounted_ = false;
    bool chmodded_ = false;
};

}  // namespace vellumia::test
