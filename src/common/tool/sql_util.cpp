/*
 * Text helpers for SQL statements. remove_sql_text_affects_parser lower-cases and trims the text,
 * then runs the comment, FORCE INDEX, now() and semicolon steps in that order. Because it
 * lower-cases first, the steps that match words look only for lower-case spellings. Each step
 * builds a new string and keeps no state. escape_string, sql_literal and sql_ident are static
 * helpers for writing values and names into SQL text.
 */
#include "common/tool/sql_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vxdiag {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string SQLUtil::remove_hint_and_annotate(std::string_view sql) const {
    // A comment runs from "/*" to the last "*/" of its line that comes before
    // the next "/*"; a comment with no such end is left alone.
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        size_t open = sql.find("/*", i);
        if (open == std::string_view::npos) break;
        size_t eol = sql.find('\n', open + 2);
        size_t limit = std::min({eol, sql.find("/*", open + 2), sql.size()});
        // The closing "*/" may end on the "/" of the next "/*".
        size_t close = sql.substr(open + 2, limit + 1 - (open + 2)).rfind("*/");
        if (close != std::string_view::npos) close += open + 2;
        if (close == std::string_view::npos) {
            out.append(sql.substr(i, open + 2 - i));
            i = open + 2;
            continue;
        }
        out.append(sql.substr(i, open - i));
        i = close + 2;
    }
    out.append(sql.substr(i));
    // Trace comments that survive (nested "/*"): "/*" ... trace_id ... rpc_id ... "*/" within one line.
    std::string res;
    res.reserve(out.size());
    std::string_view s = out;
    i = 0;
    while (i < s.size()) {
        size_t open = s.find("/*", i);
        if (open == std::string_view::npos) break;
        size_t eol = s.find('\n', open);
        if (eol == std::string_view::npos) eol = s.size();
        // line is cut from the start of s, so positions found in it are positions in s.
        std::string_view line = s.substr(0, eol);
        size_t t = line.find("trace_id", open + 2);
        size_t r = t == std::string_view::npos ? t : line.find("rpc_id", t + 8);
        size_t c = r == std::string_view::npos ? r : line.find("*/", r + 6);
        if (c == std::string_view::npos) {
            // No match: only the "/" is copied, and the search resumes at the "*".
            res.append(s.substr(i, open + 1 - i));
            i = open + 1;
            continue;
        }
        res.append(s.substr(i, open - i));
        i = c + 2;
    }
    res.append(s.substr(i));
    return res;
}

// Only the exact lower-case form with a single blank in each gap is removed: "from t force index
// (idx_a) where" becomes "from t  where", while "force index(idx)" or two blanks in a gap stay.
std::string SQLUtil::remove_force_index(std::string_view sql) const {
    // "force" blank "index" blank "(" word ")"
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        size_t f = sql.find("force", i);
        if (f == std::string_view::npos) break;
        size_t p = f + 5;
        bool ok = p < sql.size() && is_space(sql[p]) && sql.substr(p + 1, 5) == "index";
        p += 6;
        ok = ok && p < sql.size() && is_space(sql[p]) && p + 1 < sql.size() && sql[p + 1] == '(';
        p += 2;
        size_t w = p;
        while (ok && w < sql.size() && is_word(sql[w])) ++w;
        ok = ok && w > p && w < sql.size() && sql[w] == ')';
        if (!ok) {
            // On a miss the "f" is kept and the search resumes at the next character.
            out.append(sql.substr(i, f + 1 - i));
            i = f + 1;
            continue;
        }
        out.append(sql.substr(i, f - i));
        i = w + 1;
    }
    out.append(sql.substr(i));
    return out;
}

// Acts only on statements that begin, after leading blanks, with "insert"; each "now()" becomes
// "?", so "insert into t values (now(), 1)" gives "insert into t values (?, 1)". Matching is
// case-sensitive.
std::string SQLUtil::remove_now_in_insert(std::string_view sql) const {
    std::string_view head = sql;
    while (!head.empty() && is_space(head.front())) head.remove_prefix(1);
    if (head.substr(0, 6) != "insert") return std::string(sql);
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    for (size_t p; (p = sql.find("now()", i)) != std::string_view::npos; i = p + 5) {
        out.append(sql.substr(i, p - i));
        out.push_back('?');
    }
    out.append(sql.substr(i));
    return out;
}

// At most one ";" goes, after trimming: "x;;" keeps "x;", and "x ;" becomes "x ".
std::string SQLUtil::remove_semicolon(std::string_view sql) const {
    sql = trim(sql);
    if (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
    return std::string(sql);
}

std::string SQLUtil::remove_sql_text_affects_parser(std::string_view sql) const {
    // The whole text is lower-cased before any step, so literals and names come back lower-cased
    // as well.
    std::string lower(trim(sql));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return remove_semicolon(remove_now_in_insert(remove_force_index(remove_hint_and_annotate(lower))));
}

std::string SQLUtil::escape_string(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    // Every other byte, tab and non-ASCII bytes included, passes through unchanged; the reserve
    // leaves room for a few escapes.
    for (char c : value) {
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\x1a': out += "\\Z"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string SQLUtil::sql_literal(std::string_view value) { return "'" + escape_string(value) + "'"; }

std::string SQLUtil::sql_ident(std::string_view name) {
    bool ok = !name.empty();
    // A back quote is outside the accepted set, so the result holds exactly the two wrapping back
    // quotes.
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#')) ok = false;
    }
    if (!ok) throw std::invalid_argument(fmt::format("invalid SQL identifier: '{}'", name));
    return "`" + std::string(name) + "`";
}

}  // namespace vxdiag
