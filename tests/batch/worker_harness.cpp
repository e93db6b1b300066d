#include "worker_harness.h"
#include "support/test_support.h"

#include "batch/batch_log.h"
#include "providers/volc_seededit/seededit_services.h"

#include <QDir>
#include <chrono>

namespace vellumia::test {

WorkerHooks Recorder::hooks()
{
    // The worker calls these on its own threads; run_posted() hands the events to the test.
    const auto post = [this](std::string event) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(event));
    };
    WorkerHooks hooks;
    // The worker reports one event at a time, so the log needs no lock of its own.
    hooks.event = [post, log = std::make_shared<BatchLog>()](const BatchEvent& event) {
        for (const LogLine& line : log->lines(event))
            post("log:" + without_elapsed(line.text));
    };
    hooks.set_status = [post](const std::string& status) { post("status:" + status); };
    hooks.tick_progress = [post] { post("tick"); };
    hooks.show_image_preview = [post](const std::string& path) { post("preview:" + path); };
    return hooks;
}

std::size_t Recorder::posted_count() const
{
    std::lock_guard lock(mutex_);
    return posted_.size();
}

std::vector<std::string> Recorder::posted() const
{
    std::lock_guard lock(mutex_);
    return posted_;
}

void Recorder::run_posted()
{
    std::lock_guard lock(mutex_);
    for (; run_ < posted_.size(); ++run_)
        events.push_back(posted_[run_]);
}

std::vector<std::string> Recorder::log_lines() const
{
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (e.rfind("log:", 0) == 0)
            out.push_back(e.substr(4));
    return out;
}

std::vector<std::string> Recorder::previews() const
{
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (e.rfind("preview:", 0) == 0)
            out.push_back(e.substr(8));
    return out;
}

int Recorder::ticks() const
{
    int n = 0;
    for (const std::string& e : events)
        n += e == "tick" ? 1 : 0;
    return n;
}

BatchRun::BatchRun(BatchJob job, Recorder& recorder, int head_timeout, int client_timeout)
{
    control.pause_event = std::make_shared<WaitableFlag>(true);
    control.stop_event = std::make_shared<WaitableFlag>(false);
    control.closing = std::make_shared<std::atomic<bool>>(false);
    control.abort = std::make_shared<std::atomic<bool>>(false);
    control.services = seededit_services();
    control.head_timeout = head_timeout;
    control.client_timeout = client_timeout;
    thread_ = std::thread([this, job = std::move(job), hooks = recorder.hooks(), control = control] {
        run_worker(job, hooks, control);
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    });
}

BatchRun::~BatchRun()
{
    if (!thread_.joinable())
        return;
    close();
    thread_.join();
}

void BatchRun::stop()
{
    control.stop_event->set();
    control.pause_event->set();
}

void BatchRun::abort()
{
    control.abort->store(true);
    stop();
}

void BatchRun::close()
{
    control.abort->store(true);
    control.closing->store(true);
    control.stop_event->set();
    control.pause_event->set();
}

bool BatchRun::join(int timeout_ms)
{
    {
        std::unique_lock lock(mutex_);
        if (!ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; }))
            return false;
    }
    thread_.join();
    return true;
}

BatchJob make_job(const std::vector<std::string>& urls, std::int64_t count, const QString& outdir)
{
    BatchJob job;
    job.key = "ark-test-key-0123456789abcdefghijklmnop";
    job.urls = urls;
    job.prompt_default = "replace the background";
    job.strength = 0.5;
    job.wm = false;
    job.outdir = outdir.toStdString();
    job.count = count;
    return job;
}

std::vector<std::string> result_files(const QString& dir)
{
    std::vector<std::string> out;
    for (const QString& name : QDir(dir).entryList({"seededit_*"}, QDir::Files, QDir::Name))
        out.push_back(name.toStdString());
    return out;
}

}  // namespace vellumia::test
