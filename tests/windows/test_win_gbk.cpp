// The Windows code page 936 path of the GBK decoding over the table the Qt path is tested with:
// Windows itself, or Wine (tests/wincred/run-under-wine). Standard C++ and the Windows API only,
// so it cross-compiles without Qt or GoogleTest. Exit 0 when every case passes.
#include "core/win_gbk.h"
#include "support/gbk_cases.h"

#include <cstdio>
#include <string>

namespace {

std::string show(std::u16string_view text)
{
    std::string out;
    for (const char16_t c : text) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

}  // namespace

int main()
{
    int failures = 0;
    for (const vellumia::test::GbkCase& c : vellumia::test::GBK_CASES) {
        const std::optional<std::u16string> got = vellumia::win_gbk::decode(c.bytes);
        if (!c.valid && got) {
            ++failures;
            std::printf("FAIL [%s] accepted as %s\n", c.name, show(*got).c_str());
        } else if (c.valid && !got) {
            ++failures;
            std::printf("FAIL [%s] refused\n", c.name);
        } else if (c.valid && *got != c.text) {
            ++failures;
            std::printf("FAIL [%s] got %s, want %s\n", c.name, show(*got).c_str(), show(c.text).c_str());
        }
    }
    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
