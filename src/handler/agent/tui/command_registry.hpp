#pragma once
// The slash commands of the terminal application, each declared once in
// COMMANDS: name, description, search words, aliases and queue class. The
// sets that decide which commands may skip the busy queue, and the entries
// that the chat input offers for completion, are derived from it. Also the
// completion entries of discovered skills and the splitting of a "/skill:"
// command.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handler/agent/skills/skill_loader.hpp"

namespace vxdiag::agent {

// Queue class of a command while the application is busy.
enum class BypassTier {
    always,            // quits at once, even while a turn runs
    connecting,        // runs at once while the application is still connecting
    immediate_ui,      // opens its screen at once when typed without arguments
    side_effect_free,  // always runs at once
    queued,            // waits until the application is idle
};
// "always", "connecting", "immediate_ui", "side_effect_free" or "queued".
std::string_view bypass_tier_value(BypassTier tier);

struct SlashCommand {
    std::string name;  // with its leading "/"
    std::string description;
    BypassTier bypass_tier;
    std::string hidden_keywords;        // blank-separated; matched by completion, never shown
    std::vector<std::string> aliases;   // other words with the same meaning and class
};

// Every command, in completion order.
extern const std::vector<SlashCommand> COMMANDS;

// Names and aliases of the commands of one tier each.
extern const std::set<std::string, std::less<>> ALWAYS_IMMEDIATE;
extern const std::set<std::string, std::less<>> BYPASS_WHEN_CONNECTING;
extern const std::set<std::string, std::less<>> IMMEDIATE_UI;
extern const std::set<std::string, std::less<>> SIDE_EFFECT_FREE;
extern const std::set<std::string, std::less<>> QUEUE_BOUND;
// Commands handled but never offered for completion and in no table entry.
extern const std::set<std::string, std::less<>> HIDDEN_DEBUG;

// One completion entry: a command word with its description and the words
// completion also matches.
struct CompletionEntry {
    std::string name;
    std::string description;
    std::string hidden_keywords;

    bool operator==(const CompletionEntry&) const = default;
};

// The completion entries of COMMANDS in table order; aliases get none.
extern const std::vector<CompletionEntry> SLASH_COMMANDS;

// What the application does with a command-mode input.
enum class SlashRoute {
    quit,      // exit at once, ahead of the thread-switch check and the queue
    bypass,    // run now although the application is busy
    ordinary,  // wait in the queue while busy; run at once when idle
};
struct AppActivity {
    bool agent_running = false;
    bool shell_running = false;
    bool connecting = false;

    bool busy() const { return agent_running || shell_running || connecting; }
};
// The tier rule: the input (with its "/") is compared trimmed and in lower
// case. Its whole text in ALWAYS_IMMEDIATE quits. While busy, the first word
// skips the queue when it is in BYPASS_WHEN_CONNECTING and the application is
// connecting with neither agent nor shell running, in IMMEDIATE_UI and alone,
// or in SIDE_EFFECT_FREE.
SlashRoute route_slash_command(std::string_view input, const AppActivity& activity);

// A "/skill:" command split into the skill name (lower case) and the request
// (inner white space kept). Both are empty when no name follows the prefix.
struct SkillCommand {
    std::string name;
    std::string args;
};
SkillCommand parse_skill_command(std::string_view command);

// One "/skill:<name>" entry per skill in the given order, described by the
// skill's description and matched by its name; "remember" and
// "skill-creator" are left out (they have commands of their own).
std::vector<CompletionEntry> build_skill_commands(const std::vector<ExtendedSkillMetadata>& skills);

}  // namespace vxdiag::agent
