#include "core/shell_words.h"

namespace vellumia {

namespace {

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Bytes that neither shell gives a meaning to outside quotes. No comma: PowerShell makes a list of
// it; no '@': PowerShell splats a word that starts with it.
bool plain_byte(unsigned char c, Shell shell)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '_': case '-': case '+': case '=': case '.': case '/': case ':': return true;
    case '\\': return shell == Shell::Windows;
    case ',': case '@': case '%': return shell == Shell::Posix;
    default: return false;
    }
}

// PowerShell takes these typographic quotation marks for its own quotes, inside quotes as well.
bool powershell_quote_at(std::string_view text, std::size_t at)
{
    static constexpr std::string_view QUOTES[] = {
        "\u2018", "\u2019", "\u201A", "\u201B", "\u201C", "\u201D", "\u201E",
    };
    for (const std::string_view quote : QUOTES) {
        if (text.substr(at, quote.size()) == quote)
            return true;
    }
    return false;
}

// `command`: the word that names the program, where sh would take "a=b" for an assignment.
std::optional<std::string> posix_word(std::string_view argument, bool command)
{
    bool plain = !argument.empty() && !(command && argument.find('=') != std::string_view::npos);
    for (const char c : argument) {
        if (is_control(static_cast<unsigned char>(c)))
            return std::nullopt;
        plain = plain && plain_byte(static_cast<unsigned char>(c), Shell::Posix);
    }
    if (plain)
        return std::string(argument);
    // Inside single quotes nothing is special; a quote itself is closed, escaped and reopened.
    std::string out = "'";
    for (const char c : argument) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::optional<std::string> windows_word(std::string_view argument)
{
    // Windows PowerShell drops an empty argument on its way to a program.
    if (argument.empty())
        return std::nullopt;
    bool plain = true;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const auto c = static_cast<unsigned char>(argument[i]);
        // cmd.exe expands %NAME% and, with delayed expansion, !NAME! inside quotes; PowerShell $ and `.
        // A quotation mark inside would need \", which cmd.exe does not know: what follows it would
        // stand outside the quotes, & and | included.
        if (is_control(c) || c == '"' || c == '%' || c == '!' || c == '$' || c == '`' ||
            powershell_quote_at(argument, i))
            return std::nullopt;
        plain = plain && (plain_byte(c, Shell::Windows) || c >= 0x80);
    }
    // A word that starts with '-' and holds a ':' or '.' is one PowerShell may split.
    if (plain && argument.front() != '-')
        return std::string(argument);
    if (plain && argument.find_first_of(":.") == std::string_view::npos)
        return std::string(argument);
    // Backslashes before the closing quote would have to be doubled for the program's own parse,
    // which Windows PowerShell undoes when it quotes the argument again.
    if (argument.back() == '\\')
        return std::nullopt;
    std::string out;
    out.reserve(argument.size() + 2);
    out += '"';
    out += argument;
    out += '"';
    return out;
}

}  // namespace

Shell native_shell()
{
#ifdef _WIN32
    return Shell::Windows;
#else
    return Shell::Posix;
#endif
}

std::optional<std::string> shell_word(std::string_view argument, Shell shell)
{
    return shell == Shell::Posix ? posix_word(argument, false) : windows_word(argument);
}

std::optional<std::string> shell_command(const std::vector<std::string>& arguments, Shell shell)
{
    std::string out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::optional<std::string> word = shell == Shell::Posix ? posix_word(argument, i == 0) : windows_word(argument);
        if (!word)
            return std::nullopt;
        if (!out.empty())
            out += ' ';
        out += *word;
    }
    return out;
}

}  // namespace vellumia
