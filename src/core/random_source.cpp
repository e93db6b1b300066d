/*
 * Draws uniform integers from one shared engine, seeded on first use.
 */
#include "core/random_source.h"

#include <mutex>
#include <random>

namespace vellumia {

std::int64_t random_int(std::int64_t low, std::int64_t high)
{
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    // `low` must not exceed `high`.
    std::uniform_int_distribution<std::int64_t> dist(low, high);
    std::lock_guard lock(mutex);
    return dist(engine);
}

}  // namespace vellumia
