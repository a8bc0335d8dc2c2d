#pragma once
// Conversation summarisation: keeping a long thread inside the model's
// context window by replacing its older messages with one summary message.
//
// The stored message list of a thread is never shortened. A summarisation
// records an event in the private state channel "_summarization_event":
// {"cutoff_index": index into the stored list, "summary_message": the summary
// (stored form), "file_path": where the replaced messages were saved, or
// null}. Every model call then sees the summary followed by the stored
// messages from the cut-off on. The replaced messages are appended, as
// plain text, to "/conversation_history/<thread id>.md" of the agent's
// composite backend.
//
// `Summarizer` holds the rules (thresholds, cut-off, the summary call, the
// summary message); `SummarizationMiddleware` applies the event before every
// model call, summarises on its own when a request would pass the trigger
// and offers the model the `compact_conversation` tool. The conversation
// offload of the terminal application (offload.hpp) uses the same rules.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/middleware.hpp"

namespace vxdiag::agent {

inline constexpr const char* SUMMARIZATION_EVENT_CHANNEL = "_summarization_event";
// Metadata key and value that mark the summariser's own stream events and
// its summary messages (additional_kwargs), so readers can hide or drop them.
inline constexpr const char* SUMMARIZATION_SOURCE_KEY = "vu_source";
inline constexpr const char* SUMMARIZATION_SOURCE = "summarization";
// Opens the conversation part of the summariser's prompt.
inline constexpr const char* SUMMARY_PROMPT_MARKER = "<conversation-to-summarise>";
inline constexpr const char* COMPACT_CONVERSATION_TOOL = "compact_conversation";
// What `compact_conversation` does, as the model and the approval prompt show it.
inline constexpr const char* COMPACT_CONVERSATION_DESCRIPTION =
    "Offloads older messages to backend storage and replaces them with a summary, freeing context window "
    "space. Recent messages are kept as-is. Full history remains available for retrieval.";

// A size of part of a conversation: kind "messages" (a count), "tokens" (a
// count) or "fraction" (of the model's input window, "max_input_tokens").
struct ContextSize {
    std::string kind;
    double value = 0;
    bool operator==(const ContextSize&) const = default;
};

struct SummarizationDefaults {
    ContextSize trigger;  // summarise when a request reaches this size
    ContextSize keep;     // what stays as it is after a summarisation
};

class Summarizer {
public:
    // Characters per token and the extra tokens of every message in the
    // approximate count.
    static constexpr double kCharsPerToken = 4.0;
    static constexpr int64_t kTokensPerMessage = 3;

    // `trigger` and `keep` default to defaults_for(*model).
    explicit Summarizer(std::shared_ptr<ChatModel> model, std::optional<ContextSize> trigger = std::nullopt,
                        std::optional<ContextSize> keep = std::nullopt);

    // With a known input window ("max_input_tokens" of the profile): trigger
    // at 85 % of it, keep 10 % of it. Without: trigger at 170 000 tokens,
    // keep the last 6 messages.
    static SummarizationDefaults defaults_for(const ChatModel& model);

    // Approximate tokens: characters of the text and tool calls / 4 (rounded
    // up) plus kTokensPerMessage per message.
    static int64_t approx_tokens(const Message& message);
    static int64_t approx_tokens(const std::vector<MessagePtr>& messages);

    // The conversation a model call sees: the event's summary, then the
    // stored messages from its cut-off on. A null event (or one that does not
    // read) leaves the list as it is.
    static std::vector<MessagePtr> apply_event(const std::vector<MessagePtr>& messages, const Value& event);

    // Whether a request of `tokens` tokens over `messages` reaches the trigger.
    bool should_summarize(const std::vector<MessagePtr>& messages, int64_t tokens) const;

    // Where to cut `messages` (an effective conversation): the messages before
    // the index are summarised, the rest kept. 0 means nothing lies outside
    // the keep budget. A cut never separates an ai message with tool calls
    // from the tool messages that answer it.
    size_t cutoff_index(const std::vector<MessagePtr>& messages) const;

    // One model call that summarises `messages`. With a runtime, the call's
    // stream pieces go on the run's stream with the metadata
    // {"vu_source": "summarization"}. Throws the model's errors, RunCancelled,
    // and AgentRuntimeError for an empty summary.
    std::string summarize(const std::vector<MessagePtr>& messages, const Runtime* runtime = nullptr,
                          std::stop_token stop = {}) const;

    // The human message that stands for the summarised part (flagged as a
    // summary in additional_kwargs), naming the history file when there is one.
    static MessagePtr summary_message(const std::string& summary, const std::optional<std::string>& file_path);
    static bool is_summary(const Message& message);
    // `messages` without summary messages.
    static std::vector<MessagePtr> filter_summaries(const std::vector<MessagePtr>& messages);

    // The stored-list index of an effective cut-off, given the event the
    // effective conversation was made with (its summary stands at index 0).
    static size_t state_cutoff(const Value& prior_event, size_t effective_cutoff);

    // Plain text, one message after another, each with its role prefix
    // ("Human: ", "AI: ", "Tool: ", "System: ").
    static std::string render(const std::vector<MessagePtr>& messages);

    // The model's input window, when its profile names one.
    std::optional<int64_t> window() const;
    const ContextSize& trigger() const { return trigger_; }
    const ContextSize& keep() const { return keep_; }
    const std::shared_ptr<ChatModel>& model() const { return model_; }

private:
    std::optional<int64_t> token_budget(const ContextSize& size) const;

    std::shared_ptr<ChatModel> model_;
    ContextSize trigger_;
    ContextSize keep_;
};

// The event map {"cutoff_index", "summary_message", "file_path"}.
Value summarization_event(size_t cutoff_index, const MessagePtr& summary_message,
                          const std::optional<std::string>& file_path);

// "/conversation_history/<thread id>.md".
std::string conversation_history_path(const std::string& thread_id);

// Appends `messages` (summaries left out) as one "## Offloaded at <UTC time>"
// section to the thread's history file. Returns the file's path, "" when
// nothing was left to save, or nullopt when saving failed (logged). When the
// old history cannot be read, nothing is written, so it is never replaced.
std::optional<std::string> offload_messages_to_backend(const std::vector<MessagePtr>& messages,
                                                       const std::string& thread_id, Backend& backend);

// The directory the "/conversation_history/" route of an assistant's agent
// is rooted in: ~/.vxdiag/agent/<assistant id>/conversation_history/, made
// (mode 0700) when missing. It outlives the run, so a resumed thread finds
// the history its summary names. Throws AgentNameError for an invalid id.
std::string ensure_conversation_history_dir(const std::string& assistant_id);

// Summarises automatically and on request; see the top of this file.
class SummarizationMiddleware : public AgentMiddleware {
public:
    struct Options {
        std::optional<ContextSize> trigger;  // default: Summarizer::defaults_for the call's model
        std::optional<ContextSize> keep;
    };

    // `model` summarises for `compact_conversation` and for requests that
    // carry no model; `backend` routes kConversationHistoryPrefix.
    SummarizationMiddleware(std::shared_ptr<ChatModel> model, BackendPtr backend);
    SummarizationMiddleware(std::shared_ptr<ChatModel> model, BackendPtr backend, Options options);

    std::string name() const override { return "SummarizationMiddleware"; }
    std::vector<ToolPtr> tools() const override { return {tool_}; }
    std::vector<ChannelSpec> channels() const override { return {{SUMMARIZATION_EVENT_CHANNEL, true}}; }
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

private:
    Summarizer summarizer_for(const std::shared_ptr<ChatModel>& model) const;

    std::shared_ptr<ChatModel> model_;
    BackendPtr backend_;
    Options options_;
    ToolPtr tool_;
};

}  // namespace vxdiag::agent
