#pragma once

#include "core/edit_service.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vellumia {

// The HEAD probe of an input URL: a standalone request outside the client's session, so none of
// the client's headers (and never the API key) goes to the image's host. Redirects are followed;
// `timeout_s` bounds connecting and each wait for data; `user_agent` is sent as given.

HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s = 15,
                      std::shared_ptr<const std::atomic<bool>> abort = nullptr);
// The same, ended early by whichever of `aborts` becomes true first.
HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s,
                      const std::vector<std::shared_ptr<const std::atomic<bool>>>& aborts);

}  // namespace vellumia
