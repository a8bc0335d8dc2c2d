// The application's side of a turn: the stream adapter's callbacks (entries
// mounted in the transcript, the spinner, tokens, approval and question
// menus) and the load of a thread's earlier messages.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

#include "common/termui/scroll_view.hpp"
#include "common/termui/widgets.hpp"
#include "common/tool/secret_mask.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/links.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.agent.app"); }

// The pause that ends typing: the prompts' key gate counts with the same one.
constexpr double TYPING_IDLE_THRESHOLD_SECONDS = TYPING_PAUSE_SECONDS;
constexpr double DEFERRED_APPROVAL_TIMEOUT_SECONDS = 30.0;
constexpr double PREVIOUS_QUESTION_WAIT_SECONDS = 30.0;
// Below this many rows the window is short: the blank rows around the chat
// and the prompts go, so an approval shows its command and options at 10.
constexpr int SHORT_WINDOW_ROWS = 16;
// An Enter this soon after a prompt closed was aimed at the prompt (it
// confirms the key that answered it, or repeats the Enter that did), not at
// the chat's line.
constexpr double ENTER_AFTER_ANSWER_SECONDS = ENTER_REPEAT_SECONDS;
// A key of the prompt pressed again this soon after the prompt took the
// first (a second `y`, a key pressed as the menu closed) was aimed at the
// prompt too: alone (no next key within LONE_KEY_SECONDS, as at the menu),
// or before an Enter, it is dropped rather than left for the next prompt.
// Both end once a next prompt takes keys: from then on keys are its own.
constexpr double KEY_AFTER_ANSWER_SECONDS = 1.0;
// The keys a closed prompt answered or moved with.
constexpr const char* APPROVAL_KEYS = "yna123jk";
constexpr const char* QUESTION_KEYS = "jk";

std::string short_uuid() {
    std::string id = transcript::new_message_id();  // "msg-" and 8 hexadecimal digits
    return id.substr(4);
}

class AssistantEntryImpl : public AssistantEntry {
public:
    explicit AssistantEntryImpl(AssistantMessage* w) : w_(w) {}
    termui::Task<void> append_content(std::string text) override {
        if (auto* w = w_.get()) w->append_content(text);
        co_return;
    }
    termui::Task<void> write_initial_content() override {
        if (auto* w = w_.get()) w->write_initial_content();
        co_return;
    }
    termui::Task<void> stop_stream() override {
        if (auto* w = w_.get()) w->stop_stream();
        co_return;
    }

private:
    termui::Ref<AssistantMessage> w_;
};

// A tool call of the turn. The widget writes its state to its record; when
// the widget was pruned meanwhile (or rebuilt under the same id), the
// current one is looked up, and without one the record alone is updated,
// so an entry rebuilt later shows how the call ended.
class ToolCallEntryImpl : public ToolCallEntry {
public:
    ToolCallEntryImpl(ZorvaneApp* app, ToolCallMessage* w) : app_(app), w_(w), id_(w ? w->id() : std::string()) {}
    void set_running() override {
        apply("running", std::nullopt, [](ToolCallMessage& w) { w.set_running(); });
    }
    void set_success(const std::string& output) override {
        apply("success", ToolCallMessage::strip_success_trailer(output),
              [&](ToolCallMessage& w) { w.set_success(output); });
    }
    void set_error(const std::string& error) override {
        apply("error", error, [&](ToolCallMessage& w) { w.set_error(error); });
    }
    void set_rejected() override {
        apply("rejected", std::nullopt, [](ToolCallMessage& w) { w.set_rejected(); });
    }
    void set_cancelled() override {
        apply("cancelled", std::nullopt, [](ToolCallMessage& w) { w.set_cancelled(); });
    }

private:
    template <class F>
    void apply(const char* status, std::optional<std::string> output, F&& on_widget) {
        ToolCallMessage* w = w_.get();
        if (w && !w->is_attached()) w = nullptr;  // pruned: removed, not yet destroyed
        if (!w && !id_.empty()) {
            w = dynamic_cast<ToolCallMessage*>(app_->find(id_));
            w_ = w;
        }
        if (w) {
            on_widget(*w);
            return;
        }
        if (id_.empty()) return;
        Value updates{{"tool_status", status}};
        if (output) updates["tool_output"] = *output;
        try {
            app_->message_store().update_message(id_, updates);
        } catch (const std::exception& e) {
            log().debug(fmt::format("Could not update the record of {}: {}", id_, e.what()));
        }
    }

    ZorvaneApp* app_;
    termui::Ref<ToolCallMessage> w_;
    std::string id_;
};

bool still_mounted(termui::Widget* w) { return w && w->is_attached(); }

}  // namespace

void ZorvaneApp::make_adapter() {
    auto mount = [this](TranscriptWidget t) -> termui::Task<std::shared_ptr<TranscriptEntry>> {
        switch (t.kind) {
            case TranscriptWidget::Kind::Assistant: {
                auto* w = static_cast<AssistantMessage*>(
                    mount_message(std::make_unique<AssistantMessage>(t.text, termui::Widget::Props{t.id})));
                co_return std::make_shared<AssistantEntryImpl>(w);
            }
            case TranscriptWidget::Kind::ToolCall: {
                auto* w = static_cast<ToolCallMessage*>(
                    mount_message(std::make_unique<ToolCallMessage>(t.tool_name, t.args)));
                co_return std::make_shared<ToolCallEntryImpl>(this, w);
            }
            case TranscriptWidget::Kind::Summarization:
                mount_message(std::make_unique<SummarizationMessage>());
                break;
            case TranscriptWidget::Kind::Diff:
                mount_message(std::make_unique<DiffMessage>(t.diff, t.file_path));
                break;
            case TranscriptWidget::Kind::App:
                mount_message(std::make_unique<AppMessage>(t.text));
                break;
        }
        co_return std::make_shared<TranscriptEntry>();
    };
    auto update_status = [this](const std::string& text) {
        if (status_bar_) status_bar_->set_status_message(text);
    };
    auto request_approval = [this](std::vector<ActionRequest> requests,
                                   std::optional<std::string> assistant_id) -> termui::Task<ApprovalFuture> {
        return request_approval_menu(std::move(requests), std::move(assistant_id));
    };
    auto auto_approve_enabled = [this] {
        auto_approve_ = true;
        if (status_bar_) status_bar_->set_auto_approve(true);
        if (session_state_) session_state_->auto_approve = true;
    };
    auto spinner = [this](std::optional<SpinnerStatus> status) { return set_spinner(status); };
    auto ask_user = [this](std::vector<Question> questions) -> termui::Task<std::optional<termui::OnceFuture<Value>>> {
        return request_ask_user_menu(std::move(questions));
    };
    // The entry being streamed is never pruned; its final text is kept in its record.
    auto set_active = [this](const std::optional<std::string>& id) { message_store_.set_active_message(id); };
    auto sync_content = [this](const std::string& id, const std::string& text) {
        try {
            message_store_.update_message(id, Value{{"content", text}, {"is_streaming", false}});
        } catch (const std::exception& e) {
            log().debug(fmt::format("Could not sync the record of {}: {}", id, e.what()));
        }
    };
    ui_adapter_ = std::make_unique<TextualUIAdapter>(mount, update_status, request_approval, auto_approve_enabled,
                                                     spinner, set_active, sync_content, ask_user);
    ui_adapter_->on_tokens_update = [this](int64_t count, bool approximate) {
        context_tokens_ = count;
        tokens_approximate_ = approximate;
        if (status_bar_) status_bar_->set_tokens(count, approximate);
    };
    ui_adapter_->on_tokens_hide = [this] {
        if (status_bar_) status_bar_->hide_tokens();
    };
    ui_adapter_->on_tokens_show = [this](bool approximate) {
        tokens_approximate_ = tokens_approximate_ || approximate;
        if (status_bar_) status_bar_->set_tokens(context_tokens_, tokens_approximate_);
    };
}

bool ZorvaneApp::is_user_typing() {
    if (!last_typed_at_) return false;
    return std::chrono::duration<double>(loop().now() - *last_typed_at_).count() < TYPING_IDLE_THRESHOLD_SECONDS;
}

termui::Task<termui::OnceFuture<Value>> ZorvaneApp::request_approval_menu(std::vector<ActionRequest> requests,
                                                                          std::optional<std::string> assistant_id) {
    termui::OnceFuture<Value> future;
    // Shell commands that the allow-list permits need no prompt.
    const auto& allow = settings().shell_allow_list;
    if (allow && !requests.empty()) {
        std::vector<std::string> commands;
        bool all = true;
        for (const auto& r : requests) {
            bool shell = std::find(SHELL_TOOL_NAMES.begin(), SHELL_TOOL_NAMES.end(), r.name) != SHELL_TOOL_NAMES.end();
            std::string command;
            if (r.args.is_object() && r.args.contains("command") && r.args["command"].is_string())
                command = r.args["command"].get<std::string>();
            if (!shell || !is_shell_command_allowed(command, allow)) {
                all = false;
                break;
            }
            commands.push_back(command);
        }
        if (all && !commands.empty()) {
            future.resolve(Value{{"type", "approve"}});
            for (const auto& c : commands) {
                try {
                    mount_message(std::make_unique<AppMessage>("\u2713 Auto-approved shell command (allow-list): " +
                                                               mask_secret_text(c)));
                } catch (const std::exception&) {
                }
            }
            if (auto* chat = find_as<termui::ScrollView>("chat")) chat->anchor();
            co_return future;
        }
    }
    while (pending_approval_widget_.get()) {
        auto step = termui::sleep(0.1);
        co_await step;
    }
    // The warnings and previews read all the arguments, which may be
    // megabytes: those are worked out on a worker thread, the loop answering
    // keys meanwhile. The menu (and with it any approval) comes only after.
    // The thread shares the requests (a cancelled wait leaves them to it);
    // once it has finished they are the menu's.
    auto shared = std::make_shared<std::vector<ActionRequest>>(std::move(requests));
    ApprovalPreparation prepared;
    if (arguments_exceed(*shared, kApprovalInlineBytes)) {
        auto preparing = termui::to_thread([shared] { return prepare_approval(std::as_const(*shared)); });
        prepared = co_await preparing;
    } else {
        prepared = prepare_approval(*shared);
    }
    auto menu = std::make_unique<ApprovalMenu>(std::move(*shared), std::move(prepared), std::move(assistant_id), nullptr,
                                               termui::Widget::Props{"approval-menu-" + short_uuid()});
    menu->set_future(future);
    connect_prompt_keys(menu->keys());
    if (is_user_typing()) {
        pending_approval_owned_ = std::move(menu);
        pending_approval_widget_ = pending_approval_owned_.get();
        auto placeholder = std::make_unique<termui::Static>("Waiting for typing to finish...",
                                                            termui::Widget::Props{"", "approval-placeholder"});
        termui::Widget* p = nullptr;
        try {
            p = mount_before_queued(messages_, std::move(placeholder));
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not show the approval placeholder: {}", e.what()));
        }
        if (p) {
            approval_placeholder_ = p;
            // The placeholder stands for the menu: Esc answers it from the
            // frame it shows in, and its reaction time counts from there
            // until the menu itself is drawn.
            pending_approval_owned_->keys().drawn_from(frame() + 1, *this);
            call_after_refresh([this, p = termui::Ref<termui::Widget>(p)] {
                if (auto* w = p.get()) scroll_into_view(w);
            });
            run_worker(deferred_show_approval(future), "approval-deferred");
            // Decided while still waiting (Esc, Ctrl+C): the placeholder goes
            // at once and the menu is never shown.
            run_worker(
                [](ZorvaneApp* self, termui::OnceFuture<Value> decided) -> termui::Task<void> {
                    try {
                        co_await decided;
                    } catch (...) {
                        co_return;
                    }
                    // Off the deciding menu's own call.
                    auto later = termui::sleep(0);
                    co_await later;
                    if (self->pending_approval_owned_) self->on_approval_decided();
                }(this, future),
                "approval-deferred-decision");
            co_return future;
        }
        menu = std::move(pending_approval_owned_);
    }
    pending_approval_widget_ = menu.get();
    mount_approval_widget(std::move(menu), future);
    co_return future;
}

void ZorvaneApp::connect_prompt_keys(PromptKeys& keys) {
    // Text that is not the prompt's stays for the input box.
    keys.set_sink([this](const termui::Key& key) { type_into_input(key); });
    keys.set_box([this] { return chat_input_ && chat_input_->holds_text(); });
    note_typing_to(keys);
}

void ZorvaneApp::note_typing_to(PromptKeys& keys) {
    // The prompt that started the turn was finished with its Enter: only
    // typing since then is typing for the chat.
    if (!last_input_key_at_ || (agent_running_ && *last_input_key_at_ <= inflight_turn_start_)) return;
    // A prompt that shows while the user types for the chat takes no key of
    // that typing (nor the Enter that sends it) until it pauses.
    keys.typed_at(*last_input_key_at_);
}

void ZorvaneApp::type_into_input(const termui::Key& key) {
    if (!chat_input_) return;
    if (key.name == "enter") {
        // Sends the line as Enter in the input box would: queued while a
        // turn runs, never an answer to the prompt. No Enter is typing.
        chat_input_->submit_value();
        line_sent();
        return;
    }
    last_typed_at_ = last_input_key_at_ = loop().now();
    if (key.is_printable()) {
        chat_input_->set_value(chat_input_->value() + key.character);
    } else if (key.name == "backspace") {
        std::string text = chat_input_->value();
        if (text.empty()) return;
        size_t cut = text.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        chat_input_->set_value(text);
    }
}

void ZorvaneApp::line_sent() {
    last_typed_at_.reset();
    last_input_key_at_.reset();
    const termui::TimePoint now = loop().now();
    if (auto* a = pending_approval()) a->keys().line_sent(now);
    if (auto* q = static_cast<AskUserMenu*>(pending_ask_user_widget_.get())) q->keys().line_sent(now);
}

void ZorvaneApp::mount_approval_widget(std::unique_ptr<ApprovalMenu> menu, termui::OnceFuture<Value> future) {
    ApprovalMenu* shown = nullptr;
    try {
        shown = static_cast<ApprovalMenu*>(mount_before_queued(messages_, std::move(menu)));
        if (!shown) throw std::runtime_error("the transcript is not mounted");
    } catch (const std::exception& e) {
        log().error(fmt::format("Could not show the approval menu: {}", e.what()));
        pending_approval_widget_ = nullptr;
        if (!future.done()) future.fail(std::current_exception());
        return;
    }
    pending_approval_widget_ = shown;
    // Typing may have gone on behind the placeholder.
    note_typing_to(shown->keys());
    run_worker(fit_prompt(), "prompt-fit", true);
}

termui::Task<void> ZorvaneApp::deferred_show_approval(termui::OnceFuture<Value> future) {
    auto deadline = loop().now() + std::chrono::duration_cast<termui::TimePoint::duration>(
                                       std::chrono::duration<double>(DEFERRED_APPROVAL_TIMEOUT_SECONDS));
    while (is_user_typing() && !future.done()) {
        if (loop().now() >= deadline) {
            log().info("Timed out waiting for user to stop typing; showing approval now");
            break;
        }
        auto step = termui::sleep(0.2);
        co_await step;
    }
    termui::Widget* placeholder = approval_placeholder_.get();
    approval_placeholder_ = nullptr;
    if (future.done()) {
        approval_placeholder_ = placeholder;
        on_approval_decided();
        co_return;
    }
    if (!still_mounted(placeholder) || !pending_approval_owned_) {
        pending_approval_owned_.reset();
        pending_approval_widget_ = nullptr;
        if (!future.done()) future.fail(std::make_exception_ptr(termui::Cancelled{}));
        co_return;
    }
    placeholder->remove();
    mount_approval_widget(std::move(pending_approval_owned_), future);
}

void ZorvaneApp::scroll_into_view(termui::Widget* w) {
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->scroll_to_widget(w);
}

bool ZorvaneApp::next_prompt_takes_keys() {
    if (!prompt_closed_at_) return false;
    if (auto* a = pending_approval(); a && a->is_attached() && a->keys().takes_keys_since(*prompt_closed_at_, this))
        return true;
    auto* q = static_cast<AskUserMenu*>(pending_ask_user_widget_.get());
    return q && q->is_attached() && q->keys().takes_keys_since(*prompt_closed_at_, this);
}

bool ZorvaneApp::key_after_answer(const termui::Key& key) {
    // The next prompt, drawn since and past its reaction time, takes its
    // keys by its own rules (its help line says what they do).
    if (next_prompt_takes_keys()) {
        prompt_closed_at_.reset();
        repeated_key_.reset();
    }
    if (repeated_key_) {
        const termui::Key held = *std::exchange(repeated_key_, std::nullopt);
        // Enter confirms the repeat: both were the prompt's.
        if (key.name == "enter") return true;
        // More text: the held key was the first of a word, typed in order.
        if (key.is_printable() || key.name == "backspace") on_event(termui::Event(held));
        return false;
    }
    if (!prompt_closed_at_ || key.modifiers != 0 || key.character.size() != 1 ||
        closed_prompt_keys_.find(key.character[0]) == std::string::npos ||
        std::chrono::duration<double>(loop().now() - *prompt_closed_at_).count() >= KEY_AFTER_ANSWER_SECONDS)
        return false;
    // One key at most: the next one, whenever it comes, is typed as usual
    // (a slow typist's word loses no more than that key).
    prompt_closed_at_.reset();
    repeated_key_ = key;
    set_timer(LONE_KEY_SECONDS, [this, serial = ++repeated_key_serial_] {
        if (serial == repeated_key_serial_) repeated_key_.reset();
    });
    return true;
}

void ZorvaneApp::on_event(const termui::Event& event) {
    if (auto* key = std::get_if<termui::Key>(&event)) {
        if (key_after_answer(*key)) return;
        const auto closed = std::exchange(prompt_closed_at_, std::nullopt);
        // (A next menu not drawn yet would send it to the input box.)
        if (key->name == "enter" && closed &&
            std::chrono::duration<double>(loop().now() - *closed).count() < ENTER_AFTER_ANSWER_SECONDS)
            return;
        // Typing is taken here, as each key is dispatched and in their order,
        // not from the input's Typing message: that comes after a line its
        // key was sent with.
        const bool in_box = is_input_focused();
        if ((key->is_printable() || key->name == "backspace" || key->name == "space") && in_box)
            last_typed_at_ = last_input_key_at_ = loop().now();
        // An Enter that empties the box sent its line (not one that took a
        // completion or made a new line).
        if (key->name == "enter" && in_box && chat_input_ && chat_input_->holds_text()) {
            ThemedApp::on_event(event);
            if (!chat_input_->holds_text()) line_sent();
            return;
        }
    }
    ThemedApp::on_event(event);
    if (std::holds_alternative<termui::Resize>(event)) fit_window();
}

void ZorvaneApp::fit_window() {
    apply_short_window();
    if (prompt_on_screen()) run_worker(fit_prompt(), "prompt-fit", true);
}

void ZorvaneApp::apply_short_window() {
    main_screen().set_class(size().height < SHORT_WINDOW_ROWS || prompt_needs_rows_, "-short");
}

termui::Widget* ZorvaneApp::prompt_on_screen() const {
    if (termui::Widget* q = pending_ask_user_widget_.get(); q && q->is_attached()) return q;
    if (termui::Widget* a = pending_approval_widget_.get(); a && a->is_attached()) return a;
    return nullptr;
}

void ZorvaneApp::show_chat_again() {
    if (!prompt_too_small_ || !prompt_too_small_->visible()) return;
    prompt_too_small_->set_visible(false);
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->set_visible(true);
}

termui::Task<void> ZorvaneApp::fit_prompt() {
    // Named awaitables throughout: GCC 12 destroys temporaries of a co_await expression twice.
    termui::Ref<termui::Widget> prompt(prompt_on_screen());
    auto* chat = find_as<termui::ScrollView>("chat");
    if (!prompt.get() || !chat) co_return;
    auto core = [&]() -> std::pair<termui::Widget*, termui::Widget*> {
        termui::Widget* p = prompt.get();
        if (auto* q = dynamic_cast<AskUserMenu*>(p)) return q->core_rows();
        if (auto* a = dynamic_cast<ApprovalMenu*>(p)) return a->core_rows();
        return {nullptr, nullptr};
    };
    auto focus_prompt = [&] {
        if (auto* q = dynamic_cast<AskUserMenu*>(prompt.get())) q->focus_active();
        else if (termui::Widget* p = prompt.get()) p->focus();
    };
    // The chat shows again to be measured (a grown window may hold it now),
    // with the blank rows the window's height gives.
    show_chat_again();
    if (prompt_needs_rows_) {
        prompt_needs_rows_ = false;
        apply_short_window();
    }
    chat->scroll_to_widget(prompt.get());
    auto shown = termui::after_refresh();
    co_await shown;
    if (!prompt.get()) co_return;
    focus_prompt();
    if (prompt.get()->region().height <= chat->viewport_height()) co_return;
    // Taller than the chat: the blank rows around the chat and the prompt go
    // whatever the window's height, so a prompt shown at one height is
    // shown at every larger one.
    if (!main_screen().has_class("-short")) {
        prompt_needs_rows_ = true;
        apply_short_window();
        chat->scroll_to_widget(prompt.get());
        auto compact = termui::after_refresh();
        co_await compact;
        if (!prompt.get()) co_return;
        if (prompt.get()->region().height <= chat->viewport_height()) co_return;
    }
    // Still taller: its core, as much of what is above as fits. Its first
    // row at the top, then its last row in view: the view moved again only
    // when the core is taller than the chat.
    auto [first, last] = core();
    if (!first || !last) co_return;
    termui::Ref<termui::Widget> first_ref(first), last_ref(last);
    chat->scroll_to_widget(first, true);
    auto at_top = termui::after_refresh();
    co_await at_top;
    if (!prompt.get() || !first_ref.get() || !last_ref.get()) co_return;
    chat->scroll_to_widget(last_ref.get());
    auto at_end = termui::after_refresh();
    co_await at_end;
    if (!prompt.get() || !first_ref.get() || !last_ref.get()) co_return;
    const int core_rows = last_ref.get()->region().bottom() - first_ref.get()->region().y;
    if (core_rows <= chat->viewport_height()) co_return;
    // The rows missing for the whole prompt to show.
    const int over = prompt.get()->region().height - chat->viewport_height();
    // Said plainly in the chat's place; the keys still answer the prompt.
    const bool question = dynamic_cast<AskUserMenu*>(prompt.get()) != nullptr;
    prompt_too_small_->update(fmt::format("Window too small for the {} (+{} row{}). {}", question ? "question" : "approval",
                                          over, over == 1 ? "" : "s",
                                          question ? "Esc cancels it." : "y/a/n/Esc answer it."));
    chat->set_visible(false);
    prompt_too_small_->set_visible(true);
}

void ZorvaneApp::prompt_closed(std::string keys) {
    prompt_closed_at_ = loop().now();
    closed_prompt_keys_ = std::move(keys);
    repeated_key_.reset();
    show_chat_again();
    if (prompt_needs_rows_ && !prompt_on_screen()) {
        prompt_needs_rows_ = false;
        apply_short_window();
    }
}

void ZorvaneApp::on_approval_decided() {
    if (auto* p = approval_placeholder_.get()) p->remove();
    approval_placeholder_ = nullptr;
    if (auto* m = pending_approval_widget_.get())
        if (m->is_attached()) m->remove();
    pending_approval_widget_ = nullptr;
    pending_approval_owned_.reset();
    prompt_closed(APPROVAL_KEYS);
    call_after_refresh([this] {
        if (chat_input_) chat_input_->focus_input();
    });
}

termui::Task<std::optional<termui::OnceFuture<Value>>> ZorvaneApp::request_ask_user_menu(std::vector<Question> questions) {
    termui::OnceFuture<Value> future;
    auto started = loop().now();
    while (auto* old = pending_ask_user_widget_.get()) {
        if (std::chrono::duration<double>(loop().now() - started).count() >= PREVIOUS_QUESTION_WAIT_SECONDS) {
            log().error("Timed out waiting for previous ask-user widget to clear. Forcefully cleaning up.");
            static_cast<AskUserMenu*>(old)->action_cancel();
            pending_ask_user_widget_ = nullptr;
            if (old->is_attached()) old->remove();
            break;
        }
        auto step = termui::sleep(0.1);
        co_await step;
    }
    auto menu = std::make_unique<AskUserMenu>(std::move(questions), nullptr,
                                              termui::Widget::Props{"ask-user-menu-" + short_uuid()});
    // The menu answers with its own result; the turn reads it as a map.
    AskUserFuture widget_future;
    menu->set_future(widget_future);
    // The same gate as an approval's: never deferred, but typing for the
    // chat goes on to the input box until it pauses.
    connect_prompt_keys(menu->keys());
    AskUserMenu* shown = nullptr;
    try {
        shown = static_cast<AskUserMenu*>(mount_before_queued(messages_, std::move(menu)));
        if (!shown) throw std::runtime_error("the transcript is not mounted");
    } catch (const std::exception& e) {
        log().error(fmt::format("Could not show the question menu: {}", e.what()));
        future.fail(std::current_exception());
        co_return future;
    }
    pending_ask_user_widget_ = shown;
    run_worker(fit_prompt(), "prompt-fit", true);
    run_worker(
        [](AskUserFuture from, termui::OnceFuture<Value> to) -> termui::Task<void> {
            try {
                AskUserWidgetResult r = co_await from;
                to.resolve(ask_user_widget_result_value(r));
            } catch (const std::exception&) {
                to.fail(std::current_exception());
            }
        }(widget_future, future),
        "ask-user-forward");
    co_return future;
}

void ZorvaneApp::on_ask_user_done() {
    if (auto* m = pending_ask_user_widget_.get())
        if (m->is_attached()) m->remove();
    pending_ask_user_widget_ = nullptr;
    prompt_closed(QUESTION_KEYS);
    call_after_refresh([this] {
        if (chat_input_) chat_input_->focus_input();
    });
}

// ---- the transcript window --------------------------------------------------

void ZorvaneApp::setup_transcript() {
    // Clicks on entries without a link show their record's creation time;
    // links in notes open through the safe-link check.
    ToolCallMessage::set_timestamp_toast([](termui::Widget& w) { show_timestamp_toast(w); });
    open_link = [this](termui::Click& click) {
        termui::Widget* target = widget_at(click.screen_x, click.screen_y);
        if (!target) target = &main_screen();
        open_style_link(click, *target);
    };
    on<termui::ScrollView::ScrolledUp>([this](termui::ScrollView::ScrolledUp& m) {
        // Other scrolling views (screens, menus) move on their own.
        if (m.sender() && m.sender() == find("chat")) on_chat_scrolled_up(m.offset);
    });
}

termui::Widget* ZorvaneApp::mount_message(std::unique_ptr<termui::Widget> widget) {
    // Late output of a cancelled turn while the screen goes away: nothing to do.
    if (!messages_ || !messages_->is_attached()) return nullptr;
    // A queued prompt is transient (its prompt is recorded once processed)
    // and stays at the very end.
    if (dynamic_cast<QueuedUserMessage*>(widget.get())) return messages_->mount(std::move(widget));
    transcript::MessageData record = transcript::MessageData::from_widget(*widget);
    if (widget->id().empty()) widget->set_id(record.id);
    message_store_.append(std::move(record));
    termui::Widget* mounted = mount_before_queued(messages_, std::move(widget));
    prune_old_messages();
    return mounted;
}

termui::Widget* ZorvaneApp::mount_before_queued(termui::Widget* container, std::unique_ptr<termui::Widget> widget) {
    if (!container || !container->is_attached()) return nullptr;
    // Entries go above the spinner, which sits right above the oldest queued
    // prompt; a stale reference (not a child here) is passed over.
    termui::Widget* before = nullptr;
    if (auto* spinner = loading_widget_.get(); spinner && spinner->parent() == container) before = spinner;
    if (!before && !queued_widgets_.empty()) {
        termui::Widget* oldest = queued_widgets_.front();
        if (oldest && oldest->is_attached() && oldest->parent() == container) before = oldest;
        else log().debug("Oldest queued placeholder is not in the transcript; appending at the end");
    }
    return container->mount(std::move(widget), before);
}

termui::Widget* ZorvaneApp::entry_widget(std::string_view id) const {
    if (!messages_ || id.empty()) return nullptr;
    for (const auto& c : messages_->children())
        if (c->id() == id) return c.get();
    return nullptr;
}

void ZorvaneApp::prune_old_messages() {
    if (!message_store_.window_exceeded()) return;
    std::vector<std::string> pruned;
    for (transcript::MessageData* record : message_store_.get_messages_to_prune()) {
        if (termui::Widget* w = entry_widget(record->id)) {
            try {
                w->remove();
            } catch (const std::exception& e) {
                log().warning(fmt::format("Could not remove {} while pruning: {}", record->id, e.what()));
                continue;
            }
        } else {
            // Already gone from the screen: the window moves past it all the same.
            log().debug(fmt::format("No widget for {} while pruning", record->id));
        }
        pruned.push_back(record->id);
    }
    message_store_.mark_pruned(pruned);
}

void ZorvaneApp::on_chat_scrolled_up(int offset) {
    auto* chat = find_as<termui::ScrollView>("chat");
    if (!chat || hydration_scheduled_) return;
    if (!message_store_.should_hydrate_above(offset, chat->viewport_height())) return;
    hydration_scheduled_ = true;
    call_after_refresh([this] { hydrate_messages_above(); });
}

void ZorvaneApp::hydrate_messages_above() {
    hydration_scheduled_ = false;
    auto* chat = find_as<termui::ScrollView>("chat");
    if (!chat || !messages_ || !messages_->is_attached() || !message_store_.has_messages_above()) return;
    std::vector<std::pair<std::unique_ptr<termui::Widget>, const transcript::MessageData*>> built;
    for (const transcript::MessageData* record : message_store_.get_messages_to_hydrate()) {
        try {
            built.emplace_back(record->to_widget(), record);
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not rebuild {}: {}", record->id, e.what()));
        }
    }
    // The rows the batch adds above the view, measured, move the offset down
    // by as much, so the entries being read stay where they are.
    const int width = messages_->region().width;
    const int height_before = width > 0 ? messages_->measure_height(width) : 0;
    termui::Widget* first = messages_->children().empty() ? nullptr : messages_->children().front().get();
    std::ptrdiff_t mounted = 0;
    for (auto it = built.rbegin(); it != built.rend(); ++it) {
        try {
            termui::Widget* w = messages_->mount(std::move(it->first), first);
            first = w;
            if (auto* a = dynamic_cast<AssistantMessage*>(w); a && !it->second->content.empty())
                a->set_content(it->second->content);
            ++mounted;
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not mount {}: {}", it->second->id, e.what()));
        }
    }
    message_store_.mark_hydrated(mounted);
    const int added = width > 0 ? messages_->measure_height(width) - height_before : static_cast<int>(5 * mounted);
    if (added > 0) chat->scroll_by(added);
}

termui::Task<void> ZorvaneApp::set_spinner(std::optional<SpinnerStatus> status) {
    if (!status) {
        if (auto* w = loading_widget_.get()) w->remove();
        loading_widget_ = nullptr;
        co_return;
    }
    if (!messages_ || !messages_->is_attached()) co_return;
    // Its place: right above the oldest queued prompt, else last.
    termui::Widget* place = nullptr;
    for (termui::Widget* q : queued_widgets_)
        if (q && q->is_attached() && q->parent() == messages_) {
            place = q;
            break;
        }
    const auto& kids = messages_->children();
    auto in_place = [&](termui::Widget* w) {
        auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == w; });
        if (it == kids.end()) return false;
        ++it;
        return place ? (it != kids.end() && it->get() == place) : it == kids.end();
    };
    if (auto* w = loading_widget_.get(); w && in_place(w)) {
        w->set_status(spinner_status_text(*status));
        co_return;
    }
    if (auto* w = loading_widget_.get()) w->remove();
    loading_widget_ = messages_->mount(std::make_unique<LoadingWidget>(spinner_status_text(*status)), place);
}

void ZorvaneApp::clear_messages() {
    message_store_.clear();
    if (!messages_ || !messages_->is_attached()) {
        log().warning("Messages container (#messages) not found during clear; UI may be out of sync with message store");
        return;
    }
    // Queued prompts and the spinner have no records and still stand for
    // work that is waiting: they stay.
    std::vector<termui::Widget*> doomed;
    for (const auto& c : messages_->children()) {
        termui::Widget* w = c.get();
        if (w == loading_widget_.get()) continue;
        if (std::find(queued_widgets_.begin(), queued_widgets_.end(), w) != queued_widgets_.end()) continue;
        doomed.push_back(w);
    }
    for (termui::Widget* w : doomed) w->remove();
}

// ---- history ---------------------------------------------------------------

namespace {

std::string text_of(const Value& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<transcript::MessageData> convert_messages_to_data(const std::vector<MessagePtr>& messages) {
    using transcript::MessageData;
    using transcript::MessageFields;
    using transcript::MessageType;
    using transcript::ToolStatus;
    std::vector<MessageData> out;
    std::map<std::string, size_t> pending;  // tool call id -> its record
    for (const auto& m : messages) {
        if (!m) continue;
        switch (m->type) {
            case agent::MessageType::Human: {
                // Only the typed text: image and video blocks are not shown.
                std::string text = m->text();
                if (text.rfind("[SYSTEM]", 0) == 0) break;
                const Value* skill = nullptr;
                if (m->additional_kwargs.is_object() && m->additional_kwargs.contains("__skill")) {
                    const Value& s = m->additional_kwargs["__skill"];
                    if (s.is_object() && s.contains("name") && !text_of(s["name"]).empty()) skill = &s;
                }
                if (skill) {
                    auto field = [&](const char* key) { return skill->contains(key) ? text_of((*skill)[key]) : ""; };
                    out.emplace_back(MessageFields{.type = MessageType::Skill,
                                                   .content = "",
                                                   .skill_name = field("name"),
                                                   .skill_description = field("description"),
                                                   .skill_source = field("source"),
                                                   .skill_args = field("args"),
                                                   .skill_body = text});
                } else {
                    out.emplace_back(MessageFields{.type = MessageType::User, .content = text});
                }
                break;
            }
            case agent::MessageType::Ai: {
                std::string text = trimmed(m->text());
                if (!text.empty()) out.emplace_back(MessageFields{.type = MessageType::Assistant, .content = text});
                for (const auto& call : m->tool_calls) {
                    out.emplace_back(MessageFields{.type = MessageType::Tool,
                                                   .content = "",
                                                   .tool_name = call.name.empty() ? "unknown" : call.name,
                                                   .tool_args = call.args.is_null() ? Value::object() : call.args,
                                                   .tool_status = ToolStatus::Pending});
                    // A call without an id can never be matched to a result.
                    if (call.id.empty()) out.back().tool_status = ToolStatus::Rejected;
                    else pending[call.id] = out.size() - 1;
                }
                break;
            }
            case agent::MessageType::Tool: {
                auto it = pending.find(m->tool_call_id);
                if (it == pending.end()) {
                    log().debug(fmt::format("Tool result {} matches no call; skipped", m->tool_call_id));
                    break;
                }
                MessageData& r = out[it->second];
                r.tool_status = m->status.empty() || m->status == "success" ? ToolStatus::Success : ToolStatus::Error;
                // The answer written for a call whose turn was stopped.
                if (m->status == "error" && m->text() == CANCELLED_TOOL_CALL_TEXT) r.tool_status = ToolStatus::Cancelled;
                r.tool_output = m->text();
                pending.erase(it);
                break;
            }
            default:
                log().debug("Message kind without a transcript entry; skipped");
                break;
        }
    }
    // Calls that never got a result: their turn was stopped (the user's
    // refusals are stored as results), which the model is told as cancelled.
    for (const auto& [id, index] : pending) out[index].tool_status = ToolStatus::Cancelled;
    return out;
}

Value ZorvaneApp::get_thread_state_values(const std::string& thread_id) {
    if (!agent_) return Value::object();
    Value values = agent_->get_state(thread_id).values.to_json();
    if (!values.is_object()) values = Value::object();
    const bool has_messages = values.contains("messages") && values["messages"].is_array() && !values["messages"].empty();
    if (options_.start_server && !has_messages) {
        // A server that has not loaded the thread yet: its latest checkpoint.
        try {
            SqliteCheckpointStore store(get_db_path());
            if (std::optional<Checkpoint> cp = store.latest(thread_id)) {
                const Value& ch = cp->channel_values;
                if (ch.is_object()) {
                    if (ch.contains("messages")) values["messages"] = ch["messages"];
                    for (const char* key : {"_summarization_event", "_context_tokens"})
                        if (ch.contains(key) && !values.contains(key)) values[key] = ch[key];
                }
            }
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not read the latest checkpoint of {}: {}", thread_id, e.what()));
        }
    }
    return values;
}

termui::Task<ThreadHistoryPayload> ZorvaneApp::fetch_thread_history_data(std::string thread_id) {
    // The state is read and converted off the loop: the store may be slow.
    auto fetch = [this, thread_id]() -> std::pair<ThreadHistoryPayload, std::optional<std::string>> {
        try {
            Value values = get_thread_state_values(thread_id);
            ThreadHistoryPayload p;
            if (values.contains("_context_tokens")) {
                const Value& t = values["_context_tokens"];
                if (t.is_number_integer() && t.get<int64_t>() >= 0) p.context_tokens = t.get<int64_t>();
            }
            std::vector<MessagePtr> messages;
            if (values.contains("messages") && values["messages"].is_array())
                for (const Value& m : values["messages"])
                    messages.push_back(std::make_shared<const Message>(Message::from_json(m)));
            p.messages = convert_messages_to_data(messages);
            return {std::move(p), std::nullopt};
        } catch (const std::exception& e) {
            return {ThreadHistoryPayload{}, std::string(e.what())};
        }
    };
    auto job = termui::to_thread(fetch);
    auto [payload, error] = co_await job;
    if (error) throw std::runtime_error(*error);
    co_return std::move(payload);
}

termui::Task<void> ZorvaneApp::load_thread_history(std::optional<std::string> thread_id,
                                                   std::optional<ThreadHistoryPayload> preloaded) {
    std::optional<std::string> thread = thread_id ? thread_id : vu_thread_id_;
    if (!thread) co_return;
    if (!preloaded && !agent_) co_return;
    std::optional<std::string> error;
    bool shown = false;
    try {
        ThreadHistoryPayload payload;
        if (preloaded) {
            payload = std::move(*preloaded);
        } else {
            auto job = fetch_thread_history_data(*thread);
            payload = co_await job;
        }
        if (!payload.messages.empty()) {
            if (payload.context_tokens > 0 && ui_adapter_ && ui_adapter_->on_tokens_update)
                ui_adapter_->on_tokens_update(payload.context_tokens, false);
            auto window = message_store_.bulk_load(std::move(payload.messages)).second;
            if (messages_ && messages_->is_attached()) {
                // The window's entries in one go (one frame), then their texts.
                std::vector<std::pair<termui::Widget*, const transcript::MessageData*>> mounted;
                for (const transcript::MessageData* record : window)
                    mounted.emplace_back(mount_before_queued(messages_, record->to_widget()), record);
                for (auto [w, record] : mounted) {
                    auto* a = dynamic_cast<AssistantMessage*>(w);
                    if (!a || record->content.empty()) continue;
                    try {
                        a->set_content(record->content);
                    } catch (const std::exception& e) {
                        log().warning(fmt::format("Failed to render assistant history message for {}: {}",
                                                  record->id, e.what()));
                    }
                }
                termui::Widget* note = mount_message(std::make_unique<AppMessage>("Resumed thread: " + *thread));
                if (note) run_worker(link_resumed_note(note, *thread), "history-link");
                shown = true;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        log().error(fmt::format("Could not load history: {}", *error));
        mount_message(std::make_unique<AppMessage>("Could not load history: " + *error));
        co_return;
    }
    if (!shown) co_return;
    auto settle = termui::sleep(0.1);
    co_await settle;
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->scroll_end();
}

termui::Task<void> ZorvaneApp::link_resumed_note(termui::Widget* note, std::string thread_id) {
    // The tracing page of the thread, when one is configured; the lookup may
    // be slow, so it gets 2 seconds and the plain note stays otherwise.
    termui::Ref<termui::Widget> ref(note);
    termui::OnceFuture<std::optional<std::string>> url;
    run_worker(
        [](termui::OnceFuture<std::optional<std::string>> out, std::string id) -> termui::Task<void> {
            auto look_up = [id]() -> std::optional<std::string> {
                try {
                    return build_langsmith_thread_url(id);
                } catch (const std::exception& e) {
                    log().debug(fmt::format("Could not build the thread's tracing link: {}", e.what()));
                    return std::nullopt;
                }
            };
            auto job = termui::to_thread(look_up);
            std::optional<std::string> found = co_await job;
            out.resolve(std::move(found));
        }(url, thread_id),
        "history-link-lookup");
    set_timer(2.0, [url]() mutable { url.resolve(std::nullopt); });
    std::optional<std::string> link = co_await url;
    termui::Widget* old = ref.get();
    if (!link || link->empty() || !old || !old->is_attached() || old->parent() != messages_) co_return;
    termui::Widget* next = nullptr;
    const auto& kids = messages_->children();
    for (size_t i = 0; i + 1 < kids.size(); ++i)
        if (kids[i].get() == old) next = kids[i + 1].get();
    std::string id = old->id();
    old->remove();
    termui::Line line{termui::Span{"Resumed thread: ", {}}, termui::Span{thread_id, termui::Style{}.with_link(*link)}};
    messages_->mount(std::make_unique<AppMessage>(std::vector<termui::Line>{line}, termui::Widget::Props{id}), next);
}

void ZorvaneApp::load_history() {
    if (!vu_thread_id_ || !agent_ || !messages_) return;
    run_worker(load_thread_history(), "history-load");
}

}  // namespace vxdiag::agent
