#pragma once
// Tokens of MySQL-mode SQL text: identifiers (bare or in back quotes),
// strings in single or double quotes with backslash escapes and doubled
// quotes, numbers, "?" placeholders, @variables and operators (the JSON
// arrows "->" and "->>" included). Comments
// ("-- " to the end of the line, "#" to the end of the line, "/* ... */")
// and white space separate tokens.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::sql {

// A statement the parser refuses, with the place (1-based line and column of
// the statement text) where it went wrong.
class SqlParseError : public std::runtime_error {
public:
    SqlParseError(const std::string& message, unsigned line, unsigned column);
    unsigned line() const { return line_; }
    unsigned column() const { return column_; }

private:
    unsigned line_;
    unsigned column_;
};

// Words the grammar gives a meaning to. Reserved ones cannot stand as a bare
// column, table or alias name (back quotes make any word a name).
enum class Keyword : uint8_t {
    none,
    // reserved
    k_all, k_and, k_as, k_asc, k_between, k_binary, k_by, k_case, k_character, k_collate, k_convert, k_cross,
    k_default, k_delayed, k_delete, k_desc, k_distinct, k_distinctrow, k_div, k_dual, k_else, k_end, k_escape,
    k_except, k_exists, k_false, k_for, k_force, k_from, k_group, k_having, k_high_priority, k_ignore, k_in,
    k_index, k_inner, k_insert, k_intersect, k_interval, k_into, k_is, k_join, k_key, k_left, k_like, k_limit,
    k_lock, k_low_priority, k_mod, k_natural, k_not, k_null, k_on, k_or, k_order, k_outer, k_partition,
    k_regexp, k_replace, k_right, k_rlike, k_select, k_set, k_sql_big_result, k_sql_calc_found_rows,
    k_sql_small_result, k_straight_join, k_then, k_true, k_union, k_update, k_use, k_using, k_values, k_when,
    k_where, k_with, k_xor,
    reserved_end,
    // not reserved
    k_cast, k_charset, k_duplicate, k_extract, k_locked, k_mode, k_nowait, k_offset, k_quick, k_rollup,
    k_separator, k_share, k_skip, k_sql_buffer_result, k_sql_cache, k_sql_no_cache, k_unknown, k_value, k_wait,
    // Words of the MySQL 8 forms, read by their place (a column may still
    // be named like one of them).
    k_any, k_both, k_current, k_following, k_leading, k_over, k_position, k_preceding, k_range, k_recursive, k_row,
    k_rows, k_some, k_substr, k_substring, k_table, k_trailing, k_trim, k_truncate, k_unbounded, k_window,
};

inline bool is_reserved(Keyword k) { return k != Keyword::none && k < Keyword::reserved_end; }

enum class TokenType : uint8_t {
    end,
    identifier,         // bare word (keywords included; see `keyword`)
    quoted_identifier,  // `name`
    string,             // '...' or "..."
    number,
    parameter,  // ?
    variable,   // @name, @@name
    op,         // operators and punctuation
};

// Up to four characters of an operator packed into one number, so operator
// tests are one comparison.
constexpr uint32_t op_code(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

struct Token {
    TokenType type = TokenType::end;
    Keyword keyword = Keyword::none;  // bare identifiers only
    bool space_before = false;        // white space or a comment right before it
    uint32_t offset = 0;              // byte offset in the text
    uint32_t op = 0;                  // op_code() of an operator token
    std::string_view text;            // as written
    std::string value;                // strings and quoted identifiers: the content, escapes resolved

    bool is(Keyword k) const { return type == TokenType::identifier && keyword == k; }
    bool is_op(std::string_view o) const { return type == TokenType::op && op == op_code(o); }
    // Identifier text of a name token (bare or quoted).
    std::string_view name() const { return type == TokenType::quoted_identifier ? std::string_view(value) : text; }
};

// The tokens of `text`, ending with one `end` token. Unterminated strings,
// quoted names and comments fail with SqlParseError naming where they start.
std::vector<Token> tokenize(std::string_view text);
// The same into `out` (cleared first), so a caller can reuse its storage.
void tokenize(std::string_view text, std::vector<Token>& out);

// 1-based line and column of a byte offset.
void line_column(std::string_view text, size_t offset, unsigned& line, unsigned& column);

// The keyword a word spells (any case), or Keyword::none.
Keyword keyword_of(std::string_view word);

}  // namespace vxdiag::sql
