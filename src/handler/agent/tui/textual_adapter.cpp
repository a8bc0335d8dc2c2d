/*
 * Runs one chat turn of the terminal UI on its event loop. execute_task_textual creates a Turn and
 * awaits Turn::run, which builds the user message (file mentions, images, videos), fires hooks,
 * and repeats stream passes until the run stops asking for input. Each pass starts a PassPump,
 * whose thread reads the agent's blocking RunStream and hands batches over a channel; the loop
 * renders text into assistant entries and tool calls assembled by ToolCallBuffers, and collects
 * approval and ask_user interrupts, whose answers form the resume input of the next pass. A
 * cancelled turn runs cancel_cleanup as a worker of its own, which stops the pump and saves an
 * interrupted-state message. TextualUIAdapter holds the UI callbacks and the pending tool calls
 * shared with Turn.
 */
#include "handler/agent/tui/textual_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/uuid7.hpp"
#include "handler/agent/display/shared_console.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/media/media_utils.hpp"
#include "handler/agent/media/referenced_files.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/tui/input_parsing.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.textual_adapter"); }

using termui::Task;
using Kind = TranscriptWidget::Kind;

// The loop the awaiting worker runs on. Shielded: a worker cancelled before
// it starts still learns it, so its clean-up can run.
class CurrentLoop : public termui::detail::AwaitableBase {
public:
    CurrentLoop() { shielded_ = true; }
    bool ready() { return false; }
    // Never ready, so awaiting it always calls start: the loop pointer is recorded and the waker
    // fires, and the awaiting coroutine resumes with result() returning that loop.
    void start(termui::EventLoop& loop, std::shared_ptr<termui::detail::Waker> w) {
        loop_ = &loop;
        w->wake_soon();
    }
    termui::EventLoop* result() { return loop_; }

private:
    termui::EventLoop* loop_ = nullptr;
};

// True for an empty text too, since std::all_of over an empty range is true.
bool is_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// The stream namespace of the main agent.
const std::string kMainNamespace;

// The id is "asst-" followed by the first 8 characters of a uuid4 string.
std::string new_assistant_id() { return "asst-" + uuid4().substr(0, 8); }

// A missing key or a non-numeric value gives 0; a floating value is truncated, e.g. 12.9 gives 12.
int64_t usage_figure(const Value& usage, const char* key) {
    if (!usage.contains(key)) return 0;
    const Value& v = usage[key];
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number()) return static_cast<int64_t>(v.get<double>());
    return 0;
}

// Returns "" when no model name is set or when reading the settings throws.
std::string active_model_name() {
    try {
        return settings().model_name.value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

// Hook payloads. Nothing built with braces goes into a co_await expression
// in this file: GCC 12 destroys such temporaries twice (or refuses an
// initializer list's array) there, so they are named locals first.
Value thread_payload(const std::string& thread_id) { return Value{{"thread_id", thread_id}}; }
Value tool_names_payload(Value names) { return Value{{"tool_names", std::move(names)}}; }

// Builds one decision per action request, e.g. ("reject", 2) gives
// {"decisions":[{"type":"reject"},{"type":"reject"}]}.
Value decisions_of(const char* type, size_t count) {
    Value decisions = Value::array();
    for (size_t i = 0; i < count; ++i) decisions.push_back(Value{{"type", type}});
    return Value{{"decisions", std::move(decisions)}};
}

// The longest the loop handles stream events without answering input.
constexpr auto kEventSlice = std::chrono::milliseconds(8);

// One stream pass handed from the run's blocking stream to the loop: a
// thread reads the run and hands its events over in batches. A reply streams
// in pieces of a few bytes, so one hand-off per piece would wake the loop
// (and this thread) hundreds of thousands of times: instead a batch holds
// everything that arrived since the last hand-off, at most one hand-off per
// frame, and the next one waits until the loop has handled the last (so keys
// are answered between batches, and a slow loop gets larger batches rather
// than a queue of them). The first event after a quiet spell goes at once.
class PassPump {
public:
    explicit PassPump(RunStream stream) : stream_(std::move(stream)) {}
    // The destructor cancels the run and joins the reading thread, so that thread never outlives
    // stream_ or the channel it uses.
    ~PassPump() { stop_and_wait(); }
    PassPump(const PassPump&) = delete;
    PassPump& operator=(const PassPump&) = delete;

    void start() {
        // The thread starts only here, after construction, because pump() uses every member.
        thread_ = std::thread([this] { pump(); });
    }
    termui::Channel<std::vector<StreamEvent>>& events() { return events_; }
    // The loop has handled the batch it received: the next may be handed over.
    void batch_handled() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Clearing in_flight_ releases the second wait in wait_until_due, letting the next
            // batch go.
            in_flight_ = false;
        }
        cv_.notify_all();
    }
    // The run's failure, once the channel is closed.
    std::exception_ptr error() const { return error_; }

    // The run ended (the channel is closed): collects the reading thread.
    void join() {
        // join_mu_ serialises joining, because the loop (stream_pass) and a worker thread
        // (stop_and_wait in the clean-up) may both try to join the thread.
        std::lock_guard<std::mutex> lock(join_mu_);
        if (thread_.joinable()) thread_.join();
    }
    // Stops the run (model request, tools and their processes) and waits
    // until it has written its checkpoint. Blocking.
    void stop_and_wait() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // stopping_ is set under the lock and the waits are woken before the stream is
            // cancelled, so a reading thread that is waiting for its turn moves on instead of
            // blocking the join.
            stopping_ = true;
        }
        cv_.notify_all();
        stream_.cancel();
        join();
    }

private:
    using Clock = std::chrono::steady_clock;
    // 16667 µs is about one frame at 60 frames per second, the shortest spacing between two
    // hand-offs.
    static constexpr auto kFrame = std::chrono::microseconds(16667);

    void pump() {
        std::vector<StreamEvent> batch;
        // due starts at the clock's epoch, so the first hand-off has no frame delay; it waits only
        // until no earlier batch is in flight.
        Clock::time_point due{};
        try {
            for (bool ended = false; !ended;) {
                if (batch.empty()) {
                    // next() blocks for the first event; nullopt means the run has ended, and the
                    // loop leaves with an empty batch.
                    auto first = stream_.next();
                    if (!first) break;
                    batch.push_back(std::move(*first));
                }
                wait_until_due(due);
                StreamEvent more;
                RunStream::Poll p;
                while ((p = stream_.poll(more)) == RunStream::Poll::Event) batch.push_back(std::move(more));
                ended = p == RunStream::Poll::End;
                // send fails once the channel no longer takes batches, and reading then stops.
                if (!hand_over(batch)) break;
                due = Clock::now() + kFrame;
            }
        } catch (...) {
            // Events gathered before the failure are still handed over below, before the close, so
            // the loop handles them and reads the failure through error() afterwards.
            error_ = std::current_exception();  // the run failed after the events gathered
        }
        if (!batch.empty()) hand_over(batch);
        // Closing is the thread's last act: receive() then returns nullopt, and stream_pass joins
        // the thread before it reads error_.
        events_.close();
    }

    // A hand-off is due a frame after the last one, once the loop has
    // handled it; a stop ends the wait.
    void wait_until_due(Clock::time_point due) {
        std::unique_lock<std::mutex> lock(mu_);
        // The first wait holds the hand-off back until a frame after the last one; the second
        // waits until the loop has handled the last batch. A stop ends both.
        cv_.wait_until(lock, due, [&] { return stopping_; });
        cv_.wait(lock, [&] { return stopping_ || !in_flight_; });
    }

    bool hand_over(std::vector<StreamEvent>& batch) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // in_flight_ is set before send: if it were set after, the loop could call
            // batch_handled first, and the flag would stay set and block every later hand-off.
            in_flight_ = true;
        }
        const bool sent = events_.send(std::move(batch));
        // The vector is reset after the move so that the batch.empty() test at the top of the loop
        // reads a known empty state.
        batch = {};
        return sent;
    }

    RunStream stream_;
    termui::Channel<std::vector<StreamEvent>> events_;
    std::exception_ptr error_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool in_flight_ = false;  // a batch handed over and not yet handled
    bool stopping_ = false;
    std::mutex join_mu_;
    std::thread thread_;
};

// Any failure of the task is swallowed and done is always resolved, so the shielded await in
// execute_task_textual always ends.
Task<void> settle_when_done(Task<void> task, termui::OnceFuture<void> done) {
    try {
        co_await task;
    } catch (...) {
        // The clean-up logs its own failures; nothing is left to report.
    }
    done.resolve();
}

// The per-turn state and the steps of one turn.
class Turn : public std::enable_shared_from_this<Turn> {
public:
    // stats_ points to the caller's options_.turn_stats when one is given, otherwise to
    // own_stats_; options_ is declared before stats_, so it is already initialised when stats_
    // reads it.
    Turn(const AgentRunner& agent, std::optional<std::string> assistant_id, TextualSessionState& session,
         TextualUIAdapter& adapter, BackendPtr backend, MediaTracker* media, std::optional<CLIContext> context,
         TurnOptions options)
        : agent_(agent),
          assistant_id_(std::move(assistant_id)),
          session_(session),
          adapter_(adapter),
          backend_(std::move(backend)),
          media_(media),
          context_(context ? context->to_value() : Value(nullptr)),
          options_(std::move(options)),
          stats_(options_.turn_stats ? options_.turn_stats : &own_stats_) {}

    SessionStats stats() const { return *stats_; }

    Task<void> run(std::string user_input);

    // Stops the pass that still runs, if any (blocking).
    void stop_pump() {
        // pump_ is copied first, so the pump stays alive through stop_and_wait even if stream_pass
        // resets pump_ at the same time.
        if (auto p = pump_) p->stop_and_wait();
    }
    bool has_pump() const { return pump_ != nullptr; }

    // The clean-up of a cancelled turn, as a worker of its own (never cancelled
    // by the turn's cancellation); resolves `done` at its end.
    static Task<void> cancel_cleanup(std::shared_ptr<Turn> self);

private:
    struct AssistantSlot {
        std::string id;
        std::shared_ptr<AssistantEntry> entry;
        std::string text;  // everything the entry was given
    };

    // ---- callbacks -------------------------------------------------------------
    Task<void> spinner(std::optional<SpinnerStatus> status) {
        if (adapter_.set_spinner) co_await adapter_.set_spinner(status);
    }
    void set_active(const std::optional<std::string>& id) {
        if (adapter_.set_active_message) adapter_.set_active_message(id);
    }
    Task<std::shared_ptr<TranscriptEntry>> mount(const TranscriptWidget& widget) {
        co_return co_await adapter_.mount_message(widget);
    }
    Task<void> hook(const char* event, const Value& payload) {
        // The event name and payload are copied into the job, and the hook is dispatched on a
        // worker thread so that the loop is not blocked while it runs.
        auto job = [name = std::string(event), payload] { dispatch_hook(name, payload); };
        auto on_thread = termui::to_thread(std::move(job));
        co_await on_thread;
    }

    // Warns only when some but not all of the three token callbacks are set, e.g. update set with
    // hide and show missing.
    void check_token_callbacks() {
        const bool u = bool(adapter_.on_tokens_update), h = bool(adapter_.on_tokens_hide),
                   s = bool(adapter_.on_tokens_show);
        if ((u || h || s) && !(u && h && s))
            log().warning(fmt::format(
                "Token callbacks partially wired (update={}, hide={}, show={}); token display may behave "
                "inconsistently",
                u ? "True" : "False", h ? "True" : "False", s ? "True" : "False"));
    }

    // ---- stream ---------------------------------------------------------------
    Task<void> stream_pass(StreamInput input);
    Task<void> handle_event(const StreamEvent& event);
    Task<void> record_interrupts(const Value& interrupts);
    Task<void> handle_message(const Message& m, const Value& metadata, const std::string& ns);
    Task<void> handle_tool_result(const Message& m, const std::string& ns);
    void record_usage(const Value& usage);
    Task<void> handle_text(const std::string& text, const std::string& ns);
    Task<void> handle_tool_block(const Value& block, const std::string& ns);
    Task<void> finish_summarization();
    Task<void> flush(const std::string& ns);
    Task<void> end_of_pass();
    bool has_pending_text(const std::string& ns) const {
        auto it = pending_text_.find(ns);
        return it != pending_text_.end() && !it->second.empty();
    }

    // ---- interrupts -----------------------------------------------------------
    Task<void> resolve_ask_user(Value& resume, bool& rejected);
    Task<void> resolve_approvals(Value& resume, bool& rejected);
    void set_pending_running();
    void reject_pending();
    void cancel_pending();

    Task<void> report_and_persist_tokens(bool shield, bool approximate);
    // Does nothing before run() has set start_, so a turn cancelled earlier reports no wall time.
    void store_wall_time() {
        if (started_)
            stats_->wall_time_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    const AgentRunner& agent_;
    std::optional<std::string> assistant_id_;
    TextualSessionState& session_;
    TextualUIAdapter& adapter_;
    BackendPtr backend_;
    MediaTracker* media_;
    Value context_;
    TurnOptions options_;
    SessionStats own_stats_;
    SessionStats* stats_;

    std::string thread_id_;
    Value config_;
    RunConfig run_config_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    // Shared with the completions running off the loop, which may outlive
    // a cancelled turn.
    std::shared_ptr<FileOpTracker> tracker_;

    // Reply text not yet flushed, per stream namespace; the main agent's namespace is the empty
    // string.
    std::map<std::string, std::string> pending_text_;
    std::map<std::string, AssistantSlot> assistants_;
    ToolCallBuffers buffers_;
    // Increased once per AI message, so ToolCallBuffers can tell a fragment repeated within one
    // message from equal text in a later message.
    uint64_t delivery_ = 0;  // the streamed message being read (ToolCallBuffers::add)
    // Ids of the tool calls already shown; a call assembled a second time with the same id gets no
    // new entry.
    std::unordered_set<std::string> shown_ids_;
    std::vector<std::pair<std::string, ApprovalRequest>> approvals_;
    std::vector<std::pair<std::string, AskUserRequest>> questions_;
    // The largest token figure seen in this turn; it is shown and persisted at the end of the
    // turn.
    int64_t captured_ = 0;
    bool summarizing_ = false;
    std::shared_ptr<PassPump> pump_;
};

// ---- the turn ----------------------------------------------------------------

Task<void> Turn::run(std::string user_input) {
    // The model input.
    auto parse = [text = std::move(user_input)] { return parse_file_mentions(text); };
    // Mentions are parsed on a worker thread, and the referenced files are read on another, so the
    // loop keeps answering input meanwhile.
    auto parsing = termui::to_thread(std::move(parse));
    FileMentions mentions = co_await parsing;
    std::string text = std::move(mentions.text);
    if (!mentions.files.empty()) {
        auto read = [t = text, files = std::move(mentions.files)] { return build_referenced_input(t, files); };
        auto reading = termui::to_thread(std::move(read));
        text = co_await reading;
    }
    Value content = text;
    if (media_) {
        auto images = media_->get_images();
        auto videos = media_->get_videos();
        if (!images.empty() || !videos.empty()) content = create_multimodal_content(text, images, videos);
    }
    Value record = Value{{"role", "user"}, {"content", std::move(content)}};
    // Extra message fields are merged into the record, and a key such as "content" overrides the
    // value built above.
    if (options_.message_kwargs.is_object())
        for (const auto& [k, v] : options_.message_kwargs.items()) record[k] = v;
    StreamInput next = StreamInput::from_value(Value{{"messages", Value::array({std::move(record)})}});

    // The turn starts.
    thread_id_ = session_.thread_id;
    // The stream config is built once per turn; every pass and the token persistence reuse it.
    config_ = build_stream_config(thread_id_, assistant_id_, options_.sandbox_type);
    run_config_ = RunConfig::from_value(config_);
    Value start_payload = thread_payload(thread_id_);
    co_await hook("session.start", start_payload);
    start_ = std::chrono::steady_clock::now();
    // started_ is set only after the session.start hook; cancel_cleanup saves the interrupted
    // state only for a turn that got this far.
    started_ = true;
    check_token_callbacks();
    if (log().debug_enabled())
        log().debug(fmt::format("Turn started (thread {}, context {})", thread_id_, json_dumps(context_)));
    co_await spinner(SpinnerStatus::Thinking);
    if (adapter_.on_tokens_hide) adapter_.on_tokens_hide();
    tracker_ = std::make_shared<FileOpTracker>(assistant_id_, backend_);
    // The attachments are cleared once they have been placed in this message, so the next turn
    // does not send them again.
    if (media_) media_->clear();

    for (;;) {
        co_await stream_pass(std::move(next));
        // A pass that ends with no interrupt completes the task; otherwise the answers are
        // collected and the run is resumed.
        if (approvals_.empty() && questions_.empty()) {
            Value end_payload = thread_payload(thread_id_);
            co_await hook("task.complete", end_payload);
            break;
        }
        Value resume = Value::object();
        bool rejected = false;
        // Captured before the prompts: a refusal that comes only from approvals ends the turn
        // without resuming, while refused or cancelled questions are still sent to the run in the
        // resume.
        const bool asked_user = !questions_.empty();
        co_await resolve_ask_user(resume, rejected);
        co_await resolve_approvals(resume, rejected);
        if (rejected && !asked_user) {
            TranscriptWidget note{Kind::App, {}, TURN_REJECTED_TEXT};
            co_await mount(note);
            store_wall_time();
            co_return;
        }
        if (resume.empty()) break;
        // While the tracker is still reading files, the resume waits on a worker thread until
        // those reads finish.
        if (tracker_ && tracker_->reading()) {
            // An approved write changes its file only after the text before it is in.
            auto wait = [tracker = tracker_] { tracker->wait_for_reads(); };
            auto waiting = termui::to_thread(std::move(wait));
            co_await waiting;
        }
        // The next pass resumes the run with a map from each interrupt id to its answer.
        next = StreamInput::of_resume(std::move(resume));
    }
    store_wall_time();
    co_await report_and_persist_tokens(false, false);
}

Task<void> Turn::stream_pass(StreamInput input) {
    // Each pass starts with no interrupts; those it records decide whether run() resumes.
    approvals_.clear();
    questions_.clear();
    log().debug(fmt::format("Stream pass started (thread {})", thread_id_));
    auto pump = std::make_shared<PassPump>(agent_.stream(std::move(input), run_config_, context_));
    // pump_ is kept so that stop_pump can reach the running pass from the clean-up of a cancelled
    // turn.
    pump_ = pump;
    pump->start();
    size_t events = 0;
    for (;;) {
        std::optional<std::vector<StreamEvent>> batch = co_await pump->events().receive();
        if (!batch) break;
        events += batch->size();
        // A batch is large when the loop fell behind: it is handled in
        // slices of a few milliseconds, keys and frames answered between;
        // each event is freed in its slice, once handled.
        auto slice_end = std::chrono::steady_clock::now() + kEventSlice;
        for (auto& held : *batch) {
            {
                // Moved into a scoped local, so the event's memory is freed as soon as it has been
                // handled, not when the whole batch ends.
                const StreamEvent event = std::move(held);
                co_await handle_event(event);
            }
            if (std::chrono::steady_clock::now() < slice_end) continue;
            auto pause = termui::sleep(0);
            co_await pause;
            slice_end = std::chrono::steady_clock::now() + kEventSlice;
        }
        // Reported only after the whole batch, so the reading thread's next hand-off waits until
        // the loop has caught up.
        pump->batch_handled();
    }
    // Joining before reading error() also makes the thread's write of error_ visible here. A
    // failure skips end_of_pass and propagates.
    pump->join();  // the reading thread closed the channel as its last act
    pump_.reset();
    log().debug(fmt::format("Stream pass ended after {} events ({} approvals, {} questions pending)", events,
                            approvals_.size(), questions_.size()));
    if (pump->error()) std::rethrow_exception(pump->error());
    co_await end_of_pass();
}

Task<void> Turn::handle_event(const StreamEvent& event) {
    // "updates" events are used only for their interrupts; other updates are ignored.
    if (event.mode == "updates") {
        if (event.data.is_object() && event.data.contains("__interrupt__"))
            co_await record_interrupts(event.data["__interrupt__"]);
        co_return;
    }
    // Only the main agent's "messages" events that carry a message are shown.
    if (event.mode != "messages" || !event.main_agent() || !event.message) co_return;
    co_await handle_message(*event.message, event.metadata, kMainNamespace);
}

Task<void> Turn::record_interrupts(const Value& interrupts) {
    if (!interrupts.is_array()) co_return;
    for (const auto& item : interrupts) {
        const std::string id = item.is_object() && item.contains("id") ? value_text(item["id"]) : "";
        const Value value = item.is_object() && item.contains("value") ? item["value"] : Value(nullptr);
        if (AskUserRequest::is_ask_user(value)) {
            std::optional<AskUserRequest> request;
            std::string why;
            try {
                request = AskUserRequest::from_value(value);
            } catch (const std::exception& e) {
                why = e.what();
            }
            if (!request) {
                log().warning(fmt::format("Invalid ask_user interrupt payload: {}", why));
                // An ask_user or approval interrupt whose payload is invalid ends the turn with an
                // AgentRuntimeError.
                throw AgentRuntimeError(why);
            }
            questions_.emplace_back(id, std::move(*request));
        } else {
            std::string why;
            auto request = validate_approval_request(value, &why);
            if (!request) throw AgentRuntimeError(why);
            approvals_.emplace_back(id, std::move(*request));
        }
        Value nothing = Value::object();
        // The input.required hook fires once per interrupt item.
        co_await hook("input.required", nothing);
    }
}

Task<void> Turn::handle_message(const Message& m, const Value& metadata, const std::string& ns) {
    // The conversation summarizer's own model call is never shown.
    if (metadata.is_object() && metadata.contains("vu_source") && metadata["vu_source"] == "summarization") {
        if (!summarizing_) {
            summarizing_ = true;
            co_await spinner(SpinnerStatus::Offloading);
        }
        co_return;
    }
    if (summarizing_) co_await finish_summarization();

    if (m.type == MessageType::Human) {
        // A human message with text first flushes the pending reply, so the reply is shown before
        // anything that follows.
        if (!m.text().empty() && has_pending_text(ns)) co_await flush(ns);
        co_return;
    }
    if (m.type == MessageType::Tool) {
        co_await handle_tool_result(m, ns);
        co_return;
    }
    if (m.type != MessageType::Ai) co_return;
    ++delivery_;

    if (m.usage_metadata.is_object() && !m.usage_metadata.empty()) record_usage(m.usage_metadata);

    // A streamed piece's blocks are its content, read in place (a reply
    // streams in many thousands of pieces).
    const bool as_is = m.chunk && m.content.is_array() &&
                       std::all_of(m.content.begin(), m.content.end(), [](const Value& b) { return b.is_object(); });
    const Value copied = as_is ? Value() : m.content_blocks();
    const Value& blocks = as_is ? m.content : copied;
    if (blocks.is_array()) {
        for (const auto& block : blocks) {
            if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) continue;
            const std::string& type = block["type"].get_ref<const std::string&>();
            if (type == "text") {
                if (block.contains("text") && block["text"].is_string() && !block["text"].get_ref<const std::string&>().empty())
                    co_await handle_text(block["text"].get_ref<const std::string&>(), ns);
            } else if (type == "tool_call" || type == "tool_call_chunk") {
                co_await handle_tool_block(block, ns);
            }
        }
    }
    // The last chunk closes the reply, and erasing its slot makes the next text open a new entry.
    if (m.last_chunk && has_pending_text(ns)) {
        co_await flush(ns);
        assistants_.erase(ns);
    }
}

Task<void> Turn::handle_tool_result(const Message& m, const std::string& ns) {
    const std::string rendered = format_tool_message_content(m.content);
    std::optional<FileOperationRecord> record;
    // A tracked file operation is completed off the loop, and the resulting record may carry a
    // diff to show.
    if (tracker_ && tracker_->is_active(m.tool_call_id)) {
        // The file is read and diffed off the loop.
        Message answer;
        answer.type = MessageType::Tool;
        answer.tool_call_id = m.tool_call_id;
        answer.status = m.status;
        answer.content = m.content;
        auto complete = [tracker = tracker_, answer = std::move(answer)] { return tracker->complete_with_message(answer); };
        auto completing = termui::to_thread(std::move(complete));
        record = co_await completing;
    }
    // An empty status counts as success.
    const bool success = m.status.empty() || m.status == "success";
    if (auto pending = adapter_.take_pending_tool(m.tool_call_id); pending && pending->entry) {
        if (success) pending->entry->set_success(rendered);
        else pending->entry->set_error(rendered.empty() ? "Error" : rendered);
    }
    if (!success) {
        Value names = Value::array();
        names.push_back(m.name);
        Value payload = tool_names_payload(std::move(names));
        co_await hook("tool.error", payload);
    }
    // The spinner returns to Thinking only when no tool call is still pending.
    if (adapter_.current_tool_messages.empty()) co_await spinner(SpinnerStatus::Thinking);
    if (record) {
        // Pending text is flushed first, so the diff appears below the reply that came before it.
        if (has_pending_text(ns)) co_await flush(ns);
        if (record->diff) {
            TranscriptWidget diff{Kind::Diff, {}, {}, {}, Value::object(), *record->diff, record->display_path};
            co_await mount(diff);
        }
    }
}

void Turn::record_usage(const Value& usage) {
    // Input plus output tokens are preferred and the total is used only when both are 0. captured_
    // keeps the largest figure, e.g. 1200+300 and then 1800+50 leave 1850.
    const int64_t in = usage_figure(usage, "input_tokens");
    const int64_t out = usage_figure(usage, "output_tokens");
    const int64_t total = usage_figure(usage, "total_tokens");
    const std::string model = active_model_name();
    if (in != 0 || out != 0) {
        stats_->record_request(model, in, out);
        captured_ = std::max(captured_, in + out);
    } else if (total != 0) {
        stats_->record_request(model, total, 0);
        captured_ = std::max(captured_, total);
    }
}

Task<void> Turn::handle_text(const std::string& text, const std::string& ns) {
    // pending_text_ holds the text until it is flushed, while the slot's text keeps everything
    // given to the entry, for sync_message_content.
    pending_text_[ns] += text;
    auto it = assistants_.find(ns);
    // The first text of a reply hides the spinner, marks the new id active and mounts a streaming
    // entry. If the mounted entry is not an AssistantEntry, the text is still kept in the slot.
    if (it == assistants_.end()) {
        co_await spinner(std::nullopt);
        std::string id = new_assistant_id();
        set_active(id);
        TranscriptWidget reply{Kind::Assistant, id};
        auto mounted = co_await mount(reply);
        auto entry = std::dynamic_pointer_cast<AssistantEntry>(mounted);
        it = assistants_.emplace(ns, AssistantSlot{std::move(id), std::move(entry), {}}).first;
    }
    it->second.text += text;
    if (it->second.entry) co_await it->second.entry->append_content(text);
}

Task<void> Turn::handle_tool_block(const Value& block, const std::string& ns) {
    // Returns a call only once its arguments are complete; until then the block only adds to its
    // buffer.
    std::optional<ToolCallBuffers::Ready> call = buffers_.add(block, delivery_);
    if (!call) co_return;
    if (has_pending_text(ns)) {
        co_await flush(ns);
        assistants_.erase(ns);  // text after the call opens a new reply entry
    }
    // A call with no id, or one whose id is already shown, is not shown again.
    if (!call->id || !shown_ids_.insert(*call->id).second) co_return;
    auto args = std::make_shared<const Value>(std::move(call->args));
    // The arguments are shared between the tracker and the pending entry instead of being copied.
    if (tracker_) tracker_->start_operation(call->name, args, *call->id);
    co_await spinner(std::nullopt);
    TranscriptWidget shown{Kind::ToolCall, {}, {}, call->name, *args};
    auto mounted = co_await mount(shown);
    auto entry = std::dynamic_pointer_cast<ToolCallEntry>(mounted);
    // The pending call is registered here; handle_tool_result and resolve_ask_user take it out
    // again by its id.
    adapter_.current_tool_messages.push_back(
        PendingToolCall{*call->id, call->name, std::move(args), std::move(entry)});
}

Task<void> Turn::finish_summarization() {
    summarizing_ = false;
    try {
        TranscriptWidget notice{Kind::Summarization};
        co_await mount(notice);
    } catch (const std::exception& e) {
        log().warning(fmt::format("Failed to mount the summarization notice: {}", e.what()));
    }
    if (adapter_.current_tool_messages.empty()) co_await spinner(SpinnerStatus::Thinking);
}

Task<void> Turn::flush(const std::string& ns) {
    // The pending text is taken and emptied, and text that is only whitespace shows nothing.
    std::string text = std::exchange(pending_text_[ns], std::string());
    if (is_blank(text)) co_return;
    auto it = assistants_.find(ns);
    // Without a slot for the namespace, the whole text is mounted at once as a finished entry; an
    // existing streaming entry is only told that its stream has ended.
    if (it == assistants_.end()) {
        std::string id = new_assistant_id();
        TranscriptWidget reply{Kind::Assistant, id, text};
        auto mounted = co_await mount(reply);
        auto entry = std::dynamic_pointer_cast<AssistantEntry>(mounted);
        if (entry) co_await entry->write_initial_content();
        it = assistants_.emplace(ns, AssistantSlot{std::move(id), std::move(entry), std::move(text)}).first;
    } else if (it->second.entry) {
        co_await it->second.entry->stop_stream();
    }
    // The application gets the reply's full text under its id.
    if (adapter_.sync_message_content) adapter_.sync_message_content(it->second.id, it->second.text);
    set_active(std::nullopt);
}

Task<void> Turn::end_of_pass() {
    if (summarizing_) co_await finish_summarization();
    std::vector<std::string> namespaces;
    // The keys are gathered first, so the map is not iterated across the awaits inside flush.
    for (const auto& [ns, text] : pending_text_) namespaces.push_back(ns);
    for (const auto& ns : namespaces) co_await flush(ns);
    pending_text_.clear();
    assistants_.clear();
}

// ---- interrupts ---------------------------------------------------------------

Task<void> Turn::resolve_ask_user(Value& resume, bool& rejected) {
    for (const auto& [id, request] : questions_) {
        const size_t n = request.questions.size();
        // With no prompt callback, the question is answered with an error resume, which does not
        // count as a refusal.
        if (!adapter_.request_ask_user) {
            log().warning("ask_user interrupt received but this UI has no question prompt");
            resume[id] = ask_user_error_resume("ask_user not supported by this UI", n);
            continue;
        }
        co_await spinner(std::nullopt);
        // This default holds if the callback gives no future; a later failure replaces it with its
        // own message.
        Value result = Value{{"type", "error"}, {"error", "ask_user callback returned no response"}};
        std::optional<termui::OnceFuture<Value>> future;
        try {
            future = co_await adapter_.request_ask_user(request.questions);
        } catch (const std::exception& e) {
            log().warning(fmt::format("Failed to display the ask_user prompt: {}", e.what()));
            result = Value{{"type", "error"}, {"error", "failed to display ask_user prompt"}};
        }
        if (future) {
            try {
                Value got = co_await *future;
                result = got.is_object() ? std::move(got)
                                         : Value{{"type", "error"}, {"error", "invalid ask_user widget result"}};
            } catch (const std::exception& e) {
                log().warning(fmt::format("Failed to receive the ask_user response: {}", e.what()));
                result = Value{{"type", "error"}, {"error", "failed to receive ask_user response"}};
            }
        }
        // Only "answered" with an array of answers goes through unrefused; invalid answers,
        // "cancelled", and any other result set `rejected`.
        const std::string type = result.contains("type") && result["type"].is_string() ? result["type"].get<std::string>() : "";
        if (type == "answered") {
            const Value answers = result.contains("answers") ? result["answers"] : Value(nullptr);
            if (answers.is_array()) {
                resume[id] = Value{{"answers", answers}};
                // The ask_user tool's pending entry is closed as answered.
                if (auto pending = adapter_.take_pending_tool(request.tool_call_id); pending && pending->entry)
                    pending->entry->set_success("User answered");
            } else {
                resume[id] = ask_user_error_resume("invalid ask_user answers payload", n);
                rejected = true;
            }
        } else if (type == "cancelled") {
            resume[id] = ask_user_cancelled_resume(n);
            rejected = true;
        } else {
            std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "";
            resume[id] = ask_user_error_resume(error.empty() ? "ask_user interaction failed" : error, n);
            rejected = true;
        }
    }
}

void Turn::set_pending_running() {
    for (auto& p : adapter_.current_tool_messages)
        if (p.entry) p.entry->set_running();
}

void Turn::reject_pending() {
    for (auto& p : adapter_.current_tool_messages)
        if (p.entry) p.entry->set_rejected();
    adapter_.current_tool_messages.clear();
}

void Turn::cancel_pending() {
    for (auto& p : adapter_.current_tool_messages)
        if (p.entry) p.entry->set_cancelled();
    adapter_.current_tool_messages.clear();
}

Task<void> Turn::resolve_approvals(Value& resume, bool& rejected) {
    for (const auto& [id, request] : approvals_) {
        const size_t n = request.action_requests.size();
        // After a refusal in this turn, the remaining requests are rejected without being shown,
        // one decision per action.
        if (rejected) {
            // Not shown after a refusal; the resume map must still answer it.
            resume[id] = decisions_of("reject", n);
            continue;
        }
        // With auto-approve, the prompt and the permission.request hook are skipped.
        if (session_.auto_approve) {
            resume[id] = decisions_of("approve", n);
            set_pending_running();
            continue;
        }
        Value names = Value::array();
        for (const auto& a : request.action_requests) names.push_back(a.name);
        Value payload = tool_names_payload(std::move(names));
        co_await hook("permission.request", payload);
        termui::OnceFuture<Value> future = co_await adapter_.request_approval(request.action_requests, assistant_id_);
        const Value record = co_await future;

        std::string type;
        // A record that is not an object leaves type empty and falls through to a rejection, like
        // any unexpected type.
        if (!record.is_object()) {
            log().warning(fmt::format("HITL decision was not a dict: {}", json_dumps(record)));
        } else {
            type = record.contains("type") ? value_text(record["type"]) : "";
            if (type != "approve" && type != "auto_approve_all" && type != "reject")
                log().warning(fmt::format("Unexpected HITL decision type: {}", type));
        }
        if (type == "auto_approve_all") {
            // The flag is kept in the session state, so later approvals in this turn and in later
            // turns of the session are granted without a prompt.
            session_.auto_approve = true;
            if (adapter_.on_auto_approve_enabled) adapter_.on_auto_approve_enabled();
        }
        if (type == "approve" || type == "auto_approve_all") {
            resume[id] = decisions_of("approve", n);
            set_pending_running();
            // Approved edit_file and write_file calls are marked in the tracker.
            for (const auto& a : request.action_requests)
                if ((a.name == "edit_file" || a.name == "write_file") && a.args.is_object() && tracker_)
                    tracker_->mark_hitl_approved(a.name, a.args);
        } else {
            resume[id] = decisions_of("reject", n);
            reject_pending();
            rejected = true;
        }
    }
}

// ---- tokens and the end -----------------------------------------------------------

Task<void> Turn::report_and_persist_tokens(bool shield, bool approximate) {
    // With a count, the display is updated and the count is persisted on a worker thread; shielded
    // in the cancel path, so the write is not cut short. With no count, the display is only shown
    // again.
    if (captured_ > 0) {
        if (adapter_.on_tokens_update) adapter_.on_tokens_update(captured_, approximate);
        auto write = [agent = &agent_, config = config_, count = captured_] {
            // The shield is held for the duration of the write.
            InterruptShield shield_signals;
            persist_context_tokens(*agent, config, count);
        };
        auto writing = termui::to_thread(write);
        if (shield) co_await termui::shielded(writing);
        else co_await writing;
    } else if (adapter_.on_tokens_show) {
        adapter_.on_tokens_show(approximate);
    }
}

Task<void> Turn::cancel_cleanup(std::shared_ptr<Turn> self) {
    Turn& t = *self;
    if (t.tracker_) t.tracker_->cancel();  // file reads still running end now
    t.set_active(std::nullopt);
    try {
        co_await t.spinner(std::nullopt);
    } catch (const std::exception& e) {
        log().warning(fmt::format("Failed to hide the spinner: {}", e.what()));
    }
    try {
        TranscriptWidget note{Kind::App, {}, TURN_INTERRUPTED_TEXT};
        co_await t.mount(note);
    } catch (const std::exception& e) {
        log().warning(fmt::format("Failed to mount the interruption notice: {}", e.what()));
    }

    // The interrupted-turn message: the partial reply and the calls shown.
    std::string text = trimmed(t.pending_text_.count("") ? t.pending_text_[""] : std::string());
    std::vector<ToolCall> calls;
    // Every call still pending goes into the saved message, minus those the checkpoint already
    // stores.
    for (const auto& p : t.adapter_.current_tool_messages) calls.push_back(ToolCall{p.id, p.name, *p.args});
    bool built = false;
    if (t.started_) {
        auto save = [self, text, calls]() mutable {
            InterruptShield shield_signals;
            // The run first stops (its model request and tool processes end)
            // and writes its checkpoint; the additions go after it.
            self->stop_pump();
            try {
                // Calls of a model step that finished are stored already; a
                // second copy would leave them without answers.
                StateSnapshot state = self->agent_.get_state(self->thread_id_);
                std::set<std::string> stored;
                for (const auto& m : state.values.messages())
                    for (const auto& c : m->tool_calls) stored.insert(c.id);
                std::erase_if(calls, [&](const ToolCall& c) { return stored.count(c.id) > 0; });
            } catch (const std::exception& e) {
                log().debug(fmt::format("Could not read the thread before saving the interruption: {}", e.what()));
            }
            // The result says whether an AI message was added; it makes the token report
            // approximate.
            const bool have_message = !text.empty() || !calls.empty();
            try {
                if (have_message) {
                    StateUpdate update;
                    update.messages.push_back(ai_message(text, calls));
                    self->agent_.update_state(self->thread_id_, update);
                }
                StateUpdate note;
                // The interruption note is added even when there is no partial message.
                note.messages.push_back(human_message(INTERRUPTED_STATE_TEXT));
                self->agent_.update_state(self->thread_id_, note);
            } catch (const std::exception& e) {
                log().warning(fmt::format("Failed to save interrupted state: {}", e.what()));
            }
            return have_message;
        };
        auto saving = termui::to_thread(std::move(save));
        built = co_await termui::shielded(saving);
    } else {
        // A turn that never started has nothing to save; only a running pass is stopped.
        auto stop = [self] { self->stop_pump(); };
        auto stopping = termui::to_thread(std::move(stop));
        co_await termui::shielded(stopping);
    }
    // Stopped with the turn, not refused: the model reads them as cancelled too.
    t.cancel_pending();
    t.store_wall_time();
    // Shielded, so the token count is persisted even though the turn was cancelled.
    co_await t.report_and_persist_tokens(true, built);
}

}  // namespace

// ---- adapter --------------------------------------------------------------------

TextualUIAdapter::TextualUIAdapter(MountMessage mount_message_, UpdateStatus update_status_,
                                   RequestApproval request_approval_, OnAutoApproveEnabled on_auto_approve_enabled_,
                                   SetSpinner set_spinner_, SetActiveMessage set_active_message_,
                                   SyncMessageContent sync_message_content_, RequestAskUser request_ask_user_)
    : mount_message(std::move(mount_message_)),
      update_status(std::move(update_status_)),
      request_approval(std::move(request_approval_)),
      on_auto_approve_enabled(std::move(on_auto_approve_enabled_)),
      set_spinner(std::move(set_spinner_)),
      set_active_message(std::move(set_active_message_)),
      sync_message_content(std::move(sync_message_content_)),
      request_ask_user(std::move(request_ask_user_)) {}

// Marks every pending call as failed with the given text, empties the list and clears the active
// message.
void TextualUIAdapter::finalize_pending_tools_with_error(const std::string& error) {
    for (auto& p : current_tool_messages)
        if (p.entry) p.entry->set_error(error);
    current_tool_messages.clear();
    if (set_active_message) set_active_message(std::nullopt);
}

// The returned pointer stays valid only until current_tool_messages is changed.
PendingToolCall* TextualUIAdapter::pending_tool(const std::string& id) {
    for (auto& p : current_tool_messages)
        if (p.id == id) return &p;
    return nullptr;
}

// Removes and returns the first call with that id, or nullopt when there is none.
std::optional<PendingToolCall> TextualUIAdapter::take_pending_tool(const std::string& id) {
    for (auto it = current_tool_messages.begin(); it != current_tool_messages.end(); ++it) {
        if (it->id != id) continue;
        PendingToolCall p = std::move(*it);
        current_tool_messages.erase(it);
        return p;
    }
    return std::nullopt;
}

// ---- tool-call buffers ------------------------------------------------------------

bool JsonCloseScanner::feed(std::string_view piece) {
    // Returns whether the text fed so far may now parse. The first byte after leading whitespace
    // picks the mode: container, string or scalar. For example, `{"a":` gives false, and `"}"}`
    // then gives true, because the brace inside the string is skipped and the last one brings
    // depth to 0.
    if (dead_) return false;
    // A scalar that parses does so within a few bytes ("-1", "true"); past
    // this length it never starts to.
    constexpr size_t kScalarLimit = 32;
    bool candidate = false;
    for (const char c : piece) {
        if (mode_ == Mode::Unknown) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            if (c == '{' || c == '[') mode_ = Mode::Container, depth_ = 1;
            else if (c == '"') mode_ = Mode::String, in_string_ = true;
            else mode_ = Mode::Scalar, scalar_bytes_ = 1;
            continue;
        }
        // Once the top-level value has closed, later bytes change nothing, and the function keeps
        // returning true until it is marked dead.
        if (closed_) break;  // what follows a closed value decides nothing more
        if (mode_ == Mode::Scalar) {
            ++scalar_bytes_;
            continue;
        }
        if (in_string_) {
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') {
                in_string_ = false;
                if (mode_ == Mode::String) closed_ = candidate = true;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) closed_ = candidate = true;
        }
    }
    // A scalar may parse at any point while it is at most 32 bytes long, so each fragment is
    // tried; beyond that length the function always returns false.
    if (mode_ == Mode::Scalar) return scalar_bytes_ <= kScalarLimit;
    return candidate || closed_;
}

// The buffer key prefers an integer index, then any other non-null index, then the block id, and
// finally a numbered "unknown-" key. For example, {index:0,name:"ls",args:"{\"p"} and then
// {index:0,args:"ath\":1}"} both go to "index:0", and the second one completes {"path":1}.
std::optional<ToolCallBuffers::Ready> ToolCallBuffers::add(const Value& block, std::optional<uint64_t> delivery) {
    auto text_of = [&](const char* key) -> std::string {
        return block.contains(key) && block[key].is_string() ? block[key].get<std::string>() : "";
    };
    const std::string block_id = text_of("id");
    std::string key;
    if (auto index = block.find("index"); index != block.end() && index->is_number_integer())
        key = "index:" + std::to_string(index->get<int64_t>());
    else if (index != block.end() && !index->is_null()) key = "index:" + value_text(*index);
    else if (!block_id.empty()) key = "id:" + block_id;
    else key = "unknown-" + std::to_string(buffers_.size());

    auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer& b) { return b.key == key; });
    if (it == buffers_.end()) {
        buffers_.push_back(Buffer{});
        it = std::prev(buffers_.end());
        it->key = key;
        it->args = Value(nullptr);
    }
    Buffer& b = *it;
    if (std::string name = text_of("name"); !name.empty()) b.name = std::move(name);
    if (!block_id.empty()) b.id = block_id;
    if (block.contains("args")) {
        const Value& a = block["args"];
        // A whole object of arguments replaces any streamed text and resets all text state.
        if (a.is_object()) {
            b.args = a;
            b.args_text = false;
            b.joined.clear();
            b.last_fragment.clear();
            b.last_delivery.reset();
            b.scanner.reset();
            b.may_parse = false;
        } else if (a.is_string()) {
            const std::string& fragment = a.get_ref<const std::string&>();
            // A message may carry the same block twice (in its content and
            // its chunk list); a new message's equal fragment is new text
            // ("echo " "000" "000").
            const bool repeat = delivery && b.last_delivery == delivery && fragment == b.last_fragment;
            if (!fragment.empty() && !repeat) {
                b.last_fragment = fragment;
                b.last_delivery = delivery;
                b.joined += fragment;
                b.args_text = true;
                // While arguments stream as text, args is null, so the text is the only source of
                // the arguments.
                b.args = Value(nullptr);
                if (b.scanner.feed(fragment)) b.may_parse = true;
            }
        } else if (!a.is_null()) {
            b.args = a;
            b.args_text = false;
        }
    }
    // A call is never returned before its name is known.
    if (b.name.empty()) return std::nullopt;
    Value parsed;
    if (b.args_text) {
        if (b.joined.empty() || !b.may_parse) return std::nullopt;
        // may_parse is consumed, so the next attempt needs a new fragment that the scanner
        // accepts.
        b.may_parse = false;
        parsed = Value::parse(b.joined, nullptr, false);
        if (parsed.is_discarded()) {
            // A closed container or string that does not parse never will.
            b.scanner.mark_dead_if_closed();
            return std::nullopt;
        }
    } else if (b.args.is_null()) {
        return std::nullopt;
    } else {
        parsed = b.args;
    }
    // Arguments that are not an object are wrapped, e.g. 5 becomes {"value":5}.
    if (!parsed.is_object()) parsed = Value{{"value", std::move(parsed)}};
    Ready ready{b.name, b.id.empty() ? std::nullopt : std::optional<std::string>(b.id), std::move(parsed)};
    // The buffer is dropped once ready, so a later block with the same key starts a new buffer.
    buffers_.erase(it);
    return ready;
}

// ---- free functions -----------------------------------------------------------------

std::string build_referenced_input(const std::string& text, const std::vector<std::string>& files) {
    std::vector<std::string> sections;
    sections.reserve(files.size());
    for (const auto& f : files) {
        std::string error;
        // Each file adds a section even when it could not be read, in which case the section
        // itself carries the error.
        sections.push_back(format_referenced_file(f, /*require_utf8=*/true, &error));
        // The model is told in the section; the user is told here.
        if (!error.empty()) console_print(Line{{"Warning: File not sent (" + error + "): " + f, "yellow"}});
    }
    return with_referenced_files(text, sections);
}

// Failures are logged and not thrown, so a turn never fails because of its token count.
void persist_context_tokens(const AgentRunner& agent, const Value& config, int64_t tokens) {
    try {
        RunConfig rc = RunConfig::from_value(config);
        StateUpdate update;
        update.channels = TokenState::update(tokens);
        agent.update_state(rc.thread_id, update);
    } catch (const std::exception& e) {
        log().warning(fmt::format("Failed to persist _context_tokens={}; token count may be stale on resume", tokens));
        log().debug(fmt::format("persist failure: {}", e.what()));
    }
}

Task<SessionStats> execute_task_textual(std::string user_input, const AgentRunner& agent,
                                        std::optional<std::string> assistant_id, TextualSessionState& session_state,
                                        TextualUIAdapter& adapter, BackendPtr backend, MediaTracker* image_tracker,
                                        std::optional<CLIContext> context, TurnOptions options) {
    // The loop is taken before anything else, so the clean-up can still be started on it after the
    // turn is cancelled.
    termui::EventLoop* loop = co_await CurrentLoop{};
    auto turn = std::make_shared<Turn>(agent, std::move(assistant_id), session_state, adapter, std::move(backend),
                                       image_tracker, std::move(context), std::move(options));
    bool cancelled = false;
    std::exception_ptr failure;
    try {
        co_await turn->run(std::move(user_input));
    } catch (const termui::Cancelled&) {
        cancelled = true;
    } catch (const InterruptedError&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (cancelled) {
        // The clean-up awaits the application's callbacks, which a cancelled
        // worker cannot: it runs as a worker of its own, awaited shielded.
        termui::OnceFuture<void> done;
        // settle_when_done always resolves done, so this shielded await ends even when the
        // clean-up fails.
        termui::run_worker(*loop, settle_when_done(Turn::cancel_cleanup(turn), done), "vxdiag-turn-cleanup");
        co_await termui::shielded(done);
        co_return turn->stats();
    }
    if (failure) {
        // On a failure, a pass that is still running is stopped on a worker thread before the
        // error is rethrown, so the reading thread has ended when the exception leaves.
        if (turn->has_pump()) {
            auto stop = [turn] { turn->stop_pump(); };
            auto stopping = termui::to_thread(std::move(stop));
            co_await termui::shielded(stopping);
        }
        std::rethrow_exception(failure);
    }
    co_return turn->stats();
}

}  // namespace vxdiag::agent
