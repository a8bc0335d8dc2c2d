/*
 * Each widget the adapter mounts becomes a shared Entry kept in `mounted`, and the Assistant or
 * ToolCall object handed back to the adapter writes into that same Entry, so a test reads the
 * results from the host once the turn is over. Every mount, status change and adapter callback
 * appends one line to `log` through note, which gives one order across mounts, tool statuses, the
 * spinner, approvals and tokens. The approval and ask-user callbacks return futures that are
 * already resolved from `approve` and `answer`, so a prompt never waits for a person. run starts
 * execute_task_textual as a worker on `loop` and steps that loop itself until the worker ends or
 * the limit passes.
 */
#pragma once
// A headless host for the stream adapter's turns: an event loop of its own
// (real clock, its own thread pool), the adapter's callbacks recording what
// the turn mounts and does into one ordered log, approvals and questions
// answered by functions the test gives, and a runner that plays one turn to
// its end, optionally cancelling it when a condition first holds.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/termui/event_loop.hpp"
#include "common/termui/worker.hpp"
#include "handler/agent/tui/textual_adapter.hpp"

namespace vxdiag::testing_util {

class TextualTurnHost {
public:
    using TW = agent::TranscriptWidget;

    // One mounted entry as the host keeps it.
    struct Entry {
        // A copy of the widget that was given to mount; the log lines and write_initial_content
        // read its id, tool_name and text.
        TW widget;
        std::string content;  // assistant: everything appended or written
        // Each ToolCall setter replaces this value, so only the latest status is kept.
        std::string status = "pending";  // tool call
        std::string output;
        // Counts stop_stream calls, so a test can tell when a stream was stopped more than once.
        int stops = 0;
        // Only write_initial_content sets this; append_content leaves it false.
        bool written = false;
    };

    // The adapter streams into this object, which shares its Entry with `mounted`, so every change
    // shows there at once. It holds a raw host pointer, so the host must outlive it.
    class Assistant : public agent::AssistantEntry {
    public:
        Assistant(std::shared_ptr<Entry> e, TextualTurnHost* host) : e_(std::move(e)), host_(host) {}
        // Each piece is appended to content and nothing is logged, so content is the only trace of
        // the streaming.
        termui::Task<void> append_content(std::string text) override {
            e_->content += text;
            co_return;
        }
        termui::Task<void> write_initial_content() override {
            // Replaces everything appended so far with the widget's own text.
            e_->content = e_->widget.text;
            e_->written = true;
            co_return;
        }
        termui::Task<void> stop_stream() override {
            ++e_->stops;
            host_->note("stop " + e_->widget.id);
            co_return;
        }

    private:
        std::shared_ptr<Entry> e_;
        TextualTurnHost* host_;
    };

    class ToolCall : public agent::ToolCallEntry {
    public:
        ToolCall(std::shared_ptr<Entry> e, TextualTurnHost* host) : e_(std::move(e)), host_(host) {}
        // Running, rejected and cancelled keep the output already stored. Success and error
        // overwrite it, and error puts the error text into output.
        void set_running() override { set("running", e_->output); }
        void set_success(const std::string& output) override { set("success", output); }
        void set_error(const std::string& error) override { set("error", error); }
        void set_rejected() override { set("rejected", e_->output); }
        void set_cancelled() override { set("cancelled", e_->output); }

    private:
        // Logs "tool <tool name> <status>" only after the Entry has changed, so a test that reads
        // the Entry at that log line sees the new state.
        void set(const std::string& status, const std::string& output) {
            e_->status = status;
            e_->output = output;
            host_->note("tool " + e_->widget.tool_name + " " + status);
        }
        std::shared_ptr<Entry> e_;
        TextualTurnHost* host_;
    };

    // Answers to prompts: a decision record, or a question-menu result
    // (nullopt: the callback gives no future).
    std::function<Value(const std::vector<agent::ActionRequest>&)> approve = [](const auto&) {
        return Value{{"type", "approve"}};
    };
    // Empty by default, so unless a test sets it the ask-user callback returns nullopt.
    std::function<std::optional<Value>(const std::vector<agent::Question>&)> answer;

    termui::EventLoop loop;
    agent::TextualSessionState session{false, std::string("host-thread")};
    agent::TextualUIAdapter adapter;
    std::vector<std::shared_ptr<Entry>> mounted;
    std::vector<std::string> log;  // what the turn did, in order
    std::vector<std::vector<agent::ActionRequest>> approvals_asked;
    std::vector<std::vector<agent::Question>> questions_asked;
    std::vector<std::pair<std::string, std::string>> synced;  // (id, text)

    // Each adapter callback only records and then returns at once. Status, spinner, active and
    // sync become log lines, and an approval is resolved before it is returned. With with_ask_user
    // false, request_ask_user stays unset. With wire_tokens false, the three token callbacks stay
    // unset.
    explicit TextualTurnHost(bool with_ask_user = true, bool wire_tokens = true)
        : adapter(
              [this](const TW& w) -> termui::Task<std::shared_ptr<agent::TranscriptEntry>> { co_return mount(w); },
              [this](const std::string& s) { note("status " + s); },
              [this](std::vector<agent::ActionRequest> requests,
                     std::optional<std::string>) -> termui::Task<termui::OnceFuture<Value>> {
                  approvals_asked.push_back(requests);
                  std::string names;
                  // Joins the requested names with commas, so requests "a" and "b" log "approval
                  // a,b".
                  for (const auto& r : requests) names += (names.empty() ? "" : ",") + r.name;
                  note("approval " + names);
                  termui::OnceFuture<Value> f;
                  // The future is resolved before it is returned, so the answer is already there
                  // when the turn waits on it.
                  f.resolve(approve(requests));
                  co_return f;
              },
              [this] { note("auto-approve on"); },
              [this](std::optional<agent::SpinnerStatus> s) -> termui::Task<void> {
                  note(std::string("spinner ") + (s ? agent::spinner_status_text(*s) : "hidden"));
                  co_return;
              },
              [this](const std::optional<std::string>& id) { note("active " + id.value_or("none")); },
              [this](const std::string& id, const std::string& text) {
                  synced.emplace_back(id, text);
                  note("sync " + id);
              }) {
        if (with_ask_user)
            adapter.request_ask_user =
                [this](std::vector<agent::Question> qs) -> termui::Task<std::optional<termui::OnceFuture<Value>>> {
                questions_asked.push_back(qs);
                note("ask " + std::to_string(qs.size()));
                // The questions are recorded and logged even when no answer function is set.
                std::optional<Value> r = answer ? answer(qs) : std::nullopt;
                if (!r) co_return std::nullopt;
                termui::OnceFuture<Value> f;
                f.resolve(*r);
                co_return f;
            };
        if (wire_tokens) {
            adapter.on_tokens_update = [this](int64_t n, bool approx) {
                // A "+" suffix marks an approximate count: 1200 with approx set logs "tokens
                // 1200+".
                note("tokens " + std::to_string(n) + (approx ? "+" : ""));
            };
            adapter.on_tokens_hide = [this] { note("tokens hidden"); };
            adapter.on_tokens_show = [this](bool approx) { note(std::string("tokens cached") + (approx ? "+" : "")); };
        }
    }

    void note(std::string what) { log.push_back(std::move(what)); }

    // Assistant and ToolCall widgets get an entry that records into the Entry. Any other kind gets
    // a plain TranscriptEntry, so its later calls leave no trace, but its Entry is still kept and
    // its mount is logged.
    std::shared_ptr<agent::TranscriptEntry> mount(const TW& w) {
        auto e = std::make_shared<Entry>();
        e->widget = w;
        if (w.kind == TW::Kind::Assistant) e->content.clear();
        mounted.push_back(e);
        note("mount " + describe(w));
        if (w.kind == TW::Kind::Assistant) return std::make_shared<Assistant>(e, this);
        if (w.kind == TW::Kind::ToolCall) return std::make_shared<ToolCall>(e, this);
        return std::make_shared<agent::TranscriptEntry>();
    }

    // Gives the text that follows "mount " in the log; "?" is returned only for a kind outside the
    // listed ones.
    static std::string describe(const TW& w) {
        switch (w.kind) {
            case TW::Kind::Assistant: return "assistant";
            case TW::Kind::ToolCall: return "tool " + w.tool_name;
            case TW::Kind::App: return "app " + w.text;
            case TW::Kind::Summarization: return "summarization";
            case TW::Kind::Diff: return "diff " + w.file_path;
        }
        return "?";
    }

    // The mounted entries of one kind.
    std::vector<std::shared_ptr<Entry>> of(TW::Kind kind) const {
        std::vector<std::shared_ptr<Entry>> out;
        for (const auto& e : mounted)
            if (e->widget.kind == kind) out.push_back(e);
        return out;
    }
    // The log lines that start with `prefix`, in order.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    // stats is set only when the turn returns and error only when it throws. A turn that is still
    // running at the deadline leaves both empty.
    struct Outcome {
        std::optional<agent::SessionStats> stats;
        std::exception_ptr error;
        bool cancel_sent = false;
        // Turns the stored exception back into text for assertions. A std::exception gives its
        // what(), anything else gives a fixed phrase, and no exception gives an empty string.
        std::string error_text() const {
            if (!error) return "";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                return e.what();
            } catch (...) {
                return "non-standard failure";
            }
        }
    };

    // Plays one turn on the loop until it ends (at most `limit`). With
    // `cancel_when`, the turn's worker is cancelled the first time it holds
    // (checked on every loop turn).
    Outcome run(const agent::AgentRunner& agent, std::string input, agent::TurnOptions options = {},
                std::function<bool()> cancel_when = {}, agent::MediaTracker* media = nullptr,
                agent::BackendPtr backend = nullptr, std::chrono::seconds limit = std::chrono::seconds(120)) {
        Outcome out;
        // Coroutine parameters, unlike lambda captures, are copied into the coroutine frame, so
        // the turn keeps its input and options for as long as it is suspended.
        auto body = [](TextualTurnHost* h, const agent::AgentRunner* a, std::string in, agent::TurnOptions o,
                       agent::MediaTracker* m, agent::BackendPtr b, Outcome* res) -> termui::Task<void> {
            try {
                res->stats = co_await agent::execute_task_textual(std::move(in), *a, std::string("vxdiag"), h->session,
                                                                  h->adapter, std::move(b), m, std::nullopt,
                                                                  std::move(o));
            } catch (...) {
                res->error = std::current_exception();
            }
        };
        termui::Worker w = termui::run_worker(loop, body(this, &agent, std::move(input), std::move(options), media,
                                                         std::move(backend), &out),
                                              "turn");
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The loop is stepped in short slices, and the deadline and the cancel condition are
        // checked between slices.
        while (!w.is_finished() && std::chrono::steady_clock::now() < deadline) {
            loop.run_once(0.02);
            // cancel_sent makes the cancel go out only once; after that the condition is not
            // called again while the worker winds down.
            if (cancel_when && !out.cancel_sent && cancel_when()) {
                out.cancel_sent = true;
                w.cancel();
            }
        }
        // The clean-up worker may still be finishing its last steps.
        while (!loop.workers().empty() && std::chrono::steady_clock::now() < deadline) loop.run_once(0.02);
        // Both waiting loops share one deadline, so a whole run takes at most about `limit`.
        return out;
    }
};

}  // namespace vxdiag::testing_util
