#pragma once

#include <QString>
#include <QStringDecoder>
#include <string>

namespace vellumia {

// Trims every Unicode white-space character (U+3000 and U+00A0 included, U+FEFF not).
QString trim_text(const QString& text);
std::string trim_text(const std::string& utf8);

// QString::fromUtf8 drops a leading byte-order mark; here U+FEFF is text and must survive.
inline QString qs(const std::string& utf8)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}
inline std::string us(const QString& text) { return text.toStdString(); }

}  // namespace vellumia
