// Checkpoints in sessions.db: the stored rows as other readers see them, the
// file modes, waiting on another process's lock, and a pass paused in one
// process and resumed in another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "scripted_chat_model.hpp"

namespace agent_runtime_sqlite_checkpoint_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal; the directory it creates is unique to this run.
        char tmpl[] = "/tmp/vx_sqlite_cp_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload of remove_all reports failure through ec instead of throwing, so
        // a destructor that cannot clean up does not abort the test run.
        fs::remove_all(path, ec);
    }
};

// Wraps s in single quotes so the shell takes it as one word with no expansion; each quote inside
// becomes '\'' (close, escaped quote, reopen), e.g. it's turns into 'it'\''s'.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The sqlite3 command line's answer to `sql` on `db`.
std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    // Stderr is merged into the pipe, so an SQL error shows up as the returned text and fails the
    // comparison with a readable message instead of an empty string.
    std::string cmd = "sqlite3 " + shell_word(db) + " " + shell_word(sql) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the sqlite3 child to exit, so its connection is gone before the test goes
    // on.
    pclose(p);
    return out;
}

std::string read_file(const std::string& path) {
    std::stringstream ss;
    // The whole file is copied through its stream buffer; the callers use the result only as log
    // or transcript text.
    ss << std::ifstream(path).rdbuf();
    return ss.str();
}

unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Only the permission bits are kept (the 0777 mask drops the file-type bits), and a failed
    // stat gives 0, so a missing path never matches 0600 or 0700.
    return st.st_mode & 0777;
}

// Builds a checkpoint with a fresh id and timestamp, one human message in the messages channel and
// one interrupt, so the tests can compare each stored field with what went in.
Checkpoint make_cp(const std::string& text, Value metadata = Value::object()) {
    Checkpoint cp;
    // The puts of a and then b below are accepted only if a later call gives a larger id, because
    // the store refuses an id that does not grow.
    cp.id = new_checkpoint_id();
    cp.ts = checkpoint_timestamp();
    cp.channel_values = Value{{"messages", Value::array({human_message(text, "m1")->to_json()})}};
    cp.interrupts = Value::array({Value{{"id", "i1"}, {"value", "ask"}}});
    cp.metadata = std::move(metadata);
    return cp;
}

ToolCall call(std::string id, std::string name, Value args = Value::object()) {
    return ToolCall{std::move(id), std::move(name), std::move(args)};
}

// The graph of the pause/resume test: one gated tool, a model that plays
// `replies` (the second process gets only the reply after the pause).
AgentGraph gated_graph(std::shared_ptr<CheckpointStore> store, std::vector<ScriptedReply> replies) {
    AgentOptions opts;
    opts.model = std::make_shared<ScriptedChatModel>(std::move(replies));
    opts.tools = {make_tool("danger", "Risky.", Value(), [](const Value&, ToolContext& ctx) {
                      return ToolOutput("danger ran " + ctx.tool_call_id());
                  }),
                  make_tool("safe", "Harmless.", Value(), [](const Value&, ToolContext&) { return ToolOutput("safe ran"); })};
    opts.checkpointer = std::move(store);
    opts.interrupt_on["danger"] = ApprovalEntry{};
    return AgentGraph(std::move(opts));
}

// One model turn asks for both tools, so the pause happens in the middle of a turn that already
// holds an answered and an unanswered call.
ScriptedReply first_reply() { return ScriptedReply::calls({call("c1", "danger"), call("c2", "safe")}); }
ScriptedReply last_reply() { return ScriptedReply::text({"all done"}); }

RunConfig run_config() {
    RunConfig c;
    c.thread_id = "thread-x";
    // This metadata ends up on each checkpoint of the pass, which is what the last test's
    // json_extract of agent_name reads back.
    c.metadata = Value{{"agent_name", "diag"}, {"git_branch", "main"}, {"updated_at", "2026-12-05T18:10:00+00:00"}};
    return c;
}

// Drains the whole stream and keeps the id of the last __interrupt__ update; an empty result means
// the pass ended without pausing.
std::string interrupt_id(RunStream& s) {
    std::string id;
    while (auto e = s.next()) {
        if (e->mode == "updates" && e->data.contains("__interrupt__")) id = e->data["__interrupt__"][0]["id"];
    }
    return id;
}

// One line per stored message in the form type:text, e.g. human:go, so two transcripts can be
// compared as plain strings.
std::string final_texts(const AgentGraph& graph) {
    std::string out;
    auto snapshot = graph.get_state("thread-x");
    for (const auto& m : snapshot.values.messages()) {
        out += std::string(message_type_name(m->type)) + ":" + m->text() + "\n";
    }
    return out;
}

}  // namespace

TEST(SqliteCheckpointStore, StoresReadableRowsAndKeepsTheFilePrivate) {
    TempDir tmp;
    // Neither home/.vxdiag nor config exists yet, so the store has to create both directories;
    // their modes are checked below.
    std::string dir = tmp.path + "/home/.vxdiag/config";
    std::string db = dir + "/sessions.db";
    SqliteCheckpointStore store(db);
    EXPECT_TRUE(store.is_alive());
    // A thread with no checkpoints gives an empty optional rather than throwing.
    EXPECT_FALSE(store.latest("t").has_value());

    Checkpoint a = make_cp("first", Value{{"agent_name", "diag"}, {"git_branch", "feature/x"}});
    store.put("t", a);
    Checkpoint b = make_cp("second", Value{{"agent_name", "diag"}, {"cwd", "/srv"}});
    b.parent_id = a.id;
    store.put("t", b);
    // A second thread shows that delete_thread and the conflict checks stay within one thread.
    store.put("u", make_cp("other"));

    // A save from a stale parent is refused (CheckpointConflictTable); one
    // from the newest with an id that does not grow too.
    EXPECT_THROW(store.put("t", a), CheckpointConflict);
    Checkpoint stale_id = make_cp("third");
    stale_id.id = a.id;
    stale_id.parent_id = b.id;
    // This one names the right parent but reuses a's older id; it is refused with
    // invalid_argument, a different error from the conflict.
    EXPECT_THROW(store.put("t", stale_id), std::invalid_argument);

    // Neither refused put changed anything: the newest is still b, and the history still holds
    // exactly two entries.
    auto latest = store.latest("t");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, b.id);
    EXPECT_EQ(latest->parent_id, a.id);
    EXPECT_EQ(latest->channel_values, b.channel_values);
    EXPECT_EQ(latest->interrupts, b.interrupts);
    EXPECT_EQ(latest->metadata["cwd"], "/srv");
    ASSERT_EQ(store.history("t").size(), 2u);

    // Pending writes are numbered per task in the order they arrive: task1 gets idx 0, task2 gets
    // idx 0, and task1's second batch gets idx 1, as the writes query below shows.
    store.put_writes("t", b.id, "task1", {PendingWrite{"", "__result__", Value{{"x", 1}}}});
    store.put_writes("t", b.id, "task2", {PendingWrite{"", "__result__", "two"}});
    store.put_writes("t", b.id, "task1", {PendingWrite{"", "other", nullptr}});
    // Writes come back in the order they were put, across tasks.
    auto writes = store.pending_writes("t", b.id);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].task_id, "task1");
    EXPECT_EQ(writes[0].value, (Value{{"x", 1}}));
    EXPECT_EQ(writes[1].value, "two");
    EXPECT_EQ(writes[2].channel, "other");

    // What other readers of the file see.
    EXPECT_EQ(sqlite3_cli(db, "SELECT json_extract(metadata,'$.agent_name'), json_extract(metadata,'$.git_branch'), "
                              "type, parent_checkpoint_id IS NULL FROM checkpoints WHERE thread_id='t' "
                              "ORDER BY checkpoint_id"),
              "diag|feature/x|json|1\ndiag||json|0\n");
    // In the rows checked above, a's empty parent is stored as NULL (the trailing 1) and b's
    // missing git_branch reads as an empty column. Here the CAST lets json_extract read the
    // checkpoint column even when it holds bytes rather than text.
    EXPECT_EQ(sqlite3_cli(db, "SELECT json_extract(CAST(checkpoint AS TEXT),'$.channel_values.messages[0].content') "
                              "FROM checkpoints WHERE checkpoint_id='" + b.id + "'"),
              "second\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT task_id, idx FROM writes ORDER BY rowid"), "task1|0\ntask2|0\ntask1|1\n");
    // WAL is recorded in the file itself, so an outside connection reports it too; WAL is also why
    // the -wal and -shm files checked below exist while the store is open.
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode"), "wal\n");

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp.path + "/home/.vxdiag"), 0700u);
    // The empty suffix stands for the main database file; it and both WAL side files must exist
    // and be readable and writable by the owner only.
    for (const char* f : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(fs::exists(db + f));
        EXPECT_EQ(mode_of(db + f), 0600u);
    }

    // The first delete finds rows and returns true; the second finds none and returns false.
    EXPECT_TRUE(store.delete_thread("t"));
    EXPECT_FALSE(store.delete_thread("t"));
    EXPECT_FALSE(store.latest("t"));
    // Pending writes go with the thread, while thread u is left as it was.
    EXPECT_TRUE(store.pending_writes("t", b.id).empty());
    EXPECT_TRUE(store.latest("u"));

    store.close();
    EXPECT_FALSE(store.is_alive());
    // After close the store reports itself dead and further reads throw SqliteError.
    EXPECT_THROW(store.latest("u"), SqliteError);
}

// Both stores take a checkpoint only from the thread's newest one: a save
// whose parent was overtaken is refused whole, and the overtaking turn stays.
TEST(SqliteCheckpointStore, CheckpointConflictTable) {
    TempDir tmp;
    struct Store {
        std::string name;
        std::shared_ptr<CheckpointStore> store;
    };
    // The same table runs against the in-memory store and the SQLite store, so both must refuse
    // the same saves.
    const std::vector<Store> stores = {{"memory", std::make_shared<InMemoryCheckpointStore>()},
                                       {"sqlite", std::make_shared<SqliteCheckpointStore>(tmp.path + "/s.db")}};
    for (const auto& [name, store] : stores) {
        SCOPED_TRACE(name);
        Checkpoint first = make_cp("first");
        store->put("t", first);
        struct Row {
            std::string parent;  // "-": none, "first", "second"
            bool taken;
        };
        Checkpoint second = make_cp("second");
        second.parent_id = first.id;
        store->put("t", second);
        // Rows in order: no parent is refused because the thread already has checkpoints, first is
        // overtaken by second, second is taken and becomes the newest, and a second save from
        // second is then stale as well.
        const std::vector<Row> rows = {{"-", false}, {"first", false}, {"second", true}, {"second", false}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.parent);
            // The current newest id is recorded so the test can check that the conflict message
            // names it and that a refused save leaves it in place.
            const std::string before = store->latest("t")->id;
            Checkpoint cp = make_cp("next from " + row.parent);
            // "-" maps to an empty parent id, the form a thread's first checkpoint uses.
            cp.parent_id = row.parent == "-" ? "" : row.parent == "first" ? first.id : second.id;
            if (row.taken) {
                EXPECT_NO_THROW(store->put("t", cp));
                EXPECT_EQ(store->latest("t")->id, cp.id);  // later rows from "second" are stale
                continue;
            }
            try {
                store->put("t", cp);
                ADD_FAILURE() << "a save from a stale parent was taken";
            } catch (const CheckpointConflict& e) {
                EXPECT_NE(std::string(e.what()).find(before), std::string::npos) << e.what();
            }
            EXPECT_EQ(store->latest("t")->id, before);
        }
        // Another thread's first checkpoint has no parent.
        EXPECT_NO_THROW(store->put("u", make_cp("other")));
    }
}

// Two processes' graphs on one thread of one database: the run that saves
// second from an overtaken checkpoint fails with the conflict as its error,
// and the thread keeps the other run's turn.
TEST(SqliteCheckpointStore, ARunOvertakenByAnotherProcessFailsAndKeepsTheOther) {
    TempDir tmp;
    const std::string db = tmp.path + "/sessions.db";
    testing_util::ReplyGate gate;
    // The slow graph's model holds its reply at the gate: arrived becomes ready once the reply is
    // reached, and open lets it go on.
    auto held = std::make_shared<ScriptedChatModel>([&](const ModelRequest&, size_t) {
        ScriptedReply r = ScriptedReply::text({"held answer"});
        r.before = gate.hold();
        return r;
    });
    AgentOptions a;
    a.model = held;
    // Two separate store objects on one database file play the two processes; each graph saves
    // through its own store.
    a.checkpointer = std::make_shared<SqliteCheckpointStore>(db);
    AgentGraph slow(a);
    AgentOptions b;
    b.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{ScriptedReply::text({"quick answer"})});
    b.checkpointer = std::make_shared<SqliteCheckpointStore>(db);
    AgentGraph quick(b);

    // The slow run has loaded thread-x and is parked inside its model call, holding the parent it
    // started from.
    auto first = slow.stream(StreamInput::of_text("slow prompt"), run_config());
    ASSERT_EQ(gate.arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The quick run saves its turn while the slow one is parked, so the slow run's parent is
    // overtaken.
    auto second = quick.stream(StreamInput::of_text("quick prompt"), run_config());
    while (second.next()) {
    }
    gate.open();
    try {
        // The refused save surfaces as a CheckpointConflict thrown out of next(); the error text
        // names the thread.
        while (first.next()) {
        }
        ADD_FAILURE() << "the overtaken run ended without an error";
    } catch (const CheckpointConflict& e) {
        EXPECT_NE(std::string(e.what()).find("thread-x"), std::string::npos) << e.what();
    }
    std::vector<std::string> kept;
    const StateSnapshot state = quick.get_state("thread-x");
    for (const auto& m : state.values.messages()) kept.push_back(m->text());
    // Only the quick run's prompt and answer are stored: the overtaken run's save is refused
    // whole, so even its prompt is not kept.
    EXPECT_EQ(kept, (std::vector<std::string>{"quick prompt", "quick answer"}));
}

TEST(SqliteCheckpointStore, AnExistingReadableDatabaseIsMadePrivate) {
    TempDir tmp;
    std::string db = tmp.path + "/sessions.db";
    { std::ofstream(db).flush(); }
    ::chmod(db.c_str(), 0644);
    SqliteCheckpointStore store(db);
    EXPECT_EQ(mode_of(db), 0600u);
}

TEST(SqliteCheckpointStore, WaitsForAnotherProcessHoldingTheDatabase) {
    TempDir tmp;
    std::string db = tmp.path + "/sessions.db";
    // This store uses the default busy time-out; the second constructor argument, given as 0
    // below, turns waiting off.
    SqliteCheckpointStore store(db);
    // The sqlite3 process reads commands from the pipe and its output is discarded, so it keeps
    // its transaction open until told to commit.
    std::string cmd = "sqlite3 " + shell_word(db) + " > /dev/null 2>&1";
    FILE* holder = popen(cmd.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // The exclusive transaction and its uncommitted insert hold the lock until COMMIT is sent; the
    // insert works only because the store above has already created the checkpoints table, and its
    // cli row is checked at the end.
    fputs("BEGIN EXCLUSIVE;\nINSERT INTO checkpoints (thread_id, checkpoint_id, type, metadata) "
          "VALUES ('cli', '0', 'json', '{}');\n",
          holder);
    // Flushing sends the commands to sqlite3 now; the lock is then taken at some point later,
    // which the probe below waits for.
    fflush(holder);
    // Wait until the other process holds the lock: a connection without a
    // busy time-out is then refused at once.
    {
        SqliteDb probe(db, 0);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                // BEGIN IMMEDIATE asks for the write lock; if it succeeds the holder has not
                // locked yet, so the probe rolls back and tries again every 20 ms, for up to 30 s.
                probe.exec("BEGIN IMMEDIATE");
                probe.exec("ROLLBACK");
            } catch (const SqliteError& e) {
                // The low byte of an extended result code is its primary code, so the mask turns
                // any busy variant into SQLITE_BUSY.
                ASSERT_EQ(e.code() & 0xff, SQLITE_BUSY) << e.what();
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the sqlite3 command line never took the lock";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A store without a busy time-out fails at once too.
    {
        // With a time-out of 0 the put meets the held lock and throws at once instead of waiting.
        SqliteCheckpointStore impatient(db, 0);
        try {
            impatient.put("mine", make_cp("x"));
            FAIL() << "the write went through a held lock";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY) << e.what();
        }
    }

    std::atomic<bool> started{false}, done{false};
    std::thread writer([&] {
        started = true;
        // This put waits inside the default busy time-out until the holder commits; done is set
        // only once it has returned.
        store.put("mine", make_cp("x"));
        done = true;
    });
    while (!started) std::this_thread::yield();
    // Give the writer time to meet the lock; the result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    // COMMIT releases the lock and .quit ends sqlite3; pclose waits for the process, so the writer
    // can now finish.
    fputs("COMMIT;\n.quit\n", holder);
    pclose(holder);
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(store.latest("mine"));
    // Both rows are there: the command line's committed insert and the store's own save, which
    // came after it.
    EXPECT_EQ(sqlite3_cli(db, "SELECT thread_id FROM checkpoints ORDER BY thread_id"), "cli\nmine\n");
}

// Helper of the next test, run in child processes of the test program.
TEST(SqliteCheckpointStoreChild, PauseOrResume) {
    // Both variables are set only by the parent test below, so an ordinary run of the whole test
    // program skips this helper.
    const char* db = std::getenv("VXTEST_SESSIONS_DB");
    const char* phase = std::getenv("VXTEST_PHASE");
    if (!db || !phase) GTEST_SKIP() << "run by SqliteCheckpointStore.PassPausedInOneProcessResumesInAnother";
    auto store = std::make_shared<SqliteCheckpointStore>(db);
    // A file next to the database carries the interrupt id from the pause process to the resume
    // process.
    std::string id_file = std::string(db) + ".interrupt";
    if (std::string(phase) == "pause") {
        // The pause process scripts only the first reply: the pass stops at danger's approval and
        // the process exits with the checkpoint left in the file.
        auto graph = gated_graph(store, {first_reply()});
        auto s = graph.stream(StreamInput::of_text("go"), run_config());
        std::ofstream(id_file) << interrupt_id(s);
    } else {
        // The resume process builds a new graph that has only the final reply, so everything
        // before the pause must come from the stored checkpoint.
        auto graph = gated_graph(store, {last_reply()});
        std::string id;
        std::ifstream(id_file) >> id;
        ASSERT_FALSE(id.empty());
        // The resume input maps the saved interrupt id to an approval, which lets the paused
        // danger call run.
        auto s = graph.stream(StreamInput::of_resume(Value{{id, approval_resume(ApprovalChoice::Approve, 1)}}),
                              run_config());
        // After the approval the pass runs to its end without pausing again.
        EXPECT_TRUE(interrupt_id(s).empty());
        std::ofstream(std::string(db) + ".final") << final_texts(graph);
    }
}

TEST(SqliteCheckpointStore, PassPausedInOneProcessResumesInAnother) {
    TempDir tmp;
    std::string db = tmp.path + "/sessions.db";
    // The two phases run one after the other as separate processes of this same test program.
    for (const char* phase : {"pause", "resume"}) {
        // The child runs its one test whatever sharding or repeating this run uses.
        std::string cmd = "env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE -u GTEST_REPEAT "
                          "-u GTEST_FILTER VXTEST_SESSIONS_DB=" + shell_word(db) + " VXTEST_PHASE=" + phase + " " +
                          shell_word(fs::read_symlink("/proc/self/exe").string()) +
                          " --gtest_filter=SqliteCheckpointStoreChild.PauseOrResume > " +
                          shell_word(tmp.path + "/" + phase + ".log") + " 2>&1";
        // std::system returns 0 only when the child exits normally with status 0; on failure the
        // child's log is printed.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << phase << ":\n" << read_file(tmp.path + "/" + phase + ".log");
    }
    std::string got = read_file(db + ".final");

    // The same pass in one process, in memory.
    auto mem = std::make_shared<InMemoryCheckpointStore>();
    // The reference run does the same pass in one process, with both replies scripted in one model
    // over an in-memory store.
    auto graph = gated_graph(mem, {first_reply(), last_reply()});
    auto s1 = graph.stream(StreamInput::of_text("go"), run_config());
    std::string id = interrupt_id(s1);
    auto s2 = graph.stream(StreamInput::of_resume(Value{{id, approval_resume(ApprovalChoice::Approve, 1)}}),
                           run_config());
    // The returned id is ignored; the call only drains the resumed run.
    interrupt_id(s2);
    EXPECT_EQ(got, final_texts(graph));
    // The ai line is empty because that turn only holds tool calls; the tool answers follow call
    // order, and danger's answer carries its call id c1.
    EXPECT_EQ(got, "human:go\nai:\ntool:danger ran c1\ntool:safe ran\nai:all done\n");

    // Grouping by the second column gives a single row, so both checkpoints of the thread (one per
    // pass) carry the agent_name from run_config.
    EXPECT_EQ(sqlite3_cli(db, "SELECT count(*), json_extract(metadata,'$.agent_name') FROM checkpoints "
                              "WHERE thread_id='thread-x' GROUP BY 2"),
              "2|diag\n");
}

}  // namespace agent_runtime_sqlite_checkpoint_test
