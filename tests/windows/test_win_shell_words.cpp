// The Windows side of the retry command's words (src/core/shell_words.cpp): every word written for
// Windows reaches the program unchanged, both as the program parses its own command line and
// through cmd.exe. Windows itself, or Wine (tests/wincred/run-under-wine). Standard C++ and the
// Windows API only. Exit 0 when every check passes.
#include "core/shell_words.h"
#include "windows/plain_check.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plain_check::check;
using plain_check::failures;

std::wstring wide(const std::string& utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The arguments after the program's name, as a program parses its command line.
std::vector<std::string> arguments_of(const std::wstring& command_line)
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i)
        out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

const std::vector<std::string> ARGUMENTS = {
    "plain-word_1.0",
    "two words",
    "it's",
    "a & b | c > d < e ^ f",
    "(x) {y} [z] ;w #v",
    "a,b",
    "@list",
    "-out.dir",
    "C:\\out dir\\x.txt",
    "C:\\out\\",
    "\xE5\x86\x99\xE5\xAE\x9E\xE9\xA3\x8E\xEF\xBC\x8C\xE4\xBA\xA7\xE5\x93\x81",  // 写实风，产品
};

}  // namespace

int main()
{
    // The child: writes what it was given, one argument a line, to the file named first.
    const std::vector<std::string> own = arguments_of(GetCommandLineW());
    if (own.size() >= 2 && own[0] == "--echo") {
        std::ofstream out(std::filesystem::path(wide(own[1])), std::ios::binary);
        for (std::size_t i = 2; i < own.size(); ++i)
            out << own[i] << '\n';
        return out ? 0 : 1;
    }

    std::vector<std::string> words;
    for (const std::string& argument : ARGUMENTS) {
        const std::optional<std::string> word = vellumia::shell_word(argument, vellumia::Shell::Windows);
        check(word.has_value(), "no word for [" + argument + "]");
        if (!word)
            continue;
        words.push_back(*word);
        const std::vector<std::string> parsed = arguments_of(wide("prog.exe " + *word));
        check(parsed.size() == 1 && parsed[0] == argument, "[" + argument + "] parsed otherwise from " + *word);
    }

    // The whole command through cmd.exe, as an operator pastes it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring echo_file = std::wstring(temp) + L"vellumia_shell_words.txt";
    DeleteFileW(echo_file.c_str());
    std::string line = "\"" + narrow(self) + "\" --echo \"" + narrow(echo_file) + "\"";
    for (const std::string& word : words)
        line += " " + word;
    // /s: cmd.exe takes away the outer quotes only and runs the rest as typed.
    std::wstring command = L"cmd.exe /d /s /c \"" + wide(line) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    check(started, "cmd.exe did not start");
    if (started) {
        WaitForSingleObject(process.hProcess, 30000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::ifstream in(std::filesystem::path(echo_file), std::ios::binary);
        std::stringstream read;
        read << in.rdbuf();
        std::vector<std::string> got;
        std::string item;
        while (std::getline(read, item))
            got.push_back(item);
        check(got == ARGUMENTS, "through cmd.exe the arguments changed: " + read.str());
        DeleteFileW(echo_file.c_str());
    }

    if (failures == 0)
        std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
