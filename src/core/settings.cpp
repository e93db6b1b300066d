#include "core/limits.h"
#include "core/settings.h"

#include "core/constants.h"
#include "core/negative_prompt_templates.h"
#include "core/file_access.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace vellumia {
namespace {

const char* const DEFAULT_PROMPT = "写实写真风，替换人物为亚洲女性，保持手里的产品不变";

// One limit for writing and reading, so that whatever a save wrote reads back. A bigger file is
// not ours: it is refused unread, as is a file nested deeper than ours (50 MB of "[" would nest
// 50 million arrays while the window is being built).
using limits::MAX_SETTINGS_BYTES;
static_assert(MAX_SETTINGS_BYTES == 64 * 1024 * 1024, "the save failure text names the limit");
constexpr int MAX_SETTINGS_DEPTH = 64;

#ifdef Q_OS_WIN
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

bool is_valid_utf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() only wraps its argument; the bytes are decoded when the result becomes a QString.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// Brackets outside strings nested deeper than `limit`, found without parsing.
bool nested_deeper_than(const QByteArray& bytes, int limit)
{
    int depth = 0;
    bool in_string = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

const SettingsRecord* member(const SettingsRecord& record, const char* key)
{
    if (!record.is_object())
        return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// A stored value of another JSON type than expected counts as missing, so the default applies.
QString string_or(const SettingsRecord& record, const char* key, const QString& fallback)
{
    const SettingsRecord* value = member(record, key);
    return value && value->is_string() ? qs(value->get<std::string>()) : fallback;
}

// Off: false, any zero, null, "". On: true, any other number, a non-empty string. Arrays and
// objects count as missing.
bool truth_or(const SettingsRecord& record, const char* key, bool fallback)
{
    const SettingsRecord* value = member(record, key);
    if (!value)
        return fallback;
    switch (value->type()) {
    case SettingsRecord::value_t::null:
        return false;
    case SettingsRecord::value_t::boolean:
        return value->get<bool>();
    case SettingsRecord::value_t::number_integer:
        return value->get<std::int64_t>() != 0;
    case SettingsRecord::value_t::number_unsigned:
        return value->get<std::uint64_t>() != 0;
    case SettingsRecord::value_t::number_float:
        return value->get<double>() != 0.0;
    case SettingsRecord::value_t::string:
        return !value->get_ref<const std::string&>().empty();
    default:
        return fallback;
    }
}

double real_or(const SettingsRecord& record, const char* key, double fallback)
{
    const SettingsRecord* value = member(record, key);
    if (!value || !value->is_number())
        return fallback;
    const double real = value->get<double>();
    // The parser refuses overflowing literals, but a record built in code may still hold infinity.
    return std::isfinite(real) ? real : fallback;
}

// Any JSON number; a real is cut toward zero and held inside int64 so no conversion overflows.
std::int64_t integer_or(const SettingsRecord& record, const char* key, std::int64_t fallback)
{
    const SettingsRecord* value = member(record, key);
    if (!value || !value->is_number())
        return fallback;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (value->is_number_unsigned()) {
        const std::uint64_t u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    const double real = std::trunc(value->get<double>());
    if (std::isnan(real))
        return fallback;
    // 2^63 is exactly representable; anything at or above it would overflow the cast.
    if (real >= 9223372036854775808.0)
        return max;
    if (real <= static_cast<double>(min))
        return min;
    return static_cast<std::int64_t>(real);
}

// A string stays, a number becomes its JSON text; anything else counts as missing.
QString text_or(const SettingsRecord& record, const char* key, const QString& fallback)
{
    const SettingsRecord* value = member(record, key);
    if (!value)
        return fallback;
    switch (value->type()) {
    case SettingsRecord::value_t::string:
        return qs(value->get<std::string>());
    case SettingsRecord::value_t::number_integer:
        return QString::number(value->get<std::int64_t>());
    case SettingsRecord::value_t::number_unsigned:
        return QString::number(value->get<std::uint64_t>());
    case SettingsRecord::value_t::number_float:
        return qs(json_text::format_real(value->get<double>()));
    default:
        return fallback;
    }
}

}  // namespace

const QString& SETTINGS_PATH()
{
    static const QString path = QDir::toNativeSeparators(
        QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Roaming/%1/settings_ui_opt.json").arg(APP_VENDOR)));
    return path;
}

void ensure_dirs(const QString& path)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw std::runtime_error(us(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(dir))));
}

SettingsRecord load_settings(const QString& path)
{
    // A pipe or a device in the file's place must not hold up the start of the program.
    const FileBytes file = read_regular_file(path, MAX_SETTINGS_BYTES);
    if (file.status != FileReadStatus::ok)
        return SettingsRecord::object();
    return parse_settings(file.bytes);
}

SettingsRecord parse_settings(const QByteArray& bytes)
{
    // The parser would skip a byte-order mark by itself; a file that has one counts as unreadable.
    if (bytes.startsWith("\xEF\xBB\xBF") || !is_valid_utf8(bytes) || nested_deeper_than(bytes, MAX_SETTINGS_DEPTH))
        return SettingsRecord::object();
    SettingsRecord record = SettingsRecord::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return SettingsRecord::object();
    return record;
}

std::string format_settings(const SettingsRecord& data)
{
    return json_text::write(data, json_text::Style{json_text::Escape::Utf8, LINE_END});
}

void save_settings(const SettingsRecord& data, const QString& path)
{
    const auto fail_with = [&](const QString& reason) {
        throw std::runtime_error(
            us(QStringLiteral("无法写入文件：%1（%2）").arg(QDir::toNativeSeparators(path), reason)));
    };
    const std::string bytes = format_settings(data);
    // Checked before anything changes on disk: the reader would refuse such a file and reset
    // every setting at the next start.
    if (static_cast<qint64>(bytes.size()) > MAX_SETTINGS_BYTES)
        fail_with(QStringLiteral("内容超过 64 MiB"));
    ensure_dirs(path);
    // A temporary file renamed over the old one: an interrupted save leaves the previous file whole.
    QSaveFile file(path);
    const auto fail = [&] { fail_with(file.errorString()); };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
        file.cancelWriting();
        fail();
    }
    if (!file.commit())
        fail();
}

QString default_outdir()
{
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::current().absoluteFilePath(QStringLiteral("output"))));
}

SettingsValues initial_values(const SettingsRecord& record)
{
    SettingsValues v;
    // The first start's values that depend on the program's tables and the working folder.
    v.prompt_default = QString::fromUtf8(DEFAULT_PROMPT);
    const QString fallback_name = default_template_name();
    v.neg_template = fallback_name;
    v.outdir = default_outdir();
    v.preview_geometry = QString::fromUtf8(DEFAULT_PREVIEW_GEOMETRY);

    for (const SettingsField& field : SETTINGS_FIELDS) {
        std::visit(
            [&](auto member) {
                auto& value = v.*member;
                using Value = std::remove_reference_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, QString>)
                    value = field.number_as_text ? text_or(record, field.key, value) : string_or(record, field.key, value);
                else if constexpr (std::is_same_v<Value, double>)
                    value = real_or(record, field.key, value);
                else if constexpr (std::is_same_v<Value, bool>)
                    value = truth_or(record, field.key, value);
                else
                    value = integer_or(record, field.key, value);
            },
            field.value);
    }

    // Only an exact template name survives; anything else falls back to the first row, and an
    // empty negative prompt takes the template's text.
    if (!template_text(v.neg_template))
        v.neg_template = fallback_name;
    if (v.neg.isEmpty())
        v.neg = template_text(v.neg_template).value_or(QString());
    return v;
}

SettingsRecord make_settings_record(const SettingsValues& values)
{
    SettingsRecord record = SettingsRecord::object();
    for (const SettingsField& field : SETTINGS_FIELDS) {
        std::visit(
            [&](auto member) {
                const auto& value = values.*member;
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, QString>)
                    record[field.key] = us(value);
                else
                    record[field.key] = value;
            },
            field.value);
    }
    return record;
}

}  // namespace vellumia
