#pragma once

// What the image-edit client's refusal says, for checks of its text.

#include "providers/volc_seededit/volc_seededit.h"

#include <functional>
#include <string>

namespace vellumia::test {

// The text of the ClientError that `call` throws, or "(no failure)" when it returns.
inline std::string failure_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ClientError& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace vellumia::test
