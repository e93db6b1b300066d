#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace vellumia {

enum class FileReadStatus {
    ok,
    unreadable,   // missing, a folder, no permission, or a failed read
    not_regular,  // a pipe, a device or a socket: reading it could block or never end
    too_large,    // more bytes than the limit
};

struct FileBytes {
    FileReadStatus status = FileReadStatus::unreadable;
    QByteArray bytes;  // the whole file when status is ok
};

// Reads a regular file of at most `limit` bytes. The type is taken from the opened file, and a
// FIFO is opened without blocking, so a pipe or a device in the file's place (or swapped in after
// a check) neither hangs the caller nor fills its memory; a file that grows past the limit while
// it is read counts as too large.
FileBytes read_regular_file(const QString& path, qint64 limit);

// Creates and removes a probe file in the folder `dir`; the reason when no file can be created
// there: "无法在 {dir} 中新建文件（{system's words}）".
std::optional<QString> probe_new_file(const QString& dir);

}  // namespace vellumia
