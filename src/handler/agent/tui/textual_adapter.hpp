#pragma once
// One interactive chat turn of the terminal application: the model input
// (mentioned files, pasted media), the agent graph streamed pass by pass,
// every stream event turned into transcript operations, approval and
// ask-user interrupts asked through the application and answered with one
// resume map, tokens counted, reported and kept in the thread's state, and a
// cancelled turn that leaves the thread consistent.
//
// The turn reaches the screen only through TextualUIAdapter: the application
// supplies its callbacks, creates and mounts the widgets a TranscriptWidget
// describes and hands back handles (AssistantEntry, ToolCallEntry) through
// which the turn drives the mounted entries. Everything runs as a worker on
// the application's event loop; the graph run works on its own thread, a
// pump thread hands its events over through a channel, and blocking work
// (mention parsing, file reads, hooks, state writes) goes to worker threads.
//
// For implementers of the callbacks: GCC 12 destroys a temporary made with
// braces inside a co_await expression twice; build such values into named
// locals before awaiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/termui/worker.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/tui/session_state.hpp"

namespace vxdiag::agent {

class MediaTracker;

// The texts the turn shows or writes.
inline constexpr const char* TURN_REJECTED_TEXT = "Command rejected. Tell the agent what you'd like instead.";
inline constexpr const char* TURN_INTERRUPTED_TEXT = "Interrupted by user";
inline constexpr const char* INTERRUPTED_STATE_TEXT =
    "[SYSTEM] Task interrupted by user. Previous operation was cancelled.";

// A transcript entry the turn wants mounted: the kind and its constructor
// arguments. The application builds the widget, mounts it and returns its
// handle.
struct TranscriptWidget {
    enum class Kind { Assistant, ToolCall, App, Summarization, Diff };
    Kind kind = Kind::App;
    std::string id;         // Assistant: "asst-" and 8 hexadecimal digits
    std::string text;       // Assistant: its initial content; App: the note
    std::string tool_name;  // ToolCall
    Value args = Value::object();
    std::string diff;       // Diff: the unified diff and the file's display path
    std::string file_path;
};

// A mounted entry. Kinds the turn never drives again need no more than this.
class TranscriptEntry {
public:
    virtual ~TranscriptEntry() = default;
};

// The streaming assistant reply (Markdown).
class AssistantEntry : public TranscriptEntry {
public:
    virtual termui::Task<void> append_content(std::string text) = 0;
    // Writes the content it was made with (a reply flushed whole).
    virtual termui::Task<void> write_initial_content() = 0;
    // Ends the stream, which finalises the rendering; harmless when none runs.
    virtual termui::Task<void> stop_stream() = 0;
};

// A tool call's entry.
class ToolCallEntry : public TranscriptEntry {
public:
    virtual void set_running() = 0;
    virtual void set_success(const std::string& output) = 0;
    virtual void set_error(const std::string& error) = 0;
    virtual void set_rejected() = 0;
    // The call was stopped with its turn (not refused by the user).
    virtual void set_cancelled() = 0;
};

// A tool call shown and not yet finished.
struct PendingToolCall {
    std::string id;
    std::string name;
    // Shared with the turn's file tracker: a write's content is held once.
    std::shared_ptr<const Value> args = std::make_shared<const Value>(Value::object());
    std::shared_ptr<ToolCallEntry> entry;  // may be null when the application gave no handle
};

class TextualUIAdapter {
public:
    // Builds and mounts the widget; returns its handle (null for none).
    using MountMessage = std::function<termui::Task<std::shared_ptr<TranscriptEntry>>(const TranscriptWidget&)>;
    using UpdateStatus = std::function<void(const std::string&)>;
    // Shows an approval prompt; the future resolves to the decision record
    // ({"type": "approve" | "auto_approve_all" | "reject"}). A failed future
    // ends the turn with its error; one failed with termui::Cancelled ends it
    // as a cancelled turn.
    using RequestApproval = std::function<termui::Task<termui::OnceFuture<Value>>(
        std::vector<ActionRequest> action_requests, std::optional<std::string> assistant_id)>;
    using OnAutoApproveEnabled = std::function<void()>;
    // Shows the loading spinner with a status, or hides it (nullopt).
    using SetSpinner = std::function<termui::Task<void>(std::optional<SpinnerStatus>)>;
    using SetActiveMessage = std::function<void(const std::optional<std::string>&)>;
    using SyncMessageContent = std::function<void(const std::string& id, const std::string& text)>;
    // Shows the question menu; the future resolves to the menu's result
    // ({"type": "answered", "answers": [...]} or {"type": "cancelled"}), or
    // no future at all.
    using RequestAskUser =
        std::function<termui::Task<std::optional<termui::OnceFuture<Value>>>(std::vector<Question> questions)>;

    TextualUIAdapter(MountMessage mount_message, UpdateStatus update_status, RequestApproval request_approval,
                     OnAutoApproveEnabled on_auto_approve_enabled = {}, SetSpinner set_spinner = {},
                     SetActiveMessage set_active_message = {}, SyncMessageContent sync_message_content = {},
                     RequestAskUser request_ask_user = {});

    MountMessage mount_message;
    UpdateStatus update_status;  // for the application; the turn never calls it
    RequestApproval request_approval;
    OnAutoApproveEnabled on_auto_approve_enabled;
    SetSpinner set_spinner;
    SetActiveMessage set_active_message;
    SyncMessageContent sync_message_content;
    RequestAskUser request_ask_user;

    // Set by the application after construction, all three or none: caches
    // and shows a context-token count (count, approximate), hides the count
    // while a turn streams, shows the cached count again (approximate).
    std::function<void(int64_t, bool)> on_tokens_update;
    std::function<void()> on_tokens_hide;
    std::function<void(bool)> on_tokens_show;

    // Tool calls shown and not yet finished, in the order they were shown.
    std::vector<PendingToolCall> current_tool_messages;

    // Every pending tool-call entry goes to the error state with `error`,
    // the pending list is emptied and the active-message mark cleared.
    void finalize_pending_tools_with_error(const std::string& error);

    // The pending call with this id, or nullptr.
    PendingToolCall* pending_tool(const std::string& id);
    // Removes and returns the pending call with this id.
    std::optional<PendingToolCall> take_pending_tool(const std::string& id);
};

// The named-only arguments of a turn.
struct TurnOptions {
    std::optional<std::string> sandbox_type;
    Value message_kwargs = Value::object();  // merged over the user message record
    // When given, the turn accumulates into this record, so the caller holds
    // the figures even when the turn is cancelled before it returns.
    SessionStats* turn_stats = nullptr;
};

// Runs one turn to its end, a rejection or a cancellation, and returns its
// statistics. A cancellation of the worker (or an InterruptedError) ends
// the turn normally after the clean-up; other failures (an invalid interrupt
// value, a failed approval future, the run's own error) escape. The
// references must outlive the returned task.
termui::Task<SessionStats> execute_task_textual(std::string user_input, const AgentRunner& agent,
                                                std::optional<std::string> assistant_id,
                                                TextualSessionState& session_state, TextualUIAdapter& adapter,
                                                BackendPtr backend = nullptr, MediaTracker* image_tracker = nullptr,
                                                std::optional<CLIContext> context = std::nullopt,
                                                TurnOptions options = {});

// Writes the context-token count into the thread's state (the
// "_context_tokens" channel); a failure is logged as a warning, never
// thrown. Blocking: call it on a worker thread. `config` is the run
// configuration of build_stream_config.
void persist_context_tokens(const AgentRunner& agent, const Value& config, int64_t tokens);

// ---- pieces of the turn, public for their tests ----------------------------

// The model input text: `text`, then the referenced-files section of
// `files` (read one after another; a file that is not valid UTF-8 counts as
// unreadable). Blocking.
std::string build_referenced_input(const std::string& text, const std::vector<std::string>& files);

// Where a JSON text that grows at its end may first parse: it follows the
// nesting, strings and escapes of the bytes fed so far, each byte once, so a
// call whose arguments arrive in many small pieces is parsed once, when its
// top-level value closes, not after every piece.
class JsonCloseScanner {
public:
    // Feeds the next piece; true when the text may parse now.
    bool feed(std::string_view piece);
    // The text failed to parse: once its top-level value has closed, no
    // later piece makes it parse (what follows a closed value is left over).
    void mark_dead_if_closed() { dead_ = dead_ || closed_; }
    void reset() { *this = JsonCloseScanner{}; }

private:
    enum class Mode { Unknown, Container, String, Scalar };
    Mode mode_ = Mode::Unknown;
    size_t depth_ = 0;
    size_t scalar_bytes_ = 0;
    bool in_string_ = false, escape_ = false, closed_ = false, dead_ = false;
};

// Fragments of tool calls, buffered until their arguments parse. Fragments
// are appended; the arguments are parsed once they can be complete.
class ToolCallBuffers {
public:
    struct Ready {
        std::string name;
        std::optional<std::string> id;
        Value args;  // always a map
    };
    // Adds one "tool_call" or "tool_call_chunk" block; returns the call once
    // its name is known and its arguments parse (its buffer is then dropped).
    // `delivery` names the streamed message the block came in: a fragment
    // equal to the last one is dropped only when the same message carries it
    // again; from a new message it is kept, as the call that runs keeps it.
    // Without a delivery each block is one of its own.
    std::optional<Ready> add(const Value& block, std::optional<uint64_t> delivery = std::nullopt);
    size_t open() const { return buffers_.size(); }

private:
    struct Buffer {
        std::string key;
        std::string name;
        std::string id;
        Value args;                // a value given whole; null: absent or the text below
        bool args_text = false;    // the arguments are the fragments' text
        std::string joined;        // the fragments, appended
        std::string last_fragment; // a repeat of it in the same delivery is dropped
        std::optional<uint64_t> last_delivery;
        JsonCloseScanner scanner;  // over `joined`
        bool may_parse = false;    // the scanner saw a possible end since the last try
    };
    std::vector<Buffer> buffers_;
};

}  // namespace vxdiag::agent
