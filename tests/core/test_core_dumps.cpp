#include "core/core_dumps.h"

#include <gtest/gtest.h>

#if defined(__linux__) || defined(__APPLE__)
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace vellumia {
namespace {

#if defined(__linux__) || defined(__APPLE__)
// Exit codes of the child below.
enum Outcome {
    OFF = 0,
    CANNOT_ALLOW_CORES = 10,
    REPORTED_FAILURE,
    SOFT_LIMIT_LEFT,
    HARD_LIMIT_LEFT,
    STILL_DUMPABLE,
    LIMIT_RAISED_AGAIN,
};

const char* describe(int code)
{
    switch (code) {
    case OFF:
        return "off";
    case CANNOT_ALLOW_CORES:
        return "the test could not allow core files first";
    case REPORTED_FAILURE:
        return "disable_core_dumps reported a failure";
    case SOFT_LIMIT_LEFT:
        return "the soft core limit is not 0";
    case HARD_LIMIT_LEFT:
        return "the hard core limit is not 0";
    case STILL_DUMPABLE:
        return "the process is still dumpable";
    case LIMIT_RAISED_AGAIN:
        return "the core limit could be raised again";
    default:
        return "unexpected exit";
    }
}

// In a child, so that this test process keeps its own limits. The parent has threads, so the
// child makes only system calls before _exit.
[[noreturn]] void turn_off_in_child()
{
    rlimit allowed{};
    if (getrlimit(RLIMIT_CORE, &allowed) != 0)
        _exit(CANNOT_ALLOW_CORES);
    // Start from core files allowed, as on a machine with `ulimit -c unlimited`, so that a limit
    // of 0 afterwards is the function's doing.
    allowed.rlim_cur = allowed.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &allowed) != 0) {
        getrlimit(RLIMIT_CORE, &allowed);
        allowed.rlim_cur = allowed.rlim_max;
        if (allowed.rlim_cur == 0 || setrlimit(RLIMIT_CORE, &allowed) != 0)
            _exit(CANNOT_ALLOW_CORES);
    }
#ifdef __linux__
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        _exit(CANNOT_ALLOW_CORES);
#endif
    if (!disable_core_dumps())
        _exit(REPORTED_FAILURE);
    rlimit after{};
    getrlimit(RLIMIT_CORE, &after);
    if (after.rlim_cur != 0)
        _exit(SOFT_LIMIT_LEFT);
    if (after.rlim_max != 0)
        _exit(HARD_LIMIT_LEFT);
#ifdef __linux__
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
        _exit(STILL_DUMPABLE);
#endif
    // Without privileges the hard limit of 0 is final; with them (root) it is not, so only
    // a plain user's process can show it.
    const rlimit again{RLIM_INFINITY, RLIM_INFINITY};
    if (geteuid() != 0 && setrlimit(RLIMIT_CORE, &again) == 0)
        _exit(LIMIT_RAISED_AGAIN);
    _exit(OFF);
}
#endif

TEST(CoreDumps, TurnedOffForTheWholeProcess)
{
#if defined(__linux__) || defined(__APPLE__)
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        turn_off_in_child();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == CANNOT_ALLOW_CORES)
        GTEST_SKIP() << describe(code);
    EXPECT_EQ(code, OFF) << describe(code);
#else
    EXPECT_TRUE(disable_core_dumps());  // nothing to turn off, and nothing fails
#endif
}

}  // namespace
}  // namespace vellumia
