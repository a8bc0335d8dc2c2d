#pragma once
// The transcript's records. Every entry of the conversation lives as a light
// `MessageData`; only a sliding window of the newest entries also has a
// mounted widget. `MessageStore` holds all records of one application and
// the bounds of that window: it never mounts or removes a widget, it tells
// the application which records to unmount ("prune") when the window grows
// past WINDOW_SIZE and which to re-create ("hydrate") when the user scrolls
// towards the top.
//
// The conversion between records and widgets (`to_widget`, `from_widget`)
// is defined beside the transcript widgets (tui/widgets/message_conversion.cpp).
//
// The store runs on the application's event loop only: no locks.
//
// The namespace keeps these names apart from the runtime's chat messages
// (agent::MessageType is a model message's role).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::termui {
class Widget;
}

namespace vxdiag::agent::transcript {

// The kind of one transcript entry; each kind has its text value.
enum class MessageType { User, Assistant, Tool, Skill, Error, App, Summarization, Diff };
// "user", "assistant", "tool", "skill", "error", "app", "summarization", "diff".
std::string_view message_type_value(MessageType type);
std::optional<MessageType> message_type_from_value(std::string_view value);
inline bool operator==(MessageType type, std::string_view value) { return message_type_value(type) == value; }

// The state of one tool call, shared by value with the tool-call widget.
enum class ToolStatus { Pending, Running, Success, Error, Rejected, Skipped, Cancelled };
// "pending", "running", "success", "error", "rejected", "skipped".
std::string_view tool_status_value(ToolStatus status);
std::optional<ToolStatus> tool_status_from_value(std::string_view value);
inline bool operator==(ToolStatus status, std::string_view value) { return tool_status_value(status) == value; }

// "msg-" followed by the first 8 lower-case hexadecimal digits of a random
// (version 4) UUID.
std::string new_message_id();
// Seconds since the Unix epoch, with the fraction.
double message_timestamp_now();

// The fields of a record, in their fixed order. Fill them with designated
// initializers and make the record with MessageData, which checks them.
struct MessageFields {
    MessageType type{};                            // required
    std::string content;                           // required; empty for tool and skill entries
    std::string id = new_message_id();            // also the widget's id
    double timestamp = message_timestamp_now();    // creation time
    std::optional<std::string> tool_name;          // tool entries
    std::optional<Value> tool_args;                // tool entries: argument name -> value
    std::optional<ToolStatus> tool_status;         // tool entries
    std::optional<std::string> tool_output;        // tool entries: output or error text
    bool tool_expanded = false;                    // tool entries: full output shown
    std::optional<std::string> diff_file_path;     // diff entries
    std::optional<std::string> skill_name;         // skill entries: identifier
    std::optional<std::string> skill_description;  // skill entries
    std::optional<std::string> skill_source;       // skill entries: origin label
    std::optional<std::string> skill_args;         // skill entries: the user's request text
    std::optional<std::string> skill_body;         // skill entries: the whole file, front matter included
    bool skill_expanded = false;                   // skill entries: body shown
    bool is_streaming = false;                     // assistant entries: still streaming when captured
    std::optional<int64_t> height_hint;            // rows; carried, read by nothing
};

// One transcript entry: a plain mutable record.
struct MessageData : MessageFields {
    // Throws std::invalid_argument "TOOL messages must have a tool_name" or
    // "SKILL messages must have a skill_name" when that name is absent or
    // empty; nothing else is checked.
    explicit MessageData(MessageFields fields);

    // A new, unmounted transcript widget of the record's kind whose id is
    // the record's; state the widget shows only once mounted (a tool call's
    // status and output, an expanded skill body) is handed over deferred,
    // and a reply's text is shown by the caller's set_content. A kind
    // without a widget falls back to an app note, with a warning.
    std::unique_ptr<termui::Widget> to_widget() const;
    // A record of a transcript widget's state: the widget's id (a fresh one
    // when it has none) and the time of capture. A widget of no known kind
    // becomes an app note "[Unknown widget: <type>]", with a warning.
    static MessageData from_widget(const termui::Widget& widget);
};

// The fields that may change after a record is made. The kind, id,
// timestamp, tool name and arguments, diff path and skill identity never do.
extern const std::set<std::string, std::less<>> UPDATABLE_FIELDS;

class MessageStore {
public:
    static constexpr size_t WINDOW_SIZE = 50;     // most widgets kept mounted
    static constexpr size_t HYDRATE_BUFFER = 15;  // records re-created per hydration step

    size_t total_count() const { return messages_.size(); }
    size_t visible_count() const { return visible_end_ - visible_start_; }
    bool has_messages_above() const { return visible_start_ > 0; }
    bool has_messages_below() const { return visible_end_ < messages_.size(); }

    // Adds a record at the end; the window's end follows, its start stays.
    // Returns the stored record.
    MessageData& append(MessageData message);
    // Appends every record; the window becomes the newest WINDOW_SIZE of all
    // records held. Returns (archived, visible), both in transcript order.
    std::pair<std::vector<MessageData*>, std::vector<MessageData*>> bulk_load(std::vector<MessageData> messages);

    // The first record with the id (a linear search), or nullptr. Records
    // stay where they are until clear(): the pointer lives as long.
    MessageData* get_message(std::string_view id);
    MessageData* get_message_at_index(std::ptrdiff_t index);

    // Sets the given fields (name -> new value, in the record's types: text,
    // true/false, a whole number or null for height_hint, a status text or
    // null for tool_status, text or null for tool_output). Throws
    // std::invalid_argument "Cannot update unknown or protected fields:
    // {'a', 'b'}" (the offending names sorted) before looking for the record,
    // and for a value of the wrong type; nothing changes then. False when no
    // record has the id.
    bool update_message(std::string_view id, const Value& updates);

    // The entry being streamed (never pruned); the id is not checked.
    void set_active_message(std::optional<std::string> id);
    bool is_active(std::string_view id) const;
    const std::optional<std::string>& active_message_id() const { return active_message_id_; }

    bool window_exceeded() const { return visible_count() > WINDOW_SIZE; }
    // Records to unmount from the front of the window: `count` of them
    // (default: the excess over WINDOW_SIZE), stopping before the active
    // record, so no gap ever opens before a streaming entry.
    std::vector<MessageData*> get_messages_to_prune(std::optional<std::ptrdiff_t> count = std::nullopt);
    // Moves the window's start past the leading records whose ids are given
    // (in any order); an id that is not at the front moves nothing.
    void mark_pruned(const std::vector<std::string>& ids);
    // The `count` records just above the window, oldest first; the window
    // moves only with mark_hydrated.
    std::vector<MessageData*> get_messages_to_hydrate(std::optional<std::ptrdiff_t> count = std::nullopt);
    void mark_hydrated(std::ptrdiff_t count);

    // Records lie above the window and the view is within two screens of its
    // top (scroll offset and viewport height in rows; strict comparison).
    bool should_hydrate_above(double scroll_position, double viewport_height) const;
    // The window exceeds WINDOW_SIZE and more than three screens lie below
    // the view (offered for a later prune-below policy).
    bool should_prune_below(double scroll_position, double viewport_height, double content_height) const;

    // Forgets every record, the bounds and the active id.
    void clear();
    std::pair<size_t, size_t> get_visible_range() const { return {visible_start_, visible_end_}; }
    std::vector<MessageData*> get_all_messages();
    std::vector<MessageData*> get_visible_messages();

private:
    std::vector<MessageData*> slice(size_t from, size_t to);

    // A deque keeps every record in place while records are added at the
    // end, so the pointers handed out stay valid.
    std::deque<MessageData> messages_;
    size_t visible_start_ = 0;
    size_t visible_end_ = 0;
    std::optional<std::string> active_message_id_;
};

}  // namespace vxdiag::agent::transcript
