#pragma once
// The screen-free half of the chat application: the session state the turns
// read, the result handed back to the command, the theme preference in
// agent.yml, the resolution of a resume request against the thread store, and
// the cursor-guide escape of terminals that draw one.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/tui/session_state.hpp"

namespace vxdiag::agent {

class ThreadStore;

struct AppResult {
    int return_code = 0;
    std::optional<std::string> thread_id;
    SessionStats session_stats;
};

// The theme named by `ui.theme` of agent.yml (`path`, the default file when
// empty); the default theme when the file is missing, unreadable (logged) or
// names no registered theme (logged).
std::string load_theme_preference(const std::string& path = {});
// Sets `ui.theme` through the one agent.yml writer; refuses (false, logged) a
// name that is no registered theme; false on any write failure (logged).
bool save_theme_preference(const std::string& name, const std::string& path = {});

// What resolving a resume request decided.
struct ResumeOutcome {
    std::string thread_id;                    // the thread that becomes current
    std::optional<std::string> assistant_id;  // the thread's agent when it replaces the current one
    bool resumed = false;                     // an existing thread was found
    // A plain-text warning for the user, shown for `notice_timeout` seconds.
    std::optional<std::string> notice;
    double notice_timeout = 5.0;
};
inline constexpr const char* MOST_RECENT_THREAD = "__MOST_RECENT__";
// `intent` is "__MOST_RECENT__" or a thread id; `assistant_id` the current
// agent name. Store errors give a fresh thread and their notice.
ResumeOutcome resolve_resume_intent(ThreadStore& store, const std::string& intent, const std::string& assistant_id);

// Terminals that draw a cursor guide: detected from VU_TERMINAL or
// TERM_PROGRAM, and only when standard error is a terminal.
bool cursor_guide_terminal();
// "no" at start-up, "yes" at exit; written to standard error only on such a
// terminal, errors ignored.
void set_cursor_guide(bool on);
// Turns the guide off once per process, and back on at process exit.
void hide_cursor_guide_for_process();

}  // namespace vxdiag::agent
