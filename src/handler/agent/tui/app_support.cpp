/*
 * Gathers the chat application's work that needs no screen. It reads and writes the theme name
 * under the `ui` section of the agent config, and it picks the thread a resume request lands on
 * from the thread store. It also switches a terminal's cursor-line highlight with an escape
 * sequence written to standard error. The theme functions share the path rule and the registry
 * check. The cursor-guide functions share the terminal test, and hide_cursor_guide_for_process
 * pairs the start-up "off" with an "on" at exit.
 */
#include "handler/agent/tui/app_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/tui/themes.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.agent.app"); }

// An empty path selects default_config_path(), so passing nothing and passing the default file
// read the same config.
std::string config_path(const std::string& path) { return path.empty() ? default_config_path() : path; }

}  // namespace

std::string load_theme_preference(const std::string& path) {
    const std::string fallback(DEFAULT_THEME);
    AgentConfigRead read = read_agent_config(config_path(path));
    // A missing file is an expected state, so it falls back without a log line; only a read error
    // is logged.
    if (read.status == AgentConfigRead::Status::Missing) return fallback;
    if (read.status == AgentConfigRead::Status::Error) {
        log().warning(fmt::format("Could not read config for theme preference: {}", read.error));
        return fallback;
    }
    // Every level is type-checked before indexing, so a config such as `ui: dark` or `ui: {theme:
    // 3}` gives the default theme instead of throwing.
    const Value* ui = read.doc.is_object() && read.doc.contains("ui") ? &read.doc["ui"] : nullptr;
    if (!ui || !ui->is_object() || !ui->contains("theme") || !(*ui)["theme"].is_string()) return fallback;
    std::string name = (*ui)["theme"].get<std::string>();
    // A stored name is kept only while the registry knows it, so a theme that has left the
    // registry falls back to the default.
    if (!theme_registry()->contains(name)) {
        log().warning(fmt::format("Unknown theme '{}' in config; falling back to default", name));
        return fallback;
    }
    return name;
}

bool save_theme_preference(const std::string& name, const std::string& path) {
    // This check matches the one in load_theme_preference, so the config never holds a name that
    // loading would reject.
    if (!theme_registry()->contains(name)) {
        log().warning(fmt::format("Refusing to save unknown theme '{}'", name));
        return false;
    }
    std::string error;
    bool ok = update_agent_config(
        config_path(path),
        [&](Value& doc) {
            ensure_section(doc, "ui")["theme"] = name;
            return true;
        },
        &error);
    if (!ok) log().warning(fmt::format("Could not save theme preference: {}", error));
    return ok;
}

ResumeOutcome resolve_resume_intent(ThreadStore& store, const std::string& intent, const std::string& assistant_id) {
    ResumeOutcome out;
    try {
        if (intent == MOST_RECENT_THREAD) {
            std::optional<std::string> filter;
            // The generic name "agent" means no filter, so the newest thread of any agent is
            // taken; any other name limits the search to that agent's threads.
            if (assistant_id != "agent") filter = assistant_id;
            if (auto id = store.get_most_recent(filter)) {
                out.thread_id = *id;
                out.resumed = true;
                if (auto agent = store.get_thread_agent(*id)) out.assistant_id = *agent;
                return out;
            }
            out.thread_id = generate_thread_id();
            out.notice = filter ? fmt::format("No previous threads for '{}', starting new.", *filter)
                                : std::string("No previous threads, starting new.");
            return out;
        }
        if (store.thread_exists(intent)) {
            out.thread_id = intent;
            out.resumed = true;
            // With an explicit id, the thread's own agent replaces the current one only when the
            // current one is "agent"; a named agent stays as it is.
            if (assistant_id == "agent")
                if (auto agent = store.get_thread_agent(intent)) out.assistant_id = *agent;
            return out;
        }
        std::string notice = fmt::format("Thread '{}' not found.", intent);
        std::vector<std::string> similar = store.find_similar_threads(intent);
        if (!similar.empty()) notice += fmt::format(" Did you mean: {}?", fmt::join(similar, ", "));
        out.thread_id = generate_thread_id();
        out.notice = std::move(notice);
        // A thread that was not found keeps its notice for 6 seconds instead of the default 5,
        // leaving time to read the suggested ids.
        out.notice_timeout = 6.0;
        return out;
    } catch (const std::exception& e) {
        log().error(fmt::format("Thread look-up failed: {}", e.what()));
        // The outcome is reset so that fields set before the throw, such as resumed, are not
        // returned with the fresh thread.
        out = ResumeOutcome{};
        out.thread_id = generate_thread_id();
        out.notice = "Could not look up thread history. Starting new session.";
        return out;
    }
}

bool cursor_guide_terminal() {
    const char* vu = std::getenv("VU_TERMINAL");
    const char* tp = std::getenv("TERM_PROGRAM");
    bool named = (vu && std::string_view(vu) == "iTerm2") || (tp && std::string_view(tp) == "iTerm.app");
    // Requiring a terminal on standard error keeps the escape sequence out of pipes and redirected
    // log files.
    return named && ::isatty(STDERR_FILENO);
}

void set_cursor_guide(bool on) {
    if (!cursor_guide_terminal()) return;
    std::string seq = std::string("\x1b]1337;HighlightCursorLine=") + (on ? "yes" : "no") + "\x1b\\";
    // Written straight to the descriptor: the terminal may be gone, and nothing must throw.
    ssize_t n = ::write(STDERR_FILENO, seq.data(), seq.size());
    (void)n;
}

void hide_cursor_guide_for_process() {
    static std::once_flag once;
    // call_once ensures that repeated calls register a single atexit handler. On other terminals
    // nothing is registered at all.
    std::call_once(once, [] {
        if (!cursor_guide_terminal()) return;
        set_cursor_guide(false);
        std::atexit([] { set_cursor_guide(true); });
    });
}

}  // namespace vxdiag::agent
