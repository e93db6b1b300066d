#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>

#include "support/test_support.h"

namespace vellumia::test {

inline const QColor PICTURE_COLOUR(200, 40, 60);

// Writes a solid picture; `format` as QImage::save takes it ("PNG", "JPG").
inline QString write_picture(const QString& path, QSize size, const char* format = "PNG")
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(PICTURE_COLOUR);
    if (!image.save(path, format))
        throw std::runtime_error("cannot write test picture " + path.toStdString());
    return path;
}

// Resizes a shown top-level window so that `inner` gets exactly `size`.
inline bool size_inner_widget(QWidget* window, QWidget* inner, QSize size)
{
    const QSize missing = size - inner->size();
    window->resize(window->size() + missing);
    return wait_until([&] { return inner->size() == size; });
}

// A window that closes itself goes with deleteLater; true once it is gone.
template <class T>
bool wait_deleted(const QPointer<T>& object)
{
    return wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return object.isNull();
    });
}

inline bool colour_near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace vellumia::test
