// A results manifest's bytes through the done set's reader, and the writer's rows read back.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_manifest_reader, data, size);
}
