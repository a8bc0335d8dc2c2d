/*
 * Turns the allow-list setting text into a ShellAllowList and decides whether one command line is
 * covered by it. parse_shell_allow_list runs once on the setting text. is_shell_command_allowed
 * then screens each command: it refuses any line holding a dangerous pattern, splits the rest at
 * "&&", "||", "|" and ";", and requires the first word of every non-empty segment to be a listed
 * name.
 */
#include "handler/agent/safety/shell_allow_list.hpp"

#include <algorithm>
#include <cctype>

#include "common/tool/shell_words.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag::agent {

const std::vector<std::string> RECOMMENDED_SAFE_SHELL_COMMANDS = {
    "ls",   "dir",       "cat",       "head", "tail",  "grep",     "wc",     "strings", "cut",
    "tr",   "diff",      "md5sum",    "sha256sum", "pwd", "which", "uname",  "hostname", "whoami",
    "id",   "groups",    "uptime",    "nproc", "lscpu", "lsmem",   "ps",
};

const std::vector<std::string> DANGEROUS_SHELL_PATTERNS = {
    "$(", "`", "$'", "\n", "\r", "\t", "<(", ">(", "<<<", "<<", ">>", ">", "<", "${",
};

namespace {

// Byte-wise ASCII lower-casing, used only to recognise the keywords "all" and "recommended" in any
// case; stored names are never lower-cased.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

bool is_allow_all(const std::optional<ShellAllowList>& allow_list) {
    return allow_list && std::holds_alternative<ShellAllowAll>(*allow_list);
}

std::optional<ShellAllowList> parse_shell_allow_list(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // The whole setting is compared trimmed and lower-cased, so " ALL " or "Recommended" alone
    // select the marker or the recommended list directly.
    std::string whole = lower(StringUtils::trim(*text));
    if (whole == "all") return ShellAllowList(SHELL_ALLOW_ALL);
    if (whole == "recommended") return ShellAllowList(RECOMMENDED_SAFE_SHELL_COMMANDS);
    std::vector<std::string> items;
    size_t start = 0;
    // Splits at every comma until start passes the end, so a trailing comma yields one more empty
    // item; empty items are dropped, and "ls,,cat," gives ls and cat.
    while (start <= text->size()) {
        size_t comma = text->find(',', start);
        if (comma == std::string::npos) comma = text->size();
        std::string item(StringUtils::trim(std::string_view(*text).substr(start, comma - start)));
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    // Reached only when the text was more than the single keyword, so an "all" here, in any case,
    // is mixed with something else.
    for (const auto& item : items)
        if (lower(item) == "all")
            throw ShellAllowListError(
                "Cannot combine 'all' with other commands in --shell-allow-list. "
                "Use '--shell-allow-list all' alone to allow any command.");
    // "recommended" is expanded where it stands: "cat,recommended" puts cat first, then the 25
    // names.
    std::vector<std::string> expanded;
    for (const auto& item : items) {
        if (lower(item) == "recommended") expanded.insert(expanded.end(), RECOMMENDED_SAFE_SHELL_COMMANDS.begin(),
                                                          RECOMMENDED_SAFE_SHELL_COMMANDS.end());
        else expanded.push_back(item);
    }
    // Keeps the first occurrence of each name, in order: in the example above cat stays first and
    // the cat inside the recommended list is dropped.
    std::vector<std::string> unique;
    for (auto& item : expanded)
        if (std::find(unique.begin(), unique.end(), item) == unique.end()) unique.push_back(std::move(item));
    return ShellAllowList(std::move(unique));
}

bool contains_dangerous_patterns(std::string_view command) {
    for (const auto& p : DANGEROUS_SHELL_PATTERNS)
        if (command.find(p) != std::string_view::npos) return true;
    // Catches constructs that depend on a neighbouring character, which the substring list cannot
    // express.
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        // "$HOME" or "$_x" is refused; "$1", "$?" or a "$" at the very end are not caught here.
        if (c == '$' && i + 1 < command.size()) {
            unsigned char next = static_cast<unsigned char>(command[i + 1]);
            if (std::isalpha(next) || next == '_') return true;  // a variable expansion
        }
        // A lone "&" starts a background job and is refused, as in "sleep 5 &"; "a && b" passes
        // because each "&" has a neighbouring "&".
        if (c == '&') {
            bool before = i > 0 && command[i - 1] == '&';
            bool after = i + 1 < command.size() && command[i + 1] == '&';
            if (!before && !after) return true;  // a background job
        }
    }
    return false;
}

bool is_shell_command_allowed(std::string_view command, const std::optional<ShellAllowList>& allow_list) {
    if (!allow_list) return false;
    // Allow-all still refuses a blank line but skips every other check.
    if (std::holds_alternative<ShellAllowAll>(*allow_list)) return !StringUtils::trim(command).empty();
    const auto& names = std::get<std::vector<std::string>>(*allow_list);
    if (names.empty() || StringUtils::trim(command).empty()) return false;
    // The whole line is screened before splitting, so a dangerous pattern anywhere, even inside an
    // argument, refuses it.
    if (contains_dangerous_patterns(command)) return false;

    // Segments between "&&", "||", "|" and ";" (two-character separators first);
    // separators inside quotes are split too, leaving an unterminated quote.
    std::vector<std::string_view> segments;
    size_t start = 0;
    size_t i = 0;
    while (i < command.size()) {
        // Two-character separators are tested first so "||" is one separator, not two "|" around
        // an empty segment. Example: "ls -l && wc a | head; pwd" gives "ls -l ", " wc a ", " head"
        // and " pwd".
        if (command.compare(i, 2, "&&") == 0 || command.compare(i, 2, "||") == 0) {
            segments.push_back(command.substr(start, i - start));
            i += 2;
            start = i;
        } else if (command[i] == '|' || command[i] == ';') {
            segments.push_back(command.substr(start, i - start));
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    segments.push_back(command.substr(start));

    bool any_command = false;
    for (auto segment : segments) {
        segment = StringUtils::trim(segment);
        if (segment.empty()) continue;
        std::vector<std::string> words;
        try {
            words = split_shell_words(segment);
        } catch (const ShellWordsError&) {
            // A segment that cannot be split into words refuses the whole line.
            return false;
        }
        if (words.empty()) continue;
        // The first word is compared exactly, so "/bin/ls" or "LS" does not match "ls"; one
        // unlisted segment refuses the line.
        if (std::find(names.begin(), names.end(), words[0]) == names.end()) return false;
        any_command = true;
    }
    // A line made only of separators, such as ";;", names no command and is refused.
    return any_command;
}

}  // namespace vxdiag::agent
