/*
 * Runs an HTTP server on a loopback port in its own thread and answers the client under test from
 * state that the test scripts. The handlers run on the server's threads and share that state with
 * the test thread under mutex_, while changed_ wakes whoever waits for a call, a release or the
 * shutdown. A test sets failures and holds, lets the client run, then reads back copies of the
 * recorded requests. The constructor returns once the server is running, and the destructor wakes
 * the waiting handlers before it stops and joins.
 */
#include "support/fake_ark.h"

#include "support/test_support.h"

#include <httplib.h>
#include <stdexcept>

namespace vellumia::test {

FakeArk::FakeArk() : server_(std::make_unique<httplib::Server>())
{
    server_->Post("/api/v3/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
        // The lock is kept for the whole handler except inside wait_for, which gives it up, so a
        // held edit does not block the setters or other requests.
        std::unique_lock lock(mutex_);
        record(req);
        // Counted before the refusal check, so a refused call uses up a number too: if the first
        // call is refused, the next one is k = 2. The notification wakes wait_for_edits() before
        // any hold begins.
        const int k = static_cast<int>(++edit_count_);
        changed_.notify_all();
        for (const std::string& marker : refused_markers_) {
            if (req.body.find(marker) != std::string::npos) {
                res.status = 400;
                res.set_content(R"({"error": {"message": "refused by the test"}})", "application/json");
                return;
            }
        }
        // Bounded, so that a test failing with an edit held cannot hang the batch it waits for.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held(k) || shutting_down_; });
        res.set_header("X-Request-Id", "rid-" + std::to_string(k));
        // Read after the hold, so fail_edit(k) still takes effect while call k is waiting.
        if (fail_all_ || failing_.count(k)) {
            res.status = 500;
            res.set_content(R"({"error":{"code":"InternalError","message":"call )" + std::to_string(k) +
                                R"( failed"}})",
                            "application/json");
            return;
        }
        // With the default extension, the second call gets a URL ending in /r/2.jpeg, which the
        // route below maps back to result_bytes(2).
        const nlohmann::json answer = {
            {"data", {{{"url", base() + "/r/" + std::to_string(k) + "." + result_extension_}}}}};
        res.set_content(answer.dump(), "application/json");
    });

    server_->Get(R"(/r/(\d+)\.\w+)", [this](const httplib::Request& req, httplib::Response& res) {
        const int k = std::stoi(req.matches[1]);
        std::unique_lock lock(mutex_);
        record(req);
        if (!slow_) {
            res.set_content(result_bytes(k), "image/jpeg");
            return;
        }
        // The provider runs after this handler has returned and released its lock, so it takes the
        // mutex itself.
        res.set_chunked_content_provider("image/jpeg", [this](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            slow_started_ = true;
            changed_.notify_all();
            // An image's signature, then one byte every 50 ms: the transfer stays alive far longer
            // than any test waits.
            const std::string signature = png_bytes();
            // Writing can block on the client's socket, so the mutex is released around each write
            // and taken again before shutting_down_ is read.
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
            // Returning false aborts the transfer, so a slow result never arrives complete; the
            // loop ends only at shutdown or when the client has gone.
            return false;
        });
    });

    server_->Get(R"(/img/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        const std::string name = req.matches[1];
        record(req);
        // httplib sends HEAD requests to the GET handlers too, hence the check of the method.
        // Unlike an edit's hold, this wait has no time limit and ends only through release_heads()
        // or the destructor.
        if (req.method == "HEAD" && held_heads_.count(name)) {
            ++heads_waiting_;
            changed_.wait(lock, [this] { return heads_released_ || shutting_down_; });
            --heads_waiting_;
        }
        // A name without a set status answers 200; another status is sent without a body.
        const auto found = image_status_.find(name);
        res.status = found == image_status_.end() ? 200 : found->second;
        if (res.status == 200)
            res.set_content("source image", "image/jpeg");
    });

    // Idle connections close soon, so that stopping the server never waits long for them.
    server_->set_keep_alive_timeout(1);
    // Binding happens before the thread starts, so port_ is fixed before any handler can call
    // base(), and it can be read without the lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the fake Ark service cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, which would leave the
    // destructor joining a thread that never ends.
    if (!wait_until([this] { return server_->is_running(); })) {
        thread_.detach();
        throw std::runtime_error("the fake Ark service does not start");
    }
}

FakeArk::~FakeArk()
{
    {
        // The flag must be set and announced before stop() and join(): the server's loop waits for
        // its handlers to finish, and a held HEAD would otherwise never return.
        std::lock_guard lock(mutex_);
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

int FakeArk::port() const
{
    return port_;
}

std::string FakeArk::image_url(const std::string& name) const
{
    return base() + "/img/" + name;
}

// Depends on k alone, so a test can compare a saved file with the expected bytes without asking
// the server.
std::string FakeArk::result_bytes(int k)
{
    return png_bytes("result-" + std::to_string(k));
}

void FakeArk::record(const httplib::Request& req)
{
    // A request without an Authorization header is recorded with an empty string.
    requests_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization")});
}

bool FakeArk::held(int k) const
{
    return hold_all_ || held_.count(k) > 0;
}

void FakeArk::name_results(const std::string& extension)
{
    std::lock_guard lock(mutex_);
    result_extension_ = extension;
}

void FakeArk::set_image_status(const std::string& name, int status)
{
    std::lock_guard lock(mutex_);
    image_status_[name] = status;
}

void FakeArk::fail_edit(int k)
{
    std::lock_guard lock(mutex_);
    failing_.insert(k);
}

void FakeArk::fail_every_edit()
{
    std::lock_guard lock(mutex_);
    fail_all_ = true;
}

void FakeArk::refuse_edits_naming(const std::string& marker)
{
    std::lock_guard lock(mutex_);
    refused_markers_.push_back(marker);
}

void FakeArk::hold_edit(int k)
{
    std::lock_guard lock(mutex_);
    held_.insert(k);
}

void FakeArk::hold_edits()
{
    std::lock_guard lock(mutex_);
    hold_all_ = true;
}

void FakeArk::release_edits()
{
    {
        std::lock_guard lock(mutex_);
        // Also drops holds on calls that have not arrived: after hold_edit(5) and a release, call
        // 5 goes straight through unless it is held again.
        held_.clear();
        hold_all_ = false;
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
        // Never reset, so after the first release a later hold_head() no longer makes a HEAD wait.
        heads_released_ = true;
    }
    changed_.notify_all();
}

int FakeArk::heads_waiting() const
{
    std::lock_guard lock(mutex_);
    return heads_waiting_;
}

bool FakeArk::wait_for_edits(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The count is cumulative, so this returns at once when n calls have already arrived.
    return changed_.wait_for(lock, timeout, [&] { return edit_count_ >= n; });
}

bool FakeArk::wait_for_slow_download(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return slow_started_; });
}

std::vector<FakeArk::Request> FakeArk::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeArk::Edit> FakeArk::edits() const
{
    std::vector<Edit> out;
    for (const Request& r : requests()) {
        // Parsing without exceptions turns a malformed body into a discarded JSON value, so the
        // call still keeps its place in the list.
        if (r.method == "POST")
            out.push_back({nlohmann::json::parse(r.body, nullptr, false), r.authorization});
    }
    return out;
}

std::vector<nlohmann::json> FakeArk::edit_bodies() const
{
    std::vector<nlohmann::json> out;
    for (const Edit& edit : edits())
        out.push_back(edit.body);
    return out;
}

std::vector<FakeArk::Probe> FakeArk::probes() const
{
    static const std::string prefix = "/img/";
    std::vector<Probe> out;
    for (const Request& r : requests()) {
        // A path /img/a.png yields the name a.png; paths without the prefix are skipped.
        if (r.path.compare(0, prefix.size(), prefix) == 0)
            out.push_back({r.method, r.path.substr(prefix.size()), r.authorization});
    }
    return out;
}

std::vector<std::int64_t> FakeArk::seeds() const
{
    std::vector<std::int64_t> out;
    // An edit whose object has no seed gives -1, which keeps the positions in step with edits(). A
    // body that is not a JSON object makes value() throw.
    for (const Edit& edit : edits())
        out.push_back(edit.body.value("seed", std::int64_t{-1}));
    return out;
}

}  // namespace vellumia::test
