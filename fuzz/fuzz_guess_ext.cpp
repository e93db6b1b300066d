// A result URL through DoubaoSeedEditClient::_guess_ext.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return vellumia::fuzz::enforce(vellumia::fuzz::check_guess_ext, data, size);
}
