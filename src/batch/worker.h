#pragma once

#include "core/limits.h"
#include "batch/batch_events.h"
#include "batch/waitable_flag.h"
#include "core/batch_job.h"
#include "core/edit_service.h"

#include <QDateTime>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vellumia {

// What a batch reports. The worker calls these on its own threads, one call at a time and in the
// batch's order, so a receiver that queues them keeps that order; they must not block for long.
// A missing hook is skipped.
struct WorkerHooks {
    // What the batch went through (BatchLog makes the log's lines of it). A finished image's
    // ImageReport comes right before its preview and its tick.
    std::function<void(const BatchEvent& event)> event;
    std::function<void(const std::string& status)> set_status;
    std::function<void()> tick_progress; // once per finished image
    std::function<void(const std::string& path)> show_image_preview;
    // How many images are with the service (sent, or waiting to be tried again), after each change.
    std::function<void(std::int64_t in_flight)> in_flight;
};

// Whoever sets `closing` or `abort` sets it first and then both flags: the worker hears of all
// three through the stop flag, and one held in a pause wakes and leaves. A missing flag counts as
// never set.
struct WorkerControl {
    std::shared_ptr<WaitableFlag> pause_event; // set means run
    std::shared_ptr<WaitableFlag> stop_event;  // set means start nothing new
    // A second Stop: transfers in flight are aborted and their images fail with "已中断".
    std::shared_ptr<std::atomic<bool>> abort;
    // The window closes: nothing more is reported. Whoever sets it sets `abort` first.
    std::shared_ptr<std::atomic<bool>> closing;
    BatchServices services;
    int head_timeout = limits::HEAD_TIMEOUT_S;
    int client_timeout = limits::CLIENT_TIMEOUT_S;
};

// Runs one batch to its end on the calling thread (images in flight run on threads of their own,
// which have all ended when it returns). After every attempted image it also appends a row to the
// results manifest in job.outdir.
void run_worker(const BatchJob& job, const WorkerHooks& hooks, const WorkerControl& control);

// The prompt of the URL at 1-based `index`: its trimmed prompts entry when there is one that is not
// blank, else job.prompt_default unchanged.
std::string choose_prompt(const BatchJob& job, std::size_t index);


} // namespace vellumia
