/*
 * Sets up the process environment of a test suite and gives tests folders, files, waits and text
 * helpers. init_suite gets a private home from make_temp_dir and points the environment at it.
 * Folders made that way join one mutex-guarded list, which finish_suite deletes from disk only
 * after a zero result. The file helpers throw std::runtime_error when a file cannot be opened,
 * while make_fifo and ReadOnlyFolder report failure through a return value or a stored reason.
 */
#include "support/test_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace vellumia::test {

namespace {

// The folders this process made, removed once its tests have all passed.
std::mutex made_mutex;
// Guarded by made_mutex; a path enters only after its folder really exists.
QStringList made_folders;

}  // namespace

QString make_temp_dir(const QString& tag)
{
    // Set by CTest for every case (tests/CMakeLists.txt); without it the folders would land in the
    // system's temp folder, outside the build tree, so a missing setting fails loudly instead.
    const QString base = qEnvironmentVariable("VELLUMIA_TEST_TMP");
    if (base.isEmpty())
        throw std::runtime_error("VELLUMIA_TEST_TMP is not set: run the suites through ctest, or set it to a folder");
    // The result needs no check: a base that cannot be made leaves dir invalid below.
    QDir().mkpath(base);
    // QTemporaryDir swaps the X's for random characters, so one tag can serve many calls and
    // parallel processes.
    QTemporaryDir dir(base + "/" + tag + "-XXXXXX");
    // The QTemporaryDir object dies on return and would otherwise take the folder with it before
    // the caller could use it.
    dir.setAutoRemove(false);
    if (!dir.isValid())
        throw std::runtime_error("cannot create a temporary folder under " + base.toStdString());
    const std::lock_guard<std::mutex> lock(made_mutex);
    made_folders.append(dir.path());
    return dir.path();
}

int finish_suite(int result)
{
    if (result == 0) {
        const std::lock_guard<std::mutex> lock(made_mutex);
        for (const QString& folder : std::as_const(made_folders))
            QDir(folder).removeRecursively();
        // With the list emptied, a second call finds nothing to remove.
        made_folders.clear();
    }
    return result;
}

void set_env(const char* name, const std::optional<std::string>& utf8)
{
    if (!utf8) {
        qunsetenv(name);
        return;
    }
#ifdef _WIN32
    const std::wstring wide_name = QString::fromUtf8(name).toStdWString();
    const std::wstring wide_value = QString::fromStdString(*utf8).toStdWString();
    if (_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0)
        throw std::runtime_error(std::string("cannot set ") + name);
#else
    if (!qputenv(name, QByteArray::fromStdString(*utf8)))
        throw std::runtime_error(std::string("cannot set ") + name);
#endif
}

bool init_suite(int& argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The flag has its value only once InitGoogleTest has parsed the arguments, so this test
    // cannot come earlier.
    if (GTEST_FLAG_GET(list_tests))
        return true;
    std::string home;
    try {
        home = make_temp_dir("home").toStdString();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    // Home lookup reads HOME on Unix and USERPROFILE on Windows, so both get the same folder.
    set_env("HOME", home);
    set_env("USERPROFILE", home);
    qunsetenv("ARK_API_KEY");
    qunsetenv("ARK_BASE_URL");
    // Local test servers must be reached directly, never through a proxy of the machine.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    // Programs differ in which spelling they read, so both are set.
    qputenv("no_proxy", "127.0.0.1,localhost");
    return true;
}

// The condition is asked before the clock on each turn, so one that already holds succeeds even
// with a zero timeout, and one that comes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Keeps the loop from using a full core while no events are pending.
        QThread::msleep(1);
    }
    return true;
}

std::string read_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll().toStdString();
}

void write_file(const QString& path, const std::string& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

bool make_fifo(const QString& path)
{
#ifdef _WIN32
    (void)path;
    return false;
#else
    // Also false when the path already exists, since mkfifo replaces nothing.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
#endif
}

void write_sparse_file(const QString& path, qint64 size)
{
    QFile f(path);
    // Truncating first drops old content, so the whole file reads as zeros after the resize.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(size))
        throw std::runtime_error("cannot make a sparse file " + path.toStdString());
}

QString endless_device()
{
#ifdef _WIN32
    return {};
#else
    return QFileInfo::exists("/dev/zero") ? QStringLiteral("/dev/zero") : QString();
#endif
}

ReadOnlyFolder::ReadOnlyFolder(const QString& path) : path_(path)
{
#ifdef _WIN32
    why_not_ = "no read-only folder is made on this platform";
#else
    const QByteArray native = QFile::encodeName(path);
    if (::geteuid() == 0) {
#ifdef __linux__
        if (::mount("tmpfs", native.constData(), "tmpfs", MS_RDONLY, "size=64k") == 0)
            mounted_ = true;
        else
            why_not_ = QStringLiteral("running as root and a read-only tmpfs cannot be mounted: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
#else
        why_not_ = "running as root, where permissions do not stop writes";
#endif
    } else if (::chmod(native.constData(), 0555) == 0) {
        // Set only on success, so the destructor undoes only what was done here.
        chmodded_ = true;
    } else {
        why_not_ = QStringLiteral("chmod failed: ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    // The folder must really refuse a new file, whatever the reason it should.
    if (ready()) {
        QFile probe(path + "/.writable-check");
        if (probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            probe.remove();
            // Only the reason changes; mounted_ or chmodded_ stays set, so the destructor still
            // undoes the attempt.
            why_not_ = "the folder still takes new files";
        }
    }
#endif
}

ReadOnlyFolder::~ReadOnlyFolder()
{
#ifdef __linux__
    // MNT_DETACH takes the mount off the path even while something still holds a file in it open.
    if (mounted_)
        ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
#endif
#ifndef _WIN32
    // Gives a fixed 0755, whatever the mode was before, so that entries can be made and removed
    // inside again.
    if (chmodded_)
        ::chmod(QFile::encodeName(path_).constData(), 0755);
#endif
}

std::string data_url(const std::string& subtype, const std::string& bytes)
{
    return "data:image/" + subtype + ";base64," + QByteArray::fromStdString(bytes).toBase64().toStdString();
}

QString without_elapsed(const QString& line)
{
    // Matches only at the end of a line, as minutes with two-digit seconds or as seconds alone:
    // both "，用时 1 分 05 秒。" and "，用时 7 秒。" shrink to "。".
    static const QRegularExpression elapsed(QStringLiteral("，用时 (\\d+ 分 \\d\\d|\\d+) 秒。$"));
    QString out = line;
    return out.replace(elapsed, QStringLiteral("。"));
}

std::string without_elapsed(const std::string& line)
{
    return without_elapsed(QString::fromStdString(line)).toStdString();
}

QStringList without_elapsed(const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        out.push_back(without_elapsed(line));
    return out;
}

}  // namespace vellumia::test
