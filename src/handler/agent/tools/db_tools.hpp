#pragma once
// The agent's read-only SQL tool: a gate that lets only single read-only
// statements through, and `db_query`, which runs one on the active cluster
// (or a named one) over the registry's cached connection and hands the rows
// back as JSON text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "common/vx_connector.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

class AgentDependencies;

// (valid, error message; empty when valid).
std::pair<bool, std::string> validate_sql(std::string_view sql);

// A streamed column value as the model gets it in JSON: whole numbers and
// floating numbers as numbers, decimals as text, dates and times as
// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" text, bytes as UTF-8 text when they are
// valid UTF-8 and "0x" with hexadecimal digits otherwise, NULL as null.
Value sql_value_to_json(const VXColumn& column, const std::optional<std::string_view>& text);

// The text the gate tests: the statement with the bodies of "/*!" and "/*M!"
// comments opened up (the markers and their version digits dropped), since
// the server runs those bodies as statement text.
std::string open_executable_comments(std::string_view sql);

struct DbQueryOptions {
    // The server's statement time limit for each query; 0: none. The inner
    // setting agent.db_query_timeout_seconds.
    int statement_timeout_seconds = 60;
    // A result too long for the model's answer is written as it arrives into
    // the file large results are saved in; that file keeps at most this many
    // rows and bytes of rows, and the answer says where the list was cut.
    size_t max_saved_rows = 100000;
    size_t max_saved_bytes = size_t(16) << 20;
    static DbQueryOptions from_inner_config(const Value& inner_config);
};

// `db_query`, reading the registry through `deps_getter` at each call.
// The registry must outlive the tools. Each statement runs inside a
// read-only transaction (rolled back afterwards) under the time limit.
std::vector<ToolPtr> create_db_tools(std::function<AgentDependencies*()> deps_getter, DbQueryOptions options = {});

}  // namespace vxdiag::agent
