#include "common/text_util.h"

namespace vellumia {

// QChar::isSpace is exactly Unicode's White_Space property, which QString::trimmed uses.
QString trim_text(const QString& text) { return text.trimmed(); }

std::string trim_text(const std::string& utf8) { return trim_text(qs(utf8)).toStdString(); }

}  // namespace vellumia
