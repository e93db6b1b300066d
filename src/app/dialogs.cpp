/*
 * Carries out the window's dialog and desktop requests with Qt's static functions, and holds no
 * state between calls. The pickers turn Qt's empty result into nullopt, so a caller tests only the
 * optional. The desktop calls turn a refusal into a text the caller can show.
 */
#include "app/dialogs.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace vellumia {

std::optional<QString> QtDialogs::open_file(QWidget* parent, const QString& filter)
{
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> QtDialogs::open_file_at(QWidget* parent, const QString& filter, const QString& start)
{
    // An empty `start` leaves the choice of folder to Qt, as in open_file().
    const QString path = QFileDialog::getOpenFileName(parent, QString(), start, filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QStringList> QtDialogs::open_files(QWidget* parent, const QString& filter)
{
    const QStringList paths = QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

std::optional<QString> QtDialogs::choose_dir(QWidget* parent, const QString& start_dir)
{
    const QString path = QFileDialog::getExistingDirectory(parent, QString(), start_dir);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    // The message boxes return only once closed, but run an event loop meanwhile, so timers and
    // queued slots of the program can still fire during the call.
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text)
{
    // Escape or closing the box counts as No, so only a deliberate Yes gives true.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

bool QtDialogs::open_folder(const QString& path, QString* error)
{
    // A relative path is resolved against the process's working directory: "out" under "/work"
    // becomes "/work/out". fromLocalFile() then keeps characters such as '#' as part of the path,
    // where parsing the text as a URL would cut it there.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute)))
        return true;
    // QDesktopServices gives no reason; name the folder so that the operator can open it by hand.
    if (error)
        *error = QStringLiteral("系统没有可打开该文件夹的程序（%1）").arg(QDir::toNativeSeparators(absolute));
    return false;
}

bool QtDialogs::open_with_viewer(const QString& path, QString* error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // True means that the desktop accepted the request, not that a viewer has shown the file.
    // `error` is written only on failure and may be null.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(absolute)))
        return true;
    if (error)
        *error = QStringLiteral("系统没有可打开该文件的程序（%1）").arg(QDir::toNativeSeparators(absolute));
    return false;
}

}  // namespace vellumia
