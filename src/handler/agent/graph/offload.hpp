#pragma once
// Conversation offload on request ("/offload" of the terminal application):
// summarises the older part of a thread with the model, appends those
// messages to the thread's history file and returns the new summarisation
// event, which the caller stores in the thread's "_summarization_event"
// channel. Nothing of the thread changes until the caller does so.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/graph/summarization.hpp"

namespace vxdiag::agent {

// The offload happened.
struct OffloadResult {
    Value new_event;  // {"cutoff_index", "summary_message", "file_path" (null when nothing was saved)}
    int64_t messages_offloaded = 0;
    int64_t messages_kept = 0;
    int64_t tokens_before = 0;  // approximate tokens of the summarised and kept messages
    int64_t tokens_after = 0;   // of the summary message and the kept messages
    int64_t pct_decrease = 0;   // negative when the summary is longer than what it replaced
    std::optional<std::string> offload_warning;  // set when the history could not be saved
};

// Nothing lies outside the retention budget.
struct OffloadThresholdNotMet {
    int64_t conversation_tokens = 0;  // the conversation as the model sees it
    int64_t total_context_tokens = 0;  // the caller's total, 0 when unknown
    std::optional<int64_t> context_limit;
    std::string budget_str;  // format_offload_limit of the retention policy
};

// No model could be made; the text is the user-facing message.
class OffloadModelError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "OffloadModelError"; }
};

inline constexpr const char* OFFLOAD_WARNING =
    "Warning: conversation history could not be saved to storage. Older messages will not be recoverable. "
    "Check logs for details.";

struct OffloadRequest {
    std::vector<MessagePtr> messages;  // the thread's stored messages
    Value prior_event;                 // the thread's current event, or null
    std::string thread_id;
    std::string model_spec;            // "provider:model"
    std::optional<Value> profile_overrides;
    std::optional<int64_t> context_limit;
    int64_t total_context_tokens = 0;
    BackendPtr backend;                // null: a file backend over the current directory
};

using OffloadOutcome = std::variant<OffloadResult, OffloadThresholdNotMet>;

// Throws OffloadModelError when the model cannot be made; errors of the
// summary call pass through.
OffloadOutcome perform_offload(const OffloadRequest& request);

// The retention policy as text: "last 6 messages", "20.0K tokens",
// "10% of context window", ...
std::string format_offload_limit(const ContextSize& keep, const std::optional<int64_t>& context_limit);

}  // namespace vxdiag::agent
