#pragma once
// The chat model seen by the agent loop, and the request and response that
// travel through the middleware chain around each model call.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/messages.hpp"

namespace vxdiag::agent {

class ChatModel;
class Runtime;
struct ToolSpec;
using ToolPtr = std::shared_ptr<const ToolSpec>;

// The parts of a request a middleware may replace; unset parts stay.
struct ModelOverride {
    std::shared_ptr<ChatModel> model;
    std::optional<Value> settings;
    std::optional<Value> system_prompt;
    std::optional<std::vector<MessagePtr>> messages;
    std::optional<std::vector<ToolPtr>> tools;
};

struct ModelRequest {
    std::shared_ptr<ChatModel> model;
    Value settings = Value::object();  // model settings of this call (temperature, ...)
    Value system_prompt;               // null, text, or a list of content blocks
    std::vector<MessagePtr> messages;  // the conversation the model sees
    std::vector<ToolPtr> tools;        // the tools the model is offered
    // The state's channels besides "messages". Middlewares see every channel;
    // the model receives the request without the private ones.
    Value state = Value::object();
    const Runtime* runtime = nullptr;

    // A copy with the given parts replaced.
    ModelRequest override(const ModelOverride& o) const;
    // The system prompt's text (text blocks joined), "" when absent.
    std::string system_prompt_text() const;
};

struct ModelResponse {
    std::vector<MessagePtr> result;  // the ai message first, then any others to add
    Value structured_response;       // null unless a structured answer was asked for
    // Channel values a middleware sets with this step (for example a record
    // of what it did to the request); written with the model's answer.
    Value state_update = Value::object();

    // The first message when it is an ai message, else nullptr.
    const Message* ai() const;
};

// Receives each streamed piece of the reply (Message::chunk set).
using ChunkCallback = std::function<void(const MessagePtr& chunk)>;

class ChatModel {
public:
    virtual ~ChatModel() = default;

    virtual std::string provider() const = 0;    // "openai", ...
    virtual std::string model_name() const = 0;  // the provider's model name

    // Whether this model already answers to a "provider:model" specification
    // (or a bare model name).
    virtual bool answers_to(const std::string& spec) const;

    // Streams one reply: hands every piece to `on_chunk` as it arrives (the
    // last one marked) and returns the assembled ai message. When `stop` is
    // requested it aborts the reply and throws RunCancelled. Errors of the
    // provider are thrown. Must allow concurrent calls.
    virtual MessagePtr stream(const ModelRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) = 0;

    // What is known of the model: "max_input_tokens", "tool_calling", input kinds, ...
    Value& profile() { return profile_; }
    const Value& profile() const { return profile_; }

protected:
    Value profile_ = Value::object();
};

}  // namespace vxdiag::agent
