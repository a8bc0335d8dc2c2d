#include "common/tool/string_utils.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/tool/sql_util.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag::StringUtils {

std::string mask_value(std::string_view) { return std::string(FIXED_MASK); }

Value mask_secret_map(const Value& value) { return mask_secrets(value); }

Value mask_passwords(const Value& value) { return mask_secrets(value); }

Value node_cut_passwd_for_log(const Value& value) {
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "password" || it.key() == "ssh_password") continue;
            out[it.key()] = node_cut_passwd_for_log(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(node_cut_passwd_for_log(item));
        return out;
    }
    return value;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> parse_int(std::string_view text) {
    std::string_view s = trim(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// ---- floating-point numbers ----

std::optional<double> parse_float(std::string_view text) {
    std::string_view s = trim(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Only digits, one point and an exponent: no "inf", "nan" or hex forms.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return neg ? -v : v;
}

double round_to(double value, int digits) {
    // The fixed-point rendering rounds the exact binary value, ties to even.
    std::string s = fmt::format("{:.{}f}", value, digits);
    return std::strtod(s.c_str(), nullptr);
}

// ---- --env items ----

Value parse_env_display(const std::vector<std::string>& items) {
    Value out = Value::object();
    for (const auto& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key = std::string_view(item).substr(0, eq);
        std::string_view value = std::string_view(item).substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[std::string(trim(key))] = std::string(trim(value));
    }
    return out;
}

std::optional<Value> build_db_info_from_env(const Value& env, const IOPtr& io) {
    Value info = Value::object();
    if (!env.is_object()) return info;
    if (env.contains("host")) info["host"] = env["host"];
    if (env.contains("port")) {
        const Value& p = env["port"];
        std::optional<int64_t> port = p.is_number_integer() ? std::optional<int64_t>(p.get<int64_t>())
                                                            : parse_int(p.is_string() ? p.get<std::string>() : "");
        if (!port) {
            if (io) io->error(fmt::format("Invalid port number: {}", value_text(p)));
            return std::nullopt;
        }
        info["port"] = *port;
    }
    if (env.contains("user")) info["user"] = env["user"];
    if (env.contains("password")) info["password"] = env["password"];
    else if (env.contains("pwd")) info["password"] = env["pwd"];
    else info["password"] = "";
    if (env.contains("database")) info["database"] = env["database"];
    else if (env.contains("db")) info["database"] = env["db"];
    return info;
}

bool validate_db_info(const Value& info) {
    if (!info.is_object()) return false;
    for (auto key : {"host", "port", "user", "database"}) {
        if (!info.contains(key)) return false;
    }
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (it.key() == "port" ? !it.value().is_number_integer() : !it.value().is_string()) return false;
    }
    return true;
}

// ---- placeholders ----

namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of "{name}" at tmpl[pos] (pos at the "{"), or 0.
size_t placeholder_len(std::string_view tmpl, size_t pos, std::string_view& name) {
    if (pos >= tmpl.size() || tmpl[pos] != '{') return 0;
    size_t e = pos + 1;
    while (e < tmpl.size() && is_name_char(tmpl[e])) ++e;
    if (e == pos + 1 || e >= tmpl.size() || tmpl[e] != '}') return 0;
    name = tmpl.substr(pos + 1, e - pos - 1);
    return e - pos + 1;
}

bool is_plain_number(std::string_view v) {
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    int digits = 0, dots = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++dots;
        else return false;
    }
    return digits > 0 && dots <= 1;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// Where in a SQL template the scanner stands. The body of an executable
// comment ("/*!...*/", "/*M!...*/") is statement text to the server, so it
// is scanned as Code (with `exec_comment` set) until its "*/".
enum class SqlState { Code, Single, Double, Back, LineComment, BlockComment };

// "/*!" or "/*M!" at tmpl[i]: the length of the opener, else 0.
size_t exec_comment_opener(std::string_view tmpl, size_t i) {
    if (tmpl.compare(i, 3, "/*!") == 0) return 3;
    if (tmpl.compare(i, 4, "/*M!") == 0) return 4;
    return 0;
}

std::string sql_value(SqlState st, const std::string& v) {
    switch (st) {
        case SqlState::Single:
        case SqlState::Double: return SQLUtil::escape_string(v);
        case SqlState::Back: return replace_all(v, "`", "``");
        case SqlState::LineComment:
        case SqlState::BlockComment:
            // A number stays a number (an optimizer hint reads it); anything
            // else is quoted as well, in case the "comment" is none in the
            // connection's mode.
            if (is_plain_number(v)) return v;
            return replace_all(SQLUtil::sql_literal(v), "*/", "*\\/");
        case SqlState::Code: break;
    }
    return is_plain_number(v) ? v : SQLUtil::sql_literal(v);
}

// Where in a shell template the scanner stands. The shell nests: a "$(" or a
// backquote starts a command of its own, inside double quotes and unquoted
// here-document bodies too.
//  AnsiC:   $'...', where a backslash escapes and "\'" is a quote.
//  Arith:   $((...)) and ((...)), where "<<" is a shift.
//  Comment: "#" at the start of a word, to the line end.
//  HereDoc: the body of a here-document, to its delimiter line.
enum class ShState { Plain, Single, Double, Subst, Back, AnsiC, Arith, Comment, HereDoc };

struct ShFrame {
    ShState st = ShState::Plain;
    int parens = 0;      // Subst, Arith: parentheses opened inside
    std::string delim;   // HereDoc: the delimiter line
    bool quoted = false; // HereDoc: any quote in the delimiter word: no expansion in the body
    bool strip_tabs = false;  // HereDoc: "<<-"
};

std::string value_refused(std::string_view placeholder, const char* where) {
    return fmt::format("the value of {0} would break out of the {1} it stands in", placeholder, where);
}

// `v` as literal text for the innermost position of `stack`: a word of its
// own in command position, the body of '...', "...", $'...' or of a
// here-document. Each enclosing backquote command reads its text once more
// with \\, \` and \$ undone, so those are escaped again for every such level.
// A value that no quoting can keep in its place (a line break in a comment
// or a here-document body) is refused.
std::string shell_value(const std::vector<ShFrame>& stack, const std::string& v, std::string_view placeholder) {
    std::string out;
    const ShFrame* top = stack.empty() ? nullptr : &stack.back();
    switch (top ? top->st : ShState::Plain) {
        case ShState::Single:
            out = replace_all(v, "'", "'\\''");
            break;
        case ShState::Double:
            for (char c : v) {
                if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
                out.push_back(c);
            }
            break;
        case ShState::AnsiC:
            for (char c : v) {
                if (c == '\\' || c == '\'') out.push_back('\\');
                out.push_back(c);
            }
            break;
        case ShState::Arith:
            out = is_plain_number(v) ? v : shell_quote(v);
            break;
        case ShState::Comment:
            if (v.find('\n') != std::string::npos) throw VXDIAGInvalidArgs(value_refused(placeholder, "shell comment"));
            out = shell_quote(v);
            break;
        case ShState::HereDoc:
            // The body ends at its delimiter line: a value must not start a line.
            if (v.find('\n') != std::string::npos)
                throw VXDIAGInvalidArgs(value_refused(placeholder, "here-document"));
            if (top->quoted) {
                out = v;
            } else {
                // Unquoted: expansions run; only \\, \$ and \` are escapes there.
                for (char c : v) {
                    if (c == '\\' || c == '$' || c == '`') out.push_back('\\');
                    out.push_back(c);
                }
            }
            break;
        default:
            out = shell_quote(v);
            break;
    }
    for (const ShFrame& f : stack) {
        if (f.st != ShState::Back) continue;
        std::string esc;
        for (char c : out) {
            if (c == '\\' || c == '`' || c == '$') esc.push_back('\\');
            esc.push_back(c);
        }
        out = std::move(esc);
    }
    return out;
}

// The delimiter word of a here-document at tmpl[i] (after "<<" or "<<-" and
// any blanks): its length, the delimiter with quoting removed, and whether
// any part of it was quoted.
size_t heredoc_word(std::string_view tmpl, size_t i, std::string& delim, bool& quoted) {
    size_t j = i;
    while (j < tmpl.size()) {
        char c = tmpl[j];
        if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
            c == '<' || c == '>')
            break;
        if (c == '\\' && j + 1 < tmpl.size()) {
            quoted = true;
            delim.push_back(tmpl[j + 1]);
            j += 2;
        } else if (c == '\'' || c == '"') {
            quoted = true;
            size_t close = tmpl.find(c, j + 1);
            if (close == std::string_view::npos) close = tmpl.size();
            delim.append(tmpl.substr(j + 1, close - j - 1));
            j = close == tmpl.size() ? close : close + 1;
        } else {
            delim.push_back(c);
            ++j;
        }
    }
    return j - i;
}

}  // namespace

std::vector<std::string> extract_parameters(std::string_view tmpl) {
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < tmpl.size(); ++i) {
        std::string_view name;
        if (tmpl[i] == '#') {
            if (size_t n = placeholder_len(tmpl, i + 1, name)) {
                names.emplace_back(name);
                i += n;
            }
        }
    }
    return names;
}

namespace {

// The SQL scanner of fill_placeholders: the state after the template's
// character at tmpl[i] was copied (it may copy more and advance i).
void track_sql(std::string_view tmpl, size_t& i, std::string& out, SqlState& sq, bool& exec_comment) {
    char c = tmpl[i];
    char next = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
    switch (sq) {
        case SqlState::Code:
            if (c == '\'') sq = SqlState::Single;
            else if (c == '"') sq = SqlState::Double;
            else if (c == '`') sq = SqlState::Back;
            else if (c == '#') sq = SqlState::LineComment;
            else if (c == '-' && next == '-' && i + 2 < tmpl.size() && std::isspace(static_cast<unsigned char>(tmpl[i + 2]))) sq = SqlState::LineComment;
            else if (exec_comment && c == '*' && next == '/') { out.push_back(next); ++i; exec_comment = false; }
            else if (size_t n = exec_comment_opener(tmpl, i); n && !exec_comment) {
                out.append(tmpl.substr(i + 1, n - 1));
                i += n - 1;
                exec_comment = true;
            }
            else if (c == '/' && next == '*') { out.push_back(next); ++i; sq = SqlState::BlockComment; }
            break;
        case SqlState::Single:
        case SqlState::Double: {
            char q = sq == SqlState::Single ? '\'' : '"';
            if (c == '\\' && i + 1 < tmpl.size()) { out.push_back(next); ++i; }
            else if (c == q && next == q) { out.push_back(next); ++i; }
            else if (c == q) sq = SqlState::Code;
            break;
        }
        case SqlState::Back:
            if (c == '`' && next == '`') { out.push_back(next); ++i; }
            else if (c == '`') sq = SqlState::Code;
            break;
        case SqlState::LineComment:
            if (c == '\n') sq = SqlState::Code;
            break;
        case SqlState::BlockComment:
            if (c == '*' && next == '/') { out.push_back(next); ++i; sq = SqlState::Code; }
            break;
    }
}

// The shell scanner of fill_placeholders, same contract as track_sql.
// `pending`: here-documents whose bodies start at the next line;
// `line_start`: the next character begins a line of a here-document body.
void track_shell(std::string_view tmpl, size_t& i, std::string& out, std::vector<ShFrame>& sh,
                 std::vector<ShFrame>& pending, bool& line_start) {
    char c = tmpl[i];
    char next = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
    auto copy_next = [&] {
        out.push_back(next);
        ++i;
    };
    auto open_subst = [&] {
        // "$((" is arithmetic, "$(" a command.
        copy_next();
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
            out.push_back('(');
            ++i;
            sh.push_back({ShState::Arith});
        } else {
            sh.push_back({ShState::Subst});
        }
    };
    // A line ends outside quotes: the bodies of the here-documents named on
    // it follow, one after another.
    auto line_end = [&] {
        if (pending.empty()) return;
        sh.push_back(pending.front());
        pending.erase(pending.begin());
        line_start = true;
    };
    ShState st = sh.empty() ? ShState::Plain : sh.back().st;
    switch (st) {
        case ShState::Single:
            if (c == '\'') sh.pop_back();
            break;
        case ShState::AnsiC:
            if (c == '\\' && i + 1 < tmpl.size()) copy_next();
            else if (c == '\'') sh.pop_back();
            break;
        case ShState::Double:
            if (c == '\\' && i + 1 < tmpl.size()) copy_next();
            else if (c == '"') sh.pop_back();
            else if (c == '`') sh.push_back({ShState::Back});
            else if (c == '$' && next == '(') open_subst();
            break;
        case ShState::Comment:
            if (c == '\n') {
                sh.pop_back();
                ShState outer = sh.empty() ? ShState::Plain : sh.back().st;
                if (outer == ShState::Plain || outer == ShState::Subst || outer == ShState::Back) line_end();
            }
            break;
        case ShState::HereDoc:
            if (c == '\n') line_start = true;
            else if (sh.back().quoted) break;
            else if (c == '\\' && i + 1 < tmpl.size() && next != '\n') copy_next();
            else if (c == '`') sh.push_back({ShState::Back});
            else if (c == '$' && next == '(') open_subst();
            break;
        case ShState::Arith:
            if (c == '(') ++sh.back().parens;
            else if (c == ')' && sh.back().parens > 0) --sh.back().parens;
            else if (c == ')' && next == ')') { copy_next(); sh.pop_back(); }
            break;
        case ShState::Plain:
        case ShState::Subst:
        case ShState::Back: {
            char prev = out.size() >= 2 ? out[out.size() - 2] : '\0';
            bool word_start = prev == '\0' || std::isspace(static_cast<unsigned char>(prev)) ||
                              std::strchr(";&|()<>", prev) != nullptr;
            if (c == '\\' && i + 1 < tmpl.size()) copy_next();
            else if (c == '\'') sh.push_back({ShState::Single});
            else if (c == '$' && next == '\'') { copy_next(); sh.push_back({ShState::AnsiC}); }
            else if (c == '"') sh.push_back({ShState::Double});
            else if (c == '`' && st == ShState::Back) sh.pop_back();
            else if (c == '`') sh.push_back({ShState::Back});
            else if (c == '$' && next == '(') open_subst();
            // "((" opening a command is arithmetic too: its "<<" is a shift.
            else if (c == '(' && next == '(' && word_start) { copy_next(); sh.push_back({ShState::Arith}); }
            else if (c == '#' && word_start) sh.push_back({ShState::Comment});
            else if (c == '<' && next == '<' && i + 2 < tmpl.size() && tmpl[i + 2] == '<') {
                // A here-string: one word, read as in command position.
                copy_next();
                out.push_back('<');
                ++i;
            } else if (c == '<' && next == '<') {
                copy_next();
                ShFrame doc{ShState::HereDoc};
                if (i + 1 < tmpl.size() && tmpl[i + 1] == '-') {
                    doc.strip_tabs = true;
                    out.push_back('-');
                    ++i;
                }
                while (i + 1 < tmpl.size() && (tmpl[i + 1] == ' ' || tmpl[i + 1] == '\t')) out.push_back(tmpl[++i]);
                size_t n = heredoc_word(tmpl, i + 1, doc.delim, doc.quoted);
                out.append(tmpl.substr(i + 1, n));
                i += n;
                if (n) pending.push_back(std::move(doc));
            }
            else if (st == ShState::Subst && c == '(') ++sh.back().parens;
            else if (st == ShState::Subst && c == ')') {
                if (sh.back().parens == 0) sh.pop_back();
                else --sh.back().parens;
            }
            else if (c == '\n') line_end();
            break;
        }
    }
}

}  // namespace

std::string fill_placeholders(std::string_view tmpl, const Value& values, FillContext where) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    SqlState sq = SqlState::Code;
    bool exec_comment = false;
    // Innermost last; empty for the top level.
    std::vector<ShFrame> sh, pending;
    bool line_start = false;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (where == FillContext::Shell && line_start) {
            line_start = false;
            ShFrame& doc = sh.back();
            size_t eol = std::min(tmpl.find('\n', i), tmpl.size());
            std::string_view line = tmpl.substr(i, eol - i);
            std::string_view bare = line;
            if (doc.strip_tabs)
                while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
            if (bare == doc.delim) {
                // The delimiter line ends the body; its line feed ends a line of
                // the enclosing command (more bodies may follow).
                out.append(line);
                sh.pop_back();
                i = eol;
                if (i >= tmpl.size()) break;
                out.push_back('\n');
                track_shell(tmpl, i, out, sh, pending, line_start);
                continue;
            }
        }
        char c = tmpl[i];
        std::string_view name;
        size_t n = c == '#' ? placeholder_len(tmpl, i + 1, name) : 0;
        if (n) {
            std::string key(name);
            std::string_view whole = tmpl.substr(i, n + 1);
            if (values.is_object() && values.contains(key)) {
                std::string v = value_text(values[key]);
                if (where == FillContext::Sql) out += sql_value(sq, v);
                else if (where == FillContext::Shell) out += shell_value(sh, v, whole);
                else out += v;
            } else if (where == FillContext::Shell) {
                // Left as written; its "#" may start a shell comment.
                out.push_back('#');
                size_t at = i;
                track_shell(tmpl, at, out, sh, pending, line_start);
                out.append(whole.substr(1));
            } else {
                out.append(whole);
            }
            i += n;
            continue;
        }
        out.push_back(c);
        // Track quoting of the template itself (never of inserted values).
        if (where == FillContext::Sql) track_sql(tmpl, i, out, sq, exec_comment);
        else if (where == FillContext::Shell) track_shell(tmpl, i, out, sh, pending, line_start);
    }
    return out;
}

std::string replace_parameters(std::string_view tmpl, const Value& values) {
    return fill_placeholders(tmpl, values, FillContext::Sql);
}

std::string build_str_on_expr_by_dict(std::string_view tmpl, const Value& values, const IOPtr&) {
    return fill_placeholders(tmpl, values, FillContext::Shell);
}

std::string build_sql_on_expr_by_dict(std::string_view tmpl, const Value& values, const IOPtr&) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        std::string_view name;
        size_t n = tmpl[i] == '$' ? placeholder_len(tmpl, i + 1, name) : 0;
        if (!n) {
            out.push_back(tmpl[i]);
            continue;
        }
        std::string key(name);
        std::string v = values.is_object() && values.contains(key) ? value_text(values[key])
                                                                   : std::string(tmpl.substr(i, n + 1));
        out += '"' + SQLUtil::escape_string(v) + '"';
        i += n;
    }
    return out;
}

namespace {

// The text of a quoted literal's body as the server reads it in its default
// mode: doubled quotes and backslash escapes undone (\% and \_ keep their
// backslash, as in LIKE patterns).
void append_unescaped(std::string& out, std::string_view body, char quote) {
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
            out.push_back(quote);
            ++i;
        } else if (c == '\\' && i + 1 < body.size()) {
            char n = body[++i];
            switch (n) {
                case '0': out.push_back('\0'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'Z': out.push_back('\x1a'); break;
                case '%':
                case '_': out.push_back('\\'); out.push_back(n); break;
                default: out.push_back(n);
            }
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

BoundSql bind_sql_placeholders(std::string_view tmpl, const Value& env, const Value& vars) {
    // Fixed text and markers in order; "%" in fixed text is doubled at the end
    // when any value was bound.
    struct Piece {
        std::string text;
        bool marker = false;
    };
    std::vector<Piece> pieces;
    BoundSql out;
    auto text = [&](std::string_view t) {
        if (pieces.empty() || pieces.back().marker) pieces.push_back({});
        pieces.back().text += t;
    };
    auto bind = [&](std::string v) {
        pieces.push_back({"", true});
        out.params.emplace_back(std::move(v));
    };
    auto has = [](const Value& m, const std::string& k) { return m.is_object() && m.contains(k); };
    // The placeholder at tmpl[i] ('#' or '$'): its length (0 when there is
    // none) and the value it takes; a #{name} missing from `env` keeps its own
    // text as the "value" and `known` false.
    auto placeholder = [&](size_t i, std::string& value, bool& known) -> size_t {
        std::string_view name;
        size_t n = (tmpl[i] == '#' || tmpl[i] == '$') ? placeholder_len(tmpl, i + 1, name) : 0;
        if (!n) return 0;
        std::string key(name);
        known = true;
        if (tmpl[i] == '#') {
            known = has(env, key);
            value = known ? value_text(env[key]) : std::string(tmpl.substr(i, n + 1));
        } else {
            value = has(vars, key) ? value_text(vars[key]) : std::string(tmpl.substr(i, n + 1));
        }
        return n + 1;
    };
    SqlState sq = SqlState::Code;
    bool exec_comment = false;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        char next = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
        std::string value;
        bool known = false;
        if (sq == SqlState::Code && (c == '\'' || c == '"')) {
            // A whole literal: kept as written, or bound as one value when it
            // holds a placeholder.
            size_t end = i + 1;
            bool closed = false;
            while (end < tmpl.size()) {
                if (tmpl[end] == '\\' && end + 1 < tmpl.size()) end += 2;
                else if (tmpl[end] == c && end + 1 < tmpl.size() && tmpl[end + 1] == c) end += 2;
                else if (tmpl[end] == c) { closed = true; break; }
                else ++end;
            }
            std::string_view body = tmpl.substr(i + 1, end - i - 1);
            std::string filled;
            bool any = false;
            size_t from = 0;
            for (size_t j = 0; j < body.size(); ++j) {
                if (body[j] == '\\') { ++j; continue; }
                size_t n = placeholder(i + 1 + j, value, known);
                if (!n || !known) continue;
                append_unescaped(filled, body.substr(from, j - from), c);
                filled += tmpl[i + 1 + j] == '$' ? '"' + value + '"' : value;
                any = true;
                j += n - 1;
                from = j + 1;
            }
            if (any) {
                append_unescaped(filled, body.substr(from), c);
                bind(std::move(filled));
            } else {
                text(tmpl.substr(i, end - i + (closed ? 1 : 0)));
            }
            i = closed ? end : tmpl.size();
            continue;
        }
        if (size_t n = placeholder(i, value, known)) {
            // A comment ends at "*/" (block) or a line end (line), whatever
            // quotes a value brings: such a value would turn into statement text.
            if (known && sq == SqlState::BlockComment && value.find("*/") != std::string::npos)
                throw VXDIAGInvalidArgs(fmt::format("the value of {0} would end the comment it stands in",
                                                    std::string(tmpl.substr(i, n))));
            if (known && sq == SqlState::LineComment && value.find_first_of("\r\n") != std::string::npos)
                throw VXDIAGInvalidArgs(fmt::format("the value of {0} would end the comment it stands in",
                                                    std::string(tmpl.substr(i, n))));
            if (!known) text(value);
            else if (sq == SqlState::Back) text(replace_all(value, "`", "``"));
            // A number stays a number, in comments too (an optimizer hint reads it).
            else if (tmpl[i] == '#' && is_plain_number(value)) text(value);
            else bind(std::move(value));
            i += n - 1;
            continue;
        }
        text(std::string_view(&tmpl[i], 1));
        switch (sq) {
            case SqlState::Code:
                if (c == '`') sq = SqlState::Back;
                else if (c == '#') sq = SqlState::LineComment;
                else if (c == '-' && next == '-' && i + 2 < tmpl.size() &&
                         std::isspace(static_cast<unsigned char>(tmpl[i + 2])))
                    sq = SqlState::LineComment;
                else if (exec_comment && c == '*' && next == '/') { text("/"); ++i; exec_comment = false; }
                else if (size_t n = exec_comment_opener(tmpl, i); n && !exec_comment) {
                    // Its body is statement text: values go in as they do outside comments.
                    text(tmpl.substr(i + 1, n - 1));
                    i += n - 1;
                    exec_comment = true;
                }
                else if (c == '/' && next == '*') { text("*"); ++i; sq = SqlState::BlockComment; }
                break;
            case SqlState::Back:
                if (c == '`' && next == '`') { text("`"); ++i; }
                else if (c == '`') sq = SqlState::Code;
                break;
            case SqlState::LineComment:
                if (c == '\n') sq = SqlState::Code;
                break;
            case SqlState::BlockComment:
                if (c == '*' && next == '/') { text("/"); ++i; sq = SqlState::Code; }
                break;
            default:
                break;
        }
    }
    for (const auto& p : pieces) {
        if (p.marker) {
            out.sql += "%s";
            continue;
        }
        for (char ch : p.text) {
            out.sql += ch;
            if (ch == '%' && !out.params.empty()) out.sql += '%';
        }
    }
    return out;
}

namespace {

// A whole quoted string ('...' or "..."), with backslash escapes and doubled quotes.
bool is_quoted_string(std::string_view p) {
    if (p.size() < 2) return false;
    char q = p.front();
    if ((q != '\'' && q != '"') || p.back() != q) return false;
    for (size_t i = 1; i + 1 < p.size(); ++i) {
        if (p[i] == '\\') ++i;
        else if (p[i] == q) {
            if (i + 2 < p.size() && p[i + 1] == q) ++i;
            else return false;
        }
    }
    // The closing quote must not be escaped by a trailing backslash run.
    size_t bs = 0;
    for (size_t i = p.size() - 1; i > 1 && p[i - 1] == '\\'; --i) ++bs;
    return bs % 2 == 0;
}

// A decimal number with an optional exponent, or 0x.. / 0b.. .
bool is_number_literal(std::string_view p) {
    auto all_of = [](std::string_view v, auto pred) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
    };
    if (p.size() > 2 && p[0] == '0' && p[1] == 'x') return all_of(p.substr(2), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (p.size() > 2 && p[0] == '0' && p[1] == 'b') return all_of(p.substr(2), [](unsigned char c) { return c == '0' || c == '1'; });
    size_t e = p.find_first_of("eE");
    if (e == std::string_view::npos) return is_plain_number(p);
    std::string_view exp = p.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    return is_plain_number(p.substr(0, e)) && all_of(exp, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// One SQL literal as the database writes bound parameters: a number, NULL, TRUE or FALSE, a quoted
// string (also with an N or _charset introducer), a hex or bit string (X'0A', B'101') or a typed
// temporal literal (DATE '...', TIME '...', TIMESTAMP '...'). Anything else, function calls included,
// is quoted as a string, so a parameter can never add statement text.
bool is_sql_literal(std::string_view p) {
    if (p.empty()) return false;
    if (is_number_literal(p) || is_quoted_string(p)) return true;
    std::string low(p);
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "null" || low == "true" || low == "false") return true;
    size_t quote = p.find('\'');
    if (quote == std::string_view::npos || quote == 0) return false;
    std::string_view prefix = std::string_view(low).substr(0, quote), body = p.substr(quote);
    if (prefix == "x" || prefix == "b") {
        if (body.size() < 2 || body.back() != '\'') return false;
        std::string_view digits = body.substr(1, body.size() - 2);
        return std::all_of(digits.begin(), digits.end(), [&](char c) {
            return prefix == "x" ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c == '0' || c == '1');
        });
    }
    bool charset = prefix.size() > 1 && prefix[0] == '_' &&
                   std::all_of(prefix.begin() + 1, prefix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (prefix == "n" || charset) return is_quoted_string(body);
    std::string_view word = trim(prefix);
    if ((word == "date" || word == "time" || word == "timestamp") && word.size() < prefix.size() &&
        std::isspace(static_cast<unsigned char>(prefix[word.size()])))
        return is_quoted_string(body);
    return false;
}

std::vector<std::string> split_params(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            cur.push_back(c);
            if (c == '\\' && i + 1 < text.size()) cur.push_back(text[++i]);
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
            cur.push_back(c);
        } else if (c == ',') {
            out.emplace_back(trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.emplace_back(trim(cur));
    return out;
}

}  // namespace

std::string fill_sql_with_params(std::string_view sql, std::string_view params, const IOPtr& io_in) {
    IOPtr io = get_stdio(io_in);
    if (sql.empty() || params.empty()) return std::string(sql);
    try {
        std::string result(sql);
        size_t pos = 0;
        for (const auto& p : split_params(params)) {
            size_t q = result.find('?', pos);
            if (q == std::string::npos) {
                io->warn(fmt::format("The statement has fewer \"?\" placeholders than parameters; the remaining "
                                     "parameters are dropped. sql: {}, params: {}",
                                     sql, params));
                break;
            }
            std::string lit = is_sql_literal(p) ? p : SQLUtil::sql_literal(p);
            result.replace(q, 1, lit);
            pos = q + lit.size();
        }
        io->verbose(fmt::format("Original SQL: {}", sql));
        io->verbose(fmt::format("Params: {}", params));
        io->verbose(fmt::format("Filled SQL: {}", result));
        return result;
    } catch (const std::exception& e) {
        io->warn(fmt::format("Failed to fill SQL with parameters: {}", e.what()));
        return std::string(sql);
    }
}

std::optional<std::string> parse_optimization_info(std::string_view text, const IOPtr& io_in,
                                                   const std::vector<std::string>& tables) {
    IOPtr io = get_stdio(io_in);
    struct Entry {
        std::string table;
        std::optional<int64_t> version;
        std::optional<int64_t> time_us;
    };
    static const std::vector<std::string_view> sections = {"Plan Type", "Used Hint", "Outline Data", "Qb name trace",
                                                           "Optimization Info", "Outputs & filters", "Note"};
    std::vector<Entry> entries;
    bool in_entry = false;
    try {
        size_t start = 0;
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            line = trim(line);
            while (!line.empty() && line.front() == '|') line.remove_prefix(1);
            while (!line.empty() && line.back() == '|') line.remove_suffix(1);
            line = trim(line);
            if (line.empty() || line.front() == '-' || line.front() == '|') continue;
            if (line.back() == ':') {
                std::string_view name = line;
                while (!name.empty() && name.back() == ':') name.remove_suffix(1);
                name = trim(name);
                if (std::find(sections.begin(), sections.end(), name) != sections.end()) {
                    in_entry = false;
                } else {
                    entries.push_back(Entry{std::string(name), std::nullopt, std::nullopt});
                    in_entry = true;
                }
                continue;
            }
            if (!in_entry) continue;
            if (size_t p = line.find("stats version:"); p != std::string_view::npos) {
                std::string_view rest = trim(line.substr(p + 14));
                size_t d = 0;
                while (d < rest.size() && std::isdigit(static_cast<unsigned char>(rest[d]))) ++d;
                if (d > 0) {
                    auto v = parse_int(rest.substr(0, d));
                    if (!v) throw std::invalid_argument("stats version out of range");
                    entries.back().version = *v;
                    continue;
                }
            }
            if (size_t p = line.find("stats info:"); p != std::string_view::npos) {
                std::string_view rest = trim(line.substr(p + 11));
                if (rest.substr(0, 9) == "[version=") {
                    size_t comma = rest.find(',');
                    if (comma == std::string_view::npos) continue;
                    auto dt = TimeUtils::parse_fine_time(rest.substr(9, comma - 9));
                    std::string_view tail = rest.substr(comma + 1);
                    auto field = [&](std::string_view key) {
                        tail = trim(tail);
                        if (tail.substr(0, key.size()) != key) return false;
                        tail.remove_prefix(key.size());
                        size_t d = 0;
                        while (d < tail.size() && std::isdigit(static_cast<unsigned char>(tail[d]))) ++d;
                        tail.remove_prefix(d);
                        return d > 0;
                    };
                    bool ok = dt && field("is_locked=") && !tail.empty() && tail.front() == ',' &&
                              (tail.remove_prefix(1), field("is_expired=")) && !tail.empty() && tail.front() == ']';
                    if (ok) entries.back().time_us = TimeUtils::datetime_to_us(*dt);
                }
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }

    std::vector<std::string> warnings;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const auto& e : entries) {
        try {
            bool judged = std::find(tables.begin(), tables.end(), e.table) != tables.end();
            if (!e.version && !e.time_us) {
                io->verbose(fmt::format("Could not find stats version information for the {} table.", e.table));
            } else if (e.version) {
                if (*e.version == 0) {
                    if (judged) {
                        std::string w = fmt::format(
                            "In explain extended [Optimization Info], the [stats version] for the {} table is 0, "
                            "indicating that statistics have not been collected. Please collect statistics.",
                            e.table);
                        io->print(w);
                        warnings.push_back(w);
                    }
                    continue;
                }
                int64_t secs = *e.version / 1000000;
                time_t t = static_cast<time_t>(secs);
                std::tm utc{};
                if (!gmtime_r(&t, &utc)) throw std::invalid_argument("stats version out of range");
                std::string stats_time = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900,
                                                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
                if (now - secs > 86400 && judged) {
                    std::string w = fmt::format(
                        "In explain extended [Optimization Info], the [stats version] time for the {} table is {}, "
                        "indicating that statistics are over 24 hours old. Please collect statistics.",
                        e.table, stats_time);
                    io->print(w);
                    warnings.push_back(w);
                } else {
                    io->verbose(fmt::format("The statistics are up-to-date. The last collection time for the {} "
                                            "table was {}. No action needed.",
                                            e.table, stats_time));
                }
            } else {
                int64_t secs = *e.time_us / 1000000;
                std::string stats_time = TimeUtils::timestamp_to_text(*e.time_us);
                if (now - secs > 86400 && judged) {
                    std::string w = fmt::format(
                        "In explain extended [Optimization Info], the [stats version] time for the {} table is {}, "
                        "indicating that statistics are over 24 hours old. Please collect statistics.",
                        e.table, stats_time);
                    io->print(w);
                    warnings.push_back(w);
                } else {
                    io->verbose(fmt::format("The statistics are up-to-date. The last collection time for the {} "
                                            "table is {}\xef\xbc\x8cNo action needed.",
                                            e.table, stats_time));
                }
            }
        } catch (const std::exception& ex) {
            io->verbose(fmt::format("Error processing {} table: {}", e.table, ex.what()));
        }
    }
    std::string joined;
    for (size_t i = 0; i < warnings.size(); ++i) {
        if (i) joined += '\n';
        joined += warnings[i];
    }
    return joined;
}

// ---- versions, addresses, small texts ----

namespace {

std::vector<int64_t> version_parts(std::string_view v) {
    std::vector<int64_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = v.find('.', start);
        std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto n = parse_int(part);
        if (!n) throw std::invalid_argument(fmt::format("invalid version part '{}' in version '{}'", part, v));
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// <0, 0, >0 as a is lower, equal or greater than b.
int compare_versions(std::string_view a, std::string_view b) {
    auto pa = version_parts(a), pb = version_parts(b);
    size_t n = std::min(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Length of a run of at most `max` characters accepted by `ok` that is a
// whole run (the character after it is not accepted either).
template <class Pred>
size_t group(std::string_view s, size_t pos, size_t max, Pred ok) {
    size_t e = pos;
    while (e < s.size() && ok(static_cast<unsigned char>(s[e]))) ++e;
    size_t n = e - pos;
    return n >= 1 && n <= max ? n : 0;
}

// Length of an address of `groups` groups at pos, or 0.
template <class Pred>
size_t address_at(std::string_view s, size_t pos, int groups, size_t max, char sep, Pred ok) {
    size_t p = pos;
    for (int g = 0; g < groups; ++g) {
        if (g > 0) {
            if (p >= s.size() || s[p] != sep) return 0;
            ++p;
        }
        size_t n = group(s, p, max, ok);
        if (!n) return 0;
        p += n;
    }
    if (p < s.size() && word_char(static_cast<unsigned char>(s[p]))) return 0;
    return p - pos;
}

}  // namespace

bool compare_versions_greater(std::string_view a, std::string_view b) { return compare_versions(a, b) > 0; }
bool compare_versions_lower(std::string_view a, std::string_view b) { return compare_versions(a, b) < 0; }

std::vector<std::string> split_ip(std::string_view text) {
    auto dec = [](unsigned char c) { return std::isdigit(c) != 0; };
    auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        if (i > 0 && word_char(static_cast<unsigned char>(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t n = address_at(text, i, 4, 3, '.', dec);
        if (!n) n = address_at(text, i, 8, 4, ':', hex);
        if (n) {
            out.emplace_back(text.substr(i, n));
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

bool is_chinese(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string random_string(size_t length, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("random_string: bad alphabet size");
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    while (out.size() < length) {
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("the system random source failed");
        for (unsigned char b : buf) {
            if (out.size() == length) break;
            if (b < limit) out.push_back(alphabet[b % alphabet.size()]);
        }
    }
    return out;
}

std::string generate_alphanum_code(size_t length) {
    return random_string(length, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

size_t code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first_code_points(std::string_view text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string drop_invalid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Reject overlong forms, surrogates and values above U+10FFFF.
            unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                 (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
    if (width < 1) width = 1;
    // Chunks: words and whitespace runs as byte ranges of `text`, with their
    // lengths in code points.
    struct Chunk {
        size_t begin, end, len;
        bool blank;
    };
    auto is_ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto is_cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < text.size();) {
        bool blank = is_ws(static_cast<unsigned char>(text[i]));
        Chunk c{i, i, 0, blank};
        while (i < text.size() && is_ws(static_cast<unsigned char>(text[i])) == blank) {
            if (blank || !is_cont(static_cast<unsigned char>(text[i]))) ++c.len;
            ++i;
        }
        c.end = i;
        chunks.push_back(c);
    }
    // The byte offset after the first `n` code points from `begin`.
    auto advance = [&](size_t begin, size_t end, size_t n) {
        size_t b = begin, cp = 0;
        while (b < end) {
            if (!is_cont(static_cast<unsigned char>(text[b]))) {
                if (cp == n) break;
                ++cp;
            }
            ++b;
        }
        return b;
    };
    std::vector<std::string> lines;
    std::vector<Chunk> line;
    size_t next = 0;
    while (next < chunks.size()) {
        line.clear();
        size_t used = 0;
        if (!lines.empty() && chunks[next].blank) ++next;  // no blanks at the start of a later line
        while (next < chunks.size() && used + chunks[next].len <= width) {
            used += chunks[next].len;
            line.push_back(chunks[next++]);
        }
        if (next < chunks.size() && chunks[next].len > width && used < width) {
            // A chunk wider than a whole line: as much as fits goes here.
            Chunk& c = chunks[next];
            size_t room = width - used;
            size_t cut = advance(c.begin, c.end, room);
            line.push_back({c.begin, cut, room, c.blank});
            c.begin = cut;
            c.len -= room;
        }
        while (!line.empty() && line.back().blank) line.pop_back();
        if (line.empty()) continue;
        std::string out;
        out.reserve(line.back().end - line.front().begin);
        for (const auto& c : line) {
            if (c.blank)
                out.append(c.len, ' ');
            else
                out.append(text.substr(c.begin, c.end - c.begin));
        }
        lines.push_back(std::move(out));
    }
    return lines;
}

}  // namespace vxdiag::StringUtils
