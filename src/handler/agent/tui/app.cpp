/*
 * Runs the agent's full-screen chat: it builds the widget tree, then starts the optional graph
 * server, the session state, skill discovery and cache warming as workers, and routes each typed
 * submission to a shell command, a slash command or an agent turn. Submissions first wait in
 * intake_ in typing order until their prompt hook ends. They are then routed at once or held in
 * pending_messages_ beside a placeholder widget, and processing_pending_, after_busy_pending_ and
 * agent_running_ keep turns one at a time. Exit moves through phases: saving an interrupted turn,
 * running session.end hooks, then finishing. run_textual_app checks the terminal, runs the app and
 * gathers its results.
 */
#include "handler/agent/tui/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/termui/terminal.hpp"
#include "common/termui/widgets.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/command_registry.hpp"
#include "handler/agent/tui/links.hpp"
#include "handler/agent/tui/shell_session.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/welcome_banner.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;
using termui::StyleRules;

namespace {

// Every log line from this file goes through this one named logger.
AgentLogger& log() { return agent_logger("vxdiag.agent.app"); }

// Gives b minus a in seconds as a double; the result is negative when b comes before a.
double seconds_between(termui::TimePoint a, termui::TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// Copies the text, strips spaces, tabs, CR and LF from both ends and lowercases each byte, so "
// Hi\n" becomes "hi". On all-blank input the first erase empties the string, and npos + 1 wraps to
// 0 so the second erase removes nothing, giving "". Callers use it to test whether text is blank.
std::string lower_trimmed(std::string_view text) {
    std::string out(text);
    out.erase(0, out.find_first_not_of(" \t\r\n"));
    out.erase(out.find_last_not_of(" \t\r\n") + 1);
    // Passing each char through unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The application's style table (the widgets bring their own defaults).
void install_styles(termui::StyleSheet& sheet) {
    using termui::fr;
    using termui::kAuto;
    // The chat takes all leftover height (fr(1)), so the bottom container and the status bar keep
    // their automatic and fixed sizes.
    sheet.add("#chat", StyleRules().height(fr(1)).padding({1, 2}).background("$background"));
    sheet.add("#welcome-banner", StyleRules().height(kAuto).margin({0, 0, 1, 0}));
    sheet.add("#messages", StyleRules().height(kAuto));
    sheet.add("#bottom-app-container", StyleRules().height(kAuto).margin({1, 0, 0, 0}).padding({0, 1}));
    // The input area grows with its content but stays between 3 and 25 cells high.
    sheet.add("#input-area", StyleRules().height(kAuto).min_height(termui::cells(3)).max_height(termui::cells(25)));
    sheet.add("#status-bar", StyleRules().height(termui::cells(1)).margin({0, 0, 1, 0}));
    // A short window gives its blank rows to the chat.
    sheet.add(".-short #chat", StyleRules().padding({0, 1}));
    sheet.add(".-short #bottom-app-container", StyleRules().margin({0, 0}));
    sheet.add(".-short #status-bar", StyleRules().margin({0, 0}));
    // Styles the warning line that on_mount mounts hidden; when shown, it takes the flexible
    // height.
    sheet.add("#prompt-too-small", StyleRules().height(termui::fr(1)).padding({0, 2}).color("$warning"));
}

}  // namespace

// The base class is built from a copy of the parameter's toolkit options, with the title and a
// one-line wheel step set in place. This happens before options_ takes the parameter by move.
ZorvaneApp::ZorvaneApp(ZorvaneAppOptions options)
    : ThemedApp([&] {
          termui::AppOptions o = options.toolkit;
          o.title = "Zorvane";
          o.wheel_lines = 1;
          return o;
      }()),
      options_(std::move(options)),
      agent_(options_.agent),
      assistant_id_(options_.assistant_id.empty() ? "agent" : options_.assistant_id),
      backend_(options_.backend),
      auto_approve_(options_.auto_approve),
      cwd_(options_.cwd ? *options_.cwd : [] {
          // With no configured directory, the process's current directory is used; on error
          // current_path returns an empty path, so cwd_ becomes "".
          std::error_code ec;
          return fs::current_path(ec).string();
      }()),
      vu_thread_id_(options_.thread_id),
      resume_thread_intent_(options_.resume_thread),
      connecting_(static_cast<bool>(options_.start_server)),
      shell_sessions_(std::make_shared<ShellSessions>(options_.shell_stop_grace_seconds)) {
    // The toolkit's own theme option wins in tests; otherwise the user's preference.
    if (options_.toolkit.theme == termui::AppOptions{}.theme) set_theme(load_theme_preference());
    // The application rules go into the sheet at construction, before on_mount creates the widgets
    // they select.
    install_styles(stylesheet());
}

ZorvaneApp::~ZorvaneApp() = default;

// Forwards text, severity and timeout to notify unchanged.
void ZorvaneApp::notify_plain(std::string text, termui::Severity severity, double timeout) {
    notify(std::move(text), severity, timeout);
}

// Builds the tree: a chat scroll view holding the banner and the message stream, a hidden warning
// line, a bottom container with the chat input, and the status bar. It then wires message handlers
// and starts startup_chain as a worker. The banner is set up from the resume and connection state
// known at construction.
void ZorvaneApp::on_mount() {
    WelcomeBannerOptions banner;
    banner.thread_id = vu_thread_id_;
    banner.mcp_tool_count = options_.mcp_tool_count;
    banner.resuming = resume_thread_intent_.has_value();
    banner.connecting = connecting_;
    banner.local_server = static_cast<bool>(options_.start_server);
    // The chat view is filled before it is mounted on the app; each mount returns the raw pointer
    // kept in banner_, messages_ and the other widget fields.
    auto chat = std::make_unique<termui::ScrollView>(termui::Widget::Props{"chat"});
    banner_ = chat->mount(std::make_unique<WelcomeBanner>(banner, termui::Widget::Props{"welcome-banner"}));
    messages_ = chat->mount(std::make_unique<termui::Stream>(termui::Widget::Props{"messages"}));
    auto* chat_view = mount(std::move(chat));
    prompt_too_small_ = mount(std::make_unique<termui::Static>(std::string(), termui::Widget::Props{"prompt-too-small"}));
    prompt_too_small_->set_visible(false);
    auto bottom = std::make_unique<termui::Vertical>(termui::Widget::Props{"bottom-app-container"});
    chat_input_ = bottom->mount(
        std::make_unique<ChatInput>(cwd_, std::nullopt, &image_tracker_, termui::Widget::Props{"input-area"}));
    mount(std::move(bottom));
    status_bar_ = mount(std::make_unique<StatusBar>(cwd_, termui::Widget::Props{"status-bar"}));
    // A notification never covers what the user types.
    set_toast_floor(chat_input_);

    chat_view->anchor();
    // In ASCII mode the chat's scrollbar is given zero width.
    if (is_ascii_mode()) chat_view->set_styles(StyleRules().scrollbar_size(0));
    if (!discovered_skills_.empty()) {
        // This is the same merge skill_discovery does: the built-in SLASH_COMMANDS followed by one
        // entry per discovered skill.
        std::vector<CompletionEntry> entries = SLASH_COMMANDS;
        for (auto& e : build_skill_commands(discovered_skills_)) entries.push_back(std::move(e));
        chat_input_->update_slash_commands(std::move(entries));
    }
    if (auto_approve_) status_bar_->set_auto_approve(true);
    chat_input_->focus_input();

    install_bindings();
    // The submission's mode later decides, in process_message, whether it runs as a shell command,
    // a slash command or an agent message.
    on<ChatInput::Submitted>([this](ChatInput::Submitted& m) { return on_submitted(std::move(m.value), m.mode); });
    on<ChatInput::ModeChanged>([this](ChatInput::ModeChanged& m) {
        if (status_bar_) status_bar_->set_mode(m.mode);
    });
    // What Enter does at an open prompt follows the input box's content.
    on<termui::TextArea::Changed>([this](termui::TextArea::Changed& m) {
        // Only edits made inside the chat input count; whichever approval or ask-user prompt is
        // open is told that the box changed.
        if (!chat_input_ || !m.sender() || !m.sender()->is_inside(chat_input_)) return;
        if (auto* a = pending_approval()) a->keys().box_changed();
        if (auto* q = static_cast<AskUserMenu*>(pending_ask_user_widget_.get())) q->keys().box_changed();
    });
    // Both Answered and Cancelled end in on_ask_user_done, and an approval decision ends in
    // on_approval_decided.
    on<ApprovalMenu::Decided>([this](ApprovalMenu::Decided&) { on_approval_decided(); });
    on<AskUserMenu::Answered>([this](AskUserMenu::Answered&) { on_ask_user_done(); });
    on<AskUserMenu::Cancelled>([this](AskUserMenu::Cancelled&) { on_ask_user_done(); });

    // Transcript setup and window fitting run before the start-up worker is started.
    setup_transcript();
    fit_window();
    run_worker(startup_chain(), "startup");
}

termui::Task<void> ZorvaneApp::startup_chain() {
    // The graph server starts before the branch lookup and the first paint:
    // it is what "Ready!" waits for and needs neither. The thread to resume
    // is known first, so whatever the server's start schedules sees it.
    if (options_.start_server) {
        if (resume_thread_intent_) {
            resolve_resume_intent_now();
            if (banner_ && vu_thread_id_) banner_->update_thread_id(*vu_thread_id_);
        }
        // The server worker is not awaited, so the branch lookup goes on alongside it;
        // server_startup calls on_start_settled itself when it ends.
        run_worker(server_startup(), "server-startup", true);
    }
    // Named awaitables throughout: GCC 12 destroys temporaries of a co_await expression twice.
    auto look_up = [] {
        try {
            return get_git_branch();
        } catch (const std::exception& e) {
            log().warning(fmt::format("Git branch resolution failed: {}", e.what()));
            return std::optional<std::string>();
        }
    };
    auto job = termui::to_thread(look_up);
    std::optional<std::string> branch = co_await job;
    if (status_bar_) status_bar_->branch = branch.value_or("");
    // Waiting for one refresh means the screen has been painted before the heavier start-up work
    // is scheduled.
    co_await termui::after_refresh();
    post_paint_init();
}

// Consumes the intent once: it is reset before resolving, so a later call from post_paint_init
// finds nothing when startup_chain already handled it. An empty intent is dropped without a
// lookup. The outcome may replace the thread id and the assistant id and may carry a warning. A
// session state that already exists is moved onto the resolved thread.
void ZorvaneApp::resolve_resume_intent_now() {
    if (!resume_thread_intent_) return;
    std::string intent = *resume_thread_intent_;
    resume_thread_intent_.reset();
    if (intent.empty()) return;
    ResumeOutcome r = resolve_resume_intent(thread_store(), intent, assistant_id_);
    vu_thread_id_ = r.thread_id;
    if (r.assistant_id) assistant_id_ = *r.assistant_id;
    if (r.notice) notify_plain(*r.notice, termui::Severity::Warning, r.notice_timeout);
    if (session_state_) session_state_->thread_id = *vu_thread_id_;
}

void ZorvaneApp::post_paint_init() {
    // The one resume path of both entries: the thread is known before the
    // session state is made, so the first turn runs on the thread the screen
    // shows, whether the agent is local or still starting in its server.
    if (resume_thread_intent_) {
        resolve_resume_intent_now();
        if (banner_ && vu_thread_id_) banner_->update_thread_id(*vu_thread_id_);
    }
    // The adapter is made before the workers start. The four workers run side by side, and
    // session_init calls on_start_settled when it finishes.
    make_adapter();
    run_worker(skill_discovery(), "startup-skill-discovery", true);
    run_worker(session_init(), "session-init", true);
    run_worker(warm_model_caches(), "startup-model-prewarm", true);
    run_worker(warm_thread_cache(), "startup-thread-prewarm", true);
    // With a server its start schedules the start-up submission (it may have
    // finished already).
    if (!options_.start_server) schedule_startup_submission();
}

// Both server_startup and session_init call this at their end, and it acts only for whichever ends
// last. It returns while starting() still reports start-up, after exit, or after a failed server
// start. Otherwise it runs the start-up submission or the deferred-action drain.
termui::Task<void> ZorvaneApp::on_start_settled() {
    // A server that failed to start has said why in the banner.
    if (starting() || exited_ || server_startup_error_) co_return;
    if (startup_submission_pending_) {
        // It goes first; the queue follows when it is done.
        startup_submission_pending_ = false;
        run_startup_submission();
        co_return;
    }
    // The drain runs the deferred actions and then whatever was queued during start-up.
    run_after_busy("start-settled");
}

// With no start-up skill and a blank prompt there is nothing to submit. Instead, when a thread and
// an agent exist, the thread's history is loaded after the next refresh. For example,
// initial_prompt "  \n" with no skill trims to "" and takes this history path.
void ZorvaneApp::schedule_startup_submission() {
    std::string prompt = options_.initial_prompt.value_or("");
    if (!options_.initial_skill && lower_trimmed(prompt).empty()) {
        if (vu_thread_id_ && agent_) call_after_refresh([this] { load_history(); });
        return;
    }
    // Submitted once the start has settled (on_start_settled).
    startup_submission_pending_ = true;
}

void ZorvaneApp::run_startup_submission() {
    std::string prompt = options_.initial_prompt.value_or("");
    // Routed as a message is: what is typed meanwhile waits behind it.
    processing_pending_ = true;
    // Without a session state the turn says why.
    run_worker(
        [](ZorvaneApp* self, std::string prompt) -> termui::Task<void> {
            bool failed = false;
            try {
                if (self->options_.initial_skill) {
                    // Invoked without a command echo: the skill's own entry stands for it.
                    auto task = self->invoke_skill(*self->options_.initial_skill, prompt);
                    co_await task;
                } else {
                    auto task = self->handle_user_message(prompt);
                    co_await task;
                }
            } catch (const std::exception& e) {
                log().error(fmt::format("Start-up prompt failed: {}", e.what()));
                failed = true;
            } catch (const termui::Cancelled&) {
                self->processing_pending_ = false;
                throw;
            }
            self->processing_pending_ = false;
            if (failed)
                self->mount_message(std::make_unique<ErrorMessage>(
                    "Failed to submit startup prompt. Try running the command manually in the session."));
            // When busy() is false here nothing else would drain the queue, so this does it; while
            // a turn runs, cleanup_agent_task drains it when the turn ends.
            if (!self->busy()) self->run_after_busy("startup-submission");
        }(this, prompt),
        "startup-submission");
}

termui::Task<void> ZorvaneApp::server_startup() {
    // The start function is copied into the lambda so the worker thread does not read options_.
    auto start_server = options_.start_server;
    using Started = ZorvaneAppOptions::StartedGraphServer;
    auto start = [start_server]() -> std::pair<Started, std::optional<std::string>> {
        try {
            return {start_server(), std::nullopt};
        } catch (const VXDIAGException& e) {
            // Errors become "kind: message" strings; VXDIAGException supplies its own kind, and
            // any other std::exception is labelled RuntimeError.
            return {Started{}, std::string(e.kind()) + ": " + e.what()};
        } catch (const std::exception& e) {
            return {Started{}, std::string("RuntimeError: ") + e.what()};
        }
    };
    auto job = termui::to_thread(start);
    auto [started, error] = co_await job;
    // server_ is stored even after a failure, as a default-constructed value, and connecting_ is
    // cleared either way.
    server_ = std::move(started);
    connecting_ = false;
    if (error) {
        log().error("Server failed to start: " + *error);
        server_startup_error_ = error;
        if (banner_) banner_->set_failed(*error);
        // On failure, queued submissions and deferred actions are dropped. Later sends report
        // server_startup_error_ through send_to_agent, and on_start_settled returns early because
        // of it.
        discard_queue();
        co_return;
    }
    // agent_ points into server_, so it is valid only while server_ holds the agent;
    // run_textual_app resets server_ after the run.
    agent_ = server_.agent.get();
    if (banner_) banner_->set_connected(options_.mcp_tool_count);
    schedule_startup_submission();
    auto settled = on_start_settled();
    co_await settled;
}

// Its inputs are copied before the hop to a thread, so the worker reads no members. On failure
// session_state_ stays null and session_init_error_ records why, which send_to_agent reports.
// starting_ is cleared on both outcomes before on_start_settled runs.
termui::Task<void> ZorvaneApp::session_init() {
    bool auto_approve = auto_approve_;
    std::optional<std::string> thread = vu_thread_id_;
    using Made = std::pair<std::unique_ptr<TextualSessionState>, std::string>;
    auto make = [auto_approve, thread]() -> Made {
        try {
            return Made{std::make_unique<TextualSessionState>(auto_approve, thread), std::string()};
        } catch (const std::exception& e) {
            log().error(fmt::format("Session initialization failed: {}", e.what()));
            return Made{nullptr, std::string(e.what())};
        }
    };
    auto job = termui::to_thread(make);
    Made made = co_await job;
    starting_ = false;
    if (!made.first) {
        session_init_error_ = "session initialization failed: " + made.second;
        notify_plain("Session initialization failed. Some features may be unavailable.", termui::Severity::Error, 10);
    } else {
        session_state_ = std::move(made.first);
        // The thread shown wins over the one the state was made with: both
        // name the same thread from here on.
        if (vu_thread_id_) session_state_->thread_id = *vu_thread_id_;
        else vu_thread_id_ = session_state_->thread_id;
    }
    auto settled = on_start_settled();
    co_await settled;
}

// A filesystem error gives a 6-second warning and any other error an 8-second one; both clear the
// skills and the allowed roots. Skipped skills are joined one per line into a single 10-second
// warning, so two skips give "w1\nw2". Found skills are merged into the slash completions only
// once the chat input exists.
termui::Task<void> ZorvaneApp::skill_discovery() {
    std::string id = assistant_id_.empty() ? "agent" : assistant_id_;
    using Outcome = std::pair<SkillDiscovery, std::optional<std::pair<std::string, double>>>;
    auto discover = [id]() -> Outcome {
        try {
            return {discover_skills_and_roots(id), std::nullopt};
        } catch (const fs::filesystem_error& e) {
            log().warning(fmt::format("Could not scan skill directories: {}", e.what()));
            return {SkillDiscovery{},
                    std::pair<std::string, double>{
                        "Could not scan skill directories. Some /skill: commands may be unavailable.", 6.0}};
        } catch (const std::exception& e) {
            log().error(fmt::format("Skill discovery failed: {}", e.what()));
            return {SkillDiscovery{},
                    std::pair<std::string, double>{"Skill discovery failed unexpectedly. /skill: commands may not "
                                                   "work. Check logs for details.",
                                                   8.0}};
        }
    };
    auto job = termui::to_thread(discover);
    auto [found, failure] = co_await job;
    if (failure) {
        discovered_skills_.clear();
        skill_allowed_roots_.clear();
        notify_plain(failure->first, termui::Severity::Warning, failure->second);
        co_return;
    }
    if (!found.skipped.empty()) {
        std::string text;
        // The separator is empty before the first line and "\n" before each later one.
        for (const auto& line : skipped_skill_warnings(found.skipped)) text += (text.empty() ? "" : "\n") + line;
        notify_plain(std::move(text), termui::Severity::Warning, 10);
    }
    discovered_skills_ = std::move(found.skills);
    skill_allowed_roots_ = std::move(found.roots);
    if (discovered_skills_.empty()) co_return;
    if (!chat_input_) {
        log().debug("Skills found before the chat input was mounted");
        co_return;
    }
    std::vector<CompletionEntry> entries = SLASH_COMMANDS;
    for (auto& e : build_skill_commands(discovered_skills_)) entries.push_back(std::move(e));
    chat_input_->update_slash_commands(std::move(entries));
}

// The results are thrown away; only the calls' side effects are wanted. The override profile is
// copied into a shared pointer so the thread does not read options_, and failures are only logged.
termui::Task<void> ZorvaneApp::warm_model_caches() {
    std::shared_ptr<const Value> profile =
        options_.profile_override ? std::make_shared<const Value>(*options_.profile_override) : nullptr;
    auto warm = [profile] {
        try {
            (void)get_available_models();
            (void)get_model_profiles(profile);
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not prewarm model caches: {}", e.what()));
        }
    };
    auto job = termui::to_thread(warm);
    co_await job;
}

// Same pattern as the model warm-up, sized by get_thread_limit(); failures are only logged.
termui::Task<void> ZorvaneApp::warm_thread_cache() {
    auto warm = [] {
        try {
            prewarm_thread_message_counts(get_thread_limit());
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not prewarm thread caches: {}", e.what()));
        }
    };
    auto job = termui::to_thread(warm);
    co_await job;
}

// ---- submissions -------------------------------------------------------

termui::Task<void> ZorvaneApp::on_submitted(std::string value, std::string mode) {
    // Any new submission clears quit_pending_.
    quit_pending_ = false;
    // Its place in line is taken now: hooks of several submissions may end
    // in any order, the submissions are admitted in the order they were typed.
    auto entry = std::make_shared<Intake>(Intake{QueuedMessage{std::move(value), std::move(mode)}});
    // The entry joins intake_ before its hook runs, and admit_hooked releases only a front run of
    // hooked entries. For example, if A is typed before B and B's hook ends first, B is marked but
    // waits behind A; when A's hook ends, A then B are admitted.
    intake_.push_back(entry);
    // The user.prompt hook runs on a worker thread with an empty object payload.
    auto hooks = [] { dispatch_hook("user.prompt", Value::object()); };
    auto hooks_job = termui::to_thread(hooks);
    try {
        co_await hooks_job;
    } catch (const termui::Cancelled&) {
        // A later submission never waits behind one that will not come.
        std::erase(intake_, entry);
        admit_hooked();
        throw;
    }
    // "/quit" does not wait for what was typed before it.
    const QueuedMessage& msg = entry->msg;
    // The route decision uses the current agent, shell and start-up activity.
    AppActivity activity{agent_running_, shell_running_, starting()};
    if (!exited_ && msg.mode == "command" && route_slash_command(msg.text, activity) == SlashRoute::quit) {
        std::erase(intake_, entry);
        exit();
        co_return;
    }
    entry->hooked = true;
    admit_hooked();
}

void ZorvaneApp::admit_hooked() {
    while (!intake_.empty() && intake_.front()->hooked) {
        QueuedMessage msg = std::move(intake_.front()->msg);
        intake_.pop_front();
        // After exit, the remaining entries are popped and dropped.
        if (exited_) continue;
        admit(std::move(msg));
    }
}

// During a thread switch the message is dropped with a warning. While busy, a command that
// route_slash_command classifies as bypass runs at once, outside the queue. Anything else is
// either queued with a placeholder or routed now.
void ZorvaneApp::admit(QueuedMessage msg) {
    if (thread_switching_) {
        notify_plain("Thread switch in progress. Please wait.", termui::Severity::Warning, 3);
        return;
    }
    AppActivity activity{agent_running_, shell_running_, starting()};
    if (busy() && msg.mode == "command" && route_slash_command(msg.text, activity) == SlashRoute::bypass) {
        run_worker(process_message(std::move(msg.text), std::move(msg.mode)), "submission");
        return;
    }
    if (!may_route_now()) {
        // Behind a turn, a clean-up still to drain, a message being routed
        // or earlier prompts: in line, so prompts reach the agent in the
        // order they were typed and one turn at a time.
        auto* placeholder = mount_message(std::make_unique<QueuedUserMessage>(msg.text));
        pending_messages_.push_back(std::move(msg));
        queued_widgets_.push_back(placeholder);
        // Queuing only because earlier messages wait, with nothing else blocking, means this call
        // starts draining right away; otherwise it returns at once.
        process_next_from_queue();
        return;
    }
    // The flag is set before the worker starts, so a second admit in the same tick is queued.
    processing_pending_ = true;
    run_worker(route_one(std::move(msg), false), "submission");
}

// All four conditions must hold: no turn running, nothing being routed, no drain pending and no
// earlier queued message.
bool ZorvaneApp::may_route_now() const {
    return !busy() && !processing_pending_ && after_busy_pending_ == 0 && pending_messages_.empty();
}

termui::Task<void> ZorvaneApp::process_message(std::string text, std::string mode) {
    if (mode == "shell") {
        // Shell mode strips one leading "!", so "!ls" runs "ls" and "ls" runs unchanged;
        // rfind('!', 0) == 0 is a prefix test.
        std::string command = text.rfind('!', 0) == 0 ? text.substr(1) : text;
        auto task = handle_shell_command(command);
        co_await task;
        co_return;
    }
    if (mode == "command") {
        auto task = handle_command(text);
        co_await task;
        co_return;
    }
    // An unknown mode is logged and then handled as a normal message.
    if (mode != "normal") log().warning(fmt::format("Unrecognized input mode '{}', treating as normal", mode));
    auto task = handle_user_message(std::move(text));
    co_await task;
}

// Echoes the text as a user message and hands it to send_to_agent; the turn runs in its own
// worker, so this task does not wait for it.
termui::Task<void> ZorvaneApp::handle_user_message(std::string text) {
    mount_message(std::make_unique<UserMessage>(text));
    send_to_agent(std::move(text));
    co_return;
}

void ZorvaneApp::send_to_agent(std::string prompt, Value message_kwargs) {
    if (exited_) return;
    if (agent_running_) {
        // The submission path never gets here; whatever does is told, not
        // run beside the turn on the same thread.
        log().error("A turn was started while another one runs; it was not sent");
        mount_message(std::make_unique<ErrorMessage>(
            "Not sent: another turn is still running. Send it again when it has ended: " +
            std::string(StringUtils::first_code_points(prompt, 60))));
        return;
    }
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->anchor();
    // A turn needs an agent, an adapter and a session state. Otherwise the most specific reason is
    // shown: a server error, then a session error, then a plain notice.
    if (agent_ && ui_adapter_ && session_state_) {
        // agent_running_ is set before the worker starts, and cleanup_agent_task clears it.
        agent_running_ = true;
        if (chat_input_) chat_input_->set_cursor_active(false);
        agent_worker_ = run_worker(run_agent_task(std::move(prompt), std::move(message_kwargs)), "agent-turn");
        return;
    }
    if (server_startup_error_) {
        mount_message(std::make_unique<ErrorMessage>("Server failed to start: " + *server_startup_error_));
        return;
    }
    if (session_init_error_) {
        mount_message(std::make_unique<ErrorMessage>("Agent not configured for this session: " + *session_init_error_));
        return;
    }
    mount_message(std::make_unique<AppMessage>("Agent not configured for this session."));
}

termui::Task<void> ZorvaneApp::run_agent_task(std::string prompt, Value message_kwargs) {
    if (!ui_adapter_) co_return;
    auto stats = std::make_shared<SessionStats>();
    // inflight_turn_stats_ lets exit merge a cut-short turn's statistics. If exit has already
    // moved them out, the pointer no longer equals stats and the merge below is skipped, so the
    // stats never count twice.
    inflight_turn_stats_ = stats;
    inflight_turn_start_ = loop().now();
    std::optional<std::string> error;
    try {
        TurnOptions turn;
        turn.message_kwargs = std::move(message_kwargs);
        turn.turn_stats = stats.get();
        // A model switched to in this session travels with every turn.
        CLIContext context;
        context.model = model_override_;
        // With no parameter override, an empty object is passed.
        context.model_params = model_params_override_.value_or(Value::object());
        auto task = execute_task_textual(std::move(prompt), *agent_, assistant_id_, *session_state_, *ui_adapter_,
                                         backend_, &image_tracker_, context, std::move(turn));
        co_await task;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        log().error(fmt::format("Agent execution failed: {}", *error));
        // Pending tool entries are closed with the error text first; a failure while mounting the
        // error message is swallowed so the clean-up still runs.
        ui_adapter_->finalize_pending_tools_with_error("Agent error: " + *error);
        try {
            mount_message(std::make_unique<ErrorMessage>("Agent error: " + *error));
        } catch (const std::exception&) {
        }
    }
    if (inflight_turn_stats_ == stats) {
        // A turn that recorded no wall time gets it from the loop clock; a start at 10.0 and now
        // at 12.5 give 2.5 seconds.
        if (stats->wall_time_seconds == 0) stats->wall_time_seconds = seconds_between(inflight_turn_start_, loop().now());
        session_stats_.merge(*stats);
        inflight_turn_stats_.reset();
    }
    cleanup_agent_task();
}

// Clears the running flag and the worker handle, clears the spinner through its own worker,
// re-enables the cursor and refreshes the token display. It then drains deferred actions and the
// queue.
void ZorvaneApp::cleanup_agent_task() {
    agent_running_ = false;
    agent_worker_ = termui::Worker();
    run_worker(set_spinner(std::nullopt), "spinner");
    if (chat_input_) chat_input_->set_cursor_active(true);
    if (status_bar_) status_bar_->set_tokens(context_tokens_, tokens_approximate_);
    run_after_busy("agent-cleanup");
}

// The counter goes up synchronously and comes down on both normal completion and cancellation, so
// may_route_now stays false for exactly as long as the drain is outstanding.
void ZorvaneApp::run_after_busy(const std::string& group) {
    // Until this worker has drained, submissions queue: one arriving now
    // would otherwise start beside the turn the drain starts.
    ++after_busy_pending_;
    run_worker(
        [](ZorvaneApp* self) -> termui::Task<void> {
            bool failed = false;
            try {
                // Deferred actions are left alone during start-up, but the queue step below still
                // runs.
                if (!self->starting()) {
                    auto task = self->run_deferred_actions();
                    co_await task;
                }
            } catch (const std::exception& e) {
                log().error(fmt::format("Deferred actions failed: {}", e.what()));
                failed = true;
            } catch (const termui::Cancelled&) {
                --self->after_busy_pending_;
                throw;
            }
            --self->after_busy_pending_;
            if (failed)
                self->mount_message(std::make_unique<ErrorMessage>(
                    "A deferred action failed after task completion. You may need to retry the operation."));
            self->process_next_from_queue();
        }(this),
        group);
}

// ---- deferred actions and the queue -----------------------------------

void ZorvaneApp::defer_action(DeferredAction action) {
    // chat_output actions pile up, while any other kind replaces an earlier one of the same kind.
    // For example, deferring A("x"), B("y"), A("x2") leaves B("y"), A("x2").
    if (action.kind != "chat_output")
        std::erase_if(deferred_actions_, [&](const DeferredAction& a) { return a.kind == action.kind; });
    deferred_actions_.push_back(std::move(action));
}

// Runs actions in first-in, first-out order. Actions deferred while one executes run in the same
// pass because the loop checks emptiness again. A failure is logged and shown with underscores
// turned to spaces ("chat_output" becomes "chat output"), and the next action still runs.
termui::Task<void> ZorvaneApp::run_deferred_actions() {
    while (!deferred_actions_.empty()) {
        DeferredAction action = std::move(deferred_actions_.front());
        deferred_actions_.erase(deferred_actions_.begin());
        std::optional<std::string> failed;
        try {
            auto task = action.execute();
            co_await task;
        } catch (const std::exception& e) {
            failed = e.what();
        }
        if (failed) {
            std::string label = action.kind;
            std::replace(label.begin(), label.end(), '_', ' ');
            log().error(fmt::format("Deferred {} failed: {}", label, *failed));
            mount_message(std::make_unique<ErrorMessage>(
                fmt::format("Deferred {} failed unexpectedly. You may need to retry the operation.", label)));
        }
    }
}

void ZorvaneApp::process_next_from_queue() {
    // Returns unless a message waits and nothing blocks: no routing in progress, no exit, no
    // running work and no pending drain.
    if (processing_pending_ || pending_messages_.empty() || exiting() || busy() || after_busy_pending_ > 0) return;
    // Taken and marked now, not when the worker starts: nothing routes in
    // between.
    processing_pending_ = true;
    QueuedMessage msg = std::move(pending_messages_.front());
    pending_messages_.pop_front();
    // admit pushes a message and its placeholder together, so the front placeholder belongs to the
    // front message.
    if (!queued_widgets_.empty()) {
        termui::Widget* w = queued_widgets_.front();
        queued_widgets_.pop_front();
        if (w) w->remove();
    }
    run_worker(route_one(std::move(msg), true), "queue-drain");
}

// processing_pending_ is cleared on every way out. A queued message's error is shown in the chat;
// a direct one is rethrown after the queue has been advanced, so the next message still gets its
// turn.
termui::Task<void> ZorvaneApp::route_one(QueuedMessage msg, bool queued) {
    bool failed = false;
    std::exception_ptr direct_error;
    try {
        auto task = process_message(msg.text, msg.mode);
        co_await task;
    } catch (const std::exception& e) {
        if (queued) {
            log().error(fmt::format("Failed to process queued message: {}", e.what()));
            failed = true;
        } else {
            direct_error = std::current_exception();
        }
    } catch (const termui::Cancelled&) {
        processing_pending_ = false;
        throw;
    }
    processing_pending_ = false;
    if (failed)
        mount_message(std::make_unique<ErrorMessage>("Failed to process queued message: " +
                                                     std::string(StringUtils::first_code_points(msg.text, 60))));
    process_next_from_queue();
    // A message routed at once fails as its submission did before.
    if (direct_error) std::rethrow_exception(direct_error);
}

// Takes back the newest queued message and removes its placeholder. The text goes back into the
// input only when the input is blank; otherwise the message is discarded and the user is told so.
void ZorvaneApp::pop_last_queued_message() {
    if (pending_messages_.empty()) return;
    QueuedMessage msg = std::move(pending_messages_.back());
    pending_messages_.pop_back();
    if (!queued_widgets_.empty()) {
        termui::Widget* w = queued_widgets_.back();
        queued_widgets_.pop_back();
        if (w) w->remove();
    } else {
        log().warning("Queued message without a placeholder (tracking mismatch)");
    }
    if (!chat_input_) {
        notify_plain("Queued message discarded", termui::Severity::Information, 2);
        return;
    }
    if (lower_trimmed(chat_input_->value()).empty()) {
        chat_input_->set_value(msg.text);
        notify_plain("Queued message moved to input", termui::Severity::Information, 2);
    } else {
        notify_plain("Queued message discarded (input not empty)", termui::Severity::Information, 3);
    }
}

// Drops waiting messages, their placeholders and deferred actions; intake_ and running workers are
// left untouched.
void ZorvaneApp::discard_queue() {
    pending_messages_.clear();
    for (termui::Widget* w : queued_widgets_)
        if (w) w->remove();
    queued_widgets_.clear();
    deferred_actions_.clear();
}

// The queue is cleared before the cancel, so the cancelled work's clean-up finds nothing to drain.
void ZorvaneApp::cancel_worker(termui::Worker worker) {
    discard_queue();
    if (worker) worker.cancel();
}

// ---- exit -----------------------------------------------------------------

void ZorvaneApp::exit(int return_code, std::string message) {
    if (exited_) {
        // Asked again while the end still waits (a second signal, Ctrl+D
        // again): the wait is cut short.
        end_hooks_at_stop();
        if (exit_phase_ == ExitPhase::saving_turn) run_exit_hooks();
        return;
    }
    // Setting exited_ first makes admit_hooked, send_to_agent and on_start_settled ignore anything
    // that arrives later. A running turn's partial statistics are merged here; moving out of
    // inflight_turn_stats_ stops run_agent_task from merging them again.
    exited_ = true;
    exit_code_ = return_code;
    exit_message_ = std::move(message);
    intake_.clear();
    if (inflight_turn_stats_) {
        std::shared_ptr<SessionStats> stats = std::move(inflight_turn_stats_);
        if (stats->wall_time_seconds == 0) stats->wall_time_seconds = seconds_between(inflight_turn_start_, loop().now());
        session_stats_.merge(*stats);
    }
    discard_queue();
    // "!" commands and what they left running end with the chat, promptly.
    end_shell_sessions();
    // A running "!" command's worker is cancelled outright, without waiting for it.
    if (shell_running_ && shell_worker_) shell_worker_.cancel();
    if (agent_running_ && agent_worker_) {
        // The turn is cancelled as by Ctrl+C, and its clean-up stores the
        // partial reply and the interruption note in the thread before the
        // session ends, on every way out (/quit, Ctrl+D, a signal).
        exit_phase_ = ExitPhase::saving_turn;
        if (status_bar_) status_bar_->set_status_message("Saving the interrupted turn...");
        // run_exit_hooks is reached either from the worker's finish or from the timer, whichever
        // comes first; its phase check turns the other call into a no-op.
        agent_worker_.on_finished([this] { run_exit_hooks(); });
        agent_worker_.cancel();
        exit_wait_timer_ = set_timer(EXIT_SAVE_LIMIT_SECONDS, [this] {
            exit_wait_timer_.reset();
            if (exit_phase_ != ExitPhase::saving_turn) return;
            log().warning(fmt::format("The interrupted turn was not saved within {}s; the session ends without it",
                                      EXIT_SAVE_LIMIT_SECONDS));
            run_exit_hooks();
        });
        return;
    }
    run_exit_hooks();
}

// Phase guards make this run once. It cancels the save timer, treats a failed hook load as no
// hooks, and with no hooks finishes at once. Otherwise the hooks run on the loop's executor and
// finish_exit is posted back afterwards.
void ZorvaneApp::run_exit_hooks() {
    if (exit_phase_ == ExitPhase::hooks || exit_phase_ == ExitPhase::done) return;
    if (exit_wait_timer_) cancel_timer(*exit_wait_timer_), exit_wait_timer_.reset();
    exit_phase_ = ExitPhase::hooks;
    Value hooks;
    try {
        hooks = load_hooks();
    } catch (const std::exception& e) {
        log().warning(fmt::format("session.end hooks failed: {}", e.what()));
    }
    if (!hooks.is_array() || hooks.empty()) {
        finish_exit();
        return;
    }
    // The hooks run on a thread while the loop goes on: the status bar says
    // what the end waits for, and a second stop cuts the hooks short.
    if (status_bar_) status_bar_->set_status_message("Running the session.end hooks...");
    std::string payload = serialize_hook_payload("session.end", Value{{"thread_id", vu_thread_id_.value_or("")}});
    termui::EventLoop* loop_ptr = &loop();
    loop().executor().submit([this, loop_ptr, hooks = std::move(hooks), payload = std::move(payload)] {
        try {
            dispatch_hook_sync("session.end", payload, hooks);
        } catch (const std::exception& e) {
            log().warning(fmt::format("session.end hooks failed: {}", e.what()));
        }
        // Posting back keeps finish_exit on the event loop rather than on the executor's thread.
        loop_ptr->post([this] { finish_exit(); });
    });
}

// The done phase makes this run once. It restores the cursor guide and asks the toolkit to exit
// with the stored code and message, swallowing any exception.
void ZorvaneApp::finish_exit() {
    if (exit_phase_ == ExitPhase::done) return;
    exit_phase_ = ExitPhase::done;
    set_cursor_guide(true);
    try {
        termui::App::exit({}, exit_code_, std::move(exit_message_));
    } catch (const std::exception&) {
    }
}

void ZorvaneApp::on_signal(int signo) {
    // A closed terminal is told twice (its SIGHUP and the end of its input):
    // the second is no request to hurry, so the interrupted turn is still
    // saved, within the save limit.
    if (signo == SIGHUP && exited_) return;
    // Hooks end with the other children: a hanging one never holds the exit.
    end_hooks_at_stop();
    if (signo == SIGHUP) {
        log().info("SIGHUP received — terminal lost, exiting app");
        exit(1, "Terminal connection lost (SIGHUP)");
        return;
    }
    // SIGTERM and the like end the session the same way (statistics, queue,
    // running work and its interrupted turn, "session.end" hooks), with the
    // signal's status.
    exit(128 + signo);
}

// Both stdin and stdout must be terminals, and the TERM traits must include cursor control; a null
// return means full-screen mode may start.
const char* full_screen_refusal() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return NEEDS_TERMINAL_TEXT;
    if (!termui::terminal_traits(std::getenv("TERM")).cursor) return DUMB_TERMINAL_TEXT;
    return nullptr;
}

// Throws TerminalError when refused. The link policy lasts for the whole run, and the app's thread
// id and session statistics are read after run() returns.
AppResult run_textual_app(ZorvaneAppOptions options) {
    if (const char* refusal = full_screen_refusal()) throw termui::TerminalError(refusal);
    // Every link that reaches the screen passes the one link check.
    termui::ScopedLinkPolicy links(terminal_link_view);
    hide_cursor_guide_for_process();
    ZorvaneApp app(std::move(options));
    AppResult result;
    // Whatever way the run ends, a server it started stops with it.
    struct StopServer {
        ZorvaneApp& app;
        ~StopServer() {
            app.server_ = {};
            app.finish_shell_sessions();
        }
    } stop_server{app};
    result.return_code = app.run();
    result.thread_id = app.thread_id();
    result.session_stats = app.session_stats();
    return result;
}

}  // namespace vxdiag::agent
