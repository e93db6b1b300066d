#include "preview/picture_decode.h"

#include <QImageIOHandler>
#include <QImageReader>
#include <algorithm>
#include <optional>

namespace vellumia {

QImage decode_scaled(const QString& path, const std::function<QSize(QSize stored)>& fit, QString* error)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);  // results are named from their URL, not their content
    reader.setAutoTransform(false);

    std::optional<QSize> target;
    const QSize stored = reader.size();  // from the header; invalid when the format cannot tell
    if (stored.isValid() && !stored.isEmpty() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        target = fit(stored);
        if (*target != stored)
            reader.setScaledSize(*target);
    }

    QImage image;
    if (!reader.read(&image)) {
        if (error)
            *error = reader.errorString();
        return {};
    }
    if (!target)
        target = fit(image.size());
    if (image.size() != *target)
        image = image.scaled(*target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QSize fit_within(QSize picture, QSize box)
{
    if (picture.isEmpty())
        return picture;
    if (picture.width() <= box.width() && picture.height() <= box.height())
        return picture;
    const QSize scaled = picture.scaled(box, Qt::KeepAspectRatio);
    return {std::max(1, scaled.width()), std::max(1, scaled.height())};
}

}  // namespace vellumia
