/*
 * Holds a session's auto-approve flag and thread id, taking a generated thread id when none is
 * given and a new one on reset_thread.
 */
#include "handler/agent/tui/session_state.hpp"

#include "handler/agent/session/sessions.hpp"

namespace vxdiag::agent {

TextualSessionState::TextualSessionState(bool auto_approve_, std::optional<std::string> thread_id_)
    : auto_approve(auto_approve_), thread_id(thread_id_ ? std::move(*thread_id_) : generate_thread_id()) {}

std::string TextualSessionState::reset_thread() {
    thread_id = generate_thread_id();
    return thread_id;
}

}  // namespace vxdiag::agent
