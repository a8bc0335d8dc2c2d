#pragma once
// `tool sql_syntax`: whether one SQL statement is valid for the live
// database, without running it. The server prepares the statement (it
// parses and resolves it, evaluating nothing) inside a read-only
// transaction that is rolled back. A parse error (1064) is a syntax error;
// any other server error means the syntax is right but the statement does
// not fit the database. Only the statement kinds EXPLAIN takes are checked.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"

namespace vxdiag {

// (statement, nullopt) or (nullopt, error text). In order: empty text;
// trailing ";" (and the blanks before each) dropped; a NUL byte; a ";" left
// anywhere, inside quotes or comments too, means several statements.
std::pair<std::optional<std::string>, std::optional<std::string>> normalize_sql_for_syntax_check(
    std::string_view sql);

// The statement's first word in lower case, after blanks and ordinary
// comments ("-- ", "#", "/* */"); an executable comment ("/*!", "/*M!",
// with an optional version number) counts as code. "" when there is none.
std::string sql_first_word(std::string_view sql);

// Every first word the server may read, one per reading of the comments
// whose execution depends on the server: "/*!NNNNN ...*/" with a version runs
// from that version on, "/*M!...*/" on some servers only; each may run (its
// first word counts) or be skipped. "(" stands for a statement that starts
// with a parenthesis, "" for one that holds no word (the server reads an
// empty statement). In reading order, repeats removed.
std::vector<std::string> sql_first_words(std::string_view sql);

// Whether the statement is of a kind the check takes, in every reading
// (sql_first_words): SELECT (also in parentheses), WITH, INSERT, REPLACE,
// UPDATE or DELETE.
bool sql_syntax_kind_allowed(std::string_view sql);

// Whether the check's options name its database in full with --env (host,
// port and user): the run then needs no cluster configuration. A bad --env
// (a port that is no number) counts too: the check refuses it itself.
bool sql_syntax_env_names_database(const Value& options);

class SqlSyntaxHandler : public SafeStdio {
public:
    explicit SqlSyntaxHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

private:
    std::shared_ptr<HandlerContext> context_;
};

}  // namespace vxdiag
