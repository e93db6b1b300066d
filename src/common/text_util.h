#pragma once

#include <QString>
#include <string>

namespace vellumia {

// Trims every Unicode white-space character (U+3000 and U+00A0 included, U+FEFF not).
QString trim_text(const QString& text);
std::string trim_text(const std::string& utf8);

inline QString qs(const std::string& utf8) { return QString::fromStdString(utf8); }
inline std::string us(const QString& text) { return text.toStdString(); }

}  // namespace vellumia
