#pragma once

#include "core/limits.h"
#include "core/edit_service.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vellumia {

class CurlSession;

// The HEAD probe of an input URL: a standalone request outside the client's session, so none of
// the client's headers (and never the API key) goes to the image's host. Redirects are followed;
// `timeout_s` bounds connecting and each wait for data; `user_agent` is sent as given.

HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s = limits::HEAD_TIMEOUT_S,
                      std::shared_ptr<const std::atomic<bool>> abort = nullptr);
// The same, ended early by whichever of `aborts` becomes true first.
HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s,
                      const std::vector<std::shared_ptr<const std::atomic<bool>>>& aborts);

// Probes one after another through one session of their own, which keeps its connections open
// per origin: a far image host costs its handshakes once, not once per URL. It carries no header
// of the client's and no cookies. Not for two threads at once.
class HeadProbeSession : public ProbeSession {
public:
    // Throws std::runtime_error when libcurl cannot be initialised.
    HeadProbeSession(const std::string& user_agent, int timeout_s,
                     const std::vector<std::shared_ptr<const std::atomic<bool>>>& aborts);
    ~HeadProbeSession() override;

    HeadResult probe(const std::string& url) override;

private:
    std::unique_ptr<CurlSession> session_;
    int timeout_s_;
};

}  // namespace vellumia
