#include "handler/agent/tools/db_tools.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/signals.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tools/builtin_tools.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.db_tools"); }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Word characters of the keyword tests. Bytes of non-ASCII characters count
// as no word character, so a forbidden word glued to one is still found.
bool is_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(StringUtils::first_code_points(s, n)); }

// Positions where `word` (upper case) stands as a whole word in `upper`.
std::vector<size_t> whole_word_hits(const std::string& upper, std::string_view word) {
    std::vector<size_t> hits;
    for (size_t p = upper.find(word); p != std::string::npos; p = upper.find(word, p + 1)) {
        bool left = p == 0 || !is_word(static_cast<unsigned char>(upper[p - 1]));
        size_t end = p + word.size();
        bool right = end >= upper.size() || !is_word(static_cast<unsigned char>(upper[end]));
        if (left && right) hits.push_back(p);
    }
    return hits;
}

const char* const kAllowed[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH"};

// INTO OUTFILE and INTO DUMPFILE write files on the database host: not
// read-only, so they are refused with the other writing words.
const char* const kForbidden[] = {"INSERT", "UPDATE", "DELETE",   "DROP",     "CREATE",  "ALTER",
                                  "TRUNCATE", "REPLACE", "MERGE", "GRANT",    "REVOKE",  "COMMIT",
                                  "ROLLBACK", "LOCK",   "UNLOCK", "OUTFILE", "DUMPFILE"};

bool starts_with_allowed(std::string_view upper) {
    for (const char* k : kAllowed)
        if (upper.rfind(k, 0) == 0) return true;
    return false;
}

std::string normalise_fraction(std::string_view text) {
    // "HH:MM:SS.fff" -> six digits; an all-zero fraction is left out.
    size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) return std::string(text);
    std::string_view frac = text.substr(dot + 1);
    for (char c : frac)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::string(text);
    if (frac.find_first_not_of('0') == std::string_view::npos) return std::string(text.substr(0, dot));
    std::string out(text.substr(0, dot + 1));
    out += frac.substr(0, 6);
    out.append(frac.size() < 6 ? 6 - frac.size() : 0, '0');
    return out;
}

bool valid_utf8(std::string_view s) { return utf8_replace_invalid(s) == s; }

std::string hex_text(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Keeps the connector on its session for the scope: a statement after a
// lost connection fails instead of running on a fresh session outside the
// read-only transaction or without the call's time limit.
struct KeepSession {
    explicit KeepSession(VXConnector& c) : c(c), before(c.keep_session) { c.keep_session = true; }
    ~KeepSession() { c.keep_session = before; }
    VXConnector& c;
    bool before;
};

constexpr unsigned kUnknownSystemVariable = 1193;

// The server's statement time limit for this session: max_execution_time
// (milliseconds) where the server has it, else max_statement_time
// (seconds); the cluster's own vx_query_timeout (microseconds) as well when
// it has that. Variables the server does not know are passed over.
void apply_statement_limit(VXConnector& c, int seconds, const IOPtr& stdio) {
    if (seconds <= 0) return;
    auto try_set = [&](const std::string& statement) {
        try {
            c.execute_sql(statement);
            return true;
        } catch (const VXDBError& e) {
            if (e.errcode() == kUnknownSystemVariable) return false;
            throw;
        }
    };
    const long long s = seconds;
    bool limited = try_set(fmt::format("SET SESSION max_execution_time = {}", s * 1000)) ||
                   try_set(fmt::format("SET SESSION max_statement_time = {}", s));
    limited = try_set(fmt::format("SET SESSION vx_query_timeout = {}", s * 1000000)) || limited;
    if (!limited && stdio) stdio->verbose("the server has no statement time limit; the query runs without one");
}

// The tool's answer written as the rows arrive: the JSON array of row objects
// (two blanks of indentation, as the one writer lays it out) goes straight
// into the answer text, so the result exists once, as text. Once the rows
// outgrow what the model is handed whole, they go on into a scratch file
// instead, which becomes the saved large result at the end (the head line,
// which needs the row count, is written first there), and the model gets the
// head and the note the large-result layer would give. Rows past the bounds
// of a saved result are counted, not kept; the head line says so.
class StreamedRows {
public:
    StreamedRows(std::string head_start, const DbQueryOptions& opts, std::optional<LargeResultFile> file)
        : head_start_(std::move(head_start)), opts_(opts), file_(std::move(file)) {}

    void begin(const std::vector<VXColumn>& columns) {
        columns_ = &columns;
        // Keys as the object writer leaves them: a name given twice keeps its
        // first place and its last value.
        members_.clear();
        for (size_t i = 0; i < columns.size(); ++i) {
            bool seen = false;
            for (auto& m : members_)
                if (columns[m.first_column].name == columns[i].name) {
                    m.column = i;
                    seen = true;
                }
            if (!seen) members_.push_back(Member{i, i, {}});
        }
        bool first = true;
        for (auto& m : members_) {
            m.prefix = first ? "\n    " : ",\n    ";
            first = false;
            json_append_string(m.prefix, columns[m.first_column].name);
            m.prefix += ": ";
        }
    }

    void add(const VXTextRow& row) {
        ++rows_;
        if (cut_) return;
        const size_t mark = text_.size();
        text_ += kept_ ? ",\n  {" : "[\n  {";
        if (members_.empty()) {
            text_ += '}';
        } else {
            for (const auto& m : members_) {
                text_ += m.prefix;
                append_value((*columns_)[m.column], row[m.column]);
            }
            text_ += "\n  }";
        }
        const size_t bytes = text_.size() - mark;
        if (kept_ + 1 > opts_.max_saved_rows || kept_bytes_ + bytes > opts_.max_saved_bytes) {
            text_.resize(mark);
            cut_ = true;
            return;
        }
        ++kept_;
        kept_bytes_ += bytes;
        for (size_t i = mark; i < text_.size(); ++i) chars_ += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
        if (spill_) {
            if (text_.size() >= kFlushBytes) flush();
        } else if (file_ && chars_ > kLargeResultChars) {
            // Past what the model is handed whole: from here on the rows go
            // to the file; the start is kept for the head the model sees.
            size_t slash = file_->real_path.rfind('/');
            spill_.emplace(slash == std::string::npos ? "." : file_->real_path.substr(0, slash));
            start_ = text_.substr(0, 4 * (kLargeHeadChars + 1));
            flush();
        }
    }

    size_t rows() const { return rows_; }

    // The answer: the whole text, or, once the rows went to the file, the
    // file given its name and the head and note of a saved result.
    std::string finish() && {
        text_ += kept_ ? "\n]" : "[]";
        std::string head = head_start_ + std::to_string(rows_) + " row(s)";
        if (cut_)
            head += fmt::format("; the list below is cut after {} rows ({} bytes), as a result keeps at most {} rows "
                                "and {} bytes: narrow the query (WHERE, LIMIT, fewer columns) to see the rest",
                                kept_, kept_bytes_, opts_.max_saved_rows, opts_.max_saved_bytes);
        head += ":\n\n";
        if (!spill_) return head + text_;
        size_t chars = chars_ + 2;
        for (unsigned char c : head) chars += (c & 0xC0) != 0x80;
        flush();
        // Named only now, complete: a failed or cancelled call leaves nothing.
        PendingFile out(file_->real_path);
        out.write(head);
        out.append_file(spill_->fd());
        out.publish(false, true);
        return large_result_answer(head + start_, chars, file_->path);
    }

private:
    static constexpr size_t kFlushBytes = 1 << 16;

    struct Member {
        size_t first_column;  // where the key stands
        size_t column;        // whose value it shows
        std::string prefix;   // separator, indentation, key and ": "
    };

    void flush() {
        spill_->write(text_);
        text_.clear();
    }

    void append_value(const VXColumn& column, const std::optional<std::string_view>& cell) {
        if (cell && (column.kind == VXColumn::Kind::text || column.kind == VXColumn::Kind::decimal ||
                     column.kind == VXColumn::Kind::date)) {
            json_append_string(text_, *cell);
            return;
        }
        json_append(text_, sql_value_to_json(column, cell));
    }

    std::string head_start_;
    const DbQueryOptions& opts_;
    std::optional<LargeResultFile> file_;
    std::string text_;  // the rows not yet in the file
    std::optional<ScratchFile> spill_;
    std::string start_;  // the first bytes of the rows, once they go to the file
    const std::vector<VXColumn>* columns_ = nullptr;
    std::vector<Member> members_;
    size_t rows_ = 0;        // rows the statement gave
    size_t kept_ = 0;        // rows in the answer
    size_t kept_bytes_ = 0;  // their bytes
    size_t chars_ = 0;       // their characters
    bool cut_ = false;
};

std::string error_text(const std::exception& e, const VXConnector& c) {
    std::string text(StringUtils::trim(e.what()));
    if (dynamic_cast<const VXDIAGDBConnException*>(&e) && !c.last_connect_error.empty())
        text += ": " + c.last_connect_error;
    return text;
}

std::string run_db_query(AgentDependencies* deps, const Value& args, std::stop_token stop, const DbQueryOptions& opts) {
    std::string sql = args.is_object() && args.contains("sql") && args["sql"].is_string() ? args["sql"].get<std::string>()
                                                                                          : "";
    std::optional<std::string> cluster;
    if (args.is_object() && args.contains("cluster_config_path") && args["cluster_config_path"].is_string() &&
        !args["cluster_config_path"].get_ref<const std::string&>().empty())
        cluster = args["cluster_config_path"].get<std::string>();
    IOPtr stdio = deps ? deps->stdio() : nullptr;

    auto [valid, error_msg] = validate_sql(sql);
    if (!valid) {
        if (stdio) stdio->verbose("SQL validation failed: " + error_msg);
        return error_msg;
    }
    if (!deps) return "Error: No database connection available (config: (not set)). Check that db_host, db_port, and "
                      "tenant_sys.user are correct in the config. You can pass cluster_config_path to specify a "
                      "different cluster. Check agent logs for connection error details.";

    ClusterConnectionPtr connection =
        cluster ? deps->get_db_connector(std::string_view(*cluster)) : deps->get_db_connector();
    std::string active = deps->config_path();
    if (!connection) {
        if (cluster)
            return "Error: Cannot connect to cluster from config '" + *cluster +
                   "'. Please verify the file exists and contains valid 'vxcluster' settings (db_host, db_port, "
                   "tenant_sys.user; tenant_sys.password may be empty).";
        return "Error: No database connection available (config: " + (active.empty() ? "(not set)" : active) +
               "). Check that db_host, db_port, and tenant_sys.user are correct in the config. You can pass "
               "cluster_config_path to specify a different cluster. Check agent logs for connection error details.";
    }
    std::string target = cluster ? *cluster : (active.empty() ? std::string("default cluster") : active);
    if (stdio) stdio->verbose("Executing SQL on [" + target + "]: " + first_chars(mask_secret_text(sql), 100) + "...");

    // Trailing semicolons are not sent: the connection runs one statement.
    std::string statement(strip_blanks(sql));
    while (!statement.empty() && statement.back() == ';') statement.pop_back();
    statement = std::string(strip_blanks(statement));

    StreamedRows rows("Query executed successfully on [" + target + "]. Returned ", opts, current_large_result_file());
    auto lock = connection->lock();
    VXConnector& c = connection->connector();
    const std::string cancelled = "SQL query execution failed on [" + target + "]: the run was cancelled";
    try {
        if (stop.stop_requested()) return cancelled;
        // A connection lost since the last call (an idle cut, a server
        // restart, a killed session) is opened again here; from the session's
        // limits and transaction on, a loss is reported, never replayed.
        c.session_id();
        KeepSession keep(c);
        apply_statement_limit(c, opts.statement_timeout_seconds, stdio);
        // The gate is not the only barrier: nothing the statement calls can
        // write, and the transaction is rolled back whatever happens.
        c.execute_sql("START TRANSACTION READ ONLY");
        struct Rollback {
            VXConnector& c;
            ~Rollback() {
                try {
                    c.execute_sql("ROLLBACK");
                } catch (...) {
                    c.conn.reset();  // a session in an unknown state is not reused
                }
            }
        } rollback{c};
        // A cancelled turn stops the statement as an interrupt does: the
        // connector kills it on the server from a second connection.
        CancelScope scope(stop);
        std::vector<VXColumn> columns;
        c.execute_sql_stream(
            statement, {},
            [&](const std::vector<VXColumn>& cols) {
                columns = cols;
                rows.begin(columns);
            },
            [&](const VXTextRow& row) { rows.add(row); }, true);
    } catch (const InterruptedError&) {
        // Never leaves the tool's thread: the run that owns the turn sees the
        // signal or the cancellation itself.
        if (stdio) stdio->verbose(cancelled);
        return cancelled;
    } catch (const std::exception& e) {
        std::string msg = "SQL query execution failed on [" + target + "]: " + error_text(e, c);
        if (stdio) stdio->verbose(msg);
        return msg;
    }
    if (rows.rows() == 0) return "Query executed successfully. No rows returned.";
    try {
        return std::move(rows).finish();
    } catch (const std::exception& e) {
        std::string msg = "SQL query execution failed on [" + target + "]: " + error_text(e, c);
        if (stdio) stdio->verbose(msg);
        return msg;
    }
}

}  // namespace

std::string open_executable_comments(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        size_t marker = 0;
        if (sql.compare(i, 3, "/*!") == 0) marker = 3;
        else if (sql.compare(i, 4, "/*M!") == 0 || sql.compare(i, 4, "/*m!") == 0) marker = 4;
        if (marker == 0) {
            out += sql[i++];
            continue;
        }
        i += marker;
        while (i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i]))) ++i;
        out += ' ';
    }
    return out;
}

std::pair<bool, std::string> validate_sql(std::string_view sql) {
    // Executable comments run as statement text: the gate reads them so.
    const std::string opened = open_executable_comments(sql);
    std::string_view text = strip_blanks(opened);
    if (text.empty()) return {false, "Error: SQL query cannot be empty"};

    bool in_single = false, in_double = false, in_back = false;
    size_t semicolons = 0;
    size_t first_semicolon = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' && !in_double && !in_back) in_single = !in_single;
        else if (c == '"' && !in_single && !in_back) in_double = !in_double;
        else if (c == '`' && !in_single && !in_double) in_back = !in_back;
        else if (c == ';' && !in_single && !in_double && !in_back) {
            if (semicolons++ == 0) first_semicolon = i;
        }
    }
    if (semicolons > 1 || (semicolons == 1 && !strip_blanks(text.substr(first_semicolon + 1)).empty()))
        return {false, "Error: Only one SQL statement is allowed per query. Multiple statements detected."};

    std::string_view stmt = text;
    while (!stmt.empty() && stmt.back() == ';') stmt.remove_suffix(1);
    stmt = strip_blanks(stmt);
    std::string upper = upper_ascii(stmt);

    if (!starts_with_allowed(upper))
        return {false,
                "Error: Only read-only SQL statements are allowed (SELECT, SHOW, DESCRIBE, DESC, EXPLAIN, WITH). "
                "Your query starts with: " + first_chars(stmt, 50)};
    if (upper.rfind("WITH", 0) == 0 && upper.find("SELECT") == std::string::npos)
        return {false, "Error: WITH statements must be followed by a SELECT statement"};

    for (const char* word : kForbidden)
        if (!whole_word_hits(upper, word).empty())
            return {false,
                    "Error: Dangerous SQL operations are not allowed (INSERT, UPDATE, DELETE, DROP, CREATE, ALTER, "
                    "TRUNCATE, etc.). Only read-only queries are permitted."};

    if (upper.find("UNION") != std::string::npos) {
        // Split at every whole word UNION followed by blanks (and ALL and blanks).
        std::vector<size_t> starts;
        for (size_t p : whole_word_hits(upper, "UNION")) {
            size_t q = p + 5;
            if (q >= upper.size() || !is_blank(static_cast<unsigned char>(upper[q]))) continue;
            while (q < upper.size() && is_blank(static_cast<unsigned char>(upper[q]))) ++q;
            if (upper.compare(q, 3, "ALL") == 0 && q + 3 < upper.size() &&
                is_blank(static_cast<unsigned char>(upper[q + 3]))) {
                q += 3;
                while (q < upper.size() && is_blank(static_cast<unsigned char>(upper[q]))) ++q;
            }
            starts.push_back(q);
        }
        for (size_t s : starts)
            if (!starts_with_allowed(strip_blanks(std::string_view(upper).substr(s))))
                return {false, "Error: UNION queries must only contain SELECT statements"};
    }
    return {true, ""};
}

Value sql_value_to_json(const VXColumn& column, const std::optional<std::string_view>& text) {
    if (!text) return nullptr;
    std::string_view t = *text;
    switch (column.kind) {
        case VXColumn::Kind::integer: {
            int64_t i = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
            if (ec == std::errc() && p == t.data() + t.size()) return i;
            uint64_t u = 0;
            auto [pu, ecu] = std::from_chars(t.data(), t.data() + t.size(), u);
            if (ecu == std::errc() && pu == t.data() + t.size()) return u;
            return std::string(t);
        }
        case VXColumn::Kind::floating: {
            std::string s(t);
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end && *end == '\0') return d;
            return s;
        }
        case VXColumn::Kind::decimal:
            return std::string(t);
        case VXColumn::Kind::datetime:
        case VXColumn::Kind::time:
            return normalise_fraction(t);
        case VXColumn::Kind::date:
            return std::string(t);
        case VXColumn::Kind::binary:
            if (valid_utf8(t)) return std::string(t);
            return hex_text(t);
        case VXColumn::Kind::text:
        default:
            return std::string(t);
    }
}

DbQueryOptions DbQueryOptions::from_inner_config(const Value& inner_config) {
    DbQueryOptions o;
    if (const Value* v = find_path(inner_config, {"agent", "db_query_timeout_seconds"}); v && !v->is_null()) {
        try {
            o.statement_timeout_seconds = std::max(0, std::stoi(value_text(*v)));
        } catch (const std::exception&) {
            logger().warning("agent.db_query_timeout_seconds is not a whole number; using " +
                             std::to_string(o.statement_timeout_seconds));
        }
    }
    return o;
}

std::vector<ToolPtr> create_db_tools(std::function<AgentDependencies*()> deps_getter, DbQueryOptions options) {
    Value schema{
        {"type", "object"},
        {"properties",
         {{"sql", {{"type", "string"}, {"description", "One read-only SQL statement (SELECT, SHOW, DESCRIBE, DESC, "
                                                        "EXPLAIN or WITH ... SELECT)."}}},
          {"cluster_config_path",
           {{"type", Value::array({"string", "null"})},
            {"default", nullptr},
            {"description",
             "Optional: another cluster for this query only, as a short name (e.g. 'prod' for ~/.vxdiag/prod.yml) "
             "or the full path of its configuration file. Default: the active cluster."}}}}},
        {"required", {"sql"}}};
    auto getter = std::make_shared<std::function<AgentDependencies*()>>(std::move(deps_getter));
    return {make_tool(
        "db_query",
        "Runs ONE read-only SQL statement on the active cluster's sys tenant (or on the cluster named by "
        "cluster_config_path) and returns the rows as JSON. Only SELECT, SHOW, DESCRIBE, DESC, EXPLAIN and WITH "
        "queries are allowed; statements that write or change anything are refused.",
        schema, [getter, options](const Value& args, ToolContext& ctx) -> ToolOutput {
            AgentDependencies* deps = *getter ? (*getter)() : nullptr;
            return run_db_query(deps, args, ctx.stop_token(), options);
        })};
}

}  // namespace vxdiag::agent
