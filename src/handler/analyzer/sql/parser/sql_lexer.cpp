/*
 * Splits SQL text into tokens in one left-to-right pass. tokenize builds a Lexer over the text,
 * and run repeatedly skips white space and comments, then lets lex_one classify the next token by
 * its first characters while advancing the cursor i_. Each token records its start offset, its
 * text span and whether blank text came before it. A successful run ends the list with exactly one
 * token at the end offset that lex_one never filled in. Malformed input throws SqlParseError with
 * a 1-based line and column.
 */
#include "handler/analyzer/sql/parser/sql_lexer.hpp"

#include <algorithm>
#include <unordered_map>

namespace vxdiag::sql {

SqlParseError::SqlParseError(const std::string& message, unsigned line, unsigned column)
    : std::runtime_error(message), line_(line), column_(column) {}

void line_column(std::string_view text, size_t offset, unsigned& line, unsigned& column) {
    offset = std::min(offset, text.size());
    line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = static_cast<unsigned>(offset - line_start + 1);
}

namespace {

// Built once, on the first call, as a function-local static. Every key is lowercase, so lookups
// must lowercase the word first, as keyword_of does.
const std::unordered_map<std::string_view, Keyword>& keyword_table() {
    using K = Keyword;
    static const std::unordered_map<std::string_view, Keyword> table = {
        {"all", K::k_all}, {"and", K::k_and}, {"as", K::k_as}, {"asc", K::k_asc}, {"between", K::k_between},
        {"binary", K::k_binary}, {"by", K::k_by}, {"case", K::k_case}, {"character", K::k_character},
        {"collate", K::k_collate}, {"convert", K::k_convert}, {"cross", K::k_cross}, {"default", K::k_default},
        {"delayed", K::k_delayed}, {"delete", K::k_delete}, {"desc", K::k_desc}, {"distinct", K::k_distinct},
        {"distinctrow", K::k_distinctrow}, {"div", K::k_div}, {"dual", K::k_dual}, {"else", K::k_else},
        {"end", K::k_end}, {"escape", K::k_escape}, {"except", K::k_except}, {"exists", K::k_exists},
        {"false", K::k_false}, {"for", K::k_for}, {"force", K::k_force}, {"from", K::k_from},
        {"group", K::k_group}, {"having", K::k_having}, {"high_priority", K::k_high_priority},
        {"ignore", K::k_ignore}, {"in", K::k_in}, {"index", K::k_index}, {"inner", K::k_inner},
        {"insert", K::k_insert}, {"intersect", K::k_intersect}, {"interval", K::k_interval}, {"into", K::k_into},
        {"is", K::k_is}, {"join", K::k_join}, {"key", K::k_key}, {"left", K::k_left}, {"like", K::k_like},
        {"limit", K::k_limit}, {"lock", K::k_lock}, {"low_priority", K::k_low_priority}, {"mod", K::k_mod},
        {"natural", K::k_natural}, {"not", K::k_not}, {"null", K::k_null}, {"on", K::k_on}, {"or", K::k_or},
        {"order", K::k_order}, {"outer", K::k_outer}, {"partition", K::k_partition}, {"regexp", K::k_regexp},
        {"replace", K::k_replace}, {"right", K::k_right}, {"rlike", K::k_rlike}, {"select", K::k_select},
        {"set", K::k_set}, {"sql_big_result", K::k_sql_big_result},
        {"sql_calc_found_rows", K::k_sql_calc_found_rows}, {"sql_small_result", K::k_sql_small_result},
        {"straight_join", K::k_straight_join}, {"then", K::k_then}, {"true", K::k_true}, {"union", K::k_union},
        {"update", K::k_update}, {"use", K::k_use}, {"using", K::k_using}, {"values", K::k_values},
        {"when", K::k_when}, {"where", K::k_where}, {"with", K::k_with}, {"xor", K::k_xor},
        {"cast", K::k_cast}, {"charset", K::k_charset}, {"duplicate", K::k_duplicate}, {"extract", K::k_extract},
        {"locked", K::k_locked}, {"mode", K::k_mode}, {"nowait", K::k_nowait}, {"offset", K::k_offset},
        {"quick", K::k_quick}, {"rollup", K::k_rollup}, {"separator", K::k_separator}, {"share", K::k_share},
        {"skip", K::k_skip}, {"sql_buffer_result", K::k_sql_buffer_result}, {"sql_cache", K::k_sql_cache},
        {"sql_no_cache", K::k_sql_no_cache}, {"unknown", K::k_unknown}, {"value", K::k_value},
        {"wait", K::k_wait},
        {"any", K::k_any}, {"both", K::k_both}, {"current", K::k_current}, {"following", K::k_following},
        {"leading", K::k_leading}, {"over", K::k_over}, {"position", K::k_position}, {"preceding", K::k_preceding},
        {"range", K::k_range}, {"recursive", K::k_recursive}, {"row", K::k_row}, {"rows", K::k_rows},
        {"some", K::k_some}, {"substr", K::k_substr}, {"substring", K::k_substring}, {"table", K::k_table},
        {"trailing", K::k_trailing}, {"trim", K::k_trim}, {"truncate", K::k_truncate},
        {"unbounded", K::k_unbounded}, {"window", K::k_window},
    };
    return table;
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Letters, digits, "_", "$" and every byte of a multi-byte UTF-8 character.
inline bool is_ident_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || is_digit(c) || c == '_' || c == '$' || u >= 0x80;
}
// Digits cannot start a name here, yet lex_number can still turn a digit-led run such as "1st_col"
// into an identifier.
bool is_ident_start(char c) { return is_ident_char(c) && !is_digit(c); }

class Lexer {
public:
    // Keeps only a view and a cursor, so the text must stay alive while run executes.
    explicit Lexer(std::string_view text) : s_(text) {}

    // The reserve is only a size guess. Clearing first means a vector that is passed back in for
    // reuse never keeps old tokens.
    void run(std::vector<Token>& out) {
        out.clear();
        out.reserve(s_.size() / 3 + 2);
        bool space = false;
        while (true) {
            // skip_blank is written first so that short-circuiting can never skip the call.
            space = skip_blank() || space;
            Token t;
            t.space_before = space;
            space = false;
            t.offset = static_cast<uint32_t>(i_);
            // End of input, including empty input, still yields one final token with default
            // fields, placed at the text's size.
            if (i_ >= s_.size()) {
                out.push_back(std::move(t));
                return;
            }
            // The previous token is needed only to decide whether a leading "." starts a number.
            lex_one(t, out.empty() ? nullptr : &out.back());
            t.text = s_.substr(t.offset, i_ - t.offset);
            // Only operator tokens get a code derived from their text.
            if (t.type == TokenType::op) t.op = op_code(t.text);
            out.push_back(std::move(t));
        }
    }

private:
    // Appends the 1-based position of `at` to the message and throws, so callers never continue
    // after it.
    [[noreturn]] void fail(const std::string& what, size_t at) const {
        unsigned line, column;
        line_column(s_, at, line, column);
        throw SqlParseError(what + " starting at line " + std::to_string(line) + ", column " + std::to_string(column),
                            line, column);
    }

    // Skips white space and comments; true when it skipped anything.
    bool skip_blank() {
        size_t start = i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (is_space(c)) {
                ++i_;
            } else if (c == '#') {
                skip_line();
            } else if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-' &&
                       (i_ + 2 >= s_.size() || is_space(s_[i_ + 2]) ||
                        static_cast<unsigned char>(s_[i_ + 2]) < 0x20)) {
                // "--" starts a comment only when followed by white space, a control byte or the
                // end. In "1--1" it is followed by a digit, so it lexes as two minus operators.
                skip_line();
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment", i_);
                i_ = end + 2;
            } else {
                break;
            }
        }
        return i_ != start;
    }

    // Consumes the newline too, or runs to the end when there is none.
    void skip_line() {
        size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    }

    void lex_one(Token& t, const Token* prev) {
        char c = s_[i_];
        char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        // Single and double quotes both give string tokens whose value is the unescaped content.
        if (c == '\'' || c == '"') {
            t.type = TokenType::string;
            t.value = quoted(c, true, "unterminated string literal");
            return;
        }
        if (c == '`') {
            t.type = TokenType::quoted_identifier;
            t.value = quoted('`', false, "unterminated quoted identifier");
            // Doubled backticks still count as content, so only a bare pair of backticks is
            // rejected here.
            if (t.value.empty()) fail("empty quoted identifier", t.offset);
            return;
        }
        // x'1f' and b'01': hexadecimal and bit-value literals.
        if ((c == 'x' || c == 'X' || c == 'b' || c == 'B') && next == '\'') {
            // Checked before the identifier rule, otherwise x'1f' would lex as the name x followed
            // by a string. The content is not validated and no value is set; the token's text
            // spans the whole literal.
            size_t end = s_.find('\'', i_ + 2);
            if (end == std::string_view::npos) fail("unterminated string literal", i_);
            t.type = TokenType::number;
            i_ = end + 1;
            return;
        }
        // `.5` is a number unless a name stands before it (`t.5col`); a
        // reserved word cannot be a name, so `NOT .5` holds a number.
        bool dot_number = c == '.' && is_digit(next) &&
                          !(prev && ((prev->type == TokenType::identifier && !is_reserved(prev->keyword)) ||
                                     prev->type == TokenType::quoted_identifier));
        if (is_digit(c) || dot_number) {
            lex_number(t);
            return;
        }
        if (is_ident_start(c)) {
            t.type = TokenType::identifier;
            while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
            t.keyword = keyword_of(s_.substr(t.offset, i_ - t.offset));
            return;
        }
        if (c == '?') {
            t.type = TokenType::parameter;
            ++i_;
            return;
        }
        if (c == '@') {
            lex_variable(t);
            return;
        }
        t.type = TokenType::op;
        char after = i_ + 2 < s_.size() ? s_[i_ + 2] : '\0';
        size_t length = 0;
        switch (c) {
            // "<=>" takes three bytes, "<<", "<=" and "<>" take two, and anything else takes one.
            case '<': length = next == '=' && after == '>' ? 3 : (next == '<' || next == '=' || next == '>') ? 2 : 1; break;
            case '>': length = next == '>' || next == '=' ? 2 : 1; break;
            case '!': length = next == '=' ? 2 : 1; break;
            case '&': length = next == '&' ? 2 : 1; break;
            case '|': length = next == '|' ? 2 : 1; break;
            // A lone ":" gets length 0 and so falls through to the unexpected-character error;
            // only ":=" is accepted.
            case ':': length = next == '=' ? 2 : 0; break;
            // "->>" takes three bytes, "->" takes two, and a lone "-" takes one.
            case '-': length = next == '>' ? (after == '>' ? 3 : 2) : 1; break;
            case '(': case ')': case ',': case '.': case ';': case '=': case '+': case '*': case '/':
            case '%': case '^': case '~': length = 1; break;
            default: break;
        }
        if (length) {
            i_ += length;
            return;
        }
        // Bytes of 0x80 and above never reach this point, since is_ident_char accepts them.
        unsigned line, column;
        line_column(s_, i_, line, column);
        throw SqlParseError("unexpected character '" + std::string(1, c) + "' at line " + std::to_string(line) +
                                ", column " + std::to_string(column),
                            line, column);
    }

    // Content of a quoted run starting at i_; doubled quotes stand for one,
    // and in strings a backslash escapes the next character.
    std::string quoted(char q, bool backslash, const char* unterminated) {
        // i_ sits on the opening quote. On return it is past the closing quote, and errors report
        // the opening quote's position.
        size_t start = i_;
        ++i_;
        std::string v;
        while (true) {
            if (i_ >= s_.size()) fail(unterminated, start);
            char c = s_[i_];
            if (c == q) {
                // A doubled quote stands for one quote character: 'it''s' yields it's.
                if (i_ + 1 < s_.size() && s_[i_ + 1] == q) {
                    v.push_back(q);
                    i_ += 2;
                    continue;
                }
                ++i_;
                return v;
            }
            if (backslash && c == '\\') {
                // A backslash as the last byte leaves the run unterminated.
                if (i_ + 1 >= s_.size()) fail(unterminated, start);
                char e = s_[i_ + 1];
                switch (e) {
                    case '0': v.push_back('\0'); break;
                    case 'b': v.push_back('\b'); break;
                    case 'n': v.push_back('\n'); break;
                    case 'r': v.push_back('\r'); break;
                    case 't': v.push_back('\t'); break;
                    case 'Z': v.push_back('\x1a'); break;
                    // Kept with their backslash so LIKE patterns keep literal % and _.
                    case '%': v += "\\%"; break;
                    case '_': v += "\\_"; break;
                    default: v.push_back(e);
                }
                i_ += 2;
                continue;
            }
            v.push_back(c);
            ++i_;
        }
    }

    // Marks the token as a number first; the trailing-name rule below may change it to an
    // identifier.
    void lex_number(Token& t) {
        t.type = TokenType::number;
        size_t start = i_;
        // Only lowercase 0x and 0b prefixes are handled here. X'..' and B'..' forms go through
        // lex_one's quoted-literal rule instead.
        if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'b')) {
            bool hex = s_[i_ + 1] == 'x';
            size_t j = i_ + 2;
            while (j < s_.size() && (hex ? is_hex(s_[j]) : (s_[j] == '0' || s_[j] == '1'))) ++j;
            // The prefix form needs at least one digit and must not run into name characters.
            // Otherwise it falls back: for "0x1g" the digit loop stops after "0", and the name
            // rule below then consumes "x1g", making "0x1g" an identifier.
            if (j > i_ + 2 && (j >= s_.size() || !is_ident_char(s_[j]))) {
                i_ = j;
                return;
            }
        }
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        bool fraction = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fraction = true;
            ++i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        // An exponent is taken only when digits follow. For "1.5e" nothing is consumed here, the
        // fraction blocks the name rule, and the result is the number "1.5" followed by the
        // identifier "e".
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            size_t j = i_ + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (j < s_.size() && is_digit(s_[j])) {
                while (j < s_.size() && is_digit(s_[j])) ++j;
                i_ = j;
                return;
            }
        }
        // A name may begin with digits ("1st_col"), as long as it is not all digits.
        if (!fraction && i_ < s_.size() && is_ident_char(s_[i_])) {
            while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
            t.type = TokenType::identifier;
            t.keyword = Keyword::none;
            (void)start;
        }
    }

    // Accepts @name, @@name, and @ followed by a quoted name. Dots are allowed in the unquoted
    // name, as in @@session.x.
    void lex_variable(Token& t) {
        t.type = TokenType::variable;
        size_t start = i_;
        ++i_;
        if (i_ < s_.size() && s_[i_] == '@') ++i_;
        if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"' || s_[i_] == '`')) {
            char q = s_[i_];
            // The unescaped content is discarded; the token's text still spans the quotes.
            quoted(q, q != '`', q == '`' ? "unterminated quoted identifier" : "unterminated string literal");
            return;
        }
        size_t name = i_;
        while (i_ < s_.size() && (is_ident_char(s_[i_]) || s_[i_] == '.')) ++i_;
        // A bare "@" or "@@" with no name is an error reported at the "@".
        if (i_ == name) {
            unsigned line, column;
            line_column(s_, start, line, column);
            throw SqlParseError("a variable name must follow '@' at line " + std::to_string(line) + ", column " +
                                    std::to_string(column),
                                line, column);
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// Lowercases ASCII letters only, so bytes of 0x80 and above pass through unchanged. Words longer
// than the 24-byte buffer are rejected before copying, and no keyword is that long.
Keyword keyword_of(std::string_view word) {
    if (word.size() > 24) return Keyword::none;
    char buf[24];
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto& table = keyword_table();
    auto it = table.find(std::string_view(buf, word.size()));
    return it == table.end() ? Keyword::none : it->second;
}

// Convenience form that returns a fresh vector.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> out;
    Lexer(text).run(out);
    return out;
}

// Fills the caller's vector, which run clears first, so repeated calls can reuse its capacity.
void tokenize(std::string_view text, std::vector<Token>& out) { Lexer(text).run(out); }

}  // namespace vxdiag::sql
