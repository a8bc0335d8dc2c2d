#pragma once
// Remote asynchronous subagents (the `async_subagents` section of agent.yml):
// each entry names a graph on a graph server of ours (its `url`, with the
// entry's `headers`, typically the server's bearer token). The model gets
// three tools:
//   launch_async_subagent(subagent_type, description)
//       registers a new thread on the entry's server and starts the entry's
//       `graph_id` on it in the background with the description as the task;
//       answers with the task id ("<subagent>:<thread id>").
//   update_async_subagent(task_id, message?)
//       with a message, sends it as a follow-up (a run still working is
//       stopped first); then reports the task's status and, once its last run
//       has ended, the subagent's latest answer.
//   cancel_async_subagent(task_id)
//       stops the task's run that is still working.
// Like every tool of ours they answer with one text and never throw:
// failures are texts beginning "Error:".
#include <vector>

#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// Longest subagent answer handed to the model.
inline constexpr size_t ASYNC_SUBAGENT_ANSWER_LIMIT = 20000;

// The three tools over the entries; none when there are none.
std::vector<ToolPtr> make_async_subagent_tools(std::vector<AsyncSubAgent> subagents);

}  // namespace vxdiag::agent
