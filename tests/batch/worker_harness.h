#pragma once

#include "batch/worker.h"

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumia::test {

// Plays the window for a worker: the hooks collect one event per call from any thread,
// "status:{text}", "log:{line}", "tick" or "preview:{path}", and run_posted() hands them to the
// test's thread in reporting order.
class Recorder {
public:
    WorkerHooks hooks();
    std::size_t posted_count() const;
    std::vector<std::string> posted() const;  // every event reported so far, in order
    void run_posted();

    std::vector<std::string> events;
    std::vector<std::string> log_lines() const;
    std::vector<std::string> previews() const;
    int ticks() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> posted_;
    std::size_t run_ = 0;
};

// One worker on its own thread, with the flags as Start leaves them (pause set, stop clear).
// A run still going when the test ends is closed down, so a failing test cannot hang.
class BatchRun {
public:
    BatchRun(BatchJob job, Recorder& recorder, int head_timeout = 2, int client_timeout = 5);
    ~BatchRun();

    void pause() { control.pause_event->clear(); }
    void resume() { control.pause_event->set(); }
    void stop();   // as the Stop button: stop flag, then pause flag
    void abort();  // as a second Stop: both flags, then the abort flag
    void close();  // as closing the window: closing, then both flags
    // Waits for the worker's end; false when it is still running after `timeout_ms`.
    bool join(int timeout_ms = 20000);

    WorkerControl control;

private:
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    std::thread thread_;
};

// A job on `outdir` with a test key and no prompts, mask or negative prompt.
BatchJob make_job(const std::vector<std::string>& urls, std::int64_t count, const QString& outdir);

// The result files (not the manifest) in `dir`, sorted by name.
std::vector<std::string> result_files(const QString& dir);

}  // namespace vellumia::test
