#pragma once

// Reading a cpp-httplib client's answer in checks.

#include <httplib.h>

namespace vellumia::test {

// The answer's HTTP status, or -1 when no answer came (refused, reset or timed out).
inline int status_of(const httplib::Result& answer)
{
    return answer ? answer->status : -1;
}

}  // namespace vellumia::test
