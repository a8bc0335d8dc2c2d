#pragma once
// Small building blocks shared by the terminal application, the stream
// adapter, the agent graph and the one-shot run: token and request figures
// of a turn or a session, the short form of token counts, the spinner
// status, the per-turn runtime context and the agent interface's version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

// The agent interface's own version, shown by /version and in the banner.
inline constexpr std::string_view CLI_VERSION = "0.0.35";
// Documentation and changelog addresses opened by /help, /docs, /changelog;
// empty while the project publishes none (the commands then say so).
inline constexpr std::string_view DOCS_URL = "";
inline constexpr std::string_view CHANGELOG_URL = "";

struct ModelStats {
    int64_t request_count = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    bool operator==(const ModelStats&) const = default;
};

struct SessionStats {
    int64_t request_count = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    double wall_time_seconds = 0.0;
    // Per model, in the order the models were first recorded; only requests
    // recorded with a non-empty model name appear here.
    std::vector<std::pair<std::string, ModelStats>> per_model;

    // One completed request (a response chunk that carries usage data).
    void record_request(std::string_view model_name, int64_t input_tokens, int64_t output_tokens);
    // Adds `other` (counts, wall time and per-model counts) to this one.
    void merge(const SessionStats& other);
    // The entry of one model, or nullptr.
    const ModelStats* model(std::string_view name) const;

private:
    ModelStats& model_entry(std::string_view name);
};

// "1.2M", "12.5K", "999": one decimal of the quotient, ties to even.
std::string format_token_count(int64_t count);

// What the spinner shows; nullopt hides it.
enum class SpinnerStatus { Thinking, Offloading };
const char* spinner_status_text(SpinnerStatus status);

// The runtime context handed to the agent graph with every turn.
struct CLIContext {
    std::optional<std::string> model;  // "provider:model" for this turn's model calls
    Value model_params = Value::object();

    // {"model": text or null, "model_params": map}, as the graph reads it.
    Value to_value() const;
};

// Name of the private state channel that holds the last known context size
// of a thread (checkpointed with it, never shown to the model).
inline constexpr std::string_view CONTEXT_TOKENS_CHANNEL = "_context_tokens";

// The token state of a thread: the one private channel that the agent
// graph's token-state middleware adds to the state, and how its value is
// written and read back. The middleware of the runtime's chain is a thin
// adapter that declares channel() and does nothing else.
struct TokenState {
    struct Channel {
        std::string name;
        bool is_private;
    };
    static Channel channel() { return {std::string(CONTEXT_TOKENS_CHANNEL), true}; }
    // The state update that stores a count: {"_context_tokens": count}.
    static Value update(int64_t context_tokens);
    // The stored count in a thread's state values: a non-negative integer,
    // else 0.
    static int64_t read(const Value& state_values);
};

}  // namespace vxdiag::agent
