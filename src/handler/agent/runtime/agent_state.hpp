#pragma once
// The state of one conversation thread: the message list and named channels.
#include <string>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/messages.hpp"

namespace vxdiag::agent {

// A state channel besides "messages". A private channel is kept and
// checkpointed with the thread and seen by middlewares and tools, but never
// handed to the model.
struct ChannelSpec {
    std::string name;
    bool is_private = false;
};

// A change to the state: messages go through the message reducer (append, or
// replace the message with the same id), channel values overwrite.
struct StateUpdate {
    std::vector<MessagePtr> messages;
    Value channels = Value::object();

    bool empty() const { return messages.empty() && channels.empty(); }
    // {"messages": [stored form...], channel: value, ...}
    Value to_json() const;
    // Reads the form above; throws std::invalid_argument on a malformed message.
    static StateUpdate from_json(const Value& v);
};

class AgentState {
public:
    const std::vector<MessagePtr>& messages() const { return messages_; }
    // Channel values other than "messages", in the order they were first set.
    const Value& values() const { return values_; }
    // The channel's value, or nullptr when it is unset.
    const Value* get(const std::string& channel) const;

    // Appends the message, or replaces the one with the same id. A message
    // without an id gets a new one.
    void add_message(MessagePtr m);
    // Replaces the whole list (history repairs); ids are given where missing.
    void set_messages(std::vector<MessagePtr> messages);
    void set(const std::string& channel, Value value);

    // {"messages": [stored form...], channel: value, ...}
    Value to_json() const;
    // Reads the form above; throws std::invalid_argument on a malformed message.
    static AgentState from_json(const Value& v);

private:
    std::vector<MessagePtr> messages_;
    std::unordered_map<std::string, size_t> index_;  // message id -> position
    Value values_ = Value::object();
};

}  // namespace vxdiag::agent
