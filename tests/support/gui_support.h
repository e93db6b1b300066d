#pragma once

// Stand-ins for the window's dialogs and credential store, for the suites that build widgets.
#include "app/app.h"
#include "app/dialogs.h"
#include "keys/key_store.h"
#include "preview/floating_preview.h"
#include "support/test_support.h"

#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <stdexcept>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vellumia::test {

// The widget of type W named `name` under `root`, as an operator finds a field by its place;
// throws (failing the test) when there is none, so a renamed widget cannot pass unnoticed.
template <class W>
W* find(const QObject* root, const QString& name)
{
    W* widget = root ? root->findChild<W*>(name) : nullptr;
    if (!widget)
        throw std::runtime_error("no widget named " + name.toStdString());
    return widget;
}

template <class W>
W* find(const QObject& root, const QString& name)
{
    return find<W>(&root, name);
}

template <class W, class T>
W* find(const std::unique_ptr<T>& root, const QString& name)
{
    return find<W>(root.get(), name);
}

// Clicks the button named `name` under `root`, as an operator does; fails the test when there is
// none.
void press(const QObject& root, const QString& name);

template <class T>
void press(const std::unique_ptr<T>& root, const QString& name)
{
    press(*root, name);
}

// Dialogs answered from scripts; every box shown is recorded.
class FakeDialogs : public Dialogs {
public:
    struct Box {
        QString kind;  // "information", "warning", "error", "question"
        QString title;
        QString text;
    };

    std::deque<std::optional<QString>> file_answers;  // nullopt: cancelled
    std::deque<std::optional<QString>> dir_answers;
    std::deque<std::optional<QStringList>> files_answers;  // for open_files; nullopt: cancelled
    std::vector<QString> files_filters_asked;
    std::vector<QString> file_filters_asked;
    std::vector<QString> file_starts_asked;
    std::vector<QString> dir_starts_asked;
    std::vector<Box> boxes;
    std::deque<bool> question_answers;  // none left: no, the default button
    std::vector<QString> opened_folders;
    bool open_folder_fails = false;
    QString open_folder_error = "no file manager";
    std::vector<QString> viewed_files;  // open_with_viewer, which always succeeds here

    std::optional<QString> open_file(QWidget*, const QString& filter) override;
    std::optional<QStringList> open_files(QWidget*, const QString& filter) override;
    // Answered from file_answers; the start is recorded in file_starts_asked.
    std::optional<QString> open_file_at(QWidget*, const QString& filter, const QString& start) override;
    std::optional<QString> choose_dir(QWidget*, const QString& start_dir) override;
    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    bool open_folder(const QString& path, QString* error) override;
    bool open_with_viewer(const QString& path, QString* error) override;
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
    int answers = 0;      // read_later() answers handed to their caller

    std::optional<QString> read(const QString& service, const QString& user) override;
    void write(const QString& service, const QString& user, const QString& secret) override;
    void read_later(const QString& service, const QString& user, QObject* context,
                    std::function<void(KeyReadResult)> done) override;
    // Lets every held read answer; false when none was waiting.
    bool answer_reads();

private:
    std::vector<std::function<void()>> held_;
};

// The preview window that `window` has open (one of its child windows, shown or about to be, not
// closed), or nullptr.
FloatingPreview* open_preview(const QWidget& window);

template <class T>
FloatingPreview* open_preview(const std::unique_ptr<T>& window)
{
    return open_preview(*window);
}

// What a test window is built with: the test's dialogs and settings file and an in-memory
// credential store (none when `key_store` is false); the rest as the window's defaults.
App::Deps window_deps(const QString& settings_path, std::shared_ptr<Dialogs> dialogs, bool key_store = true);

}  // namespace vellumia::test
