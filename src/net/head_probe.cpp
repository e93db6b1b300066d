/*
 * Sends HEAD requests and returns either the final status or a failure text, turning standard
 * exceptions into the latter. The free functions open a HeadProbeSession for one URL; a caller
 * with several keeps a session and calls probe repeatedly, sharing its connections and abort
 * flags.
 */
#include "net/head_probe.h"

#include "net/curl_session.h"

#include <exception>

namespace vellumia {

HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s,
                      std::shared_ptr<const std::atomic<bool>> abort)
{
    // A null abort still becomes a list entry; CurlSession::add_abort_flag drops it.
    return head_probe(url, user_agent, timeout_s, std::vector<std::shared_ptr<const std::atomic<bool>>>{std::move(abort)});
}

HeadResult head_probe(const std::string& url, const std::string& user_agent, int timeout_s,
                      const std::vector<std::shared_ptr<const std::atomic<bool>>>& aborts)
{
    // Needed although probe catches its own exceptions, because the session's constructor can
    // throw.
    try {
        // A session of its own: the client's session carries the API key.
        HeadProbeSession session(user_agent, timeout_s, aborts);
        return session.probe(url);
    } catch (const std::exception& e) {
        return HeadFailure{e.what()};
    }
}

HeadProbeSession::HeadProbeSession(const std::string& user_agent, int timeout_s,
                                   const std::vector<std::shared_ptr<const std::atomic<bool>>>& aborts)
    : session_(std::make_unique<CurlSession>(user_agent)), timeout_s_(timeout_s)
{
    for (const auto& abort : aborts)
        session_->add_abort_flag(abort);
}

// Defined here, where CurlSession is complete, as unique_ptr needs to delete it.
HeadProbeSession::~HeadProbeSession() = default;

HeadResult HeadProbeSession::probe(const std::string& url)
{
    try {
        HttpRequest request;
        request.method = HttpRequest::Method::Head;
        request.url = url;
        request.timeout_s = timeout_s_;
        request.follow_redirects = true;
        const HttpResult result = session_->perform(request);
        // Only transport counts as failure: a 404 is returned as HeadAnswer.
        if (!result.ok())
            return HeadFailure{result.error};
        return HeadAnswer{result.answer.status};
    } catch (const std::exception& e) {
        return HeadFailure{e.what()};
    }
}

} // namespace vellumia
