/*
 * Keeps a thread within the model's context window by having the model summarise older messages
 * into one summary message, without ever shortening the stored message list. Before each model
 * call, wrap_model_call rebuilds the effective conversation from the state's summarization event.
 * It estimates the tokens and asks Summarizer whether the trigger is reached. If so, it finds a
 * cut-off, summarises the messages before it and appends them to the thread's history file on the
 * backend. It then sends the summary plus the kept tail downstream and records a new event. The
 * compact_conversation tool runs the same steps on the model's request, without a trigger check,
 * and returns the event as a state update.
 */
#include "handler/agent/graph/summarization.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/tool/uuid7.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.summarization"); }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one.
int64_t utf8_chars(const std::string& s) {
    int64_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A positive numeric "max_input_tokens" is truncated to an integer; 0 means no known window, which
// every caller treats as "no fraction budget".
int64_t window_of(const ChatModel& model) {
    const Value& p = model.profile();
    if (p.is_object() && p.contains("max_input_tokens") && p["max_input_tokens"].is_number()) {
        double w = p["max_input_tokens"].get<double>();
        if (w > 0) return static_cast<int64_t>(w);
    }
    return 0;
}

const char* role_prefix(MessageType type) {
    switch (type) {
        case MessageType::Human: return "Human: ";
        case MessageType::Ai: return "AI: ";
        case MessageType::Tool: return "Tool: ";
        case MessageType::System: return "System: ";
    }
    return "";
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction left out when it is zero.
std::string utc_timestamp() {
    // Splits the clock into whole seconds and microseconds: 1 500 000 µs gives second 1 and the
    // suffix ".500000".
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    int64_t frac = us % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) out += fmt::format(".{:06d}", frac);
    return out + "+00:00";
}

const char* const SUMMARY_PROMPT =
    "You are condensing the earlier part of a conversation between a user and a diagnostic assistant, so "
    "that the conversation can go on within a limited context window.\n\n"
    "Write a summary that keeps everything needed to carry on: what the user asked for and why, the "
    "clusters, hosts, files, queries and commands involved, what was found (errors, figures, conclusions), "
    "decisions taken, and work that is still open. Keep exact names, paths, identifiers and numbers. Be "
    "factual and brief. Answer with the summary only.\n\n";

// The tool that summarises on the model's request.
ToolPtr make_compact_tool(std::shared_ptr<ChatModel> model, BackendPtr backend,
                          SummarizationMiddleware::Options options) {
    std::string description = std::string(COMPACT_CONVERSATION_DESCRIPTION) +
                              " Use it when the conversation has grown long and its older details are no "
                              "longer needed word for word.";
    return make_tool(
        COMPACT_CONVERSATION_TOOL, description, Value{{"type", "object"}, {"properties", Value::object()}},
        [model, backend, options](const Value&, ToolContext& ctx) -> ToolOutput {
            // A fresh Summarizer per call, with the middleware's model and options rather than the
            // request's model.
            Summarizer summarizer(model, options.trigger, options.keep);
            const Value* prior = ctx.state().get(SUMMARIZATION_EVENT_CHANNEL);
            Value prior_event = prior ? *prior : Value();
            // Works on the effective conversation, so an earlier summary at index 0 can itself be
            // folded into the new summary.
            auto effective = Summarizer::apply_event(ctx.state().messages(), prior_event);
            size_t cutoff = summarizer.cutoff_index(effective);
            // With cut-off 0 no state update is returned, so the stored event stays as it was.
            if (cutoff == 0)
                return ToolOutput("Nothing to compact: the conversation is already within its retention budget.");
            std::vector<MessagePtr> older(effective.begin(), effective.begin() + static_cast<std::ptrdiff_t>(cutoff));
            std::string summary;
            // Cancellation propagates so the run stops; any other failure becomes an error tool
            // result and leaves the state untouched.
            try {
                summary = summarizer.summarize(older, &ctx.runtime(), ctx.stop_token());
            } catch (const RunCancelled&) {
                throw;
            } catch (const std::exception& e) {
                return ToolOutput::error(std::string("Error: the conversation could not be summarised: ") + e.what());
            }
            std::optional<std::string> file;
            if (backend) {
                file = offload_messages_to_backend(older, ctx.thread_id(), *backend);
                // An empty path means nothing but summaries was left to save, so the summary names
                // no file; nullopt (a failed save) also leaves it unnamed.
                if (file && file->empty()) file.reset();
            }
            auto message = Summarizer::summary_message(summary, file);
            StateUpdate update;
            // The effective cut-off is translated into an index of the stored list before it is
            // recorded.
            update.channels[SUMMARIZATION_EVENT_CHANNEL] =
                summarization_event(Summarizer::state_cutoff(prior_event, cutoff), message, file);
            std::string text = fmt::format("Conversation compacted: {} older messages were replaced by a summary",
                                           older.size());
            text += file ? "; their full text is saved in " + *file + "." : ".";
            return ToolOutput(tool_message(text, ctx.tool_call_id(), COMPACT_CONVERSATION_TOOL), std::move(update));
        });
}

}  // namespace

// ---------------------------------------------------------------- Summarizer

Summarizer::Summarizer(std::shared_ptr<ChatModel> model, std::optional<ContextSize> trigger,
                       std::optional<ContextSize> keep)
    : model_(std::move(model)) {
    // An explicit trigger or keep overrides its default on its own; the other still comes from
    // defaults_for.
    if (!model_) throw AgentRuntimeError("the summariser needs a model");
    SummarizationDefaults d = defaults_for(*model_);
    trigger_ = trigger ? *trigger : d.trigger;
    keep_ = keep ? *keep : d.keep;
}

SummarizationDefaults Summarizer::defaults_for(const ChatModel& model) {
    // Fractions are used only when the window is known, since token_budget cannot resolve a
    // fraction without one.
    if (window_of(model) > 0) return {{"fraction", 0.85}, {"fraction", 0.10}};
    return {{"tokens", 170000}, {"messages", 6}};
}

int64_t Summarizer::approx_tokens(const Message& m) {
    int64_t chars = utf8_chars(m.text());
    for (const auto& c : m.tool_calls) chars += utf8_chars(c.name) + utf8_chars(json_dumps(c.args));
    for (const auto& c : m.invalid_tool_calls) chars += utf8_chars(c.name) + utf8_chars(c.args);
    // A 10-character message with no tool calls gives ceil(10 / 4) = 3 plus 3 overhead = 6 tokens;
    // an empty message still costs 3.
    return static_cast<int64_t>(std::ceil(static_cast<double>(chars) / kCharsPerToken)) + kTokensPerMessage;
}

int64_t Summarizer::approx_tokens(const std::vector<MessagePtr>& messages) {
    int64_t total = 0;
    for (const auto& m : messages)
        if (m) total += approx_tokens(*m);
    return total;
}

std::vector<MessagePtr> Summarizer::apply_event(const std::vector<MessagePtr>& messages, const Value& event) {
    // An event without an integer cut-off and an object summary, which includes a null event,
    // leaves the messages unchanged.
    if (!event.is_object() || !event.contains("cutoff_index") || !event["cutoff_index"].is_number_integer() ||
        !event.contains("summary_message") || !event["summary_message"].is_object())
        return messages;
    int64_t cutoff = event["cutoff_index"].get<int64_t>();
    MessagePtr summary;
    try {
        summary = make_message(Message::from_json(event["summary_message"]));
    } catch (const std::exception& e) {
        log().warning(std::string("Ignoring a summarization event whose summary does not read: ") + e.what());
        return messages;
    }
    std::vector<MessagePtr> out;
    out.reserve(messages.size() + 1);
    out.push_back(std::move(summary));
    // A negative cut-off keeps every message and one past the end keeps none. With cut-off 5 and 8
    // stored messages, the result is the summary followed by messages 5 to 7.
    size_t from = cutoff < 0 ? 0 : std::min(static_cast<size_t>(cutoff), messages.size());
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
    return out;
}

std::optional<int64_t> Summarizer::window() const {
    int64_t w = window_of(*model_);
    if (w > 0) return w;
    return std::nullopt;
}

std::optional<int64_t> Summarizer::token_budget(const ContextSize& size) const {
    // Token counts are truncated to integers. A fraction of 0.85 over a 200 000-token window gives
    // 170 000, and with no known window the result is nullopt.
    if (size.kind == "tokens") return static_cast<int64_t>(size.value);
    if (size.kind == "fraction") {
        if (auto w = window()) return static_cast<int64_t>(static_cast<double>(*w) * size.value);
    }
    return std::nullopt;
}

bool Summarizer::should_summarize(const std::vector<MessagePtr>& messages, int64_t tokens) const {
    // A message-count trigger ignores tokens. A fraction trigger with an unknown window gets no
    // budget and so never fires.
    if (trigger_.kind == "messages") return static_cast<double>(messages.size()) >= trigger_.value;
    auto budget = token_budget(trigger_);
    return budget && tokens >= *budget;
}

size_t Summarizer::cutoff_index(const std::vector<MessagePtr>& messages) const {
    const size_t n = messages.size();
    size_t cut = 0;
    std::optional<int64_t> budget;
    if (keep_.kind != "messages") budget = token_budget(keep_);
    if (!budget) {
        // A fraction of an unknown window keeps the default number of messages.
        size_t keep = keep_.kind == "messages" ? static_cast<size_t>(std::max(0.0, keep_.value)) : 6;
        if (n <= keep) return 0;
        cut = n - keep;
    } else {
        // Walks back from the newest message, keeping messages while they fit. With budget 20 and
        // newest tokens 7, 9 and 8, it keeps 7 and 9 (16), then stops because 8 more would make
        // 24, so cut = n - 2.
        int64_t kept = 0;
        cut = n;
        while (cut > 0) {
            int64_t t = messages[cut - 1] ? approx_tokens(*messages[cut - 1]) : 0;
            if (kept + t > *budget) break;
            kept += t;
            --cut;
        }
        if (cut == 0) return 0;       // everything fits
        // When even the newest message exceeds the budget, only it is kept and everything before
        // it is summarised.
        if (cut == n) cut = n - 1;    // keep at least the newest message
    }
    // Tool answers stay with the ai message that asked for them.
    while (cut > 0 && messages[cut] && messages[cut]->type == MessageType::Tool) --cut;
    return cut;
}

std::string Summarizer::summarize(const std::vector<MessagePtr>& messages, const Runtime* runtime,
                                  std::stop_token stop) const {
    ModelRequest request;
    request.model = model_;
    // The whole transcript travels as one human message: prompt, opening marker, rendered
    // messages, closing tag.
    request.messages = {human_message(std::string(SUMMARY_PROMPT) + SUMMARY_PROMPT_MARKER + "\n" +
                                          render(messages) + "\n</conversation-to-summarise>",
                                      new_message_id())};
    // Chunks that arrive without an id share one generated id, so the stream pieces of this
    // summary carry a common id.
    const std::string reply_id = "summary-" + uuid4();
    const Value meta{{SUMMARIZATION_SOURCE_KEY, SUMMARIZATION_SOURCE}, {"node", "SummarizationMiddleware"}};
    auto on_chunk = [&](const MessagePtr& c) {
        if (!runtime || !c) return;
        if (c->id.empty()) {
            Message copy = *c;
            copy.id = reply_id;
            runtime->emit_message(make_message(std::move(copy)), meta);
        } else {
            runtime->emit_message(c, meta);
        }
    };
    // A caller that passes no stoppable token inherits the run's token, so cancelling the run also
    // stops the summary call.
    if (runtime && !stop.stop_possible()) stop = runtime->stop_token();
    MessagePtr reply = model_->stream(request, on_chunk, stop);
    std::string text = reply ? reply->text() : std::string();
    // Trims spaces, tabs and line breaks at both ends; an empty or blank reply is an error and not
    // an empty summary.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) throw AgentRuntimeError("the model gave an empty summary");
    return text.substr(b, e - b + 1);
}

MessagePtr Summarizer::summary_message(const std::string& summary, const std::optional<std::string>& file_path) {
    // The summary is sent as a human message, marked in additional_kwargs so is_summary and
    // filter_summaries can recognise it. Each call gives it a new id.
    std::string text = "The earlier part of this conversation was summarised to save room in the context window.";
    if (file_path && !file_path->empty())
        text += " Its messages are saved in full in " + *file_path + "; read that file when you need their details.";
    text += "\n\nSummary of the earlier conversation:\n\n<summary>\n" + summary + "\n</summary>";
    Message m;
    m.type = MessageType::Human;
    m.id = new_message_id();
    m.content = text;
    m.additional_kwargs = Value{{SUMMARIZATION_SOURCE_KEY, SUMMARIZATION_SOURCE}};
    return make_message(std::move(m));
}

bool Summarizer::is_summary(const Message& m) {
    return m.additional_kwargs.is_object() && m.additional_kwargs.contains(SUMMARIZATION_SOURCE_KEY) &&
           m.additional_kwargs[SUMMARIZATION_SOURCE_KEY] == SUMMARIZATION_SOURCE;
}

std::vector<MessagePtr> Summarizer::filter_summaries(const std::vector<MessagePtr>& messages) {
    std::vector<MessagePtr> out;
    out.reserve(messages.size());
    for (const auto& m : messages)
        if (m && !is_summary(*m)) out.push_back(m);
    return out;
}

// Maps an effective index back to the stored list. With a prior cut-off of 10 and an effective
// cut-off of 4, effective messages 1 to 3 are stored messages 10 to 12, so the stored cut-off is
// 10 + 4 - 1 = 13. With no prior event the value passes through unchanged.
size_t Summarizer::state_cutoff(const Value& prior_event, size_t effective_cutoff) {
    if (!prior_event.is_object() || !prior_event.contains("cutoff_index") ||
        !prior_event["cutoff_index"].is_number_integer() || effective_cutoff == 0)
        return effective_cutoff;
    int64_t prior = std::max<int64_t>(0, prior_event["cutoff_index"].get<int64_t>());
    // The prior summary occupies index 0 of the effective conversation.
    return static_cast<size_t>(prior) + effective_cutoff - 1;
}

// Null messages are skipped. Each tool call is appended on its own line with its JSON arguments,
// while invalid tool calls are left out.
std::string Summarizer::render(const std::vector<MessagePtr>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!m) continue;
        if (!out.empty()) out += '\n';
        out += role_prefix(m->type);
        out += m->text();
        for (const auto& c : m->tool_calls) out += "\nTool call: " + c.name + " " + json_dumps(c.args);
    }
    return out;
}

// ---------------------------------------------------------------- history file

Value summarization_event(size_t cutoff_index, const MessagePtr& summary_message,
                          const std::optional<std::string>& file_path) {
    // A missing or empty file path and a null summary message are stored as null values.
    return Value{{"cutoff_index", static_cast<int64_t>(cutoff_index)},
                 {"summary_message", summary_message ? summary_message->to_json() : Value()},
                 {"file_path", file_path && !file_path->empty() ? Value(*file_path) : Value()}};
}

std::string conversation_history_path(const std::string& thread_id) {
    return std::string(kConversationHistoryPrefix) + thread_id + ".md";
}

std::optional<std::string> offload_messages_to_backend(const std::vector<MessagePtr>& messages,
                                                       const std::string& thread_id, Backend& backend) {
    // Earlier summaries are dropped so the history holds only real messages. An empty result
    // returns "", which callers keep apart from nullopt (failure).
    std::vector<MessagePtr> kept = Summarizer::filter_summaries(messages);
    if (kept.empty()) return std::string();
    const std::string path = conversation_history_path(thread_id);
    std::string section = "## Offloaded at " + utc_timestamp() + "\n\n" + Summarizer::render(kept) + "\n\n";
    std::string old;
    try {
        auto got = backend.download({path});
        // A readable file supplies the old content, and an error mentioning "not found" counts as
        // a new, empty history. Any other error aborts the offload.
        if (!got.empty() && got.front().error.empty()) {
            old = got.front().content;
        } else if (!got.empty() && got.front().error.find("not found") == std::string::npos) {
            // A history that exists but cannot be read must not be replaced.
            throw std::runtime_error(got.front().error);
        }
    } catch (const std::exception& e) {
        log().warning(fmt::format(
            "Failed to read existing history at {}; aborting offload to avoid overwriting prior history: {}", path,
            e.what()));
        return std::nullopt;
    }
    try {
        std::string error;
        // Appends by replacing the whole old content with old + section. When there is no old
        // content, the section is written as a new file.
        if (!old.empty()) {
            EditResult r = backend.edit(path, old, old + section, false);
            error = r.error;
        } else {
            WriteResult r = backend.write(path, section);
            error = r.error;
        }
        if (!error.empty()) {
            log().warning(fmt::format("Failed to offload conversation history to {}: {}", path, error));
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        log().warning(fmt::format("Exception offloading conversation history to {}: {}", path, e.what()));
        return std::nullopt;
    }
    return path;
}

std::string ensure_conversation_history_dir(const std::string& assistant_id) {
    // create_directories throws on failure, so the chmod and the return happen only once the
    // directory exists.
    std::string dir = settings().get_agent_dir(assistant_id) + "/conversation_history";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// ---------------------------------------------------------------- middleware

SummarizationMiddleware::SummarizationMiddleware(std::shared_ptr<ChatModel> model, BackendPtr backend)
    : SummarizationMiddleware(std::move(model), std::move(backend), Options{}) {}

SummarizationMiddleware::SummarizationMiddleware(std::shared_ptr<ChatModel> model, BackendPtr backend,
                                                 Options options)
    : model_(std::move(model)), backend_(std::move(backend)), options_(std::move(options)) {
    if (!model_) throw AgentRuntimeError("the summarization middleware needs a model");
    // The tool is built once, bound to the constructor's model, backend and options.
    tool_ = make_compact_tool(model_, backend_, options_);
}

Summarizer SummarizationMiddleware::summarizer_for(const std::shared_ptr<ChatModel>& model) const {
    // The request's model is preferred so thresholds follow the model actually called; the
    // constructor's model covers requests without one.
    return Summarizer(model ? model : model_, options_.trigger, options_.keep);
}

ModelResponse SummarizationMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    Value prior_event;
    // The prior event is read from the request state; without one, apply_event leaves the messages
    // unchanged.
    if (request.state.is_object() && request.state.contains(SUMMARIZATION_EVENT_CHANNEL))
        prior_event = request.state[SUMMARIZATION_EVENT_CHANNEL];
    auto effective = Summarizer::apply_event(request.messages, prior_event);
    ModelOverride as_is;
    as_is.messages = effective;

    Summarizer summarizer = summarizer_for(request.model);
    // The system prompt is counted at the same 4 characters per token, rounded up, without the
    // per-message overhead.
    int64_t tokens = Summarizer::approx_tokens(effective) +
                     static_cast<int64_t>(std::ceil(utf8_chars(request.system_prompt_text()) / Summarizer::kCharsPerToken));
    // Below the trigger the effective conversation is still what is sent, so an earlier summary
    // keeps replacing its messages.
    if (!summarizer.should_summarize(effective, tokens)) return next(request.override(as_is));
    size_t cutoff = summarizer.cutoff_index(effective);
    if (cutoff == 0) return next(request.override(as_is));

    std::vector<MessagePtr> older(effective.begin(), effective.begin() + static_cast<std::ptrdiff_t>(cutoff));
    std::string summary;
    try {
        summary = summarizer.summarize(older, request.runtime,
                                       request.runtime ? request.runtime->stop_token() : std::stop_token());
    } catch (const RunCancelled&) {
        throw;
    } catch (const std::exception& e) {
        // The request may still fit; the next call tries again.
        log().warning(std::string("Automatic summarization failed; sending the conversation as it is: ") + e.what());
        return next(request.override(as_is));
    }
    std::optional<std::string> file;
    if (backend_) {
        const std::string thread = request.runtime ? request.runtime->thread_id() : std::string("unknown");
        file = offload_messages_to_backend(older, thread, *backend_);
        // Only a failed save (nullopt) is logged; an empty path, where nothing was left to save,
        // is silent.
        if (!file) log().error("Conversation history could not be saved; the summarized messages are only in the checkpoints");
        if (file && file->empty()) file.reset();
    }
    MessagePtr message = Summarizer::summary_message(summary, file);
    std::vector<MessagePtr> sent;
    // The downstream call sees the summary plus the kept tail: 20 effective messages with cut-off
    // 15 become 6.
    sent.reserve(effective.size() - cutoff + 1);
    sent.push_back(message);
    sent.insert(sent.end(), effective.begin() + static_cast<std::ptrdiff_t>(cutoff), effective.end());
    ModelOverride summarized;
    summarized.messages = std::move(sent);
    ModelResponse response = next(request.override(summarized));
    // The event is added only after the downstream call returns, so a call that throws records no
    // summarisation.
    response.state_update[SUMMARIZATION_EVENT_CHANNEL] =
        summarization_event(Summarizer::state_cutoff(prior_event, cutoff), message, file);
    return response;
}

}  // namespace vxdiag::agent
