#pragma once

#include "core/limits.h"
#include "batch/batch_events.h"
#include "batch/waitable_flag.h"
#include "core/batch_job.h"
#include "core/edit_service.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace vellumia {

// Runs one batch at a time on a thread that it owns, and hands what the batch reports to the
// thread it lives on as signals, in the batch's order. Reports of a batch that has been replaced by
// a newer one, or that arrive after shutdown(), are dropped. What arrives together is delivered in
// one pass, ended by delivered(), so that a receiver can take a flood as one update instead of one
// per event; of the results saved since the last pass only the newest is handed to the preview.
class BatchRunner : public QObject {
    Q_OBJECT

public:
    struct Timeouts {
        int head = limits::HEAD_TIMEOUT_S;  // seconds, for the HEAD probe of each URL
        int client = limits::CLIENT_TIMEOUT_S; // seconds, for the image-edit client
    };

    // Starts the batch's thread; tests make it fail. Empty: std::thread.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    explicit BatchRunner(BatchServices services, ThreadStarter start_thread = {}, QObject* parent = nullptr);
    ~BatchRunner() override; // shutdown()

    // The flags the run-control buttons act on: set pause_event means run, set stop_event means
    // start nothing new. They stay as they are left between batches.
    const std::shared_ptr<WaitableFlag>& pause_event() const { return pause_event_; }
    const std::shared_ptr<WaitableFlag>& stop_event() const { return stop_event_; }

    // Starts `job` on a new thread, after delivering what the previous batch still had to say.
    // Throws std::system_error when the thread cannot be started, std::logic_error while a batch
    // runs. The caller clears the stop flag and sets the pause flag first.
    void start(BatchJob job, Timeouts timeouts);

    // A Stop while the previous one is still being honoured aborts the transfers in flight.
    // Returns true when this press aborted them.
    bool stop();
    // Aborts the transfers in flight and reports nothing more, without waiting.
    void close();
    // close(), then waits for the batch's thread to end.
    void shutdown();

    bool running() const { return running_->load(); }
    // Images of the running batch with the service now, ahead of what has been delivered.
    std::int64_t in_flight() const { return in_flight_now_->load(); }
    // Not running, and everything it reported has been delivered.
    bool idle() const;
    // Waits up to `ms` for the batch's thread to end; false when it still runs.
    bool wait(int ms);

    // Delivers what has arrived so far, now, on the calling (the runner's) thread.
    void deliver();

signals:
    void status_changed(const QString& text);
    // The events of the batch, in its order.
    void batch_started(const vellumia::BatchStart& start);
    void probed(const vellumia::ProbeReport& probe);
    void retrying(const vellumia::RetryReport& retry);
    void image_finished(const vellumia::ImageReport& image); // one per finished image, before its tick
    void noticed(const vellumia::BatchNotice& notice);
    void limit_changed(const vellumia::LimitChange& change);
    void batch_finished(const vellumia::BatchEnd& end); // the counts, before the last status
    void progress_ticked();
    void image_saved(const QString& path); // the newest result of each delivery pass only
    void in_flight_changed(qint64 in_flight); // images with the service, after each change
    void batch_ended(); // the batch's thread has ended
    void delivered();   // the end of a pass: everything that had arrived has been handed out

private:
    struct Reported { BatchEvent event; };
    struct Status { QString text; };
    struct Tick {};
    struct Saved { QString path; };
    struct Ended {};
    struct InFlight { qint64 count = 0; };
    using Event = std::variant<Reported, Status, Tick, Saved, Ended, InFlight>;


    void emit_report(const BatchStart& start);
    void emit_report(const ProbeReport& probe);
    void emit_report(const RetryReport& retry);
    void emit_report(const ImageReport& image);
    void emit_report(const BatchNotice& notice);
    void emit_report(const LimitChange& change);
    void emit_report(const BatchEnd& end);

    // Called on the batch's threads.
    void post(std::uint64_t batch, Event event);
    // On the runner's thread: a pass now, or when DELIVERY_SPACING has passed since the last one.
    void arrange_delivery();
    void join_thread();

    BatchServices services_;
    ThreadStarter start_thread_;
    std::shared_ptr<WaitableFlag> pause_event_ = std::make_shared<WaitableFlag>(true);
    std::shared_ptr<WaitableFlag> stop_event_ = std::make_shared<WaitableFlag>(false);
    std::shared_ptr<std::atomic<bool>> abort_;
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::int64_t>> in_flight_now_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::thread thread_;
    std::uint64_t batch_ = 0; // the batch whose reports are delivered

    mutable std::mutex pending_mutex_;
    std::vector<std::pair<std::uint64_t, Event>> pending_;
    bool delivery_posted_ = false;
    bool urgent_posted_ = false;
    static constexpr std::chrono::milliseconds DELIVERY_SPACING{50};
    std::chrono::steady_clock::time_point last_delivery_{}; // when the last pass began
    QTimer delivery_timer_;
};

// Hands every event of `runner` to `take(const BatchEvent&)`, in the batch's order, on the thread
// of `context`, for receivers that treat the events as one stream.
template <class Take>
void connect_events(const BatchRunner& runner, const QObject* context, Take take)
{
    const auto one = [take](const auto& event) { take(BatchEvent(event)); };
    QObject::connect(&runner, &BatchRunner::batch_started, context, one);
    QObject::connect(&runner, &BatchRunner::probed, context, one);
    QObject::connect(&runner, &BatchRunner::retrying, context, one);
    QObject::connect(&runner, &BatchRunner::image_finished, context, one);
    QObject::connect(&runner, &BatchRunner::noticed, context, one);
    QObject::connect(&runner, &BatchRunner::limit_changed, context, one);
    QObject::connect(&runner, &BatchRunner::batch_finished, context, one);
}

} // namespace vellumia

Q_DECLARE_METATYPE(vellumia::ImageReport)
Q_DECLARE_METATYPE(vellumia::BatchStart)
Q_DECLARE_METATYPE(vellumia::ProbeReport)
Q_DECLARE_METATYPE(vellumia::RetryReport)
Q_DECLARE_METATYPE(vellumia::BatchNotice)
Q_DECLARE_METATYPE(vellumia::LimitChange)
Q_DECLARE_METATYPE(vellumia::BatchEnd)
