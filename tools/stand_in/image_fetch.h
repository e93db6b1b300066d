#pragma once

#include <cstddef>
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

// Whether `text` begins with "data:" (any case), as an image given inline does.
bool is_data_url(const std::string& text);

// The picture inside "data:image/{png|jpeg};base64,{data}" as the service takes it: the media
// type in lower case, strict padded base64, at most MAX_DATA_URL_IMAGE_BYTES once decoded, and
// bytes that begin as the declared format does. `error` says which rule failed.
inline constexpr std::size_t MAX_DATA_URL_IMAGE_BYTES = 10u * 1024 * 1024;
FetchedImage decode_image_data_url(const std::string& url);

}  // namespace vellumia::stand_in
