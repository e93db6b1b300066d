#pragma once

#include "core/batch_job.h"
#include "core/ui_queue.h"
#include "core/waitable_flag.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vellumia {

// What a worker may do to the window: post actions. The four targets run on the UI thread only,
// inside actions that the worker posts through `ui`; every value they show is bound when posted.
struct WorkerHooks {
    std::function<void(PostedAction)> ui;  // thread-safe, never blocks
    std::function<void(const std::string&)> append;
    std::function<void(const std::string&)> set_status;
    std::function<void()> tick_progress;
    std::function<void(const std::string&)> show_image_preview;
};

// Whoever sets `closing` also sets both flags, so that a worker held in a pause wakes and leaves.
// A missing flag counts as never stopping or never pausing.
struct WorkerControl {
    std::shared_ptr<WaitableFlag> pause_event;  // set means run
    std::shared_ptr<WaitableFlag> stop_event;   // set means stop at the next check
    // Set when the window closes: transfers in flight are aborted and nothing more is posted.
    // nullptr: never closing.
    std::shared_ptr<std::atomic<bool>> closing;
    // Set by a second Stop: the transfers of the image in flight end at once, that image fails
    // with "已中断" and the batch ends as stopped. nullptr: never aborted.
    std::shared_ptr<std::atomic<bool>> abort;
    int head_timeout = 15;
    int client_timeout = 120;
};

// Runs one batch to its end on the calling thread. After every attempted image it also appends a
// row to the results manifest in job.outdir.
void run_worker(const BatchJob& job, const WorkerHooks& hooks, const WorkerControl& control);

// The prompt of the URL at 1-based `index`: its trimmed prompts entry when there is one that is not
// blank, else job.prompt_default unchanged.
std::string choose_prompt(const BatchJob& job, std::size_t index);

}  // namespace vellumia
