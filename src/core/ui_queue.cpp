/*
 * Hands actions over in order under one mutex; try_take() moves the front one out and unlocks
 * before returning, so an action may itself call put().
 */
#include "core/ui_queue.h"

namespace vellumia {

void UiQueue::put(PostedAction action)
{
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

std::optional<PostedAction> UiQueue::try_take()
{
    std::lock_guard lock(mutex_);
    if (actions_.empty())
        return std::nullopt;
    PostedAction action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

bool UiQueue::empty() const
{
    std::lock_guard lock(mutex_);
    return actions_.empty();
}

}  // namespace vellumia
