/*
 * Keeps a flag under one mutex and its listeners under another. set() raises the flag, wakes
 * blocked threads, then runs the listeners with the first mutex released, so a listener can call
 * is_set() without deadlock.
 */
#include "batch/waitable_flag.h"

namespace vellumia {

WaitableFlag::WaitableFlag(bool initially_set) : set_(initially_set) {}

void WaitableFlag::set()
{
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_)
        listener();
}

void WaitableFlag::clear()
{
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool WaitableFlag::is_set() const
{
    std::lock_guard lock(mutex_);
    return set_;
}

void WaitableFlag::wait() const
{
    std::unique_lock lock(mutex_);
    if (set_)
        return;
    ++waiting_;
    // The flag is tested again after waking, so a thread stays blocked if clear() got in first.
    changed_.wait(lock, [this] { return set_; });
    --waiting_;
}

int WaitableFlag::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

WaitableFlag::Listening WaitableFlag::listen(std::function<void()> listener) const
{
    std::lock_guard lock(listeners_mutex_);
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return Listening(this, id);
}

WaitableFlag::Listening::Listening(Listening&& other) noexcept : flag_(other.flag_), id_(other.id_)
{
    // Only one handle may own the registration, or the emptied one would erase it when destroyed.
    other.flag_ = nullptr;
}

WaitableFlag::Listening& WaitableFlag::Listening::operator=(Listening&& other) noexcept
{
    if (this != &other) {
        // Takes over the old registration, which is removed as this local leaves the block.
        Listening gone(std::move(*this));
        flag_ = other.flag_;
        id_ = other.id_;
        other.flag_ = nullptr;
    }
    return *this;
}

WaitableFlag::Listening::~Listening()
{
    if (!flag_)
        return;
    std::lock_guard lock(flag_->listeners_mutex_);
    flag_->listeners_.erase(id_);
}

}  // namespace vellumia
