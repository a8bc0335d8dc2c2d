/*
 * Turns checkpoints into stored documents and back, and keeps them in memory per thread. The store
 * enforces a strict chain: each put must name the thread's current newest checkpoint as its parent
 * and carry a greater id. Pending writes are kept separately, keyed by thread and checkpoint id.
 * One mutex guards both maps. The two free helpers make the ids and timestamps that callers put
 * into new checkpoints.
 */
#include "handler/agent/runtime/checkpoint.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "common/tool/uuid7.hpp"

namespace vxdiag::agent {

Value Checkpoint::to_json() const {
    // "v" tags the document layout; metadata is left out because the store keeps it beside the
    // document.
    return Value{{"v", 1},
                 {"id", id},
                 {"parent_id", parent_id},
                 {"ts", ts},
                 {"channel_values", channel_values},
                 {"pending_interrupts", interrupts},
                 {"extra", extra}};
}

Checkpoint Checkpoint::from_json(const Value& doc, Value metadata) {
    // Only a text "id" is required; any other field that is missing or of the wrong type keeps its
    // default.
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) {
        throw std::invalid_argument("not a checkpoint document");
    }
    Checkpoint cp;
    cp.id = doc["id"].get<std::string>();
    if (doc.contains("parent_id") && doc["parent_id"].is_string()) cp.parent_id = doc["parent_id"].get<std::string>();
    if (doc.contains("ts") && doc["ts"].is_string()) cp.ts = doc["ts"].get<std::string>();
    if (doc.contains("channel_values") && doc["channel_values"].is_object()) cp.channel_values = doc["channel_values"];
    if (doc.contains("pending_interrupts") && doc["pending_interrupts"].is_array()) {
        cp.interrupts = doc["pending_interrupts"];
    }
    if (doc.contains("extra") && doc["extra"].is_object()) cp.extra = doc["extra"];
    cp.metadata = metadata.is_object() ? std::move(metadata) : Value::object();
    return cp;
}

CheckpointConflict::CheckpointConflict(const std::string& thread_id, const std::string& newest,
                                       const std::string& parent)
    : std::runtime_error("thread " + thread_id + " was written by another run meanwhile (its newest checkpoint is " +
                         (newest.empty() ? std::string("none") : newest) + ", this run started from " +
                         (parent.empty() ? std::string("none") : parent) +
                         "); this run's changes were not stored, so that the other run's are kept") {}

void InMemoryCheckpointStore::put(const std::string& thread_id, const Checkpoint& checkpoint) {
    // Serialized before taking the lock, so the conversion does not hold other threads up.
    Value doc = checkpoint.to_json();
    std::lock_guard lock(mutex_);
    auto& list = checkpoints_[thread_id];
    // An empty list reads as newest "", so the first checkpoint of a thread must have parent_id
    // "".
    const std::string newest = list.empty() ? std::string() : list.back().first["id"].get<std::string>();
    // The parent check comes first, so a stale run gets CheckpointConflict even if its id would
    // also fail the growth check.
    if (newest != checkpoint.parent_id) throw CheckpointConflict(thread_id, newest, checkpoint.parent_id);
    // Ids are compared as strings, so they must sort in creation order; a newest of "b" rejects a
    // new "a" or a second "b".
    if (!list.empty() && newest >= checkpoint.id) {
        throw std::invalid_argument("checkpoint ids of a thread must grow");
    }
    list.emplace_back(std::move(doc), checkpoint.metadata);
}

std::optional<Checkpoint> InMemoryCheckpointStore::latest(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = checkpoints_.find(thread_id);
    if (it == checkpoints_.end() || it->second.empty()) return std::nullopt;
    // Rebuilt from the stored document, so the caller gets its own Checkpoint.
    return Checkpoint::from_json(it->second.back().first, it->second.back().second);
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                                         const std::string& task_id, const std::vector<PendingWrite>& writes) {
    std::lock_guard lock(mutex_);
    auto& list = writes_[{thread_id, checkpoint_id}];
    // The task_id argument replaces whatever task_id each given write carries.
    for (const auto& w : writes) list.push_back(PendingWrite{task_id, w.channel, w.value});
}

std::vector<PendingWrite> InMemoryCheckpointStore::pending_writes(const std::string& thread_id,
                                                                  const std::string& checkpoint_id) {
    std::lock_guard lock(mutex_);
    auto it = writes_.find({thread_id, checkpoint_id});
    return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

bool InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    bool had = checkpoints_.erase(thread_id) > 0;
    for (auto it = writes_.begin(); it != writes_.end();) {
        // The write keys pair thread with checkpoint id, so every write list of the thread is
        // found by its first element.
        it = it->first.first == thread_id ? writes_.erase(it) : std::next(it);
    }
    // Reports only whether checkpoints existed; a thread with writes but no checkpoints returns
    // false.
    return had;
}

std::vector<Checkpoint> InMemoryCheckpointStore::history(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    std::vector<Checkpoint> out;
    auto it = checkpoints_.find(thread_id);
    // An unknown thread gives an empty history, not an error.
    if (it == checkpoints_.end()) return out;
    for (const auto& [doc, meta] : it->second) out.push_back(Checkpoint::from_json(doc, meta));
    return out;
}

std::string new_checkpoint_id() { return uuid7(); }

std::string checkpoint_timestamp() {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Microseconds since the epoch are split into whole seconds for gmtime_r and a remainder for
    // the fraction.
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    // The remainder is padded to six digits: a remainder of 42 prints ".000042".
    std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(us % 1000000));
    return out;
}

}  // namespace vxdiag::agent
