#include "providers/volc_seededit/volc_seededit.h"

#include "common/fs_text.h"
#include "common/json_text.h"
#include "common/random_source.h"
#include "common/text_util.h"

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

#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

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

void write_json(std::string& out, const nlohmann::ordered_json& value)
{
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out += "null";
        break;
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Type::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    case Type::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    case Type::number_float:
        out += json_text::format_real(value.get<double>());
        break;
    case Type::string:
        json_text::append_string(out, value.get_ref<const std::string&>(), Escape::AsciiOnly);
        break;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ", ";
            first = false;
            write_json(out, element);
        }
        out += ']';
        break;
    }
    case Type::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            json_text::append_string(out, name, Escape::AsciiOnly);
            out += ": ";
            write_json(out, member);
        }
        out += '}';
        break;
    }
    case Type::binary: {
        // JSON has no bytes; they travel as an array of numbers.
        out += '[';
        bool first = true;
        for (const std::uint8_t byte : value.get_binary()) {
            if (!first)
                out += ", ";
            first = false;
            out += std::to_string(byte);
        }
        out += ']';
        break;
    }
    }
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

// Failure texts show answers with every member and with non-ASCII text as itself; one too deep to
// write out is shown as the text it came in.
std::string show_json(const nlohmann::ordered_json& value, const std::string& text)
{
    if (nested_deeper_than(value, MAX_SHOWN_DEPTH))
        return text;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

std::string decode_answer(const std::string& content_type, const std::string& body)
{
    const QByteArrayView bytes(body.data(), static_cast<qsizetype>(body.size()));
    QStringDecoder decoder;
    if (const auto charset = declared_charset(content_type))
        decoder = QStringDecoder(charset->c_str());
    if (!decoder.isValid()) {
        // No charset, or one Qt does not know: a byte-order mark decides, else UTF-8.
        decoder = QStringDecoder(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
    }
    const QString text = decoder.decode(bytes);
    return text.toStdString();
}

// Windows forbids these in file names; refusing them everywhere keeps output folders portable and
// keeps an answer from naming an alternate data stream ("a.png:x").
bool is_portable_extension(const std::string& ext)
{
    return std::none_of(ext.begin(), ext.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 ||
               std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    });
}

std::string file_error(const char* what, const std::string& path, int error)
{
    return file_error_text(what, path_from_utf8(path), std::error_code(error, std::generic_category()));
}

std::string join_path(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        return dir + name;
    return dir + PATH_SEPARATOR + name;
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
    : BASE_URL(resolve_endpoint()), api_key(resolve_key(api_key_)), timeout(timeout_)
{
}

void DoubaoSeedEditClient::set_abort_flag(std::shared_ptr<const std::atomic<bool>> abort)
{
    session.set_abort_flag(std::move(abort));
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
    std::string out;
    write_json(out, body);
    return out;
}

std::string parse_generate_answer(long status, const std::string& request_id, const std::string& content_type,
                                  const std::string& body)
{
    const std::string text = decode_answer(content_type, body);
    if (status >= 400) {
        auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            parsed = nlohmann::ordered_json{{"raw", text}};
        throw ClientError("[SeedEdit 调用失败] HTTP " + std::to_string(status) + "; rid=" + request_id +
                          "; body=" + show_json(parsed, text));
    }
    nlohmann::ordered_json answer;
    try {
        answer = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::exception& e) {
        throw ClientError(e.what());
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
    throw ClientError("响应不含 data[0].url：" + show_json(answer, text));
}

std::string DoubaoSeedEditClient::generate(const GenerateParams& params)
{
    if (!starts_with_http_scheme(params.image_url))
        throw ClientError("image_url 必须是 http/https 的公网直链。");
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = BASE_URL;
    request.headers = {"Authorization: Bearer " + api_key, "Content-Type: application/json", "Accept: application/json",
                       "Expect:"};
    request.body = build_generate_body(params);
    request.timeout_s = timeout;
    const HttpResult result = session.perform(request);
    if (!result.ok())
        throw ClientError(result.error);
    return parse_generate_answer(result.answer.status, result.answer.header("X-Request-Id").value_or(""),
                                 result.answer.header("Content-Type").value_or(""), result.body);
}

std::string DoubaoSeedEditClient::download(const std::string& url, const std::string& save_dir,
                                           std::optional<std::string> filename_stem)
{
    std::error_code made;
    fs::create_directories(path_from_utf8(save_dir), made);
    if (made)
        throw ClientError(file_error_text("cannot create directories", path_from_utf8(save_dir), made));
    std::string ext = _guess_ext(url).value_or(".png");
    if (!is_portable_extension(ext))
        ext = ".png";
    std::string stem;
    if (filename_stem && !filename_stem->empty()) {
        stem = *filename_stem;
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        stem = "seededit_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "_" +
               _rand(6);
    }
    const std::string path = join_path(save_dir, stem + ext);
    // The body goes to a temporary file first, so a transfer that breaks off never leaves a
    // truncated image under the result's name.
    const std::string temp_path = path + "." + _rand(6) + ".part";

    // The key goes to the service's own origin only; libcurl drops it on a redirect elsewhere.
    const auto service = url_origin(BASE_URL);
    const auto target = url_origin(url);
    HttpRequest request;
    request.url = url;
    if (service && target && *service == *target)
        request.headers.push_back("Authorization: Bearer " + api_key);
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Accept: application/json");
    request.timeout_s = timeout;

    std::ofstream file;
    bool created = false;
    std::optional<std::string> write_failure;
    const auto create = [&] {
        if (created)
            return true;
        errno = 0;
        file.open(path_from_utf8(temp_path), std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            write_failure = file_error("cannot create file", temp_path, errno ? errno : EIO);
            return false;
        }
        created = true;
        return true;
    };
    request.on_body = [&](const HttpAnswer& answer, std::string_view piece) {
        // An error page is read and dropped so the connection stays usable; it makes no file.
        if (answer.status >= 400)
            return true;
        if (piece.empty())
            return true;
        if (!create())
            return false;
        errno = 0;
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!file) {
            write_failure = file_error("cannot write file", temp_path, errno ? errno : EIO);
            return false;
        }
        return true;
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
    if (write_failure) {
        discard();
        throw ClientError(*write_failure);
    }
    if (result.answer.status >= 400) {
        discard();
        const long status = result.answer.status;
        const std::string reason = result.answer.reason.empty() ? standard_reason_phrase(status) : result.answer.reason;
        throw ClientError("下载失败：HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "：" +
                          url);
    }
    if (!result.ok()) {
        discard();
        throw ClientError(result.error);
    }
    // An empty body still makes an (empty) file.
    if (!create()) {
        discard();
        throw ClientError(*write_failure);
    }
    errno = 0;
    file.close();
    if (file.fail()) {
        const std::string failure = file_error("cannot write file", temp_path, errno ? errno : EIO);
        discard();
        throw ClientError(failure);
    }
    std::error_code error;
    fs::rename(path_from_utf8(temp_path), path_from_utf8(path), error);
    if (error) {
        const std::string failure =
            file_error_text("cannot rename file", path_from_utf8(temp_path), path_from_utf8(path), error);
        discard();
        throw ClientError(failure);
    }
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
