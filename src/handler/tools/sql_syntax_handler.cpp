#include "handler/tools/sql_syntax_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

namespace {

constexpr const char* kUsage =
    "--sql is required. Usage: vxdiag tool sql_syntax --sql 'SELECT ...' [--env host=... --env port=... "
    "--env user=... --env password=... --env database=...]";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A text member of a map that is set and not empty.
std::optional<std::string> present(const Value& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || map[key].is_null()) return std::nullopt;
    std::string s = value_text(map[key]);
    if (s.empty()) return std::nullopt;
    return s;
}

std::vector<std::string> option_list(const Value& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const Value& item : v)
            if (!item.is_null()) out.push_back(value_text(item));
    } else if (!v.is_null()) {
        out.push_back(value_text(v));
    }
    return out;
}

}  // namespace

bool sql_syntax_env_names_database(const Value& options) {
    Value env = StringUtils::parse_env_display(option_list(Util::get_option(options, "env")));
    if (env.empty()) return false;
    auto info = StringUtils::build_db_info_from_env(env, nullptr);
    return !info || (present(*info, "host") && present(*info, "user") && info->contains("port"));
}

namespace {

// Errors the client library reports itself (2000 to 2999: lost connection,
// out of memory, ...) say nothing about the statement.
bool client_side_error(unsigned code) { return code >= 2000 && code < 3000; }

// "Cannot execute statement in a READ ONLY transaction".
constexpr unsigned kReadOnlyTransaction = 1792;

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> normalize_sql_for_syntax_check(
    std::string_view sql) {
    std::string_view s = trim_space(sql);
    if (s.empty()) return {std::nullopt, "empty SQL"};
    while (!s.empty() && s.back() == ';') s = trim_space(s.substr(0, s.size() - 1));
    // Only semicolons ("select 1;;;" after trimming).
    if (s.empty()) return {std::nullopt, "empty SQL"};
    if (s.find('\0') != std::string_view::npos) return {std::nullopt, "null byte in SQL is not allowed"};
    // Any ";" left is followed by something: a second statement, or one
    // hidden in a literal or a comment; neither is checked.
    if (s.find(';') != std::string_view::npos)
        return {std::nullopt, "multiple statements are not allowed; pass a single statement only"};
    return {std::string(s), std::nullopt};
}

namespace {

// Adds the first words of `sql` to `out`: with `every_reading`, one for each
// reading of the comments that run on some servers only (see
// sql_first_words), else reading them as run.
void collect_first_words(std::string_view sql, std::vector<std::string>& out, bool every_reading) {
    auto add = [&](std::string w) {
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    };
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        if (is_space(c)) {
            ++i;
        } else if (c == '#' || (sql.substr(i, 2) == "--" &&
                                (i + 2 == n || std::iscntrl(static_cast<unsigned char>(sql[i + 2])) ||
                                 sql[i + 2] == ' '))) {
            size_t nl = sql.find('\n', i);
            i = nl == std::string_view::npos ? n : nl + 1;
        } else if (sql.substr(i, 2) == "/*") {
            size_t body = i + 2;
            bool mariadb = sql.substr(body, 2) == "M!";
            if (sql.substr(body, 1) == "!" || mariadb) {
                body += mariadb ? 2 : 1;
                size_t digits = body;
                while (digits < n && std::isdigit(static_cast<unsigned char>(sql[digits]))) ++digits;
                if ((digits == body && !mariadb) || !every_reading) {
                    // Run (on every server, or as read): its text is statement text.
                    i = digits;
                    continue;
                }
                // Runs on some servers only: read it run, then skipped.
                size_t end = sql.find("*/", digits);
                std::string_view inner = sql.substr(digits, end == std::string_view::npos ? n - digits : end - digits);
                std::vector<std::string> run;
                collect_first_words(inner, run, true);
                for (auto& w : run)
                    if (!w.empty()) add(std::move(w));
                i = end == std::string_view::npos ? n : end + 2;
                continue;
            }
            size_t end = sql.find("*/", body);
            i = end == std::string_view::npos ? n : end + 2;
        } else {
            break;
        }
    }
    if (i < n && sql[i] == '(') {
        add("(");
        return;
    }
    std::string word;
    while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++])));
    add(std::move(word));
}

}  // namespace

std::vector<std::string> sql_first_words(std::string_view sql) {
    std::vector<std::string> out;
    collect_first_words(sql, out, true);
    return out;
}

std::string sql_first_word(std::string_view sql) {
    std::vector<std::string> out;
    collect_first_words(sql, out, false);
    return out.empty() || out[0] == "(" ? "" : out[0];
}

bool sql_syntax_kind_allowed(std::string_view sql) {
    static const char* const kKinds[] = {"select", "with", "insert", "replace", "update", "delete", "("};
    for (const auto& word : sql_first_words(sql))
        if (std::find(std::begin(kKinds), std::end(kKinds), word) == std::end(kKinds)) return false;
    return true;
}

SqlSyntaxHandler::SqlSyntaxHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {}

VxdiagResult SqlSyntaxHandler::handle() {
    const Value& options = context_->options;
    Value sql_v = Util::get_option(options, "sql");
    std::string raw = sql_v.is_null() ? "" : value_text(sql_v);
    if (trim_space(raw).empty()) {
        stdio->error(kUsage);
        return VxdiagResult::input_error("--sql is required");
    }
    auto [statement, error] = normalize_sql_for_syntax_check(raw);
    if (error) {
        stdio->error(*error);
        return VxdiagResult::input_error(*error);
    }
    // Anything else (a bare table name, ANALYZE, SET, CALL, ...) could mean
    // something other than a statement to check; the assistant forwards
    // model-written text here, so it is refused before any connection.
    if (!sql_syntax_kind_allowed(*statement)) {
        // A first word inside a comment that runs on some servers only is no
        // statement on the others (an empty one, or another kind).
        std::string msg = sql_first_words(*statement).size() > 1
                              ? "the statement's first word stands in a versioned comment (/*!NNNNN ...*/ or "
                                "/*M! ...*/), which the server may skip; only SELECT, INSERT, REPLACE, UPDATE, DELETE "
                                "and WITH statements can be checked, written outside such comments"
                              : "only SELECT, INSERT, REPLACE, UPDATE, DELETE and WITH statements can be checked";
        stdio->error(msg);
        return VxdiagResult::input_error(msg);
    }

    Value env = StringUtils::parse_env_display(option_list(Util::get_option(options, "env")));
    std::optional<std::string> host, user, database;
    Value port;
    std::string password;
    if (!env.empty()) {
        auto info = StringUtils::build_db_info_from_env(env, stdio);
        if (!info) return VxdiagResult::input_error("missing connection info");
        host = present(*info, "host");
        user = present(*info, "user");
        if (info->contains("port")) port = (*info)["port"];
        if (host && user && !port.is_null()) {
            password = present(*info, "password").value_or("");
            database = present(*info, "database");
        } else {
            stdio->warn("Incomplete connection info in --env (need host, port, user), falling back to config.yml "
                        "vxcluster");
            host.reset();
            user.reset();
            port = nullptr;
        }
    }
    if (!host) {
        const Value& cluster = context_->cluster_config;
        host = present(cluster, "db_host");
        if (cluster.is_object() && cluster.contains("db_port") && !cluster["db_port"].is_null() &&
            !(cluster["db_port"].is_string() && cluster["db_port"].get<std::string>().empty()))
            port = cluster["db_port"];
        const Value* sys = find_path(cluster, {"tenant_sys"});
        user = sys ? present(*sys, "user") : std::nullopt;
        password = sys ? present(*sys, "password").value_or("") : "";
        database = present(env, "database");
        if (!database) database = present(env, "db");
        if (!host || port.is_null() || !user) {
            stdio->error("Missing connection info. Provide via --env or set vxcluster.db_host / db_port / "
                         "tenant_sys.user in config.yml.");
            return VxdiagResult::input_error("missing connection info");
        }
    }

    std::string db_text = database ? fmt::format("database: {0}", *database) : "no database selected";
    stdio->print(fmt::format("SQL syntax check on {0}:{1} (user: {2}, {3})", *host, value_text(port), *user, db_text));
    stdio->print(fmt::format("SQL: {0}", *statement));

    // A port that is not a number fails here and ends the run as a failure.
    VXConnector connector(context_, *host, port, *user, password, database, 10);
    if (!connector.conn) {
        stdio->error(fmt::format("Failed to connect to Vexora at {0}:{1}. Check your connection info.", *host,
                                 value_text(port)));
        return VxdiagResult::server_error("connection failed");
    }
    struct Closer {
        VXConnector& c;
        ~Closer() {
            try {
                c.conn.reset();
            } catch (...) {
            }
        }
    } closer{connector};
    // A reconnect would leave the read-only transaction behind.
    connector.keep_session = true;

    try {
        // Prepared, never executed; and inside a read-only transaction, so
        // that nothing the server might evaluate while preparing can write.
        connector.execute_sql("START TRANSACTION READ ONLY");
        std::string prepare = connector.bound_statement("PREPARE vxdiag_syntax_check FROM %s", {Value(*statement)});
        stdio->verbose(fmt::format("[sql-syntax] exec: {0}", prepare));
        // On failure the closing connection ends the transaction.
        connector.execute_sql(prepare);
        connector.execute_sql("DEALLOCATE PREPARE vxdiag_syntax_check");
        connector.execute_sql("ROLLBACK");
        stdio->print("Result: VALID");
        return VxdiagResult::success(Value{{"result", "VALID"}, {"sql", *statement}});
    } catch (const VXDBError& e) {
        if (e.errcode() == kReadOnlyTransaction) {
            // Parsed (a syntax error comes first), but the server would not
            // open the tables it writes to inside the read-only transaction.
            std::string note = "syntax OK; the statement writes, so the check (read-only) did not resolve the "
                               "tables it writes to";
            stdio->print(fmt::format("Result: VALID ({0})", note));
            return VxdiagResult::success(Value{{"result", "VALID"}, {"sql", *statement}, {"note", note}});
        }
        if (e.errcode() == 1064) {
            stdio->print("Result: SYNTAX ERROR");
            stdio->print(fmt::format("Detail: {0}", e.message()));
            return VxdiagResult::success(Value{{"result", "SYNTAX_ERROR"}, {"error_code", 1064}, {"detail", e.message()}});
        }
        if (!client_side_error(e.errcode())) {
            std::string detail = e.message().empty() ? std::string(e.what()) : e.message();
            Value code = e.errcode() ? Value(e.errcode()) : Value(nullptr);
            stdio->print(fmt::format("Result: VALID (syntax OK, but semantic error [{0}]: {1})",
                                     e.errcode() ? std::to_string(e.errcode()) : "None", detail));
            return VxdiagResult::success(
                Value{{"result", "SEMANTIC_ERROR"}, {"error_code", code}, {"detail", detail}});
        }
        std::string msg = fmt::format("Unexpected error during SQL syntax check: {0}", e.what());
        stdio->error(msg);
        return VxdiagResult::server_error(e.what());
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Unexpected error during SQL syntax check: {0}", e.what()));
        return VxdiagResult::server_error(e.what());
    }
}

}  // namespace vxdiag
