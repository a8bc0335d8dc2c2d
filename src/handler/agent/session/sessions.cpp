/*
 * Lists conversation threads from the SQLite checkpoints table and adds each thread's message
 * count and first human prompt, decoded from its newest checkpoint. Those details are cached per
 * thread together with a freshness token, which is the latest checkpoint id or else updated_at, so
 * a cached value is reused only while the thread is unchanged. Whole listings are also cached,
 * keyed by agent name and limit, so the thread selector can show a list without a query. One
 * ThreadStore per database path is kept process-wide. Helpers at the end parse ISO timestamps and
 * render timestamps and paths for display.
 */
#include "handler/agent/session/sessions.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/tool/string_utils.hpp"
#include "common/tool/uuid7.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("zorvane_cli.sessions"); }

// Read by get_thread_limit; 20 is used when it is unset or not an integer.
constexpr const char* kRecentThreadsVar = "ZV_CLI_RECENT_THREADS";
constexpr int kDefaultThreadLimit = 20;

// A map bounded to `cap` entries: when full, a new key evicts the key
// inserted first; storing an existing key keeps its place.
template <class V>
class FifoCache {
public:
    // A cap of zero still keeps one entry, because eviction needs a non-empty order list and runs
    // before the insert.
    explicit FifoCache(size_t cap) : cap_(cap) {}
    const V* find(const std::string& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second.second;
    }
    // Overwriting a key keeps its original position, so it is still evicted when its first
    // insertion becomes the oldest.
    void put(const std::string& key, V value) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second.second = std::move(value);
            return;
        }
        if (map_.size() >= cap_ && !order_.empty()) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(key);
        // Each entry stores its own list iterator so erase can unlink it directly. std::list
        // iterators stay valid while other elements are added or removed.
        map_.emplace(key, std::make_pair(std::prev(order_.end()), std::move(value)));
    }
    void erase(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return;
        order_.erase(it->second.first);
        map_.erase(it);
    }
    void clear() {
        map_.clear();
        order_.clear();
    }
    size_t size() const { return map_.size(); }

private:
    size_t cap_;
    std::list<std::string> order_;
    std::unordered_map<std::string, std::pair<std::list<std::string>::iterator, V>> map_;
};

// count is the number of messages in the checkpoint; prompt is the first human message's text, if
// any.
struct Summary {
    int64_t count = 0;
    std::optional<std::string> prompt;
};

// The first human message's content as one text.
std::optional<std::string> prompt_text(const Value& content) {
    if (content.is_null()) return std::nullopt;
    if (content.is_string()) return content.get<std::string>();
    // Object blocks contribute their "text" field and other blocks their value_text. A space goes
    // between every pair of blocks, even when a block adds nothing: ["a", {"type":"image"}, "b"]
    // gives "a  b". Only the outer ends are trimmed, and an all-blank result is treated as no
    // prompt.
    if (content.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& block : content) {
            if (!first) joined += ' ';
            first = false;
            if (block.is_object()) {
                auto it = block.find("text");
                if (it != block.end()) joined += value_text(*it);
            } else {
                joined += value_text(block);
            }
        }
        std::string trimmed(StringUtils::trim(joined));
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    // Any other kind of content is passed to value_text.
    return value_text(content);
}

Summary summarize(const Value& doc) {
    Summary s;
    // Without channel_values.messages as an array, the summary is a count of 0 and no prompt.
    const Value* messages = find_path(doc, {"channel_values", "messages"});
    if (!messages || !messages->is_array()) return s;
    s.count = static_cast<int64_t>(messages->size());
    for (const auto& m : *messages) {
        if (m.is_object() && m.contains("type") && m["type"] == "human") {
            auto it = m.find("content");
            // Only the first human message is examined; if it has no content, the prompt stays
            // empty instead of moving on to a later human message.
            s.prompt = it == m.end() ? std::nullopt : prompt_text(*it);
            break;
        }
    }
    return s;
}

struct RawCheckpoint {
    std::string thread_id;
    std::string type;
    std::string bytes;
};

// Summaries of the given rows; a row that cannot be decoded gives (0, none)
// and a warning.
std::vector<std::pair<std::string, Summary>> decode_all(std::vector<RawCheckpoint> rows) {
    std::vector<std::pair<std::string, Summary>> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        Summary s;
        // A row with an empty type or empty bytes gets the empty summary without a warning.
        if (!r.type.empty() && !r.bytes.empty()) {
            // Only JSON checkpoints are parsed. Any other type, like a parse failure, ends up
            // discarded and is logged.
            Value doc = r.type == CHECKPOINT_TYPE_JSON ? Value::parse(r.bytes, nullptr, false) : Value(Value::value_t::discarded);
            if (doc.is_discarded()) {
                logger().warning(fmt::format(
                    "Failed to deserialize checkpoint for thread {}; message count and initial prompt may be incomplete",
                    r.thread_id));
            } else {
                s = summarize(doc);
            }
        }
        out.emplace_back(std::move(r.thread_id), std::move(s));
    }
    return out;
}

using ListKey = std::pair<std::optional<std::string>, int>;

}  // namespace

// The mutex guards all three caches. counts and prompts map thread id to (freshness token, value);
// lists maps ListKey to the rows of that listing.
struct ThreadStore::Caches {
    std::mutex mutex;
    FifoCache<std::pair<std::string, int64_t>> counts{kDetailCacheSize};
    FifoCache<std::pair<std::string, std::optional<std::string>>> prompts{kDetailCacheSize};
    std::map<ListKey, std::vector<ThreadInfo>> lists;
};

std::string ThreadInfo::freshness_token() const {
    if (latest_checkpoint_id && !latest_checkpoint_id->empty()) return *latest_checkpoint_id;
    // With neither a checkpoint id nor updated_at the token is empty, so such threads all share
    // one token value.
    return updated_at.value_or("");
}

Value ThreadInfo::to_value() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); };
    Value v{{"thread_id", thread_id},  {"agent_name", opt(agent_name)}, {"updated_at", opt(updated_at)},
            {"created_at", opt(created_at)}, {"git_branch", opt(git_branch)}, {"cwd", opt(cwd)},
            {"latest_checkpoint_id", opt(latest_checkpoint_id)}};
    if (message_count) v["message_count"] = *message_count;
    // An absent key means the prompt was never looked up; null means it was looked up and none was
    // found.
    if (initial_prompt) v["initial_prompt"] = opt(*initial_prompt);
    return v;
}

ThreadStore::ThreadStore(std::string db_path) : db_path_(std::move(db_path)), caches_(std::make_unique<Caches>()) {}
ThreadStore::~ThreadStore() = default;

std::unique_ptr<SqliteDb> ThreadStore::connect() {
    // Every operation opens its own connection and closes it when db goes out of scope. The
    // observer is attached only if one is set.
    auto db = std::make_unique<SqliteDb>(db_path_, 30000);
    if (observer_) db->on_statement(observer_);
    return db;
}

// Only connections opened after this call get the observer.
void ThreadStore::on_statement(std::function<void(const char*)> observer) { observer_ = std::move(observer); }

void ThreadStore::clear_caches() {
    std::lock_guard lock(caches_->mutex);
    caches_->counts.clear();
    caches_->prompts.clear();
    caches_->lists.clear();
}

void ThreadStore::cache_list(const std::optional<std::string>& agent_name, int limit,
                             const std::vector<ThreadInfo>& rows) {
    // Limits below 1 are stored under 1, matching the smallest limit get_cached_threads accepts.
    ListKey key{agent_name, std::max(limit, 1)};
    std::lock_guard lock(caches_->mutex);
    // When the key is new and the map is full, every cached listing is dropped instead of just
    // one.
    if (!caches_->lists.count(key) && caches_->lists.size() >= kListCacheKeys) caches_->lists.clear();
    caches_->lists[key] = rows;
}

std::vector<ThreadInfo> ThreadStore::list_threads(const ListThreadsOptions& options) {
    auto db = connect();
    // A missing table returns before sort_by is checked, so an invalid sort on an empty database
    // does not throw.
    if (!db->table_exists("checkpoints")) return {};
    if (options.sort_by != "updated" && options.sort_by != "created") {
        throw std::invalid_argument(fmt::format("Invalid sort_by {}; expected 'updated' or 'created'",
                                                quoted_literal(options.sort_by)));
    }
    // Grouping per thread: created_at is the earliest updated_at and latest_checkpoint_id is the
    // largest checkpoint_id. A NULL ?1 or ?2 turns that filter off. The ORDER BY column is spliced
    // in only after sort_by was validated, so only those two names reach the SQL.
    std::string sql = fmt::format(
        "SELECT thread_id, max(json_extract(metadata, '$.agent_name')) AS agent_name, "
        "max(json_extract(metadata, '$.updated_at')) AS updated_at, max(checkpoint_id) AS latest_checkpoint_id, "
        "min(json_extract(metadata, '$.updated_at')) AS created_at, "
        "max(json_extract(metadata, '$.git_branch')) AS git_branch, max(json_extract(metadata, '$.cwd')) AS cwd "
        "FROM checkpoints "
        "WHERE (?1 IS NULL OR json_extract(metadata, '$.agent_name') = ?1) "
        "AND (?2 IS NULL OR json_extract(metadata, '$.git_branch') = ?2) "
        // A subagent's run ("<thread>/task:<call>") belongs to its parent's thread.
        "AND instr(thread_id, '/task:') = 0 "
        "GROUP BY thread_id ORDER BY {} DESC LIMIT ?3",
        options.sort_by == "updated" ? "updated_at" : "created_at");
    std::vector<ThreadInfo> rows;
    {
        SqliteStmt st(*db, sql);
        st.bind(1, options.agent_name).bind(2, options.branch).bind(3, static_cast<int64_t>(options.limit));
        while (st.step()) {
            ThreadInfo t;
            t.thread_id = st.text(0);
            t.agent_name = st.opt_text(1);
            t.updated_at = st.opt_text(2);
            t.latest_checkpoint_id = st.opt_text(3);
            t.created_at = st.opt_text(4);
            t.git_branch = st.opt_text(5);
            t.cwd = st.opt_text(6);
            rows.push_back(std::move(t));
        }
    }
    // The connection is closed here so it is not still open while the details step below opens its
    // own.
    db.reset();
    if (options.include_message_count && !rows.empty()) populate_thread_checkpoint_details(rows, true, false);
    // Only listings sorted by updated time and not filtered by branch are cached, because the
    // cache key carries only agent and limit and get_cached_threads serves those lists.
    if (options.sort_by == "updated" && !options.branch) cache_list(options.agent_name, options.limit, rows);
    return rows;
}

std::vector<ThreadInfo>& ThreadStore::populate_thread_checkpoint_details(std::vector<ThreadInfo>& rows,
                                                                         bool include_message_count,
                                                                         bool include_initial_prompt) {
    if (rows.empty() || (!include_message_count && !include_initial_prompt)) return rows;
    // Indices of rows with at least one requested detail that the cache could not supply.
    std::vector<size_t> uncached;
    {
        std::lock_guard lock(caches_->mutex);
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& r = rows[i];
            std::string token = r.freshness_token();
            bool need = false;
            if (include_message_count) {
                // A cached count is used only when its token equals the row's current token;
                // otherwise the thread changed and must be re-read.
                const auto* c = caches_->counts.find(r.thread_id);
                if (c && c->first == token) {
                    r.message_count = c->second;
                } else {
                    need = true;
                }
            }
            // A row that already carries a prompt is neither looked up nor re-read for it.
            if (include_initial_prompt && !r.initial_prompt) {
                const auto* p = caches_->prompts.find(r.thread_id);
                if (p && p->first == token) {
                    r.initial_prompt = p->second;
                } else {
                    need = true;
                }
            }
            if (need) uncached.push_back(i);
        }
    }
    // Everything requested came from the cache, so the database is not opened.
    if (uncached.empty()) return rows;

    // Newest checkpoint per thread, one query per chunk of ids; each chunk
    // is decoded on a worker thread while the next one is read.
    std::vector<std::future<std::vector<std::pair<std::string, Summary>>>> decoding;
    {
        auto db = connect();
        // Ids are sent kChunk at a time, and the last chunk may be shorter.
        for (size_t start = 0; start < uncached.size(); start += kChunk) {
            size_t end = std::min(uncached.size(), start + kChunk);
            std::string marks;
            // One "?" per id in the chunk, comma-separated.
            for (size_t k = start; k < end; ++k) marks += k == start ? "?" : ",?";
            // row_number over each thread's checkpoints ordered by checkpoint_id descending keeps
            // only the newest row per thread. Ids with no checkpoints return nothing.
            SqliteStmt st(*db, "SELECT thread_id, type, checkpoint FROM (SELECT thread_id, type, checkpoint, "
                               "row_number() OVER (PARTITION BY thread_id ORDER BY checkpoint_id DESC) AS rn "
                               "FROM checkpoints WHERE thread_id IN (" + marks + ")) WHERE rn = 1");
            // Placeholders are numbered from 1 within each chunk, so they line up with marks.
            for (size_t k = start; k < end; ++k) st.bind(static_cast<int>(k - start + 1), rows[uncached[k]].thread_id);
            std::vector<RawCheckpoint> raw;
            while (st.step()) raw.push_back(RawCheckpoint{st.text(0), st.text(1), st.text(2)});
            // std::launch::async runs decoding on another thread. The rows are moved into the
            // task, while the connection is used only on this thread.
            decoding.push_back(std::async(std::launch::async, decode_all, std::move(raw)));
        }
    }
    std::unordered_map<std::string, Summary> summaries;
    // get() waits for each chunk in order and rethrows any exception thrown while decoding.
    for (auto& f : decoding) {
        for (auto& [id, s] : f.get()) summaries[id] = std::move(s);
    }

    // The lock is taken again only to write results. Another caller may have stored values in
    // between, and put simply overwrites them.
    std::lock_guard lock(caches_->mutex);
    for (size_t i : uncached) {
        auto& r = rows[i];
        auto it = summaries.find(r.thread_id);
        // A thread the query did not return gets a count of 0 and no prompt, and that result is
        // cached under its token too.
        Summary s = it == summaries.end() ? Summary{} : it->second;
        std::string token = r.freshness_token();
        // A row that was listed only because its prompt missed already has its cached count, so
        // its count cache entry is not rewritten.
        if (include_message_count && !r.message_count) {
            r.message_count = s.count;
            caches_->counts.put(r.thread_id, {token, s.count});
        }
        if (include_initial_prompt && !r.initial_prompt) {
            r.initial_prompt = s.prompt;
            caches_->prompts.put(r.thread_id, {token, s.prompt});
        }
    }
    return rows;
}

std::vector<ThreadInfo>& ThreadStore::populate_thread_message_counts(std::vector<ThreadInfo>& rows) {
    return populate_thread_checkpoint_details(rows, true, false);
}

std::vector<ThreadInfo>& ThreadStore::populate_thread_initial_prompts(std::vector<ThreadInfo>& rows) {
    return populate_thread_checkpoint_details(rows, false, true);
}

// Fills counts only from the cache, with no database access, and returns how many rows it filled.
// Rows that already have a count are skipped.
int ThreadStore::apply_cached_thread_message_counts(std::vector<ThreadInfo>& rows) {
    std::lock_guard lock(caches_->mutex);
    int filled = 0;
    for (auto& r : rows) {
        if (r.message_count) continue;
        const auto* c = caches_->counts.find(r.thread_id);
        if (c && c->first == r.freshness_token()) {
            r.message_count = c->second;
            ++filled;
        }
    }
    return filled;
}

int ThreadStore::apply_cached_thread_initial_prompts(std::vector<ThreadInfo>& rows) {
    std::lock_guard lock(caches_->mutex);
    int filled = 0;
    for (auto& r : rows) {
        if (r.initial_prompt) continue;
        const auto* p = caches_->prompts.find(r.thread_id);
        if (p && p->first == r.freshness_token()) {
            r.initial_prompt = p->second;
            ++filled;
        }
    }
    return filled;
}

// Every error is logged rather than thrown, so this can run in the background.
void ThreadStore::prewarm_thread_message_counts(std::optional<int> limit) {
    try {
        int n = limit ? *limit : get_thread_limit();
        if (n < 1) return;
        ThreadConfig cfg = load_thread_config();
        ListThreadsOptions opts;
        opts.limit = n;
        // list_threads may already have cached this listing without details; the cache_list below
        // replaces it with the detailed rows.
        auto rows = list_threads(opts);
        if (rows.empty()) return;
        // Which details are loaded follows the configured selector columns.
        populate_thread_checkpoint_details(rows, cfg.column("messages"), cfg.column("initial_prompt"));
        cache_list(std::nullopt, n, rows);
    } catch (const SqliteError& e) {
        logger().debug(fmt::format("Could not prewarm thread selector cache: {}", e.what()));
    } catch (const std::filesystem::filesystem_error& e) {
        logger().debug(fmt::format("Could not prewarm thread selector cache: {}", e.what()));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Unexpected error while prewarming thread selector cache: {}", e.what()));
    }
}

std::optional<std::vector<ThreadInfo>> ThreadStore::get_cached_threads(const std::optional<std::string>& agent_name,
                                                                       std::optional<int> limit) {
    int n = limit ? *limit : get_thread_limit();
    if (n < 1) return std::nullopt;
    std::vector<ThreadInfo> rows;
    {
        std::lock_guard lock(caches_->mutex);
        // An exact key wins. Otherwise the smallest cached listing for the same agent with a
        // larger limit is cut down to n rows: with 50 and 100 cached, a request for 20 takes the
        // first 20 of the 50. A prefix works because cached lists are sorted newest first.
        auto exact = caches_->lists.find(ListKey{agent_name, n});
        if (exact != caches_->lists.end()) {
            rows = exact->second;
        } else {
            const std::vector<ThreadInfo>* best = nullptr;
            int best_limit = 0;
            for (const auto& [key, list] : caches_->lists) {
                if (key.first == agent_name && key.second >= n && (!best || key.second < best_limit)) {
                    best = &list;
                    best_limit = key.second;
                }
            }
            // No exact or larger listing for this agent means a cache miss, so the caller has to
            // query.
            if (!best) return std::nullopt;
            rows.assign(best->begin(), best->begin() + std::min<size_t>(best->size(), static_cast<size_t>(n)));
        }
    }
    // The rows are copies, so the details filled here come from the current detail caches and do
    // not change the cached listing.
    apply_cached_thread_message_counts(rows);
    apply_cached_thread_initial_prompts(rows);
    return rows;
}

bool ThreadStore::delete_thread(const std::string& thread_id) {
    auto db = connect();
    if (!db->table_exists("checkpoints")) return false;
    bool deleted;
    {
        SqliteTransaction tx(*db);
        // The thread and the runs of its subagents ("<thread>/task:<call>", at any depth).
        const char* mine = "(thread_id = ?1 OR substr(thread_id, 1, length(?1) + 6) = ?1 || '/task:')";
        SqliteStmt del(*db, std::string("DELETE FROM checkpoints WHERE ") + mine);
        del.bind(1, thread_id).run();
        // Read right after the checkpoints delete, so deleted reflects only checkpoint rows and
        // not writes.
        deleted = db->changes() > 0;
        if (db->table_exists("writes")) {
            SqliteStmt del_writes(*db, std::string("DELETE FROM writes WHERE ") + mine);
            del_writes.bind(1, thread_id).run();
        }
        // Both deletes take effect together when the transaction commits.
        tx.commit();
    }
    if (deleted) {
        std::lock_guard lock(caches_->mutex);
        caches_->counts.erase(thread_id);
        caches_->prompts.erase(thread_id);
        // The thread is removed from every cached listing, which may leave a list shorter than its
        // limit.
        for (auto& [key, list] : caches_->lists) {
            std::erase_if(list, [&](const ThreadInfo& t) { return t.thread_id == thread_id; });
        }
    }
    return deleted;
}

std::optional<std::string> ThreadStore::get_most_recent(const std::optional<std::string>& agent_name) {
    auto db = connect();
    if (!db->table_exists("checkpoints")) return std::nullopt;
    // The newest checkpoint_id across every checkpoint decides which thread is most recent;
    // subagent runs are skipped.
    SqliteStmt st(*db, "SELECT thread_id FROM checkpoints WHERE (?1 IS NULL OR json_extract(metadata, '$.agent_name') = ?1) "
                       "AND instr(thread_id, '/task:') = 0 ORDER BY checkpoint_id DESC LIMIT 1");
    st.bind(1, agent_name);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::optional<std::string> ThreadStore::get_thread_agent(const std::string& thread_id) {
    auto db = connect();
    if (!db->table_exists("checkpoints")) return std::nullopt;
    // The agent name is taken from whichever single checkpoint row is returned first.
    SqliteStmt st(*db, "SELECT json_extract(metadata, '$.agent_name') FROM checkpoints WHERE thread_id = ?1 LIMIT 1");
    st.bind(1, thread_id);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
}

bool ThreadStore::thread_exists(const std::string& thread_id) {
    auto db = connect();
    if (!db->table_exists("checkpoints")) return false;
    SqliteStmt st(*db, "SELECT 1 FROM checkpoints WHERE thread_id = ?1 LIMIT 1");
    st.bind(1, thread_id);
    return st.step();
}

std::vector<std::string> ThreadStore::find_similar_threads(const std::string& prefix) {
    auto db = connect();
    if (!db->table_exists("checkpoints")) return {};
    // A prefix compare rather than LIKE, whose "%" and "_" the prefix may hold.
    SqliteStmt st(*db, "SELECT DISTINCT thread_id FROM checkpoints WHERE substr(thread_id, 1, length(?1)) = ?1 "
                       "ORDER BY thread_id LIMIT 3");
    st.bind(1, prefix);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// ---- process-wide forms ----

namespace {
struct ProcessSessions {
    std::mutex mu;
    std::unique_ptr<ThreadStore> store;
    // Stores of an earlier home directory: a caller may still hold one.
    std::vector<std::unique_ptr<ThreadStore>> retired;
};
ProcessSessions& process_sessions() {
    static ProcessSessions s;
    return s;
}
}  // namespace

std::string get_db_path() { return default_config_dir() + "/sessions.db"; }

// The path is recomputed on each call. When it changes, the old store moves to retired and is
// never destroyed, so any reference returned earlier stays valid.
ThreadStore& thread_store() {
    const std::string path = get_db_path();
    auto& s = process_sessions();
    std::lock_guard lock(s.mu);
    if (!s.store || s.store->db_path() != path) {
        if (s.store) s.retired.push_back(std::move(s.store));
        s.store = std::make_unique<ThreadStore>(path);
    }
    return *s.store;
}

std::string generate_thread_id() { return uuid7(); }

CheckpointerScope::CheckpointerScope() : CheckpointerScope(get_db_path()) {}
CheckpointerScope::CheckpointerScope(const std::string& path)
    : store_(std::make_shared<SqliteCheckpointStore>(path)) {}
// The checkpoint store is closed when the scope ends.
CheckpointerScope::~CheckpointerScope() {
    if (store_) store_->close();
}

// These free functions forward to the process-wide store for the current path.
std::vector<ThreadInfo> list_threads(const ListThreadsOptions& options) { return thread_store().list_threads(options); }
bool delete_thread(const std::string& thread_id) { return thread_store().delete_thread(thread_id); }
void prewarm_thread_message_counts(std::optional<int> limit) { thread_store().prewarm_thread_message_counts(limit); }
std::optional<std::vector<ThreadInfo>> get_cached_threads(const std::optional<std::string>& agent_name,
                                                          std::optional<int> limit) {
    return thread_store().get_cached_threads(agent_name, limit);
}

int get_thread_limit() {
    const char* raw = std::getenv(kRecentThreadsVar);
    if (!raw) return kDefaultThreadLimit;
    auto n = StringUtils::parse_int(raw);
    if (!n) {
        logger().warning(fmt::format("Invalid {} value {}, using default {}", kRecentThreadsVar, quoted_literal(raw),
                                     kDefaultThreadLimit));
        return kDefaultThreadLimit;
    }
    // Parsed values are clamped: "0" and "-5" both give 1.
    return static_cast<int>(std::clamp<int64_t>(*n, 1, 1000000));
}

// ---- display texts ----

std::optional<std::chrono::system_clock::time_point> parse_iso_time(const std::string& text) {
    int y, mo, d, h, mi;
    int consumed = 0;
    // Requires "YYYY-MM-DD", one 'T' or space, then "HH:MM". %n records how far the match got, and
    // parsing resumes from there.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d%n", &y, &mo, &d, &h, &mi, &consumed) != 5) {
        return std::nullopt;
    }
    size_t pos = static_cast<size_t>(consumed);
    int s = 0;
    long micros = 0;
    // Reads exactly n digits at pos and advances past them, or fails without advancing.
    auto digits = [&](size_t n, int& out) {
        if (pos + n > text.size()) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        pos += n;
        return true;
    };
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!digits(2, s)) return std::nullopt;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            // Each fraction digit is scaled from 100000 down. ".5" gives 500000 microseconds, and
            // digits past the sixth add nothing, so ".123456789" gives 123456.
            long scale = 100000;
            size_t start = pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                micros += scale * (text[pos] - '0');
                scale /= 10;
                ++pos;
            }
            if (pos == start) return std::nullopt;
        }
    }
    // Seconds up to 60 allow a leap second. The day is checked only against 31, not against the
    // month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t t;
    // Without a zone the time is taken as local, and tm_isdst = -1 leaves daylight saving to
    // mktime.
    if (pos == text.size()) {
        tm.tm_isdst = -1;
        t = std::mktime(&tm);
    } else {
        int offset = 0;
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int oh, om = 0;
            if (!digits(2, oh)) return std::nullopt;
            if (pos < text.size() && text[pos] == ':') ++pos;
            // Minutes are optional, with or without a colon: "+05", "+0530" and "+05:30" are
            // accepted.
            if (pos < text.size() && !digits(2, om)) return std::nullopt;
            offset = sign * (oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
        if (pos != text.size()) return std::nullopt;
        // timegm reads the fields as UTC, and subtracting the offset converts: "10:00+02:00"
        // becomes 08:00 UTC.
        t = timegm(&tm) - offset;
    }
    return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
}

std::string format_timestamp(const std::optional<std::string>& iso) {
    if (!iso || iso->empty()) return "";
    auto tp = parse_iso_time(*iso);
    if (!tp) {
        logger().debug(fmt::format("Could not parse timestamp {}", quoted_literal(*iso)));
        return "";
    }
    std::time_t t = std::chrono::system_clock::to_time_t(*tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};
    // Hour 0 becomes 12am and 13 becomes 1pm, giving text such as "mar 05, 3:07pm" in local time.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    return fmt::format("{} {:02d}, {}:{:02d}{}", kMonths[tm.tm_mon], tm.tm_mday, hour12, tm.tm_min,
                       tm.tm_hour < 12 ? "am" : "pm");
}

std::string format_relative_timestamp(const std::optional<std::string>& iso,
                                      std::optional<std::chrono::system_clock::time_point> now) {
    if (!iso || iso->empty()) return "";
    auto tp = parse_iso_time(*iso);
    if (!tp) return "";
    auto current = now ? *now : std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(current - *tp).count();
    // A timestamp in the future shows as "just now".
    if (micros < 0) return "just now";
    int64_t secs = micros / 1000000;
    if (secs < 60) return fmt::format("{}s ago", secs);
    int64_t minutes = secs / 60;
    if (minutes < 60) return fmt::format("{}m ago", minutes);
    int64_t hours = minutes / 60;
    if (hours < 24) return fmt::format("{}h ago", hours);
    int64_t days = hours / 24;
    if (days < 30) return fmt::format("{}d ago", days);
    // A month counts as 30 days and a year as 365. For 360 days, months is 12, so the year branch
    // runs with 360/365 = 0, raised to "1y ago".
    int64_t months = days / 30;
    if (months < 12) return fmt::format("{}mo ago", months);
    return fmt::format("{}y ago", std::max<int64_t>(1, days / 365));
}

std::string format_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return "";
    const std::string& home = user_home_dir();
    if (*path == home) return "~";
    // Home is replaced only when a '/' follows it, so home "/home/al" leaves "/home/alice"
    // unchanged. A home of "/" is never shortened.
    if (!home.empty() && home != "/" && path->size() > home.size() && path->compare(0, home.size(), home) == 0 &&
        (*path)[home.size()] == '/') {
        return "~" + path->substr(home.size());
    }
    return *path;
}

}  // namespace vxdiag::agent
