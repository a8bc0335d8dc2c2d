#pragma once
// The full-screen chat application of `vxdiag agent` and `zorvane`: the
// transcript, the chat input and the status bar on one screen; start-up that
// draws the first frame at once and does everything slow afterwards; the
// submissions, the queue of what is typed while a turn runs, the turns
// themselves, and the exit that folds in the statistics and runs the
// "session.end" hooks.
//
//   ZorvaneAppOptions o;  o.agent = &graph;  o.assistant_id = "vxdiag";
//   AppResult r = run_textual_app(std::move(o));  // until /quit or a hang-up
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/termui/app.hpp"
#include "common/termui/worker.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/skills/skill_loader.hpp"
#include "handler/agent/tui/app_support.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/input_parsing.hpp"
#include "handler/agent/tui/message_store.hpp"
#include "handler/agent/tui/session_state.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/thread_selector.hpp"

namespace vxdiag::agent {

class ChatInput;
class StatusBar;
class WelcomeBanner;
class LoadingWidget;
class TextualUIAdapter;
class ApprovalMenu;
class PromptKeys;
class ShellSessions;

// Everything the application is started with (the named inputs of a run).
struct ZorvaneAppOptions {
    const AgentRunner* agent = nullptr;
    std::string assistant_id = "agent";
    BackendPtr backend;
    bool auto_approve = false;
    std::optional<std::string> cwd;
    std::optional<std::string> thread_id;
    // "__MOST_RECENT__" or a thread id.
    std::optional<std::string> resume_thread;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> initial_skill;
    int mcp_tool_count = 0;
    std::optional<Value> profile_override;
    // The cluster switch of /use: (success, message) for a cluster name.
    std::function<std::pair<bool, std::string>(const std::string&)> use_cluster;
    std::function<std::string()> current_cluster_info;
    // Server mode (the standalone entry): the graph runs in a server that
    // the application starts after its first frame, on a worker thread.
    // `start_server` returns the graph's client and keeps the server alive
    // through `keep` (dropping it stops the server); a failure throws.
    struct StartedGraphServer {
        std::shared_ptr<const AgentRunner> agent;
        std::shared_ptr<void> keep;
    };
    std::function<StartedGraphServer()> start_server;
    // The toolkit's options (clock, executor and theme for tests).
    termui::AppOptions toolkit;
    // Slash and shell commands (app_commands.cpp): a "!" command's time
    // limit and the wait between SIGTERM and SIGKILL when it is stopped, and
    // that wait when the chat ends.
    double shell_timeout_seconds = 60;
    double shell_stop_grace_seconds = 5;
    double shell_quit_grace_seconds = 1;
};

// A thread's conversation as transcript records, with its last known
// context size (0: unknown).
struct ThreadHistoryPayload {
    std::vector<transcript::MessageData> messages;
    int64_t context_tokens = 0;
};

// The stored conversation as transcript records: prompts, replies, skill
// invocations and tool calls with their results; a call that never got a
// result shows as rejected, and notes the program wrote for the model are
// left out.
std::vector<transcript::MessageData> convert_messages_to_data(const std::vector<MessagePtr>& messages);

// A submission that waits while the application is busy.
struct QueuedMessage {
    std::string text;  // with its mode prefix
    std::string mode;  // "normal", "shell" or "command"
};

// An operation chosen while busy, run once the busy state ends.
struct DeferredAction {
    std::string kind;  // "model_switch", "thread_switch" or "chat_output"
    std::function<termui::Task<void>()> execute;
};

class ZorvaneApp : public ThemedApp, public TranscriptHost, public ThreadSelectorHost {
public:
    explicit ZorvaneApp(ZorvaneAppOptions options);
    ~ZorvaneApp() override;

    // Ends the session: in-flight statistics folded in once, the queue
    // dropped, running work cancelled (a running turn stores its partial
    // reply and the interruption note first, for at most
    // EXIT_SAVE_LIMIT_SECONDS), "session.end" hooks run to their end, the
    // status bar saying what the end waits for. Asked again meanwhile, it
    // cuts the waits short.
    void exit(int return_code = 0, std::string message = {});
    static constexpr double EXIT_SAVE_LIMIT_SECONDS = 10.0;

    const std::optional<std::string>& thread_id() const { return vu_thread_id_; }
    const SessionStats& session_stats() const { return session_stats_; }
    const std::string& assistant_id() const { return assistant_id_; }
    TextualSessionState* session_state() const { return session_state_.get(); }
    bool agent_running() const { return agent_running_; }
    size_t pending_count() const { return pending_messages_.size(); }
    const std::vector<ExtendedSkillMetadata>& discovered_skills() const { return discovered_skills_; }
    transcript::MessageStore& message_store() override { return message_store_; }
    MediaTracker& image_tracker() { return image_tracker_; }

    // The router (also used by the queue drain).
    termui::Task<void> process_message(std::string text, std::string mode);
    // Starts a turn for a prompt whose entry is already in the transcript.
    void send_to_agent(std::string prompt, Value message_kwargs = Value::object());
    // Mounts a widget at the end of the transcript (before the queued
    // placeholders and the spinner).
    termui::Widget* mount_message(std::unique_ptr<termui::Widget> widget);
    void defer_action(DeferredAction action);
    void pop_last_queued_message();
    void discard_queue();
    void cancel_worker(termui::Worker worker);
    // Plain-text toasts (outside text is never markup).
    void notify_plain(std::string text, termui::Severity severity, double timeout);

    // ---- transcript window and history (app_transcript.cpp) ----
    // Empties the store and the transcript (the queued placeholders stay:
    // their prompts are still waiting).
    void clear_messages();
    // Shows a thread's stored conversation (the given thread, else the
    // current one): its last entries mounted, the rest kept as records.
    termui::Task<void> load_thread_history(std::optional<std::string> thread_id = std::nullopt,
                                           std::optional<ThreadHistoryPayload> preloaded = std::nullopt);
    termui::Task<ThreadHistoryPayload> fetch_thread_history_data(std::string thread_id);
    // The thread's state channels ("messages" in their stored form); empty
    // without an agent.
    Value get_thread_state_values(const std::string& thread_id);

    // Slash commands (the whole text, "/" included) and "!" commands (the
    // text after the "!"): app_commands.cpp.
    termui::Task<void> handle_command(std::string text);
    termui::Task<void> handle_shell_command(std::string command);

    // The screens and the editor that commands and keys open: app_screens.cpp.
    termui::Task<void> open_thread_selector();
    termui::Task<void> open_model_selector(std::string args);
    termui::Task<void> open_theme_selector();
    termui::Task<void> open_notification_settings();
    termui::Task<void> open_mcp_viewer();
    termui::Task<void> open_external_editor();

    // ---- slash and shell commands (app_commands.cpp) ----
    // Stops a running "!" command: SIGTERM to its process group, the grace
    // period, SIGKILL (the key bindings' cancellation uses it too).
    void kill_shell_process();
    // Esc / Ctrl+C on a running "!" command: the queue and the deferred
    // actions are dropped and the command is stopped ("Command interrupted").
    void interrupt_shell_command();
    bool shell_running() const { return shell_running_; }
    // A skill by name: its entry in the transcript and a turn with its
    // instructions. `command_text`, when given, is echoed with errors.
    termui::Task<void> invoke_skill(std::string name, std::string args,
                                    std::optional<std::string> command_text = std::nullopt);

    // ---- key bindings and the screens' results (app_bindings.cpp, app_screens.cpp) ----
    // Registers the application's key bindings (once, from on_mount).
    void install_bindings();
    void action_interrupt();
    void action_quit_or_interrupt();
    void action_quit_app();
    void action_toggle_auto_approve();
    void action_toggle_tool_output();
    void action_open_editor();
    bool action_approval_up();
    bool action_approval_down();
    bool action_approval_select();
    bool action_approval_yes();
    bool action_approval_auto();
    bool action_approval_no();
    bool quit_pending() const { return quit_pending_; }
    bool auto_approve() const { return auto_approve_; }
    // The thread browser's Ctrl+D with no rows.
    void exit_application() override { exit(); }
    // Switches the conversation to a stored thread (rolled back when loading fails).
    termui::Task<void> resume_thread(std::string thread_id);
    termui::Task<void> switch_model(std::string spec, std::optional<Value> params);
    termui::Task<void> set_default_model(std::string spec);
    termui::Task<void> clear_default_model_setting();

protected:
    void on_mount() override;
    void on_signal(int signo) override;
    void on_event(const termui::Event& event) override;

private:
    termui::Task<void> startup_chain();
    void post_paint_init();
    void resolve_resume_intent_now();
    termui::Task<void> session_init();
    termui::Task<void> skill_discovery();
    termui::Task<void> warm_model_caches();
    termui::Task<void> warm_thread_cache();
    termui::Task<void> on_submitted(std::string value, std::string mode);
    // Key bindings (app_bindings.cpp).
    void arm_quit_pending(const std::string& shortcut);
    bool has_text_selection() const;
    bool is_input_focused() const;
    bool approval_keys_blocked();
    bool menu_pending() const;
    ApprovalMenu* pending_approval() const;
    ApprovalMenu* answerable_approval() const;
    // An approval key while the menu does not have the focus: through the
    // menu's gate, then its action.
    bool approval_key(std::string_view name);
    void reject_pending_approval();
    bool cancel_pending_question();
    void copy_selection();
    std::optional<termui::TimerId> quit_timer_;
    bool model_switching_ = false;
    std::optional<std::string> model_override_;
    std::optional<Value> model_params_override_;
    termui::Task<void> handle_user_message(std::string text);
    termui::Task<void> run_agent_task(std::string prompt, Value message_kwargs);
    void cleanup_agent_task();
    // The end of a busy spell (a turn, a "!" command): deferred actions, then the queue.
    void run_after_busy(const std::string& group);
    termui::Task<void> run_deferred_actions();
    // Takes the oldest queued message and routes it, unless something runs,
    // a clean-up's drain is still to come or another message is being routed.
    void process_next_from_queue();
    // Routes one message (queued: from the queue) with the drain marked
    // running, then drains on.
    termui::Task<void> route_one(QueuedMessage msg, bool queued);
    // A submission may start at once: nothing runs, no clean-up's drain is
    // pending, nothing is being routed and nothing waits in the queue.
    bool may_route_now() const;
    // Submissions in typed order while their "user.prompt" hooks run; each
    // is admitted (routed or queued) once it and all before it are hooked.
    struct Intake {
        QueuedMessage msg;
        bool hooked = false;
    };
    std::deque<std::shared_ptr<Intake>> intake_;
    void admit_hooked();
    void admit(QueuedMessage msg);
    // Clean-ups whose deferred actions and drain have not run yet.
    int after_busy_pending_ = 0;
    bool busy() const { return agent_running_ || shell_running_ || starting(); }
    // The agent is not ready yet: the session state is being made, or the
    // server starts. Submissions wait in the queue meanwhile.
    bool starting() const { return connecting_ || starting_; }
    termui::Task<void> server_startup();
    // Once nothing of the start is pending: the start-up submission, the
    // deferred actions and what was queued meanwhile.
    termui::Task<void> on_start_settled();
    // The history of a resumed thread at once; a start-up prompt or skill
    // is kept for on_start_settled, which runs it.
    void schedule_startup_submission();
    void run_startup_submission();
    bool startup_submission_pending_ = false;
    void make_adapter();
    termui::Task<void> set_spinner(std::optional<SpinnerStatus> status);
    // Shows the current thread's earlier messages (the start-up load).
    void load_history();
    // Approval and question prompts of a turn.
    bool is_user_typing();
    void scroll_into_view(termui::Widget* w);
    termui::Task<termui::OnceFuture<Value>> request_approval_menu(std::vector<ActionRequest> requests,
                                                                  std::optional<std::string> assistant_id);
    void mount_approval_widget(std::unique_ptr<ApprovalMenu> menu, termui::OnceFuture<Value> future);
    // A prompt's key gate: its sink is the input box, and it learns when
    // the user last typed there (again when a deferred approval shows).
    void connect_prompt_keys(PromptKeys& keys);
    void note_typing_to(PromptKeys& keys);
    // A key a prompt hands on to the input box (PromptKeys): text is added,
    // Backspace takes the last character off, and both count as typing;
    // Enter sends the line.
    void type_into_input(const termui::Key& key);
    // The chat's line was sent (its Enter, in the box or handed on by a
    // prompt): the typing ended with it, for the approval's deferral and for
    // the prompts' key gates, which take the next key by the rules of an
    // empty box.
    void line_sent();
    termui::Task<void> deferred_show_approval(termui::OnceFuture<Value> future);
    void on_approval_decided();
    termui::Task<std::optional<termui::OnceFuture<Value>>> request_ask_user_menu(std::vector<Question> questions);
    void on_ask_user_done();
    // A small window: below SHORT_WINDOW_ROWS the blank rows around the chat
    // go, and a prompt's core (what it asks, its choices) is kept in view,
    // or, when even that does not fit, a plain line says the window is too
    // small in the chat's place.
    void fit_window();
    void apply_short_window();
    // A prompt answered or cancelled: the window as before it, and an Enter
    // right after it is the prompt's (ENTER_AFTER_ANSWER_SECONDS), as is a
    // lone key of `keys` (the letters and digits it answered or moved with)
    // pressed again within KEY_AFTER_ANSWER_SECONDS (the first key after it),
    // until a next prompt takes keys.
    void prompt_closed(std::string keys);
    // Whether `key` is taken as a repeat of the closed prompt's answer (held
    // or dropped here); a held key goes to the input box first when a word
    // follows it.
    bool key_after_answer(const termui::Key& key);
    // A prompt drawn after the last one closed takes keys (its reaction time
    // is over): the closed prompt's guards end.
    bool next_prompt_takes_keys();
    termui::Widget* prompt_on_screen() const;
    termui::Task<void> fit_prompt();
    void show_chat_again();
    // ---- transcript window (app_transcript.cpp) ----
    void setup_transcript();
    termui::Widget* mount_before_queued(termui::Widget* container, std::unique_ptr<termui::Widget> widget);
    void prune_old_messages();
    void on_chat_scrolled_up(int offset);
    void hydrate_messages_above();
    termui::Widget* entry_widget(std::string_view id) const;
    termui::Task<void> link_resumed_note(termui::Widget* note, std::string thread_id);
    bool hydration_scheduled_ = false;
    friend struct ZorvaneAppTestAccess;

    ZorvaneAppOptions options_;
    const AgentRunner* agent_;
    std::string assistant_id_;
    BackendPtr backend_;
    bool auto_approve_;
    std::string cwd_;
    std::optional<std::string> vu_thread_id_;
    std::optional<std::string> resume_thread_intent_;

    StatusBar* status_bar_ = nullptr;
    ChatInput* chat_input_ = nullptr;
    WelcomeBanner* banner_ = nullptr;
    termui::Static* prompt_too_small_ = nullptr;
    termui::Widget* messages_ = nullptr;
    termui::Ref<LoadingWidget> loading_widget_;

    bool quit_pending_ = false;
    std::unique_ptr<TextualSessionState> session_state_;
    std::unique_ptr<TextualUIAdapter> ui_adapter_;
    termui::Worker agent_worker_;
    bool agent_running_ = false;
    termui::Worker shell_worker_;
    bool shell_running_ = false;
    int64_t context_tokens_ = 0;
    bool tokens_approximate_ = false;
    // When text or Backspace last went to the input box, taken as the key is
    // dispatched (a Typing message may arrive after a submission it came
    // before): the approval's deferral waits for a pause after it, and the
    // prompts' key gate is told (last_input_key_at_). A sent line clears
    // both.
    std::optional<termui::TimePoint> last_typed_at_;
    std::optional<termui::TimePoint> last_input_key_at_;
    // When a prompt last closed, until the next key (a held repeat aside).
    std::optional<termui::TimePoint> prompt_closed_at_;
    std::string closed_prompt_keys_;
    // A key of the closed prompt pressed again, on hold for LONE_KEY_SECONDS.
    std::optional<termui::Key> repeated_key_;
    uint64_t repeated_key_serial_ = 0;
    // The prompt on screen needs the short window's rows at any height.
    bool prompt_needs_rows_ = false;
    SessionStats session_stats_;
    std::shared_ptr<SessionStats> inflight_turn_stats_;
    termui::TimePoint inflight_turn_start_{};
    std::deque<QueuedMessage> pending_messages_;
    std::deque<termui::Widget*> queued_widgets_;
    bool processing_pending_ = false;
    bool thread_switching_ = false;
    std::vector<DeferredAction> deferred_actions_;
    transcript::MessageStore message_store_;
    std::vector<ExtendedSkillMetadata> discovered_skills_;
    std::vector<std::string> skill_allowed_roots_;
    MediaTracker image_tracker_;
    bool exited_ = false;
    // The end's steps (exit): waiting for the cancelled turn to store its
    // interrupted state, then the "session.end" hooks, then the toolkit's exit.
    enum class ExitPhase { running, saving_turn, hooks, done };
    ExitPhase exit_phase_ = ExitPhase::running;
    int exit_code_ = 0;
    std::string exit_message_;
    std::optional<termui::TimerId> exit_wait_timer_;
    void run_exit_hooks();
    void finish_exit();
    termui::Ref<termui::Widget> pending_approval_widget_;
    std::unique_ptr<ApprovalMenu> pending_approval_owned_;  // made while the user types, not yet shown
    termui::Ref<termui::Widget> approval_placeholder_;
    termui::Ref<termui::Widget> pending_ask_user_widget_;
    bool connecting_ = false;
    bool starting_ = true;  // until the session state is made (or failed)
    std::optional<std::string> session_init_error_;
    // Slash and shell commands (app_commands.cpp).
    termui::Task<void> run_shell_task(std::string command);
    void cleanup_shell_task(bool interrupted);
    termui::Task<void> handle_skill_command(std::string text);
    termui::Task<void> open_url_command(std::string text, std::string cmd);
    termui::Task<void> handle_trace_command(std::string text);
    void show_link_output(const std::string& text, const std::string& url);
    termui::Task<void> handle_offload();
    termui::Task<void> handle_use_command(std::string text, std::string args);
    termui::Task<void> handle_reload();
    termui::Task<void> handle_tokens();
    void handle_clear();
    void reanchor();
    // Shows `text` when `done` is still false a moment later.
    void announce_stop_wait(std::function<bool()> done, std::string text);
    // The chat's end: every "!" command's session gets SIGTERM (a note says
    // so); once the terminal is back, finish_shell_sessions waits out the
    // short grace (saying so on standard error when it is not over at once)
    // and ends what is left with SIGKILL.
    void end_shell_sessions();
    void finish_shell_sessions();
    std::shared_ptr<std::stop_source> shell_stop_;
    // The sessions of "!" commands, with the background processes they left.
    std::shared_ptr<ShellSessions> shell_sessions_;
    std::optional<std::string> server_startup_error_;
    ZorvaneAppOptions::StartedGraphServer server_;

    friend AppResult run_textual_app(ZorvaneAppOptions options);
};

// Runs the application on this process's terminal until it exits.
// SIGHUP ends it with return code 1 and "Terminal connection lost (SIGHUP)".
// Throws termui::TerminalError when standard input or output is no terminal.
AppResult run_textual_app(ZorvaneAppOptions options);

// The text of a run that cannot take the terminal.
inline constexpr const char* NEEDS_TERMINAL_TEXT =
    "The interactive assistant needs a terminal; use -n to ask one question.";
// The text of a terminal that cannot show the full-screen chat.
inline constexpr const char* DUMB_TERMINAL_TEXT =
    "The interactive assistant cannot run without a terminal type that moves the cursor (TERM is unset, empty or "
    "dumb); use -n \"TASK\" to ask one question, or set TERM to your terminal's type.";

// Why this process cannot run the full-screen chat (standard input or
// output is no terminal, or TERM is unset, empty or "dumb"), or nothing when
// it can.
const char* full_screen_refusal();

}  // namespace vxdiag::agent
