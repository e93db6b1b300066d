#include "core/file_access.h"

#include "core/random_source.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellumia {
namespace {

constexpr qint64 READ_CHUNK = 1024 * 1024;

// Opens `file` on `path` for reading after checking what the path names. nullopt: opened.
std::optional<FileReadStatus> open_regular(QFile& file, const QString& path, qint64 limit)
{
#ifdef _WIN32
    // Pipes and devices do not hang an open here; the bounded read below guards the rest.
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return FileReadStatus::unreadable;
    if (!info.isFile())
        return FileReadStatus::not_regular;
    if (info.size() > limit)
        return FileReadStatus::too_large;
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return FileReadStatus::unreadable;
    return std::nullopt;
#else
    // A blocking open of a FIFO waits for a writer, so the type is checked on a descriptor opened
    // without blocking, which is also the file that is then read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FileReadStatus::unreadable;
    struct stat st {};
    std::optional<FileReadStatus> refused;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        refused = FileReadStatus::unreadable;
    else if (!S_ISREG(st.st_mode))
        refused = FileReadStatus::not_regular;
    else if (st.st_size > limit)
        refused = FileReadStatus::too_large;
    if (refused) {
        ::close(fd);
        return refused;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return FileReadStatus::unreadable;
    }
    return std::nullopt;
#endif
}

QString random_suffix()
{
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < 8; ++i)
        out += QChar::fromLatin1(ALPHABET[random_int(0, sizeof ALPHABET - 2)]);
    return out;
}

}  // namespace

FileBytes read_regular_file(const QString& path, qint64 limit)
{
    FileBytes result;
    QFile file;
    if (const auto refused = open_regular(file, path, limit)) {
        result.status = *refused;
        return result;
    }
    // In pieces up to one byte past the limit: the size seen before opening may no longer hold.
    QByteArray bytes;
    while (bytes.size() <= limit) {
        const qint64 want = std::min(READ_CHUNK, limit + 1 - bytes.size());
        const qsizetype old = bytes.size();
        bytes.resize(old + static_cast<qsizetype>(want));
        const qint64 got = file.read(bytes.data() + old, want);
        if (got < 0) {
            result.status = FileReadStatus::unreadable;
            return result;
        }
        bytes.resize(old + static_cast<qsizetype>(got));
        if (got == 0)
            break;
    }
    if (bytes.size() > limit) {
        result.status = FileReadStatus::too_large;
        return result;
    }
    result.status = FileReadStatus::ok;
    result.bytes = std::move(bytes);
    return result;
}

std::optional<QString> probe_new_file(const QString& dir)
{
    // NewOnly: the probe never takes over a file that is already there.
    QFile probe(QDir(dir).filePath(QStringLiteral(".vellumia-probe-") + random_suffix()));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QStringLiteral("无法在 %1 中新建文件（%2）").arg(QDir::toNativeSeparators(dir), probe.errorString());
    probe.close();
    probe.remove();
    return std::nullopt;
}

}  // namespace vellumia
