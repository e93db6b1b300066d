/*
 * Checks how program arguments are turned into text that a shell reads back unchanged. One test
 * hands a whole command to the real sh and compares what arrives with what was sent. The others
 * compare shell_word and shell_command with expected text for the Posix and Windows shells. An
 * empty optional means that the text has no accepted form for that shell, and one such word makes
 * shell_command refuse the whole command.
 */
#include "core/shell_words.h"
#include "support/test_support.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {
namespace {

// Arguments that a shell would otherwise split, expand, run or redirect.
const std::vector<std::string> AWKWARD = {
    "plain-word_1.0",
    "",
    "two words",
    "it's",
    "say \"hi\"",
    "$HOME ${HOME} $(id) `id`",
    "a;b&c|d>e<f",
    "*.jpg ?x [ab]",
    "~/out",
    "#not a comment",
    "back\\slash\\",
    "\xE5\x86\x99\xE5\xAE\x9E\xE9\xA3\x8E\xEF\xBC\x8C\xE2\x80\x9C\xE4\xBA\xA7\xE5\x93\x81\xE2\x80\x9D",  // 写实风，“产品”
    "-n",
    "--skip-done",
    "a=b",
    "!event",
    "100%",
    "'",
};

// sh itself reads the command back: what the program would get as its arguments.
TEST(ShellWords, ShReadsEveryArgumentBackAsItWas)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no sh here";
#else
    // The program's name is the first word: printf, so that every argument comes back whole.
    std::vector<std::string> words = {"printf", "%s\\0"};
    // printf repeats its format until the arguments run out, so the single %s\0 writes every
    // argument followed by a NUL, a byte that no argument can hold.
    words.insert(words.end(), AWKWARD.begin(), AWKWARD.end());
    const std::optional<std::string> command = shell_command(words, Shell::Posix);
    ASSERT_TRUE(command);
    QProcess sh;
    // The command travels as the one argument after -c, so only sh splits and unquotes it.
    sh.start("/bin/sh", {"-c", QString::fromStdString(*command)});
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();
    const std::string out = sh.readAllStandardOutput().toStdString();
    std::vector<std::string> got;
    // Cuts the output at each NUL. An empty argument leaves two NULs in a row and so comes back as
    // an empty string: a, NUL, NUL, b, NUL gives "a", "" and "b".
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\0', at);
        got.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(got, AWKWARD) << *command;
#endif
}

TEST(ShellWords, WhatEachShellGetsToSee)
{
    const struct {
        const char* argument;
        std::optional<std::string> posix;
        std::optional<std::string> windows;
    } cases[] = {
        {"out/a-1_b.jpg", "out/a-1_b.jpg", "out/a-1_b.jpg"},
        {"C:\\out dir\\x.txt", "'C:\\out dir\\x.txt'", "\"C:\\out dir\\x.txt\""},
        {"C:\\out\\", "'C:\\out\\'", "C:\\out\\"},
        {"C:\\out dir\\", "'C:\\out dir\\'", std::nullopt},
        {"it's", "'it'\\''s'", "\"it's\""},
        {"a,b", "a,b", "\"a,b\""},
        {"@list", "@list", "\"@list\""},
        {"-o", "-o", "-o"},
        {"-out.dir", "-out.dir", "\"-out.dir\""},
        {"a & b | c", "'a & b | c'", "\"a & b | c\""},
        {"\xE4\xBA\xA7\xE5\x93\x81", "'\xE4\xBA\xA7\xE5\x93\x81'", "\xE4\xBA\xA7\xE5\x93\x81"},
        // What cmd.exe or PowerShell reads even inside double quotes.
        {"100%", "100%", std::nullopt},
        {"%PATH%", "%PATH%", std::nullopt},
        {"$HOME", "'$HOME'", std::nullopt},
        {"`id`", "'`id`'", std::nullopt},
        {"!x!", "'!x!'", std::nullopt},
        {"say \"hi\"", "'say \"hi\"'", std::nullopt},
        {"\xE2\x80\x9C\xE4\xBA\xA7\xE5\x93\x81\xE2\x80\x9D", "'\xE2\x80\x9C\xE4\xBA\xA7\xE5\x93\x81\xE2\x80\x9D'", std::nullopt},
        {"\xE2\x80\x98x\xE2\x80\x99", "'\xE2\x80\x98x\xE2\x80\x99'", std::nullopt},
        {"", "''", std::nullopt},
        // Control characters would reach the terminal raw.
        {"two\nlines", std::nullopt, std::nullopt},
        {"tab\there", std::nullopt, std::nullopt},
        {"\x1b[31mred", std::nullopt, std::nullopt},
        {"del\x7f", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // An empty optional equals only another empty one, so a refused word cannot pass for an
        // empty string.
        EXPECT_EQ(shell_word(c.argument, Shell::Posix), c.posix);
        EXPECT_EQ(shell_word(c.argument, Shell::Windows), c.windows);
    }
}

TEST(ShellWords, ACommandIsWrittenWholeOrNotAtAll)
{
    EXPECT_EQ(shell_command({"vellumia-cli", "--skip-done", "-o", "out dir", "a.txt"}, Shell::Posix),
              "vellumia-cli --skip-done -o 'out dir' a.txt");
    EXPECT_EQ(shell_command({"vellumia-cli", "--skip-done", "-o", "out dir", "a.txt"}, Shell::Windows),
              "vellumia-cli --skip-done -o \"out dir\" a.txt");
    // sh would take a first word "a=b" for an assignment, and run the next word.
    EXPECT_EQ(shell_command({"./a=b", "x=y"}, Shell::Posix), "'./a=b' x=y");
    // The first two words are fine by themselves; the line break in the third leaves no command at
    // all, not a shortened one.
    EXPECT_EQ(shell_command({"vellumia-cli", "-p", "first\nsecond"}, Shell::Posix), std::nullopt);
    EXPECT_EQ(shell_command({"vellumia-cli", "-p", "50%"}, Shell::Windows), std::nullopt);
}

}  // namespace
}  // namespace vellumia::test
