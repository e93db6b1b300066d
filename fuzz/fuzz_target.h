#pragma once

#include "fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vellumia::fuzz {

// A complaint counts like a crash: the abort makes libFuzzer keep the input.
inline int enforce(Check check, const std::uint8_t* data, std::size_t size)
{
    const Complaint complaint = run_check(check, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!complaint.empty()) {
        std::fprintf(stderr, "fuzz check failed: %s\n", complaint.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace vellumia::fuzz
