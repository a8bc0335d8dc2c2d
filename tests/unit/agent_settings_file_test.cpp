/*
 * Checks the agent settings file under HOME. Its path is fixed at first use, and it holds warning
 * suppression, thread list preferences with their cache, and model preferences. The tests pin how
 * every save edits the YAML: other keys, comments and value types are kept, and a damaged or
 * non-map file is left as it is. A save writes through a symlink, goes through a temporary file
 * that never stays behind, leaves the file mode 0600, and concurrent saves do not lose each
 * other's keys. Typed reads of each known key with its default, and the quoting used in messages,
 * are checked too.
 */
#include "handler/agent/session/agent_settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_log_capture.hpp"
#include "common/tool/yaml_utils.hpp"
#include "env_guard.hpp"
#include "handler/agent/display/shared_console.hpp"
#include "handler/agent/model/model_config.hpp"
#include "temp_dir.hpp"

namespace agent_settings_file_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// A temporary HOME for the process-wide default path.
class AgentSettingsFile : public ::testing::Test {
protected:
    // HOME points at a fresh TempDir, and the home and config caches are reset so that
    // default_config_path resolves under it.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        clear_caches();
    }
    void TearDown() override {
        reset_user_home_dir_for_tests();  // the next test takes its own HOME
        clear_caches();
    }
    std::string path() const { return default_config_path(); }
    void write(const std::string& text) {
        fs::create_directories(default_config_dir());
        std::ofstream(path(), std::ios::binary) << text;
    }
    std::string read() const { return TempDir::read(path()); }
    bool exists() const { return fs::exists(path()); }
    // Any name in the config directory containing ".tmp" is a temporary file left by a save.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(default_config_dir()))
            if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
        return out;
    }

    // env is built first and destroyed last, so HOME is restored only after the TempDir is gone.
    EnvGuard env{{"HOME"}};
    TempDir home;
};

TEST_F(AgentSettingsFile, LivesUnderTheHomeTakenOnce) {
    EXPECT_EQ(path(), home.path() + "/.vxdiag/config/agent.yml");
    EnvGuard::set("HOME", "/elsewhere");
    // The path keeps the first HOME it saw even after HOME changes.
    EXPECT_EQ(path(), home.path() + "/.vxdiag/config/agent.yml") << "the home directory is taken once";
}

TEST_F(AgentSettingsFile, WarningSuppression) {
    EXPECT_FALSE(is_warning_suppressed("ripgrep"));
    EXPECT_TRUE(unsuppress_warning("ripgrep"));
    // Removing from a missing file reports success and creates nothing.
    EXPECT_FALSE(exists()) << "removing from a missing file writes nothing";

    EXPECT_TRUE(suppress_warning("ripgrep"));
    // A second suppress keeps a single entry.
    EXPECT_TRUE(suppress_warning("ripgrep"));
    Value doc = YamlUtils::load(read());
    EXPECT_EQ(doc["warnings"]["suppress"], Value::parse(R"(["ripgrep"])"));
    EXPECT_TRUE(is_warning_suppressed("ripgrep"));
    EXPECT_FALSE(is_warning_suppressed("tavily"));

    std::string before = read();
    struct stat st1 {};
    ::stat(path().c_str(), &st1);
    EXPECT_TRUE(unsuppress_warning("tavily"));
    struct stat st2 {};
    ::stat(path().c_str(), &st2);
    // An unchanged inode shows the file was not replaced by a rename.
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "an absent key is not written";
    EXPECT_EQ(read(), before);

    EXPECT_TRUE(unsuppress_warning("ripgrep"));
    EXPECT_FALSE(is_warning_suppressed("ripgrep"));
    EXPECT_TRUE(YamlUtils::load(read())["warnings"]["suppress"].empty());
}

TEST_F(AgentSettingsFile, SuppressListHeldAsText) {
    // A suppress value held as text is not read as a list. Unsuppress leaves it untouched, and
    // suppress replaces it with a real list.
    write("warnings:\n  suppress: ripgrep\n");
    EXPECT_FALSE(is_warning_suppressed("ripgrep"));
    EXPECT_TRUE(unsuppress_warning("ripgrep"));
    EXPECT_EQ(read(), "warnings:\n  suppress: ripgrep\n");
    EXPECT_TRUE(suppress_warning("ripgrep"));
    EXPECT_EQ(YamlUtils::load(read())["warnings"]["suppress"], Value::parse(R"(["ripgrep"])"));
}

TEST_F(AgentSettingsFile, ThreadPreferencesReadOnlyWhatIsValid) {
    struct Case {
        const char* file;
        std::function<void(const ThreadConfig&)> check;
    };
    // Only valid values count. Quoted 'false' is ignored and keeps the default true, and unknown
    // columns are dropped, leaving the eight known ones. "newest" falls back to updated_at, while
    // a bare off is a YAML false. A threads value that is a list gives all defaults, and a quoted
    // 'no' keeps relative_time true.
    const Case cases[] = {
        {"", [](const ThreadConfig& c) { EXPECT_EQ(c, default_thread_config()); }},
        {"threads:\n  columns:\n    messages: 'false'\n    thread_id: true\n    bogus: true\n",
         [](const ThreadConfig& c) {
             EXPECT_TRUE(c.column("messages")) << "a quoted text is no boolean";
             EXPECT_TRUE(c.column("thread_id"));
             ASSERT_EQ(c.columns.size(), 8u) << "unknown columns are left out";
             EXPECT_EQ(c.columns[0].first, "thread_id");
             EXPECT_EQ(c.columns[7].first, "agent_name");
         }},
        {"threads:\n  sort_order: newest\n  relative_time: off\n",
         [](const ThreadConfig& c) {
             EXPECT_EQ(c.sort_order, "updated_at");
             EXPECT_FALSE(c.relative_time);
         }},
        {"threads: [1, 2]\n", [](const ThreadConfig& c) { EXPECT_EQ(c, default_thread_config()); }},
        {"threads:\n  sort_order: created_at\n  relative_time: 'no'\n",
         [](const ThreadConfig& c) {
             EXPECT_EQ(c.sort_order, "created_at");
             EXPECT_TRUE(c.relative_time);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        c.check(load_thread_config(path()));
    }
}

TEST_F(AgentSettingsFile, ThreadConfigCacheDroppedOnSave) {
    write("threads:\n  sort_order: updated_at\n");
    EXPECT_EQ(load_thread_config().sort_order, "updated_at");
    write("threads:\n  sort_order: created_at\n");
    // Called without a path, load_thread_config caches, so a later write is unseen until the cache
    // is invalidated.
    EXPECT_EQ(load_thread_config().sort_order, "updated_at") << "cached until invalidated";
    invalidate_thread_config_cache();
    EXPECT_EQ(load_thread_config().sort_order, "created_at");

    // Each save drops the cache, so the next load returns the saved value.
    EXPECT_TRUE(save_thread_sort_order("updated_at"));
    EXPECT_EQ(load_thread_config().sort_order, "updated_at");
    EXPECT_TRUE(save_thread_sort_order("created_at"));
    EXPECT_EQ(load_thread_sort_order(), "created_at");
    EXPECT_TRUE(save_thread_relative_time(false));
    EXPECT_FALSE(load_thread_relative_time());

    // A copy of the defaults with the first column turned on.
    auto cols = THREAD_COLUMN_DEFAULTS;
    cols[0].second = true;
    EXPECT_TRUE(save_thread_columns(cols));
    EXPECT_TRUE(load_thread_columns()[0].second);

    try {
        save_thread_sort_order("newest");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid sort_order 'newest'; expected 'updated_at' or 'created_at'");
    }
}

TEST_F(AgentSettingsFile, SaveKeepsOtherKeysAndComments) {
    const std::string before =
        "# my settings\nllm:\n  model: gpt-4o   # the model\n  headers:\n    X-Team: db\nui:\n  theme: dark\n";
    write(before);
    EXPECT_TRUE(save_thread_relative_time(false));
    Value doc = YamlUtils::load(read());
    EXPECT_EQ(doc["llm"]["model"], "gpt-4o");
    EXPECT_EQ(doc["llm"]["headers"]["X-Team"], "db");
    EXPECT_EQ(doc["ui"]["theme"], "dark");
    EXPECT_EQ(doc["threads"]["relative_time"], false);
    // The rest of the file stays byte for byte, and the new section goes at the end.
    EXPECT_EQ(read(), before + "threads:\n  relative_time: false\n") << "new sections go last, the rest stays";
}

TEST_F(AgentSettingsFile, DamagedFileIsNeverOverwritten) {
    // An unclosed bracket and an unclosed brace make this YAML fail to parse.
    const std::string broken = "threads:\n  sort_order: [created_at\nmodels: {default: 'a:b'\n";
    write(broken);
    AgentLogCapture log;
    EXPECT_EQ(load_thread_config(), default_thread_config());
    EXPECT_TRUE(log.contains("Could not read thread config; using defaults"));
    EXPECT_FALSE(is_warning_suppressed("ripgrep"));
    // Every writer refuses the damaged file, returns false and leaves no temporary file behind.
    EXPECT_FALSE(suppress_warning("ripgrep"));
    EXPECT_FALSE(unsuppress_warning("ripgrep"));
    EXPECT_FALSE(save_thread_columns(THREAD_COLUMN_DEFAULTS));
    EXPECT_FALSE(save_thread_relative_time(true));
    EXPECT_FALSE(save_thread_sort_order("created_at"));
    EXPECT_FALSE(save_default_model("openai:gpt-4o"));
    EXPECT_FALSE(save_recent_model("openai:gpt-4o"));
    EXPECT_FALSE(clear_default_model());
    EXPECT_EQ(read(), broken);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(log.contains("Could not save warning suppression for 'ripgrep'"));
    EXPECT_TRUE(log.contains("Could not save default model preference"));

    // Valid YAML, but the top level is a list.
    write("- a list\n- at the top\n");
    EXPECT_FALSE(save_thread_relative_time(true)) << "a top level that is not a map is not replaced";
    EXPECT_EQ(read(), "- a list\n- at the top\n");
}

// A settings file kept elsewhere and linked in: every writer writes the
// file the link leads to (its temporary file beside it), and the link
// stays a link.
TEST_F(AgentSettingsFile, ALinkedFileIsWrittenThroughItsLink) {
    TempDir dotfiles;
    const std::string target = dotfiles.write("vx/agent.yml", "# kept in my dotfiles\nui:\n  theme: dark\n");
    fs::create_directories(default_config_dir());
    // The link's target is relative, so it resolves against the config directory.
    fs::create_symlink(fs::relative(target, default_config_dir()), path());  // a relative link
    const std::vector<std::pair<std::string, std::function<bool()>>> writers = {
        {"recent model", [] { return save_recent_model("openai:gpt-new"); }},
        {"default model", [] { return save_default_model("openai:gpt-new"); }},
        {"clear default", [] { return clear_default_model(); }},
        {"warnings", [] { return suppress_warning("tavily"); }},
        {"sort order", [] { return save_thread_sort_order("created_at"); }},
    };
    for (const auto& [name, write] : writers) {
        EXPECT_TRUE(write()) << name;
        EXPECT_TRUE(fs::is_symlink(path())) << name;
        EXPECT_EQ(fs::canonical(path()), fs::canonical(target)) << name;
        EXPECT_EQ(TempDir::read(target).rfind("# kept in my dotfiles\nui:\n  theme: dark\n", 0), 0u) << name;
        EXPECT_TRUE(leftovers().empty()) << name;
        // Only agent.yml remains beside the target, so the temporary file made there is gone.
        for (auto& e : fs::directory_iterator(fs::path(target).parent_path()))
            EXPECT_EQ(e.path().filename(), "agent.yml") << name;
    }
    EXPECT_EQ(YamlUtils::load(read())["threads"]["sort_order"], "created_at");
    // A link to a file not there yet: the file is made where it leads.
    fs::remove(target);
    // The link leads to a file that is not there yet, and the save creates it through the link.
    EXPECT_TRUE(save_thread_relative_time(false));
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(TempDir::read(target), "threads:\n  relative_time: false\n");
}

// A layout the file cannot be edited in (a document in flow style) is
// written anew, and the user is told once that its comments are gone.
TEST_F(AgentSettingsFile, LostCommentsAreToldOnce) {
    std::vector<std::string> told;
    // While the route lives it captures console lines, and each line's spans are joined into one
    // text.
    ConsoleRoute route([&](const Line& line) {
        std::string text;
        for (const auto& span : line) text += span.text;
        told.push_back(text);
    });
    write("{ui: {theme: dark}, models: {recent: 'a:b'}}  # all on one line\n");
    EXPECT_TRUE(save_thread_relative_time(false));
    EXPECT_TRUE(save_default_model("openai:gpt-new"));
    Value doc = YamlUtils::load(read());
    EXPECT_EQ(doc["ui"]["theme"], "dark");
    EXPECT_EQ(doc["models"]["default"], "openai:gpt-new");
    // Two saves produce only one warning.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Warning: " + path() +
                           ": its comments could not be kept: this layout (flow style, say) cannot be edited in "
                           "place, so the file was written anew in block style");
    // Without comments nothing is lost, and nothing is said.
    TempDir other;
    const std::string plain = other.write("agent.yml", "{ui: {theme: dark}}\n");
    // A save can name its own path. This flow-style file has no comments, so nothing is said.
    EXPECT_TRUE(save_thread_relative_time(false, plain));
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(AgentSettingsFile, FailedRenameLeavesNoTemporaryFile) {
    // CI runs as root, so a non-empty directory at the path is what refuses the rename.
    fs::create_directories(path() + "/inside");
    EXPECT_FALSE(save_thread_relative_time(true));
    EXPECT_TRUE(leftovers().empty());
    fs::remove_all(path());
    fs::create_directories(default_config_dir());
    EXPECT_TRUE(save_thread_relative_time(true));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentSettingsFile, WrittenPrivateWithAFreshDirectory) {
    EXPECT_TRUE(suppress_warning("tavily"));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The file is owner-only (0600) and the directory made for it is 0700.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(default_config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(path().c_str(), 0644);
    EXPECT_TRUE(save_thread_relative_time(false));
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a rewrite leaves the file readable by its owner only";
}

TEST_F(AgentSettingsFile, UnrelatedSaveKeepsEveryType) {
    // Quoted values that look like booleans, octal numbers, floats or null must stay strings. The
    // unquoted no stays a boolean.
    write("models:\n  providers:\n    ollama:\n      enabled: 'off'\n      models: ['0755', '1e3', 'yes']\n"
          "      params: {temperature: 0.5, seed: 42, mode: 'null'}\n"
          "ui:\n  prompt: 'vxdiag agent> '\n  banner: 数据库诊断\n  auto_compact: no\n");
    Value before = YamlUtils::load(read());
    EXPECT_TRUE(save_thread_sort_order("created_at"));
    Value after = YamlUtils::load(read());
    // Apart from the new threads section, the document reads back exactly as before.
    after.erase("threads");
    EXPECT_EQ(after, before) << read();
    EXPECT_EQ(after["models"]["providers"]["ollama"]["enabled"], "off");
    EXPECT_EQ(after["models"]["providers"]["ollama"]["models"][0], "0755");
    EXPECT_EQ(after["ui"]["auto_compact"], false);
    EXPECT_NE(read().find("数据库诊断"), std::string::npos) << "non-ASCII text is written raw";
}

TEST_F(AgentSettingsFile, ConcurrentSavesAreAllKept) {
    std::vector<std::thread> threads;
    // Eight threads each save a different key to the same file, and all eight values must survive.
    for (int i = 0; i < 4; ++i) threads.emplace_back([i] { EXPECT_TRUE(suppress_warning("w" + std::to_string(i))); });
    threads.emplace_back([] { EXPECT_TRUE(save_default_model("openai:gpt-4o")); });
    threads.emplace_back([] { EXPECT_TRUE(save_recent_model("openai:gpt-4.1")); });
    threads.emplace_back([] { EXPECT_TRUE(save_thread_relative_time(false)); });
    threads.emplace_back([] { EXPECT_TRUE(save_thread_sort_order("created_at")); });
    for (auto& t : threads) t.join();
    Value doc = YamlUtils::load(read());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_warning_suppressed("w" + std::to_string(i))) << read();
    EXPECT_EQ(doc["models"]["default"], "openai:gpt-4o");
    EXPECT_EQ(doc["models"]["recent"], "openai:gpt-4.1");
    EXPECT_EQ(doc["threads"]["relative_time"], false);
    EXPECT_EQ(doc["threads"]["sort_order"], "created_at");
}

TEST(AgentSettingsKeys, TypedReadsWithDefaults) {
    Value doc = YamlUtils::load(
        "llm:\n  api_key: sk-1\n  headers: {X-A: a, X-B: 2}\n"
        "ui:\n  tool_approval: 'no'\n  clear_screen: off\n  prompt: 7\n  context_window_tokens: 64000\n"
        "  auto_compact_threshold_ratio: 1\n  auto_compact_min_messages: true\n"
        "vexora_knowledge:\n  bearer_token: '  tok  '\n"
        "mcp:\n  servers: '{\"db\": {\"command\": \"x\"}}'\n"
        "threads:\n  sort_order: oldest\n");
    // Each case pins a fallback: a headers map that is not text reads null, and a quoted 'no'
    // keeps the default true. A bare off reads false, and a missing prompt or theme takes its
    // default. The min_messages value true is not a number and falls back to 2, while the bearer
    // token is trimmed. The servers JSON text is parsed into an object, and the invalid sort order
    // falls back to updated_at.
    const std::pair<const char*, Value> cases[] = {
        {"llm.api_key", "sk-1"},
        {"llm.base_url", nullptr},
        {"llm.headers", nullptr},  // a value that is no text
        {"ui.tool_approval", true},  // a quoted 'no' is no boolean
        {"ui.clear_screen", false},
        {"ui.prompt", "vxdiag agent> "},
        {"ui.context_window_tokens", 64000},
        {"ui.auto_compact_threshold_ratio", 1},
        {"ui.auto_compact_min_messages", 2},
        {"ui.theme", "brindle"},
        {"vexora_knowledge.bearer_token", "tok"},
        {"vexora_knowledge.enabled", false},
        {"mcp.servers", Value::parse(R"({"db": {"command": "x"}})")},
        {"mcp.enabled", true},
        {"skills.script_timeout", 60},
        {"threads.sort_order", "updated_at"},
        {"models.providers", Value::object()},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(agent_setting(doc, key), want) << key;
    // Every key of the table reads from an empty file as its default.
    for (const auto& k : AGENT_SETTING_KEYS)
        EXPECT_EQ(agent_setting(Value::object(), k.key), k.default_value) << k.key;
    // A key outside the table throws out_of_range.
    EXPECT_THROW(agent_setting(doc, "ui.nothing"), std::out_of_range);
}

TEST(AgentSettingsRepr, QuotesLikeTheMessagesShowThem) {
    // Text is single-quoted unless it holds a single quote and no double quote. With both, single
    // quotes are kept and the inner ' is escaped, and newlines and backslashes are escaped too.
    // value_repr writes true as True, null as None, and strings in single quotes.
    EXPECT_EQ(quoted_repr("newest"), "'newest'");
    EXPECT_EQ(quoted_repr("it's"), "\"it's\"");
    EXPECT_EQ(quoted_repr("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quoted_repr("a\nb\\"), "'a\\nb\\\\'");
    EXPECT_EQ(value_repr(Value::parse(R"([true, null, 1, "x", {"k": 2.5}])")), "[True, None, 1, 'x', {'k': 2.5}]");
}

}  // namespace

}  // namespace agent_settings_file_test
