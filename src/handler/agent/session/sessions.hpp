#pragma once
// Conversation threads in `~/.vxdiag/config/sessions.db`: the checkpoint store
// the agent graph writes, new thread ids, and the summaries the thread browser
// and the console list (agent, first and last activity, branch, directory,
// message count, first prompt), with the caches that let the browser open
// without waiting for the database.
//
// Every query opens its own short-lived connection (30-second busy time-out)
// beside the checkpoint store's long-lived one. Database errors reach the
// caller as SqliteError, except in the start-up warm-up. Checkpoints are
// decoded off the calling thread. The caches are process-wide and guarded, so
// any thread may call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"

namespace vxdiag::agent {

struct ThreadInfo {
    std::string thread_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> updated_at;  // greatest metadata updated_at of its checkpoints
    std::optional<std::string> created_at;  // smallest
    std::optional<std::string> git_branch;
    std::optional<std::string> cwd;
    std::optional<std::string> latest_checkpoint_id;
    // Missing (nullopt) until looked up; a looked-up prompt may have no value.
    std::optional<int64_t> message_count;
    std::optional<std::optional<std::string>> initial_prompt;

    // latest_checkpoint_id, or updated_at when that is empty: cached counts
    // and prompts count only while the row's token is the same.
    std::string freshness_token() const;
    // The fields that are present; absent values as null.
    Value to_value() const;
    bool operator==(const ThreadInfo&) const = default;
};

struct ListThreadsOptions {
    std::optional<std::string> agent_name;
    int limit = 20;
    bool include_message_count = false;
    std::string sort_by = "updated";  // or "created"
    std::optional<std::string> branch;
};

// The summaries and caches of one database file. The program uses the one of
// thread_store(); tests make their own.
class ThreadStore {
public:
    static constexpr size_t kDetailCacheSize = 4096;
    static constexpr size_t kListCacheKeys = 16;
    static constexpr size_t kChunk = 500;  // thread ids per summary query

    explicit ThreadStore(std::string db_path);
    ~ThreadStore();

    const std::string& db_path() const { return db_path_; }

    // Throws std::invalid_argument for a sort order other than "updated" or
    // "created" (after the empty answer of a database without checkpoints).
    std::vector<ThreadInfo> list_threads(const ListThreadsOptions& options = {});
    std::vector<ThreadInfo>& populate_thread_checkpoint_details(std::vector<ThreadInfo>& rows,
                                                                bool include_message_count = true,
                                                                bool include_initial_prompt = true);
    std::vector<ThreadInfo>& populate_thread_message_counts(std::vector<ThreadInfo>& rows);
    std::vector<ThreadInfo>& populate_thread_initial_prompts(std::vector<ThreadInfo>& rows);

    // Fills the caches for the thread browser; never throws (failures are
    // logged). Columns shown follow the browser preferences of agent.yml.
    void prewarm_thread_message_counts(std::optional<int> limit = std::nullopt);
    std::optional<std::vector<ThreadInfo>> get_cached_threads(const std::optional<std::string>& agent_name = std::nullopt,
                                                              std::optional<int> limit = std::nullopt);
    // Fill missing fields from fresh cache entries; the number of rows filled.
    int apply_cached_thread_message_counts(std::vector<ThreadInfo>& rows);
    int apply_cached_thread_initial_prompts(std::vector<ThreadInfo>& rows);

    // True when checkpoints of the thread were deleted (its pending writes
    // go too, and the thread leaves every cache).
    bool delete_thread(const std::string& thread_id);

    // Store queries of the console commands.
    std::optional<std::string> get_most_recent(const std::optional<std::string>& agent_name = std::nullopt);
    std::optional<std::string> get_thread_agent(const std::string& thread_id);
    bool thread_exists(const std::string& thread_id);
    // Up to 3 distinct ids starting with `prefix`, ascending.
    std::vector<std::string> find_similar_threads(const std::string& prefix);

    // Observes every statement the store's connections start (tests count
    // queries with it).
    void on_statement(std::function<void(const char* sql)> observer);
    // Empties the caches.
    void clear_caches();

private:
    struct Caches;
    std::unique_ptr<class SqliteDb> connect();
    void cache_list(const std::optional<std::string>& agent_name, int limit, const std::vector<ThreadInfo>& rows);

    std::string db_path_;
    std::function<void(const char*)> observer_;
    std::unique_ptr<Caches> caches_;
};

// `~/.vxdiag/config/sessions.db` of the home directory at the call.
std::string get_db_path();
// The store on get_db_path(), made on first use and again when the home
// directory changed (a test's own home).
ThreadStore& thread_store();

// A new thread id: a UUID version 7 (36 characters, time-ordered).
std::string generate_thread_id();

// The checkpoint store on get_db_path() for one agent run. It is closed when
// the scope ends (the graph may still hold it; later calls then fail).
class CheckpointerScope {
public:
    CheckpointerScope();
    explicit CheckpointerScope(const std::string& path);
    ~CheckpointerScope();
    CheckpointerScope(const CheckpointerScope&) = delete;
    CheckpointerScope& operator=(const CheckpointerScope&) = delete;
    const std::shared_ptr<SqliteCheckpointStore>& get() const { return store_; }

private:
    std::shared_ptr<SqliteCheckpointStore> store_;
};
inline CheckpointerScope get_checkpointer() { return CheckpointerScope(); }

// Free forms over thread_store().
std::vector<ThreadInfo> list_threads(const ListThreadsOptions& options = {});
bool delete_thread(const std::string& thread_id);
void prewarm_thread_message_counts(std::optional<int> limit = std::nullopt);
std::optional<std::vector<ThreadInfo>> get_cached_threads(const std::optional<std::string>& agent_name = std::nullopt,
                                                          std::optional<int> limit = std::nullopt);

// ZV_CLI_RECENT_THREADS as a whole number of at least 1; 20 when unset, and
// 20 with a warning when it is not a whole number.
int get_thread_limit();

// "dec 05, 6:10pm" in the local time zone; "" for no or an unparsable time.
std::string format_timestamp(const std::optional<std::string>& iso);
// "59s ago", "3m ago", "1h ago", "29d ago", "1mo ago", "2y ago", "just now".
std::string format_relative_timestamp(const std::optional<std::string>& iso,
                                      std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// The path with the home directory written "~".
std::string format_path(const std::optional<std::string>& path);

// The time of an ISO 8601 text ("YYYY-MM-DDTHH:MM[:SS[.frac]]" with "Z",
// "+HH:MM", "+HHMM" or no zone, which counts as local time).
std::optional<std::chrono::system_clock::time_point> parse_iso_time(const std::string& text);

}  // namespace vxdiag::agent
