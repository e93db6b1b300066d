/*
 * Turns a run's arguments into one line of shell text, trying two word lists in turn. Both pass
 * through the same helper, which quotes the words and rejects a text that holds the key, so the
 * second list is built only after the first is refused.
 */
#include "cli/retry_command.h"

#include "core/shell_words.h"
#include "core/text_util.h"

#include <vector>

namespace vellumia::cli {

namespace {

std::optional<QString> written(const std::vector<std::string>& words, const std::string& key)
{
    const std::optional<std::string> command = shell_command(words, native_shell());
    // An empty key skips the search, because find matches an empty string in any text and would
    // refuse every command.
    if (!command || (!key.empty() && command->find(key) != std::string::npos))
        return std::nullopt;
    return qs(*command);
}

}  // namespace

std::optional<QString> retry_command(const QStringList& arguments, bool skipping, const QString& outdir,
                                     const std::string& key)
{
    if (arguments.isEmpty())
        return std::nullopt;
    std::vector<std::string> words;
    for (const QString& argument : arguments)
        words.push_back(us(argument));
    // Right after the program's name, so that a "--" among the arguments cannot make it an input.
    if (!skipping)
        words.insert(words.begin() + 1, "--skip-done");
    if (std::optional<QString> command = written(words, key))
        return command;
    // front() is still the program's name, since the insertion above went in behind it.
    return written({words.front(), "--retry-failed", us(outdir)}, key);
}

}  // namespace vellumia::cli
