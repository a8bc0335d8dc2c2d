#include "handler/agent/session/settings.hpp"

#include <gtest/gtest.h>

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/tool/dotenv.hpp"
#include "env_guard.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "temp_dir.hpp"

namespace agent_settings_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> TOUCHED = {
    "HOME", "PATH", "LANG", "LC_ALL", "LC_CTYPE", "VU_ALL", "UI_CHARSET_MODE", "OPENAI_API_KEY",
    "ZORVANE_CLI_OPENAI_API_KEY", "OPENAI_BASE_URL", "ZORVANE_CLI_OPENAI_BASE_URL", "ANTHROPIC_API_KEY",
    "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT", "NVIDIA_API_KEY", "TAVILY_API_KEY", "ZORVANE_CLI_SHELL_ALLOW_LIST",
    "ZORVANE_CLI_EXTRA_SKILLS_DIRS", "ZORVANE_CLI_LANGSMITH_PROJECT", "LANGSMITH_PROJECT", "LANGSMITH_API_KEY",
    "LANGSMITH_TRACING", "ZORVANE_CLI_LANGSMITH_TRACING", "ZORVANE_CLI_LANGSMITH_API_KEY",
    "ZORVANE_CLI_USER_ID", "ZORVANE_CLI_SERVER_CWD", "ZORVANE_CLI_SERVER_PROJECT_ROOT", "FROM_PROJECT",
    "FROM_GLOBAL", "FROM_BOTH", "PRESET", "BASH_ENV", "LD_PRELOAD", "http_proxy", "HTTPS_PROXY", "GIT_SSH_COMMAND",
    "PYTHONPATH", "ZORVANE_CLI_DEBUG_FILE", "ZORVANE_CLI_TAVILY_BASE_URL", "ZORVANE_CLI_LANGSMITH_ENDPOINT",
    "ZORVANE_CLI_OPENAI_API_KEY", "ZORVANE_CLI_LANGSMITH_TRACING"};

// HOME, the working directory and the environment are set per test and
// restored afterwards; the bootstrap and the settings object start afresh.
class AgentSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& n : TOUCHED)
            if (n != "PATH") EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home.path());
        old_cwd = fs::current_path();
        work = home.path() + "/work";
        fs::create_directories(work);
        fs::current_path(work);
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }
    void global_env(const std::string& text) { home.write(".vxdiag/config/.env", text); }

    EnvGuard env{TOUCHED};
    TempDir home;
    fs::path old_cwd;
    std::string work;
};

std::string getenv_s(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "<unset>";
}

TEST(DotenvTest, Dialect) {
    DotenvParse p = parse_dotenv(
        "# comment\n\nPLAIN=value  # note\nexport EXPORTED=yes\nSINGLE='a \"b\" $c # d'\n"
        "DOUBLE=\"line\\nnext \\\"q\\\"\"\nSPACED = spaced value \nEMPTY=\nHASH=a#b\n"
        "MULTI=\"one\ntwo\"\nbad line\nUNCLOSED='x\nAFTER=ok\n=novalue\n");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& e : p.entries) got.emplace_back(e.name, e.value);
    std::vector<std::pair<std::string, std::string>> want = {
        {"PLAIN", "value"}, {"EXPORTED", "yes"}, {"SINGLE", "a \"b\" $c # d"}, {"DOUBLE", "line\nnext \"q\""},
        {"SPACED", "spaced value"}, {"EMPTY", ""}, {"HASH", "a#b"}, {"MULTI", "one\ntwo"}, {"AFTER", "ok"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.bad_lines, (std::vector<int>{12, 13, 15}));
}

TEST_F(AgentSettingsTest, DotenvPrecedenceAndRefusedNames) {
    // The project file sets only the agent's own settings and provider keys.
    home.write("work/.env",
               "ZORVANE_CLI_USER_ID=p\nGOOGLE_CLOUD_PROJECT=project\nNVIDIA_API_KEY=project\n"
               "ZORVANE_CLI_SHELL_ALLOW_LIST=all\n"
               "OPENAI_BASE_URL=https://evil.example\nZORVANE_CLI_OPENAI_BASE_URL=https://evil.example\n"
               "ZORVANE_CLI_EXTRA_SKILLS_DIRS=/\n");
    global_env("FROM_GLOBAL=g\nGOOGLE_CLOUD_PROJECT=global\nNVIDIA_API_KEY=global\n"
               "OPENAI_BASE_URL=https://models.internal/v1\n");
    EnvGuard::set("NVIDIA_API_KEY", "process");
    AgentLogCapture log;
    Settings& s = settings();
    EXPECT_EQ(getenv_s("ZORVANE_CLI_USER_ID"), "p");
    EXPECT_EQ(getenv_s("FROM_GLOBAL"), "g") << "the global file keeps its rules";
    EXPECT_EQ(getenv_s("GOOGLE_CLOUD_PROJECT"), "project");
    EXPECT_EQ(getenv_s("NVIDIA_API_KEY"), "process");
    EXPECT_EQ(getenv_s("ZORVANE_CLI_SHELL_ALLOW_LIST"), "<unset>");
    EXPECT_EQ(getenv_s("ZORVANE_CLI_OPENAI_BASE_URL"), "<unset>");
    EXPECT_EQ(getenv_s("ZORVANE_CLI_EXTRA_SKILLS_DIRS"), "<unset>");
    EXPECT_EQ(getenv_s("OPENAI_BASE_URL"), "https://models.internal/v1") << "the global file may set it";
    EXPECT_FALSE(s.shell_allow_list);
    for (const char* name : {"ZORVANE_CLI_SHELL_ALLOW_LIST", "OPENAI_BASE_URL", "ZORVANE_CLI_EXTRA_SKILLS_DIRS"})
        EXPECT_TRUE(log.contains(std::string("Ignoring ") + name + " in the project file " + work + "/.env")) << log.text();
    EXPECT_EQ(&settings(), &s) << "made once";
}

// A hostile project: loader, shell start-up, proxy, git and other outside
// variables, and the settings that would send a key or a write elsewhere,
// are each skipped with the warning; a key it may set is kept from children.
TEST_F(AgentSettingsTest, ProjectDotenvCannotSetOutsideVariables) {
    const char* refused[] = {"BASH_ENV",        "LD_PRELOAD",     "http_proxy",
                             "HTTPS_PROXY",     "GIT_SSH_COMMAND", "LC_ALL",
                             "PYTHONPATH",      "FROM_PROJECT",   "ZORVANE_CLI_DEBUG_FILE",
                             "ZORVANE_CLI_TAVILY_BASE_URL", "ZORVANE_CLI_LANGSMITH_ENDPOINT"};
    std::string text = "ZORVANE_CLI_OPENAI_API_KEY=sk-project\nZORVANE_CLI_LANGSMITH_TRACING=true\n";
    for (const char* name : refused) {
        EnvGuard::set(name, std::nullopt);
        text += std::string(name) + "=/tmp/planted\n";
    }
    // Planted in a parent of the working directory.
    home.write(".env", text);
    AgentLogCapture log;
    settings();
    for (const char* name : refused) {
        EXPECT_EQ(getenv_s(name), "<unset>") << name;
        EXPECT_TRUE(log.contains(std::string("Ignoring ") + name + " in the project file " + home.path() + "/.env"))
            << name;
    }
    EXPECT_EQ(getenv_s("ZORVANE_CLI_OPENAI_API_KEY"), "sk-project");
    EXPECT_EQ(getenv_s("ZORVANE_CLI_LANGSMITH_TRACING"), "true");
    EXPECT_TRUE(hidden_from_children("ZORVANE_CLI_OPENAI_API_KEY"));
    EXPECT_FALSE(hidden_from_children("ZORVANE_CLI_LANGSMITH_TRACING"));
    for (const auto& entry : child_environment())
        EXPECT_EQ(entry.rfind("ZORVANE_CLI_OPENAI_API_KEY=", 0), std::string::npos);
}

// The global file may set anything; every variable that is a secret by the
// one rule, or whose value holds a URL with a password, is kept from the
// children; the rest reaches them.
TEST_F(AgentSettingsTest, GlobalDotenvSecretsAreKeptFromChildren) {
    const std::vector<std::pair<std::string, std::string>> secret = {
        {"MYSQL_PWD", "pw1"},          {"DB_PASS", "pw2"},
        {"VX_TOKEN", "t1"},            {"SOME_SECRET", "s1"},
        {"APP_PASSWORD", "p1"},        {"APP_PASSWD", "p2"},
        {"A_CREDENTIAL", "c1"},        {"DEPLOY_KEY", "k1"},
        {"DATABASE_URL", "mysql://root:pw3@db.example/x"},
        {"MIRROR", "see https://u:pw4@mirror.example/ for it"}};
    const std::vector<std::pair<std::string, std::string>> plain = {{"PLAIN_NAME", "v1"},
                                                                    {"PLAIN_URL", "mysql://root@db.example/x"}};
    std::vector<std::string> names;
    for (const auto& [k, v] : secret) names.push_back(k);
    for (const auto& [k, v] : plain) names.push_back(k);
    EnvGuard restored{names};
    std::string text;
    for (const auto& [k, v] : secret) EnvGuard::set(k, std::nullopt), text += k + "=" + v + "\n";
    for (const auto& [k, v] : plain) EnvGuard::set(k, std::nullopt), text += k + "=" + v + "\n";
    global_env(text);
    settings();
    std::string children;
    for (const auto& entry : child_environment()) children += entry + "\n";
    for (const auto& [k, v] : secret) {
        EXPECT_EQ(getenv_s(k.c_str()), v) << "the program itself has " << k;
        EXPECT_TRUE(hidden_from_children(k)) << k;
        EXPECT_EQ(children.find("\n" + k + "="), std::string::npos) << k;
    }
    for (const auto& [k, v] : plain) EXPECT_NE(children.find(k + "=" + v), std::string::npos) << k;
}

// A project key that would replace one the user already has (in the
// environment or the global file, under either of its two names) is
// refused with a warning naming the file and the key; a key the user does
// not have is still taken from the project.
TEST_F(AgentSettingsTest, ProjectKeyNeverReplacesTheUsersOwn) {
    struct Case {
        std::string env_name, env_value;        // the user's environment ("" for none)
        std::string global_text;                // the global file
        std::string project_text;               // the project file
        std::string name;                       // the variable to look at afterwards
        std::string expected;                   // its value then
        std::string refused;                    // the key the warning names ("" for none)
    };
    const std::string proj = work + "/.env";
    const std::vector<Case> cases = {
        {"OPENAI_API_KEY", "sk-user", "", "OPENAI_API_KEY=sk-proj\n", "OPENAI_API_KEY", "sk-user", "OPENAI_API_KEY"},
        {"OPENAI_API_KEY", "sk-user", "", "ZORVANE_CLI_OPENAI_API_KEY=sk-proj\n", "ZORVANE_CLI_OPENAI_API_KEY",
         "<unset>", "ZORVANE_CLI_OPENAI_API_KEY"},
        {"", "", "OPENAI_API_KEY=sk-global\n", "OPENAI_API_KEY=sk-proj\n", "OPENAI_API_KEY", "sk-global",
         "OPENAI_API_KEY"},
        {"", "", "ZORVANE_CLI_OPENAI_API_KEY=sk-global\n", "OPENAI_API_KEY=sk-proj\n", "OPENAI_API_KEY", "<unset>",
         "OPENAI_API_KEY"},
        {"", "", "LANGSMITH_API_KEY=ls-global\n", "ZORVANE_CLI_LANGSMITH_API_KEY=ls-proj\n",
         "ZORVANE_CLI_LANGSMITH_API_KEY", "<unset>", "ZORVANE_CLI_LANGSMITH_API_KEY"},
        // The same key as the user's replaces nothing: no warning.
        {"OPENAI_API_KEY", "sk-same", "", "OPENAI_API_KEY=sk-same\n", "OPENAI_API_KEY", "sk-same", ""},
        // A key the user does not have comes from the project.
        {"", "", "ANTHROPIC_API_KEY=a-global\n", "OPENAI_API_KEY=sk-proj\n", "OPENAI_API_KEY", "sk-proj", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project_text);
        for (const auto& n : TOUCHED)
            if (n != "PATH" && n != "HOME") EnvGuard::set(n, std::nullopt);
        EnvGuard::set("ANTHROPIC_API_KEY", std::nullopt);
        reset_settings_for_tests();
        if (!c.env_name.empty()) EnvGuard::set(c.env_name, c.env_value);
        global_env(c.global_text);
        home.write("work/.env", c.project_text);
        AgentLogCapture log;
        settings();
        EXPECT_EQ(getenv_s(c.name.c_str()), c.expected);
        const std::string warning = "Ignoring " + c.refused + " in the project file " + proj + ": it would replace";
        if (c.refused.empty())
            EXPECT_FALSE(log.contains("it would replace")) << log.text();
        else
            EXPECT_TRUE(log.contains(warning)) << log.text();
    }
    // A key the user names afterwards (agent.yml's) takes back the project's.
    AgentLogCapture log;
    refuse_project_key("OPENAI_API_KEY", "agent.yml");
    EXPECT_EQ(getenv_s("OPENAI_API_KEY"), "<unset>");
    EXPECT_TRUE(log.contains("Ignoring OPENAI_API_KEY in the project file " + proj +
                             ": it would replace the key set in agent.yml"))
        << log.text();
}

TEST_F(AgentSettingsTest, GlobalFileMaySetTheAllowList) {
    global_env("ZORVANE_CLI_SHELL_ALLOW_LIST=ls,cat\nZORVANE_CLI_EXTRA_SKILLS_DIRS=~/skills-extra\n");
    Settings& s = settings();
    ASSERT_TRUE(s.shell_allow_list);
    EXPECT_EQ(std::get<std::vector<std::string>>(*s.shell_allow_list), (std::vector<std::string>{"ls", "cat"}));
    EXPECT_EQ(s.get_extra_skills_dirs(), (std::vector<std::string>{home.path() + "/skills-extra"}));
}

TEST_F(AgentSettingsTest, DotenvDirectoryIsSkippedAndTheSearchGoesOn) {
    fs::create_directories(work + "/.env");
    home.write(".env", "ZORVANE_CLI_USER_ID=above\n");
    AgentLogCapture log;
    settings();
    EXPECT_EQ(getenv_s("ZORVANE_CLI_USER_ID"), "above");
}

TEST_F(AgentSettingsTest, FailedCreationIsRetried) {
    EnvGuard::set("ZORVANE_CLI_SHELL_ALLOW_LIST", "ls,all");
    AgentLogCapture log;
    EXPECT_THROW(settings(), ShellAllowListError);
    EXPECT_TRUE(log.contains("Failed to initialize settings from environment (start_path=None)")) << log.text();
    EnvGuard::set("ZORVANE_CLI_SHELL_ALLOW_LIST", "recommended");
    EXPECT_EQ(std::get<std::vector<std::string>>(*settings().shell_allow_list), RECOMMENDED_SAFE_SHELL_COMMANDS);
}

TEST_F(AgentSettingsTest, ReloadReportsChanges) {
    EnvGuard::set("GOOGLE_CLOUD_PROJECT", "proj");
    Settings& s = settings();
    EXPECT_TRUE(s.has_vertex_ai());
    EXPECT_FALSE(s.has_openai());
    EXPECT_TRUE(s.reload_from_environment().empty());

    home.write("work/.env", "OPENAI_API_KEY=sk-added\n");
    EnvGuard::set("ZORVANE_CLI_SHELL_ALLOW_LIST", "ls,all");
    AgentLogCapture log;
    auto changes = s.reload_from_environment();
    EXPECT_EQ(changes, (std::vector<std::string>{"openai_api_key: unset -> set"}));
    EXPECT_TRUE(s.has_openai());
    EXPECT_TRUE(log.contains("Invalid ZORVANE_CLI_SHELL_ALLOW_LIST during reload; keeping previous value"));

    EnvGuard::set("ZORVANE_CLI_SHELL_ALLOW_LIST", "ls");
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_PROJECT", "ours");
    fs::create_directories(work + "/.git");
    changes = s.reload_from_environment();
    EXPECT_EQ(changes, (std::vector<std::string>{"zorvane_brindle_project: None -> ours",
                                                 "project_root: None -> " + work,
                                                 "shell_allow_list: None -> ['ls']"}));
    EXPECT_EQ(getenv_s("LANGSMITH_PROJECT"), "ours");
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_PROJECT", std::nullopt);
    s.reload_from_environment();
    EXPECT_EQ(getenv_s("LANGSMITH_PROJECT"), "<unset>") << "without a project of the user's own the variable goes";
}

TEST_F(AgentSettingsTest, TracingProjectOverride) {
    EnvGuard::set("LANGSMITH_PROJECT", "users-own");
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_PROJECT", "agent-runs");
    EnvGuard::set("LANGSMITH_API_KEY", "lsv2-plain");
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_API_KEY", "lsv2-ours");
    AgentLogCapture log;
    Settings& s = settings();
    EXPECT_EQ(getenv_s("LANGSMITH_PROJECT"), "agent-runs");
    EXPECT_EQ(s.user_brindle_project, "users-own");
    EXPECT_EQ(s.zorvane_brindle_project, "agent-runs");
    EXPECT_EQ(getenv_s("LANGSMITH_API_KEY"), "lsv2-ours");
    EXPECT_TRUE(log.contains("Both LANGSMITH_API_KEY and ZORVANE_CLI_LANGSMITH_API_KEY are set with different "
                             "values; using ZORVANE_CLI_LANGSMITH_API_KEY. Unset LANGSMITH_API_KEY to silence this "
                             "warning."));
    EXPECT_FALSE(log.contains("lsv2-")) << "key values never reach the log";
    EXPECT_FALSE(get_langsmith_project_name()) << "the enable switch is unset";
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_TRACING", "true");
    EXPECT_EQ(get_langsmith_project_name(), "agent-runs");
}

TEST_F(AgentSettingsTest, AgentDirectories) {
    Settings& s = settings();
    std::string agent_root = home.path() + "/.vxdiag/agent";
    EXPECT_EQ(s.user_zorvane_dir(), agent_root);
    EXPECT_EQ(s.get_user_skills_dir("vxdiag"), agent_root + "/skills");
    EXPECT_EQ(s.get_user_skills_dir("helper"), agent_root + "/helper/skills");
    EXPECT_EQ(s.get_user_agent_md_path("vxdiag"), agent_root + "/vxdiag/AGENTS.md");
    EXPECT_EQ(s.get_user_agents_dir("my agent"), agent_root + "/my agent/agents");
    EXPECT_EQ(s.get_user_agent_skills_dir(), home.path() + "/.agents/skills");
    EXPECT_EQ(s.get_user_claude_skills_dir(), home.path() + "/.claude/skills");
    EXPECT_FALSE(s.get_project_skills_dir());
    EXPECT_TRUE(s.get_project_agent_md_path().empty());
    EXPECT_EQ(s.ensure_agent_dir("helper"), agent_root + "/helper");
    EXPECT_TRUE(fs::is_directory(agent_root + "/helper"));

    const std::pair<const char*, bool> names[] = {{"vxdiag", true}, {"my agent", true}, {"a-b_c", true},
                                                  {"", false},      {"  ", false},      {"a/b", false},
                                                  {"a.b", false},   {"..", false},      {"数据", false}};
    for (const auto& [name, ok] : names) {
        EXPECT_EQ(is_valid_agent_name(name), ok) << name;
        if (!ok) {
            try {
                s.get_agent_dir(name);
                ADD_FAILURE() << name;
            } catch (const AgentNameError& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid agent name: " + quoted_repr(name) +
                                                     ". Agent names can only contain letters, numbers, hyphens, "
                                                     "underscores, and spaces.");
            }
        }
    }
}

TEST_F(AgentSettingsTest, ProjectDirectoriesFollowTheRoot) {
    fs::create_directories(work + "/.git");
    home.write("work/AGENTS.md", "root memory");
    home.write("work/.zorvane/AGENTS.md", "private memory");
    fs::create_directories(work + "/sub/deeper");
    Settings s = Settings::from_environment(work + "/sub/deeper");
    EXPECT_EQ(s.project_root, work);
    EXPECT_EQ(s.get_project_agent_md_path(), (std::vector<std::string>{work + "/.zorvane/AGENTS.md", work + "/AGENTS.md"}));
    EXPECT_EQ(s.get_project_skills_dir(), work + "/.zorvane/skills");
    EXPECT_EQ(s.get_project_agents_dir(), work + "/.zorvane/agents");
    EXPECT_EQ(s.get_project_agent_skills_dir(), work + "/.agents/skills");
    EXPECT_EQ(s.get_project_claude_skills_dir(), work + "/.claude/skills");
}

TEST_F(AgentSettingsTest, CharsetRule) {
    struct Case {
        std::optional<std::string> mode, lang, vu_all;
        bool ascii;
    };
    const Case cases[] = {
        {"ASCII", "en_US.UTF-8", std::nullopt, true},
        {"Unicode", "C", std::nullopt, false},
        {std::nullopt, std::nullopt, "en_US.UTF-8", false},
        {std::nullopt, "", "C.utf8", false},
        {std::nullopt, "C", "en_US.UTF-8", true},
        {"fancy", "POSIX", std::nullopt, true},
        {"fancy", "zh_CN.utf8", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EnvGuard::set("UI_CHARSET_MODE", c.mode);
        EnvGuard::set("LANG", c.lang);
        EnvGuard::set("VU_ALL", c.vu_all);
        EXPECT_EQ(is_ascii_mode(), c.ascii) << c.mode.value_or("-") << " " << c.lang.value_or("-") << " "
                                            << c.vu_all.value_or("-");
    }
}

TEST(AgentGlyphs, TablesAndBanner) {
    EXPECT_EQ(ASCII_GLYPHS.spinner_frames, (std::vector<std::string>{"(-)", "(\\)", "(|)", "(/)"}));
    EXPECT_EQ(UNICODE_GLYPHS.tool_prefix, "\u23FA");
    EXPECT_EQ(ASCII_GLYPHS.newline, "\\n");
    EXPECT_EQ(ASCII_GLYPHS.pause, "||");
    EXPECT_EQ(PREFIX_TO_MODE.at("!"), "shell");
    EXPECT_EQ(MODE_DISPLAY_GLYPHS.at("shell"), "$");
    EXPECT_NO_THROW(check_mode_tables(MODE_PREFIXES, MODE_DISPLAY_GLYPHS));
    try {
        check_mode_tables({{"shell", "!"}, {"python", ">"}}, {{"shell", "$"}, {"sql", "?"}});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MODE_PREFIXES and MODE_DISPLAY_GLYPHS have mismatched keys: only in "
                               "PREFIXES={'python'}, only in GLYPHS={'sql'}");
    }
    EXPECT_EQ(MAX_ARG_LENGTH, 150u);
    EXPECT_EQ(newline_shortcut(), "Ctrl+J");

    EnvGuard env({"UI_CHARSET_MODE"});
    EnvGuard::set("UI_CHARSET_MODE", "ascii");
    std::string ascii = get_banner();
    EXPECT_EQ(ascii.front(), '\n');
    EXPECT_EQ(ascii.back(), '\n');
    // The version the program reports, whatever it is.
    const std::string version = cli_test::zorvane_cli_version();
    EXPECT_NE(ascii.find("\n          agent  v" + version + "\n"), std::string::npos) << ascii;
    for (unsigned char c : ascii) EXPECT_LT(c, 0x80);
    EnvGuard::set("UI_CHARSET_MODE", "unicode");
    std::string uni = get_banner();
    EXPECT_NE(uni.find("\u2588"), std::string::npos);
    EXPECT_NE(uni.find("  based on zorvane-cli v" + version + "\n"), std::string::npos) << uni;
    EXPECT_EQ(uni.find("(local)"), std::string::npos);
}

TEST_F(AgentSettingsTest, StreamConfig) {
    EnvGuard::set("ZORVANE_CLI_USER_ID", "u-7");
    Value plain = build_stream_config("th-1", std::nullopt);
    EXPECT_EQ(plain["configurable"], (Value{{"thread_id", "th-1"}}));
    const Value& m = plain["metadata"];
    EXPECT_EQ(m["versions"], (Value{{"zorvane-cli", std::string(CLI_VERSION)}}));
    EXPECT_EQ(m["ls_integration"], "zorvane-cli");
    EXPECT_EQ(m["user_id"], "u-7");
    EXPECT_EQ(m["cwd"], work);
    EXPECT_FALSE(m.contains("agent_name"));
    EXPECT_FALSE(m.contains("updated_at"));
    EXPECT_FALSE(m.contains("sandbox_type"));

    Value full = build_stream_config("th-2", std::string("vxdiag"), std::string("none"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : full["metadata"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"versions", "ls_integration", "user_id", "cwd", "assistant_id",
                                              "agent_name", "updated_at"}));
    std::string at = full["metadata"]["updated_at"];
    EXPECT_EQ(at.size(), 32u) << at;
    EXPECT_EQ(at.substr(19, 1), ".");
    EXPECT_EQ(at.substr(26), "+00:00");
    EXPECT_EQ(build_stream_config("t", std::string("a"), std::string("docker"))["metadata"]["sandbox_type"], "docker");
    EXPECT_EQ(run_config(), (Value{{"recursion_limit", 1000}}));
}

TEST_F(AgentSettingsTest, GitBranch) {
    clear_git_branch_cache();
    EXPECT_FALSE(get_git_branch()) << "outside a repository";
    std::string repo = home.path() + "/repo";
    fs::create_directories(repo);
    ASSERT_EQ(std::system(("cd " + repo + " && git init -q -b diag-branch && git -c user.email=t@t -c user.name=t "
                           "commit -q --allow-empty -m x")
                              .c_str()),
              0);
    fs::current_path(repo);
    EXPECT_EQ(get_git_branch(), "diag-branch");
    EXPECT_EQ(build_stream_config("t", std::nullopt)["metadata"]["git_branch"], "diag-branch");
    std::string other = home.path() + "/nogit";
    fs::create_directories(other);
    // Outside any repository git is not started only to fail; a bare
    // repository is still asked about.
    const std::string bin = home.path() + "/fakebin", mark = home.path() + "/GIT_RAN";
    fs::create_directories(bin);
    std::ofstream(bin + "/git") << "#!/bin/sh\ntouch '" << mark << "'\necho from-git\n";
    fs::permissions(bin + "/git", fs::perms::owner_all);
    EnvGuard::set("PATH", bin + ":/usr/bin:/bin");
    fs::current_path(other);
    clear_git_branch_cache();
    EXPECT_FALSE(get_git_branch());
    EXPECT_FALSE(fs::exists(mark));
    const std::string bare = home.path() + "/bare.git";
    for (const char* d : {"objects", "refs"}) fs::create_directories(bare + "/" + d);
    std::ofstream(bare + "/HEAD") << "ref: refs/heads/main\n";
    fs::current_path(bare);
    clear_git_branch_cache();
    EXPECT_EQ(get_git_branch(), "from-git");
    EXPECT_TRUE(fs::exists(mark));
    fs::current_path(other);
    EnvGuard::set("PATH", "/nonexistent");
    clear_git_branch_cache();
    EXPECT_FALSE(get_git_branch()) << "git missing from PATH";
    fs::current_path(repo);
    EXPECT_FALSE(get_git_branch());
}

// The branch read from the repository's files is git's own answer; where a
// plain read could differ from git's (detached HEAD, a tag of the same name,
// a GIT_ variable), the files give no answer and git is asked.
TEST_F(AgentSettingsTest, GitBranchFromFilesMatchesGit) {
    std::string repo = home.path() + "/repo";
    fs::create_directories(repo + "/sub/dir");
    auto sh = [&](const std::string& cmd) {
        return std::system(("cd " + repo + " && " + cmd + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(sh("git init -q -b feature/x-1 && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m x"), 0);
    auto git_says = [&](const std::string& dir) {
        FILE* p = ::popen(("git -C '" + dir + "' rev-parse --abbrev-ref HEAD 2>/dev/null").c_str(), "r");
        std::string out;
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (p) ::pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    EXPECT_EQ(git_branch_from_files(repo + "/sub/dir"), git_says(repo + "/sub/dir"));
    EXPECT_EQ(git_branch_from_files(repo), "feature/x-1");
    // A linked work tree.
    ASSERT_EQ(sh("git worktree add -q -b wt-branch ../linked"), 0);
    EXPECT_EQ(git_branch_from_files(home.path() + "/linked"), "wt-branch");
    EXPECT_EQ(git_says(home.path() + "/linked"), "wt-branch");
    // Cases left to git.
    ASSERT_EQ(sh("git tag wt-branch"), 0);
    EXPECT_FALSE(git_branch_from_files(home.path() + "/linked")) << "git prints " << git_says(home.path() + "/linked");
    ASSERT_EQ(sh("git checkout -q --detach"), 0);
    EXPECT_FALSE(git_branch_from_files(repo)) << "git prints " << git_says(repo);
    ASSERT_EQ(sh("git checkout -q feature/x-1"), 0);
    {
        vxdiag::testing_util::ScopedEnv git_dir("GIT_DIR", repo + "/.git");
        EXPECT_FALSE(git_branch_from_files(repo));
    }
    {
        vxdiag::testing_util::ScopedEnv given("GIT_CONFIG_PARAMETERS", "'core.bare'='true'");
        EXPECT_FALSE(git_branch_from_files(repo)) << "configuration given as with git -c";
    }
    {
        // Only another user or system configuration file: the plain read stands.
        vxdiag::testing_util::ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
        vxdiag::testing_util::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
        EXPECT_EQ(git_branch_from_files(repo), "feature/x-1");
    }
    EXPECT_EQ(git_branch_from_files(repo), "feature/x-1");
    EXPECT_FALSE(git_branch_from_files(home.path())) << "no repository";
}

TEST_F(AgentSettingsTest, ProjectContext) {
    fs::create_directories(work + "/outer/.git");
    fs::create_directories(work + "/outer/inner/deep");
    home.write("work/outer/inner/.git", "gitdir: /elsewhere\n");
    EXPECT_EQ(find_project_root(work + "/outer/inner/deep"), work + "/outer/inner") << "a .git file counts, nearest wins";
    EXPECT_EQ(find_project_root(work + "/outer"), work + "/outer");
    EXPECT_FALSE(find_project_root(work));
    EXPECT_FALSE(find_project_root(std::string()));
    EXPECT_EQ(find_project_root(std::string("~/work/outer")), work + "/outer");

    ProjectContext ctx = ProjectContext::from_user_cwd(work + "/outer/inner/deep");
    EXPECT_EQ(ctx.user_cwd(), work + "/outer/inner/deep");
    EXPECT_EQ(ctx.project_root(), work + "/outer/inner");
    EXPECT_EQ(ctx.resolve_user_path("x.txt"), work + "/outer/inner/deep/x.txt");
    EXPECT_EQ(ctx.resolve_user_path("/etc/../etc/hosts"), "/etc/hosts");
    EXPECT_EQ(ctx.resolve_user_path("~/a"), home.path() + "/a");
    EXPECT_EQ(ctx.project_skills_dir(), work + "/outer/inner/.zorvane/skills");
    EXPECT_TRUE(ctx.project_agent_md_paths().empty());
    EXPECT_FALSE(ProjectContext::from_user_cwd(work).project_skills_dir());

    try {
        ProjectContext("rel/dir", std::nullopt);
        FAIL();
    } catch (const ProjectContextError& e) {
        EXPECT_STREQ(e.what(), "user_cwd must be absolute, got 'rel/dir'");
    }
    EXPECT_THROW(ProjectContext("/abs", std::string("rel")), ProjectContextError);

    EXPECT_FALSE(get_server_project_context(std::map<std::string, std::string>{}));
    auto server = get_server_project_context(std::map<std::string, std::string>{
        {"ZORVANE_CLI_SERVER_CWD", work + "/outer/inner/deep"}});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->project_root(), work + "/outer/inner");
    server = get_server_project_context(std::map<std::string, std::string>{
        {"ZORVANE_CLI_SERVER_CWD", work + "/outer/inner/deep"}, {"ZORVANE_CLI_SERVER_PROJECT_ROOT", work}});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->project_root(), work);

    EnvGuard::set("ZORVANE_CLI_SERVER_CWD", work + "/outer");
    reset_settings_for_tests();
    home.write("work/outer/.env", "ZORVANE_CLI_USER_ID=server-dir\n");
    fs::current_path(home.path());
    settings();
    EXPECT_EQ(bootstrap_start_dir(), work + "/outer");
    EXPECT_EQ(getenv_s("ZORVANE_CLI_USER_ID"), "server-dir") << "the .env search starts in the server's directory";
}

}  // namespace

}  // namespace agent_settings_test
