// The application's side of a turn: the stream adapter's callbacks (entries
// mounted in the transcript, the spinner, tokens, approval and question
// menus) and the load of a thread's earlier messages.
#include <fmt/format.h>

#include <chrono>

#include "common/termui/scroll_view.hpp"
#include "common/termui/widgets.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/tui/app.hpp"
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

constexpr double TYPING_IDLE_THRESHOLD_SECONDS = 2.0;
constexpr double DEFERRED_APPROVAL_TIMEOUT_SECONDS = 30.0;
constexpr double PREVIOUS_QUESTION_WAIT_SECONDS = 30.0;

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

class ToolCallEntryImpl : public ToolCallEntry {
public:
    explicit ToolCallEntryImpl(ToolCallMessage* w) : w_(w) {}
    void set_running() override {
        if (auto* w = w_.get()) w->set_running();
    }
    void set_success(const std::string& output) override {
        if (auto* w = w_.get()) w->set_success(output);
    }
    void set_error(const std::string& error) override {
        if (auto* w = w_.get()) w->set_error(error);
    }
    void set_rejected() override {
        if (auto* w = w_.get()) w->set_rejected();
    }

private:
    termui::Ref<ToolCallMessage> w_;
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
                co_return std::make_shared<ToolCallEntryImpl>(w);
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
    ui_adapter_ = std::make_unique<TextualUIAdapter>(mount, update_status, request_approval, auto_approve_enabled,
                                                     spinner, nullptr, nullptr, ask_user);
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
                    mount_message(std::make_unique<AppMessage>("\u2713 Auto-approved shell command (allow-list): " + c));
                } catch (const std::exception&) {
                }
            }
            if (auto* chat = find_as<termui::ScrollView>("chat")) chat->anchor();
            co_return future;
        }
    }
    while (pending_approval_widget_.get()) co_await termui::sleep(0.1);
    auto menu = std::make_unique<ApprovalMenu>(std::move(requests), std::move(assistant_id), nullptr,
                                               termui::Widget::Props{"approval-menu-" + short_uuid()});
    menu->set_future(future);
    if (is_user_typing()) {
        pending_approval_owned_ = std::move(menu);
        pending_approval_widget_ = pending_approval_owned_.get();
        auto placeholder = std::make_unique<termui::Static>("Waiting for typing to finish...",
                                                            termui::Widget::Props{"", "approval-placeholder"});
        termui::Widget* p = nullptr;
        try {
            p = mount_message(std::move(placeholder));
        } catch (const std::exception& e) {
            log().warning(fmt::format("Could not show the approval placeholder: {}", e.what()));
        }
        if (p) {
            approval_placeholder_ = p;
            call_after_refresh([this, p = termui::Ref<termui::Widget>(p)] {
                if (auto* w = p.get()) scroll_into_view(w);
            });
            run_worker(deferred_show_approval(future), "approval-deferred");
            co_return future;
        }
        menu = std::move(pending_approval_owned_);
    }
    pending_approval_widget_ = menu.get();
    mount_approval_widget(std::move(menu), future);
    co_return future;
}

void ZorvaneApp::mount_approval_widget(std::unique_ptr<ApprovalMenu> menu, termui::OnceFuture<Value> future) {
    ApprovalMenu* shown = nullptr;
    try {
        shown = static_cast<ApprovalMenu*>(mount_message(std::move(menu)));
    } catch (const std::exception& e) {
        log().error(fmt::format("Could not show the approval menu: {}", e.what()));
        pending_approval_widget_ = nullptr;
        if (!future.done()) future.fail(std::current_exception());
        return;
    }
    pending_approval_widget_ = shown;
    call_after_refresh([this, m = termui::Ref<termui::Widget>(shown)] {
        if (auto* w = m.get()) {
            scroll_into_view(w);
            w->focus();
        }
    });
}

termui::Task<void> ZorvaneApp::deferred_show_approval(termui::OnceFuture<Value> future) {
    auto deadline = loop().now() + std::chrono::duration_cast<termui::TimePoint::duration>(
                                       std::chrono::duration<double>(DEFERRED_APPROVAL_TIMEOUT_SECONDS));
    while (is_user_typing()) {
        if (loop().now() >= deadline) {
            log().info("Timed out waiting for user to stop typing; showing approval now");
            break;
        }
        co_await termui::sleep(0.2);
    }
    termui::Widget* placeholder = approval_placeholder_.get();
    approval_placeholder_ = nullptr;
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

void ZorvaneApp::on_approval_decided() {
    if (auto* p = approval_placeholder_.get()) p->remove();
    approval_placeholder_ = nullptr;
    if (auto* m = pending_approval_widget_.get())
        if (m->is_attached()) m->remove();
    pending_approval_widget_ = nullptr;
    pending_approval_owned_.reset();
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
        co_await termui::sleep(0.1);
    }
    auto menu = std::make_unique<AskUserMenu>(std::move(questions), nullptr,
                                              termui::Widget::Props{"ask-user-menu-" + short_uuid()});
    // The menu answers with its own result; the turn reads it as a map.
    AskUserFuture widget_future;
    menu->set_future(widget_future);
    AskUserMenu* shown = nullptr;
    try {
        shown = static_cast<AskUserMenu*>(mount_message(std::move(menu)));
    } catch (const std::exception& e) {
        log().error(fmt::format("Could not show the question menu: {}", e.what()));
        future.fail(std::current_exception());
        co_return future;
    }
    pending_ask_user_widget_ = shown;
    call_after_refresh([this, m = termui::Ref<AskUserMenu>(shown)] {
        if (auto* w = m.get()) {
            scroll_into_view(w);
            w->focus_active();
        }
    });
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
    call_after_refresh([this] {
        if (chat_input_) chat_input_->focus_input();
    });
}

// ---- history ---------------------------------------------------------------

namespace {

// The stored conversation as transcript records: prompts, replies, tool calls
// with their results (a call without one was interrupted: rejected), and no
// notes the program wrote for the model.
std::vector<transcript::MessageData> convert_messages_to_data(const std::vector<MessagePtr>& messages) {
    using transcript::MessageData;
    using transcript::MessageType;
    using transcript::ToolStatus;
    std::vector<MessageData> out;
    std::map<std::string, size_t> tools;  // tool call id -> record
    for (const auto& m : messages) {
        switch (m->type) {
            case agent::MessageType::Human: {
                std::string text = m->text();
                if (text.rfind("[SYSTEM]", 0) == 0) break;
                out.emplace_back(transcript::MessageFields{.type = MessageType::User, .content = text});
                break;
            }
            case agent::MessageType::Ai: {
                std::string text = m->text();
                if (!text.empty())
                    out.emplace_back(transcript::MessageFields{.type = MessageType::Assistant, .content = text});
                for (const auto& call : m->tool_calls) {
                    tools[call.id] = out.size();
                    out.emplace_back(transcript::MessageFields{.type = MessageType::Tool,
                                                               .content = "",
                                                               .tool_name = call.name.empty() ? "unknown" : call.name,
                                                               .tool_args = call.args,
                                                               .tool_status = ToolStatus::Rejected});
                }
                break;
            }
            case agent::MessageType::Tool: {
                auto it = tools.find(m->tool_call_id);
                if (it == tools.end()) break;
                MessageData& r = out[it->second];
                r.tool_status = m->status == "error" ? ToolStatus::Error : ToolStatus::Success;
                r.tool_output = m->text();
                break;
            }
            case agent::MessageType::System:
                break;
        }
    }
    return out;
}

}  // namespace

ZorvaneApp::HistoryPayload ZorvaneApp::fetch_history_payload(const AgentRunner& agent, const std::string& thread_id) {
    HistoryPayload p;
    p.thread_id = thread_id;
    StateSnapshot state = agent.get_state(thread_id);
    if (const Value* t = state.values.get("_context_tokens"))
        if (t->is_number_integer() && t->get<int64_t>() >= 0) p.context_tokens = t->get<int64_t>();
    p.messages = convert_messages_to_data(state.values.messages());
    return p;
}

termui::Task<void> ZorvaneApp::load_history_payload(HistoryPayload payload) {
    if (payload.messages.empty()) co_return;
    if (payload.context_tokens > 0 && ui_adapter_ && ui_adapter_->on_tokens_update)
        ui_adapter_->on_tokens_update(payload.context_tokens, false);
    message_store_.bulk_load(std::move(payload.messages));
    for (const auto& record : message_store_.get_visible_messages()) {
        std::unique_ptr<termui::Widget> w = record->to_widget();
        auto* mounted = mount_message(std::move(w));
        if (auto* a = dynamic_cast<AssistantMessage*>(mounted)) a->write_initial_content();
    }
    mount_message(std::make_unique<AppMessage>("Resumed thread: " + payload.thread_id));
    co_await termui::sleep(0.1);
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->scroll_end();
}

void ZorvaneApp::clear_messages() {
    message_store_.clear();
    if (!messages_) return;
    // The spinner and the queued placeholders are not part of the transcript.
    std::vector<termui::Widget*> doomed;
    for (const auto& child : messages_->children()) {
        termui::Widget* w = child.get();
        if (w == loading_widget_) continue;
        if (std::find(queued_widgets_.begin(), queued_widgets_.end(), w) != queued_widgets_.end()) continue;
        doomed.push_back(w);
    }
    for (termui::Widget* w : doomed) w->remove();
}

void ZorvaneApp::load_history() {
    if (!vu_thread_id_ || !agent_ || !messages_) return;
    run_worker(
        [](ZorvaneApp* self, std::string thread) -> termui::Task<void> {
            const AgentRunner* agent = self->agent_;
            auto fetch = [agent, thread]() -> std::pair<HistoryPayload, std::optional<std::string>> {
                try {
                    return {fetch_history_payload(*agent, thread), std::nullopt};
                } catch (const std::exception& e) {
                    return {HistoryPayload{}, std::string(e.what())};
                }
            };
            // Named: GCC 12 destroys temporaries of a co_await expression twice.
            auto job = termui::to_thread(fetch);
            auto [payload, error] = co_await job;
            if (error) {
                log().error(fmt::format("Could not load history: {}", *error));
                self->mount_message(std::make_unique<AppMessage>("Could not load history: " + *error));
                co_return;
            }
            auto load = self->load_history_payload(std::move(payload));
            co_await load;
        }(this, *vu_thread_id_),
        "history-load");
}

}  // namespace vxdiag::agent
