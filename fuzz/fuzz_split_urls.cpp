// The URL field's text through the splitting at separators.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_split_urls, data, size);
}
