#pragma once

// Checks that count their failures, for the test programs that run under Wine without GoogleTest.
#include <cstdio>
#include <string>

namespace plain_check {

inline int failures = 0;

inline void check(bool ok, const std::string& what)
{
    if (!ok) {
        ++failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

}  // namespace plain_check
