/*
 * Runs a batch on a thread of its own and carries its reports to the runner's thread. The worker's
 * hooks call post(), which appends to pending_ under its mutex and queues a call to the runner's
 * thread. There deliver() takes the whole list and emits a signal per event, passing over those
 * numbered for another batch. stop() and close() only set flags that the worker shares; waiting
 * for the thread is left to join_thread() and wait().
 */
#include "batch/batch_runner.h"

#include "batch/worker.h"

#include <QMetaObject>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vellumia {

namespace {

// A finished thread says so under this lock, so wait() needs no polling.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable ended;
};

EndSignal& end_signal()
{
    // One signal serves all runners, so a waiter woken by another runner's end tests its own
    // running_ again and sleeps on.
    static EndSignal signal;
    return signal;
}

} // namespace

BatchRunner::BatchRunner(BatchServices services, ThreadStarter start_thread, QObject* parent)
    : QObject(parent), services_(std::move(services)), start_thread_(std::move(start_thread))
{
    delivery_timer_.setSingleShot(true);
    connect(&delivery_timer_, &QTimer::timeout, this, &BatchRunner::deliver);
}

BatchRunner::~BatchRunner() { shutdown(); }

void BatchRunner::start(BatchJob job, Timeouts timeouts)
{
    if (running())
        throw std::logic_error("a batch is still running");
    // The previous thread has cleared running_ but may still be joinable, and assigning over a
    // joinable std::thread would terminate the program.
    join_thread();
    // Must come before batch_ changes: afterwards the old batch's last events would count as stale
    // and be dropped.
    deliver();

    // batch_ itself takes this number only once the thread has started, so a failed start leaves
    // it as it was. Events posted before then are not lost, as their delivery is queued to this
    // thread, which is still in start().
    const std::uint64_t batch = batch_ + 1;
    // A new flag for each batch, so an abort of the last one does not carry over.
    abort_ = std::make_shared<std::atomic<bool>>(false);

    WorkerControl control;
    control.pause_event = pause_event_;
    control.stop_event = stop_event_;
    control.abort = abort_;
    control.closing = closing_;
    control.services = services_;
    control.head_timeout = timeouts.head;
    control.client_timeout = timeouts.client;

    WorkerHooks hooks;
    hooks.event = [this, batch](const BatchEvent& event) { post(batch, Reported{event}); };
    hooks.set_status = [this, batch](const std::string& text) { post(batch, Status{QString::fromStdString(text)}); };
    hooks.tick_progress = [this, batch] { post(batch, Tick{}); };
    hooks.show_image_preview = [this, batch](const std::string& path) {
        post(batch, Saved{QString::fromStdString(path)});
    };
    in_flight_now_->store(0);
    hooks.in_flight = [this, batch, now = in_flight_now_](std::int64_t count) {
        now->store(count);
        post(batch, InFlight{count});
    };

    // Set before the thread exists. Set afterwards, it could overwrite the false of a batch that
    // had already ended, and running() would stay true.
    running_->store(true);
    try {
        std::function<void()> body = [this, batch, job = std::move(job), hooks = std::move(hooks),
                                      control = std::move(control)] {
            // An exception that left the thread's function would terminate the program.
            try {
                run_worker(job, hooks, control);
            } catch (const std::exception& e) {
                std::cerr << "vellumia: a batch ended by an exception: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "vellumia: a batch ended by an unknown exception\n";
            }
            // Queued before running_ is cleared, so idle() cannot find the batch ended while its
            // last event is still to be queued.
            post(batch, Ended{});
            // wait() tests running_ under this lock. Without it the change could fall between that
            // test and the sleep, and the wake-up would be missed.
            std::lock_guard lock(end_signal().mutex);
            running_->store(false);
            end_signal().ended.notify_all();
        };
        thread_ = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        // No thread will clear the flag now; left set, it would make each later start() throw.
        running_->store(false);
        throw;
    }
    batch_ = batch;
}

bool BatchRunner::stop()
{
    // Tested before the stop flag is set below: the first press finds it clear and returns false,
    // a second aborts and returns true, a third finds the abort already made and returns false.
    const bool abort_now = running() && stop_event_->is_set() && abort_ && !abort_->load();
    if (abort_now)
        abort_->store(true);
    // Stop first, so that a worker woken from a pause sees it at its next check.
    stop_event_->set();
    pause_event_->set();
    return abort_now;
}

void BatchRunner::close()
{
    // Null until the first batch is started.
    if (abort_)
        abort_->store(true);
    closing_->store(true);
    stop_event_->set();
    pause_event_->set();
}

void BatchRunner::shutdown()
{
    close();
    join_thread();
    // Cleared only after the join, because the worker can post until its thread ends.
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
}

bool BatchRunner::idle() const
{
    std::lock_guard lock(pending_mutex_);
    return !running() && pending_.empty() && !delivery_posted_;
}

bool BatchRunner::wait(int ms)
{
    std::unique_lock lock(end_signal().mutex);
    // A negative `ms` counts as 0, which tests once without sleeping. The result is the
    // predicate's last value, so a runner that never started gives true at once.
    return end_signal().ended.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)),
                                       [this] { return !running(); });
}

void BatchRunner::join_thread()
{
    if (thread_.joinable())
        thread_.join();
}

void BatchRunner::post(std::uint64_t batch, Event event)
{
    // A status and the batch's end go out at once: the run-control buttons set the status
    // directly, and one posted before a press must not show after it. The batch's start goes with
    // the status that follows it in one pass.
    const auto* reported = std::get_if<Reported>(&event);
    const bool urgent = std::holds_alternative<Status>(event) || std::holds_alternative<Ended>(event) ||
                        (reported && std::holds_alternative<BatchStart>(reported->event));
    bool first = false;
    bool now = false;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.emplace_back(batch, std::move(event));
        // The first event since the last pass queues a call, and so does the first urgent one,
        // even behind a call that may wait for the timer. Tick, Status, Tick queue
        // arrange_delivery(), then deliver(), then nothing.
        first = !delivery_posted_;
        delivery_posted_ = true;
        now = urgent && !urgent_posted_;
        urgent_posted_ = urgent_posted_ || urgent;
    }
    if (now)
        QMetaObject::invokeMethod(this, &BatchRunner::deliver, Qt::QueuedConnection);
    else if (first)
        QMetaObject::invokeMethod(this, &BatchRunner::arrange_delivery, Qt::QueuedConnection);
}

void BatchRunner::arrange_delivery()
{
    // Passes come at most every DELIVERY_SPACING: images finishing one after another would
    // otherwise each cost the window a pass of its own (layout, painting, a preview decode).
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_.empty())
            return;  // delivered in the meantime
    }
    const auto since = std::chrono::steady_clock::now() - last_delivery_;
    if (since >= DELIVERY_SPACING) {
        deliver();
        return;
    }
    // With the last pass 20 ms ago the timer gets 30 ms. Rounding up keeps it from being set short
    // of the full spacing.
    if (!delivery_timer_.isActive())
        delivery_timer_.start(std::chrono::ceil<std::chrono::milliseconds>(DELIVERY_SPACING - since));
}

void BatchRunner::deliver()
{
    std::vector<std::pair<std::uint64_t, Event>> events;
    {
        std::lock_guard lock(pending_mutex_);
        // Swapped out so that the slots run without the lock, and the worker can go on posting.
        // The flags are reset under the same lock, so the next event queues a new call.
        events.swap(pending_);
        delivery_posted_ = false;
        urgent_posted_ = false;
    }
    last_delivery_ = std::chrono::steady_clock::now();
    delivery_timer_.stop();
    if (closing_->load())
        return;

    // Only the newest result of a pass goes to the preview: the ones before it would be decoded
    // and replaced before anything is painted.
    std::size_t newest_saved = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].first == batch_ && std::holds_alternative<Saved>(events[i].second))
            newest_saved = i;
    }

    for (std::size_t i = 0; i < events.size(); ++i) {
        auto& [batch, event] = events[i];
        // batch_ is read again for each event: when a slot starts another batch, the rest of this
        // pass becomes stale.
        if (batch != batch_)
            continue;
        if (std::holds_alternative<Saved>(event) && i != newest_saved)
            continue;
        if (const auto* reported = std::get_if<Reported>(&event))
            std::visit([this](const auto& report) { emit_report(report); }, reported->event);
        else if (const auto* status = std::get_if<Status>(&event))
            emit status_changed(status->text);
        else if (std::holds_alternative<Tick>(event))
            emit progress_ticked();
        else if (const auto* saved = std::get_if<Saved>(&event))
            emit image_saved(saved->path);
        else if (std::holds_alternative<Ended>(event))
            emit batch_ended();
        else if (const auto* in_flight = std::get_if<InFlight>(&event))
            emit in_flight_changed(in_flight->count);
        // A receiver may have shut the runner down (the window closed in a slot).
        if (closing_->load())
            return;
    }
    if (!events.empty())
        emit delivered();
}

// std::visit in deliver() picks among these overloads by the type of report held.
void BatchRunner::emit_report(const BatchStart& start) { emit batch_started(start); }
void BatchRunner::emit_report(const ProbeReport& probe) { emit probed(probe); }
void BatchRunner::emit_report(const RetryReport& retry) { emit retrying(retry); }
void BatchRunner::emit_report(const ImageReport& image) { emit image_finished(image); }
void BatchRunner::emit_report(const BatchNotice& notice) { emit noticed(notice); }
void BatchRunner::emit_report(const LimitChange& change) { emit limit_changed(change); }
void BatchRunner::emit_report(const BatchEnd& end) { emit batch_finished(end); }

} // namespace vellumia
