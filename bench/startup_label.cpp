// The fair start-up floor: a bare Qt window of the main window's size showing one Chinese label in
// the program's application font, so it pays for the font database and the CJK fallback font as
// every Chinese window does. It prints "shown" once the window's first paint has been flushed.

#include "first_paint.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    QWidget window;
    window.resize(1000, 780);
    auto* label = new QLabel(QStringLiteral("基础配置"), &window);
    label->move(20, 20);
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return QApplication::exec();
}
