#pragma once

// GBK through the Windows code page API (code page 936), for Qt builds without ICU, which have no
// GBK converter of their own. Standard C++ and the Windows API only, so that it builds and is
// tested without Qt (tests/windows, under Wine on Linux).

#include <optional>
#include <string>
#include <string_view>

namespace vellumia::win_gbk {

#if defined(_WIN32)
// `bytes` as UTF-16; nullopt when they are not valid code page 936 (a lead byte without its
// trail, a byte the code page does not map), as strict as Qt's converter.
std::optional<std::u16string> decode(std::string_view bytes);
#endif

}  // namespace vellumia::win_gbk
