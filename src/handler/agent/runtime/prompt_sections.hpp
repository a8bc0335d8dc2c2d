#pragma once
// Sections that middlewares add to the system prompt of a model call.
#include <string>

#include "handler/agent/runtime/chat_model.hpp"

namespace vxdiag::agent {

// The request with `section` appended to its system prompt after two line
// feeds (an absent prompt counts as empty); the request itself when the
// section is empty.
inline ModelRequest with_prompt_section(const ModelRequest& request, const std::string& section) {
    if (section.empty()) return request;
    ModelOverride o;
    o.system_prompt = Value(request.system_prompt_text() + "\n\n" + section);
    return request.override(o);
}

}  // namespace vxdiag::agent
