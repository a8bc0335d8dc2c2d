/*
 * Declares every slash command once in COMMANDS and derives the rest from it: one name set per
 * queue tier and the completion entries. route_slash_command checks those sets against the typed
 * text and the application's activity to choose quit, bypass or ordinary. parse_skill_command and
 * build_skill_commands handle "/skill:" commands, which are not in the table. The sets and
 * SLASH_COMMANDS are defined after COMMANDS in this file, so they are built from a table that is
 * already initialized.
 */
#include "handler/agent/tui/command_registry.hpp"

#include "common/tool/unicode_text.hpp"

namespace vxdiag::agent {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Collects the name and every alias of each entry of the given tier, so ALWAYS_IMMEDIATE holds
// both "/quit" and "/q". A name given twice becomes one set element.
NameSet names_of_tier(BypassTier tier) {
    NameSet names;
    for (const auto& c : COMMANDS) {
        if (c.bypass_tier != tier) continue;
        names.insert(c.name);
        names.insert(c.aliases.begin(), c.aliases.end());
    }
    return names;
}

// The first word of a trimmed text and whether anything follows it.
std::pair<std::string_view, bool> first_word(std::string_view text) {
    // Steps by code point so that a multi-byte space is found. For "/model  gpt" the word is
    // "/model" and the flag is true. Because the callers pass trimmed text, a space always means
    // something follows it. Without a space the whole text is the word and the flag is false.
    size_t i = 0;
    while (i < text.size()) {
        CodePoint cp = decode_code_point(text, i);
        if (cp.valid && is_unicode_space(cp.value)) return {text.substr(0, i), true};
        i += cp.length;
    }
    return {text, false};
}

// Only the text's ASCII letters are folded to lower case, so the prefix must already be lower
// case: "/Skill:x" matches "/skill:". A text shorter than the prefix never matches.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view bypass_tier_value(BypassTier tier) {
    switch (tier) {
        case BypassTier::always: return "always";
        case BypassTier::connecting: return "connecting";
        case BypassTier::immediate_ui: return "immediate_ui";
        case BypassTier::side_effect_free: return "side_effect_free";
        case BypassTier::queued: return "queued";
    }
    // Reached only for a value outside the enumerators, which reads as queued.
    return "queued";
}

const std::vector<SlashCommand> COMMANDS = {
    {"/clear", "Clear chat and start new thread", BypassTier::queued, "reset", {}},
    {"/editor", "Open prompt in external editor ($EDITOR)", BypassTier::queued, "", {}},
    {"/mcp", "Show active MCP servers and tools", BypassTier::side_effect_free, "servers", {}},
    {"/model", "Switch or configure model (--model-params, --default)", BypassTier::immediate_ui, "", {}},
    {"/notifications", "Configure startup warning preferences", BypassTier::immediate_ui, "warnings alerts suppress", {}},
    {"/offload", "Free up context window space by offloading older messages", BypassTier::queued, "compact",
     {"/compact"}},
    {"/remember", "Update memory and skills from conversation", BypassTier::queued, "", {}},
    {"/skill-creator", "Guide for creating effective agent skills", BypassTier::queued, "", {}},
    {"/threads", "Browse and resume previous threads", BypassTier::immediate_ui, "continue history sessions", {}},
    {"/trace", "Open current thread in LangSmith", BypassTier::side_effect_free, "", {}},
    {"/tokens", "Token usage", BypassTier::queued, "cost", {}},
    {"/use", "Switch active vxdiag cluster config", BypassTier::queued, "cluster config vxdiag", {}},
    {"/reload", "Reload config from environment variables and .env", BypassTier::queued, "refresh", {}},
    {"/theme", "Switch color theme", BypassTier::immediate_ui, "dark light color appearance", {}},
    {"/changelog", "Open changelog in browser", BypassTier::side_effect_free, "", {}},
    {"/version", "Show version", BypassTier::connecting, "", {}},
    {"/feedback", "Submit a bug report or feature request", BypassTier::side_effect_free, "", {}},
    {"/docs", "Open documentation in browser", BypassTier::side_effect_free, "", {}},
    {"/help", "Show help", BypassTier::queued, "", {}},
    {"/quit", "Exit app", BypassTier::always, "close leave", {"/q"}},
};

// These sets must stay defined below COMMANDS: objects in one file are initialized in order of
// definition, and names_of_tier reads the table.
const NameSet ALWAYS_IMMEDIATE = names_of_tier(BypassTier::always);
const NameSet BYPASS_WHEN_CONNECTING = names_of_tier(BypassTier::connecting);
const NameSet IMMEDIATE_UI = names_of_tier(BypassTier::immediate_ui);
const NameSet SIDE_EFFECT_FREE = names_of_tier(BypassTier::side_effect_free);
const NameSet QUEUE_BOUND = names_of_tier(BypassTier::queued);
const NameSet HIDDEN_DEBUG = {"/debug-error"};

// Builds one entry per table row, in table order. Aliases such as "/q" get no entry, so completion
// never offers them.
const std::vector<CompletionEntry> SLASH_COMMANDS = [] {
    std::vector<CompletionEntry> entries;
    entries.reserve(COMMANDS.size());
    for (const auto& c : COMMANDS) entries.push_back({c.name, c.description, c.hidden_keywords});
    return entries;
}();

SlashRoute route_slash_command(std::string_view input, const AppActivity& activity) {
    // The text is trimmed and then lowered, so " /QUIT " routes like "/quit".
    std::string text = utf8_lower(unicode_strip(input));
    // The whole text must match, so "/quit now" does not quit here. This test comes before the
    // busy test, so quitting works whether or not anything runs.
    if (ALWAYS_IMMEDIATE.count(text)) return SlashRoute::quit;
    // When nothing runs, nothing waits in the queue, so no command needs a bypass.
    if (!activity.busy()) return SlashRoute::ordinary;
    auto [word, has_args] = first_word(text);
    // Example: "/version" bypasses while the application is only connecting, but queues once the
    // agent or a shell runs.
    if (BYPASS_WHEN_CONNECTING.count(word) && activity.connecting && !activity.agent_running &&
        !activity.shell_running)
        return SlashRoute::bypass;
    // "/model" alone bypasses and opens its screen; "/model gpt" has arguments and queues.
    if (IMMEDIATE_UI.count(word) && !has_args) return SlashRoute::bypass;
    if (SIDE_EFFECT_FREE.count(word)) return SlashRoute::bypass;
    return SlashRoute::ordinary;
}

SkillCommand parse_skill_command(std::string_view command) {
    constexpr std::string_view prefix = "/skill:";
    // Without the prefix, the whole text is taken as the name and the request.
    if (starts_with_ascii_ci(command, prefix)) command.remove_prefix(prefix.size());
    std::string_view rest = unicode_strip(command);
    if (rest.empty()) return {};
    auto [word, has_args] = first_word(rest);
    SkillCommand out;
    // Example: "/skill:Deploy  now  please" gives the name "deploy" and the args "now  please".
    // Only the white space right after the name is dropped.
    out.name = utf8_lower(word);
    if (has_args) out.args = std::string(unicode_lstrip(rest.substr(word.size())));
    return out;
}

std::vector<CompletionEntry> build_skill_commands(const std::vector<ExtendedSkillMetadata>& skills) {
    std::vector<CompletionEntry> entries;
    for (const auto& skill : skills) {
        // The comparison is exact, so a skill named "Remember" still gets an entry.
        if (skill.name == "remember" || skill.name == "skill-creator") continue;
        entries.push_back({"/skill:" + skill.name, skill.description, skill.name});
    }
    return entries;
}

}  // namespace vxdiag::agent
