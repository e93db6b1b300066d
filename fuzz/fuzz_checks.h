#pragma once

// How each fuzz target turns its bytes into the inputs of the code under test, and what it demands
// of the outcome beyond "no crash". The targets abort on a complaint; the regression test replays
// the kept inputs through the same functions with ordinary assertions, so both read an input alike.

#include "core/negative_prompt_templates.h"
#include "core/settings.h"
#include "core/done_set.h"
#include "core/json_text.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "core/result_names.h"
#include "batch/retry_policy.h"
#include "core/text_lists.h"
#include "core/failure_text.h"
#include "core/text_util.h"
#include "net/curl_session.h"
#include "providers/volc_seededit/volc_seededit.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vellumia::fuzz {

// Empty when the outcome is acceptable, else what was wrong with it.
using Complaint = std::string;
using Check = Complaint (*)(std::string_view input);

namespace detail {

inline QByteArray bytes_of(std::string_view input)
{
    return QByteArray(input.data(), static_cast<qsizetype>(input.size()));
}

inline bool is_utf8(std::string_view text)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

// Hands out the input line by line (LF only, so a CR stays in the text), then the rest whole.
class Lines {
public:
    explicit Lines(std::string_view input) : rest_(input) {}

    std::string next()
    {
        const auto end = rest_.find('\n');
        const std::string line(rest_.substr(0, end));
        rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
        return line;
    }
    std::string rest() const { return std::string(rest_); }

private:
    std::string_view rest_;
};

template <typename Number> std::optional<Number> number_of(const std::string& text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

inline bool starts_with_scheme(const QString& url)
{
    const QByteArray head = url.left(8).toLatin1().toLower();
    return head.startsWith("http://") || head.startsWith("https://");
}

inline bool is_url_separator(QChar c)
{
    return c.isSpace() || c == u',' || c == u';';
}

inline std::string blanks_trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

inline Complaint compare_values(const SettingsValues& a, const SettingsValues& b)
{
    Complaint out;
    const auto field = [&](bool same, const char* name) {
        if (!same)
            out += std::string(out.empty() ? "" : ", ") + name;
    };
    field(a.url_input == b.url_input, "url_input");
    field(a.prompt_txt == b.prompt_txt, "prompt_txt");
    field(a.mask_url == b.mask_url, "mask_url");
    field(a.prompt_default == b.prompt_default, "prompt_default");
    field(a.neg == b.neg, "neg");
    field(a.neg_template == b.neg_template, "neg_template");
    field(a.strength == b.strength && std::signbit(a.strength) == std::signbit(b.strength), "strength");
    field(a.watermark == b.watermark, "watermark");
    field(a.outdir == b.outdir, "outdir");
    field(a.count == b.count, "count");
    field(a.auto_preview == b.auto_preview, "auto_preview");
    field(a.preview_geometry == b.preview_geometry, "preview_geometry");
    field(a.concurrency == b.concurrency, "concurrency");
    field(a.retries == b.retries, "retries");
    field(a.skip_done == b.skip_done, "skip_done");
    field(a.name_by_input == b.name_by_input, "name_by_input");
    field(a.window_geometry == b.window_geometry, "window_geometry");
    return out;
}

}  // namespace detail

// The settings file's bytes: load_settings' parsing, then the conversion of every key; what
// Start would write from the converted values must read back as the same values.
inline Complaint check_settings(std::string_view input)
{
    const SettingsRecord record = parse_settings(detail::bytes_of(input));
    if (!record.is_object())
        return "parse_settings gave no object";
    const SettingsValues values = initial_values(record);
    if (!template_text(values.neg_template))
        return "neg_template is no template name: " + us(values.neg_template);
    if (!std::isfinite(values.strength))
        return "strength is not finite";
    const std::string written = format_settings(make_settings_record(values));
    const SettingsRecord reread = parse_settings(detail::bytes_of(written));
    if (reread.size() != make_settings_record(SettingsValues{}).size())
        return "the written form does not read back whole: " + written;
    const Complaint changed = detail::compare_values(values, initial_values(reread));
    if (!changed.empty())
        return "written and read back, these changed: " + changed + "\n" + written;
    return {};
}

// A text list file's bytes: decoding and splitting as read_lines does them.
inline Complaint check_text_lists(std::string_view input)
{
    const QByteArray bytes = detail::bytes_of(input);
    QStringList items;
    try {
        items = decode_lines(bytes);
    } catch (const TextListError& e) {
        if (std::string_view(e.what()) != "无法读取文本（已尝试 utf-8 / gbk）")
            return std::string("unexpected failure text: ") + e.what();
        return {};
    }
    if (bytes.contains('\0'))
        return "bytes holding NUL were read as text";
    if (items.size() > bytes.count('\n') + bytes.count('\r') + 1)
        return "more items than lines";
    for (const QString& item : items) {
        if (item.isEmpty())
            return "an empty item";
        if (item.contains(u'\n') || item.contains(u'\r'))
            return "an item holds a line break: " + us(item);
        if (trim_text(item) != item)
            return "an item is not trimmed: " + us(item);
    }
    return {};
}

// The URL field's text. A leading NUL byte makes the rest raw UTF-16 code units (little-endian),
// so that lone surrogates, which a text field can hold, reach the splitter too; otherwise UTF-8.
inline QString url_field_of(std::string_view input)
{
    if (input.empty() || input.front() != '\0')
        return qs(std::string(input));
    QString text;
    for (std::size_t i = 1; i + 1 < input.size(); i += 2) {
        const auto low = static_cast<unsigned char>(input[i]);
        const auto high = static_cast<unsigned char>(input[i + 1]);
        text.append(QChar(static_cast<char16_t>(low | (high << 8))));
    }
    return text;
}

// Every URL found stands in the field in order, between separators, whole and with its scheme.
inline Complaint check_split_urls(std::string_view input)
{
    const QString field = url_field_of(input);
    qsizetype from = 0;
    for (const QString& url : split_urls(field)) {
        if (!detail::starts_with_scheme(url))
            return "a piece without an http(s) scheme: " + us(url);
        if (std::any_of(url.begin(), url.end(), detail::is_url_separator))
            return "a piece holds a separator: " + us(url);
        // The same text may also stand inside a longer piece ("xhttps://a" before "https://a").
        const auto whole_piece_at = [&](qsizetype at) {
            const qsizetype end = at + url.size();
            return (at == 0 || detail::is_url_separator(field.at(at - 1))) &&
                   (end == field.size() || detail::is_url_separator(field.at(end)));
        };
        qsizetype at = field.indexOf(url, from);
        while (at >= 0 && !whole_piece_at(at))
            at = field.indexOf(url, at + 1);
        if (at < 0)
            return "a piece does not stand whole in the field after the one before it: " + us(url);
        from = at + url.size();
    }
    return {};
}

// An extension is a dot and what follows it in the last path component (lower-cased), or one
// of the two that a data URL's media type gives.
inline Complaint check_guess_ext(std::string_view input)
{
    const std::string url(input);
    const auto ext = DoubaoSeedEditClient::_guess_ext(url);
    if (!ext)
        return {};
    if (ext->empty() || ext->front() != '.')
        return "an extension without its dot: " + *ext;
    if (ext->find_first_of("/\\?") != std::string::npos)
        return "an extension reaches across a separator or into the query: " + *ext;
    const bool ascii = std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && *ext != ".jpg" && *ext != ".png") {
        std::string cut = url.substr(0, url.find('?'));
        std::transform(cut.begin(), cut.end(), cut.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (!cut.ends_with(*ext))
            return "the extension is not the end of the URL before its query: " + *ext;
    }
    return {};
}

// One answer to the edit call, laid out like an HTTP message: the status code on the first line,
// "Name: value" header lines up to an empty line, then the body.
struct ServiceAnswer {
    long status = 200;
    HttpAnswer head;
    std::string body;
};

inline ServiceAnswer service_answer_of(std::string_view input)
{
    detail::Lines lines(input);
    ServiceAnswer answer;
    std::string status = lines.next();
    if (status.ends_with('\r'))
        status.pop_back();
    answer.status = detail::number_of<long>(status).value_or(200);
    answer.head.status = answer.status;
    for (;;) {
        std::string line = lines.next();
        if (line.ends_with('\r'))
            line.pop_back();
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            answer.head.headers.emplace_back(detail::blanks_trimmed(std::string_view(line).substr(0, colon)),
                                             detail::blanks_trimmed(std::string_view(line).substr(colon + 1)));
    }
    answer.body = lines.rest();
    return answer;
}

// generate's reading of an answer: a URL below 400, else one of its failure texts.
inline Complaint check_generate_answer(std::string_view input)
{
    const ServiceAnswer answer = service_answer_of(input);
    // libcurl fails a transfer whose headers hold a NUL byte, so such an answer never gets here.
    for (const auto& [name, value] : answer.head.headers) {
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return {};
    }
    const std::string request_id = answer.head.header("X-Request-Id").value_or("");
    const std::string content_type = answer.head.header("Content-Type").value_or("");
    try {
        (void)parse_generate_answer(answer.status, request_id, content_type, answer.body);
    } catch (const ClientError& e) {
        const std::string_view text = e.what();
        // Two quotations at most (the request id and the answer), each cut with its size behind it.
        constexpr std::size_t MOST_BYTES = 2 * (4 * QUOTED_CHARACTERS + 64) + 64;
        if (text.size() > MOST_BYTES)
            return "a failure text of " + std::to_string(text.size()) + " bytes";
        if (answer.status >= 400) {
            const std::string head = "[SeedEdit 调用失败] HTTP " + std::to_string(answer.status) +
                                     "; rid=" + bounded_quote(request_id) + "; body=";
            return text.starts_with(head) ? Complaint() : "unexpected failure text: " + std::string(text);
        }
        if (text.starts_with("响应不含 data[0].url：") || text.starts_with("[json.exception."))
            return {};
        return "unexpected failure text: " + std::string(text);
    }
    if (answer.status >= 400)
        return "a URL from an answer with status " + std::to_string(answer.status);
    return {};
}

// The edit call's parameters, one per line: image URL, prompt, negative prompt, size, mask URL,
// strength, seed, watermark ("1" for on); the rest is `extra` as JSON text.
inline DoubaoSeedEditClient::GenerateParams generate_params_of(std::string_view input)
{
    detail::Lines lines(input);
    DoubaoSeedEditClient::GenerateParams params;
    params.image_url = lines.next();
    params.prompt = lines.next();
    params.negative_prompt = lines.next();
    params.size = lines.next();
    params.mask_url = lines.next();
    // Callers pass a finite strength; the form never makes another.
    const auto strength = detail::number_of<double>(lines.next());
    params.strength = strength && std::isfinite(*strength) ? strength : std::nullopt;
    params.seed = detail::number_of<std::int64_t>(lines.next());
    params.watermark = lines.next() == "1";
    const std::string extra = lines.rest();
    // `extra` is the program's own, never read from outside; a depth that only a hostile
    // caller would build is left out rather than reported.
    int deepest = 0;
    const nlohmann::ordered_json::parser_callback_t depth = [&](int d, nlohmann::ordered_json::parse_event_t,
                                                                nlohmann::ordered_json&) {
        deepest = std::max(deepest, d);
        return true;
    };
    auto parsed = nlohmann::ordered_json::parse(extra, depth, false);
    if (!parsed.is_discarded() && deepest <= 64)
        params.extra = std::move(parsed);
    return params;
}

// The body is plain ASCII JSON, its first five members in their order, and it holds every given
// text and every member of `extra` unchanged.
inline Complaint check_generate_body(std::string_view input)
{
    const DoubaoSeedEditClient::GenerateParams params = generate_params_of(input);
    std::string body;
    try {
        body = build_generate_body(params);
    } catch (const ClientError& e) {
        if (params.extra.is_object())
            return std::string("an object extra was refused: ") + e.what();
        return std::string_view(e.what()) == "extra 必须是 JSON 对象。"
                   ? Complaint()
                   : std::string("unexpected failure text: ") + e.what();
    }
    if (!params.extra.is_null() && !params.extra.is_object())
        return "an extra that is no object was taken";
    if (!std::all_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return "the body is not printable ASCII: " + body;
    const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!parsed.is_object())
        return "the body is no JSON object: " + body;
    const char* const first[] = {"model", "prompt", "image", "response_format", "watermark"};
    auto member = parsed.begin();
    for (const char* name : first) {
        if (member == parsed.end() || member.key() != name)
            return std::string("member ") + name + " is not in its place: " + body;
        ++member;
    }
    const auto carries = [&](const char* name, const std::string& text) {
        if ((params.extra.is_object() && params.extra.contains(name)) || !detail::is_utf8(text))
            return true;
        return parsed.at(name) == text;
    };
    if (!carries("prompt", params.prompt) || !carries("image", params.image_url))
        return "the prompt or the image URL changed on the way: " + body;
    if (params.extra.is_object()) {
        for (const auto& [name, value] : params.extra.items()) {
            if (!parsed.contains(name) || parsed.at(name) != value)
                return "extra member " + name + " changed on the way: " + body;
        }
    }
    return {};
}

// A results manifest's bytes through the done set's reader and the rows reader. Then manifests that
// the writer makes from the input's lines, read back whole and cut at a point the input picks: every
// row whose line end lies before the cut counts, and nothing else; the rows reader gives back every
// field as written and counts a cut row as left out.
inline Complaint check_manifest_reader(std::string_view input)
{
    DoneSet done("fuzz-folder-never-read");
    static_cast<void>(done.parse(input));
    static_cast<void>(rows_to_retry(parse_manifest_rows(input, "fuzz.csv").rows));

    detail::Lines lines(input);
    std::string bytes = "\xEF\xBB\xBF" + csv_record(manifest_header());
    const std::size_t header_end = bytes.size();
    std::vector<std::size_t> row_ends;  // of the rows that name a plain file
    std::vector<std::size_t> all_ends;
    std::vector<std::vector<std::string>> written;
    for (std::int64_t n = 1; n <= 6; ++n) {
        // A hostile manifest is any text, so the fields are written as they come, file names too.
        const std::string url = lines.next();
        const std::string prompt = lines.next();
        const std::string negative_prompt = lines.next();
        const std::string mask_url = lines.next();
        const std::string name = lines.next();
        const std::string error = n == 6 ? lines.rest() : std::string();
        written.push_back({"2026-12-18T17:40:02.512+08:00", "2026-12-18T17:40:01.997+08:00", "1", url,
                           std::to_string(n), "6", "0", prompt, negative_prompt,
                           json_text::format_real(static_cast<double>(n) / 7.0), "false", mask_url, "成功", name,
                           error});
        bytes += csv_record(written.back());
        all_ends.push_back(bytes.size());
        // Only a name the program itself writes counts, a plain one of a result's shape.
        if (!name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
            name.find('\0') == std::string::npos && is_result_file_name(name))
            row_ends.push_back(bytes.size());
    }
    const std::size_t cut = input.size() % (bytes.size() + 1);
    for (const std::size_t end : {bytes.size(), cut}) {
        const auto error = done.parse(std::string_view(bytes).substr(0, end));
        if (end < header_end) {
            if (done.size() != 0)
                return "rows read from a cut header";
            continue;
        }
        if (error)
            return "the writer's manifest was refused: " + *error;
        const auto expected =
            static_cast<std::size_t>(std::count_if(row_ends.begin(), row_ends.end(), [&](std::size_t e) { return e <= end; }));
        if (done.size() != expected)
            return "read " + std::to_string(done.size()) + " rows of " + std::to_string(expected) + " cut at " +
                   std::to_string(end);

        const ManifestRows rows = parse_manifest_rows(std::string_view(bytes).substr(0, end), "fuzz.csv");
        if (rows.error)
            return "the rows reader refused the writer's manifest: " + *rows.error;
        const auto whole =
            static_cast<std::size_t>(std::count_if(all_ends.begin(), all_ends.end(), [&](std::size_t e) { return e <= end; }));
        const bool at_row_end = end == header_end || std::find(all_ends.begin(), all_ends.end(), end) != all_ends.end();
        if (rows.rows.size() != whole || rows.last_cut == at_row_end || rows.left_out != (at_row_end ? 0u : 1u))
            return "the rows reader read " + std::to_string(rows.rows.size()) + " rows of " + std::to_string(whole) +
                   " cut at " + std::to_string(end);
        for (std::size_t i = 0; i < whole; ++i) {
            const ManifestEntry& e = rows.rows[i];
            const std::vector<std::string>& w = written[i];
            if (e.record != i + 2 || e.url != w[3] || e.variant != static_cast<std::int64_t>(i) + 1 || e.prompt != w[7] ||
                e.negative_prompt != w[8] || e.strength_text != w[9] || e.mask_url != w[11] || e.file != w[13] ||
                e.error != w[14])
                return "row " + std::to_string(i + 1) + " read back otherwise than written";
        }
    }
    return {};
}

// A Retry-After value, and a backoff from numbers the input picks: every wait lies in its range,
// and delta seconds always read.
inline Complaint check_retry_after(std::string_view input)
{
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797627600));
    const auto wait = parse_retry_after(input, now);
    if (wait && (wait->count() < 0 || *wait > RETRY_AFTER_MAX))
        return "a Retry-After wait of " + std::to_string(wait->count()) + " ms";
    const std::string trimmed = detail::blanks_trimmed(input);
    if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string::npos && !wait)
        return "delta seconds not read";

    int retry = 0;
    double unit = 0.0;
    std::memcpy(&retry, input.data(), std::min(input.size(), sizeof retry));
    if (input.size() > sizeof retry)
        std::memcpy(&unit, input.data() + sizeof retry, std::min(input.size() - sizeof retry, sizeof unit));
    const auto backoff = backoff_delay(retry, unit);
    if (backoff < BACKOFF_FIRST / 2 || backoff > BACKOFF_MAX)
        return "a backoff of " + std::to_string(backoff.count()) + " ms";
    return {};
}

struct Target {
    const char* name;  // also the folder of its kept inputs
    Check check;
};

inline constexpr Target TARGETS[] = {
    {"fuzz_settings", check_settings},
    {"fuzz_text_lists", check_text_lists},
    {"fuzz_split_urls", check_split_urls},
    {"fuzz_guess_ext", check_guess_ext},
    {"fuzz_generate_answer", check_generate_answer},
    {"fuzz_generate_body", check_generate_body},
    {"fuzz_manifest_reader", check_manifest_reader},
    {"fuzz_retry_after", check_retry_after},
};

// Runs a check so that an exception of any kind is a complaint too.
inline Complaint run_check(Check check, std::string_view input)
{
    try {
        return check(input);
    } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
    } catch (...) {
        return "threw something that is no std::exception";
    }
}

}  // namespace vellumia::fuzz
