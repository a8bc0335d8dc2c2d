#pragma once
// Recursive-descent parser for one MySQL-mode statement: SELECT (with UNION,
// joins, derived tables and subqueries), INSERT / REPLACE (VALUES, SELECT or
// SET), UPDATE and DELETE (single and multi-table). Any other statement, and
// any text it cannot read, fails with SqlParseError naming the line and
// column. Nesting is bounded (kMaxNesting levels of parentheses, subqueries
// and unary operators, kMaxDepth levels of tree), so hostile input fails
// cleanly instead of exhausting the stack of the parser or of the code that
// later walks the tree.
#include <memory>
#include <string_view>

#include "handler/analyzer/sql/parser/ast.hpp"
#include "handler/analyzer/sql/parser/sql_lexer.hpp"

namespace vxdiag::sql {

inline constexpr unsigned kMaxNesting = 200;
inline constexpr unsigned kMaxDepth = 1000;

// The syntax tree of one statement. A trailing ";" is allowed.
std::unique_ptr<Statement> parse(std::string_view sql);

}  // namespace vxdiag::sql
