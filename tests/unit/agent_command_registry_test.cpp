// The slash command registry: the table's order and derived sets, the queue
// tier rule as the application applies it, "/skill:" splitting and the skill
// completion entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/agent/tui/command_registry.hpp"

namespace agent_command_registry_test {

using namespace vxdiag::agent;

TEST(CommandRegistryTest, CompletionEntriesFollowTheTableWithoutAliases) {
    std::vector<std::string> names;
    // Completion entries follow the COMMANDS table order. Their equal sizes show that one entry is
    // made per command, and no alias adds an entry.
    for (const auto& e : SLASH_COMMANDS) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"/clear", "/editor", "/mcp", "/model", "/notifications", "/offload",
                                               "/remember", "/skill-creator", "/threads", "/trace", "/tokens", "/use",
                                               "/reload", "/theme", "/changelog", "/version", "/feedback", "/docs",
                                               "/help", "/quit"}));
    ASSERT_EQ(SLASH_COMMANDS.size(), COMMANDS.size());
    // Each entry holds a name, a description and hidden keywords that matching can use.
    EXPECT_EQ(SLASH_COMMANDS[4], (CompletionEntry{"/notifications", "Configure startup warning preferences",
                                                  "warnings alerts suppress"}));
    EXPECT_EQ(SLASH_COMMANDS[1].hidden_keywords, "");

    // Aliases are classed like their command but never offered.
    EXPECT_TRUE(QUEUE_BOUND.count("/compact"));
    EXPECT_TRUE(QUEUE_BOUND.count("/offload"));
    EXPECT_TRUE(ALWAYS_IMMEDIATE.count("/q"));
    for (const auto& e : SLASH_COMMANDS) {
        EXPECT_NE(e.name, "/compact");
        EXPECT_NE(e.name, "/q");
        EXPECT_NE(e.name, "/debug-error");
    }
    // /debug-error is the only hidden debug command; it is never offered for completion.
    EXPECT_EQ(HIDDEN_DEBUG, (std::set<std::string, std::less<>>{"/debug-error"}));

    using Set = std::set<std::string, std::less<>>;
    // These five sets are checked exactly, aliases included.
    EXPECT_EQ(ALWAYS_IMMEDIATE, (Set{"/quit", "/q"}));
    EXPECT_EQ(BYPASS_WHEN_CONNECTING, (Set{"/version"}));
    EXPECT_EQ(IMMEDIATE_UI, (Set{"/model", "/notifications", "/threads", "/theme"}));
    EXPECT_EQ(SIDE_EFFECT_FREE, (Set{"/mcp", "/trace", "/changelog", "/feedback", "/docs"}));
    EXPECT_EQ(QUEUE_BOUND, (Set{"/clear", "/editor", "/offload", "/compact", "/remember", "/skill-creator",
                                "/tokens", "/use", "/reload", "/help"}));
    // The tier enum maps to its snake_case string.
    EXPECT_EQ(bypass_tier_value(BypassTier::side_effect_free), "side_effect_free");
}

TEST(CommandRegistryTest, TierRuleForEveryCommandAndAlias) {
    // Idle, an agent turn running, a shell command running, connecting, and connecting during a
    // turn.
    const AppActivity idle{};
    const AppActivity turn{.agent_running = true};
    const AppActivity shell{.shell_running = true};
    const AppActivity connecting{.connecting = true};
    const AppActivity connecting_turn{.agent_running = true, .connecting = true};

    std::vector<std::string> words;
    // Every name and every alias is collected so that each word goes through the rule.
    for (const auto& c : COMMANDS) {
        words.push_back(c.name);
        for (const auto& a : c.aliases) words.push_back(a);
    }
    for (const auto& word : words) {
        // Upper case and surrounding blanks change nothing.
        std::string typed = "  ";
        // For example, "/q" is typed as "  /Q ", which must route like "/q".
        for (char ch : word) typed += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        typed += " ";
        const bool quits = ALWAYS_IMMEDIATE.count(word) > 0;
        // When idle, only the quit words jump ahead; everything else is ordinary.
        EXPECT_EQ(route_slash_command(typed, idle), quits ? SlashRoute::quit : SlashRoute::ordinary) << typed;
        for (const auto& busy : {turn, shell, connecting, connecting_turn}) {
            // The rule is checked in order: quit words quit; immediate-UI and side-effect-free
            // commands bypass; a connect-bypass command bypasses only while connecting with no
            // agent turn and no shell running.
            SlashRoute expected = SlashRoute::ordinary;
            if (quits) expected = SlashRoute::quit;
            else if (IMMEDIATE_UI.count(word) || SIDE_EFFECT_FREE.count(word)) expected = SlashRoute::bypass;
            else if (BYPASS_WHEN_CONNECTING.count(word) && busy.connecting && !busy.agent_running &&
                     !busy.shell_running)
                expected = SlashRoute::bypass;
            EXPECT_EQ(route_slash_command(typed, busy), expected) << typed;
            // With a trailing word: the quit words become ordinary commands,
            // the screens wait, the side-effect-free ones still run at once.
            SlashRoute with_word = SIDE_EFFECT_FREE.count(word) ? SlashRoute::bypass
                                   : (BYPASS_WHEN_CONNECTING.count(word) && expected == SlashRoute::bypass)
                                       ? SlashRoute::bypass
                                       : SlashRoute::ordinary;
            EXPECT_EQ(route_slash_command(typed + "now", busy), with_word) << typed << "now";
        }
    }
    // The cases people hit.
    EXPECT_EQ(route_slash_command("/Q", turn), SlashRoute::quit);
    EXPECT_EQ(route_slash_command("/quit now", turn), SlashRoute::ordinary);
    EXPECT_EQ(route_slash_command("/theme", turn), SlashRoute::bypass);
    EXPECT_EQ(route_slash_command("/theme x", turn), SlashRoute::ordinary);
    EXPECT_EQ(route_slash_command("/docs", turn), SlashRoute::bypass);
    EXPECT_EQ(route_slash_command("/version", turn), SlashRoute::ordinary);
    EXPECT_EQ(route_slash_command("/version", connecting), SlashRoute::bypass);
    // The agent turn is running, so /version waits even while connecting.
    EXPECT_EQ(route_slash_command("/version", connecting_turn), SlashRoute::ordinary);
    // Skill invocations and the hidden debug command are ordinary even mid-turn.
    EXPECT_EQ(route_slash_command("/skill:web", turn), SlashRoute::ordinary);
    EXPECT_EQ(route_slash_command("/debug-error", turn), SlashRoute::ordinary);
}

TEST(CommandRegistryTest, SkillCommandSplitsNameAndRequest) {
    struct Case {
        const char* input;
        const char* name;
        const char* args;
    };
    // The name is lower-cased, non-ASCII letters included, and ends at the first whitespace. The
    // args lose only outer whitespace and keep inner runs, such as "find   the  docs".
    const Case cases[] = {
        {"/skill:Web-Research  find   the  docs", "web-research", "find   the  docs"},
        {"/skill:", "", ""},
        {"/skill:   ", "", ""},
        {"/skill:\tlint\t  a\tb ", "lint", "a\tb"},
        {"/skill:solo", "solo", ""},
        {"/skill:\xC3\x89T\xC3\x89 x", "\xC3\xA9t\xC3\xA9", "x"},  // ÉTÉ in lower case
        {"/skill:sql\xE3\x80\x80review it", "sql", "review it"},   // an ideographic space separates too
    };
    for (const auto& c : cases) {
        SkillCommand got = parse_skill_command(c.input);
        EXPECT_EQ(got.name, c.name) << c.input;
        EXPECT_EQ(got.args, c.args) << c.input;
    }
}

TEST(CommandRegistryTest, SkillEntriesSkipTheSkillsWithOwnCommands) {
    // remember and skill-creator are dropped because they have their own slash commands. Each
    // remaining skill gives "/skill:" plus its name, its description, and its name as the keyword.
    std::vector<ExtendedSkillMetadata> skills(4);
    skills[0].name = "web-research";
    skills[0].description = "Search the web";
    skills[1].name = "remember";
    skills[1].description = "memory";
    skills[2].name = "skill-creator";
    skills[3].name = "lint";
    skills[3].description = "Lint SQL";
    EXPECT_EQ(build_skill_commands(skills),
              (std::vector<CompletionEntry>{{"/skill:web-research", "Search the web", "web-research"},
                                            {"/skill:lint", "Lint SQL", "lint"}}));
    EXPECT_TRUE(QUEUE_BOUND.count("/remember"));
    // An empty skill list gives no entries.
    EXPECT_TRUE(build_skill_commands({}).empty());
}

}  // namespace agent_command_registry_test
