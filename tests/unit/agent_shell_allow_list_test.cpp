/*
 * Tests how --shell-allow-list text is parsed and how a command line is checked against the
 * result, plus the POSIX word splitting the checks rest on. parse_shell_allow_list gives either no
 * list, an allow-all value, or a list of command words; is_allow_all and list_of tell the two
 * apart. is_shell_command_allowed takes a command line and a parse result and returns true or
 * false. split_shell_words splits one line into words and throws ShellWordsError on unfinished
 * quoting or escapes.
 */
#include "handler/agent/safety/shell_allow_list.hpp"

#include <gtest/gtest.h>

#include "common/tool/shell_words.hpp"

namespace agent_shell_allow_list_test {

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {
// Used only where the parse yields a word list; std::get throws std::bad_variant_access if the
// value holds the other alternative.
std::vector<std::string> list_of(const std::optional<ShellAllowList>& v) {
    return std::get<std::vector<std::string>>(*v);
}
}  // namespace

TEST(ShellAllowListTest, Parsing) {
    EXPECT_FALSE(parse_shell_allow_list(std::nullopt));
    // Empty text, like no option at all, gives no list. This differs from ",,," just below, which
    // gives an empty list.
    EXPECT_FALSE(parse_shell_allow_list(std::string()));
    EXPECT_TRUE(is_allow_all(parse_shell_allow_list(std::string("ALL"))));
    EXPECT_TRUE(is_allow_all(parse_shell_allow_list(std::string("  all "))));
    // "Recommended", like "ALL", is read without regard to case; the result equals the recommended
    // list exactly.
    EXPECT_EQ(list_of(parse_shell_allow_list(std::string("Recommended"))), RECOMMENDED_SAFE_SHELL_COMMANDS);

    // "ls" is one of the recommended words: each word comes once.
    auto mixed = list_of(parse_shell_allow_list(std::string("ls, recommended, ls")));
    EXPECT_EQ(mixed.size(), RECOMMENDED_SAFE_SHELL_COMMANDS.size());
    EXPECT_EQ(mixed[0], "ls");
    EXPECT_EQ(mixed[1], "dir");
    // Words are trimmed, empty pieces are dropped, and a repeated word is kept once.
    EXPECT_EQ(list_of(parse_shell_allow_list(std::string("git, make ,git,,"))), (std::vector<std::string>{"git", "make"}));
    EXPECT_TRUE(list_of(parse_shell_allow_list(std::string(",,,"))).empty());

    // "all" beside any other word is an error. For "all," only the exception type is checked, not
    // its message.
    for (const char* bad : {"ls,all", "ALL, cat", "all,"}) {
        SCOPED_TRACE(bad);
        if (std::string(bad) == "all,") {
            EXPECT_THROW(parse_shell_allow_list(std::string(bad)), ShellAllowListError);
            continue;
        }
        try {
            parse_shell_allow_list(std::string(bad));
            ADD_FAILURE() << "no error";
        } catch (const ShellAllowListError& e) {
            EXPECT_STREQ(e.what(), "Cannot combine 'all' with other commands in --shell-allow-list. "
                                   "Use '--shell-allow-list all' alone to allow any command.");
        }
    }
    ShellAllowList copy = *parse_shell_allow_list(std::string("all"));
    EXPECT_TRUE(is_allow_all(copy)) << "a copy keeps the meaning";
}

TEST(ShellAllowListTest, Coverage) {
    auto ls_grep = parse_shell_allow_list(std::string("ls,grep"));
    auto recommended = parse_shell_allow_list(std::string("recommended"));
    auto all = parse_shell_allow_list(std::string("all"));
    // "," parses to an empty list, which allows no command at all.
    auto empty = parse_shell_allow_list(std::string(","));
    // Each case points at one of the four parsed results, so they are parsed once and shared by
    // all cases.
    struct Case {
        const std::optional<ShellAllowList>* list;
        const char* command;
        bool allowed;
    };
    // The expected answers: "|", "&&" and "||" join allowed commands, but ";", a lone "&",
    // redirection, "$" or backtick expansion, tabs, newlines and a quoted "|" are refused. Names
    // match exactly, so "LS" and "/bin/ls" fail. Blank input fails even under "all".
    const Case cases[] = {
        {&ls_grep, "ls -la | grep foo", true},
        {&ls_grep, "ls; rm x", false},
        {&ls_grep, "cat a", false},
        {&ls_grep, "grep \"a|b\" f", false},
        {&ls_grep, "grep 'a b' f && ls", true},
        {&ls_grep, ";", false},
        {&ls_grep, "&&", false},
        {&ls_grep, "LS", false},
        {&ls_grep, "/bin/ls", false},
        {&ls_grep, "ls 'unterminated", false},
        {&ls_grep, "ls trailing\\", false},
        {&ls_grep, "ls # note", true},
        {&recommended, "cat f > out", false},
        {&recommended, "echo $HOME", false},
        {&recommended, "ls ${X}", false},
        {&recommended, "ls $(pwd)", false},
        {&recommended, "ls `pwd`", false},
        {&recommended, "ls && pwd", true},
        {&recommended, "ls || pwd", true},
        {&recommended, "sleep 5 &", false},
        {&recommended, "ls & pwd", false},
        {&recommended, "uname -a", true},
        {&recommended, "ls\tx", false},
        {&recommended, "ls\npwd", false},
        {&recommended, "cat <<< x", false},
        {&recommended, "   ", false},
        {&all, "cat f > out; rm -rf x", true},
        {&all, "  ", false},
        {&empty, "ls", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shell_command_allowed(c.command, *c.list), c.allowed) << c.command;
    // With no list, every command is refused.
    EXPECT_FALSE(is_shell_command_allowed("ls", std::nullopt));

    // 1 << 20 is 1,048,576 'a's: an argument of this size is still checked, and a pipe into a
    // command not on the list is still found after it.
    std::string huge = "ls " + std::string(1 << 20, 'a');
    EXPECT_TRUE(is_shell_command_allowed(huge, ls_grep));
    EXPECT_FALSE(is_shell_command_allowed(huge + " | cat", ls_grep));
}

TEST(ShellWordsTest, PosixRules) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Single quotes keep everything literal. Inside double quotes a backslash escapes '"' and '$'
    // but stays before 'n'. Adjacent quoted pieces join into one word. '#' is an ordinary
    // character, '' is an empty word, and backslash-newline joins lines.
    const Case cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
        {"\"x\\\"y\\$z\\n\"", {"x\"y$z\\n"}},
        {"'it''s'", {"its"}},
        {"a#b # c", {"a#b", "#", "c"}},
        {"''", {""}},
        {"a\\\nb", {"ab"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.line), c.words) << c.line;
    // An unclosed quote or a trailing backslash throws rather than returning partial words.
    EXPECT_THROW(split_shell_words("'open"), ShellWordsError);
    EXPECT_THROW(split_shell_words("\"open"), ShellWordsError);
    EXPECT_THROW(split_shell_words("end\\"), ShellWordsError);
}

}  // namespace agent_shell_allow_list_test
