/*
 * Turns off core dumps for the process, with system calls chosen by platform.
 */
#include "core/core_dumps.h"

#if defined(__linux__) || defined(__APPLE__)
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace vellumia {

bool disable_core_dumps()
{
    bool ok = true;
#if defined(__linux__) || defined(__APPLE__)
    const rlimit none{0, 0};
    ok = setrlimit(RLIMIT_CORE, &none) == 0;
#endif
#ifdef __linux__
    // Stands left of && so that an earlier failure cannot skip it.
    ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
#endif
    return ok;
}

}  // namespace vellumia
