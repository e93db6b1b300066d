#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumia {

// The shells a printed command is meant to be pasted into.
enum class Shell {
    Posix,    // sh and its kin
    Windows,  // cmd.exe and PowerShell alike
};

// The shell of the platform the program runs on.
Shell native_shell();

// One argument (UTF-8) written so that `shell` hands it to the program unchanged and runs nothing
// else; nullopt when that cannot be done: any control character (it would reach the terminal raw),
// and on Windows a character that cmd.exe or PowerShell reads even inside double quotes, an empty
// argument and a quoted one that ends in a backslash (both of which Windows PowerShell mangles).
std::optional<std::string> shell_word(std::string_view argument, Shell shell);

// The words joined by blanks; nullopt when one of them cannot be written.
std::optional<std::string> shell_command(const std::vector<std::string>& arguments, Shell shell);

}  // namespace vellumia
