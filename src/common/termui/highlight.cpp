/*
 * Splits source text into byte ranges tagged with a token class and turns them into styled lines.
 * tokenize maps the language name through highlight_language, then picks a lexer. One table-driven
 * code lexer, configured by a CodeSpec, covers the SQL, Python, C, Go, Java, JavaScript and shell
 * families. Line-based lexers handle yaml, toml, ini, json and diff, and an unknown name gives one
 * plain token. Every lexer writes into Out, which merges touching ranges of one class, and keeps a
 * `plain` mark so the gaps between emitted tokens come out as Plain ranges. highlight then cuts
 * the tokens at line feeds and styles them through HighlightPalette.
 */
#include "common/termui/highlight.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

namespace vxdiag::termui {

namespace {

using Set = std::unordered_set<std::string_view>;

// ---- keyword tables ----

const Set& sql_keywords() {  // upper case; SQL words match in any case
    // Words are looked up through upper(word), so "select" and "Select" both hit "SELECT".
    static const Set s = {
        "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "AUTO_INCREMENT", "BEGIN", "BETWEEN", "BIGINT", "BINARY",
        "BLOB", "BOOLEAN", "BOTH", "BY", "CALL", "CASCADE", "CASE", "CAST", "CHAR", "CHARSET", "CHECK", "COLLATE",
        "COLUMN", "COMMENT", "COMMIT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT_DATE", "CURRENT_TIMESTAMP", "DATABASE",
        "DATE", "DATETIME", "DECIMAL", "DECLARE", "DEFAULT", "DELETE", "DESC", "DESCRIBE", "DISTINCT", "DIV", "DOUBLE",
        "DROP", "ELSE", "END", "ENGINE", "ESCAPE", "EXISTS", "EXPLAIN", "FALSE", "FETCH", "FIRST", "FLOAT", "FOR",
        "FOREIGN", "FROM", "FULL", "FUNCTION", "GRANT", "GROUP", "HAVING", "IF", "IGNORE", "IN", "INDEX", "INNER",
        "INSERT", "INT", "INTEGER", "INTERVAL", "INTO", "IS", "JOIN", "KEY", "KILL", "LAST", "LEFT", "LIKE", "LIMIT",
        "LOCK", "MOD", "NATURAL", "NOT", "NULL", "NUMBER", "OFFSET", "ON", "OR", "ORDER", "OUTER", "OVER",
        "PARTITION", "PRIMARY", "PROCEDURE", "REFERENCES", "REGEXP", "RENAME", "REPLACE", "RETURN", "RETURNS",
        "REVOKE", "RIGHT", "ROLLBACK", "ROW", "ROWS", "SCHEMA", "SELECT", "SET", "SHOW", "SMALLINT", "START", "TABLE",
        "TABLES", "TEMPORARY", "TEXT", "THEN", "TIMESTAMP", "TINYINT", "TO", "TRANSACTION", "TRIGGER", "TRUE",
        "TRUNCATE", "UNION", "UNIQUE", "UNSIGNED", "UPDATE", "USE", "USING", "VALUES", "VARCHAR", "VARCHAR2", "VIEW",
        "WHEN", "WHERE", "WINDOW", "WITH", "XOR",
    };
    return s;
}

const Set& python_keywords() {
    // Looked up case-sensitively, as every table but SQL's is; "self" is listed with the reserved
    // words.
    static const Set s = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda", "match",
        "case", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "self",
    };
    return s;
}

const Set& c_keywords() {  // C and C++
    // Shared by "c" and "cpp", and includes common type names such as size_t and the fixed-width
    // integers.
    static const Set s = {
        "alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "char8_t", "char16_t", "char32_t",
        "class", "co_await", "co_return", "co_yield", "concept", "const", "consteval", "constexpr", "constinit",
        "const_cast", "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
        "explicit", "export", "extern", "false", "final", "float", "for", "friend", "goto", "if", "inline", "int",
        "long", "mutable", "namespace", "new", "noexcept", "nullptr", "operator", "override", "private", "protected",
        "public", "register", "reinterpret_cast", "requires", "restrict", "return", "short", "signed", "sizeof",
        "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
        "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
        "wchar_t", "while", "NULL", "size_t", "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t",
        "uint32_t", "uint64_t",
    };
    return s;
}

const Set& go_keywords() {
    static const Set s = {
        "break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough", "for", "func", "go",
        "goto", "if", "import", "interface", "map", "package", "range", "return", "select", "struct", "switch", "type",
        "var", "true", "false", "nil", "iota", "bool", "byte", "complex64", "complex128", "error", "float32",
        "float64", "int", "int8", "int16", "int32", "int64", "rune", "string", "uint", "uint8", "uint16", "uint32",
        "uint64", "uintptr", "any",
    };
    return s;
}

const Set& java_keywords() {
    static const Set s = {
        "abstract", "assert", "boolean", "break", "byte", "case", "catch", "char", "class", "const", "continue",
        "default", "do", "double", "else", "enum", "extends", "final", "finally", "float", "for", "goto", "if",
        "implements", "import", "instanceof", "int", "interface", "long", "native", "new", "package", "private",
        "protected", "public", "record", "return", "short", "static", "strictfp", "super", "switch", "synchronized",
        "this", "throw", "throws", "transient", "try", "var", "void", "volatile", "while", "yield", "true", "false",
        "null",
    };
    return s;
}

const Set& js_keywords() {  // JavaScript and TypeScript
    static const Set s = {
        "abstract", "any", "as", "async", "await", "boolean", "break", "case", "catch", "class", "const", "constructor",
        "continue", "debugger", "declare", "default", "delete", "do", "else", "enum", "export", "extends", "false",
        "finally", "for", "from", "function", "get", "if", "implements", "import", "in", "instanceof", "interface",
        "keyof", "let", "module", "namespace", "never", "new", "null", "number", "of", "private", "protected",
        "public", "readonly", "return", "set", "static", "string", "super", "switch", "this", "throw", "true", "try",
        "type", "typeof", "undefined", "unknown", "var", "void", "while", "with", "yield",
    };
    return s;
}

const Set& sh_keywords() {
    static const Set s = {
        "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in", "function",
        "select", "return", "exit", "export", "local", "readonly", "declare", "unset", "shift", "break", "continue",
        "source", "alias", "trap", "eval", "exec", "set", "time",
    };
    return s;
}

// Used only by lex_values for yaml and toml; lex_json checks its own three words.
const Set& literal_words() {  // yaml, toml and json values shown as keywords
    static const Set s = {"true", "false", "null", "True", "False", "Null", "NULL", "TRUE", "FALSE",
                          "yes", "no", "on", "off", "Yes", "No", "On", "Off", "~", "inf", "nan"};
    return s;
}

// ---- the token sink ----

class Out {
public:
    // Keeps a reference, so the token vector must outlive the sink.
    explicit Out(std::vector<Token>& t) : t_(t) {}
    // Empty or reversed ranges are dropped. A range that starts where the last one of the same
    // class ends extends it: Plain [0,3) then Plain [3,5) becomes one Plain [0,5).
    void add(size_t b, size_t e, TokenClass c) {
        if (e <= b) return;
        if (!t_.empty() && t_.back().cls == c && t_.back().end == b) {
            t_.back().end = e;
            return;
        }
        t_.push_back({b, e, c});
    }

private:
    std::vector<Token>& t_;
};

// Bytes from 0x80 up count as name characters, so UTF-8 letters stay inside names.
bool ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// ASCII letters only; other bytes pass through unchanged.
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// A number starting at `i` (a digit, or a point before a digit): digits,
// letters (hex digits, suffixes), points, underscores, and a sign after an
// exponent. Returns its end.
size_t scan_number(std::string_view s, size_t i) {
    // `hex` only stops the sign rule, since 'e' is a hex digit: "0x1e+5" ends before the '+',
    // while "1e+5" runs to its end.
    bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
    size_t j = i;
    while (j < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[j]);
        // Bytes from 0x80 up are excluded, so a number never swallows UTF-8 text. "1.5e-3" is
        // taken whole; "3.x" stops before the point.
        if (ident_char(c) && c < 0x80) ++j;
        else if (c == '.' && j + 1 < s.size() && digit(static_cast<unsigned char>(s[j + 1]))) ++j;
        else if ((c == '+' || c == '-') && !hex && j > i && (s[j - 1] == 'e' || s[j - 1] == 'E')) ++j;
        else break;
    }
    return j;
}

// ---- the code lexer ----

struct CodeSpec {
    const Set* keywords = nullptr;
    bool keywords_any_case = false;              // SQL
    std::array<std::string_view, 2> line_comments{};
    std::string_view block_open, block_close;   // "/*", "*/"
    std::string_view quotes = "\"'";             // characters that open a string
    std::string_view multiline_quotes;           // of those, the ones whose strings may span lines
    std::string_view raw_quotes;                 // of those, the ones without backslash escapes
    std::string_view plain_quotes;               // quoted runs shown plain (SQL's quoted identifiers)
    bool doubled_quote = false;                  // '' inside '...' (SQL)
    std::string_view triple_quotes;              // quotes that also open a run of three (""" and ''')
    bool string_prefixes = false;                // r"", b'', f"" (python)
    bool dollar_ident = false;                   // $ inside names (java, javascript)
    bool hash_comment_at_word = false;           // # starts a comment only at a word's start (sh)
    bool preprocessor = false;                   // #directive at a line's start (c, cpp)
};

// A quoted run starting at `i` with quote `q` (of `qlen` characters).
size_t scan_string(std::string_view s, size_t i, const CodeSpec& spec, std::string_view q, bool multiline, bool raw) {
    // Scanning starts just after the opening quote (one or three characters).
    size_t j = i + q.size();
    while (j < s.size()) {
        char c = s[j];
        // A backslash skips the next character, so \" does not close the string; raw quotes have
        // no escapes.
        if (!raw && c == '\\' && j + 1 < s.size()) {
            j += 2;
            continue;
        }
        if (s.compare(j, q.size(), q) == 0) {
            // SQL's doubled quote: in 'it''s' the two quotes are skipped and the string runs on.
            if (spec.doubled_quote && q.size() == 1 && j + 1 < s.size() && s[j + 1] == q[0]) {
                j += 2;
                continue;
            }
            return j + q.size();
        }
        // An unterminated single-line string stops before the line feed, so it does not colour the
        // lines after it.
        if (c == '\n' && !multiline) return j;
        ++j;
    }
    // An unclosed string, or one that ends the text, runs to the end.
    return j;
}

void lex_code(std::string_view s, const CodeSpec& spec, Out& out) {
    // `plain` marks where the pending plain run begins; emit closes that run and moves both
    // `plain` and `i` past the token.
    size_t i = 0, plain = 0;
    bool line_start = true;  // only blanks since the last line feed
    auto flush = [&](size_t upto) { out.add(plain, upto, TokenClass::Plain); };
    auto emit = [&](size_t b, size_t e, TokenClass c) {
        flush(b);
        out.add(b, e, c);
        plain = e;
        i = e;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        // The old value is kept so a '#' after leading blanks still counts as the start of a line.
        bool was_line_start = line_start;
        if (c != ' ' && c != '\t') line_start = false;
        // Comments.
        bool comment = false;
        for (std::string_view lc : spec.line_comments) {
            if (lc.empty() || s.compare(i, lc.size(), lc) != 0) continue;
            // For shell, '#' opens a comment only at the text's start or after a blank or one of ;
            // | & ( — so "a#b" and "${#x}" stay code.
            if (lc == "#" && spec.hash_comment_at_word && i > 0) {
                char p = s[i - 1];
                if (!(p == ' ' || p == '\t' || p == '\n' || p == ';' || p == '|' || p == '&' || p == '(')) continue;
            }
            comment = true;
            break;
        }
        if (comment) {
            // The comment stops before the line feed, which stays in the plain run.
            size_t e = s.find('\n', i);
            emit(i, e == std::string_view::npos ? s.size() : e, TokenClass::Comment);
            continue;
        }
        if (!spec.block_open.empty() && s.compare(i, spec.block_open.size(), spec.block_open) == 0) {
            // An unclosed block comment runs to the end of the text.
            size_t e = s.find(spec.block_close, i + spec.block_open.size());
            emit(i, e == std::string_view::npos ? s.size() : e + spec.block_close.size(), TokenClass::Comment);
            continue;
        }
        // Preprocessor directive word.
        if (spec.preprocessor && c == '#' && was_line_start) {
            // The keyword spans '#', any blanks and the directive word, as in "#  include"; the
            // rest of the line is lexed as usual.
            size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
            while (j < s.size() && ident_char(static_cast<unsigned char>(s[j]))) ++j;
            emit(i, j, TokenClass::Keyword);
            continue;
        }
        // Strings.
        if (spec.quotes.find(static_cast<char>(c)) != std::string_view::npos) {
            std::string_view q = s.substr(i, 1);
            // Three characters open a triple string only when all three are the same quote of
            // triple_quotes.
            bool triple = spec.triple_quotes.find(static_cast<char>(c)) != std::string_view::npos &&
                          s.size() >= i + 3 && s[i + 1] == s[i] && s[i + 2] == s[i];
            if (triple) q = s.substr(i, 3);
            // Triple strings always may span lines.
            bool multiline = triple || spec.multiline_quotes.find(static_cast<char>(c)) != std::string_view::npos;
            bool raw = spec.raw_quotes.find(static_cast<char>(c)) != std::string_view::npos;
            size_t e = scan_string(s, i, spec, q, multiline, raw);
            // SQL's backtick names are scanned like strings, so nothing inside them is lexed, but
            // they are shown Plain.
            bool shown_plain = spec.plain_quotes.find(static_cast<char>(c)) != std::string_view::npos;
            emit(i, e, shown_plain ? TokenClass::Plain : TokenClass::String);
            continue;
        }
        // Numbers (not inside a name).
        if ((digit(c) || (c == '.' && i + 1 < s.size() && digit(static_cast<unsigned char>(s[i + 1])))) &&
            (i == 0 || !(ident_char(static_cast<unsigned char>(s[i - 1])) || (spec.dollar_ident && s[i - 1] == '$')))) {
            emit(i, scan_number(s, i), TokenClass::Number);
            continue;
        }
        // Names and keywords.
        if (ident_start(c) || (spec.dollar_ident && c == '$')) {
            size_t j = i + 1;
            while (j < s.size() &&
                   (ident_char(static_cast<unsigned char>(s[j])) || (spec.dollar_ident && s[j] == '$')))
                ++j;
            std::string_view word = s.substr(i, j - i);
            // A Python prefix of at most two letters from rRbBfFuU right before a quote, as in
            // rb'..' or f"..", starts a string that includes the prefix.
            if (spec.string_prefixes && j < s.size() && (s[j] == '"' || s[j] == '\'') && word.size() <= 2 &&
                std::all_of(word.begin(), word.end(), [](char w) {
                    return std::string_view("rRbBfFuU").find(w) != std::string_view::npos;
                })) {
                // A prefixed string: the prefix belongs to it.
                std::string_view q = s.substr(j, 1);
                bool triple = s.size() >= j + 3 && s[j + 1] == s[j] && s[j + 2] == s[j];
                if (triple) q = s.substr(j, 3);
                // Only an r or R in the prefix turns off backslash escapes.
                bool raw = word.find_first_of("rR") != std::string_view::npos;
                // The string may span lines only when tripled; the spec's multiline_quotes do not
                // apply here.
                size_t e = scan_string(s, j, spec, q, triple, raw);
                emit(i, e, TokenClass::String);
                continue;
            }
            bool kw = spec.keywords &&
                      (spec.keywords_any_case ? spec.keywords->count(upper(word)) : spec.keywords->count(word)) > 0;
            if (kw) emit(i, j, TokenClass::Keyword);
            else i = j;  // stays in the plain run
            continue;
        }
        // Any other byte joins the plain run.
        ++i;
    }
    flush(s.size());
}

// ---- data formats ----

size_t line_end(std::string_view s, size_t i) {
    size_t e = s.find('\n', i);
    return e == std::string_view::npos ? s.size() : e;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A value run [i, end) of yaml or toml: comments, quoted strings, numbers and
// literal words.
void lex_values(std::string_view s, size_t i, size_t end, Out& out, bool toml, size_t& plain) {
    auto emit = [&](size_t b, size_t e, TokenClass c) {
        out.add(plain, b, TokenClass::Plain);
        out.add(b, e, c);
        plain = e;
    };
    while (i < end) {
        char c = s[i];
        // In toml, '#' outside a string always starts a comment. In yaml it must follow a blank or
        // start a line, so "a#b" stays a value.
        if (c == '#' && (i == 0 || blank(s[i - 1]) || toml || s[i - 1] == '\n')) {
            emit(i, end, TokenClass::Comment);
            return;
        }
        if (c == '"' || c == '\'') {
            // A toml triple string is searched for across the whole text and may end beyond this
            // line.
            bool triple = toml && s.size() >= i + 3 && s[i + 1] == c && s[i + 2] == c;
            size_t j;
            if (triple) {
                size_t e = s.find(s.substr(i, 3), i + 3);
                j = e == std::string_view::npos ? s.size() : e + 3;
            } else {
                j = i + 1;
                while (j < end && s[j] != c) j += (s[j] == '\\' && c == '"' && j + 1 < end) ? 2 : 1;
                // An unclosed quote ends at the line's end.
                j = std::min(end, j + 1);
            }
            emit(i, j, TokenClass::String);
            if (j > end) return;  // a multi-line string took further lines: the caller resumes after it
            i = j;
            continue;
        }
        // A number or word must not follow a name character or a point, so the digits in "v1" or
        // "a.2" are not numbers.
        bool word_start = i == 0 || !(ident_char(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '.');
        if (word_start && (digit(static_cast<unsigned char>(c)) ||
                           ((c == '-' || c == '+') && i + 1 < end && digit(static_cast<unsigned char>(s[i + 1]))))) {
            // A leading sign is stepped over, then counted in the token.
            size_t j = scan_number(s, c == '-' || c == '+' ? i + 1 : i);
            // Dates and times of toml and yaml: digits with - : T Z.
            while (j < end && (digit(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == ':' || s[j] == 'T' ||
                               s[j] == 'Z' || s[j] == '.'))
                ++j;
            // A run followed by a further name character, as in "2024-01-01x", is left plain.
            if (j >= end || !ident_char(static_cast<unsigned char>(s[j]))) emit(i, std::min(j, end), TokenClass::Number);
            // Always moves at least one byte forward.
            i = std::max(i + 1, std::min(j, end));
            continue;
        }
        if (word_start && (ident_start(static_cast<unsigned char>(c)) || c == '~')) {
            size_t j = i + 1;
            while (j < end && ident_char(static_cast<unsigned char>(s[j]))) ++j;
            // A literal counts only as a whole value, ended by a blank, ',', ']', '}', '#' or the
            // run's end. So "yes" is a keyword, but "yes:" is not.
            bool whole = j >= end || blank(s[j]) || s[j] == ',' || s[j] == ']' || s[j] == '}' || s[j] == '#';
            if (whole && literal_words().count(s.substr(i, j - i))) emit(i, j, TokenClass::Keyword);
            i = j;
            continue;
        }
        ++i;
    }
}

void lex_yaml(std::string_view s, Out& out) {
    size_t plain = 0;
    for (size_t i = 0; i < s.size();) {
        size_t end = line_end(s, i);
        size_t j = i;
        while (j < end && blank(s[j])) ++j;
        // Sequence markers such as "- - " are stepped over and stay plain, so a key after them is
        // still found.
        while (j + 1 < end && s[j] == '-' && blank(s[j + 1])) {  // sequence markers
            j += 2;
            while (j < end && blank(s[j])) ++j;
        }
        // A line whose first non-blank is '#' is a comment from there to its end.
        if (j < end && s[j] == '#') {
            out.add(plain, j, TokenClass::Plain);
            out.add(j, end, TokenClass::Comment);
            plain = end;
        } else if (s.compare(j, 3, "---") == 0 || s.compare(j, 3, "...") == 0) {
            out.add(plain, j, TokenClass::Plain);
            out.add(j, j + 3, TokenClass::Keyword);
            plain = j + 3;
            lex_values(s, j + 3, end, out, false, plain);
        } else {
            // A key: text up to ": " or a final ":" outside quotes.
            size_t k = j, key_end = std::string_view::npos;
            char q = 0;
            for (; k < end; ++k) {
                char c = s[k];
                if (q) {
                    if (c == q) q = 0;
                    continue;
                }
                // A quote only counts when it opens the key; until the matching quote, colons and
                // '#' are ignored.
                if ((c == '"' || c == '\'') && k == j) q = c;
                else if (c == '#' && k > j && blank(s[k - 1])) break;
                else if (c == ':' && (k + 1 == end || blank(s[k + 1]))) {
                    key_end = k;
                    break;
                }
            }
            size_t from = j;
            // An empty key (a line starting with ": ") is not emitted.
            if (key_end != std::string_view::npos && key_end > j) {
                out.add(plain, j, TokenClass::Plain);
                out.add(j, key_end, TokenClass::Keyword);
                plain = key_end;
                // The colon stays in the plain run.
                from = key_end + 1;
            }
            lex_values(s, from, end, out, false, plain);
        }
        i = std::max(end + 1, plain);
    }
    out.add(plain, s.size(), TokenClass::Plain);
}

void lex_toml(std::string_view s, Out& out, bool ini) {
    size_t plain = 0;
    for (size_t i = 0; i < s.size();) {
        size_t end = line_end(s, i);
        size_t j = i;
        while (j < end && blank(s[j])) ++j;
        // ini files also take ';' as a comment at the start of a line.
        if (j < end && (s[j] == '#' || (ini && s[j] == ';'))) {
            out.add(plain, j, TokenClass::Plain);
            out.add(j, end, TokenClass::Comment);
            plain = end;
        } else if (j < end && s[j] == '[') {
            // Searching in the text cut at `end` keeps the ']' on this line.
            size_t close = s.substr(0, end).find(']', j);  // on this line only
            size_t e = close == std::string_view::npos ? end : close + 1;
            // For "[[a.b]]", close is the first ']', and the second ']' is added here.
            if (e < end && s[e] == ']') ++e;  // [[array of tables]]
            out.add(plain, j, TokenClass::Plain);
            out.add(j, e, TokenClass::Keyword);
            plain = e;
            // For ini, text after a section header is left plain.
            if (!ini) lex_values(s, e, end, out, true, plain);
        } else {
            size_t eq = j;
            char q = 0;
            for (; eq < end; ++eq) {
                char c = s[eq];
                if (q) {
                    if (c == q) q = 0;
                } else if (c == '"' || c == '\'') {
                    q = c;
                } else if (c == '=' || (ini && c == ':')) {
                    break;
                }
            }
            size_t from = j;
            if (eq < end) {
                size_t key_end = eq;
                while (key_end > j && blank(s[key_end - 1])) --key_end;
                out.add(plain, j, TokenClass::Plain);
                out.add(j, key_end, TokenClass::Keyword);
                plain = key_end;
                // The '=' itself stays in the plain run.
                from = eq + 1;
            }
            if (ini) {
                // Values of ini files are plain text, apart from a comment
                // that starts after a blank.
                for (size_t k = from; k < end; ++k)
                    if ((s[k] == ';' || s[k] == '#') && k > from && blank(s[k - 1])) {
                        out.add(plain, k, TokenClass::Plain);
                        out.add(k, end, TokenClass::Comment);
                        plain = end;
                        break;
                    }
            } else {
                lex_values(s, from, end, out, true, plain);
            }
        }
        // After a toml multi-line string `plain` lies beyond `end`, and the next line is looked
        // for after the string.
        i = std::max(end + 1, plain);
    }
    out.add(plain, s.size(), TokenClass::Plain);
}

void lex_json(std::string_view s, Out& out) {
    size_t plain = 0, i = 0;
    auto emit = [&](size_t b, size_t e, TokenClass c) {
        out.add(plain, b, TokenClass::Plain);
        out.add(b, e, c);
        plain = e;
        i = e;
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"' && s[j] != '\n') j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
            // The closing quote, when present, belongs to the string.
            j = std::min(s.size(), j + (j < s.size() && s[j] == '"' ? 1 : 0));
            size_t k = j;
            while (k < s.size() && (blank(s[k]) || s[k] == '\n')) ++k;
            emit(i, j, k < s.size() && s[k] == ':' ? TokenClass::Keyword : TokenClass::String);
        } else if (digit(static_cast<unsigned char>(c)) || (c == '-' && i + 1 < s.size() && digit(static_cast<unsigned char>(s[i + 1])))) {
            // The minus sign is part of the number.
            emit(i, scan_number(s, c == '-' ? i + 1 : i), TokenClass::Number);
        } else if (ident_start(static_cast<unsigned char>(c))) {
            size_t j = i + 1;
            while (j < s.size() && ident_char(static_cast<unsigned char>(s[j]))) ++j;
            std::string_view w = s.substr(i, j - i);
            // Other bare words stay plain.
            if (w == "true" || w == "false" || w == "null") emit(i, j, TokenClass::Keyword);
            else i = j;
        } else {
            ++i;
        }
    }
    out.add(plain, s.size(), TokenClass::Plain);
}

void lex_diff(std::string_view s, Out& out) {
    for (size_t i = 0; i < s.size();) {
        size_t end = line_end(s, i);
        std::string_view line = s.substr(i, end - i);
        TokenClass c = TokenClass::Plain;
        // The header checks come before the '+' and '-' checks, so "+++ b/x" and "--- a/x" are
        // headers, not added or removed lines.
        if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff ") ||
            line.starts_with("index "))
            c = TokenClass::DiffHeader;
        else if (line.starts_with("@@")) c = TokenClass::DiffHunk;
        else if (line.starts_with("+")) c = TokenClass::DiffAdded;
        else if (line.starts_with("-")) c = TokenClass::DiffRemoved;
        out.add(i, end, c);
        // The line feed gets its own Plain range, so diff classes never span lines.
        if (end < s.size()) out.add(end, end + 1, TokenClass::Plain);
        i = end + 1;
    }
}

const CodeSpec& spec_of(std::string_view lang) {
    // Each spec is built once, on the first call.
    static const CodeSpec sql = [] {
        CodeSpec s;
        s.keywords = &sql_keywords();
        s.keywords_any_case = true;
        // SQL takes both "--" and "#" line comments.
        s.line_comments = {"--", "#"};
        s.block_open = "/*", s.block_close = "*/";
        s.quotes = "'\"`";
        s.multiline_quotes = "'\"`";
        // Backtick names have no escapes and are shown plain; all three quotes may span lines, and
        // '' stays inside a string.
        s.raw_quotes = "`";
        s.plain_quotes = "`";
        s.doubled_quote = true;
        return s;
    }();
    static const CodeSpec python = [] {
        // Python keeps the default quotes without multiline_quotes, so only triple strings cross
        // lines.
        CodeSpec s;
        s.keywords = &python_keywords();
        s.line_comments = {"#", {}};
        s.triple_quotes = "\"'";
        s.string_prefixes = true;
        return s;
    }();
    static const CodeSpec c = [] {
        CodeSpec s;
        s.keywords = &c_keywords();
        s.line_comments = {"//", {}};
        s.block_open = "/*", s.block_close = "*/";
        s.preprocessor = true;
        return s;
    }();
    static const CodeSpec go = [] {
        CodeSpec s;
        s.keywords = &go_keywords();
        s.line_comments = {"//", {}};
        s.block_open = "/*", s.block_close = "*/";
        // Go backtick strings span lines without escapes; '"' and '\'' strings end at a line feed.
        s.quotes = "\"'`";
        s.multiline_quotes = "`";
        s.raw_quotes = "`";
        return s;
    }();
    static const CodeSpec java = [] {
        CodeSpec s;
        s.keywords = &java_keywords();
        s.line_comments = {"//", {}};
        s.block_open = "/*", s.block_close = "*/";
        s.triple_quotes = "\"";  // text blocks
        s.quotes = "\"'";
        s.dollar_ident = true;
        return s;
    }();
    static const CodeSpec js = [] {
        CodeSpec s;
        s.keywords = &js_keywords();
        s.line_comments = {"//", {}};
        s.block_open = "/*", s.block_close = "*/";
        // Template literals (backticks) span lines but still take escapes.
        s.quotes = "\"'`";
        s.multiline_quotes = "`";
        s.dollar_ident = true;
        return s;
    }();
    static const CodeSpec sh = [] {
        CodeSpec s;
        s.keywords = &sh_keywords();
        s.line_comments = {"#", {}};
        s.hash_comment_at_word = true;
        // Both shell quotes may span lines; single quotes have no escapes.
        s.multiline_quotes = "\"'";
        s.raw_quotes = "'";
        return s;
    }();
    if (lang == "sql") return sql;
    if (lang == "python") return python;
    if (lang == "c" || lang == "cpp") return c;
    if (lang == "go") return go;
    if (lang == "java") return java;
    if (lang == "javascript" || lang == "typescript") return js;
    // Only "sh" reaches this line from tokenize, since the other names highlight_language returns
    // are handled earlier.
    return sh;
}

}  // namespace

std::string_view highlight_language(std::string_view name) {
    // ASCII letters are lowered first, so "YAML" and "Py" resolve.
    std::string n(name);
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Alias {
        std::string_view alias, lang;
    };
    static constexpr Alias kAliases[] = {
        {"sql", "sql"},           {"mysql", "sql"},          {"plsql", "sql"},         {"yaml", "yaml"},
        {"yml", "yaml"},          {"json", "json"},          {"jsonc", "json"},        {"toml", "toml"},
        {"ini", "ini"},           {"cfg", "ini"},            {"conf", "ini"},          {"properties", "ini"},
        {"sh", "sh"},             {"bash", "sh"},            {"shell", "sh"},          {"zsh", "sh"},
        {"ksh", "sh"},            {"python", "python"},      {"py", "python"},         {"python3", "python"},
        {"c", "c"},               {"h", "c"},                {"cpp", "cpp"},           {"c++", "cpp"},
        {"cc", "cpp"},            {"cxx", "cpp"},            {"hpp", "cpp"},           {"hh", "cpp"},
        {"hxx", "cpp"},           {"go", "go"},              {"golang", "go"},         {"java", "java"},
        {"javascript", "javascript"}, {"js", "javascript"},  {"jsx", "javascript"},    {"mjs", "javascript"},
        {"cjs", "javascript"},    {"typescript", "typescript"}, {"ts", "typescript"},  {"tsx", "typescript"},
        {"diff", "diff"},         {"patch", "diff"},         {"udiff", "diff"},
    };
    for (const auto& a : kAliases)
        if (a.alias == n) return a.lang;
    // An unknown name gives an empty view, and tokenize then emits one Plain token.
    return {};
}

std::vector<Token> tokenize(std::string_view code, std::string_view language) {
    std::vector<Token> tokens;
    Out out(tokens);
    std::string_view lang = highlight_language(language);
    // Empty code adds an empty range, which Out drops, so there are no tokens.
    if (lang.empty()) out.add(0, code.size(), TokenClass::Plain);
    else if (lang == "yaml") lex_yaml(code, out);
    else if (lang == "toml") lex_toml(code, out, false);
    else if (lang == "ini") lex_toml(code, out, true);
    else if (lang == "json") lex_json(code, out);
    else if (lang == "diff") lex_diff(code, out);
    else lex_code(code, spec_of(lang), out);
    return tokens;
}

const Style& HighlightPalette::of(TokenClass cls) const {
    switch (cls) {
        case TokenClass::Keyword: return keyword;
        case TokenClass::String: return string;
        case TokenClass::Comment: return comment;
        case TokenClass::Number: return number;
        case TokenClass::DiffAdded: return diff_added;
        case TokenClass::DiffRemoved: return diff_removed;
        case TokenClass::DiffHeader: return diff_header;
        case TokenClass::DiffHunk: return diff_hunk;
        case TokenClass::Plain: break;
    }
    // Plain uses the plain style.
    return plain;
}

std::vector<Line> highlight(std::string_view code, std::string_view language, const HighlightPalette& palette) {
    std::vector<Line> lines;
    // Empty code gives no lines; any other code gives at least one.
    if (code.empty()) return lines;
    lines.emplace_back();
    for (const Token& t : tokenize(code, language)) {
        const Style& style = palette.of(t.cls);
        size_t b = t.begin;
        while (b < t.end) {
            size_t nl = code.find('\n', b);
            // Comments, multi-line strings and plain runs can hold line feeds, so each token is
            // cut at them.
            bool breaks = nl != std::string_view::npos && nl < t.end;  // this token holds the line feed
            size_t e = breaks ? nl : t.end;
            std::string_view piece = code.substr(b, e - b);
            Line& line = lines.back();
            if (!piece.empty()) {
                // Touching pieces with the same style merge into one span, even when they come
                // from different classes.
                if (!line.empty() && line.back().style == style) line.back().text += piece;
                else line.push_back({std::string(piece), style});
            }
            if (breaks) {
                // CR LF ends a line as LF does, whichever token holds the CR.
                if (!line.empty() && !line.back().text.empty() && line.back().text.back() == '\r') {
                    line.back().text.pop_back();
                    // A span whose only text was the CR is removed.
                    if (line.back().text.empty()) line.pop_back();
                }
                // A line feed at the very end opens no empty last line: "a\nb\n" gives two lines
                // and "a\n\nb" gives three.
                if (nl + 1 < code.size()) lines.emplace_back();
                b = nl + 1;
            } else {
                b = e;
            }
        }
    }
    return lines;
}

}  // namespace vxdiag::termui
