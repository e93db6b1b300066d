// Status, headers and body of an answer to the edit call through parse_generate_answer.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_generate_answer, data, size);
}
