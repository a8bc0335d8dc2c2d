#pragma once
// `zorvane threads list|delete`: the conversation threads of sessions.db on
// the console or as JSON envelopes ("threads list", "threads delete").
#include <optional>
#include <string>
#include <vector>

namespace vxdiag::agent {

class ThreadStore;

struct ThreadListOptions {
    std::optional<std::string> agent_name;
    std::optional<std::string> branch;
    std::optional<int> limit;           // default get_thread_limit(), at least 1
    std::optional<std::string> sort_by;  // "created" / "updated"; default from agent.yml
    bool verbose = false;
    std::optional<bool> relative;  // default threads.relative_time of agent.yml
    std::string output_format = "text";
};

// Exit status 0; database errors reach the caller.
int list_threads_command(ThreadStore& store, const ThreadListOptions& options);
int delete_thread_command(ThreadStore& store, const std::string& thread_id, bool dry_run,
                          const std::string& output_format = "text");

// `threads` with its words: parses them and runs the sub-command; without a
// sub-command prints the help screen.
int run_threads_command(const std::vector<std::string>& words, const std::string& output_format);

}  // namespace vxdiag::agent
