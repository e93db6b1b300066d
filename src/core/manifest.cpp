#include "core/manifest.h"

#include "core/csv_records.h"
#include "core/done_set.h"
#include "core/fs_text.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellumia {

namespace {

// Rows of one process take turns here as well: where flock() is emulated through record locks (NFS),
// two handles of one process do not exclude each other.
std::mutex& manifest_mutex()
{
    static std::mutex mutex;
    return mutex;
}

constexpr std::chrono::milliseconds LOCK_RETRY{5};
// Enough for the header line of any manifest of ours.
constexpr qint64 HEADER_READ_BYTES = 4096;

// The first line of a manifest of ours, with or without its byte-order mark and its CR.
bool header_is_ours(std::string_view bytes)
{
    bytes = without_bom(bytes);
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos)
        return false;
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string expected = csv_record(manifest_header());
    expected.resize(expected.size() - 2);  // the CR LF
    return line == expected;
}

// An exclusive lock on the open manifest itself, so that no side file is left in the output folder
// and a program that dies holding it releases it with its handles. A file system without locks
// (some network or FUSE mounts) is written without one rather than not at all.
class ManifestFileLock {
public:
    ManifestFileLock(QFile& file, ManifestLockBudget& budget) : file_(file)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + budget.left();
        const auto spend = [&] {
            budget.spend(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        };
        for (;;) {
            const Attempt attempt = try_lock();
            if (attempt == Attempt::Locked) {
                locked_ = true;
                spend();
                return;
            }
            if (attempt == Attempt::Unsupported)
                return;
            if (std::chrono::steady_clock::now() >= deadline) {
                spend();
                throw ManifestError("清单文件被另一个程序锁定，等待 10 秒后仍未释放");
            }
            std::this_thread::sleep_for(LOCK_RETRY);
        }
    }

    ~ManifestFileLock()
    {
        if (!locked_)
            return;
#ifdef Q_OS_WIN
        OVERLAPPED whole{};
        UnlockFileEx(native(), 0, MAXDWORD, MAXDWORD, &whole);
#else
        flock(file_.handle(), LOCK_UN);
#endif
    }

    ManifestFileLock(const ManifestFileLock&) = delete;
    ManifestFileLock& operator=(const ManifestFileLock&) = delete;

private:
    enum class Attempt { Locked, Busy, Unsupported };

#ifdef Q_OS_WIN
    HANDLE native() const
    {
        return reinterpret_cast<HANDLE>(_get_osfhandle(file_.handle()));
    }

    Attempt try_lock()
    {
        OVERLAPPED whole{};
        if (LockFileEx(native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
            return Attempt::Locked;
        return GetLastError() == ERROR_LOCK_VIOLATION ? Attempt::Busy : Attempt::Unsupported;
    }
#else
    Attempt try_lock()
    {
        for (;;) {
            if (flock(file_.handle(), LOCK_EX | LOCK_NB) == 0)
                return Attempt::Locked;
            if (errno == EINTR)
                continue;
            return errno == EWOULDBLOCK ? Attempt::Busy : Attempt::Unsupported;
        }
    }
#endif

    QFile& file_;
    bool locked_ = false;
};

}  // namespace

std::string manifest_time(const QDateTime& time)
{
    // Qt's ISO form leaves the offset out for local time and writes "Z" for UTC; spreadsheets and
    // scripts sort and parse one uniform "+hh:mm" more easily.
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString text =
        time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + (offset < 0 ? '-' : '+') +
        QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar('0')).arg(minutes % 60, 2, 10, QChar('0'));
    return text.toStdString();
}

std::string csv_field(std::string_view text)
{
    const std::string plain(text);
    const bool quote = plain.find_first_of(",\"\r\n") != std::string::npos || trim_text(plain) != plain;
    if (!quote)
        return plain;
    std::string out = "\"";
    for (const char c : plain) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_record(const std::vector<std::string>& fields)
{
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ',';
        out += csv_field(fields[i]);
    }
    out += "\r\n";
    return out;
}

std::vector<std::string> manifest_header()
{
    return {"time",     "batch",     "index",    "url",    "variant", "count", "seed", "prompt", "negative_prompt",
            "strength", "watermark", "mask_url", "status", "file",    "error"};
}

std::vector<std::string> manifest_fields(const BatchJob& job, const QDateTime& batch, const ImageReport& image)
{
    const bool success = image.outcome == ImageReport::Outcome::Success;
    return {manifest_time(image.time),
            manifest_time(batch),
            std::to_string(image.index),
            image.url,
            std::to_string(image.variant),
            std::to_string(job.count),
            std::to_string(image.seed),
            image.prompt,
            job.neg.value_or(std::string()),
            json_text::format_real(job.strength),
            job.wm ? "true" : "false",
            job.mask.value_or(std::string()),
            success ? "成功" : "失败",
            success ? us(QFileInfo(qs(image.path)).fileName()) : std::string(),
            success ? std::string() : image.error};
}

namespace {

// Opens the manifest for reading and appending, creating it if need be; only a regular file.
void open_manifest(QFile& file, const std::string& outdir)
{
    const QString path = QDir(qs(outdir)).filePath(QString::fromLatin1(MANIFEST_FILE_NAME));
    const std::string not_regular = "清单不是普通文件：" + join_path(outdir, MANIFEST_FILE_NAME);
    // A FIFO would block the open until a reader came, and a device would take the rows.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw ManifestError(not_regular);
#ifdef Q_OS_WIN
    file.setFileName(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
        throw ManifestError(us(file.errorString()));
#else
    // Checked again on what was opened, since the path may have changed since: without blocking.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        throw ManifestError(std::strerror(errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw ManifestError(not_regular);
    }
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw ManifestError(us(file.errorString()));
    }
#endif
}

}  // namespace

void append_manifest_row(const BatchJob& job, const QDateTime& batch, const ImageReport& image,
                         ManifestLockBudget* budget)
{
    const std::string record = csv_record(manifest_fields(job, batch, image));
    const std::lock_guard<std::mutex> in_process(manifest_mutex());
    QFile file;
    open_manifest(file, job.outdir);
    ManifestLockBudget own;
    ManifestFileLock lock(file, budget ? *budget : own);

    // Under the lock nobody else appends, so the length read now is where this row begins.
    const qint64 previous = file.size();
    if (previous > 0) {
        // An operator's table in the manifest's place keeps its own shape.
        if (!file.seek(0))
            throw ManifestError(us(file.errorString()));
        const QByteArray first = file.read(HEADER_READ_BYTES);
        if (!header_is_ours(std::string_view(first.constData(), static_cast<std::size_t>(first.size()))))
            throw ManifestError("清单表头不符：" + join_path(job.outdir, MANIFEST_FILE_NAME));
    }
    // Windows appends at the position taken when the file was opened; another writer may have
    // added rows since.
    if (!file.seek(previous))
        throw ManifestError(us(file.errorString()));
    std::string bytes;
    if (previous == 0)
        bytes = "\xEF\xBB\xBF" + csv_record(manifest_header());
    bytes += record;

    // A short write (a full disk) leaves no error text; writing the rest then reports why.
    qint64 done = 0;
    const qint64 total = static_cast<qint64>(bytes.size());
    while (done < total) {
        const qint64 n = file.write(bytes.data() + done, total - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done == total)
        return;
    std::string reason = us(file.errorString());
    // Cut the half row off again, so that the next row starts on a line of its own.
    if (!file.resize(previous))
        reason += "（且未能截回原长度：" + us(file.errorString()) + "）";
    throw ManifestError(reason);
}

std::optional<std::string> manifest_refusal(const std::string& outdir, bool skip_done)
{
    // Only what can be told from the file's type, size and first line: Start must not read a
    // manifest of 256 MiB on the window's thread. The batch reads it whole, and refuses likewise.
    const std::string path = join_path(outdir, MANIFEST_FILE_NAME);
    const QFileInfo info(QDir(qs(outdir)).filePath(QString::fromLatin1(MANIFEST_FILE_NAME)));
    if (!info.exists())
        return std::nullopt;
    // Without skipping, what is no file only costs its rows, and each says so.
    if (!info.isFile())
        return skip_done ? std::optional("清单不是普通文件：" + path) : std::nullopt;
    if (skip_done && info.size() > MANIFEST_READ_LIMIT)
        return "清单过大（超过 " + std::to_string(MANIFEST_READ_LIMIT >> 20) + " MiB）：" + path;
    if (info.size() == 0)
        return std::nullopt;
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return skip_done ? std::optional("无法读取文件：" + path + "（" + us(file.errorString()) + "）") : std::nullopt;
    const QByteArray first = file.read(HEADER_READ_BYTES);
    if (!header_is_ours(std::string_view(first.constData(), static_cast<std::size_t>(first.size()))))
        return "清单表头不符：" + path;
    return std::nullopt;
}

}  // namespace vellumia
