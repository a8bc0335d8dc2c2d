// Runs turns of an agent that summarises early (at 3 messages, keeping 1)
// with the history route rooted in the assistant's directory, as a fresh
// process resuming a thread would. Used by the summarisation tests.
//
//   agent_summary_driver <model base URL> <sessions.db> <assistant id> <thread id> <text>...
//
// Prints the thread's summarisation event as JSON; exit status 1 on failure.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/graph/summarization.hpp"

int main(int argc, char** argv) {
    using namespace vxdiag;
    using namespace vxdiag::agent;
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s BASE_URL SESSIONS_DB ASSISTANT THREAD TEXT...\n", argv[0]);
        return 2;
    }
    try {
        auto model = std::make_shared<OpenAIChatModel>("gpt-driver", Value{{"base_url", argv[1]}, {"api_key", "sk-driver"}});
        auto store = std::make_shared<SqliteCheckpointStore>(argv[2]);
        auto backend = composite_with_result_routes(std::make_shared<FileBackend>("."),
                                                    ensure_conversation_history_dir(argv[3]));
        DeepAgentOptions o;
        o.model = model;
        o.backend = backend;
        o.middleware = {std::make_shared<SummarizationMiddleware>(
            model, backend, SummarizationMiddleware::Options{ContextSize{"messages", 3}, ContextSize{"messages", 1}})};
        o.checkpointer = store;
        AgentGraph graph = create_deep_agent(std::move(o));
        for (int i = 5; i < argc; ++i) {
            RunConfig c;
            c.thread_id = argv[4];
            RunStream s = graph.stream(StreamInput::of_text(argv[i]), c);
            while (s.next()) {
            }
        }
        StateSnapshot snapshot = graph.get_state(argv[4]);
        const Value* event = snapshot.values.get(SUMMARIZATION_EVENT_CHANNEL);
        std::printf("%s\n", event ? json_dumps(*event).c_str() : "null");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_summary_driver: %s\n", e.what());
        return 1;
    }
}
