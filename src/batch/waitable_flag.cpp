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
    changed_.wait(lock, [this] { return set_; });
    --waiting_;
}

int WaitableFlag::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace vellumia
