// The start-up baseline: a bare Qt program that shows an empty window of the main window's size.
// It prints "shown" once the window's first paint has been flushed, then leaves.

#include "first_paint.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1000, 780);
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return QApplication::exec();
}
