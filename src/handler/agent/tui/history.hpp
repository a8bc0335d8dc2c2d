#pragma once
// The chat input's history: what the user submitted, kept in memory and in
// one JSON Lines file shared by every running instance
// (`~/.vxdiag/config/history.jsonl`), walked with Up and Down and filtered by
// the text typed before the first Up.
//
// File format: one entry per line, oldest first, each a JSON string written
// in pure ASCII (every other character as \uXXXX, surrogate pairs above
// U+FFFF, control characters escaped), so an entry with line breaks still
// takes one line. Slash commands are never written. When reading, empty
// lines are skipped, a line that is no JSON is taken as its raw text and a
// JSON value other than a string as its JSON text.
//
// Size: an entry longer than MAX_FILE_ENTRY_BYTES (a large paste) stays in
// memory for this session and is never written, and such lines already in
// a file are skipped when it is read: what every later start reads and keeps
// is bounded by max_entries x that size, whatever the file holds.
//
// Several instances share the file: an append is one write(2) of a whole
// line in append mode under an exclusive flock, and the compaction holds the
// same lock while it re-reads the file, keeps its newest lines (other
// instances' included), writes them to a temporary file in the same
// directory and renames that over the file. An instance that waited for the
// lock on a file that was replaced meanwhile takes the lock on the new one.
// A lock held elsewhere is waited for a bounded time, never for ever.
// The file is created with mode 0600: it holds prompts and shell commands.
//
// No operation throws: failures are logged as warnings and the history goes
// on in memory. Calls come from one thread (the application's event loop);
// with Load::Later the file is read, and written, on a thread of the
// history's own, in order, so the caller never waits for the disk.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

// `~/.vxdiag/config/history.jsonl`.
std::string default_history_path();

// One entry as its line (without the line feed).
std::string encode_history_line(std::string_view entry);
// One line (line feed and carriage returns removed) as its entry.
std::string decode_history_line(std::string_view line);

class HistoryManager {
public:
    // An entry is shared, never copied: it may be megabytes, and it may be
    // read on another thread while the history goes on.
    using Entry = std::shared_ptr<const std::string>;
    // Entries longer than this (bytes) are kept for this session only.
    static constexpr size_t MAX_FILE_ENTRY_BYTES = 64 * 1024;
    // Load::Now reads the newest `max_entries` entries of the file at once;
    // Load::Later leaves it to start_loading.
    enum class Load { Now, Later };
    explicit HistoryManager(std::string history_file = default_history_path(), size_t max_entries = 100,
                            Load load = Load::Now);
    // Waits for the file's pending writes (a load still waiting is dropped).
    ~HistoryManager();
    HistoryManager(const HistoryManager&) = delete;
    HistoryManager& operator=(const HistoryManager&) = delete;

    // Reads the file on the history's own thread; `ready` is called on that
    // thread once it is read (or failed), and finish_loading then takes the
    // entries in. Writes of entries added meanwhile wait for the reading, so
    // the file never gives back what this instance added.
    void start_loading(std::function<void()> ready);
    // On the caller's thread: the entries read go before those added since;
    // a walk under way goes on where it was. False when nothing was read yet.
    bool finish_loading();
    // Started and not finished.
    bool loading() const { return loading_; }

    // Records a submitted entry: trimmed; nothing stored for an empty text,
    // one starting with "/" or one equal to the newest entry. A stored entry
    // is appended to the file, unless it is longer than MAX_FILE_ENTRY_BYTES;
    // past 2 x max_entries in memory, the newest max_entries stay and the
    // file is compacted. Ends any navigation.
    enum class Added { Stored, NotStored, MemoryOnly };
    Added add(std::string_view text);
    // The same for a text that is shared rather than copied (it is copied
    // only when it has white space around it).
    Added add(Entry text);
    // Waits for the file's pending work.
    void flush();

    // Up: the next older entry containing the query (any case). The first
    // call saves `current_input` and fixes the query (trimmed, lower case)
    // for the whole walk. Null when no older entry matches (the position
    // stays) or the history is empty (no walk starts).
    Entry get_previous(std::string_view current_input, std::string_view query = {});
    // Down: the next newer matching entry; past the newest, the saved input,
    // and the walk ends. Null when not walking.
    Entry get_next();

    bool in_history() const { return current_index_ >= 0; }
    void reset_navigation();

    std::vector<std::string> entries() const;
    const std::string& history_file() const { return history_file_; }
    size_t max_entries() const { return max_entries_; }

private:
    // The file's newest entries (empty, with a warning, when it cannot be read).
    static std::vector<Entry> read_file(const std::string& file, size_t max_entries, const std::atomic<bool>* stop);
    // Whether a stripped text is stored (not empty, no slash command, not
    // the newest entry again), and storing it.
    bool storable(std::string_view entry) const;
    Added store(Entry stored);
    bool matches(const std::string& entry) const;

    struct Loaded {
        std::mutex mu;
        bool done = false;
        std::vector<Entry> entries;
    };

    std::string history_file_;
    size_t max_entries_;
    // Set when the history ends: a load still waiting for the file gives up.
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Loaded> loaded_;
    bool loading_ = false;
    bool load_later_ = false;
    // Load::Later: the file's work of entries added before start_loading,
    // done after the reading (so it does not read them back as its own).
    std::vector<std::function<void()>> before_loading_;
    class Writer;
    std::unique_ptr<Writer> writer_;
    std::vector<Entry> entries_;
    long current_index_ = -1;
    Entry temp_input_;
    std::string query_;
};

}  // namespace vxdiag::agent
