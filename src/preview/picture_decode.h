#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <functional>

namespace vellumia {

// Reads the first frame of `path` as stored (no orientation applied) at the size `fit` gives for
// its stored size. Where the decoder can produce a reduced size itself (JPEG scales while
// decoding), it is asked to, so a large picture is never decoded whole; any remaining difference
// is smoothed away. A null image, with *error set, when it cannot be read. Safe on any thread.
QImage decode_scaled(const QString& path, const std::function<QSize(QSize stored)>& fit, QString* error);

// The picture shrunk into `box` keeping its aspect ratio, never enlarged, each side at least 1.
QSize fit_within(QSize picture, QSize box);

}  // namespace vellumia
