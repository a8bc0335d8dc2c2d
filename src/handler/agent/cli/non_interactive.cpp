/*
 * Runs one task through an agent graph without a person present and writes the model's answer to a
 * chosen stream, with progress, tool lines and decisions on the console. run_agent_loop builds the
 * user message and calls stream_pass. stream_pass polls the run's events and hands each one to
 * process_stream_chunk, which sends text to the answer and collects approval requests in the
 * shared StreamState. While approvals are pending, the loop decides them through
 * make_hitl_decision (shell commands only through the allow-list) and resumes the graph. A write
 * failure on either stream becomes TerminalConnectionLost, and a lost reader after the whole
 * answer is tolerated.
 */
#include "handler/agent/cli/non_interactive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/signals.hpp"
#include "common/stdout_outcome.hpp"
#include "common/tool/secret_mask.hpp"
#include "handler/agent/display/output_check.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.non_interactive"); }

// The failed write's errno: the first failure of standard output or error
// as the shared writer kept it, else `err`.
[[noreturn]] void connection_lost(FILE* f, int err) {
    if (f == stdout || f == stderr)
        if (int first = stream_failure(f)) err = first;
    // A zero errno from both sources would carry no cause, so EIO stands in for it.
    throw TerminalConnectionLost(err ? err : EIO);
}

// A piece of the answer, through the writer that keeps the stream's first
// failure with its cause.
void write_answer(FILE* f, std::string_view text) {
    // write_stream reports failure with errno set, so the errno is read before any other call can
    // change it.
    if (!write_stream(f, text)) connection_lost(f, errno);
}

// A console line; a stream that cannot be written ends the run.
void say(Console& console, const Line& line) {
    console.print(line);
    // Console::print gives no status, so the stream's error flag is checked after it. The flag is
    // cleared before throwing so that a later print on the same stream is not judged by this
    // failure.
    if (std::ferror(console.file())) {
        int err = errno;
        std::clearerr(console.file());
        connection_lost(console.file(), err);
    }
}
void say(Console& console, std::string_view text = {}, std::string_view style = {}) {
    say(console, Line{{std::string(text), std::string(style)}});
}

// Ten frames at 80 ms each: the animation repeats every 800 ms.
const char* kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kSpinnerTick = std::chrono::milliseconds(80);

// ShellAllowAll carries its own entries, so both alternatives print the same way, e.g. ["ls",
// "cat"] gives "ls, cat". An empty list gives "".
std::string join_allow_list(const ShellAllowList& list) {
    const std::vector<std::string>& entries =
        std::holds_alternative<ShellAllowAll>(list) ? std::get<ShellAllowAll>(list).entries
                                                    : std::get<std::vector<std::string>>(list);
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : ", ") + e;
    return out;
}

Value reject(const std::string& message) { return Value{{"type", "reject"}, {"message", message}}; }

void spinner_start(StreamState& state) {
    if (!state.spinner) return;
    try {
        state.spinner->start();
    } catch (const std::exception& e) {
        log().warning(fmt::format("Spinner start failed: {}", e.what()));
    }
}

void spinner_stop(StreamState& state) {
    if (!state.spinner) return;
    try {
        state.spinner->stop();
    } catch (const std::exception& e) {
        log().warning(fmt::format("Spinner stop failed: {}", e.what()));
    }
}

// Reads one token count from usage metadata. An integer is taken as it is, a floating value is
// truncated (12.9 gives 12), and a missing key or a non-number gives 0.
int64_t usage_figure(const Value& usage, const char* key) {
    if (!usage.contains(key)) return 0;
    const Value& v = usage[key];
    return v.is_number_integer() ? v.get<int64_t>() : (v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0);
}

// If the settings cannot be read, usage is recorded under an empty model name instead of stopping
// the run.
std::string current_model_name() {
    try {
        return settings().model_name.value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

void process_ai_message(const Message& m, StreamState& state, Console& console) {
    if (m.usage_metadata.is_object()) {
        int64_t in = usage_figure(m.usage_metadata, "input_tokens");
        int64_t out = usage_figure(m.usage_metadata, "output_tokens");
        int64_t total = usage_figure(m.usage_metadata, "total_tokens");
        std::string model = current_model_name();
        // If both input and output are zero but a total is given, the total is recorded as input.
        // For example {"total_tokens": 300} records (model, 300, 0). If all three are zero, no
        // request is recorded.
        if (in != 0 || out != 0) state.stats.record_request(model, in, out);
        else if (total != 0) state.stats.record_request(model, total, 0);
    }
    Value blocks = m.content_blocks();
    if (!blocks.is_array()) {
        log().debug("AIMessage missing content_blocks attribute, skipping");
        return;
    }
    for (const auto& block : blocks) {
        if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) continue;
        const std::string type = block["type"].get<std::string>();
        if (type == "text") {
            if (!block.contains("text") || !block["text"].is_string()) continue;
            std::string text = block["text"].get<std::string>();
            if (text.empty()) continue;
            if (state.stream) {
                // The spinner line is erased before the text, so the text does not land on the
                // spinner's line.
                spinner_stop(state);
                write_answer(state.answer, terminal_text(text));
            }
            // Text is always kept, even when it was already streamed. The end of the run uses it
            // to write the whole answer in non-stream mode and to decide on the final newline.
            state.full_response.push_back(std::move(text));
        } else if (type == "tool_call" || type == "tool_call_chunk") {
            std::string name = block.contains("name") && block["name"].is_string() ? block["name"].get<std::string>() : "";
            if (name.empty()) continue;
            spinner_stop(state);
            // Ends the answer's current line before the tool line when some text has been
            // gathered, unless in quiet mode.
            if (!state.quiet && !state.full_response.empty()) write_answer(state.answer, "\n");
            say(console, "🔧 Calling tool: " + name, "dim");
        }
    }
}

void process_message_chunk(const StreamEvent& event, StreamState& state, Console& console) {
    if (!event.message) {
        log().debug("Unexpected message chunk without a message, skipping");
        return;
    }
    // Messages tagged as coming from summarization are internal to the graph and are not shown or
    // counted.
    if (event.metadata.is_object() && event.metadata.contains("vu_source") &&
        event.metadata["vu_source"] == "summarization")
        return;
    const Message& m = *event.message;
    if (m.type == MessageType::Ai) {
        process_ai_message(m, state, console);
    } else if (m.type == MessageType::Tool) {
        if (state.file_op_tracker) {
            // Only a tracked operation that produced a diff shows its path. Other tool results
            // pass silently.
            if (auto record = state.file_op_tracker->complete_with_message(m); record && record->diff) {
                spinner_stop(state);
                say(console, "📝 " + record->display_path, "dim");
            }
        }
        // A tool has finished; the model works on.
        spinner_start(state);
    }
}

void process_interrupts(const Value& interrupts, StreamState& state, Console& console) {
    if (!interrupts.is_array()) return;
    for (const auto& item : interrupts) {
        std::string id = item.is_object() && item.contains("id") ? value_text(item["id"]) : "";
        Value value = item.is_object() && item.contains("value") ? item["value"] : Value(nullptr);
        std::string why;
        // A valid request waits in pending_interrupts for a decision after the pass ends. An
        // invalid one is rejected at once below.
        if (auto request = validate_approval_request(value, &why)) {
            state.pending_interrupts.emplace_back(id, std::move(*request));
            state.interrupt_occurred = true;
            dispatch_hook_fire_and_forget("input.required", Value::object());
        } else {
            // The raw value is masked before it is logged, because tool arguments may carry
            // secrets.
            log().warning(fmt::format("Rejecting malformed HITL interrupt {} (raw value: {})", id,
                                      json_dumps(mask_secrets(value))));
            spinner_stop(state);
            say(console, "Warning: Received malformed tool approval request (interrupt " + id + "). Rejecting.",
                "yellow");
            state.hitl_response[id] =
                Value{{"decisions", Value::array({reject("Malformed interrupt")})}};
            // Set for a malformed interrupt too, so the loop still resumes the graph and delivers
            // the rejection stored under this id.
            state.interrupt_occurred = true;
        }
    }
}

// Wakes the reader of a run stream when events are queued.
struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    void notify() {
        {
            std::lock_guard<std::mutex> lock(mu);
            ready = true;
        }
        cv.notify_all();
    }
    // Because ready persists until a wait consumes it, a notify that comes before the wait makes
    // the wait return at once. The limit bounds how long the loop goes without rechecking
    // interrupted().
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, limit, [this] { return ready; });
        ready = false;
    }
};

// One pass of the graph: from new input or a resume until it ends or pauses.
void stream_pass(const AgentRunner& agent, StreamInput input, const RunConfig& config, StreamState& state,
                 Console& console) {
    spinner_start(state);
    // The destructor stops the spinner on every way out of the pass, including exceptions and
    // InterruptedError.
    struct StopSpinner {
        StreamState& s;
        ~StopSpinner() { spinner_stop(s); }
    } stop_spinner{state};

    log().debug(fmt::format("Stream pass started (thread {})", config.thread_id));
    size_t events = 0;
    // Logs the event count as it stands when the pass ends, normal or not. Exceptions from logging
    // are swallowed because a destructor may run during unwinding.
    struct PassEnd {
        const size_t& events;
        ~PassEnd() {
            try {
                log().debug(fmt::format("Stream pass ended after {} events", events));
            } catch (...) {
            }
        }
    } pass_end{events};
    RunStream run = agent.stream(std::move(input), config, nullptr);
    auto waker = std::make_shared<Waker>();
    // The callback keeps the Waker alive through its shared_ptr, even if it fires after this
    // function returns.
    run.on_ready([waker] { waker->notify(); });
    for (;;) {
        if (interrupted()) {
            // Stops the model's reply and the tools' children, then waits for
            // the run to write its checkpoint.
            run.cancel();
            try {
                // Drains the cancelled run to its end so it can finish its checkpoint. Errors
                // during the drain are only logged, so that InterruptedError is the one thrown.
                while (run.next()) {
                }
            } catch (const std::exception& e) {
                log().debug(fmt::format("Run ended with an error after cancellation: {}", e.what()));
            }
            throw InterruptedError();
        }
        StreamEvent event;
        RunStream::Poll p = run.poll(event);
        if (p == RunStream::Poll::End) break;
        if (p == RunStream::Poll::Event) {
            ++events;
            process_stream_chunk(event, state, console);
            continue;
        }
        // Poll returned neither End nor Event, so nothing is queued yet. Sleep until on_ready
        // fires or 100 ms pass.
        waker->wait(std::chrono::milliseconds(100));
    }
}

}  // namespace

// ---- spinner ------------------------------------------------------------------------

ConsoleSpinner::ConsoleSpinner(Console& console) : console_(console) {}

// Stopping in the destructor joins the drawing thread before the members it uses are destroyed.
ConsoleSpinner::~ConsoleSpinner() { stop(); }

void ConsoleSpinner::start() {
    std::lock_guard<std::mutex> lock(mu_);
    // Off a terminal no thread is started. stop then returns early on running_, so nothing is ever
    // written to a piped stream.
    if (running_ || !console_.is_terminal()) return;
    running_ = true;
    stop_requested_ = false;
    // The thread starts while mu_ is held. animate blocks on the same lock until start returns.
    thread_ = std::thread([this] { animate(); });
}

void ConsoleSpinner::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // stop_requested_ is set under the lock, and the notification goes out after the lock is
        // released. Joining while holding mu_ would deadlock, because animate needs the lock to
        // wake up and return.
        if (!running_) return;
        stop_requested_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    // Removed without a trace: the line is cleared and the cursor back at its start.
    std::fputs("\r\033[K", console_.file());
    std::fflush(console_.file());
}

void ConsoleSpinner::animate() {
    std::unique_lock<std::mutex> lock(mu_);
    size_t frame = 0;
    // The first frame is drawn at once. wait_for releases mu_ between frames and returns true once
    // a stop is requested, which ends the loop.
    do {
        std::string text = "\r\033[K" + std::string(kSpinnerFrames[frame++ % std::size(kSpinnerFrames)]) +
                           console_.styled(" Working...", "dim");
        std::fputs(text.c_str(), console_.file());
        std::fflush(console_.file());
    } while (!cv_.wait_for(lock, kSpinnerTick, [this] { return stop_requested_; }));
}

// ---- answer output ------------------------------------------------------------------

// The model's words reach the terminal through the console's output filter.

// ---- routing and decisions ------------------------------------------------------------

void process_stream_chunk(const StreamEvent& event, StreamState& state, Console& console) {
    // Update events are checked only for an "__interrupt__" key. Other update contents are
    // ignored.
    if (!event.main_agent()) return;  // a subagent's output never reaches the user
    if (event.mode == "updates") {
        if (event.data.is_object() && event.data.contains("__interrupt__"))
            process_interrupts(event.data["__interrupt__"], state, console);
    } else if (event.mode == "messages") {
        process_message_chunk(event, state, console);
    } else {
        log().debug(fmt::format("Unexpected stream chunk (type={}), skipping", event.mode));
    }
}

std::vector<std::string> collect_action_request_warnings(const ActionRequest& action) {
    std::vector<std::string> warnings;
    if (!action.args.is_object()) return warnings;
    const std::string tool = action.name.empty() ? "unknown" : action.name;
    // Each string argument is checked under its key path. For example a "fetch" tool with an
    // unsafe "url" argument gives "fetch.url URL warning: ...".
    for (const auto& [path, text] : iter_string_values(action.args)) {
        auto issues = detect_dangerous_unicode(text);
        if (!issues.empty())
            warnings.push_back(tool + "." + path + " contains hidden Unicode (" + summarize_issues(issues) + ")");
        // URL safety is checked only for keys that look like URLs. Hidden-Unicode detection
        // applies to every string.
        if (looks_like_url_key(path)) {
            UrlSafetyResult check = check_url_safety(text);
            if (!check.safe) {
                std::string detail = format_warning_detail(check.warnings);
                if (check.decoded_domain) detail += "; decoded host: " + *check.decoded_domain;
                warnings.push_back(tool + "." + path + " URL warning: " + detail);
            }
        }
    }
    return warnings;
}

Value make_hitl_decision(const ActionRequest& action, Console& console,
                         const std::optional<ShellAllowList>& allow_list) {
    // Warnings are printed for the user only. They do not change the decision below.
    for (const auto& w : collect_action_request_warnings(action))
        say(console, Line{{"Warning:", "yellow"}, {" " + w, ""}});
    const std::string& name = action.name;
    bool shell = false;
    // Every tool not named in SHELL_TOOL_NAMES is approved without checks.
    for (const auto& s : SHELL_TOOL_NAMES) shell = shell || s == name;
    if (!shell) {
        say(console, "✓ Auto-approved action: " + name, "dim");
        return Value{{"type", "approve"}};
    }
    // A missing or non-string command becomes "", which is then judged by the allow-list like any
    // other text.
    std::string command = action.args.is_object() && action.args.contains("command") &&
                                  action.args["command"].is_string()
                              ? action.args["command"].get<std::string>()
                              : "";
    // Shown with its secrets masked; the check reads the real text.
    const std::string shown = mask_secret_text(command);
    // An unreadable or unset allow-list rejects every shell command.
    if (!allow_list) {
        say(console);
        say(console, "Shell command rejected (no allow-list configured): " + shown, "red");
        return reject(
            "Shell commands are not permitted in non-interactive mode without a --shell-allow-list. Use "
            "--shell-allow-list to specify allowed commands.");
    }
    if (is_shell_command_allowed(command, allow_list)) {
        say(console, "✓ Auto-approved: " + shown, "dim");
        return Value{{"type", "approve"}};
    }
    std::string allowed = join_allow_list(*allow_list);
    say(console);
    say(console, Line{{"Shell command rejected:", "red"}, {" " + shown, ""}});
    say(console, Line{{"Allowed commands:", "yellow"}, {" " + allowed, ""}});
    // The rejection goes back to the model. It carries the masked command and the allowed list so
    // the model can try an allowed command.
    return reject("Command '" + shown + "' is not in the allow-list. Allowed commands: " + allowed +
                  ". Please use allowed commands or try another approach.");
}

void process_hitl_interrupts(StreamState& state, Console& console,
                             const std::optional<ShellAllowList>& allow_list) {
    // A moved-from vector is valid but unspecified, so clear() guarantees it is empty for the next
    // pass.
    auto pending = std::move(state.pending_interrupts);
    state.pending_interrupts.clear();
    for (const auto& [id, request] : pending) {
        Value decisions = Value::array();
        // One decision per action request, in the request's order, stored under the interrupt id.
        // Entries already put in hitl_response for malformed interrupts remain alongside.
        for (const auto& action : request.action_requests)
            decisions.push_back(make_hitl_decision(action, console, allow_list));
        state.hitl_response[id] = Value{{"decisions", std::move(decisions)}};
    }
}

// ---- usage table --------------------------------------------------------------------

void print_usage_table(const SessionStats& stats, double wall_time_seconds, Console& console) {
    // A run under 0.1 s with no requests and no input tokens prints nothing at all.
    const bool wall_counts = wall_time_seconds >= 0.1;
    if (stats.request_count == 0 && stats.input_tokens == 0 && !wall_counts) return;

    if (!stats.per_model.empty()) {
        ConsoleTable table;
        table.title = "Usage Stats";
        table.columns = {{"Model", "dim"}, {"Reqs", "dim", true}, {"InputTok", "dim", true}, {"OutputTok", "dim", true}};
        auto row = [](const std::string& name, int64_t reqs, int64_t in, int64_t out) {
            return std::vector<std::string>{name, std::to_string(reqs), format_token_count(in), format_token_count(out)};
        };
        if (stats.per_model.size() > 1) {
            for (const auto& [name, m] : stats.per_model)
                table.rows.push_back(row(name, m.request_count, m.input_tokens, m.output_tokens));
            table.rows.push_back(row("Total", stats.request_count, stats.input_tokens, stats.output_tokens));
        } else {
            table.rows.push_back(row(stats.per_model.front().first, stats.request_count, stats.input_tokens,
                                     stats.output_tokens));
        }
        say(console);
        table.print(console);
        // table.print bypasses say, so its stream error is checked here in the same way.
        if (std::ferror(console.file())) connection_lost(console.file(), errno);
    }
    if (wall_counts) {
        say(console);
        say(console, "Agent active  " + format_duration(wall_time_seconds), "dim");
    }
}

// ---- the run ------------------------------------------------------------------------

void run_agent_loop(const AgentRunner& agent, const std::string& message, const Value& config,
                    Console& console, const AgentLoopOptions& options) {
    // The optional lives until the function returns, so the pointer stored in state stays valid
    // for every pass.
    std::optional<ConsoleSpinner> spinner;
    if (!options.quiet) spinner.emplace(console);
    StreamState state;
    state.quiet = options.quiet;
    state.stream = options.stream;
    state.spinner = spinner ? &*spinner : nullptr;
    state.file_op_tracker = options.file_op_tracker;
    if (options.answer_out) state.answer = options.answer_out;

    Value record = Value{{"role", "user"}, {"content", message}};
    if (options.message_kwargs.is_object())
        for (const auto& [k, v] : options.message_kwargs.items()) record[k] = v;
    Value input = Value{{"messages", Value::array({record})}};
    RunConfig run_config = RunConfig::from_value(config);

    std::optional<ShellAllowList> allow_list;
    try {
        allow_list = settings().shell_allow_list;
    } catch (const std::exception& e) {
        log().warning(fmt::format("Could not read the shell allow-list: {}", e.what()));
    }

    const std::string thread_id = run_config.thread_id;
    dispatch_hook("session.start", Value{{"thread_id", thread_id}});

    const auto start = std::chrono::steady_clock::now();
    stream_pass(agent, StreamInput::from_value(input), run_config, state, console);
    int rounds = 0;
    // The first pass is not counted. Up to 50 resume passes run, and reaching the 51st throws.
    while (state.interrupt_occurred) {
        if (++rounds > MAX_HITL_ITERATIONS)
            throw HITLIterationLimitError(fmt::format(
                "Exceeded {} HITL interrupt rounds. The agent may be stuck retrying rejected commands.",
                MAX_HITL_ITERATIONS));
        state.interrupt_occurred = false;
        process_hitl_interrupts(state, console, allow_list);
        Value resume = std::move(state.hitl_response);
        // The map is reset to empty so that each resume carries only the decisions of its own
        // round.
        state.hitl_response = Value::object();
        stream_pass(agent, StreamInput::of_resume(std::move(resume)), run_config, state, console);
    }
    // The time covers every pass, approval rounds included.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!state.full_response.empty() && !state.stream) {
        std::string all;
        for (const auto& piece : state.full_response) all += piece;
        // In non-stream mode the pieces are joined and written once, after all passes have ended.
        write_answer(state.answer, terminal_text(all));
    }
    // The answer is out whole: a reader that leaves now (`| head -1`) took
    // what it wanted, and only the lines after it are lost.
    if (state.answer == stdout) note_stdout_answer_whole();
    try {
        // From here a lost reader costs only the trailing newline and the summary. EPIPE is
        // tolerated, and any other write failure is passed on.
        if (!state.full_response.empty()) write_answer(state.answer, "\n");
        if (!state.quiet) {
            say(console);
            say(console, "✓ Task completed", "green");
            print_usage_table(state.stats, wall, console);
        }
    } catch (const TerminalConnectionLost& e) {
        if (e.error() != EPIPE) throw;
        log().info("The reader left after the whole answer");
    }
    // The completion hooks run only when the run reached this point. Any exception above skips
    // them.
    dispatch_hook("task.complete", Value{{"thread_id", thread_id}});
    dispatch_hook("session.end", Value{{"thread_id", thread_id}});
}

}  // namespace vxdiag::agent
