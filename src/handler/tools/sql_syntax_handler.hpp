#pragma once
// `tool sql_syntax`: whether one SQL statement is valid for the live
// database, without running it: the statement is sent behind EXPLAIN. A
// parse error (1064) is a syntax error; any other server error means the
// syntax is right but the statement does not fit the database.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

class SqlSyntaxHandler : public SafeStdio {
public:
    explicit SqlSyntaxHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

private:
    std::shared_ptr<HandlerContext> context_;
};

}  // namespace vxdiag
