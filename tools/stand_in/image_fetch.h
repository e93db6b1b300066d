#pragma once

#include <optional>
#include <string>

namespace vellumia::stand_in {

struct HttpUrl {
    std::string scheme;  // "http" or "https", lower-cased
    std::string host;    // without the brackets of an IPv6 literal
    int port = 0;
    std::string target;  // path and query as written, "/" when the URL has none
};

// An http(s) URL (scheme in any case) split into its parts; absent for anything else.
std::optional<HttpUrl> parse_http_url(const std::string& url);

// 127.0.0.0/8, "localhost" and ::1: the only hosts the stand-in fetches from, so that it can
// never be made to reach beyond this machine.
bool is_loopback_host(const std::string& host);

// Undoes %XX escapes once; a "%" without two hex digits after it stays as it is.
std::string percent_decode(const std::string& text);

struct FetchedImage {
    std::string bytes;
    std::string error;  // empty on success: why the image could not be had
};

// GETs an image from a loopback URL, following up to five redirects that stay on loopback.
FetchedImage fetch_loopback_image(const std::string& url);

}  // namespace vellumia::stand_in
