#include "app/app.h"
#include "core/core_dumps.h"

#include <QApplication>
#include <QDir>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Before anything can hold the key.
    if (!vellumia::disable_core_dumps())
        std::fputs("vellumia: core dumps could not be turned off\n", stderr);
    QApplication qapp(argc, argv);
    QDir().mkpath(QStringLiteral("./output"));
    int rc = 0;
    {
        vellumia::App window;
        window.show();
        rc = QApplication::exec();
        // Workers abort their transfers when the window closes; one that does not end at once
        // must not hold the process.
        if (!window.wait_for_workers(800))
            std::_Exit(rc);
    }
    return rc;
}
