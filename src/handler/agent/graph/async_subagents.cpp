/*
 * Reads the `async_subagents` map from the agent configuration file and turns each valid entry
 * into an AsyncSubAgent. A missing file, or a section that is absent or not a map, gives an empty
 * list with no message; a file that fails to read prints a warning on stderr and also gives none.
 */
#include "handler/agent/graph/async_subagents.hpp"

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

std::vector<AsyncSubAgent> load_async_subagents(const std::optional<std::string>& config_path) {
    std::string path = config_path.value_or(default_config_path());
    AgentConfigRead read = read_agent_config(path);
    std::vector<AsyncSubAgent> out;
    // A missing file is the normal case for users without the section, so it returns quietly.
    if (read.status == AgentConfigRead::Status::Missing) return out;
    if (read.status == AgentConfigRead::Status::Error) {
        Console err(stderr);
        err.print(Line{{"Warning:", "bold yellow"}, {" Could not read async subagents from " + path + ": " + read.error, ""}});
        return out;
    }
    const Value* section = find_path(read.doc, {"async_subagents"});
    if (!section || !section->is_object()) return out;
    AgentLogger& log = agent_logger("zorvane_cli.agent");
    // The map key becomes the name; a bad entry is skipped on its own, so the others still load.
    for (const auto& [name, spec] : section->items()) {
        bool ok = spec.is_object() && spec.contains("description") && spec["description"].is_string() &&
                  spec.contains("graph_id") && spec["graph_id"].is_string();
        if (!ok) {
            log.warning("Skipping async subagent '" + name + "': it needs 'description' and 'graph_id'");
            continue;
        }
        AsyncSubAgent a;
        a.name = name;
        a.description = spec["description"].get<std::string>();
        a.graph_id = spec["graph_id"].get<std::string>();
        // A non-string `url` leaves it unset, and non-object `headers` keep the empty-object
        // default, both without a warning.
        if (spec.contains("url") && spec["url"].is_string()) a.url = spec["url"].get<std::string>();
        if (spec.contains("headers") && spec["headers"].is_object()) a.headers = spec["headers"];
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace vxdiag::agent
