/*
 * Stores conversation checkpoints, and the pending writes recorded against them, in two SQLite
 * tables, and writes them only under the root namespace ''. The constructor opens one SqliteDb,
 * switches it to WAL, keeps the log across closes and then creates the tables. Every public method
 * takes mutex_ and reaches the connection through db(), which throws once close() has run. Writes
 * run inside a SqliteTransaction that begins immediately and rolls back if anything throws before
 * commit. Checkpoints are stored as to_json() text tagged "json" and decoded on the way out by
 * parse_doc and parse_metadata.
 */
#include "handler/agent/runtime/sqlite_checkpoint.hpp"

#include <stdexcept>

#include "handler/agent/runtime/sqlite_db.hpp"

namespace vxdiag::agent {

namespace {

// Both tables key rows by thread, namespace and id. The writes table adds task_id and idx, so one
// task's writes to a checkpoint are ordered by idx, and a repeated (task, idx) pair fails the
// insert as a primary-key violation.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    parent_checkpoint_id TEXT,
    type TEXT,
    checkpoint BLOB,
    metadata TEXT,
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id)
);
CREATE TABLE IF NOT EXISTS writes (
    thread_id TEXT NOT NULL,
    checkpoint_ns TEXT NOT NULL DEFAULT '',
    checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    channel TEXT NOT NULL,
    type TEXT,
    value BLOB,
    PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx)
);
)sql";

// Invalid UTF-8 in a message (a file name from a host, say) becomes U+FFFD
// rather than failing the write.
std::string to_text(const Value& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Rejects a row whose type tag is anything other than CHECKPOINT_TYPE_JSON. It then parses without
// exceptions, so bad bytes become an invalid_argument naming `what`; for example, tag "xml" gives
// "checkpoint of unknown type 'xml'".
Value parse_doc(const std::string& type, const std::string& bytes, const char* what) {
    if (type != CHECKPOINT_TYPE_JSON) throw std::invalid_argument(std::string(what) + " of unknown type '" + type + "'");
    Value v = Value::parse(bytes, nullptr, false);
    if (v.is_discarded()) throw std::invalid_argument(std::string(what) + " is not valid JSON");
    return v;
}

// Metadata is forgiving where the checkpoint is not: a NULL column, unparsable text or a JSON
// value that is not an object all yield an empty object instead of an error.
Value parse_metadata(const std::optional<std::string>& text) {
    if (!text) return Value::object();
    Value v = Value::parse(*text, nullptr, false);
    return v.is_object() ? v : Value::object();
}

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& path, int busy_timeout_ms)
    : path_(path), db_(std::make_unique<SqliteDb>(path, busy_timeout_ms)) {
    // WAL lets other connections read while this one writes. In WAL mode, synchronous=NORMAL syncs
    // at log checkpoints instead of at every commit.
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec("PRAGMA synchronous=NORMAL");
    // The log stays between runs and is not folded into the database at every
    // close: a one-turn run then ends without the syncs that making, folding
    // and removing the log cost (SQLite folds it in when it grows past its
    // automatic checkpoint size).
    int keep = 1;
    sqlite3_file_control(db_->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sqlite3_db_config(db_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // kSchema holds two statements and exec runs both; IF NOT EXISTS makes reopening an existing
    // database a no-op.
    db_->exec(kSchema);
}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

// Callers already hold mutex_; db() itself does not lock. After close() it throws SQLITE_MISUSE
// with the file's path, so a late call fails with a message instead of reaching a closed handle.
SqliteDb& SqliteCheckpointStore::db() {
    if (!db_ || !db_->is_open()) throw SqliteError(path_ + ": the checkpoint store is closed", SQLITE_MISUSE);
    return *db_;
}

bool SqliteCheckpointStore::is_alive() const {
    std::lock_guard lock(mutex_);
    return db_ && db_->is_open();
}

// Keeps the SqliteDb object and only closes its connection, so is_alive() then reports false and
// db() throws. A second close() does nothing, because SqliteDb::close() checks its handle.
void SqliteCheckpointStore::close() {
    std::lock_guard lock(mutex_);
    if (db_) db_->close();
}

void SqliteCheckpointStore::put(const std::string& thread_id, const Checkpoint& checkpoint) {
    // Serialising before the lock is taken keeps JSON dumping out of the critical section.
    // Metadata that is not an object is stored as {}.
    std::string doc = to_text(checkpoint.to_json());
    std::string meta = to_text(checkpoint.metadata.is_object() ? checkpoint.metadata : Value::object());
    std::lock_guard lock(mutex_);
    auto& d = db();
    // BEGIN IMMEDIATE takes the write lock now, waiting up to the busy time-out, so the parent
    // check below and the insert see the same newest row.
    SqliteTransaction tx(d);
    {
        // Read and written in one immediate transaction: another process's
        // run cannot slip in between.
        SqliteStmt st(d, "SELECT max(checkpoint_id) FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = ''");
        st.bind(1, thread_id);
        // For a thread with no checkpoints, max() over no rows is NULL and newest becomes '', so a
        // first checkpoint must carry an empty parent_id.
        const std::string newest = st.step() && !st.is_null(0) ? st.text(0) : std::string();
        // Optimistic concurrency. If newest is 'c3' but the parent is 'c2', another writer added
        // c3 after this run read c2, so the put is refused and the transaction's destructor rolls
        // back.
        if (newest != checkpoint.parent_id) throw CheckpointConflict(thread_id, newest, checkpoint.parent_id);
        // Ids compare as byte strings, the same order max(checkpoint_id) and latest()'s ORDER BY
        // use. The checkpoint accepted here is therefore the one latest() will return next.
        if (!newest.empty() && newest >= checkpoint.id) {
            throw std::invalid_argument("checkpoint ids of a thread must grow");
        }
    }
    SqliteStmt ins(d,
                   "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, type, "
                   "checkpoint, metadata) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6)");
    ins.bind(1, thread_id)
        .bind(2, checkpoint.id)
        .bind(3, checkpoint.parent_id.empty() ? std::nullopt : std::optional<std::string>(checkpoint.parent_id))
        .bind(4, std::string_view(CHECKPOINT_TYPE_JSON))
        .bind_blob(5, doc)
        .bind(6, meta);
    ins.run();
    // Only commit() marks the transaction done; any exception thrown above leaves the rollback to
    // SqliteTransaction's destructor.
    tx.commit();
}

// Reads without a transaction; the single SELECT sees one snapshot. The greatest checkpoint_id is,
// by put()'s rule, the most recently inserted checkpoint.
std::optional<Checkpoint> SqliteCheckpointStore::latest(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    SqliteStmt st(db(),
                  "SELECT type, checkpoint, metadata FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = '' "
                  "ORDER BY checkpoint_id DESC LIMIT 1");
    st.bind(1, thread_id);
    // An unknown thread yields nullopt, not an error.
    if (!st.step()) return std::nullopt;
    // Column 0 is the type tag, column 1 the document bytes and column 2 the metadata, which may
    // be NULL.
    return Checkpoint::from_json(parse_doc(st.text(0), st.text(1), "checkpoint"), parse_metadata(st.opt_text(2)));
}

// Uses the same decoding as latest(), in ascending id order. A single undecodable row throws, and
// no partial list is returned.
std::vector<Checkpoint> SqliteCheckpointStore::history(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    SqliteStmt st(db(),
                  "SELECT type, checkpoint, metadata FROM checkpoints WHERE thread_id = ?1 AND checkpoint_ns = '' "
                  "ORDER BY checkpoint_id");
    st.bind(1, thread_id);
    std::vector<Checkpoint> out;
    while (st.step()) {
        out.push_back(
            Checkpoint::from_json(parse_doc(st.text(0), st.text(1), "checkpoint"), parse_metadata(st.opt_text(2))));
    }
    return out;
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                                       const std::string& task_id, const std::vector<PendingWrite>& writes) {
    // An empty batch returns before taking the lock or opening a transaction.
    if (writes.empty()) return;
    std::vector<std::string> values;
    values.reserve(writes.size());
    // Values are dumped before locking and in the same order as writes, so values[i] pairs with
    // writes[i].
    for (const auto& w : writes) values.push_back(to_text(w.value));
    std::lock_guard lock(mutex_);
    auto& d = db();
    SqliteTransaction tx(d);
    int64_t next = 0;
    {
        // Appends after what this task has already written to the checkpoint. With idx 0 and 1
        // stored, next is 2; with none stored, max is NULL and coalesce gives 0.
        SqliteStmt count(d,
                         "SELECT coalesce(max(idx) + 1, 0) FROM writes WHERE thread_id = ?1 AND checkpoint_ns = '' "
                         "AND checkpoint_id = ?2 AND task_id = ?3");
        count.bind(1, thread_id).bind(2, checkpoint_id).bind(3, task_id);
        if (count.step()) next = count.integer(0);
    }
    SqliteStmt ins(d,
                   "INSERT INTO writes (thread_id, checkpoint_ns, checkpoint_id, task_id, idx, channel, type, value) "
                   "VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7)");
    for (size_t i = 0; i < writes.size(); ++i) {
        // Every parameter is bound again on each pass because reset() below also clears the
        // bindings.
        ins.bind(1, thread_id)
            .bind(2, checkpoint_id)
            .bind(3, task_id)
            .bind(4, next + static_cast<int64_t>(i))
            .bind(5, writes[i].channel)
            .bind(6, std::string_view(CHECKPOINT_TYPE_JSON))
            .bind_blob(7, values[i]);
        ins.run();
        ins.reset();
    }
    // One commit covers the whole batch: either every write lands or, on any failure, none does.
    tx.commit();
}

// Returns every task's writes for the checkpoint in insertion (rowid) order, not grouped by task
// or idx. A value with an unknown tag or bad JSON throws invalid_argument.
std::vector<PendingWrite> SqliteCheckpointStore::pending_writes(const std::string& thread_id,
                                                                const std::string& checkpoint_id) {
    std::lock_guard lock(mutex_);
    SqliteStmt st(db(),
                  "SELECT task_id, channel, type, value FROM writes WHERE thread_id = ?1 AND checkpoint_ns = '' "
                  "AND checkpoint_id = ?2 ORDER BY rowid");
    st.bind(1, thread_id).bind(2, checkpoint_id);
    std::vector<PendingWrite> out;
    while (st.step()) out.push_back(PendingWrite{st.text(0), st.text(1), parse_doc(st.text(2), st.text(3), "write")});
    return out;
}

// Unlike the other methods, the deletes here are not limited to the root namespace; they remove
// the thread's rows in every namespace.
bool SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto& d = db();
    SqliteTransaction tx(d);
    SqliteStmt del(d, "DELETE FROM checkpoints WHERE thread_id = ?1");
    del.bind(1, thread_id).run();
    // changes() must be read before the second DELETE overwrites it. The result reports whether
    // any checkpoint existed, regardless of whether writes were removed.
    bool had = d.changes() > 0;
    SqliteStmt del_writes(d, "DELETE FROM writes WHERE thread_id = ?1");
    del_writes.bind(1, thread_id).run();
    tx.commit();
    return had;
}

}  // namespace vxdiag::agent
