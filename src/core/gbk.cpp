/*
 * Turns GBK bytes into a QString and recognises the names by which a text declares that encoding.
 * Decoding tries Qt's converter first and falls back to the Windows code page when Qt has none.
 */
#include "core/gbk.h"

#include "core/win_gbk.h"

#include <QStringDecoder>

namespace vellumia {

std::optional<QString> decode_gbk(QByteArrayView bytes)
{
    // Stateless makes a two-byte character cut off at the end an error, rather than something held
    // back for a next call.
    QStringDecoder decoder("GBK", QStringConverter::Flag::Stateless);
    // An invalid decoder means that this Qt knows no converter of that name, not that the bytes
    // are bad.
    if (decoder.isValid()) {
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }
#if defined(_WIN32)
    const auto text = win_gbk::decode(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
    if (!text)
        return std::nullopt;
    return QString::fromStdU16String(*text);
#else
    return std::nullopt;
#endif
}

bool is_gbk_name(QByteArrayView lower_name)
{
    // The Encoding Standard's labels of GBK, and Windows' names of code page 936.
    static constexpr QByteArrayView NAMES[] = {
        "gbk",      "gb2312",     "gb_2312", "gb_2312-80", "csgb2312", "csiso58gb231280", "chinese",
        "iso-ir-58", "x-gbk",     "cp936",   "ms936",      "windows-936",
    };
    // The comparison is exact, so a caller has to lower the name first: "GBK" would not match.
    for (const QByteArrayView name : NAMES) {
        if (lower_name == name)
            return true;
    }
    return false;
}

}  // namespace vellumia
