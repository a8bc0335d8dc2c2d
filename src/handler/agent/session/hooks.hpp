#pragma once
// Hooks: outside programs the user attaches to moments of an agent session
// (a turn starts, the agent waits for the user, a tool fails, the session
// ends). `~/.vxdiag/config/hooks.json` lists them:
//
//   {"hooks": [{"command": ["notify-send", "vxdiag"], "events": ["input.required"]}]}
//
// Each matching command is started directly (no shell) in a session of its
// own, with one JSON document describing the event on its standard input;
// its output is discarded, its exit status ignored, and it is killed with its
// process group after 5 seconds, or a second after the program is stopped.
// Dispatch never fails the caller and never shows anything: problems go to
// the agent's log.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vxdiag::agent {

// Seconds a hook may run before it is killed with its process group.
inline constexpr int HOOK_TIMEOUT_SECONDS = 5;

// `hooks.json` in the agent configuration directory.
std::string hooks_config_path();

// The hook entries (a JSON list), read at the first use and kept for the
// life of the process; empty when the file is missing or malformed.
const nlohmann::ordered_json& load_hooks();
// Forgets the loaded list and a stop; the next load reads `path` (tests only).
void reset_hooks_for_tests(const std::string& path);

// The document a hook reads: {"event": ..., then the payload's fields},
// non-ASCII characters escaped, no line feed after it.
std::string serialize_hook_payload(const std::string& event, const nlohmann::ordered_json& payload);

// Fires the hooks matching `event` with `payload` (a map of the event's
// fields) and waits until all have finished (at most about 5 seconds, since
// they run side by side). Returns at once when there are no hooks. Blocks the
// calling thread: an event loop uses dispatch_hook_fire_and_forget. Never
// throws.
void dispatch_hook(const std::string& event, const nlohmann::ordered_json& payload);

// Runs dispatch_hook on a background thread and returns at once (without a
// thread when there are no hooks). The threads are kept until they finish;
// wait_for_background_hooks, or the end of the process, waits for them.
void dispatch_hook_fire_and_forget(const std::string& event, const nlohmann::ordered_json& payload);
void wait_for_background_hooks();

// The program is stopping (the chat ends by a signal): every hook that runs
// is ended like any child of ours (SIGTERM to its group, a second's grace,
// SIGKILL), and a hook started from now on runs for that second at most. A
// signal to a one-shot run has the same effect through the interrupt flag.
void end_hooks_at_stop();
// Background dispatches not yet finished.
size_t background_hook_count();

// Blocking: runs the entries of `hooks` whose "command" is a non-empty list
// and whose "events" list is missing, empty or names `event`, in file order;
// one in the calling thread, several at once on one thread each. Returns
// when all have finished. `payload` is the serialised document.
void dispatch_hook_sync(const std::string& event, const std::string& payload, const nlohmann::ordered_json& hooks);

}  // namespace vxdiag::agent
