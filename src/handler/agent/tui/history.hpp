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
// Several instances share the file: an append is one write(2) of a whole
// line in append mode under an exclusive flock, and the compaction holds the
// same lock while it re-reads the file, keeps its newest lines (other
// instances' included), writes them to a temporary file in the same
// directory and renames that over the file. An instance that waited for the
// lock on a file that was replaced meanwhile takes the lock on the new one.
// The file is created with mode 0600: it holds prompts and shell commands.
//
// No operation throws: failures are logged as warnings and the history goes
// on in memory. Calls come from one thread (the application's event loop);
// the file's work for an entry of megabytes runs on a thread of the
// history's own, in order with what follows it.
#include <cstddef>
#include <memory>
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
    // Loads the newest `max_entries` entries of the file at once.
    explicit HistoryManager(std::string history_file = default_history_path(), size_t max_entries = 100);
    // Waits for the file's pending work.
    ~HistoryManager();
    HistoryManager(const HistoryManager&) = delete;
    HistoryManager& operator=(const HistoryManager&) = delete;

    // Records a submitted entry: trimmed; nothing stored for an empty text,
    // one starting with "/" or one equal to the newest entry. A stored entry
    // is appended to the file; past 2 x max_entries in memory, the newest
    // max_entries stay and the file is compacted. Ends any navigation.
    // An entry longer than WRITE_ON_THREAD_BYTES is written to the file on
    // a thread of the history's own (flush() waits for it).
    static constexpr size_t WRITE_ON_THREAD_BYTES = 1024 * 1024;
    void add(std::string_view text);
    // The same for a text that is shared rather than copied (it is copied
    // only when it has white space around it).
    void add(Entry text);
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
    void load();
    // Whether a stripped text is stored (not empty, no slash command, not
    // the newest entry again), and storing it.
    bool storable(std::string_view entry) const;
    void store(Entry stored);
    bool matches(const std::string& entry) const;

    std::string history_file_;
    size_t max_entries_;
    class Writer;
    std::unique_ptr<Writer> writer_;
    std::vector<Entry> entries_;
    long current_index_ = -1;
    Entry temp_input_;
    std::string query_;
};

}  // namespace vxdiag::agent
