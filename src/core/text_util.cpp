/*
 * Stateless text helpers that trim, fold case, parse numbers and make text fit for display. The
 * UTF-8 trim goes through QString, so both trims share one idea of white space.
 */
#include "core/text_util.h"

#include <algorithm>
#include <cmath>

namespace vellumia {

// QChar::isSpace is exactly Unicode's White_Space property, which QString::trimmed uses.
QString trim_text(const QString& text) { return text.trimmed(); }

std::string trim_text(const std::string& utf8) { return trim_text(qs(utf8)).toStdString(); }

std::string ascii_lower(std::string_view text)
{
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher, so the A to Z test cannot touch
    // them.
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

QString escape_controls(const QString& text)
{
    const auto is_control = [](QChar c) { return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F); };
    // Text without control characters, the usual case, is returned as it came.
    if (std::none_of(text.begin(), text.end(), is_control))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!is_control(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default: {
            const bool ascii = c.unicode() < 0x80;
            out += (ascii ? QStringLiteral("\\x") : QStringLiteral("\\u")) +
                   QString::number(c.unicode(), 16).toUpper().rightJustified(ascii ? 2 : 4, QLatin1Char('0'));
        }
        }
    }
    return out;
}

}  // namespace vellumia
