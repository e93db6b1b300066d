#pragma once

#include <cstdint>

namespace vellumia {

// The process-wide pseudo-random source: one generator behind a mutex, seeded once from
// std::random_device. Safe to call from any thread; not for secrets.
std::int64_t random_int(std::int64_t low, std::int64_t high);  // uniform, both ends included

}  // namespace vellumia
