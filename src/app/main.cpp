/*
 * Turns core dumps off, then creates the application, its Chinese Qt texts and the output folder
 * before the window opens.
 */
#include "app/app.h"
#include "app/qt_translations.h"
#include "core/core_dumps.h"

#include <QApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char** argv)
{
    // Before anything can hold the key.
    if (!vellumia::disable_core_dumps())
        std::fputs("vellumia: core dumps could not be turned off\n", stderr);
    QApplication qapp(argc, argv);
    vellumia::install_qt_translations(qapp);
    // Relative to the working directory; an existing folder is fine.
    QDir().mkpath(QStringLiteral("./output"));
    int rc = 0;
    {
        vellumia::App window;
        window.show();
        rc = QApplication::exec();
    }
    return rc;
}
