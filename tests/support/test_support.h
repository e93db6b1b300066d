#pragma once

#include "app/dialogs.h"
#include "app/key_store.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {

// A fresh folder under the build tree's test area (or the system's temp folder).
QString make_temp_dir(const QString& tag = "t");

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

std::string read_file(const QString& path);
void write_file(const QString& path, const std::string& bytes);

// `rest` behind a PNG signature: what a download accepts as an image.
inline std::string png_bytes(const std::string& rest = {})
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + rest;
}

// Dialogs answered from scripts; every box shown is recorded.
class FakeDialogs : public Dialogs {
public:
    struct Box {
        QString kind;  // "information", "warning", "error"
        QString title;
        QString text;
    };

    std::deque<std::optional<QString>> file_answers;  // nullopt: cancelled
    std::deque<std::optional<QString>> dir_answers;
    std::deque<std::optional<QStringList>> files_answers;  // for open_files; nullopt: cancelled
    std::vector<QString> files_filters_asked;
    std::vector<QString> file_filters_asked;
    std::vector<QString> dir_starts_asked;
    std::vector<Box> boxes;
    std::vector<QString> opened_folders;
    bool open_folder_fails = false;
    QString open_folder_error = "no file manager";

    std::optional<QString> open_file(QWidget*, const QString& filter) override;
    std::optional<QStringList> open_files(QWidget*, const QString& filter) override;
    std::optional<QString> choose_dir(QWidget*, const QString& start_dir) override;
    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool open_folder(const QString& path, QString* error) override;
};

// An in-memory credential store; `fail_reads` / `fail_writes` make the calls throw. With
// `hold_reads` set, read_later() answers only when answer_reads() is called, as a slow store or an
// unlock prompt would; the answer is the entry as it is then.
class MemoryKeyStore : public KeyStore {
public:
    std::map<std::pair<QString, QString>, QString> entries;
    bool fail_reads = false;
    bool fail_writes = false;
    bool hold_reads = false;
    QString failure_text = "store locked";
    int reads = 0;        // read() calls, read_later()'s own included
    int reads_asked = 0;  // read_later() calls

    std::optional<QString> read(const QString& service, const QString& user) override;
    void write(const QString& service, const QString& user, const QString& secret) override;
    void read_later(const QString& service, const QString& user, QObject* context,
                    std::function<void(KeyReadResult)> done) override;
    // Lets every held read answer; false when none was waiting.
    bool answer_reads();

private:
    std::vector<std::function<void()>> held_;
};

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
