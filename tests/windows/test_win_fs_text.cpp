// The Windows side of paths and file-system failures as UTF-8 (src/core/fs_text.cpp): Windows
// itself, or Wine (tests/wincred/run-under-wine). Standard C++ and the Windows API only, so it
// cross-compiles without Qt or GoogleTest. Exit 0 when every check passes.
#include "core/fs_text.h"
#include "windows/plain_check.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using plain_check::check;
using plain_check::failures;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

int main()
{
    using vellumia::file_error_text;
    using vellumia::join_path;
    using vellumia::path_from_utf8;
    using vellumia::path_to_utf8;

    // UTF-8 in, UTF-16 inside, UTF-8 out, whatever the ANSI code page.
    const std::string chinese = "D:\\\xE4\xBA\xA7\xE5\x93\x81 \xE5\x9B\xBE\\a.jpg";  // D:\产品 图\a.jpg
    check(path_from_utf8(chinese).wstring() == L"D:\\\u4EA7\u54C1 \u56FE\\a.jpg", "path_from_utf8 reads UTF-8");
    check(path_to_utf8(path_from_utf8(chinese)) == chinese, "path_to_utf8 gives the UTF-8 back");

    const struct {
        const char* dir;
        const char* name;
        const char* joined;
    } joins[] = {
        {"C:/out", "a.png", "C:/out\\a.png"},
        {"C:/out/", "a.png", "C:/out/a.png"},
        {"C:\\out\\", "a.png", "C:\\out\\a.png"},
        {"", "a.png", "\\a.png"},
    };
    for (const auto& j : joins) {
        const std::string got = join_path(j.dir, j.name);
        check(got == j.joined, "join_path(" + quoted(j.dir) + ", " + quoted(j.name) + ") gave " + quoted(got));
    }

    // A real failure of the system: its words, trimmed, between the operation and the paths.
    const std::filesystem::path from = path_from_utf8("C:\\no such folder\\\xE5\x95\x86\xE5\x93\x81.part");  // 商品
    const std::filesystem::path to = path_from_utf8("C:\\no such folder\\b.png");
    check(!MoveFileExW(from.c_str(), to.c_str(), 0), "moving a missing file failed");
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    const std::string text = file_error_text("cannot rename", from, to, error);
    const std::string head = "filesystem error: cannot rename: ";
    const std::string tail = " [" + path_to_utf8(from) + "] [" + path_to_utf8(to) + "]";
    check(text.rfind(head, 0) == 0, "the text begins with the operation: " + quoted(text));
    check(text.size() > head.size() + tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
          "the text ends with both paths in UTF-8: " + quoted(text));
    if (text.size() > head.size() + tail.size()) {
        const std::string message = text.substr(head.size(), text.size() - head.size() - tail.size());
        check(message.find_first_of("\r\n") == std::string::npos && message.back() != ' ' && message.front() != ' ',
              "the system's message is trimmed: " + quoted(message));
    }
    const std::string one = file_error_text("cannot open", to, std::make_error_code(std::errc::permission_denied));
    check(one.rfind("filesystem error: cannot open: ", 0) == 0 && one.size() > 31 &&
              one.compare(one.size() - (path_to_utf8(to).size() + 3), std::string::npos, " [" + path_to_utf8(to) + "]") ==
                  0,
          "a generic error keeps its own message and one path: " + quoted(one));

    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
