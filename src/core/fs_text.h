#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Paths and file-system failures as UTF-8 text. The program's texts are UTF-8, but on Windows a
// path's narrow form and filesystem_error::what() use the ANSI code page (GBK on a Chinese system),
// and the system's messages come from FormatMessageA in that code page as well. Standard C++ and
// the Windows API only, so that the Windows side is tested without Qt (tests/windows, under Wine).
namespace vellumia {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// `name` inside the folder `dir`, joined with the platform's separator (a backslash on Windows),
// or with none when `dir` already ends in a slash or backslash. Saved results and the skipped ones found in the
// manifest both take it, so that their paths read alike.
std::string join_path(const std::string& dir, const std::string& name);

// "filesystem error: {what}: {the error's message} [{path}]", the shape of libstdc++'s
// filesystem_error::what(), in UTF-8 on every platform.
std::string file_error_text(std::string_view what, const std::filesystem::path& path, std::error_code error);
std::string file_error_text(std::string_view what, const std::filesystem::path& path1,
                            const std::filesystem::path& path2, std::error_code error);

}  // namespace vellumia
