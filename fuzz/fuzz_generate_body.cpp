// The edit call's parameters through build_generate_body.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_generate_body, data, size);
}
