// The chat application's key bindings and its mouse, paste and focus
// handling. Each key acts on the most urgent thing at the moment (a modal
// screen, the input's completion or mode, a shell command, a pending
// approval or question, the queue, a turn), in a fixed order per key.
#include <fmt/format.h>

#include "common/termui/scroll_view.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/media/clipboard.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/skill_message.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/thread_selector.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"

namespace vxdiag::agent {

namespace {

constexpr double QUIT_PENDING_SECONDS = 3.0;

// A running command or turn that has not been asked to stop yet.
bool stoppable(bool running, const termui::Worker& worker) { return running && worker && !worker.is_cancelled(); }

// The application's widgets as the clipboard copy sees them.
class SelectableRef : public SelectableWidget {
public:
    explicit SelectableRef(termui::Widget* w) : w_(w) {}
    bool has_selection() const override {
        termui::Widget* w = w_.get();
        return w && w->has_selection();
    }
    std::string selected_text() const override {
        termui::Widget* w = w_.get();
        return w ? w->selected_text() : std::string();
    }

private:
    termui::Ref<termui::Widget> w_;
};

class AppClipboardHost : public ClipboardHost {
public:
    explicit AppClipboardHost(ZorvaneApp& app) : app_(app) {
        for (termui::Widget* w : app.walk_widgets()) refs_.emplace_back(w);
    }
    std::vector<const SelectableWidget*> widgets() const override {
        std::vector<const SelectableWidget*> out;
        out.reserve(refs_.size());
        for (const auto& r : refs_) out.push_back(&r);
        return out;
    }
    void copy_to_clipboard(const std::string& text) override { app_.copy_to_clipboard(text); }
    void notify(const std::string& message, NoticeSeverity severity, double timeout_seconds, bool) override {
        app_.notify_plain(message,
                          severity == NoticeSeverity::Warning ? termui::Severity::Warning
                                                              : termui::Severity::Information,
                          timeout_seconds);
    }

private:
    ZorvaneApp& app_;
    std::vector<SelectableRef> refs_;
};

}  // namespace

void ZorvaneApp::install_bindings() {
    auto opt = [](const char* description, bool priority) {
        return termui::BindingOptions{.description = description, .priority = priority, .show = false};
    };
    bind("escape", [this] { action_interrupt(); }, opt("Interrupt", true));
    bind("ctrl+c", [this] { action_quit_or_interrupt(); }, opt("Quit/Interrupt", true));
    bind("ctrl+d", [this] { action_quit_app(); }, opt("Quit", true));
    bind("ctrl+t", [this] { action_toggle_auto_approve(); }, opt("Toggle Auto-Approve", false));
    bind("shift+tab", [this] { action_toggle_auto_approve(); }, opt("Toggle Auto-Approve", true));
    bind("ctrl+o", [this] { action_toggle_tool_output(); }, opt("Toggle Tool Output", true));
    bind("ctrl+x", [this] { action_open_editor(); }, opt("Open Editor", true));
    // The approval keys reach a menu without the focus (behind its typing
    // placeholder) through the menu's own gate.
    static constexpr std::pair<const char*, const char*> approval_keys[] = {
        {"up", "Up"}, {"k", "Up"},    {"down", "Down"}, {"j", "Down"}, {"enter", "Select"}, {"y", "Yes"},
        {"1", "Yes"}, {"2", "Auto"},  {"a", "Auto"},    {"3", "No"},   {"n", "No"}};
    for (const auto& [key, description] : approval_keys)
        bind(key, [this, name = std::string_view(key)] { return approval_key(name); }, opt(description, false));

    // A paste while the input is not focused still lands in the input. With
    // a menu open (one whose answer line did not take it) it is typing for
    // the chat: it lands there whole and never answers the menu.
    on<termui::Pasted>([this](termui::Pasted& m) {
        if (!chat_input_ || is_input_focused() || active_screen().is_modal()) return;
        const bool menu = menu_pending();
        if (menu) {
            if (auto* a = pending_approval()) a->keys().route_paste(KeyRole::none, this);
            if (auto* q = static_cast<AskUserMenu*>(pending_ask_user_widget_.get()))
                q->keys().route_paste(KeyRole::none, this);
            last_typed_at_ = last_input_key_at_ = loop().now();
        }
        if (chat_input_->handle_external_paste(m.text, !menu)) m.stop();
    });
    // Back from another window (a browser a link opened): typing goes on.
    on<termui::AppFocusChanged>([this](termui::AppFocusChanged& m) {
        if (!m.gained || !chat_input_ || active_screen().is_modal() || menu_pending()) return;
        chat_input_->focus_input();
    });
    on<termui::Click>([this](termui::Click&) {
        if (menu_pending()) return;
        call_after_refresh([this] {
            if (chat_input_ && !menu_pending()) chat_input_->focus_input();
        });
    });
    on<termui::MouseUp>([this](termui::MouseUp&) { copy_selection(); });
}

// ---- helpers ---------------------------------------------------------------

bool ZorvaneApp::has_text_selection() const {
    for (termui::Widget* w : walk_widgets())
        if (w->has_selection()) return true;
    return false;
}

bool ZorvaneApp::is_input_focused() const {
    termui::Widget* f = focused();
    if (!f || !chat_input_) return false;
    return f == chat_input_ || f->is_inside(chat_input_);
}

ApprovalMenu* ZorvaneApp::pending_approval() const {
    return static_cast<ApprovalMenu*>(pending_approval_widget_.get());
}

// The approval keys are letters and digits: typed into the input or into a
// screen over the transcript they are text, never an answer.
bool ZorvaneApp::approval_keys_blocked() {
    return is_input_focused() || active_screen().is_modal();
}

// The pending approval menu when the key being dispatched is meant for it:
// one read before the menu (or its placeholder) showed is not.
ApprovalMenu* ZorvaneApp::answerable_approval() const {
    ApprovalMenu* menu = pending_approval();
    return menu && menu->answers_input(input_frame()) ? menu : nullptr;
}

bool ZorvaneApp::approval_key(std::string_view name) {
    ApprovalMenu* menu = pending_approval();
    if (!menu || approval_keys_blocked()) return false;
    if (!menu->key_for_menu(termui::key_from_name(name))) return true;  // the gate took it
    if (name == "up" || name == "k") return action_approval_up();
    if (name == "down" || name == "j") return action_approval_down();
    if (name == "enter") return action_approval_select();
    if (name == "y" || name == "1") return action_approval_yes();
    if (name == "a" || name == "2") return action_approval_auto();
    return action_approval_no();
}

bool ZorvaneApp::menu_pending() const { return pending_approval() || pending_ask_user_widget_.get(); }

void ZorvaneApp::reject_pending_approval() {
    ApprovalMenu* menu = pending_approval();
    if (!menu) return;
    const bool shown = menu->is_attached();
    menu->action_select_reject();
    // A menu still behind its typing placeholder posts nothing: tidy up here,
    // so that it is never shown afterwards.
    if (!shown) on_approval_decided();
}

bool ZorvaneApp::cancel_pending_question() {
    auto* menu = static_cast<AskUserMenu*>(pending_ask_user_widget_.get());
    if (!menu) return false;
    // A key pressed before the menu showed is dropped: the menu waits.
    if (menu->answers_input(input_frame())) menu->action_cancel();
    return true;
}

void ZorvaneApp::copy_selection() {
    AppClipboardHost host(*this);
    copy_selection_to_clipboard(host);
}

void ZorvaneApp::arm_quit_pending(const std::string& shortcut) {
    quit_pending_ = true;
    notify_plain("Press " + shortcut + " again to quit", termui::Severity::Information, QUIT_PENDING_SECONDS);
    if (quit_timer_) cancel_timer(*quit_timer_);
    quit_timer_ = set_timer(QUIT_PENDING_SECONDS, [this] {
        quit_pending_ = false;
        quit_timer_.reset();
    });
}

// ---- actions -----------------------------------------------------------------

void ZorvaneApp::action_quit_or_interrupt() {
    if (has_text_selection()) {
        copy_selection();
        notify_plain("Copied to clipboard", termui::Severity::Information, 2);
        return;
    }
    // A command or turn already being stopped (Esc, an earlier Ctrl+C: a
    // command that ignores SIGTERM waits out its grace) is no longer one to
    // cancel: the keys go on to the quit, which ends it as any quit does.
    if (stoppable(shell_running_, shell_worker_)) {
        cancel_worker(shell_worker_);
        quit_pending_ = false;
        return;
    }
    if (pending_approval()) {
        // A key pressed before the menu showed is dropped: the menu waits.
        if (answerable_approval()) reject_pending_approval();
        quit_pending_ = false;
        return;
    }
    if (cancel_pending_question()) {
        quit_pending_ = false;
        return;
    }
    if (stoppable(agent_running_, agent_worker_)) {
        cancel_worker(agent_worker_);
        quit_pending_ = false;
        return;
    }
    if (quit_pending_) {
        exit();
        return;
    }
    arm_quit_pending("Ctrl+C");
}

void ZorvaneApp::action_interrupt() {
    if (active_screen().is_modal()) {
        active_screen().cancel();
        return;
    }
    if (chat_input_ && (chat_input_->dismiss_completion() || chat_input_->exit_mode())) return;
    if (stoppable(shell_running_, shell_worker_)) {
        cancel_worker(shell_worker_);
        quit_pending_ = false;
        return;
    }
    if (pending_approval()) {
        if (answerable_approval()) reject_pending_approval();
        return;
    }
    if (cancel_pending_question()) return;
    if (!pending_messages_.empty()) {
        pop_last_queued_message();
        return;
    }
    if (stoppable(agent_running_, agent_worker_)) {
        cancel_worker(agent_worker_);
        quit_pending_ = false;
    }
}

void ZorvaneApp::action_quit_app() {
    termui::ScreenWidget& screen = active_screen();
    if (auto* browser = dynamic_cast<ThreadSelectorScreen*>(&screen)) {
        browser->action_delete_thread();
        return;
    }
    if (dynamic_cast<DeleteThreadConfirmScreen*>(&screen)) {
        if (quit_pending_) exit();
        else arm_quit_pending("Ctrl+D");
        return;
    }
    exit();
}

void ZorvaneApp::action_toggle_auto_approve() {
    termui::ScreenWidget& screen = active_screen();
    if (auto* browser = dynamic_cast<ThreadSelectorScreen*>(&screen)) {
        browser->action_focus_previous_filter();
        return;
    }
    if (screen.is_modal()) return;
    if (auto* menu = static_cast<AskUserMenu*>(pending_ask_user_widget_.get())) {
        menu->action_previous_question();
        return;
    }
    auto_approve_ = !auto_approve_;
    if (status_bar_) status_bar_->set_auto_approve(auto_approve_);
    if (session_state_) session_state_->auto_approve = auto_approve_;
}

void ZorvaneApp::action_toggle_tool_output() {
    if (!messages_) return;
    const auto& children = messages_->children();
    // A skill's body comes first, even when a tool call is newer.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (auto* skill = dynamic_cast<SkillMessage*>(it->get()); skill && !unicode_strip(skill->stripped_body()).empty()) {
            skill->toggle_body();
            return;
        }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (auto* tool = dynamic_cast<ToolCallMessage*>(it->get()); tool && tool->has_output()) {
            tool->toggle_output();
            return;
        }
}

void ZorvaneApp::action_open_editor() {
    if (!chat_input_ || !chat_input_->input_widget()) return;
    run_worker(open_external_editor(), "external-editor", true);
}

bool ZorvaneApp::action_approval_up() {
    ApprovalMenu* menu = answerable_approval();
    if (!menu || !menu->is_attached() || approval_keys_blocked()) return false;
    menu->action_move_up();
    return true;
}

bool ZorvaneApp::action_approval_down() {
    ApprovalMenu* menu = answerable_approval();
    if (!menu || !menu->is_attached() || approval_keys_blocked()) return false;
    menu->action_move_down();
    return true;
}

bool ZorvaneApp::action_approval_select() {
    ApprovalMenu* menu = answerable_approval();
    if (!menu || !menu->is_attached() || approval_keys_blocked()) return false;
    menu->action_select();
    return true;
}

bool ZorvaneApp::action_approval_yes() {
    ApprovalMenu* menu = answerable_approval();
    if (!menu || approval_keys_blocked()) return false;
    const bool shown = menu->is_attached();
    menu->action_select_approve();
    if (!shown) on_approval_decided();
    return true;
}

bool ZorvaneApp::action_approval_auto() {
    ApprovalMenu* menu = answerable_approval();
    if (!menu || approval_keys_blocked()) return false;
    const bool shown = menu->is_attached();
    menu->action_select_auto();
    if (!shown) on_approval_decided();
    return true;
}

bool ZorvaneApp::action_approval_no() {
    if (!answerable_approval() || approval_keys_blocked()) return false;
    reject_pending_approval();
    return true;
}

}  // namespace vxdiag::agent
