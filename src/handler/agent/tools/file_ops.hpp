#pragma once
// Following the agent's file tools (read_file, write_file, edit_file) through
// one chat turn: each call is noted when its arguments are complete, the
// file's text is captured before a write or an edit, and the tool's answer
// completes the record with the outcome, a unified diff of the change and
// line and byte counts. Also the unified diff of two texts and the approval
// previews (title, details, diff) of writes and edits.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/messages.hpp"

namespace vxdiag::agent {

enum class FileOpStatus { Pending, Success, Error };
// "pending", "success", "error"
std::string_view to_string(FileOpStatus status);

struct FileOpMetrics {
    int64_t lines_read = 0;              // lines of the text a read returned
    std::optional<int64_t> start_line;   // first line shown by a read (1-based)
    std::optional<int64_t> end_line;     // last line shown by a read
    int64_t lines_written = 0;           // lines of the file after a write or edit
    int64_t lines_added = 0;             // "+" lines of the kept diff
    int64_t lines_removed = 0;           // "-" lines of the kept diff
    int64_t bytes_written = 0;           // UTF-8 length of the file's text after the change
};

struct FileOperationRecord {
    std::string tool_name;
    std::string display_path;
    std::optional<std::string> physical_path;
    std::optional<std::string> tool_call_id;
    // Shared with the caller: a call's arguments (a whole file's text for a
    // write) are never copied.
    std::shared_ptr<const Value> args = std::make_shared<const Value>(Value::object());
    FileOpStatus status = FileOpStatus::Pending;
    std::optional<std::string> error;
    FileOpMetrics metrics;
    std::optional<std::string> diff;
    std::optional<std::string> before_content;
    std::optional<std::string> after_content;
    std::optional<std::string> read_output;
    bool hitl_approved = false;
};

struct ApprovalPreview {
    std::string title;
    std::vector<std::string> details;
    std::optional<std::string> diff;
    std::optional<std::string> diff_title;
    std::optional<std::string> error;
};

// Lines of the diff of records and write previews.
inline constexpr size_t FILE_OP_DIFF_MAX_LINES = 100;

// The last line of a diff cut to its first lines: how many lines were cut
// and the counts of the whole change, so that every view of the cut diff
// counts what the preview of the whole one counts.
std::string diff_cut_marker(size_t hidden, int64_t added, int64_t removed);
// The whole change's counts when `line` is such a marker.
std::optional<std::pair<int64_t, int64_t>> diff_cut_counts(std::string_view line);

// The unified diff of `before` against `after`, the sides named
// "{display_path} (before)" and "{display_path} (after)"; nullopt when the
// texts have the same lines (line-break characters and a final line break
// do not count). A diff of more than `max_lines` lines (headers included) is
// cut to its first max_lines - 1 lines and a last line "...".
std::optional<std::string> compute_unified_diff(std::string_view before, std::string_view after,
                                                std::string_view display_path,
                                                std::optional<size_t> max_lines = 800, size_t context_lines = 3);

// Short path for display: "(unknown)" for none, the file name of an absolute
// path ("/" for the root), a relative path in normal form.
std::string format_display_path(const std::optional<std::string>& path);

// Where a file tool's path lies on the local disk: "/memories/..." under the
// agent's directory (with an agent name), absolute paths as given, relative
// ones under the current directory (links and ".." resolved); nullopt for an
// empty path or one that cannot be used.
std::optional<std::string> resolve_physical_path(const std::optional<std::string>& path,
                                                 const std::optional<std::string>& assistant_id);

// The path argument of a file tool call: "file_path", else "path", as text.
std::string file_tool_path(const Value& args);

// Number of "+" and "-" lines of a unified diff (headers not counted).
std::pair<int64_t, int64_t> count_diff_changes(std::string_view diff);

// The approval preview of a write_file or edit_file call; nullopt for other tools.
std::optional<ApprovalPreview> build_approval_preview(const std::string& tool_name, const Value& args,
                                                      const std::optional<std::string>& assistant_id);

// One chat turn's file operations. One caller at a time (calls may come from
// different threads one after another); cancel() from any thread.
class FileOpTracker {
public:
    // With a backend, file texts are read through its download operation
    // (the paths as the model gave them); without one, from the local disk.
    explicit FileOpTracker(std::optional<std::string> assistant_id, BackendPtr backend = nullptr);
    // Ends the reads still running and waits for the reading thread.
    ~FileOpTracker();
    FileOpTracker(const FileOpTracker&) = delete;
    FileOpTracker& operator=(const FileOpTracker&) = delete;

    // Notes a read_file, write_file or edit_file call (others are ignored).
    // The file's current text, captured for a write or an edit, is read on
    // the tracker's own thread: the caller never waits for a file, and what
    // needs the text (the completion, active()) waits for it. A caller that
    // lets the tool run later (after an approval) calls wait_for_reads()
    // first, so that the text is the one before the change.
    void start_operation(const std::string& tool_name, std::shared_ptr<const Value> args,
                         const std::string& tool_call_id);
    void start_operation(const std::string& tool_name, const Value& args, const std::string& tool_call_id);
    // Completes the active record of the message's tool call; nullopt when
    // there is none. Reads the file after a write or edit and diffs it.
    std::optional<FileOperationRecord> complete_with_message(const Message& message);
    // Marks every active record of `tool_name` whose path argument equals
    // that of `args` as approved by the user.
    void mark_hitl_approved(const std::string& tool_name, const Value& args);

    // Whether the call has an active record; never waits.
    bool is_active(const std::string& tool_call_id) const { return active_.count(tool_call_id) > 0; }
    // Whether "before" texts are still being read.
    bool reading() const { return !pending_.empty(); }
    // Waits until every "before" text asked for so far is in its record.
    void wait_for_reads();
    // From any thread: the reads still queued or running end at once, their
    // texts unreadable (the turn is over; nobody sees them).
    void cancel();

    const std::optional<std::string>& assistant_id() const { return assistant_id_; }
    // The active records, their "before" texts read first.
    const std::map<std::string, FileOperationRecord>& active();
    const std::vector<FileOperationRecord>& completed() const { return completed_; }

private:
    struct Reader;
    struct Slot;
    // Puts the "before" text of the call into its record once it is read.
    void settle(const std::string& tool_call_id, FileOperationRecord& record);

    std::optional<std::string> assistant_id_;
    BackendPtr backend_;
    std::unique_ptr<Reader> reader_;
    std::map<std::string, FileOperationRecord> active_;
    // "Before" texts still being read, by tool call id.
    std::map<std::string, std::shared_ptr<Slot>> pending_;
    std::vector<FileOperationRecord> completed_;
};

}  // namespace vxdiag::agent
