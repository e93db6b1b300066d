#pragma once

#include <condition_variable>
#include <mutex>

namespace vellumia {

// A flag that threads can wait on, like an event: wait() blocks without using the processor
// until the flag is set.
class WaitableFlag {
public:
    explicit WaitableFlag(bool initially_set = false);

    void set();
    void clear();
    bool is_set() const;
    void wait() const;

    // How many threads are blocked in wait() right now; lets a caller see that a worker holds.
    int waiting() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
    mutable int waiting_ = 0;
};

}  // namespace vellumia
