// The chat application's screen-free half: resume requests against a real
// thread store, the theme preference in agent.yml, the session state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/tool/file_util.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/tui/app_support.hpp"

namespace agent_app_support_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
namespace fs = std::filesystem;

// Makes a unique directory from the mkdtemp template and deletes it, with everything in it, when
// the object goes out of scope; the error_code overload of remove_all keeps the cleanup from
// throwing inside the destructor.
struct TempDir {
    std::string dir;
    TempDir() {
        char tmpl[] = "/tmp/vx_app_support_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Writes one checkpoint row per pair straight into the table, in the order given. The counter n
// gives the second row checkpoint id c2 and a later updated_at than the first, so in every test
// the last pair listed is the newest thread.
void seed(const std::string& db, const std::vector<std::pair<std::string, std::string>>& threads_and_agents) {
    SqliteCheckpointStore create(db);
    SqliteDb conn(db);
    int n = 0;
    for (const auto& [thread, agent] : threads_and_agents) {
        SqliteStmt st(conn, "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, type, checkpoint, metadata) "
                            "VALUES (?1, '', ?2, 'json', '{}', ?3)");
        Value meta{{"agent_name", agent}, {"updated_at", "2026-01-0" + std::to_string(++n) + "T00:00:00Z"}};
        st.bind(1, thread).bind(2, "c" + std::to_string(n)).bind(3, meta.dump());
        st.run();
    }
}

TEST(ResumeIntent, MostRecentThreadOfTheAgent) {
    TempDir d;
    seed(d.file("s.db"), {{"t-old", "vxdiag"}, {"t-new", "vxdiag"}, {"t-other", "other"}});
    ThreadStore store(d.file("s.db"));
    // Filtered by the agent name vxdiag, t-other is left out, and t-new wins because it was seeded
    // after t-old; a resumed thread carries no notice.
    ResumeOutcome r = resolve_resume_intent(store, MOST_RECENT_THREAD, "vxdiag");
    EXPECT_EQ(r.thread_id, "t-new");
    EXPECT_TRUE(r.resumed);
    EXPECT_FALSE(r.notice);
    EXPECT_EQ(r.assistant_id, "vxdiag");
    // Without a filter ("agent"), the newest of all, and its agent takes over.
    r = resolve_resume_intent(store, MOST_RECENT_THREAD, "agent");
    EXPECT_EQ(r.thread_id, "t-other");
    EXPECT_EQ(r.assistant_id, "other");
}

// Each case asks for something the store cannot give, so a new thread is made and the notice says
// why. The prefix ab lists both ab-1 and ab-2 as suggestions, nope lists none, and the most-recent
// case gets a five-second notice against six for an unknown id.
TEST(ResumeIntent, NothingFoundStartsAFreshThreadWithTheNotice) {
    TempDir d;
    seed(d.file("s.db"), {{"ab-1", "other"}, {"ab-2", "other"}, {"zz", "other"}});
    ThreadStore store(d.file("s.db"));
    struct Case {
        std::string intent, assistant, notice;
        double timeout;
    } cases[] = {
        {MOST_RECENT_THREAD, "vxdiag", "No previous threads for 'vxdiag', starting new.", 5.0},
        {"ab", "vxdiag", "Thread 'ab' not found. Did you mean: ab-1, ab-2?", 6.0},
        {"nope", "vxdiag", "Thread 'nope' not found.", 6.0},
    };
    for (const auto& c : cases) {
        ResumeOutcome r = resolve_resume_intent(store, c.intent, c.assistant);
        EXPECT_FALSE(r.resumed) << c.intent;
        EXPECT_EQ(r.thread_id.size(), 36u) << c.intent;  // a fresh id
        EXPECT_EQ(r.notice.value_or(""), c.notice);
        EXPECT_EQ(r.notice_timeout, c.timeout);
    }
    // An id that exists, with the default agent name: the thread's agent takes over.
    ResumeOutcome r = resolve_resume_intent(store, "zz", "agent");
    EXPECT_TRUE(r.resumed);
    EXPECT_EQ(r.thread_id, "zz");
    EXPECT_EQ(r.assistant_id, "other");
}

// The lookup fails on the directory, yet the outcome is still a new thread with a notice rather
// than an error reaching the caller.
TEST(ResumeIntent, StoreErrorStartsAFreshThread) {
    TempDir d;
    fs::create_directories(d.file("s.db"));  // a directory where the database should be
    ThreadStore store(d.file("s.db"));
    AgentLogCapture logs;
    ResumeOutcome r = resolve_resume_intent(store, "abc", "vxdiag");
    EXPECT_FALSE(r.resumed);
    EXPECT_EQ(r.notice.value_or(""), "Could not look up thread history. Starting new session.");
}

// A missing file, an unknown name, unparsable YAML, an empty file, a non-string theme and the
// default name all yield brindle. Only the unknown name and the unparsable YAML log a warning.
TEST(ThemePreference, ReadFallsBackToTheDefault) {
    TempDir d;
    AgentLogCapture logs;
    EXPECT_EQ(load_theme_preference(d.file("missing.yml")), "brindle");
    struct Case {
        std::string yaml, theme, warning;
    } cases[] = {
        {"ui:\n  theme: nope\n", "brindle", "Unknown theme 'nope' in config; falling back to default"},
        {"ui: [1\n", "brindle", "Could not read config for theme preference"},
        {"", "brindle", ""},
        {"ui:\n  theme: 3\n", "brindle", ""},
        {"ui:\n  theme: brindle\n", "brindle", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(d.file("agent.yml"), std::ios::trunc) << c.yaml;
        // The line count taken before the load lets the check see only lines this load wrote. A
        // warning must begin the newest line, and a case with no warning must add no line at all.
        size_t before = logs.lines().size();
        EXPECT_EQ(load_theme_preference(d.file("agent.yml")), c.theme) << c.yaml;
        std::vector<std::string> lines = logs.lines();
        if (c.warning.empty())
            EXPECT_EQ(lines.size(), before) << c.yaml;
        else
            EXPECT_TRUE(lines.size() > before && lines.back().find(c.warning) == 0) << c.yaml;
    }
}

TEST(ThemePreference, SaveChangesOnlyTheThemeAndRefusesUnknownNames) {
    TempDir d;
    std::string path = d.file("config/agent.yml");
    fs::create_directories(d.file("config"));
    // The file has keys before and after ui, so the exact content checked later shows theme
    // appended inside the existing ui block, with models, tool_approval and zeta kept in place.
    std::ofstream(path) << "models:\n  default: a:b\nui:\n  tool_approval: false\nzeta: 1\n";
    AgentLogCapture logs;
    // A name outside the known themes makes the save return false and log the refusal.
    EXPECT_FALSE(save_theme_preference("no-such-theme", path));
    EXPECT_TRUE(logs.contains("Refusing to save unknown theme 'no-such-theme'"));
    ASSERT_TRUE(save_theme_preference("brindle", path));
    EXPECT_EQ(FileUtil::read_file(path), "models:\n  default: a:b\nui:\n  tool_approval: false\n  theme: brindle\nzeta: 1\n");
    EXPECT_EQ(load_theme_preference(path), "brindle");
    // A missing directory is made.
    std::string fresh = d.file("new/dir/agent.yml");
    ASSERT_TRUE(save_theme_preference("brindle", fresh));
    EXPECT_EQ(load_theme_preference(fresh), "brindle");
}

// The first constructor argument sets auto_approve and the second the thread id. reset_thread
// swaps in a new id and returns it, and the default state has auto-approve off and a 36-character
// id.
TEST(SessionState, FreshOrGivenThreadAndReset) {
    TextualSessionState given(true, std::string("t-1"));
    EXPECT_EQ(given.thread_id, "t-1");
    std::string next = given.reset_thread();
    EXPECT_EQ(given.thread_id, next);
    EXPECT_NE(next, "t-1");
    TextualSessionState fresh;
    EXPECT_FALSE(fresh.auto_approve);
    EXPECT_EQ(fresh.thread_id.size(), 36u);
}

}  // namespace agent_app_support_test
