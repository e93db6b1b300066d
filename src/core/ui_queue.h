#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vellumia {

using PostedAction = std::function<void()>;

// Unbounded thread-safe FIFO of posted actions: any thread puts, the UI thread takes.
class UiQueue {
public:
    void put(PostedAction action);
    std::optional<PostedAction> try_take();  // never waits
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<PostedAction> actions_;
};

}  // namespace vellumia
