#include "providers/volc_seededit/volc_seededit.h"

#include "core/constants.h"
#include "core/failure_text.h"
#include "core/fs_text.h"
#include "core/gbk.h"
#include "core/image_format.h"
#include "core/json_text.h"
#include "core/part_files.h"
#include "core/random_source.h"
#include "core/result_names.h"
#include "providers/volc_seededit/data_url_body.h"
#include "core/text_util.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace vellumia {
namespace {

namespace fs = std::filesystem;
using json_text::Escape;

constexpr const char* MODEL = "doubao-seededit-3-0-i2i-250628";
constexpr const char* ENDPOINT_PATH = "/api/v3/images/generations";

// What a batch needs to know of a failed transfer to decide on another attempt.
FailedAttempt attempt_of(const HttpResult& result)
{
    FailedAttempt attempt;
    attempt.http_status = static_cast<int>(result.answer.status);
    attempt.transport = result.transport;
    attempt.request_sent = result.request_sent;
    // A whole answer that the client refuses (a bad body, too large) is no passing failure.
    if (result.ok() && attempt.http_status < 400)
        attempt.transport = TransportFailure::Other;
    return attempt;
}

bool starts_with_http_scheme(const std::string& url)
{
    const std::string head = ascii_lower(std::string_view(url).substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

std::string resolve_endpoint()
{
    // Without the HTTP layer there is no client at all; say so before anything else.
    if (const auto failure = ensure_curl_global_init())
        throw ClientError(*failure);
    std::string base = trim_text(qEnvironmentVariable("ARK_BASE_URL").toStdString());
    if (base.empty())
        base = VELLUMIA_ARK_BASE_URL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + ENDPOINT_PATH;
}

std::string resolve_key(const std::optional<std::string>& given)
{
    const std::string raw = given && !given->empty() ? *given : qEnvironmentVariable("ARK_API_KEY").toStdString();
    std::string key = trim_text(raw);
    if (key.empty())
        throw ClientError("未配置 Ark API Key。请传入 api_key 或设置环境变量 ARK_API_KEY。");
    return key;
}

// dump() recurses once per level, and the parser does not; an answer nested this deep comes from
// no real service and would exhaust the stack.
constexpr std::size_t MAX_SHOWN_DEPTH = 256;

bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit)
{
    std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const auto& child : *node)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// Writes a string as nlohmann's compact dump does (only what JSON requires escaped), in pieces cut
// at character boundaries, so that a long string costs no more than the part that is kept.
void quote_string(BoundedQuote& out, std::string_view text)
{
    constexpr std::size_t PIECE = 1024;
    out.add('"');
    std::string piece;
    for (std::size_t at = 0; at < text.size() && !out.full();) {
        std::size_t end = std::min(text.size(), at + PIECE);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        piece.clear();
        json_text::append_string(piece, text.substr(at, end - at), Escape::Utf8);
        out.add(std::string_view(piece).substr(1, piece.size() - 2));
        at = end;
    }
    out.add('"');
}

// nlohmann's compact dump with non-ASCII text as itself, written only as far as the quotation
// keeps it. The caller has made sure that the value is not nested too deep for the recursion.
void quote_json(BoundedQuote& out, const nlohmann::ordered_json& value)
{
    if (out.full())
        return;
    if (value.is_object()) {
        out.add('{');
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (out.full())
                return;
            if (!first)
                out.add(',');
            first = false;
            quote_string(out, name);
            out.add(':');
            quote_json(out, member);
        }
        out.add('}');
    } else if (value.is_array()) {
        out.add('[');
        bool first = true;
        for (const auto& element : value) {
            if (out.full())
                return;
            if (!first)
                out.add(',');
            first = false;
            quote_json(out, element);
        }
        out.add(']');
    } else if (value.is_string()) {
        quote_string(out, value.get_ref<const std::string&>());
    } else {
        out.add(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

// Failure texts show answers with every member and with non-ASCII text as itself, cut after
// QUOTED_CHARACTERS characters; one too deep to write out is shown as the text it came in.
// `total` is the answer's size in bytes.
std::string show_json(const nlohmann::ordered_json& value, const std::string& text, std::string_view secret,
                      std::size_t total)
{
    if (nested_deeper_than(value, MAX_SHOWN_DEPTH))
        return bounded_quote(text, secret, total);
    BoundedQuote out(secret);
    quote_json(out, value);
    return out.finish(total);
}

// An answer that is no JSON, shown as the object {"raw": text} would be.
std::string show_raw(const std::string& text, std::string_view secret, std::size_t total)
{
    BoundedQuote out(secret);
    out.add(R"({"raw":)");
    quote_string(out, text);
    out.add('}');
    return out.finish(total);
}

// What a UTF-8 decoder takes unchanged: well-formed sequences, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (bytes.size() - i < length || byte(i + 1) < low || byte(i + 1) > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> declared_charset(const std::string& content_type)
{
    std::string_view rest(content_type);
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        std::string param = trim_text(std::string(rest.substr(0, semicolon)));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        if (!ascii_lower(param).starts_with("charset="))
            continue;
        std::string value = trim_text(param.substr(8));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

// The answer as UTF-8 text: the body itself, not copied, when it already is that (the usual case),
// else `decoded` holding the text.
const std::string& decode_answer(const std::string& content_type, const std::string& body, std::string& decoded)
{
    const auto charset = declared_charset(content_type);
    const std::string lower = charset ? ascii_lower(*charset) : std::string("utf-8");
    if ((lower == "utf-8" || lower == "utf8") && !body.starts_with("\xEF\xBB\xBF") && is_valid_utf8(body))
        return body;
    const QByteArrayView bytes(body.data(), static_cast<qsizetype>(body.size()));
    // GBK through the one decoding that also works with a Qt without ICU; an answer that is not
    // quite GBK takes the lenient road below, as any other character set does.
    if (charset && is_gbk_name(QByteArrayView(lower))) {
        if (const auto text = decode_gbk(bytes)) {
            decoded = text->toStdString();
            return decoded;
        }
    }
    QStringDecoder decoder;
    if (charset)
        decoder = QStringDecoder(charset->c_str());
    if (!decoder.isValid()) {
        // No charset, or one Qt does not know: a byte-order mark decides, else UTF-8.
        decoder = QStringDecoder(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
    }
    decoded = QString(decoder.decode(bytes)).toStdString();
    return decoded;
}

std::string file_error(const char* what, const std::string& path, int error)
{
    return file_error_text(what, path_from_utf8(path), std::error_code(error, std::generic_category()));
}

// Extension rule of the last path component: from its last dot on, when something other than
// dots stands before that dot.
std::optional<std::string> extension_of(std::string_view component)
{
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    if (component.substr(0, dot).find_first_not_of('.') == std::string_view::npos)
        return std::nullopt;
    return std::string(component.substr(dot));
}

std::optional<std::string> guess_media_type(const std::string& cut)
{
    if (ascii_lower(std::string_view(cut).substr(0, 5)) == "data:") {
        const std::string_view rest = std::string_view(cut).substr(5);
        const auto comma = rest.find(',');
        if (comma == std::string_view::npos)
            return std::nullopt;
        const auto semicolon = rest.substr(0, comma).find(';');
        return std::string(rest.substr(0, semicolon == std::string_view::npos ? comma : semicolon));
    }
    const auto slash = cut.rfind('/');
    const auto ext =
        extension_of(slash == std::string::npos ? std::string_view(cut) : std::string_view(cut).substr(slash + 1));
    if (!ext)
        return std::nullopt;
    const std::string lower = ascii_lower(*ext);
    if (lower == ".jpg" || lower == ".jpeg" || lower == ".jpe")
        return "image/jpeg";
    if (lower == ".png")
        return "image/png";
    return std::nullopt;
}

} // namespace

DoubaoSeedEditClient::DoubaoSeedEditClient(std::optional<std::string> api_key_, int timeout_)
    : BASE_URL(resolve_endpoint()), api_key(resolve_key(api_key_)), timeout(timeout_), session(APP_USER_AGENT)
{
}

void DoubaoSeedEditClient::set_abort_flag(std::shared_ptr<const std::atomic<bool>> abort)
{
    session.set_abort_flag(std::move(abort));
}

void DoubaoSeedEditClient::add_abort_flag(std::shared_ptr<const std::atomic<bool>> abort)
{
    session.add_abort_flag(std::move(abort));
}

std::string build_generate_body(const DoubaoSeedEditClient::GenerateParams& params)
{
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = MODEL;
    body["prompt"] = params.prompt;
    body["image"] = params.image_url;
    body["response_format"] = "url";
    body["watermark"] = params.watermark;
    if (params.strength)
        body["strength"] = *params.strength;
    if (params.negative_prompt && !params.negative_prompt->empty())
        body["negative_prompt"] = *params.negative_prompt;
    if (params.seed)
        body["seed"] = *params.seed;
    if (params.size && !params.size->empty())
        body["size"] = *params.size;
    if (params.mask_url && !params.mask_url->empty())
        body["mask"] = *params.mask_url;
    if (!params.extra.is_null()) {
        if (!params.extra.is_object())
            throw ClientError("extra 必须是 JSON 对象。");
        // ordered_json keeps a replaced member in its place and appends new ones.
        for (const auto& [name, value] : params.extra.items())
            body[name] = value;
    }
    try {
        return json_text::write(body, json_text::REQUEST_BODY);
    } catch (const json_text::NonFiniteNumber&) {
        throw ClientError("请求参数含 NaN 或无穷大，JSON 无法表示。");
    }
}

std::string parse_generate_answer(long status, const std::string& request_id, const std::string& content_type,
                                  const std::string& body, std::string_view secret)
{
    std::string decoded;
    const std::string& text = decode_answer(content_type, body, decoded);
    if (status >= 400) {
        const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        throw ClientError("[SeedEdit 调用失败] HTTP " + std::to_string(status) +
                          "; rid=" + bounded_quote(request_id, secret) + "; body=" +
                          (parsed.is_discarded() ? show_raw(text, secret, body.size())
                                                 : show_json(parsed, text, secret, body.size())));
    }
    nlohmann::ordered_json answer;
    try {
        answer = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::exception& e) {
        // The reader's text can quote a long stretch of the answer.
        throw ClientError(bounded_quote(e.what(), secret, body.size()));
    }
    // A "url" that is there but is no string fails here too: there is nothing to download.
    if (answer.is_object()) {
        const auto data = answer.find("data");
        if (data != answer.end() && data->is_array() && !data->empty() && data->front().is_object()) {
            const auto url = data->front().find("url");
            if (url != data->front().end() && url->is_string())
                return url->get<std::string>();
        }
    }
    throw ClientError("响应不含 data[0].url：" + show_json(answer, text, secret, body.size()));
}

std::string DoubaoSeedEditClient::generate(const GenerateParams& params)
{
    if (!starts_with_http_scheme(params.image_url))
        throw ClientError("image_url 必须是 http/https 的公网直链。");
    HttpRequest request;
    request.body = build_generate_body(params);
    return post_edit(request);
}

std::string DoubaoSeedEditClient::generate_streamed(const GenerateParams& params, std::optional<StreamedPicture> image,
                                                    std::optional<StreamedPicture> mask)
{
    if (!image && !starts_with_http_scheme(params.image_url))
        throw ClientError("image_url 必须是 http/https 的公网直链。");
    std::optional<DataUrlBody> body;
    try {
        body.emplace(params, std::move(image), std::move(mask));
    } catch (const DataUrlBodyError& e) {
        throw ClientError(e.what());
    }
    HttpRequest request;
    HttpRequest::BodySource source;
    source.size = body->size();
    source.read = [&](char* buffer, std::size_t max) -> std::int64_t {
        const std::size_t n = body->read(buffer, max);
        return n == 0 && body->failed() ? -1 : static_cast<std::int64_t>(n);
    };
    source.seek = [&](std::uint64_t offset) { return body->seek(offset); };
    request.body_source = std::move(source);
    try {
        return post_edit(request);
    } catch (const ClientError& e) {
        // A file that went short while it was sent is the file's fault, not the service's.
        if (body->failed())
            throw ClientError(body->error());
        throw;
    }
}

std::string DoubaoSeedEditClient::post_edit(HttpRequest& request)
{
    request.method = HttpRequest::Method::Post;
    request.url = BASE_URL;
    request.headers = {"Authorization: Bearer " + api_key, "Content-Type: application/json", "Accept: application/json",
                       "Expect:"};
    request.timeout_s = timeout;
    request.max_body_bytes = MAX_ANSWER_BYTES;
    const HttpResult result = session.perform(request);
    if (result.too_large)
        throw ClientError("响应过大（超过 4 MiB）", attempt_of(result));
    if (!result.ok())
        throw ClientError(bounded_quote(result.error, api_key), attempt_of(result));
    try {
        return parse_generate_answer(result.answer.status, result.answer.header("X-Request-Id").value_or(""),
                                     result.answer.header("Content-Type").value_or(""), result.body, api_key);
    } catch (const ClientError& e) {
        throw ClientError(e.what(), attempt_of(result), result.answer.header("Retry-After"));
    }
}

std::string DoubaoSeedEditClient::download(const std::string& url, const std::string& save_dir,
                                           std::optional<std::string> filename_stem, bool keep_existing)
{
    std::error_code made;
    fs::create_directories(path_from_utf8(save_dir), made);
    if (made)
        throw ClientError(file_error_text("cannot create directories", path_from_utf8(save_dir), made));
    // The URL names the file type only with an image's extension; otherwise the bytes decide, so
    // that an answer cannot choose a name such as "x.sh" or one with a path in it.
    std::optional<std::string> ext = _guess_ext(url);
    if (ext && !is_image_extension(*ext))
        ext.reset();
    std::string stem;
    if (filename_stem && !filename_stem->empty()) {
        stem = *filename_stem;
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        stem = "seededit_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "_" +
               _rand(6);
    }
    // The body goes to a temporary file first, so a transfer that breaks off, or bytes that are no
    // image, never leave a file under a result's name.
    const std::string temp_path = join_path(save_dir, stem + "." + _rand(6) + ".part");
    const std::string shown_url = bounded_quote(url, api_key);

    // The key goes to the service's own origin only; libcurl drops it on a redirect elsewhere.
    const auto service = url_origin(BASE_URL);
    const auto target = url_origin(url);
    HttpRequest request;
    request.url = url;
    if (service && target && *service == *target)
        request.headers.push_back("Authorization: Bearer " + api_key);
    request.headers.push_back("Accept: application/json");
    request.timeout_s = timeout;
    request.max_body_bytes = MAX_RESULT_BYTES;

    std::ofstream file;
    // Held until the file is renamed or removed, so that a batch starting meanwhile leaves it be.
    std::optional<PartFileLock> part_lock;
    bool created = false;
    std::optional<std::string> write_failure;
    std::string leading;  // the first bytes, held until they show the format
    std::optional<ImageFormat> format;
    bool not_image = false;
    std::uint64_t dropped = 0;
    const auto write = [&](std::string_view bytes) {
        if (!created) {
            part_lock.emplace(temp_path);
            created = true;  // the lock made the file: whatever happens next, it is removed
            errno = 0;
            file.open(path_from_utf8(temp_path), std::ios::binary | std::ios::trunc);
            if (!file.is_open()) {
                write_failure = file_error("cannot create file", temp_path, errno ? errno : EIO);
                return false;
            }
        }
        errno = 0;
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            write_failure = file_error("cannot write file", temp_path, errno ? errno : EIO);
            return false;
        }
        return true;
    };
    const auto sniff = [&] {
        format = sniff_image_format(leading);
        if (!format) {
            not_image = true;
            return false;
        }
        const bool written = write(leading);
        leading.clear();
        return written;
    };
    request.on_body = [&](const HttpAnswer& answer, std::string_view piece) {
        // Any other answer makes no file. A short error page is read and dropped so that the
        // connection stays usable; a long one is not worth reading.
        constexpr std::uint64_t MAX_DROPPED_BYTES = 64 * 1024;
        if (answer.status < 200 || answer.status > 299) {
            dropped += piece.size();
            return dropped <= MAX_DROPPED_BYTES;
        }
        if (piece.empty())
            return true;
        if (format)
            return write(piece);
        leading.append(piece);
        return leading.size() < IMAGE_SIGNATURE_BYTES || sniff();
    };
    const HttpResult result = session.perform(request);

    const auto discard = [&] {
        if (file.is_open())
            file.close();
        if (created) {
            std::error_code ignored;
            fs::remove(path_from_utf8(temp_path), ignored);
        }
    };
    const auto fail = [&](const std::string& text) {
        discard();
        throw ClientError(text, attempt_of(result), result.answer.header("Retry-After"));
    };
    if (write_failure)
        fail(*write_failure);
    const long status = result.answer.status;
    // No Content and Reset Content have no body, and a part of an image (never asked for) is no
    // image; a redirect that names no place to go and 304 end here too.
    const bool success_status = status >= 200 && status <= 299 && status != 204 && status != 205 && status != 206;
    if (status >= 400 || (result.ok() && !success_status)) {
        const std::string reason = result.answer.reason.empty() ? standard_reason_phrase(status) : result.answer.reason;
        fail("下载失败：HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + bounded_quote(reason, api_key)) +
             "：" + shown_url);
    }
    if (result.too_large)
        fail("下载的内容过大（超过 256 MiB）：" + shown_url);
    if (not_image)
        fail("下载的内容不是图片：" + shown_url);
    if (!result.ok())
        fail(bounded_quote(result.error, api_key));
    // A body shorter than the longest signature, or none at all.
    if (!format && !sniff()) {
        if (write_failure)
            fail(*write_failure);
        fail("下载的内容不是图片：" + shown_url);
    }
    errno = 0;
    file.close();
    if (file.fail())
        fail(file_error("cannot write file", temp_path, errno ? errno : EIO));
    const std::string final_ext = ext ? *ext : std::string(image_format_extension(*format));
    if (keep_existing) {
        try {
            return move_into_free_name(temp_path, save_dir, stem, final_ext);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    const std::string path = join_path(save_dir, stem + final_ext);
    std::error_code error;
    fs::rename(path_from_utf8(temp_path), path_from_utf8(path), error);
    if (error)
        fail(file_error_text("cannot rename file", path_from_utf8(temp_path), path_from_utf8(path), error));
    return path;
}

std::string DoubaoSeedEditClient::_rand(int n)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < n; ++i)
        out += alphabet[random_int(0, 35)];
    return out;
}

std::optional<std::string> DoubaoSeedEditClient::_guess_ext(const std::string& url)
{
    const std::string cut = url.substr(0, url.find('?'));
    const auto separator = cut.find_last_of("/\\");
    const std::string_view component =
        separator == std::string::npos ? std::string_view(cut) : std::string_view(cut).substr(separator + 1);
    if (const auto ext = extension_of(component))
        return QString::fromStdString(*ext).toLower().toStdString();
    const auto type = guess_media_type(cut);
    if (type == "image/jpeg")
        return ".jpg";
    if (type == "image/png")
        return ".png";
    return std::nullopt;
}

} // namespace vellumia
