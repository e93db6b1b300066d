/*
 * Runs an HTTP server on its own thread and lets a test script its answers. The test sets switches
 * under mutex_, and the route handlers, on the server's threads, read them under the same mutex
 * and record what arrived. The one condition variable carries news both ways: handlers announce
 * calls and downloads, and the test announces releases and shutdown. The hold and failure switches
 * are never turned off again, so a test needs a new object for a fresh start.
 */
#include "fake_ark.h"

#include "support/test_support.h"

#include <httplib.h>
#include <stdexcept>

namespace vellumia::test {

FakeArk::FakeArk() : server_(std::make_unique<httplib::Server>())
{
    server_->Post("/api/v3/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        // Parsing without exceptions records a malformed body as a discarded value instead of
        // throwing inside the handler.
        calls_.push_back({nlohmann::json::parse(req.body, nullptr, false), req.get_header_value("Authorization")});
        // Numbered under the same lock as the push, so call k is always calls_[k - 1], even when
        // calls arrive together.
        const int k = static_cast<int>(calls_.size());
        changed_.notify_all();
        // The wait gives up the mutex, so other calls and the setters go on meanwhile. Failure is
        // looked up only afterwards, so fail_call(k) still takes effect on a call already held.
        if (held_.count(k))
            changed_.wait(lock, [this] { return released_ || shutting_down_; });
        res.set_header("X-Request-Id", "rid-" + std::to_string(k));
        if (fail_all_ || failing_.count(k)) {
            res.status = 500;
            res.set_content(R"({"error":{"code":"InternalError","message":"call )" + std::to_string(k) +
                                R"( failed"}})",
                            "application/json");
            return;
        }
        const nlohmann::json answer = {{"data", {{{"url", base() + "/r/" + std::to_string(k) + ".jpeg"}}}}};
        res.set_content(answer.dump(), "application/json");
    });

    server_->Get(R"(/r/(\d+)\.jpeg)", [this](const httplib::Request& req, httplib::Response& res) {
        const int k = std::stoi(req.matches[1]);
        std::unique_lock lock(mutex_);
        if (!slow_) {
            res.set_content(result_bytes(k), "image/jpeg");
            return;
        }
        // The provider runs after this handler has returned and dropped its lock, so it takes its
        // own.
        res.set_chunked_content_provider("image/jpeg", [this](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            slow_started_ = true;
            changed_.notify_all();
            // An image's signature, then one byte every 50 ms: the transfer stays alive far longer
            // than any test waits.
            const std::string signature = png_bytes();
            // No write happens under the mutex: a client that reads slowly would otherwise block
            // every setter and the other handlers.
            lock.unlock();
            if (!sink.write(signature.data(), signature.size()))
                return false;
            lock.lock();
            while (!shutting_down_) {
                lock.unlock();
                const bool written = sink.write("x", 1);
                lock.lock();
                if (!written)
                    return false;
                changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return shutting_down_; });
            }
            // False breaks the transfer off, so the client never sees a complete body.
            return false;
        });
    });

    server_->Get(R"(/img/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        const std::string name = req.matches[1];
        probes_.push_back({req.method, name, req.get_header_value("Authorization")});
        // cpp-httplib sends HEAD requests to the GET handlers too, so the method is checked here;
        // a GET of a held name does not wait.
        if (req.method == "HEAD" && held_heads_.count(name)) {
            ++heads_waiting_;
            changed_.wait(lock, [this] { return heads_released_ || shutting_down_; });
            --heads_waiting_;
        }
        const auto found = image_status_.find(name);
        res.status = found == image_status_.end() ? 200 : found->second;
        if (res.status == 200)
            res.set_content("source image", "image/jpeg");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the fake Ark service cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, which would leave the
    // destructor joining a thread that never ends.
    if (!wait_until([this] { return server_->is_running(); })) {
        // Destroying a std::thread that is still joinable ends the program, and a throwing
        // constructor destroys its members.
        thread_.detach();
        throw std::runtime_error("the fake Ark service does not start");
    }
}

FakeArk::~FakeArk()
{
    {
        std::lock_guard lock(mutex_);
        // Must come before stop() and join(): a handler still waiting for its release would keep
        // the server's thread from ending.
        shutting_down_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeArk::base() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeArk::image_url(const std::string& name) const
{
    return base() + "/img/" + name;
}

std::string FakeArk::result_bytes(int k)
{
    return png_bytes("result-" + std::to_string(k));
}

void FakeArk::set_image_status(const std::string& name, int status)
{
    std::lock_guard lock(mutex_);
    image_status_[name] = status;
}

void FakeArk::fail_call(int k)
{
    std::lock_guard lock(mutex_);
    failing_.insert(k);
}

void FakeArk::fail_every_call()
{
    std::lock_guard lock(mutex_);
    fail_all_ = true;
}

void FakeArk::hold_call(int k)
{
    std::lock_guard lock(mutex_);
    held_.insert(k);
}

void FakeArk::release()
{
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void FakeArk::slow_results()
{
    std::lock_guard lock(mutex_);
    slow_ = true;
}

void FakeArk::hold_head(const std::string& name)
{
    std::lock_guard lock(mutex_);
    held_heads_.insert(name);
}

void FakeArk::release_heads()
{
    {
        std::lock_guard lock(mutex_);
        heads_released_ = true;
    }
    changed_.notify_all();
}

int FakeArk::heads_waiting() const
{
    std::lock_guard lock(mutex_);
    return heads_waiting_;
}

bool FakeArk::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool FakeArk::wait_for_slow_download(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return slow_started_; });
}

std::vector<FakeArk::Call> FakeArk::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeArk::Probe> FakeArk::probes() const
{
    std::lock_guard lock(mutex_);
    return probes_;
}

std::vector<std::int64_t> FakeArk::seeds() const
{
    std::vector<std::int64_t> out;
    // calls() locks and returns a copy. Taking the lock here as well would deadlock, as the mutex
    // is not recursive. A body without a seed gives -1.
    for (const Call& call : calls())
        out.push_back(call.body.value("seed", std::int64_t{-1}));
    return out;
}

}  // namespace vellumia::test
