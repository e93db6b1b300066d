/*
 * Answers the window's dialogs without showing anything, so a benchmark runs with nobody at the
 * screen. Choosers return no selection, messages are dropped, and a question gets true, so
 * whatever asked it goes ahead.
 */
#pragma once

#include "app/dialogs.h"

#include <optional>

namespace vellumia::bench {

// Never blocks: every dialog is answered at once as if cancelled.
class QuietDialogs : public Dialogs {
public:
    std::optional<QString> open_file(QWidget*, const QString&) override { return std::nullopt; }
    std::optional<QStringList> open_files(QWidget*, const QString&) override { return std::nullopt; }
    std::optional<QString> open_file_at(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<QString> choose_dir(QWidget*, const QString&) override { return std::nullopt; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    bool open_folder(const QString&, QString* error) override
    {
        // The caller may pass null when it does not want the reason.
        if (error)
            *error = QStringLiteral("no file manager in the benchmark");
        return false;
    }
    // Delegates to open_folder, so it fails with the same text.
    bool open_with_viewer(const QString&, QString* error) override { return open_folder({}, error); }
};

}  // namespace vellumia::bench
