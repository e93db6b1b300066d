#include "core/manifest.h"

#include "core/json_text.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdlib>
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
#include <sys/file.h>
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

// A writer holds the lock only for one row, so a lock held this long belongs to a program that
// hangs; the row then fails instead of the batch waiting for ever.
constexpr std::chrono::seconds LOCK_WAIT{10};
constexpr std::chrono::milliseconds LOCK_RETRY{5};

// An exclusive lock on the open manifest itself, so that no side file is left in the output folder
// and a program that dies holding it releases it with its handles. A file system without locks
// (some network or FUSE mounts) is written without one rather than not at all.
class ManifestFileLock {
public:
    explicit ManifestFileLock(QFile& file) : file_(file)
    {
        const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
        for (;;) {
            const Attempt attempt = try_lock();
            if (attempt == Attempt::Locked) {
                locked_ = true;
                return;
            }
            if (attempt == Attempt::Unsupported)
                return;
            if (std::chrono::steady_clock::now() >= deadline)
                throw ManifestError("清单文件被另一个程序锁定，等待 10 秒后仍未释放");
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

void append_manifest_row(const BatchJob& job, const QDateTime& batch, const ImageReport& image)
{
    const std::string record = csv_record(manifest_fields(job, batch, image));
    const std::lock_guard<std::mutex> in_process(manifest_mutex());
    QFile file(QDir(qs(job.outdir)).filePath(QString::fromLatin1(MANIFEST_FILE_NAME)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw ManifestError(us(file.errorString()));
    ManifestFileLock lock(file);

    // Under the lock nobody else appends, so the length read now is where this row begins.
    const qint64 previous = file.size();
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

}  // namespace vellumia
