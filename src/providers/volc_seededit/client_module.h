#pragma once

#include "core/edit_service.h"

#include <string>

namespace vellumia {

// The image-edit client as a module of its own ("volc_seededit"), so that the window loads it, and
// with it libcurl and the libraries libcurl brings, only once it is on screen.

// Raised whenever BatchServices or the entry change: a module of another build is refused rather
// than called with a layout it does not know.
constexpr int CLIENT_MODULE_VERSION = 1;
constexpr const char* CLIENT_MODULE_ENTRY = "vellumia_open_client";

// The module's entry: fills `services` and returns true, or returns false with the reason
// (UTF-8) in `failure`. `size` is sizeof(BatchServices) as the caller was built.
using OpenClientEntry = bool (*)(int version, std::size_t size, BatchServices* services, std::string* failure);

} // namespace vellumia
