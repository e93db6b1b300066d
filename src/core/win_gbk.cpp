#include "core/win_gbk.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>

namespace vellumia::win_gbk {

namespace {
constexpr UINT GBK_CODE_PAGE = 936;
}  // namespace

std::optional<std::u16string> decode(std::string_view bytes)
{
    if (bytes.empty())
        return std::u16string();  // the API takes no empty input
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int in_size = static_cast<int>(bytes.size());
    // MB_ERR_INVALID_CHARS makes the call fail on an invalid byte instead of putting in a default
    // character, so that bytes which are not GBK are refused as Qt's converter refuses them.
    const int out_size = MultiByteToWideChar(GBK_CODE_PAGE, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
    if (out_size <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(out_size), L'\0');
    if (MultiByteToWideChar(GBK_CODE_PAGE, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data(), out_size) !=
        out_size)
        return std::nullopt;
    return std::u16string(wide.begin(), wide.end());
}

}  // namespace vellumia::win_gbk
#endif
