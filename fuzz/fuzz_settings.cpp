// The settings file's bytes through load_settings' parsing and the conversion of its keys.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_settings, data, size);
}
