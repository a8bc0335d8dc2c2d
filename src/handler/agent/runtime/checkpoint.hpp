#pragma once
// Checkpoints of conversation threads: the state a run leaves behind when it
// ends or pauses, and where those are kept.
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

struct Checkpoint {
    std::string id;         // grows strictly within a thread: the greatest id is the newest
    std::string parent_id;  // the checkpoint the run started from, "" for the first
    std::string ts;         // UTC time of writing, "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"
    Value channel_values = Value::object();  // AgentState::to_json()
    Value interrupts = Value::array();       // the interrupts the thread waits on
    Value extra = Value::object();           // runtime data that must survive a pause
    Value metadata = Value::object();        // the run configuration's metadata (kept apart)

    // The stored document (metadata not included):
    // {"v": 1, "id", "ts", "channel_values", "pending_interrupts", "extra"}.
    Value to_json() const;
    // Reads the document above; throws std::invalid_argument when it is not one.
    static Checkpoint from_json(const Value& doc, Value metadata = Value::object());
};

// A result of one task of the step after a checkpoint that finished before
// the run paused; on resume it is used instead of running the task again.
struct PendingWrite {
    std::string task_id;
    std::string channel;
    Value value;
};

// A checkpoint whose parent is no longer the thread's newest: another run
// wrote the thread meanwhile, and writing this one would hide that run's
// turn. Nothing is written.
class CheckpointConflict : public std::runtime_error {
public:
    CheckpointConflict(const std::string& thread_id, const std::string& newest, const std::string& parent);
};

// Where checkpoints live. Implementations are safe to use from several
// threads at once.
class CheckpointStore {
public:
    virtual ~CheckpointStore() = default;
    // Adds the thread's newest checkpoint. Its parent must be the newest one
    // so far ("" for the first), else CheckpointConflict; its id must exceed
    // every earlier one, else std::invalid_argument.
    virtual void put(const std::string& thread_id, const Checkpoint& checkpoint) = 0;
    // The thread's newest checkpoint, or nullopt when it has none.
    virtual std::optional<Checkpoint> latest(const std::string& thread_id) = 0;
    // Adds the writes of one task to those kept for `checkpoint_id`.
    virtual void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                            const std::string& task_id, const std::vector<PendingWrite>& writes) = 0;
    // Every write kept for `checkpoint_id`, in the order they were put.
    virtual std::vector<PendingWrite> pending_writes(const std::string& thread_id,
                                                     const std::string& checkpoint_id) = 0;
    // Removes every checkpoint and write of the thread; true when it had any.
    virtual bool delete_thread(const std::string& thread_id) = 0;
};

// Checkpoints in memory, for tests and for runs that keep nothing.
class InMemoryCheckpointStore : public CheckpointStore {
public:
    void put(const std::string& thread_id, const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> latest(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id, const std::string& task_id,
                    const std::vector<PendingWrite>& writes) override;
    std::vector<PendingWrite> pending_writes(const std::string& thread_id, const std::string& checkpoint_id) override;
    bool delete_thread(const std::string& thread_id) override;

    // Every checkpoint of the thread, oldest first.
    std::vector<Checkpoint> history(const std::string& thread_id);

private:
    std::mutex mutex_;
    // Stored as documents, as a database would keep them, so a reader never
    // shares a value with the run that wrote it.
    std::map<std::string, std::vector<std::pair<Value, Value>>> checkpoints_;  // thread -> (doc, metadata)
    std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
};

// A new checkpoint id (see Checkpoint::id).
std::string new_checkpoint_id();
// The current UTC time in the form of Checkpoint::ts.
std::string checkpoint_timestamp();

}  // namespace vxdiag::agent
