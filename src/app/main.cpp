#include "app/app.h"

#include <QApplication>
#include <QDir>
#include <cstdlib>

int main(int argc, char** argv)
{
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
