/*
 * Turns an image reference into bytes, either by an HTTP GET limited to loopback hosts or by
 * decoding a base64 data URL. fetch_loopback_image loops over redirects: each turn parses the
 * current URL, checks its host, sends the request, and then either finishes or resolves the
 * Location into the next URL. A redirect target therefore passes the same parsing and host check
 * as the first URL. Refused input and failed requests come back as error text beside empty bytes.
 */
#include "stand_in/image_fetch.h"

#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif  // on Windows httplib.h has brought in ws2tcpip.h

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vellumia::stand_in {

namespace {

// Counts redirects followed, not requests: with 5, the fetch loop sends at most 6 GETs, and a
// redirect in the sixth answer ends in an error.
constexpr int MAX_REDIRECTS = 5;

std::string lower(std::string text)
{
    // tolower is undefined for negative char values, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<int> parse_port(const std::string& text)
{
    const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // all_of holds for an empty string, hence the separate test. Five digits at most keep stoi
    // within 99999, so it cannot throw; leading zeros pass, and "00080" is 80.
    if (text.empty() || text.size() > 5 || !digits)
        return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

std::string origin_of(const HttpUrl& url)
{
    const bool v6 = url.host.find(':') != std::string::npos;
    return url.scheme + "://" + (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

// A Location may be absolute or relative to the origin of the URL it answers.
std::string resolve(const HttpUrl& base, const std::string& location)
{
    if (location.find("://") != std::string::npos)
        return location;
    if (!location.empty() && location[0] == '/')
        return origin_of(base) + location;
    // The query is cut first because it may hold slashes of its own. From "/a/b.png?v=1", the
    // location "c.png" leads to "/a/c.png".
    const std::string path = base.target.substr(0, base.target.find('?'));
    return origin_of(base) + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(const std::string& url)
{
    const auto sep = url.find("://");
    if (sep == std::string::npos)
        return std::nullopt;
    HttpUrl out;
    out.scheme = lower(url.substr(0, sep));
    if (out.scheme != "http" && out.scheme != "https")
        return std::nullopt;
    const std::string rest = url.substr(sep + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authority_end);
    std::string target = authority_end == std::string::npos ? "" : rest.substr(authority_end);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target[0] != '/')
        target = "/" + target;
    out.target = target;

    // Host and port follow the last @; a user name and password before it are dropped and not
    // sent.
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string port_text;
    // An IPv6 literal needs its own branch, as its colons would be taken for the port's:
    // "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        out.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port_text = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return std::nullopt;
    if (port_text.empty()) {
        out.port = out.scheme == "https" ? 443 : 80;
    } else if (const auto port = parse_port(port_text)) {
        out.port = *port;
    } else {
        return std::nullopt;
    }
    return out;
}

// Judges the text alone, without a name lookup: another name is refused even if it would resolve
// to 127.0.0.1.
bool is_loopback_host(const std::string& host)
{
    const std::string name = lower(host);
    if (name == "localhost" || name == "localhost.")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof(v6)) == 0;
    return false;
}

// Malformed escapes are copied as they stand, and a plus sign stays a plus: "%41%zz" becomes
// "A%zz".
std::string percent_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Together with the loop's own increment this steps over all three characters of
                // the escape.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

FetchedImage fetch_loopback_image(const std::string& url)
{
    std::string current = url;
    for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
        const auto parsed = parse_http_url(current);
        if (!parsed)
            return {"", "not an http(s) URL: " + current};
        if (!is_loopback_host(parsed->host))
            return {"", "the stand-in fetches images only from loopback addresses (127.0.0.0/8, localhost, [::1]), "
                        "not from " + parsed->host};
        // "localhost" may resolve to ::1 first while test servers listen on 127.0.0.1 only.
        HttpUrl connect_to = *parsed;
        // The prefix test covers "localhost" and "localhost.", the only such names that
        // is_loopback_host lets through.
        if (lower(connect_to.host).rfind("localhost", 0) == 0)
            connect_to.host = "127.0.0.1";
        httplib::Client client(origin_of(connect_to));
        client.set_connection_timeout(5);
        client.set_read_timeout(15);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        // Only a cpp-httplib built with OpenSSL has this (and https at all).
        client.enable_server_certificate_verification(false);
#endif
        httplib::Headers headers;
        // The client now connects by address, so the name and port from the URL are put back for
        // the server to see.
        if (connect_to.host != parsed->host)
            headers.emplace("Host", parsed->host + ":" + std::to_string(parsed->port));
        auto res = client.Get(parsed->target, headers);
        if (!res)
            return {"", "cannot fetch " + current + ": " + httplib::to_string(res.error())};
        // httplib::Client follows no redirects by default, so the answer arrives here and the next
        // turn can check its target. A 3xx without a Location falls through to the status error.
        if (res->status >= 300 && res->status < 400 && res->has_header("Location")) {
            current = resolve(*parsed, res->get_header_value("Location"));
            continue;
        }
        if (res->status != 200)
            return {"", "fetching " + current + " gave HTTP " + std::to_string(res->status)};
        return {std::move(res->body), ""};
    }
    return {"", "too many redirects fetching " + url};
}

// Matches the scheme in upper or lower case, while decode_image_data_url compares its prefixes
// exactly; "DATA:image/png;base64," is a data URL here but an error there.
bool is_data_url(const std::string& text)
{
    if (text.size() < 5)
        return false;
    std::string head = text.substr(0, 5);
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "data:";
}

namespace {

// The equals sign yields -1 too, so the decoder must handle padding before calling this.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

// Checks the prefix, length and estimated size before decoding, then the exact size and the
// signature; each failure leaves bytes empty and error set.
FetchedImage decode_image_data_url(const std::string& url)
{
    FetchedImage out;
    struct Kind {
        const char* prefix;
        const char* signature;
        std::size_t signature_size;
    };
    static const Kind kinds[] = {
        {"data:image/png;base64,", "\x89PNG\r\n\x1a\n", 8},
        {"data:image/jpeg;base64,", "\xff\xd8\xff", 3},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
        if (url.compare(0, std::char_traits<char>::length(k.prefix), k.prefix) == 0)
            kind = &k;
    }
    if (!kind) {
        out.error = "a data URL must read data:image/png;base64,... or data:image/jpeg;base64,...";
        return out;
    }
    const std::size_t from = std::char_traits<char>::length(kind->prefix);
    const std::size_t length = url.size() - from;
    if (length == 0 || length % 4 != 0) {
        out.error = "the data URL's base64 is not padded to a multiple of four characters";
        return out;
    }
    // The estimate counts padding as data and can be up to 2 too high: 10 bytes take 16
    // characters, which reckon to 12. The exact size is tested after decoding.
    if (length / 4 * 3 > MAX_DATA_URL_IMAGE_BYTES + 2) {
        out.error = "the image in the data URL is larger than 10 MB";
        return out;
    }
    std::string& bytes = out.bytes;
    bytes.reserve(length / 4 * 3);
    for (std::size_t at = from; at < url.size(); at += 4) {
        const bool last = at + 4 == url.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = url[at + static_cast<std::size_t>(k)];
            // Padding may stand only in the last two places of the last group; once one "=" is
            // seen, another character there is refused, as in "QQ=A".
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            v[k] = padding ? -1 : base64_value(c);
            if (v[k] < 0) {
                out.bytes.clear();
                out.error = "the data URL holds a character that is no base64";
                return out;
            }
        }
        // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, or 0x4D616E, the bytes of
        // "Man". "TQ==" gives 0x4D0000 with padding 2, so only "M" is kept.
        const unsigned triple = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        bytes.push_back(static_cast<char>(triple >> 16 & 0xff));
        if (padding < 2)
            bytes.push_back(static_cast<char>(triple >> 8 & 0xff));
        if (padding < 1)
            bytes.push_back(static_cast<char>(triple & 0xff));
    }
    if (bytes.size() > MAX_DATA_URL_IMAGE_BYTES) {
        out.bytes.clear();
        out.error = "the image in the data URL is larger than 10 MB";
        return out;
    }
    // Data shorter than the signature compares unequal and is refused as well.
    if (bytes.compare(0, kind->signature_size, kind->signature, kind->signature_size) != 0) {
        out.bytes.clear();
        out.error = "the data URL's bytes are not the format it declares";
        return out;
    }
    return out;
}

}  // namespace vellumia::stand_in
