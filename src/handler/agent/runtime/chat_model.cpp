/*
 * Lets a middleware copy a model request with some parts replaced, reads the system prompt as
 * plain text, finds the ai reply in a response, and matches a model against a specification.
 */
#include "handler/agent/runtime/chat_model.hpp"

namespace vxdiag::agent {

ModelRequest ModelRequest::override(const ModelOverride& o) const {
    ModelRequest r = *this;
    // The model is replaced only when the override holds a non-null pointer.
    if (o.model) r.model = o.model;
    if (o.settings) r.settings = *o.settings;
    if (o.system_prompt) r.system_prompt = *o.system_prompt;
    if (o.messages) r.messages = *o.messages;
    if (o.tools) r.tools = *o.tools;
    return r;
}

std::string ModelRequest::system_prompt_text() const {
    // The prompt is wrapped in a Message so that Message::text does the joining of text blocks.
    if (system_prompt.is_null()) return {};
    Message m;
    m.content = system_prompt;
    return m.text();
}

const Message* ModelResponse::ai() const {
    if (result.empty() || !result.front() || result.front()->type != MessageType::Ai) return nullptr;
    return result.front().get();
}

bool ChatModel::answers_to(const std::string& spec) const {
    // With provider "p" and model "m", both "m" and "p:m" match.
    if (spec == model_name()) return true;
    return spec == provider() + ":" + model_name();
}

}  // namespace vxdiag::agent
