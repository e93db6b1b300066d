/*
 * Turns a list file or a typed field into a list of strings. read_lines fetches the file's bytes
 * under the size limit and hands them to decode_lines, which decodes the whole buffer before
 * cutting it into lines, so a bad byte near the end yields no items at all. split_urls works
 * alone, on text that is already decoded. Nothing is kept between calls, and both reasons for
 * giving up on a file can be caught as TextListError.
 */
#include "core/text_lists.h"

#include "core/file_access.h"
#include "core/gbk.h"
#include "core/text_util.h"

#include <QStringDecoder>
#include <optional>

namespace vellumia {
namespace {

std::optional<QString> decode_strict(QStringDecoder& decoder, QByteArrayView bytes)
{
    if (!decoder.isValid())
        return std::nullopt;
    // decode() returns a lazy object, and storing it as a QString is what runs the conversion;
    // hasError() knows the outcome only after that.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// UTF-8 first, else GBK; nullopt when the bytes are neither.
std::optional<QString> decode_text(const QByteArray& bytes)
{
    // NUL is valid in both encodings but never occurs in a text file; refusing it is what makes a
    // UTF-16 file fail instead of being read as GBK full of NULs.
    if (bytes.contains('\0'))
        return std::nullopt;
    QByteArrayView utf8 = bytes;
    if (utf8.startsWith("\xEF\xBB\xBF"))
        utf8 = utf8.sliced(3);
    // The mark was dropped above; ConvertInitialBom keeps a second one as text instead of eating it.
    QStringDecoder utf8_decoder(QStringConverter::Utf8,
                                QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    if (auto text = decode_strict(utf8_decoder, utf8))
        return text;
    return decode_gbk(bytes);
}

bool is_url_separator(QChar c)
{
    // Only the ASCII comma and semicolon count; a full-width U+FF0C stays part of its piece.
    return c.isSpace() || c == u',' || c == u';';
}

// Schemes are ASCII, so the comparison folds ASCII letters only.
bool starts_with_ascii_nocase(const QString& text, QLatin1StringView prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
        if (lower != static_cast<char16_t>(prefix.at(i).unicode()))
            return false;
    }
    return true;
}

}  // namespace

// read_lines spells out "64 MiB" as plain text, so a changed limit has to break the build until
// that text follows.
static_assert(MAX_LIST_FILE_BYTES == 64 * 1024 * 1024, "the refusal text names the limit");

QStringList read_lines(const QString& path)
{
    const auto unreadable = [&] {
        return TextListError(us(QStringLiteral("无法读取文本：%1（已尝试 utf-8 / gbk）").arg(path)));
    };
    const auto refused = [&](const char* reason) {
        return TextListRefused(us(QStringLiteral("无法读取文件：%1（%2）").arg(path, QString::fromUtf8(reason))));
    };
    const FileBytes file = read_regular_file(path, MAX_LIST_FILE_BYTES);
    switch (file.status) {
    case FileReadStatus::ok:
        break;
    case FileReadStatus::not_regular:
        throw refused("不是普通文件");
    case FileReadStatus::too_large:
        throw refused("文件超过 64 MiB");
    case FileReadStatus::unreadable:
        throw unreadable();
    }
    // The refusals are thrown outside this try, so they keep their own type and text. What is
    // caught here lacks the path, which the new error adds.
    try {
        return decode_lines(file.bytes);
    } catch (const TextListError&) {
        throw unreadable();
    }
}

QStringList decode_lines(const QByteArray& bytes)
{
    const std::optional<QString> text = decode_text(bytes);
    if (!text)
        throw TextListError("无法读取文本（已尝试 utf-8 / gbk）");

    QStringList items;
    const QString& all = *text;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        const QString item = trim_text(all.mid(start, end - start));
        if (!item.isEmpty())
            items.append(item);
    };
    // Example: "a\r\n\nb" takes "a" at index 1, skips the LF at 2, drops the empty line at 3 and
    // leaves "b" to the call after the loop.
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all.at(i);
        if (c != u'\n' && c != u'\r')
            continue;
        take(i);
        if (c == u'\r' && i + 1 < all.size() && all.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // The last line may have no line break. If the text ends with one, this piece is empty and is
    // dropped.
    take(all.size());
    return items;
}

QStringList split_urls(const QString& field)
{
    QStringList urls;
    qsizetype i = 0;
    while (i < field.size()) {
        while (i < field.size() && is_url_separator(field.at(i)))
            ++i;
        const qsizetype start = i;
        while (i < field.size() && !is_url_separator(field.at(i)))
            ++i;
        const QString piece = field.mid(start, i - start);
        if (starts_with_ascii_nocase(piece, QLatin1StringView("http://")) ||
            starts_with_ascii_nocase(piece, QLatin1StringView("https://")))
            urls.append(piece);
    }
    return urls;
}

}  // namespace vellumia
