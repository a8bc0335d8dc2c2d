#pragma once
// Checkpoints of conversation threads in an SQLite database (sessions.db).
//
// Tables:
//   checkpoints(thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id,
//               type, checkpoint, metadata)
//   writes(thread_id, checkpoint_ns, checkpoint_id, task_id, idx, channel,
//          type, value)
// `type` is "json": `checkpoint` is Checkpoint::to_json() as UTF-8 JSON (the
// state's channel_values with the messages in their stored form, and the
// pending interrupts), `metadata` the run configuration's metadata as JSON
// text, so json_extract(metadata, '$.agent_name') reads it. Only the root
// namespace ("") is written: a paused subagent's state travels inside its
// parent's checkpoint.
//
// One long-lived connection in WAL mode with a 30-second busy time-out; other
// processes and the thread listings open connections of their own beside it.
// Calls come from the runtime's run threads (never from a UI thread); a mutex
// orders them on the one connection.
#include <memory>
#include <mutex>
#include <string>

#include "handler/agent/runtime/checkpoint.hpp"

namespace vxdiag::agent {

class SqliteDb;

class SqliteCheckpointStore : public CheckpointStore {
public:
    // Opens (creating when missing) the database and its tables. Throws
    // SqliteError naming the file when it cannot.
    explicit SqliteCheckpointStore(const std::string& path, int busy_timeout_ms = 30000);
    ~SqliteCheckpointStore() override;

    // Throws CheckpointConflict when the parent is not the thread's newest
    // checkpoint (another process wrote it meanwhile), std::invalid_argument
    // when the id does not exceed the newest one, SqliteError when the
    // database fails.
    void put(const std::string& thread_id, const Checkpoint& checkpoint) override;
    // Throws std::invalid_argument when the stored row is not a checkpoint.
    std::optional<Checkpoint> latest(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id, const std::string& task_id,
                    const std::vector<PendingWrite>& writes) override;
    std::vector<PendingWrite> pending_writes(const std::string& thread_id, const std::string& checkpoint_id) override;
    bool delete_thread(const std::string& thread_id) override;

    // Every checkpoint of the thread, oldest first.
    std::vector<Checkpoint> history(const std::string& thread_id);

    const std::string& path() const { return path_; }
    // Whether the connection is still open (false after close()).
    bool is_alive() const;
    // Closes the connection; later calls throw SqliteError.
    void close();

private:
    SqliteDb& db();

    std::string path_;
    mutable std::mutex mutex_;
    std::unique_ptr<SqliteDb> db_;
};

// The serialisation tag of the `checkpoint` and `value` columns.
inline constexpr const char* CHECKPOINT_TYPE_JSON = "json";

}  // namespace vxdiag::agent
