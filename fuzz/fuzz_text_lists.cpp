// A text list file's bytes through read_lines' decoding and splitting.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_text_lists, data, size);
}
