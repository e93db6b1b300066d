#pragma once

#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumia {

// Trims every Unicode white-space character (U+3000 and U+00A0 included, U+FEFF not).
QString trim_text(const QString& text);
std::string trim_text(const std::string& utf8);

// Lower-cases ASCII letters only, whatever the C locale; other bytes stay as they are.
std::string ascii_lower(std::string_view text);

// The trimmed text as a finite number in the C locale's form ("0,5" does not read); nullopt for
// anything else, NaN and the infinities included.
std::optional<double> read_finite_real(const QString& text);

// A line as it may be shown on a terminal or in the log: every control character (C0, DEL, C1)
// written out as an escape ("\n", "\r", "\t", "\x1B", "\u009B"), so that a file name or an
// answer can neither start a line of its own nor steer the terminal. Other text stays as it is.
QString escape_controls(const QString& text);

// QString::fromUtf8 drops a leading byte-order mark; here U+FEFF is text and must survive.
inline QString qs(const std::string& utf8)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}
inline std::string us(const QString& text) { return text.toStdString(); }

inline std::vector<std::string> to_utf8(const QStringList& items)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (const QString& item : items)
        out.push_back(us(item));
    return out;
}

}  // namespace vellumia
