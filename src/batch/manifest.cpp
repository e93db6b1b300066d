/*
 * Keeps a CSV log with one record per image in the output folder. A row's values become texts in
 * manifest_fields, csv_record quotes and joins them, and append_manifest_row writes the line. The
 * header and the fields must list their columns in the same order, since only position ties a
 * value to its name. Open and write failures surface as ManifestError.
 */
#include "batch/manifest.h"

#include "common/json_text.h"
#include "common/text_util.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace vellumia {

std::string manifest_time(const QDateTime& time)
{
    // Qt's ISO form leaves the offset out for local time and writes "Z" for UTC; spreadsheets and
    // scripts sort and parse one uniform "+hh:mm" more easily.
    const int offset = time.offsetFromUtc();
    // The sign is written separately, so the offset is made positive first: -12600 seconds gives
    // 210 minutes and the text "-03:30".
    const int minutes = std::abs(offset) / 60;
    const QString text =
        time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + (offset < 0 ? '-' : '+') +
        QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar('0')).arg(minutes % 60, 2, 10, QChar('0'));
    return text.toStdString();
}

std::string csv_field(std::string_view text)
{
    const std::string plain(text);
    // Outer white space also calls for quotes, because some readers strip it from bare fields.
    const bool quote = plain.find_first_of(",\"\r\n") != std::string::npos || trim_text(plain) != plain;
    if (!quote)
        return plain;
    std::string out = "\"";
    for (const char c : plain) {
        // An inner quote is doubled: the five characters a "b" become "a ""b""".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_record(const std::vector<std::string>& fields)
{
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ',';
        out += csv_field(fields[i]);
    }
    // The last record is terminated too, so the next append starts on a fresh line.
    out += "\r\n";
    return out;
}

std::vector<std::string> manifest_header()
{
    return {"time",     "batch",     "index",    "url",    "variant", "count", "seed", "prompt", "negative_prompt",
            "strength", "watermark", "mask_url", "status", "file",    "error"};
}

std::vector<std::string> manifest_fields(const ManifestRow& row)
{
    // Absent optional values become empty cells, which keeps all fifteen columns in place.
    return {manifest_time(row.time),
            manifest_time(row.batch),
            std::to_string(row.index),
            row.url,
            std::to_string(row.variant),
            std::to_string(row.count),
            std::to_string(row.seed),
            row.prompt,
            row.negative_prompt.value_or(std::string()),
            json_text::format_real(row.strength),
            row.watermark ? "true" : "false",
            row.mask_url.value_or(std::string()),
            row.success ? "成功" : "失败",
            row.file,
            row.error};
}

void append_manifest_row(const std::string& outdir, const ManifestRow& row)
{
    QFile file(QDir(qs(outdir)).filePath(QString::fromLatin1(MANIFEST_FILE_NAME)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw ManifestError(us(file.errorString()));
    std::string bytes;
    // Opening creates a missing file, so size 0 covers both a new and an existing empty one. The
    // byte-order mark tells spreadsheets that the text is UTF-8.
    if (file.size() == 0)
        bytes = "\xEF\xBB\xBF" + csv_record(manifest_header());
    bytes += csv_record(manifest_fields(row));
    // One unbuffered write per row, so that rows of batches sharing a folder do not interleave.
    const qint64 written = file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    // A short write counts as a failure as well, even though part of the row may already be in the
    // file.
    if (written != static_cast<qint64>(bytes.size()) || !file.flush())
        throw ManifestError(us(file.errorString()));
    file.close();
}

}  // namespace vellumia
