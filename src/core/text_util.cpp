#include "core/text_util.h"

#include <cmath>

namespace vellumia {

// QChar::isSpace is exactly Unicode's White_Space property, which QString::trimmed uses.
QString trim_text(const QString& text) { return text.trimmed(); }

std::string trim_text(const std::string& utf8) { return trim_text(qs(utf8)).toStdString(); }

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// QString::toDouble accepts "nan" and "inf", and gives an infinity with ok == false on overflow.
std::optional<double> read_finite_real(const QString& text)
{
    bool ok = false;
    const double value = trim_text(text).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace vellumia
