/*
 * Builds edit requests, sends them to a running StandIn and takes its answers apart. A test
 * usually passes the dump of edit_body to post_edit, gets the link out with result_url_of, and
 * hands it to fetch and then decode. Nothing is shared between calls: post_edit and fetch each
 * make a client of their own, so each call opens a new connection, which matters to tests that
 * count connections.
 */
#pragma once

// Plain HTTP calls against a StandIn, for its own tests.
#include "stand_in/stand_in.h"
#include "support/test_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QImage>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vellumia::test {

inline constexpr const char* SEEDEDIT_MODEL = "doubao-seededit-3-0-i2i-250628";

inline nlohmann::json edit_body(const std::string& image_url, const std::string& prompt = "把背景换成海滩",
                                std::optional<int> seed = 42)
{
    nlohmann::json body = {{"model", SEEDEDIT_MODEL}, {"prompt", prompt},     {"image", image_url},
                           {"response_format", "url"}, {"watermark", true}, {"strength", 0.6}};
    // With nullopt the member is left out altogether, which is different from sending null or -1.
    if (seed)
        body["seed"] = *seed;
    return body;
}

inline httplib::Headers bearer(const std::string& key = stand_in::DEMO_API_KEY)
{
    return {{"Authorization", "Bearer " + key}};
}

inline httplib::Result post_edit(const stand_in::StandIn& stand_in, const std::string& body,
                                 const httplib::Headers& headers = bearer())
{
    httplib::Client client(stand_in.api_base());
    return client.Post(stand_in::GENERATIONS_PATH, headers, body, "application/json");
}

// The origin and the target (path and query, escapes untouched) of an http URL.
inline std::pair<std::string, std::string> split_url(const std::string& url)
{
    const auto path = url.find('/', url.find("://") + 3);
    return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

inline httplib::Result fetch(const std::string& url, const httplib::Headers& headers = {})
{
    const auto [origin, target] = split_url(url);
    httplib::Client client(origin);
    // The target is already escaped; encoding it again could alter a signed query.
    client.set_url_encode(false);
    return client.Get(target, headers);
}

// Bytes that are no readable picture give a null image.
inline QImage decode(const std::string& bytes)
{
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
}

// The result URL of a successful edit call, or "" (with a test failure) when there is none.
inline std::string result_url_of(const httplib::Result& answer)
{
    // An answer that never came has no status, so it is reported as -1 with the transport error.
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "edit call failed: " << (answer ? answer->status : -1) << " "
                      << (answer ? answer->body : httplib::to_string(answer.error()));
        return "";
    }
    return nlohmann::json::parse(answer->body)["data"][0]["url"].get<std::string>();
}

}  // namespace vellumia::test
