/*
 * Holds a thread's state as a message list plus named channel values, and turns both it and a
 * partial update to and from one Value map. In that map the "messages" key carries the list and
 * every other key is a channel. AgentState keeps `index_` (id to position) in step with
 * `messages_`, so a message whose id is already stored replaces the old one in place instead of
 * being appended.
 */
#include "handler/agent/runtime/agent_state.hpp"

#include <stdexcept>

namespace vxdiag::agent {

Value StateUpdate::to_json() const {
    Value v = Value::object();
    // The "messages" key is left out when there are no messages, so an update with only channel
    // changes serializes without it.
    if (!messages.empty()) {
        Value list = Value::array();
        for (const auto& m : messages) list.push_back(m->to_json());
        v["messages"] = std::move(list);
    }
    for (auto it = channels.begin(); it != channels.end(); ++it) v[it.key()] = *it;
    return v;
}

StateUpdate StateUpdate::from_json(const Value& v) {
    StateUpdate u;
    // A non-map input yields an empty update rather than an error.
    if (!v.is_object()) return u;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "messages") {
            if (!it->is_array()) throw std::invalid_argument("update 'messages' is not a list");
            for (const auto& m : *it) u.messages.push_back(make_message(Message::from_json(m)));
        } else {
            u.channels[it.key()] = *it;
        }
    }
    return u;
}

const Value* AgentState::get(const std::string& channel) const {
    auto it = values_.find(channel);
    return it == values_.end() ? nullptr : &*it;
}

void AgentState::add_message(MessagePtr m) {
    m = with_id(m);
    auto it = index_.find(m->id);
    // A known id keeps its original position, so replacing a message never reorders the list.
    if (it != index_.end()) {
        messages_[it->second] = std::move(m);
        return;
    }
    index_.emplace(m->id, messages_.size());
    messages_.push_back(std::move(m));
}

void AgentState::set_messages(std::vector<MessagePtr> messages) {
    // Both containers are cleared together because each `index_` position must point into
    // `messages_`. Duplicate ids in the input collapse to one entry: ids a, b, a give [a (third
    // message), b].
    messages_.clear();
    index_.clear();
    for (auto& m : messages) add_message(std::move(m));
}

void AgentState::set(const std::string& channel, Value value) {
    // The list must stay out of `values_`, or to_json would write a channel under the same
    // "messages" key as the list.
    if (channel == "messages") throw std::invalid_argument("the messages channel changes only through messages");
    values_[channel] = std::move(value);
}

Value AgentState::to_json() const {
    Value v = Value::object();
    // Unlike StateUpdate::to_json, this always writes "messages", even when the list is empty.
    Value list = Value::array();
    for (const auto& m : messages_) list.push_back(m->to_json());
    v["messages"] = std::move(list);
    for (auto it = values_.begin(); it != values_.end(); ++it) v[it.key()] = *it;
    return v;
}

AgentState AgentState::from_json(const Value& v) {
    AgentState s;
    if (!v.is_object()) return s;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "messages") {
            if (!it->is_array()) throw std::invalid_argument("state 'messages' is not a list");
            // Messages go through add_message so the id index is rebuilt and repeated ids are
            // merged.
            for (const auto& m : *it) s.add_message(make_message(Message::from_json(m)));
        } else {
            s.values_[it.key()] = *it;
        }
    }
    return s;
}

}  // namespace vxdiag::agent
