#pragma once
// SQL text helpers: clean-up of statements before the review rules parse
// them, and the escaping used wherever a value is written into SQL text.
#include <string>
#include <string_view>

namespace vxdiag {

class SQLUtil {
public:
    // Lower-cases and trims the statement, then removes comments and hints,
    // FORCE INDEX clauses, now() in inserts and one final ";".
    std::string remove_sql_text_affects_parser(std::string_view sql) const;

    // The steps of remove_sql_text_affects_parser, each on its own.
    std::string remove_hint_and_annotate(std::string_view sql) const;
    std::string remove_force_index(std::string_view sql) const;
    std::string remove_now_in_insert(std::string_view sql) const;
    std::string remove_semicolon(std::string_view sql) const;

    // Content of a MySQL string literal: a backslash before each single
    // quote, double quote and backslash; NUL, line feed, carriage return and
    // Ctrl-Z as \0 \n \r \Z. Safe inside '...' and "..." literals.
    static std::string escape_string(std::string_view value);
    // escape_string wrapped in single quotes.
    static std::string sql_literal(std::string_view value);
    // An identifier of [A-Za-z0-9_$#]+ in back quotes; anything else is
    // refused with std::invalid_argument.
    static std::string sql_ident(std::string_view name);
};

}  // namespace vxdiag
