/*
 * Gives the model three tools (launch, update, cancel) over one shared registry of remote
 * subagents that run on graph servers reached over HTTP. Launching creates a server thread under a
 * fresh uuid7 and starts a run on it, then returns the task id "name:thread_id". Update and cancel
 * split that id back at its last colon to find the registry entry and the thread. Every request in
 * one tool call shares a 120-second deadline, each step has its own smaller limit, and every
 * response is read under kAnswerCap. Failures in the requests are caught and returned to the model
 * as text that starts with "Error:". All run state lives on the servers, and nothing is kept
 * between calls.
 */
#include "handler/agent/server/async_subagent_tools.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/tool/http_client.hpp"
#include "common/tool/uuid7.hpp"
#include "common/deadline.hpp"
#include "handler/agent/server/remote_agent.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// All three tools log under this one logger name.
AgentLogger& log() { return agent_logger("zorvane_cli.async_subagents"); }

// One Registry is owned through a shared_ptr by all three tool lambdas, so the entries and the
// pointers into them live as long as any tool does.
struct Registry {
    std::vector<AsyncSubAgent> entries;

    const AsyncSubAgent* find(const std::string& name) const {
        // A linear scan that returns the first match, so with duplicate names the later entries
        // are never reached.
        for (const auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
    std::string names() const {
        std::string out;
        for (const auto& e : entries) out += (out.empty() ? "" : ", ") + e.name;
        return out;
    }
};

struct Task {
    // Points into Registry::entries; it is valid only while that vector stays unchanged.
    const AsyncSubAgent* entry = nullptr;
    std::string thread_id;
};

// The client of an entry's server, or the reason there is none.
std::optional<GraphServerClient> client_for(const AsyncSubAgent& entry, std::string& why) {
    // A missing url and an empty url are treated alike.
    if (!entry.url || entry.url->empty()) {
        why = "async subagent '" + entry.name + "' has no url in agent.yml";
        return std::nullopt;
    }
    const std::string& url = *entry.url;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        why = "the url of async subagent '" + entry.name + "' is not an http(s) address";
        return std::nullopt;
    }
    std::map<std::string, std::string> headers;
    // Only headers with string values are sent; any other value type is dropped without notice.
    for (const auto& [k, v] : entry.headers.items())
        if (v.is_string()) headers[k] = v.get<std::string>();
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return GraphServerClient(std::make_shared<ServerAddress>(base, std::nullopt), std::move(headers));
}

std::optional<Task> parse_task(const Registry& reg, const std::string& task_id, std::string& why) {
    // The cut is at the last colon, so a subagent name that contains ':' still resolves as long as
    // the thread id part has none.
    size_t colon = task_id.rfind(':');
    // Refuses "x" (no colon), ":t" (empty name) and "x:" (empty thread id).
    if (colon == std::string::npos || colon == 0 || colon + 1 == task_id.size()) {
        why = "'" + task_id + "' is not a task id of launch_async_subagent";
        return std::nullopt;
    }
    const AsyncSubAgent* entry = reg.find(task_id.substr(0, colon));
    if (!entry) {
        why = "no async subagent is named '" + task_id.substr(0, colon) + "' (known: " + reg.names() + ")";
        return std::nullopt;
    }
    return Task{entry, task_id.substr(colon + 1)};
}

std::string arg_text(const Value& args, const char* key) {
    // A key that is missing or not a string gives "". For "description" this sends an empty task.
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

Value user_input(const std::string& text) {
    // The run input has the shape {"messages":[{"type":"human","content":text}]}.
    return Value{{"messages", Value::array({Value{{"type", "human"}, {"content", text}}})}};
}

// What the tools keep of a server's answer: the model gets at most
// ASYNC_SUBAGENT_ANSWER_LIMIT bytes of an answer, so no text needs more than
// a little over that, and the rest of a huge answer is streamed away.
constexpr AnswerCap kAnswerCap{ASYNC_SUBAGENT_ANSWER_LIMIT + 1, size_t{16} << 20};

// Every request of one tool call shares this limit.
constexpr std::chrono::milliseconds kToolCallLimit{120000};

// A request's own limit within the call's deadline; none left is a failure
// of the call.
long step_ms(const Deadline& call, long own_ms) {
    // A deadline that has already passed fails the request before it is sent, and the message
    // reports the full 120 seconds.
    if (call.passed())
        throw GraphServerError(fmt::format("the server did not answer within the call's {} seconds",
                                           kToolCallLimit.count() / 1000),
                               0);
    return call.step_ms(own_ms);
}

// The newest run of the thread, or null.
Value latest_run(const GraphServerClient& client, const std::string& thread_id, const Deadline& call,
                 std::stop_token stop) {
    Value runs = client.request("GET", GraphServerClient::thread_path(thread_id) + "/runs", std::nullopt,
                                step_ms(call, 30000), stop,
                                kAnswerCap);
    // The first element of the server's run list is taken as the latest run. An empty list or any
    // other shape gives null.
    if (runs.is_array() && !runs.empty()) return runs[0];
    return nullptr;
}

bool active(const Value& run) {
    // A null or non-object run has no status and so counts as inactive.
    std::string status = run.is_object() ? run.value("status", "") : "";
    return status == "pending" || status == "running";
}

// The subagent's newest answer on its thread.
std::string latest_answer(const GraphServerClient& client, const std::string& thread_id, const Deadline& call,
                          std::stop_token stop) {
    Value state = client.request("GET", GraphServerClient::thread_path(thread_id) + "/state", std::nullopt,
                                 step_ms(call, 30000), stop,
                                 kAnswerCap);
    // The answer is read from values.messages of the thread state. If that path is missing or not
    // an array, there is no answer.
    const Value* messages = find_path(state, {"values", "messages"});
    if (!messages || !messages->is_array()) return "";
    // The scan runs from the end, so the result is the last "ai" message with non-empty text. An
    // AI message without text, such as a pure tool call, is skipped.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("type", "") != "ai") continue;
        std::string text = Message::from_json(*it).text();
        if (text.empty()) continue;
        // If the byte at the limit is the second byte of a two-byte character, end steps back one
        // byte to the lead byte, and that character is dropped whole. text[end] is in range
        // because text is longer than the limit.
        if (text.size() > ASYNC_SUBAGENT_ANSWER_LIMIT) {
            // Cut between characters: half a character is no text to hand on.
            size_t end = ASYNC_SUBAGENT_ANSWER_LIMIT;
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
            text = text.substr(0, end) + "\n... [answer cut]";
        }
        return text;
    }
    return "";
}

std::string report(const GraphServerClient& client, const std::string& task_id, const std::string& thread_id,
                   const Deadline& call, std::stop_token stop) {
    Value run = latest_run(client, thread_id, call, stop);
    // Without any run, the report is one sentence, and the state is never fetched.
    if (run.is_null()) return "Task " + task_id + " has no run.";
    std::string status = run.value("status", "unknown");
    std::string out = "Task " + task_id + ": " + status + ".";
    if (status == "error" && run.contains("error")) out += " Error: " + value_text(run["error"]);
    // The thread state is fetched only after the run has left pending and running, so a task that
    // is still working reports only its status.
    if (!active(run)) {
        std::string answer = latest_answer(client, thread_id, call, stop);
        if (!answer.empty()) out += "\nLatest answer:\n" + answer;
    }
    return out;
}

// A failure of a remote call as the model sees it.
std::string failure(const std::string& what, const std::exception& e) { return "Error: " + what + ": " + e.what(); }

}  // namespace

std::vector<ToolPtr> make_async_subagent_tools(std::vector<AsyncSubAgent> subagents) {
    std::vector<ToolPtr> tools;
    // No subagents means no tools at all.
    if (subagents.empty()) return tools;
    auto reg = std::make_shared<Registry>(Registry{std::move(subagents)});

    // The listing is added to the launch tool's description, and the names become the enum of
    // subagent_type, so the model sees exactly the configured entries.
    std::string listing;
    Value names = Value::array();
    for (const auto& e : reg->entries) {
        listing += "\n- " + e.name + ": " + e.description;
        names.push_back(e.name);
    }

    tools.push_back(make_tool(
        "launch_async_subagent",
        "Launch a remote subagent on a task that runs in the background while you go on. Answers with a task id "
        "for update_async_subagent and cancel_async_subagent. Available subagents:" +
            listing,
        Value{{"type", "object"},
              {"properties",
               {{"subagent_type", {{"type", "string"}, {"enum", names}, {"description", "Which subagent to launch"}}},
                {"description",
                 {{"type", "string"}, {"description", "The task, with everything the subagent needs to know"}}}}},
              {"required", {"subagent_type", "description"}}},
        [reg](const Value& args, ToolContext& ctx) -> ToolOutput {
            // The deadline starts when the tool body runs and covers both POSTs below.
            const Deadline call(kToolCallLimit);
            const std::string name = arg_text(args, "subagent_type");
            const AsyncSubAgent* entry = reg->find(name);
            // The name is looked up again here, because nothing here relies on the enum having
            // been enforced.
            if (!entry) return "Error: no async subagent is named '" + name + "' (known: " + reg->names() + ")";
            std::string why;
            auto client = client_for(*entry, why);
            if (!client) return "Error: " + why;
            // The thread id is made on this side, which lets the task id be known before either
            // request succeeds.
            const std::string thread_id = uuid7();
            const std::string task_id = entry->name + ":" + thread_id;
            try {
                // The thread's metadata records the calling agent's thread and the subagent name.
                // if_exists "raise" goes to the server with the new id.
                client->request("POST", "/threads",
                                Value{{"thread_id", thread_id},
                                      {"graph_id", entry->graph_id},
                                      {"metadata", {{"parent_thread_id", ctx.thread_id()}, {"subagent", entry->name}}},
                                      {"if_exists", "raise"}},
                                step_ms(call, 30000), ctx.stop_token(), kAnswerCap);
                // The run is posted to the graph_id as assistant_id. The description becomes the
                // first human message.
                Value run = client->request(
                    "POST", GraphServerClient::thread_path(thread_id) + "/runs",
                    Value{{"assistant_id", entry->graph_id},
                          {"input", user_input(arg_text(args, "description"))},
                          {"config", {{"configurable", {{"thread_id", thread_id}}}}}},
                    step_ms(call, 30000), ctx.stop_token(), kAnswerCap);
                // Only a run the server made is a launch.
                if (!run.is_object() || !run.contains("run_id") || !run.contains("status") || !run["status"].is_string())
                    return "Error: could not launch async subagent '" + entry->name +
                           "': the server's answer is not a run (" + json_dumps(run).substr(0, 200) + ")";
                // This is logged only after a well-formed run came back.
                log().info(fmt::format("Launched async subagent {} as task {}", entry->name, task_id));
                return "Launched async subagent '" + entry->name + "' as task " + task_id + " (status: " +
                       run.value("status", "pending") +
                       "). Use update_async_subagent with this task id to check on it or send a follow-up, "
                       "cancel_async_subagent to stop it.";
            } catch (const std::exception& e) {
                return failure("could not launch async subagent '" + entry->name + "'", e);
            }
        }));

    tools.push_back(make_tool(
        "update_async_subagent",
        "Check on a task of launch_async_subagent: its status and, once it has finished, the subagent's answer. "
        "With a message, first send it to the subagent as a follow-up (work still in progress is stopped and "
        "picked up again with the message).",
        Value{{"type", "object"},
              {"properties",
               {{"task_id", {{"type", "string"}, {"description", "The task id launch_async_subagent gave"}}},
                {"message", {{"type", "string"}, {"description", "A follow-up message for the subagent"}}}}},
              {"required", {"task_id"}}},
        [reg](const Value& args, ToolContext& ctx) -> ToolOutput {
            // The same 120-second limit covers both the optional follow-up and the report.
            const Deadline call(kToolCallLimit);
            const std::string task_id = arg_text(args, "task_id");
            std::string why;
            auto task = parse_task(*reg, task_id, why);
            if (!task) return "Error: " + why;
            auto client = client_for(*task->entry, why);
            if (!client) return "Error: " + why;
            // An empty or missing message means a status check only.
            const std::string message = arg_text(args, "message");
            try {
                std::string sent;
                if (!message.empty()) {
                    // A follow-up is a new run on the same thread with multitask_strategy
                    // "interrupt". It gets a 60-second step instead of 30.
                    client->request("POST", GraphServerClient::thread_path(task->thread_id) + "/runs",
                                    Value{{"assistant_id", task->entry->graph_id},
                                          {"input", user_input(message)},
                                          {"config", {{"configurable", {{"thread_id", task->thread_id}}}}},
                                          {"multitask_strategy", "interrupt"}},
                                    step_ms(call, 60000), ctx.stop_token(), kAnswerCap);
                    sent = "Sent the follow-up message. ";
                }
                // The report comes after the send within the same deadline, so a slow send leaves
                // less time for it.
                return sent + report(*client, task_id, task->thread_id, call, ctx.stop_token());
            } catch (const std::exception& e) {
                return failure("could not update task " + task_id, e);
            }
        }));

    tools.push_back(make_tool(
        "cancel_async_subagent", "Stop a task of launch_async_subagent that is still working.",
        Value{{"type", "object"},
              {"properties", {{"task_id", {{"type", "string"}, {"description", "The task id launch_async_subagent gave"}}}}},
              {"required", {"task_id"}}},
        [reg](const Value& args, ToolContext& ctx) -> ToolOutput {
            const Deadline call(kToolCallLimit);
            const std::string task_id = arg_text(args, "task_id");
            std::string why;
            auto task = parse_task(*reg, task_id, why);
            if (!task) return "Error: " + why;
            auto client = client_for(*task->entry, why);
            if (!client) return "Error: " + why;
            try {
                // Only the latest run is looked at and cancelled; older runs on the thread are
                // left alone.
                Value run = latest_run(*client, task->thread_id, call, ctx.stop_token());
                if (!active(run))
                    return "Task " + task_id + " is not running (status: " +
                           (run.is_object() ? run.value("status", "unknown") : std::string("no run")) + ").";
                // The cancel URL uses the run's run_id, with wait=true in the query, and gets 60
                // seconds of the call's budget.
                Value after = client->request("POST",
                                              GraphServerClient::thread_path(task->thread_id) + "/runs/" +
                                                  run.value("run_id", "") + "/cancel?wait=true",
                                              Value::object(), step_ms(call, 60000), ctx.stop_token(), kAnswerCap);
                // The status comes from the server's answer to the cancel, and "cancelled" is used
                // when it has none.
                return "Cancelled task " + task_id + " (status: " + after.value("status", "cancelled") + ").";
            } catch (const std::exception& e) {
                return failure("could not cancel task " + task_id, e);
            }
        }));
    return tools;
}

}  // namespace vxdiag::agent
