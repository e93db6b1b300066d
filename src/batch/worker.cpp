#include "core/limits.h"
#include "batch/worker.h"

#include "batch/batch_summary.h"
#include "core/done_set.h"
#include "core/failure_text.h"
#include "core/local_inputs.h"
#include "core/manifest.h"
#include "core/part_files.h"
#include "batch/retry_policy.h"
#include "core/random_source.h"
#include "core/picture_check.h"
#include "core/result_names.h"
#include "core/text_util.h"

#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumia {

namespace {

constexpr std::int64_t MAX_SEED = 2147483647;

std::string current_error_text()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

bool is_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

// The key that the client sends: the job's, or the environment's when the job has none.
std::string key_in_effect(const BatchJob& job)
{
    std::string key = trim_text(job.key);
    return key.empty() ? trim_text(qEnvironmentVariable("ARK_API_KEY").toStdString()) : key;
}

// The URL whose reports the calling thread makes (0: none), for Reporter's holds.
thread_local std::size_t reporting_url = 0;

// The batch's side of its receiver: one hook call at a time, whichever thread reports, so the
// receiver sees every image's lines in their order. Once the window is closing, nothing more goes out.
// While a URL's probe line is still to come, what its images report waits behind it (hold, open).
class Reporter {
public:
    Reporter(const WorkerHooks& hooks, const WorkerControl& control) : hooks_(hooks), closing_(control.closing) {}

    bool closing() const { return is_set(closing_); }

    void event(BatchEvent event)
    {
        call([this, event = std::move(event)] {
            if (hooks_.event)
                hooks_.event(event);
        });
    }
    void set_status(const std::string& status)
    {
        call([this, status] {
            if (hooks_.set_status)
                hooks_.set_status(status);
        });
    }
    // The image's report, its preview when it was saved, and its tick.
    // Counted under the lock and told at once, never held behind a probe line: the count is the
    // batch's, not a URL's.
    void in_flight_changed(int delta)
    {
        std::lock_guard lock(mutex_);
        in_flight_ += delta;
        if (!closing() && hooks_.in_flight)
            hooks_.in_flight(in_flight_);
    }

    void finished(const ImageReport& image)
    {
        call([this, image] {
            if (hooks_.event)
                hooks_.event(image);
            if (image.outcome == ImageReport::Outcome::Success && hooks_.show_image_preview)
                hooks_.show_image_preview(image.path);
            if (hooks_.tick_progress)
                hooks_.tick_progress();
        });
    }

    // From now on, what is reported for URL `index` waits until open(index, ...).
    void hold(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        held_[index];
    }

    // Posts `probe`, then everything that waited for it, in the order it was reported.
    void open(std::size_t index, const ProbeReport& probe)
    {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(index);
        std::vector<std::function<void()>> waiting;
        if (found != held_.end()) {
            waiting = std::move(found->second);
            held_.erase(found);
        }
        if (closing())
            return;
        if (hooks_.event)
            hooks_.event(probe);
        for (const auto& report : waiting) {
            if (closing())
                return;
            report();
        }
    }

    // The reports made on this thread while it lives belong to URL `index`.
    class Scope {
    public:
        explicit Scope(std::size_t index) : before_(reporting_url) { reporting_url = index; }
        ~Scope() { reporting_url = before_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::size_t before_;
    };

private:
    void call(std::function<void()> report)
    {
        std::lock_guard lock(mutex_);
        if (closing())
            return;
        if (reporting_url != 0) {
            if (const auto found = held_.find(reporting_url); found != held_.end()) {
                found->second.push_back(std::move(report));
                return;
            }
        }
        report();
    }

    const WorkerHooks& hooks_;
    std::shared_ptr<std::atomic<bool>> closing_;
    std::mutex mutex_;
    std::map<std::size_t, std::vector<std::function<void()>>> held_;
    std::int64_t in_flight_ = 0;
};

// One image on its way: where it stands in the batch and what it is sent with.
struct Item {
    std::size_t index = 0;
    std::int64_t n = 0;
    std::string url;  // as listed
    std::string source; // the manifest's: the URL, or a local picture's canonical path
    std::string path; // a local picture's, empty for a URL
    PictureFormat format = PictureFormat::Unknown;
    std::optional<std::uint64_t> size;  // a local picture's, at its check
    std::optional<FileStamp> stamp;     // likewise
    std::string prompt;
    std::int64_t seed = 0;
    std::uint64_t order = 0; // the image's place in the batch, 0-based
};

// Everything one batch shares between its coordinator and the images in flight.
struct Batch {
    Batch(const BatchJob& job, const WorkerControl& control, Reporter& ui, int in_flight)
        : job(job), control(control), ui(ui), start(QDateTime::currentDateTime()), limit(in_flight)
    {
    }

    const BatchJob& job;
    const WorkerControl& control;
    Reporter& ui;
    QDateTime start;
    // Failure texts can quote what a service, proxy or gateway sent back, and one that echoes the
    // Authorization header would put the key into the log and the manifest.
    std::string secret = key_in_effect(job);
    InFlightLimit limit;
    std::atomic<int> reported_limit{limit.maximum()};
    std::optional<DoneSet> done; // with skipping on and a manifest that could be read
    std::mutex counts_mutex;
    std::int64_t succeeded = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    std::int64_t rows_missing = 0; // images whose manifest row could not be written
    ManifestLockBudget lock_budget;

    std::mutex wake_mutex;
    std::condition_variable wake; // notified when Stop, abort or closing is seen
    std::atomic<bool> key_refused{false};

    bool stopped() const { return control.stop_event && control.stop_event->is_set(); }
    bool halted() const { return stopped() || is_set(control.abort) || ui.closing(); }

    // Waits `wait`, or less when Stop, abort or closing comes first; false then.
    bool sleep(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(wake_mutex);
        return !wake.wait_for(lock, wait, [this] { return halted(); });
    }

    // Ends a slot of the in-flight limit, and tells of the limit when that moved it.
    void finish(const InFlightLimit::Slot& slot, InFlightLimit::Outcome outcome, std::chrono::milliseconds wait = {})
    {
        limit.finish(slot, outcome, wait);
        const int now = limit.limit();
        if (reported_limit.exchange(now) != now)
            ui.event(LimitChange{now, limit.maximum()});
    }

    void count(const ImageReport& image)
    {
        std::lock_guard lock(counts_mutex);
        if (!image.row_error.empty())
            ++rows_missing;
        switch (image.outcome) {
        case ImageReport::Outcome::Success: ++succeeded; break;
        case ImageReport::Outcome::Failure: ++failed; break;
        case ImageReport::Outcome::Skipped: ++skipped; break;
        }
    }
};

FailedAttempt attempt_of(const std::exception_ptr& failure, std::optional<std::string>* retry_after)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CallFailure& e) {
        *retry_after = e.retry_after;
        return e.attempt;
    } catch (...) {
        FailedAttempt other;
        other.transport = TransportFailure::Other;
        return other;
    }
}

// "{input stem}_{n}" when results are named after their input, else nothing (the session's own name).
std::optional<std::string> result_stem(const BatchJob& job, const Item& item)
{
    if (!job.name_by_input)
        return std::nullopt;
    const std::string name = item.path.empty() ? input_name_of_url(item.url) : input_name_of_path(item.path);
    return safe_input_stem(name) + "_" + std::to_string(item.n);
}

// The service refused the key: every further call would be refused too, so the batch stops as a
// Stop would, and says why once.
void refuse_key(Batch& batch)
{
    if (batch.key_refused.exchange(true))
        return;
    batch.ui.event(BatchNotice{BatchNotice::Kind::KeyRefused, 0, {}});
    if (batch.control.stop_event)
        batch.control.stop_event->set();
    if (batch.control.pause_event)
        batch.control.pause_event->set();
}

// Writes the row of a finished image; one that could not be written is part of the image's report.
void write_row(Batch& batch, ImageReport& image)
{
    try {
        append_manifest_row(batch.job, batch.start, image, &batch.lock_budget);
    } catch (...) {
        image.row_error = redact_secret(current_error_text(), batch.secret);
        if (image.row_error.empty())
            image.row_error = "未知错误";
    }
}

// Generation, download, manifest row, line, preview hook and tick of one image, on the calling
// thread, which holds `slot` of the batch's in-flight limit. Passing failures are tried again
// after a wait, as long as the image's retries last. Once the window is closing it reports
// nothing and writes no row.
// The report of an image as it begins: where it stands in the batch and what it asks for.
ImageReport report_of(const Item& item)
{
    ImageReport image;
    image.time = QDateTime::currentDateTime();
    image.index = static_cast<std::int64_t>(item.index);
    image.url = item.source;
    image.variant = item.n;
    image.prompt = item.prompt;
    return image;
}

void run_image(Batch& batch, EditSession& session, const Item& item, InFlightLimit::Slot slot)
{
    const BatchJob& job = batch.job;
    Reporter& ui = batch.ui;
    ImageReport image = report_of(item);
    image.seed = item.seed;
    const std::size_t total = job.urls.size();
    int retries_used = 0;
    std::optional<InFlightLimit::Slot> held = slot;

    // Runs `call` until it succeeds or fails for good; rethrows the last failure.
    const auto attempt = [&](CallKind kind, const auto& call) {
        for (;;) {
            try {
                return call();
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                std::optional<std::string> retry_after;
                const FailedAttempt what = attempt_of(failure, &retry_after);
                if (!is_passing_failure(kind, what) || retries_used >= job.retries || batch.halted())
                    std::rethrow_exception(failure);
                ++retries_used;
                const auto asked = retry_after ? parse_retry_after(*retry_after, std::chrono::system_clock::now())
                                               : std::nullopt;
                const auto wait = retry_wait(retries_used, asked, random_unit());
                batch.finish(*held, what.http_status == 429 ? InFlightLimit::Outcome::RateLimited
                                                            : InFlightLimit::Outcome::OtherFailure,
                             wait);
                held.reset();
                std::string error;
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    error = redact_secret(current_error_text(), batch.secret);
                }
                RetryReport retry;
                retry.index = static_cast<std::int64_t>(item.index);
                retry.total = static_cast<std::int64_t>(total);
                retry.variant = item.n;
                retry.count = job.count;
                retry.wait = wait;
                retry.retry = retries_used;
                retry.retries = job.retries;
                retry.failure = std::move(error);
                ui.event(std::move(retry));
                // Stop and closing end the wait; the image then fails with what it last met.
                if (!batch.sleep(wait))
                    std::rethrow_exception(failure);
                held = batch.limit.acquire(item.order);
                if (!held)
                    std::rethrow_exception(failure);
            }
        }
    };

    bool editing = true;
    bool key_refused = false;
    EditImage picture;
    picture.url = item.url;
    picture.path = item.path;
    picture.format = item.format;
    picture.size = item.size;
    std::optional<FileStamp> stamp = item.stamp;
    try {
        const std::string result_url = attempt(CallKind::Edit, [&] {
            // What goes out is what was checked: a picture changed since then (between retries,
            // or while it waited for its turn) is checked again as it is now.
            if (picture.is_local() && file_stamp(picture.path) != stamp) {
                const LocalPictureVerdict again = check_local_picture(item.index, total, picture.path, item.url);
                if (again.refusal) {
                    FailedAttempt refused;
                    refused.transport = TransportFailure::Other;
                    throw CallFailure(*again.refusal, refused);
                }
                picture.format = again.header->format;
                picture.size = again.header->size;
                stamp = again.stamp;
            }
            return session.generate(job, picture, item.prompt, item.seed);
        });
        editing = false;
        const std::optional<std::string> stem = result_stem(job, item);
        const std::string path =
            attempt(CallKind::Download, [&] { return session.download(result_url, job.outdir, stem); });
        if (held)
            batch.finish(*held, InFlightLimit::Outcome::Success);
        held.reset();
        if (ui.closing())
            return;
        image.outcome = ImageReport::Outcome::Success;
        image.path = path;
    } catch (...) {
        if (held) {
            std::optional<std::string> ignored;
            const bool limited = attempt_of(std::current_exception(), &ignored).http_status == 429;
            batch.finish(*held, limited ? InFlightLimit::Outcome::RateLimited : InFlightLimit::Outcome::OtherFailure);
        }
        held.reset();
        // An aborted transfer is the window closing, not a failed image.
        if (ui.closing())
            return;
        image.outcome = ImageReport::Outcome::Failure;
        image.error = is_set(batch.control.abort) ? std::string("已中断") : redact_secret(current_error_text(), batch.secret);
        std::optional<std::string> ignored;
        key_refused = editing && attempt_of(std::current_exception(), &ignored).http_status == 401;
    }

    write_row(batch, image);
    batch.count(image);
    ui.finished(image);
    if (key_refused)
        refuse_key(batch);
}

// A local picture that its pre-flight check refused: the failure line, the row and the tick,
// without a call.
void refuse_image(Batch& batch, const Item& item, const std::string& reason)
{
    ImageReport image = report_of(item);
    image.outcome = ImageReport::Outcome::Failure;
    image.error = redact_secret(reason, batch.secret);
    write_row(batch, image);
    batch.count(image);
    batch.ui.finished(image);
}

void skip_image(Batch& batch, const Item& item, const std::string& path)
{
    ImageReport image = report_of(item);
    image.outcome = ImageReport::Outcome::Skipped;
    image.path = path;
    batch.count(image);
    batch.ui.finished(image);
}

// The threads of the images in flight, one session each. The coordinator waits for an idle
// thread before it asks the in-flight limit for a slot, so a thread that waits to try its image
// again never waits for a slot that the coordinator holds.
class Slots {
public:
    Slots(Batch& batch, std::vector<std::unique_ptr<EditSession>> sessions) : batch_(batch)
    {
        slots_.resize(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i)
            slots_[i].session = std::move(sessions[i]);
        threads_.reserve(slots_.size());
        for (std::size_t i = 0; i < slots_.size(); ++i)
            threads_.emplace_back([this, i] { serve(slots_[i]); });
    }

    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    ~Slots()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    void wait_idle()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return busy_ < slots_.size(); });
    }

    // Call only after wait_idle(), with a slot of the in-flight limit that the image then owns.
    void dispatch(Item item, InFlightLimit::Slot slot)
    {
        batch_.ui.in_flight_changed(+1);
        {
            std::lock_guard lock(mutex_);
            for (Slot& thread : slots_) {
                if (!thread.busy) {
                    thread.busy = true;
                    thread.work = Work{std::move(item), slot};
                    ++busy_;
                    break;
                }
            }
        }
        changed_.notify_all();
    }

    void wait_all()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    struct Work {
        Item item;
        InFlightLimit::Slot slot;
    };
    struct Slot {
        std::unique_ptr<EditSession> session;
        std::optional<Work> work;
        bool busy = false;
    };

    void serve(Slot& thread)
    {
        for (;;) {
            std::optional<Work> work;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return thread.work.has_value() || closed_; });
                if (!thread.work)
                    return;
                work = std::move(thread.work);
                thread.work.reset();
            }
            {
                Reporter::Scope scope(work->item.index);
                run_image(batch_, *thread.session, work->item, work->slot);
            }
            batch_.ui.in_flight_changed(-1);
            {
                std::lock_guard lock(mutex_);
                thread.busy = false;
                --busy_;
            }
            changed_.notify_all();
        }
    }

    Batch& batch_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t busy_ = 0;
    bool closed_ = false;
};

// The report of a URL's probe: its answer's status, or why none came.
ProbeReport probe_report(const Batch& batch, std::size_t index, const std::string& url, const HeadResult& head)
{
    ProbeReport probe;
    probe.index = static_cast<std::int64_t>(index);
    probe.total = static_cast<std::int64_t>(batch.job.urls.size());
    probe.url = url;
    if (const auto* answer = std::get_if<HeadAnswer>(&head))
        probe.http_status = answer->status;
    else
        probe.failure = is_set(batch.control.abort) ? std::string("已中断")
                                                    : redact_secret(std::get<HeadFailure>(head).error, batch.secret);
    return probe;
}

// The report that stands in for a local picture's probe: its header facts, or why it could not
// be read.
ProbeReport local_probe(const Batch& batch, std::size_t index, const std::string& listed,
                        const LocalPictureVerdict& verdict)
{
    ProbeReport probe;
    probe.index = static_cast<std::int64_t>(index);
    probe.total = static_cast<std::int64_t>(batch.job.urls.size());
    probe.url = redact_secret(listed, batch.secret);
    probe.local = true;
    probe.header = verdict.header;
    if (!verdict.header)
        probe.failure = redact_secret(verdict.refusal.value_or(std::string()), batch.secret);
    return probe;
}

// One thread's way to probe: a session that keeps its connections, or the services' standalone
// probe when no such session can be made.
class Prober {
public:
    Prober(const BatchServices& services, const SessionOptions& options) : services_(services), options_(options)
    {
        if (services.open_probe_session) {
            try {
                session_ = services.open_probe_session(options);
            } catch (...) {
                session_.reset();
            }
        }
    }

    HeadResult probe(const std::string& url)
    {
        if (session_)
            return session_->probe(url);
        if (services_.probe)
            return services_.probe(url, options_);
        return HeadFailure{"no probe"};
    }

private:
    const BatchServices& services_;
    const SessionOptions& options_;
    std::unique_ptr<ProbeSession> session_;
};

// The HEAD probes of the batch. With several images in flight they run ahead of the images on
// threads of their own, as many as may be in flight, so that no image waits for another URL's
// probe: queue() starts a URL's probe when the coordinator sees it coming, reach() posts its line
// when the coordinator gets to the URL, or, while the answer is still out, holds what the URL's
// images report until the line is posted. With one in flight there are no such threads: reach()
// probes on the coordinator's thread, after the previous image, as the images run one by one.
class Probes {
public:
    Probes(Batch& batch, const BatchServices& services, SessionOptions options, int threads)
        : batch_(batch), services_(services), options_(std::move(options))
    {
        options_.probe_abort = unneeded_;
        threads_.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { serve(); });
    }

    Probes(const Probes&) = delete;
    Probes& operator=(const Probes&) = delete;

    // Probes that no URL waits for end at once.
    ~Probes()
    {
        unneeded_->store(true);
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    bool ahead() const { return !threads_.empty(); }

    void queue(std::size_t index, const std::string& url)
    {
        {
            std::lock_guard lock(mutex_);
            entries_[index].url = url;
            pending_.push_back(index);
        }
        changed_.notify_all();
    }

    // The coordinator has come to URL `index`, whose images it hands out next.
    // False when the window closed during a probe made here.
    bool reach(std::size_t index, const std::string& url)
    {
        std::unique_lock lock(mutex_);
        const auto found = entries_.find(index);
        if (found == entries_.end()) {
            lock.unlock();
            if (!inline_)
                inline_.emplace(services_, options_);
            const HeadResult head = inline_->probe(url);
            if (batch_.ui.closing())
                return false;
            batch_.ui.event(probe_report(batch_, index, url, head));
            return true;
        }
        if (found->second.result) {
            const HeadResult head = std::move(*found->second.result);
            entries_.erase(found);
            lock.unlock();
            batch_.ui.event(probe_report(batch_, index, url, head));
            return true;
        }
        found->second.reached = true;
        ++waiting_;
        batch_.ui.hold(index);
        return true;
    }

    // Until every URL that was reached has its line (or the window closes).
    void wait_reached()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ == 0 || batch_.ui.closing(); });
    }

    // Makes wait_reached() look again (the window closing).
    void wake()
    {
        {
            std::lock_guard lock(mutex_);
        }
        changed_.notify_all();
    }

private:
    struct Entry {
        std::string url;
        bool reached = false;
        std::optional<HeadResult> result;
    };

    void serve()
    {
        Prober prober(services_, options_);
        for (;;) {
            std::size_t index = 0;
            std::string url;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return closed_ || !pending_.empty(); });
                if (closed_)
                    return;
                index = pending_.front();
                pending_.pop_front();
                url = entries_[index].url;
            }
            HeadResult head = prober.probe(url);
            std::unique_lock lock(mutex_);
            Entry& entry = entries_[index];
            if (!entry.reached) {
                entry.result = std::move(head);
                continue;
            }
            const ProbeReport probe = probe_report(batch_, index, url, head);
            entries_.erase(index);
            lock.unlock();
            batch_.ui.open(index, probe);
            lock.lock();
            --waiting_;
            lock.unlock();
            changed_.notify_all();
        }
    }

    Batch& batch_;
    const BatchServices& services_;
    SessionOptions options_;
    std::shared_ptr<std::atomic<bool>> unneeded_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<Prober> inline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, Entry> entries_;
    std::deque<std::size_t> pending_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

// An input looked at before the coordinator gets to it: its prompt, what the manifest shows as
// done, and whether anything is left to do.
struct Prepared {
    std::string source; // the manifest's: the URL, or a local picture's canonical path
    std::string prompt;
    std::map<std::int64_t, std::string> done; // variant: its existing file
    std::optional<std::vector<std::int64_t>> chosen; // the variants to run; nullopt: 1..count
    bool any_left = true;

    std::size_t wanted(std::size_t count) const { return chosen ? chosen->size() : count; }
    // Calls `each(n)` for the variants to run in order, until it returns false.
    template <typename Each>
    void for_each_variant(std::int64_t count, Each each) const
    {
        if (chosen) {
            for (const std::int64_t n : *chosen) {
                if (!each(n))
                    return;
            }
            return;
        }
        for (std::int64_t n = 1; n <= count; ++n) {
            if (!each(n))
                return;
        }
    }
};

// The coordinator of a batch whose sessions are open: it walks the inputs in order and hands each
// image to a slot (dispatch), to skip_image or to refuse_image, and waits for the images in flight
// at the end. Stop, abort and closing all set the stop flag (an abort and closing before it),
// which ends its waits for a slot, for a retry and for the last probes at once.
class Dispatcher {
public:
    Dispatcher(Batch& batch, std::vector<std::unique_ptr<EditSession>> sessions, const SessionOptions& options,
               int in_flight)
        : batch_(batch), job_(batch.job), total_(job_.urls.size()),
          count_(static_cast<std::size_t>(std::max<std::int64_t>(1, job_.count))),
          // What the manifest shows as saved is claimed before the probe: an input whose every
          // variant is done needs no request at all. A count beyond the manifest's rows always
          // leaves something to do, and is claimed image by image instead, so that neither time
          // nor memory grows with the count (it may be in the billions).
          claim_first_(batch.done && count_ <= batch.done->size()),
          pool_(batch, std::move(sessions)),
          // With several in flight, the probes of the next URLs are under way while the
          // coordinator waits for slots; twice as many URLs as slots keeps them ahead of the images.
          probes_(batch, batch.control.services, options, in_flight > 1 ? in_flight : 0),
          look_ahead_(probes_.ahead() ? 2 * static_cast<std::size_t>(in_flight) : 0)
    {
        if (batch.control.stop_event)
            halting_ = batch.control.stop_event->listen([this] { halt(); });
        if (batch.halted())
            halt();
    }

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Every input in turn, until the end, a Stop or the window closing; then the images in flight.
    void run()
    {
        for (std::size_t index = 1; index <= total_; ++index) {
            if (!dispatch_input(index))
                break;
        }
        pool_.wait_all();
        probes_.wait_reached();
    }

private:
    void halt()
    {
        batch_.limit.cancel();
        {
            std::lock_guard lock(batch_.wake_mutex);
        }
        batch_.wake.notify_all();
        probes_.wake();
    }

    // One slot of the in-flight limit, taken before the checks that precede a start. With one
    // image in flight this waits for the previous image, so every check and probe comes after it,
    // as when images run one after another. Nothing: a Stop, an abort or the window closing.
    std::optional<InFlightLimit::Slot> take_slot(std::uint64_t order)
    {
        pool_.wait_idle();
        return batch_.limit.acquire(order);
    }

    void give_back(std::optional<InFlightLimit::Slot>& slot)
    {
        if (slot)
            batch_.finish(*slot, InFlightLimit::Outcome::OtherFailure);
        slot.reset();
    }

    // Whether the next image may start with `slot`: not once the window closes, nor after a Stop
    // (which is told), and only once a pause has ended. False gives the slot back.
    bool may_start(std::optional<InFlightLimit::Slot>& slot)
    {
        if (batch_.ui.closing()) {
            give_back(slot);
            return false;
        }
        if (!slot || batch_.stopped()) {
            give_back(slot);
            batch_.ui.event(BatchNotice{BatchNotice::Kind::Stopped, 0, {}});
            return false;
        }
        if (batch_.control.pause_event)
            batch_.control.pause_event->wait();
        // The window closed during the wait: the worker must leave without a word.
        if (batch_.ui.closing()) {
            give_back(slot);
            return false;
        }
        return true;
    }

    std::optional<std::string> claim(const std::string& source, const std::string& prompt, std::int64_t n)
    {
        if (!batch_.done)
            return std::nullopt;
        DoneImage wanted;
        wanted.url = source;
        wanted.variant = n;
        wanted.prompt = prompt;
        wanted.negative_prompt = job_.neg;
        wanted.strength = job_.strength;
        wanted.watermark = job_.wm;
        wanted.mask_url = job_.mask;
        return batch_.done->claim(wanted);
    }

    // Prepares the inputs up to `last`, in list order (claims are taken in the order of the list),
    // and starts the probes of those that need one.
    void prepare_through(std::size_t last)
    {
        while (prepared_through_ < std::min(last, total_)) {
            const std::size_t index = ++prepared_through_;
            const std::string& local_path = job_.local_path(index - 1);
            Prepared next;
            // A local picture is known by its canonical path, whatever text listed it.
            next.source = local_path.empty() ? job_.urls[index - 1] : us(canonical_path(qs(local_path)));
            next.prompt = choose_prompt(job_, index);
            next.chosen = job_.chosen_variants(index - 1);
            next.any_left = next.wanted(count_) > 0;
            if (claim_first_ && next.any_left) {
                next.for_each_variant(job_.count, [&](std::int64_t n) {
                    if (auto path = claim(next.source, next.prompt, n))
                        next.done.emplace(n, std::move(*path));
                    return true;
                });
                next.any_left = next.done.size() < next.wanted(count_);
            }
            if (probes_.ahead() && next.any_left && local_path.empty() && job_.local_refusal(index - 1).empty())
                probes_.queue(index, job_.urls[index - 1]);
            prepared_.push_back(std::move(next));
        }
    }

    // The check of input `index` before its images: a local picture's header, or a URL's probe.
    // False when the window closed during a probe made here.
    bool check_input(std::size_t index, const Prepared& here, std::optional<LocalPictureVerdict>& local)
    {
        if (!here.any_left)
            return true;
        const std::string& url = job_.urls[index - 1];
        const std::string& local_path = job_.local_path(index - 1);
        const std::string& unreadable = job_.local_refusal(index - 1);
        if (!unreadable.empty()) {
            local.emplace();
            local->refusal = unreadable;
            batch_.ui.event(local_probe(batch_, index, url, *local));
            return true;
        }
        if (!local_path.empty()) {
            // A local picture is read, not probed: the header decides before anything is sent.
            local = check_local_picture(index, total_, local_path, url);
            batch_.ui.event(local_probe(batch_, index, url, *local));
            return true;
        }
        return probes_.reach(index, url);
    }

    // Input `index` and its images. False when nothing more is to start; after a Stop among its
    // images, true, and the next input ends the walk.
    bool dispatch_input(std::size_t index)
    {
        if (probes_.ahead())
            prepare_through(index + look_ahead_);
        std::optional<InFlightLimit::Slot> slot = take_slot((index - 1) * count_);
        if (!may_start(slot))
            return false;

        prepare_through(index);
        Prepared here = std::move(prepared_.front());
        prepared_.pop_front();
        std::optional<LocalPictureVerdict> local;
        if (!check_input(index, here, local)) {
            give_back(slot);
            return false;
        }
        // What this input reports from here on comes after its probe line.
        Reporter::Scope scope(index);

        here.for_each_variant(job_.count, [&](std::int64_t n) {
            const std::uint64_t order = (index - 1) * count_ + static_cast<std::uint64_t>(n - 1);
            if (!slot)
                slot = take_slot(order);
            // After a Stop the next input tells of it once more, as it finds no slot.
            if (!may_start(slot))
                return false;
            dispatch_image(index, n, order, here, local, slot);
            return true;
        });
        give_back(slot);
        return !batch_.ui.closing();
    }

    // Variant `n` of input `index`: skipped when the manifest shows it done, refused when its
    // picture was, else sent with `slot`, which it then owns.
    void dispatch_image(std::size_t index, std::int64_t n, std::uint64_t order, const Prepared& here,
                        const std::optional<LocalPictureVerdict>& local, std::optional<InFlightLimit::Slot>& slot)
    {
        Item item;
        item.index = index;
        item.n = n;
        item.url = job_.urls[index - 1];
        item.source = here.source;
        item.path = job_.local_path(index - 1);
        item.prompt = here.prompt;
        item.order = order;
        std::optional<std::string> path;
        if (claim_first_) {
            if (const auto found = here.done.find(n); found != here.done.end())
                path = found->second;
        } else {
            path = claim(here.source, here.prompt, n);
        }
        if (path) {
            skip_image(batch_, item, *path);
            return;
        }
        if (local && local->refusal) {
            refuse_image(batch_, item, *local->refusal);
            return;
        }
        if (local && local->header) {
            item.format = local->header->format;
            item.size = local->header->size;
            item.stamp = local->stamp;
        }
        item.seed = random_int(0, MAX_SEED);
        pool_.dispatch(std::move(item), *slot);
        slot.reset();
    }

    Batch& batch_;
    const BatchJob& job_;
    const std::size_t total_;
    const std::size_t count_;
    const bool claim_first_;
    Slots pool_;
    Probes probes_;
    const std::size_t look_ahead_;
    std::deque<Prepared> prepared_; // for the inputs from the one in hand on
    std::size_t prepared_through_ = 0;
    WaitableFlag::Listening halting_; // gone before the probes and the slots
};

// The image-edit sessions, one per image in flight; nothing (and the notice told) when they
// cannot be made.
std::optional<std::vector<std::unique_ptr<EditSession>>> open_sessions(Batch& batch, const SessionOptions& options,
                                                                       int in_flight)
{
    std::vector<std::unique_ptr<EditSession>> sessions;
    try {
        if (!batch.control.services.open_session)
            throw std::runtime_error("no image-edit service");
        for (int i = 0; i < in_flight; ++i)
            sessions.push_back(batch.control.services.open_session(options));
    } catch (...) {
        BatchNotice failed;
        failed.kind = BatchNotice::Kind::SessionsFailed;
        failed.failure = redact_secret(current_error_text(), batch.secret);
        batch.ui.event(std::move(failed));
        return std::nullopt;
    }
    return sessions;
}

// The output folder before the first image: stale part files removed, and with skipping on the
// manifest read. False when it cannot be read: every image would be paid for again, so nothing
// starts.
bool prepare_outdir(Batch& batch)
{
    // What killed programs left half downloaded; part files of batches still running are locked.
    if (const std::size_t removed = remove_stale_part_files(batch.job.outdir); removed > 0)
        batch.ui.event(BatchNotice{BatchNotice::Kind::PartFilesRemoved, static_cast<std::int64_t>(removed), {}});
    if (!batch.job.skip_done)
        return true;
    batch.done.emplace(batch.job.outdir);
    if (const auto failure = batch.done->load()) {
        batch.ui.event(BatchNotice{BatchNotice::Kind::ManifestUnreadable, 0, redact_secret(*failure, batch.secret)});
        return false;
    }
    return true;
}

std::int64_t images_of(const BatchJob& job) { return job.image_total(); }

} // namespace

std::string choose_prompt(const BatchJob& job, std::size_t index)
{
    if (index >= 1 && index <= job.prompts.size()) {
        std::string entry = trim_text(job.prompts[index - 1]);
        if (!entry.empty())
            return entry;
    }
    return job.prompt_default;
}

void run_worker(const BatchJob& job, const WorkerHooks& hooks, const WorkerControl& control)
{
    Reporter ui(hooks, control);
    const int in_flight = std::clamp(job.concurrency, limits::CONCURRENCY_MIN, limits::CONCURRENCY_MAX);
    Batch batch(job, control, ui, in_flight);
    if (ui.closing())
        return;
    BatchStart start;
    start.urls = static_cast<std::int64_t>(job.urls.size());
    start.count = job.count;
    start.total = job.count > 0 ? images_of(job) : 0;
    start.time = batch.start;
    ui.event(start);
    ui.set_status("运行中");

    SessionOptions options;
    options.key = job.key;
    options.head_timeout = control.head_timeout;
    options.client_timeout = control.client_timeout;
    options.abort = control.abort;
    std::optional<std::vector<std::unique_ptr<EditSession>>> sessions = open_sessions(batch, options, in_flight);
    if (!sessions) {
        ui.set_status("初始化失败");
        return;
    }
    if (!prepare_outdir(batch)) {
        ui.set_status("已停止");
        return;
    }
    {
        Dispatcher dispatcher(batch, std::move(*sessions), options, in_flight);
        dispatcher.run();
    }
    if (ui.closing())
        return;

    BatchEnd end;
    end.succeeded = batch.succeeded;
    end.failed = batch.failed;
    end.skipped = batch.skipped;
    end.rows_missing = batch.rows_missing;
    end.elapsed_ms = batch.start.msecsTo(QDateTime::currentDateTime());
    end.stopped = batch.stopped();
    if (end.stopped)
        end.not_started = std::max<std::int64_t>(0, images_of(job) - batch.succeeded - batch.failed - batch.skipped);
    ui.event(end);
    ui.set_status(end.stopped ? "已停止" : "已完成");
}

} // namespace vellumia
