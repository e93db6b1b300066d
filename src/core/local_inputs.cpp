/*
 * Turns what the operator typed or listed (web addresses, file: URLs, paths, folders) into input
 * items and appends them to a batch job. resolve_url_field is the widest entry: it classifies the
 * whole field, then reads it as one picture, a folder, a list file or separate pieces. Lists and
 * pieces both go through local_entry_of, which finds the existing path behind an item, and
 * append_entry, which expands a folder into its pictures in natural order. An item keeps the text
 * as listed beside the path found, and a picture whose name has no UTF-8 form carries a reason in
 * place of a path. append_inputs then spreads the items over the job's parallel vectors.
 */
#include "core/local_inputs.h"

#include "core/batch_job.h"
#include "core/fs_text.h"
#include "core/text_lists.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vellumia {
namespace {

// QChar::isDigit would also take the digits of other scripts, which natural_compare could not
// order by their code units as it does '0' to '9'.
bool is_ascii_digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Schemes are ASCII, so the comparison folds ASCII letters only.
bool starts_with_ascii_nocase(QStringView text, QLatin1StringView prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        // Only the text is folded, so `prefix` has to be given in lower case.
        char16_t c = text.at(i).unicode();
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + (u'a' - u'A'));
        if (c != static_cast<char16_t>(prefix.at(i).unicode()))
            return false;
    }
    return true;
}

bool is_web_url(QStringView text)
{
    return starts_with_ascii_nocase(text, QLatin1StringView("http://")) ||
           starts_with_ascii_nocase(text, QLatin1StringView("https://"));
}

// "/C:/x" and "/C|/x" (the old form) name a drive on Windows.
QString drop_slash_before_drive(QString path)
{
    // The drive must be the whole path or be followed by a slash, so "/a:b/x" stays as it is. The
    // check below 0x80 is needed because isLetter takes letters of every script.
    if (path.size() >= 3 && path.at(0) == u'/' && path.at(1).isLetter() && path.at(1).unicode() < 0x80 &&
        (path.at(2) == u':' || path.at(2) == u'|') && (path.size() == 3 || path.at(3) == u'/')) {
        path.remove(0, 1);
        path[1] = u':';
    }
    return path;
}

std::optional<QString> existing_absolute(const QString& path)
{
    // A null character would end the path early in a system call, so that another file than the
    // one written could be looked up.
    if (path.isEmpty() || path.contains(QChar(u'\0')))
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    // cleanPath folds "." and ".." in the text alone and does not follow links; canonical_path is
    // the one that does.
    return QDir::cleanPath(info.absoluteFilePath());
}

// A folder's entry as listed: the folder as the operator wrote it, then the file's name, joined
// by the separator the folder text already uses.
QString listed_entry(const QString& folder_listed, const QString& name)
{
    if (folder_listed.endsWith(u'/') || folder_listed.endsWith(u'\\'))
        return folder_listed + name;
    // "D:\pics" gives "D:\pics\a.jpg", while "pics" and a folder written with both kinds of slash
    // take "/".
    const bool backslashes = folder_listed.contains(u'\\') && !folder_listed.contains(u'/');
    return folder_listed + (backslashes ? u'\\' : u'/') + name;
}

bool is_picture_name(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot at position 0 is a hidden file's name, not an extension: ".png" is no picture name.
    if (dot <= 0)
        return false;
    const QStringView ext = QStringView(name).sliced(dot + 1);
    return ext.compare(u"jpg", Qt::CaseInsensitive) == 0 || ext.compare(u"jpeg", Qt::CaseInsensitive) == 0 ||
           ext.compare(u"png", Qt::CaseInsensitive) == 0;
}

// A name that the program's UTF-8 texts (and the job's paths) carry unchanged.
bool survives_utf8(const QString& name)
{
    // An unpaired surrogate becomes a replacement character on the way to UTF-8, so the text that
    // comes back differs.
    return QString::fromUtf8(name.toUtf8()) == name;
}

// A folder's pictures, and those of its pictures that cannot be named, in one natural order.
void append_entry(std::vector<InputItem>& items, const QString& listed, const QString& path)
{
    // Anything but a folder becomes a single item, whatever its name or content; only a folder's
    // files are filtered by extension.
    if (!QFileInfo(path).isDir()) {
        items.push_back({listed, path, QString()});
        return;
    }
    struct Entry {
        QString name;
        QString path;  // empty for a name that is no UTF-8
    };
    std::vector<Entry> entries;
    for (const QString& picture : pictures_in_folder(path))
        entries.push_back({QFileInfo(picture).fileName(), picture});
    const QStringList undecodable = undecodable_pictures_in_folder(path);
    for (const QString& name : undecodable)
        entries.push_back({name, QString()});
    // Both lists arrive sorted, so a new sort is needed only when the second one added something.
    // Being stable, it keeps a readable picture ahead of an undecodable one whose shown name
    // compares equal.
    if (!undecodable.isEmpty())
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return natural_less(a.name, b.name); });
    const QDir folder(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    for (const Entry& entry : entries) {
        if (!entry.path.isEmpty())
            items.push_back({listed_entry(listed, entry.name), entry.path, QString()});
        else
            items.push_back({listed_entry(listed, entry.name), QString(),
                             QStringLiteral("文件名不是有效的 UTF-8：") + folder.filePath(entry.name)});
    }
}

#ifndef _WIN32
// The length of the valid UTF-8 sequence at `at` (no overlong forms, surrogates or values past
// U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    // For E4 BD A0 the value goes 0x4, 0x13D, 0x4F60.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // `least` catches overlong forms: C0 80 yields 0, below the 0x80 that a two-byte sequence must
    // reach. ED A0 80 yields 0xD800, a surrogate, and is refused as well.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// The name with each byte that is no part of valid UTF-8 shown as "\xE9"; nullopt when every
// byte is.
std::optional<QString> escaped_if_not_utf8(std::string_view name)
{
    std::string shown;
    bool escaped = false;
    // A bad byte is escaped alone and the scan resumes at the very next one, so valid text after
    // it is kept. In "caf", E9, ".png" the E9 announces three bytes, but the dot is no
    // continuation byte, so the result is "caf\xE9.png".
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_sequence(name, at);
        if (length > 0) {
            shown.append(name.substr(at, length));
            at += length;
            continue;
        }
        char hex[8];
        // Without the cast a byte from 0x80 up could be a negative char and print as eight hex
        // digits.
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(name[at]));
        shown += hex;
        escaped = true;
        ++at;
    }
    return escaped ? std::optional(qs(shown)) : std::nullopt;
}
#endif

}  // namespace

// Undoes the %XX escapes and returns the bytes, or nothing when an escape is broken, a null
// character appears or the result is not UTF-8. A plus sign stays a plus sign.
std::optional<std::string> percent_decode_utf8(std::string_view text)
{
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // `low` is read only after `high` proved valid, and thus after the bounds check held.
        // "%E9" gives 14 * 16 + 9 = 233; "%4" at the end of the text is refused.
        const int high = i + 2 < text.size() ? hex(text[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex(text[i + 2]);
        if (low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (bytes.find('\0') != std::string::npos)
        return std::nullopt;
    // The decoded text serves as a validity check alone, and the bytes themselves are returned.
    // Stateless makes a sequence cut off at the end count as an error.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return bytes;
}

std::optional<QString> path_from_file_url(const QString& text)
{
    if (!starts_with_ascii_nocase(text, QLatin1StringView("file:")))
        return std::nullopt;
    QString rest = text.mid(5);
    // The query and fragment are cut before decoding, so an escaped "%23" or "%3F" in a file name
    // survives as "#" or "?".
    for (const QChar stop : {u'?', u'#'}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0)
            rest.truncate(at);
    }
    QString path;
    if (rest.startsWith(QLatin1StringView("//"))) {
        const qsizetype slash = rest.indexOf(u'/', 2);
        // Without a slash after the host, the length -1 takes everything that is left as the host.
        const QString host = rest.mid(2, slash < 0 ? -1 : slash - 2);
        const QString rest_path = slash < 0 ? QString() : rest.mid(slash);
        if (host.isEmpty() || host.compare(QLatin1StringView("localhost"), Qt::CaseInsensitive) == 0)
            path = rest_path;
        else if (!rest_path.isEmpty() && rest_path != u"/")
            path = QStringLiteral("//") + host + rest_path;
    } else if (rest.startsWith(u'/')) {
        // The form with one slash, "file:/x". A URL with no slash at all, "file:x", leaves `path`
        // empty.
        path = rest;
    }
    if (path.isEmpty())
        return std::nullopt;
    const std::optional<std::string> decoded = percent_decode_utf8(path.toStdString());
    if (!decoded || decoded->empty())
        return std::nullopt;
    return drop_slash_before_drive(qs(*decoded));
}

// Finds the existing file or folder that an item names, as a clean absolute path. Nothing comes
// back both for an item that is no local path and for one that does not exist, so the callers
// cannot tell these apart.
std::optional<QString> local_entry_of(const QString& item, const QString& base_dir)
{
    if (item.isEmpty() || is_web_url(item))
        return std::nullopt;
    if (starts_with_ascii_nocase(item, QLatin1StringView("file:"))) {
        const std::optional<QString> path = path_from_file_url(item);
        return path ? existing_absolute(*path) : std::nullopt;
    }
    if (QDir::isAbsolutePath(item))
        return existing_absolute(item);
    // A relative item counts only when there is a folder to resolve it against: "b.png" with the
    // base "/lists" is looked up as "/lists/b.png".
    if (base_dir.isEmpty())
        return std::nullopt;
    return existing_absolute(QDir(base_dir).filePath(item));
}

// Compares names with digit runs taken as numbers and letters without case, returning -1, 0 or 1.
// "img2" comes before "img10" because one digit is fewer than two. Runs are compared as text and
// never converted, so a run of any length cannot overflow.
int natural_compare(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    int tie = 0;  // first difference that only case or leading zeros make
    while (i < a.size() && j < b.size()) {
        if (is_ascii_digit(a.at(i)) && is_ascii_digit(b.at(j))) {
            const qsizetype run_a = i;
            const qsizetype run_b = j;
            while (i < a.size() && is_ascii_digit(a.at(i)))
                ++i;
            while (j < b.size() && is_ascii_digit(b.at(j)))
                ++j;
            qsizetype lead_a = run_a;
            qsizetype lead_b = run_b;
            // Leading zeros are skipped but the last digit is kept, so "000" still counts as the
            // one digit "0".
            while (lead_a + 1 < i && a.at(lead_a) == u'0')
                ++lead_a;
            while (lead_b + 1 < j && b.at(lead_b) == u'0')
                ++lead_b;
            const qsizetype digits_a = i - lead_a;
            const qsizetype digits_b = j - lead_b;
            if (digits_a != digits_b)
                return digits_a < digits_b ? -1 : 1;
            // With equal digit counts, the order of the text is the order of the numbers.
            const int by_value =
                QStringView(a).sliced(lead_a, digits_a).compare(QStringView(b).sliced(lead_b, digits_b));
            if (by_value != 0)
                return by_value < 0 ? -1 : 1;
            // A difference in zeros is noted and decides only if nothing later does: "img7" comes
            // before "img007", yet "img007a" comes before "img7b".
            if (tie == 0 && (i - run_a) != (j - run_b))
                tie = (i - run_a) < (j - run_b) ? -1 : 1;
            continue;
        }
        const QChar ca = a.at(i);
        const QChar cb = b.at(j);
        const char16_t fa = ca.toCaseFolded().unicode();
        const char16_t fb = cb.toCaseFolded().unicode();
        if (fa != fb)
            return fa < fb ? -1 : 1;
        if (tie == 0 && ca != cb)
            tie = ca.unicode() < cb.unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is the start of the other, apart from case and zeros; the shorter goes first, ahead
    // of any noted tie.
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    if (tie != 0)
        return tie;
    const int raw = a.compare(b);
    return raw < 0 ? -1 : (raw > 0 ? 1 : 0);
}

// Lists a folder's own JPEG and PNG files by extension, as absolute paths in natural order.
// Subfolders are not entered, and names without a UTF-8 form are left to
// undecodable_pictures_in_folder, so no picture is in both lists.
QStringList pictures_in_folder(const QString& dir)
{
    QStringList names;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (is_picture_name(info.fileName()) && survives_utf8(info.fileName()))
            names.append(info.fileName());
    }
    std::sort(names.begin(), names.end(), natural_less);
    const QDir folder(QDir::cleanPath(QFileInfo(dir).absoluteFilePath()));
    QStringList paths;
    paths.reserve(names.size());
    for (const QString& name : names)
        paths.append(folder.filePath(name));
    return paths;
}

// Returns names in an escaped form meant for showing; they cannot be used to open the file.
QStringList undecodable_pictures_in_folder(const QString& dir)
{
    QStringList names;
#ifdef _WIN32
    // Windows names are UTF-16, which Qt lists as they are; one with an unpaired surrogate has
    // no UTF-8 form.
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString name = info.fileName();
        if (!is_picture_name(name) || survives_utf8(name))
            continue;
        QString shown;
        for (qsizetype i = 0; i < name.size(); ++i) {
            const QChar c = name.at(i);
            if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
                shown += c;
                shown += name.at(++i);
            } else if (c.isSurrogate()) {
                shown += QStringLiteral("\\u") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0');
            } else {
                shown += c;
            }
        }
        names.append(shown);
    }
#else
    // Qt leaves names that are no UTF-8 out of its listings without a word; the raw listing
    // finds them.
    namespace fs = std::filesystem;
    std::error_code error;
    // With the error code overloads, a folder that cannot be read gives an empty list, and a
    // failure midway ends the loop with the names found so far; neither throws.
    fs::directory_iterator it(path_from_utf8(us(dir)), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().native();
        // Names with a leading dot are skipped, as hidden files are in pictures_in_folder, whose
        // filter does not ask for them.
        if (name.empty() || name.front() == '.')
            continue;
        const std::optional<QString> shown = escaped_if_not_utf8(name);
        // A separate error code, so that one entry whose type cannot be read does not end the
        // loop.
        std::error_code type_error;
        // The extension can be tested on the escaped name because escaping leaves valid bytes as
        // they are.
        if (shown && is_picture_name(*shown) && it->is_regular_file(type_error))
            names.append(*shown);
    }
#endif
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

bool has_picture_signature(QByteArrayView leading)
{
    return leading.startsWith("\xFF\xD8\xFF") || leading.startsWith("\x89PNG\r\n\x1A\n");
}

bool file_has_picture_signature(const QString& path)
{
    // Checked before opening, since opening a pipe could wait for a writer.
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Eight bytes hold the longer of the two signatures, PNG's; a shorter file simply fails the
    // comparison.
    return has_picture_signature(file.read(8));
}

// Splits a field at white space, commas and semicolons, except inside double quotes: "a b.png" in
// quotes followed by c.png gives two pieces. A quote is special only where a piece begins.
QStringList split_input_field(const QString& field)
{
    const auto is_separator = [](QChar c) { return c.isSpace() || c == u',' || c == u';'; };
    QStringList pieces;
    qsizetype i = 0;
    while (i < field.size()) {
        while (i < field.size() && is_separator(field.at(i)))
            ++i;
        if (i >= field.size())
            break;
        if (field.at(i) == u'"') {
            const qsizetype close = field.indexOf(u'"', i + 1);
            // An unclosed quote gives -1, so both tests fail and the text is read below as a plain
            // piece that keeps its quote character.
            if (close > i + 1) {
                pieces.append(field.mid(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            if (close == i + 1) {  // "" stands for nothing
                i = close + 1;
                continue;
            }
        }
        const qsizetype start = i;
        while (i < field.size() && !is_separator(field.at(i)))
            ++i;
        pieces.append(field.mid(start, i - start));
    }
    return pieces;
}

// The counterpart of split_input_field: a path without a double quote in it comes back from there
// as one piece, even with spaces or commas.
QString quote_paths(const QStringList& paths)
{
    QStringList quoted;
    quoted.reserve(paths.size());
    for (const QString& path : paths)
        quoted.append(u'"' + QDir::toNativeSeparators(path) + u'"');
    return quoted.join(u' ');
}

// `urls` sets the index for the other two vectors, which grow only when an item needs them and so
// may be shorter than `urls` or empty. For a web address, a local file and another web address,
// `local_paths` ends with two entries, the first of them empty. A reader has to check the size
// before indexing.
void append_inputs(BatchJob& job, const std::vector<InputItem>& items)
{
    for (const InputItem& item : items) {
        job.urls.push_back(us(item.listed));
        if (!item.path.isEmpty()) {
            job.local_paths.resize(job.urls.size());
            job.local_paths.back() = us(item.path);
        }
        if (!item.unreadable.isEmpty()) {
            job.local_refusals.resize(job.urls.size());
            job.local_refusals.back() = us(item.unreadable);
        }
    }
}

// Resolves links even for a file that does not exist yet, so that different spellings of one place
// can be compared.
QString canonical_path(const QString& path)
{
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    // canonicalFilePath is empty for a missing file. Its folder is then resolved instead and the
    // name put back: with "/a/link" leading to "/b", the missing "/a/link/new.png" becomes
    // "/b/new.png".
    if (!resolved.isEmpty())
        return resolved;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (!folder.isEmpty())
        return QDir(folder).filePath(info.fileName());
    return QDir::cleanPath(info.absoluteFilePath());
}

// A line that names nothing local is kept as it stands, be it a web address or a path that is
// missing, so it still shows up in the batch. A folder line expands to its pictures, or to nothing
// when it has none.
std::vector<InputItem> resolve_list_items(const QStringList& lines, const QString& list_dir)
{
    std::vector<InputItem> items;
    items.reserve(static_cast<std::size_t>(lines.size()));
    for (const QString& line : lines) {
        if (const std::optional<QString> path = local_entry_of(line, list_dir))
            append_entry(items, line, *path);
        else
            items.push_back({line, QString(), QString()});
    }
    return items;
}

// Unlike a list's lines, a piece that is neither an existing path nor a web address is dropped.
std::vector<InputItem> resolve_field_items(const QStringList& pieces)
{
    std::vector<InputItem> items;
    for (const QString& piece : pieces) {
        if (const std::optional<QString> path = local_entry_of(piece))
            append_entry(items, piece, *path);
        else if (is_web_url(piece))
            items.push_back({piece, QString(), QString()});
    }
    return items;
}

// The whole field is tried as one existing path before anything splits it, so a path with spaces
// needs no quotes here.
UrlFieldKind classify_url_field(const QString& field)
{
    if (field.isEmpty() || field.contains(QChar(u'\0')))
        return UrlFieldKind::Text;
    const QFileInfo info(field);
    if (!info.exists())
        return UrlFieldKind::Text;
    if (info.isDir())
        return UrlFieldKind::Folder;
    // Content decides, not the extension: any other existing entry that does not begin like a JPEG
    // or PNG is taken for a list.
    return file_has_picture_signature(field) ? UrlFieldKind::Picture : UrlFieldKind::ListFile;
}

std::vector<InputItem> resolve_url_field(const QString& field)
{
    switch (classify_url_field(field)) {
    case UrlFieldKind::Picture:
        return {{field, QDir::cleanPath(QFileInfo(field).absoluteFilePath()), QString()}};
    case UrlFieldKind::Folder: {
        std::vector<InputItem> items;
        append_entry(items, field, QDir::cleanPath(QFileInfo(field).absoluteFilePath()));
        return items;
    }
    case UrlFieldKind::ListFile:
        // Relative lines are resolved against the list's own folder, not the current one.
        return resolve_list_items(read_lines(field), QFileInfo(field).absolutePath());
    case UrlFieldKind::Text:
        break;
    }
    return resolve_field_items(split_input_field(field));
}

// Accepts an existing file as the mask, with or without quotes around it; a folder or a web
// address gives nothing.
std::optional<QString> local_mask_of(const QString& mask)
{
    QString item = mask;
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (item.size() >= 2 && item.startsWith(u'"') && item.endsWith(u'"'))
        item = item.mid(1, item.size() - 2);
    const std::optional<QString> path = local_entry_of(item);
    if (!path || !QFileInfo(*path).isFile())
        return std::nullopt;
    return path;
}

}  // namespace vellumia
