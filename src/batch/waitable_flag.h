#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

    // Calls `listener` on the setting thread after every set() until the returned handle is gone,
    // so that a waiter on something else (a slot, a retry's wait) hears of it at once. A listener
    // must not set or listen to this flag itself.
    class Listening {
    public:
        Listening() = default;
        Listening(Listening&& other) noexcept;
        Listening& operator=(Listening&& other) noexcept;
        ~Listening();

    private:
        friend class WaitableFlag;
        Listening(const WaitableFlag* flag, std::uint64_t id) : flag_(flag), id_(id) {}
        const WaitableFlag* flag_ = nullptr;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Listening listen(std::function<void()> listener) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
    mutable int waiting_ = 0;
    // Held while listeners run, so that a handle that goes away waits for a call in progress.
    mutable std::mutex listeners_mutex_;
    mutable std::map<std::uint64_t, std::function<void()>> listeners_;
    mutable std::uint64_t next_listener_ = 1;
};

}  // namespace vellumia
