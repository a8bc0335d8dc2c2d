#pragma once
// Messages of an agent conversation, the pieces a streaming model sends, and
// their stored (checkpoint) form.
//
// A stored message is immutable once it enters a conversation: the state and
// every request share it through MessagePtr, so a step never copies the
// history. To change one, build a copy with the same id; the conversation's
// reducer then replaces the old one.
#include <memory>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

enum class MessageType { Human, Ai, Tool, System };

// "human", "ai", "tool", "system".
const char* message_type_name(MessageType type);

struct ToolCall {
    std::string id;
    std::string name;
    Value args = Value::object();

    // {"name", "args", "id", "type": "tool_call"}
    Value to_json() const;
};

// A call whose arguments did not parse; it never runs, and the agent answers
// it with an error tool message so the model can try again.
struct InvalidToolCall {
    std::string id;
    std::string name;
    std::string args;  // the raw argument text as the model wrote it
    std::string error;

    // {"name", "args", "id", "error", "type": "invalid_tool_call"}
    Value to_json() const;
};

struct Message;
using MessagePtr = std::shared_ptr<const Message>;

struct Message {
    MessageType type = MessageType::Human;
    std::string id;
    // Text, or a list of content blocks: {"type": "text", "text"},
    // {"type": "image_url", "image_url": {"url": "data:..."}}, video blocks, ...
    Value content = "";
    Value additional_kwargs = Value::object();
    std::string name;  // tool messages: the tool's name

    // ai messages
    std::vector<ToolCall> tool_calls;
    std::vector<InvalidToolCall> invalid_tool_calls;
    Value usage_metadata;  // null, or {"input_tokens", "output_tokens", "total_tokens"}
    Value response_metadata = Value::object();

    // Pieces of an ai message while it streams (never stored): `content` then
    // holds the piece's blocks ("text", "tool_call_chunk" with "index", "id",
    // "name" and an "args" fragment, or a whole "tool_call"), and the final
    // piece of a reply carries `last_chunk`.
    bool chunk = false;
    bool last_chunk = false;

    // tool messages
    std::string tool_call_id;
    std::string status = "success";  // or "error"

    // The text of the content: a text content as it is, else its text blocks
    // (and plain text items) joined without separator.
    std::string text() const;

    // The content as a list of blocks; for an ai message followed by one
    // "tool_call" block per call (and "invalid_tool_call" blocks) that the
    // content does not list already. A chunk gives its blocks as they came.
    Value content_blocks() const;

    bool has_tool_calls() const { return !tool_calls.empty() || !invalid_tool_calls.empty(); }

    // Stored form: {"type": "human"|"ai"|"tool"|"system", "content": ..., "id": ...}
    // plus the fields that are set.
    Value to_json() const;

    // Reads the stored form, or a chat-style record with "role" ("user",
    // "assistant", "system", "tool") in place of "type". Throws
    // std::invalid_argument naming what is wrong.
    static Message from_json(const Value& v);
};

MessagePtr make_message(Message m);
MessagePtr human_message(Value content, std::string id = {});
MessagePtr system_message(Value content, std::string id = {});
MessagePtr ai_message(Value content, std::vector<ToolCall> tool_calls = {}, std::string id = {});
MessagePtr tool_message(Value content, std::string tool_call_id, std::string name = {},
                        std::string status = "success", std::string id = {});

// A streamed piece of an ai message: `blocks` as described at Message::chunk.
MessagePtr ai_chunk(Value blocks, std::string id, bool last = false, Value usage = nullptr);

// The message itself when it has an id, else a copy with a new one.
MessagePtr with_id(const MessagePtr& m);

// A fresh message id.
std::string new_message_id();
// A fresh id for a tool call the model gave none ("call_" and 24 hex digits).
std::string new_tool_call_id();

// Assembles the ai message a streaming model sends in pieces: text is
// concatenated, tool-call fragments are joined per "index" (else per "id"),
// usage figures are summed. Arguments that do not parse as a JSON object make
// an invalid tool call holding the raw text; empty arguments are {}.
class AiMessageBuilder {
public:
    void add(const Message& chunk);
    Message build() const;

private:
    struct PendingCall {
        std::string key;
        std::string id;
        std::string name;
        std::string args;
        bool complete = false;  // a whole "tool_call" block: `parsed` holds its args
        Value parsed;
    };
    PendingCall& call_for(const Value& block);

    std::string id_;
    std::string text_;
    std::vector<PendingCall> calls_;
    Value usage_;
    Value response_metadata_ = Value::object();
};

}  // namespace vxdiag::agent
