#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace vellumia {

// Every modal dialog and desktop-shell call of the window goes through here, so that tests can
// answer them instead of blocking on a real dialog.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Filter in Qt's form, e.g. "文本文件 (*.txt);;所有文件 (*.*)". nullopt when cancelled.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& filter) = 0;
    // The same with several files at once; nullopt (never an empty list) when cancelled.
    virtual std::optional<QStringList> open_files(QWidget* parent, const QString& filter) = 0;
    // One file, the picker starting at `start` (a folder, or a file it selects).
    virtual std::optional<QString> open_file_at(QWidget* parent, const QString& filter, const QString& start) = 0;
    virtual std::optional<QString> choose_dir(QWidget* parent, const QString& start_dir) = 0;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question whose default answer is no; true for yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;

    // Opens a folder in the file manager without waiting for it; false with *error set on failure.
    virtual bool open_folder(const QString& path, QString* error) = 0;
    // Opens a file with the system's viewer for its type, likewise.
    virtual bool open_with_viewer(const QString& path, QString* error) = 0;
};

// The real Qt dialogs and QDesktopServices.
class QtDialogs : public Dialogs {
public:
    std::optional<QString> open_file(QWidget* parent, const QString& filter) override;
    std::optional<QStringList> open_files(QWidget* parent, const QString& filter) override;
    std::optional<QString> open_file_at(QWidget* parent, const QString& filter, const QString& start) override;
    std::optional<QString> choose_dir(QWidget* parent, const QString& start_dir) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    bool open_folder(const QString& path, QString* error) override;
    bool open_with_viewer(const QString& path, QString* error) override;
};

}  // namespace vellumia
