// The program's start-up as main() runs it, the real credential store and dialogs included. It
// prints "shown" once the main window's first paint has been flushed, then leaves.

#include "app/app.h"

#include "first_paint.h"

#include <QApplication>
#include <QDir>

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    QDir().mkpath(QStringLiteral("./output"));
    vellumia::App window;
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return QApplication::exec();
}
