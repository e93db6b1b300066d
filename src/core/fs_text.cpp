/*
 * Converts between UTF-8 strings and std::filesystem paths, and words file-system failures in
 * UTF-8. The conversions go through u8string, so no code page takes part. On Windows a failure's
 * text is put together by hand from the wide system message and the converted paths; elsewhere the
 * what() of a filesystem_error built for the purpose already has the wanted form. The functions
 * share no state and can be called in any order.
 */
#include "core/fs_text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vellumia {
namespace {

#ifdef _WIN32
// The system's words for a Win32 error code, which is what std::filesystem reports there.
std::string error_message(const std::error_code& error)
{
    // Only codes of the system category are Win32 codes; a number from another category would
    // fetch an unrelated message, so it keeps its own text.
    if (error.category() != std::system_category())
        return error.message();
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || !buffer)
        return error.message();
    // `length` leaves out the terminating null. The text is copied first because the system
    // allocated the buffer, and it has to go back through LocalFree.
    std::wstring wide(buffer, length);
    LocalFree(buffer);
    // The messages end in "\r\n" (some in ". \r\n").
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!wide.empty() && blank(wide.back()))
        wide.pop_back();
    std::size_t start = 0;
    while (start < wide.size() && blank(wide[start]))
        ++start;
    return path_to_utf8(std::filesystem::path(wide.substr(start)));  // UTF-16 to UTF-8, no locale involved
}

std::string compose(std::string_view what, const std::filesystem::path* path1, const std::filesystem::path* path2,
                    const std::error_code& error)
{
    std::string text = "filesystem error: ";
    text += what;
    text += ": ";
    text += error_message(error);
    // The one-path form passes null for path2, which leaves out the second bracket.
    for (const std::filesystem::path* path : {path1, path2}) {
        if (path)
            text += " [" + path_to_utf8(*path) + "]";
    }
    return text;
}
#endif

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8)
{
    // The char8_t string tells the path its encoding; a plain char string would be read in the
    // platform's narrow encoding.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string file_error_text(std::string_view what, const std::filesystem::path& path, std::error_code error)
{
#ifdef _WIN32
    return compose(what, &path, nullptr, error);
#else
    // Narrow paths and messages are already UTF-8 here.
    return std::filesystem::filesystem_error(std::string(what), path, error).what();
#endif
}

std::string file_error_text(std::string_view what, const std::filesystem::path& path1,
                            const std::filesystem::path& path2, std::error_code error)
{
#ifdef _WIN32
    return compose(what, &path1, &path2, error);
#else
    return std::filesystem::filesystem_error(std::string(what), path1, path2, error).what();
#endif
}

std::string join_path(const std::string& dir, const std::string& name)
{
#ifdef _WIN32
    constexpr char separator = '\\';
#else
    constexpr char separator = '/';
#endif
    // Either slash counts as an ending on every platform: "out/" and "a.png" give "out/a.png",
    // with no second separator.
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        return dir + name;
    return dir + separator + name;
}

}  // namespace vellumia
