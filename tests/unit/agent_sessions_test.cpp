// The thread store over real sessions.db files: listings, details with their
// caches, deletion, the console queries and the display texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/sessions.hpp"

namespace agent_sessions_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory from mkdtemp, with the database path inside it. The destructor
// removes the whole tree and ignores errors through the error_code.
struct TempDb {
    std::string dir;
    std::string path;
    TempDb() {
        char tmpl[] = "/tmp/vx_sessions_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/sessions.db";
    }
    ~TempDb() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Creates the tables as the agent's checkpoint store does.
    void create_tables() const { SqliteCheckpointStore store(path); }
};

// A checkpoint document with the messages list under channel_values, where the store's details
// read counts and prompts.
Value doc_with(Value messages) {
    return Value{{"v", 1}, {"id", "x"}, {"channel_values", {{"messages", std::move(messages)}}}};
}

Value human(Value content) { return Value{{"type", "human"}, {"content", std::move(content)}}; }
Value ai(std::string text) { return Value{{"type", "ai"}, {"content", std::move(text)}}; }

// Rows written straight into the table, with ids and times of the test's choosing.
class Seeder {
public:
    // All seeding runs in one transaction that is committed on destruction. The rows become
    // visible only once the Seeder leaves its scope, which is why the tests seed inside inner
    // braces.
    explicit Seeder(const std::string& path) : db_(path) { db_.exec("BEGIN"); }
    ~Seeder() { db_.exec("COMMIT"); }
    // A nullopt payload leaves parameter 4 unbound, so the checkpoint column is NULL. The type
    // argument lets a row carry an empty type.
    void add_raw(const std::string& thread, const std::string& cp_id, Value metadata,
                 const std::optional<std::string>& payload, const std::string& type = "json") {
        SqliteStmt st(db_, "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, type, checkpoint, metadata) "
                           "VALUES (?1, '', ?2, ?3, ?4, ?5)");
        st.bind(1, thread).bind(2, cp_id).bind(3, type).bind(5, metadata.dump());
        if (payload) st.bind_blob(4, *payload);
        st.run();
    }
    void add(const std::string& thread, const std::string& cp_id, Value metadata, const Value& doc) {
        add_raw(thread, cp_id, std::move(metadata), doc.dump());
    }

private:
    SqliteDb db_;
};

// Metadata as the listings read it. updated_at orders the listing, and agent_name and git_branch
// drive the filters.
Value meta(const std::string& updated_at, const std::string& agent = "diag", const std::string& branch = "main") {
    return Value{{"agent_name", agent}, {"updated_at", updated_at}, {"git_branch", branch}, {"cwd", "/srv/app"}};
}

std::vector<std::string> ids(const std::vector<ThreadInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.thread_id);
    return out;
}

// Looked up, nothing found.
const std::optional<std::optional<std::string>> kNoPrompt{std::in_place};

// Zero padding makes text order follow number order, so t00007 sorts before t00010.
std::string tid(int i) { return fmt::format("t{:05d}", i); }

// Seeds `n` threads t00000.. with one checkpoint each (newest last).
void seed_threads(const TempDb& db, int n) {
    db.create_tables();
    Seeder s(db.path);
    for (int i = 0; i < n; ++i) {
        // Times step one second per thread: i = 75 gives 00:01:15. Checkpoint ids c00000.. rise
        // the same way, so the last thread is the newest by both.
        s.add(tid(i), fmt::format("c{:05d}", i), meta(fmt::format("2026-01-01T00:{:02d}:{:02d}+00:00", i / 60 % 60, i % 60)),
              doc_with(Value::array({human("q" + std::to_string(i)), ai("a")})));
    }
}

}  // namespace

// Before the tables exist every query answers empty or false, even with an invalid sort order, and
// the store still creates the file. Once the tables exist, the sort order is checked and an
// invalid one throws.
TEST(ThreadStore, NewDatabaseAnswersEmptyEvenForABadSortOrder) {
    TempDb db;
    ThreadStore store(db.path);
    ListThreadsOptions bad;
    bad.sort_by = "oldest";
    EXPECT_TRUE(store.list_threads(bad).empty());
    EXPECT_FALSE(store.delete_thread("x"));
    EXPECT_FALSE(store.get_most_recent());
    EXPECT_FALSE(store.thread_exists("x"));
    EXPECT_TRUE(store.find_similar_threads("x").empty());
    EXPECT_TRUE(fs::exists(db.path));

    db.create_tables();
    try {
        store.list_threads(bad);
        FAIL() << "an invalid sort order was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid sort_by 'oldest'; expected 'updated' or 'created'");
    }
}

// By last update A comes first (03-04), then B (03-03), then C (03-01 09:00). By creation B is
// newest (03-02), then A (03-01 10:00), then C (03-01 09:00).
TEST(ThreadStore, ListsThreadsByLastOrFirstActivityWithFilters) {
    TempDb db;
    db.create_tables();
    {
        Seeder s(db.path);
        Value d = doc_with(Value::array({human("hi")}));
        // A is created first and updated last; B lies in between.
        s.add("A", "a1", meta("2026-03-01T10:00:00+00:00", "diag", "main"), d);
        s.add("A", "a2", meta("2026-03-04T10:00:00+00:00", "diag", "main"), d);
        s.add("B", "b1", meta("2026-03-02T10:00:00+00:00", "diag", "feature"), d);
        s.add("B", "b2", meta("2026-03-03T10:00:00+00:00", "diag", "feature"), d);
        s.add("C", "c1", meta("2026-03-01T09:00:00+00:00", "other", "main"), d);
    }
    ThreadStore store(db.path);
    ListThreadsOptions o;
    EXPECT_EQ(ids(store.list_threads(o)), (std::vector<std::string>{"A", "B", "C"}));
    o.sort_by = "created";
    EXPECT_EQ(ids(store.list_threads(o)), (std::vector<std::string>{"B", "A", "C"}));

    o = {};
    o.agent_name = "diag";
    auto rows = store.list_threads(o);
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(rows[0].created_at, "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(rows[0].updated_at, "2026-03-04T10:00:00+00:00");
    EXPECT_EQ(rows[0].latest_checkpoint_id, "a2");
    EXPECT_EQ(rows[0].agent_name, "diag");
    EXPECT_EQ(rows[0].git_branch, "main");
    EXPECT_EQ(rows[0].cwd, "/srv/app");
    EXPECT_FALSE(rows[0].message_count);  // not looked up
    EXPECT_FALSE(rows[0].initial_prompt);

    o = {};
    o.branch = "main";
    // A and C are both on main, and A was updated later, so a limit of 1 keeps A.
    o.limit = 1;
    o.include_message_count = true;
    rows = store.list_threads(o);
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"A"}));
    // The count comes from the latest checkpoint's single human message. The prompt is still not
    // looked up.
    EXPECT_EQ(rows[0].message_count, 1);
    EXPECT_FALSE(rows[0].initial_prompt);

    // A filter value is a value, never SQL.
    o = {};
    o.agent_name = "diag' OR '1'='1";
    EXPECT_TRUE(store.list_threads(o).empty());

    // The most recent thread goes by checkpoint id compared as text: "c1" > "b2" > "a2" picks C
    // even though its time is the oldest. Among the diag threads, "b2" > "a2" picks B.
    EXPECT_EQ(store.get_most_recent(), "C");  // greatest checkpoint id
    EXPECT_EQ(store.get_most_recent("diag"), "B");
    EXPECT_FALSE(store.get_most_recent("nobody"));
    EXPECT_EQ(store.get_thread_agent("C"), "other");
    EXPECT_FALSE(store.get_thread_agent("Z"));
    EXPECT_TRUE(store.thread_exists("B"));
    // Ids are matched exactly, so case matters.
    EXPECT_FALSE(store.thread_exists("b"));
}

TEST(ThreadStore, FindsSimilarIdsByPrefixOnly) {
    TempDb db;
    db.create_tables();
    {
        Seeder s(db.path);
        // abc1 gets a second checkpoint, yet the answers below list it only once.
        for (std::string t : {"abc1", "abc2", "abc3", "abc4", "ab%x", "xabc"}) s.add(t, "c" + t, meta("2026-01-01T00:00:00Z"), Value::object());
        s.add("abc1", "c2", meta("2026-01-01T00:00:00Z"), Value::object());
    }
    ThreadStore store(db.path);
    // Only ids that start with the text match, so "xabc" is left out. The answer stops at three
    // ids, which leaves out abc4.
    EXPECT_EQ(store.find_similar_threads("abc"), (std::vector<std::string>{"abc1", "abc2", "abc3"}));
    // "%" and "_" match only themselves, never as wildcards. So "ab%" finds only "ab%x", and
    // "a_c4" does not find abc4.
    EXPECT_EQ(store.find_similar_threads("ab%"), (std::vector<std::string>{"ab%x"}));
    EXPECT_EQ(store.find_similar_threads("a_c4"), (std::vector<std::string>{}));
}

TEST(ThreadStore, DetailsCountMessagesAndTakeTheFirstHumanPrompt) {
    TempDb db;
    db.create_tables();
    {
        Seeder s(db.path);
        // The system message counts toward the four messages. The first human message's text
        // blocks are joined with one space, and the later human message is ignored.
        s.add("blocks", "1", meta("2026-01-01T00:00:01Z"),
              doc_with(Value::array({Value{{"type", "system"}, {"content", "sys"}},
                                     human(Value::array({Value{{"type", "text"}, {"text", "check"}},
                                                         Value{{"type", "text"}, {"text", "the cluster"}}})),
                                     ai("ok"), human("later")})));
        // A human message whose content list is empty yields no prompt, but both messages still
        // count.
        s.add("empty", "2", meta("2026-01-01T00:00:02Z"), doc_with(Value::array({human(Value::array()), ai("x")})));
        // Bytes that are not JSON give a count of 0, no prompt, and the one log line checked
        // below.
        s.add_raw("garbage", "3", meta("2026-01-01T00:00:03Z"), "\x80not json{");
        s.add("plain", "4", meta("2026-01-01T00:00:04Z"), doc_with(Value::array({ai("first"), human("  why?  ")})));
        s.add("old", "5", meta("2026-01-01T00:00:05Z"), doc_with(Value::array({human("old")})));
        s.add("old", "6", meta("2026-01-01T00:00:06Z"), doc_with(Value::array({human("new"), ai("a"), ai("b")})));
        // A NULL payload with an empty type counts 0 and adds no log line.
        s.add_raw("notype", "7", meta("2026-01-01T00:00:07Z"), std::nullopt, "");
        // A messages value that is not a list counts 0.
        s.add("nomessages", "8", meta("2026-01-01T00:00:08Z"), Value{{"channel_values", {{"messages", "no list"}}}});
    }
    AgentLogCapture log;
    ThreadStore store(db.path);
    auto rows = store.list_threads();
    store.populate_thread_checkpoint_details(rows);
    std::map<std::string, ThreadInfo> by_id;
    for (auto& r : rows) by_id[r.thread_id] = r;

    EXPECT_EQ(by_id["blocks"].message_count, 4);
    EXPECT_EQ(by_id["blocks"].initial_prompt, std::optional<std::string>("check the cluster"));
    EXPECT_EQ(by_id["empty"].message_count, 2);
    // kNoPrompt means the prompt was looked up and none was found, unlike nullopt, which means it
    // was not looked up. It serialises as null.
    EXPECT_EQ(by_id["empty"].initial_prompt, kNoPrompt);
    EXPECT_EQ(by_id["garbage"].message_count, 0);
    EXPECT_EQ(by_id["garbage"].initial_prompt, kNoPrompt);
    EXPECT_EQ(by_id["plain"].initial_prompt, std::optional<std::string>("  why?  "));  // text stays as written
    EXPECT_EQ(by_id["old"].message_count, 3);  // the newest checkpoint counts
    EXPECT_EQ(by_id["old"].initial_prompt, std::optional<std::string>("new"));
    EXPECT_EQ(by_id["notype"].message_count, 0);
    EXPECT_EQ(by_id["nomessages"].message_count, 0);
    EXPECT_EQ(log.text(),
              "Failed to deserialize checkpoint for thread garbage; message count and initial prompt may be incomplete\n");
    EXPECT_EQ(by_id["blocks"].to_value()["initial_prompt"], "check the cluster");
    EXPECT_TRUE(by_id["empty"].to_value()["initial_prompt"].is_null());
}

TEST(ThreadStore, UncachedThreadsAreReadInChunksOf500AndThenCached) {
    TempDb db;
    seed_threads(db, 1201);
    ThreadStore store(db.path);
    ListThreadsOptions o;
    o.limit = 2000;
    auto rows = store.list_threads(o);
    ASSERT_EQ(rows.size(), 1201u);

    int statements = 0;
    store.on_statement([&](const char*) { ++statements; });
    store.populate_thread_checkpoint_details(rows);
    // 1201 uncached threads are read 500 at a time: 500 + 500 + 201 makes three statements.
    EXPECT_EQ(statements, 3);
    for (const auto& r : rows) {
        ASSERT_EQ(r.message_count, 2) << r.thread_id;
        // Thread t00042's first human message is "q42".
        ASSERT_EQ(r.initial_prompt, std::optional<std::string>("q" + std::to_string(std::stoi(r.thread_id.substr(1)))));
    }

    // Everything is cached now: fresh rows are filled without a query.
    statements = 0;
    auto again = store.list_threads(o);
    int listing = statements;
    store.populate_thread_checkpoint_details(again);
    // The second fill runs no statement beyond the listing's own.
    EXPECT_EQ(statements, listing);
    EXPECT_EQ(again, rows);

    // A newer checkpoint makes the thread's cached values stale.
    {
        Seeder s(db.path);
        // c99999 sorts after every other id and has the newest time, so t00007 moves to the top.
        // Its cached values were keyed to its old latest checkpoint.
        s.add(tid(7), "c99999", meta("2026-02-01T00:00:00+00:00"), doc_with(Value::array({human("new")})));
    }
    again = store.list_threads(o);
    // Every thread except t00007 is filled from the cache: 1200 of the 1201.
    EXPECT_EQ(store.apply_cached_thread_message_counts(again), 1200);
    EXPECT_EQ(store.apply_cached_thread_initial_prompts(again), 1200);
    statements = 0;
    store.populate_thread_checkpoint_details(again);
    // Only the one stale thread is queried.
    EXPECT_EQ(statements, 1);
    EXPECT_EQ(again[0].thread_id, tid(7));
    EXPECT_EQ(again[0].message_count, 1);
    EXPECT_EQ(again[0].initial_prompt, std::optional<std::string>("new"));
}

TEST(ThreadStore, DetailCachesEvictTheFirstInsertedThread) {
    TempDb db;
    db.create_tables();
    ThreadStore store(db.path);
    std::vector<ThreadInfo> rows;
    // None of these threads has checkpoint rows, so each is cached with a count of 0.
    for (int i = 0; i < 4097; ++i) {
        ThreadInfo t;
        t.thread_id = tid(i);
        t.latest_checkpoint_id = "c";
        rows.push_back(t);
    }
    // Threads without checkpoints count 0; the 4097th pushes out the first.
    store.populate_thread_checkpoint_details(rows);
    auto fresh = [&](int i) {
        std::vector<ThreadInfo> one(1);
        one[0].thread_id = tid(i);
        one[0].latest_checkpoint_id = "c";
        return std::make_pair(store.apply_cached_thread_message_counts(one),
                              store.apply_cached_thread_initial_prompts(one));
    };
    // Each cache holds 4096 threads, so storing the 4097th pushes out t00000 while t00001 and
    // t04096 stay. The pair gives how many rows each apply call filled.
    EXPECT_EQ(fresh(0), std::make_pair(0, 0));
    EXPECT_EQ(fresh(1), std::make_pair(1, 1));
    EXPECT_EQ(fresh(4096), std::make_pair(1, 1));
}

TEST(ThreadStore, RecentListCacheAnswersSmallerLimitsAndForgetsDeletedThreads) {
    TempDb db;
    seed_threads(db, 60);
    ThreadStore store(db.path);
    // Nothing has been listed yet, so no list is cached.
    EXPECT_FALSE(store.get_cached_threads(std::nullopt, 20));
    ListThreadsOptions o;
    o.limit = 50;
    o.include_message_count = true;
    auto fifty = store.list_threads(o);
    ASSERT_EQ(fifty.size(), 50u);

    // The cached 50 rows answer a smaller limit with their first 20. A larger limit, an agent
    // filter, or a limit of 0 misses the cache.
    auto twenty = store.get_cached_threads(std::nullopt, 20);
    ASSERT_TRUE(twenty);
    EXPECT_EQ(*twenty, std::vector<ThreadInfo>(fifty.begin(), fifty.begin() + 20));
    EXPECT_FALSE(store.get_cached_threads(std::nullopt, 60));
    EXPECT_FALSE(store.get_cached_threads(std::string("diag"), 20));
    EXPECT_FALSE(store.get_cached_threads(std::nullopt, 0));

    // Branch filters and creation order are not cached.
    o.limit = 55;
    o.sort_by = "created";
    store.list_threads(o);
    o.sort_by = "updated";
    o.branch = "main";
    store.list_threads(o);
    // Neither the creation-order listing nor the branch listing was stored, so no cached list
    // answers 55.
    EXPECT_FALSE(store.get_cached_threads(std::nullopt, 55));

    std::string gone = fifty[3].thread_id;
    // Deleting a thread removes it from the database, from the cached list, and from the count
    // cache.
    EXPECT_TRUE(store.delete_thread(gone));
    EXPECT_FALSE(store.thread_exists(gone));
    auto after = store.get_cached_threads(std::nullopt, 50);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 49u);
    for (const auto& r : *after) EXPECT_NE(r.thread_id, gone);
    std::vector<ThreadInfo> probe{fifty[3]};
    probe[0].message_count.reset();
    // 0 rows filled shows the deleted thread's cached count is gone.
    EXPECT_EQ(store.apply_cached_thread_message_counts(probe), 0);

    // The 17th key empties the list cache first.
    for (int limit = 1; limit <= 16; ++limit) {
        ListThreadsOptions k;
        k.limit = limit;
        store.list_threads(k);
    }
    EXPECT_FALSE(store.get_cached_threads(std::nullopt, 50));
    EXPECT_TRUE(store.get_cached_threads(std::nullopt, 16));
}

TEST(ThreadStore, PrewarmFillsTheBrowserCacheAndNeverThrows) {
    TempDb db;
    seed_threads(db, 5);
    {
    // HOME points at the test directory, which has no agent.yml. The home and config caches are
    // reset so both are read anew.
    EnvGuard env({"HOME"});
    EnvGuard::set("HOME", db.dir);  // agent.yml absent: default columns
    reset_user_home_dir_for_tests();
    invalidate_thread_config_cache();
    ThreadStore store(db.path);
    // Prewarming lists the three newest threads with their details. The newest is t00004, whose
    // prompt is "q4".
    store.prewarm_thread_message_counts(3);
    auto cached = store.get_cached_threads(std::nullopt, 3);
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 3u);
    EXPECT_EQ((*cached)[0].message_count, 2);
    EXPECT_EQ((*cached)[0].initial_prompt, std::optional<std::string>("q4"));

    AgentLogCapture log;
    // The path runs through a file, so opening the database fails, and prewarm still returns
    // without throwing.
    ThreadStore broken(db.path + "/sessions.db");  // its directory is a file
    broken.prewarm_thread_message_counts(3);
    EXPECT_EQ(log.text(), "");  // a database error is only a debug line
    }
    // After EnvGuard restores HOME, the caches are reset again so later tests do not keep this
    // home.
    reset_user_home_dir_for_tests();
    invalidate_thread_config_cache();
}

TEST(ThreadStore, ThreadLimitFromTheEnvironment) {
    EnvGuard env({"ZV_CLI_RECENT_THREADS"});
    struct Case {
        std::optional<std::string> value;
        int limit;
        std::string warning;
    };
    // Unset gives 20, and 0 or a negative is raised to 1 without a warning. Spaces around a number
    // are trimmed. Text that is not a whole number logs a warning and falls back to 20.
    for (const auto& c : std::vector<Case>{{std::nullopt, 20, ""},
                                           {"0", 1, ""},
                                           {" 7 ", 7, ""},
                                           {"-3", 1, ""},
                                           {"abc", 20, "Invalid ZV_CLI_RECENT_THREADS value 'abc', using default 20\n"},
                                           {"4.5", 20, "Invalid ZV_CLI_RECENT_THREADS value '4.5', using default 20\n"}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvGuard::set("ZV_CLI_RECENT_THREADS", c.value);
        AgentLogCapture log;
        EXPECT_EQ(get_thread_limit(), c.limit);
        EXPECT_EQ(log.text(), c.warning);
    }
}

TEST(ThreadStore, RelativeTimes) {
    // now is fixed, and ago formats the UTC time s seconds before it.
    auto now = *parse_iso_time("2026-06-01T12:00:00+00:00");
    auto ago = [&](std::chrono::seconds s) {
        auto t = std::chrono::system_clock::to_time_t(now - s);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        return format_relative_timestamp(std::string(buf), now);
    };
    using std::chrono::seconds;
    const int64_t day = 86400;
    EXPECT_EQ(ago(seconds(0)), "0s ago");
    EXPECT_EQ(ago(seconds(59)), "59s ago");
    EXPECT_EQ(ago(seconds(60)), "1m ago");
    EXPECT_EQ(ago(seconds(3599)), "59m ago");
    EXPECT_EQ(ago(seconds(3600)), "1h ago");
    EXPECT_EQ(ago(seconds(29 * day)), "29d ago");
    // The cases pin a month as 30 days. 360 days, twelve such months, already reads as one year.
    EXPECT_EQ(ago(seconds(30 * day)), "1mo ago");
    EXPECT_EQ(ago(seconds(360 * day)), "1y ago");
    EXPECT_EQ(ago(seconds(730 * day)), "2y ago");
    // A time in the future reads "just now".
    EXPECT_EQ(ago(seconds(-5)), "just now");
    EXPECT_EQ(format_relative_timestamp("2026-06-01T11:59:30.900Z", now), "29s ago");  // the fraction is dropped
    EXPECT_EQ(format_relative_timestamp(std::nullopt, now), "");
    EXPECT_EQ(format_relative_timestamp("yesterday", now), "");
}

TEST(ThreadStore, TimestampsInTheLocalZone) {
    {
    EnvGuard env({"TZ"});
    struct Case {
        const char* tz;
        const char* iso;
        const char* text;
    };
    // Times with an offset are shown in the local zone: 12:00+01:00 is 11:00 UTC, and Kolkata adds
    // 5:30, so 20:00 UTC becomes 1:30am the next day. A time without an offset is taken as local
    // already. Text that does not parse, or month 13, gives "".
    for (const auto& c : std::vector<Case>{{"UTC", "2026-12-05T18:10:00.123456+00:00", "dec 05, 6:10pm"},
                                           {"UTC", "2026-12-05T00:05:00Z", "dec 05, 12:05am"},
                                           {"UTC", "2026-12-05T12:00:00+01:00", "dec 05, 11:00am"},
                                           {"Asia/Kolkata", "2026-12-05T18:10:00+00:00", "dec 05, 11:40pm"},
                                           {"Asia/Kolkata", "2026-12-05T20:00:00+00:00", "dec 06, 1:30am"},
                                           {"Asia/Kolkata", "2026-07-01T09:03:00", "jul 01, 9:03am"},  // local already
                                           {"UTC", "not a time", ""},
                                           {"UTC", "2026-13-01T00:00:00Z", ""}}) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.iso);
        EnvGuard::set("TZ", c.tz);
        // tzset makes the C time functions take the TZ just set.
        tzset();
        EXPECT_EQ(format_timestamp(std::string(c.iso)), c.text);
    }
    EXPECT_EQ(format_timestamp(std::nullopt), "");
    }
    // EnvGuard has restored TZ by now, and tzset reloads it for the tests that follow.
    tzset();
}

TEST(ThreadStore, PathsBelowHomeAreShortened) {
    {
    EnvGuard env({"HOME"});
    EnvGuard::set("HOME", "/home/op");
    reset_user_home_dir_for_tests();
    EXPECT_EQ(format_path(std::string("/home/op")), "~");
    EXPECT_EQ(format_path(std::string("/home/op/src/app")), "~/src/app");
    // "/home/operator" starts with the home text but is not below the home directory, so it is
    // kept whole.
    EXPECT_EQ(format_path(std::string("/home/operator")), "/home/operator");
    EXPECT_EQ(format_path(std::string("/srv")), "/srv");
    EXPECT_EQ(format_path(std::nullopt), "");
    }
    reset_user_home_dir_for_tests();
}

TEST(ThreadStore, CheckpointerScopeClosesTheStore) {
    TempDb db;
    std::shared_ptr<SqliteCheckpointStore> kept;
    {
        CheckpointerScope scope(db.path);
        kept = scope.get();
        // The scope hands out a live store and closes it when the scope ends, even though a
        // shared_ptr still holds it.
        EXPECT_TRUE(kept->is_alive());
        std::string first = generate_thread_id();
        std::string second = generate_thread_id();
        // Ids are 36 characters long, and two ids made one after the other compare in that order.
        EXPECT_EQ(first.size(), 36u);
        EXPECT_LT(first, second);
    }
    EXPECT_FALSE(kept->is_alive());
}

}  // namespace agent_sessions_test
