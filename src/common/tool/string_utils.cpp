/*
 * Small text helpers, written as free functions. They cover secrets in Value trees, strict number
 * parsing, --env items turned into database connection info, "#{name}" and SQL placeholder
 * filling, putting bound "?" parameters back into statements, reading statistics freshness out of
 * EXPLAIN EXTENDED text, and version, address, random-code and UTF-8 helpers. No function keeps
 * state between calls; parse_int and trim serve the parsers further down. Functions taking an
 * IOPtr use it only for messages.
 */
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
#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/sql_util.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag::StringUtils {

// The result is FIXED_MASK whatever the input, so not even the length of the secret shows.
std::string mask_value(std::string_view) { return std::string(FIXED_MASK); }

Value mask_secret_map(const Value& value) { return mask_secrets(value); }

Value mask_passwords(const Value& value) { return mask_secrets(value); }

// Drops members named exactly "password" or "ssh_password" at any depth of objects and arrays:
// {"a": {"password": 1, "u": 2}} becomes {"a": {"u": 2}}. Every other value is copied.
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
    // The sign is read by hand and the magnitude as unsigned, so INT64_MIN fits:
    // "-9223372036854775808" gives v = 2^63, which passes the limit for negatives, and 0 - v
    // converts to INT64_MIN. Surrounding blanks are allowed; "--5", "+-5", "4 2" and anything out
    // of range give nullopt.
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
    // The general format takes both fixed and exponent forms. A value too large for double fails
    // as out of range, so "1e400" gives nullopt, while ".5" and "-.5e1" give 0.5 and -5.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return neg ? -v : v;
}

double round_to(double value, int digits) {
    // The fixed-point rendering rounds the exact binary value, ties to even.
    std::string s = fmt::format("{:.{}f}", value, digits);
    // round_to(2.675, 2) gives 2.67, because the stored double lies just below 2.675.
    return std::strtod(s.c_str(), nullptr);
}

// ---- --env items ----

Value parse_env_display(const std::vector<std::string>& items) {
    Value out = Value::object();
    for (const auto& item : items) {
        // Items without "=" are skipped and the split is at the first "="; a later item overrides
        // an earlier one with the same key.
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key = std::string_view(item).substr(0, eq);
        std::string_view value = std::string_view(item).substr(eq + 1);
        // Matching outer quotes are removed before trimming, so "k='v'" gives v while "k= 'v'"
        // keeps its quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[std::string(trim(key))] = std::string(trim(value));
    }
    return out;
}

std::optional<Value> build_db_info_from_env(const Value& env, const IOPtr& io) {
    Value info = Value::object();
    // Non-object input gives an empty object rather than nullopt; nullopt means only a bad port.
    if (!env.is_object()) return info;
    if (env.contains("host")) info["host"] = env["host"];
    if (env.contains("port")) {
        const Value& p = env["port"];
        // A port may be a JSON integer or a string that parse_int accepts: "3306" gives 3306,
        // while 70000, "x" or 3306.5 fail the range check below.
        std::optional<int64_t> port = p.is_number_integer() ? std::optional<int64_t>(p.get<int64_t>())
                                                            : parse_int(p.is_string() ? p.get<std::string>() : "");
        if (!port || *port < 1 || *port > 65535) {
            if (io) io->error(fmt::format("Invalid port number: {}", value_text(p)));
            return std::nullopt;
        }
        info["port"] = *port;
    }
    if (env.contains("user")) info["user"] = env["user"];
    // password falls back to "pwd" and then to "", so it is always set; database falls back to
    // "db" and may stay absent. host and user are copied whatever their type.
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
    // password is not required, but any member present must be a string, except port, which must
    // be an integer; a build_db_info_from_env result passes only when it has a database and every
    // copied value is a string.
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
    // placeholder_len("{a_1}", 0, name) gives 5 and sets name to a_1; "{}" and "{a-b}" give 0 and
    // leave name untouched.
    if (pos >= tmpl.size() || tmpl[pos] != '{') return 0;
    size_t e = pos + 1;
    while (e < tmpl.size() && is_name_char(tmpl[e])) ++e;
    if (e == pos + 1 || e >= tmpl.size() || tmpl[e] != '}') return 0;
    name = tmpl.substr(pos + 1, e - pos - 1);
    return e - pos + 1;
}

// The members of a map as placeholder values (text form); others have none.
placeholders::Lookup lookup_of(const Value& values) {
    // The returned function keeps a reference to values and must not outlive it; both callers use
    // it only within the call. A non-object map misses every name.
    return [&values](std::string_view name) -> std::optional<std::string> {
        std::string key(name);
        if (!values.is_object() || !values.contains(key)) return std::nullopt;
        return value_text(values[key]);
    };
}

}  // namespace

std::vector<std::string> extract_parameters(std::string_view tmpl) {
    std::vector<std::string> names;
    // A "#" needs at least one character after it. i += n lands on the "}", and the loop step
    // moves past it, so "#{a}#{b}" gives a and then b. A name is listed as often as it occurs.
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

std::string fill_placeholders(std::string_view tmpl, const Value& values, FillContext) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        std::string_view name;
        size_t n = tmpl[i] == '#' ? placeholder_len(tmpl, i + 1, name) : 0;
        std::string key(name);
        // Names missing from values, or every name when values is not an object, leave "#{name}"
        // in the text. Substituted text is not scanned again, so a value holding "#{x}" is copied
        // as it is.
        if (n && values.is_object() && values.contains(key)) {
            out += value_text(values[key]);
            i += n;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

std::string build_str_on_expr_by_dict(std::string_view tmpl, const Value& values, const IOPtr&) {
    return placeholders::substitute_shell(tmpl, lookup_of(values));
}

BoundSql bind_sql_placeholders(std::string_view tmpl, const Value& env, const Value& vars) {
    // env and vars go in as two separate lookups; the statement text and its parameters are moved
    // into BoundSql unchanged.
    placeholders::SqlStatement s = placeholders::substitute_sql(tmpl, lookup_of(env), lookup_of(vars));
    BoundSql out;
    out.sql = std::move(s.sql);
    for (auto& p : s.params) out.params.emplace_back(std::move(p));
    return out;
}

namespace {

// A whole quoted string ('...' or "..."), with backslash escapes and doubled quotes.
bool is_quoted_string(std::string_view p) {
    if (p.size() < 2) return false;
    char q = p.front();
    if ((q != '\'' && q != '"') || p.back() != q) return false;
    // A backslash hides the next character. An inner quote is allowed only when doubled, and not
    // as the final pair: 'it''s' passes, 'a'b' does not.
    for (size_t i = 1; i + 1 < p.size(); ++i) {
        if (p[i] == '\\') ++i;
        else if (p[i] == q) {
            if (i + 2 < p.size() && p[i + 1] == q) ++i;
            else return false;
        }
    }
    // The closing quote must not be escaped by a trailing backslash run.
    size_t bs = 0;
    // 'ab\' ends in an escaped quote, so bs is 1 and the string is refused; 'a\\' has bs 2 and
    // passes.
    for (size_t i = p.size() - 1; i > 1 && p[i - 1] == '\\'; --i) ++bs;
    return bs % 2 == 0;
}

// A decimal number with an optional exponent, or 0x.. / 0b.. .
bool is_number_literal(std::string_view p) {
    // all_of is false on an empty range, so "1e" and "1e+" are refused for lack of exponent
    // digits.
    auto all_of = [](std::string_view v, auto pred) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
    };
    // The 0x and 0b prefixes match in lower case only.
    if (p.size() > 2 && p[0] == '0' && p[1] == 'x') return all_of(p.substr(2), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (p.size() > 2 && p[0] == '0' && p[1] == 'b') return all_of(p.substr(2), [](unsigned char c) { return c == '0' || c == '1'; });
    // Mantissa and exponent are checked apart: "1.5e-3" needs "1.5" to pass is_plain_number and
    // "3" to be digits.
    size_t e = p.find_first_of("eE");
    if (e == std::string_view::npos) return placeholders::is_plain_number(p);
    std::string_view exp = p.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    return placeholders::is_plain_number(p.substr(0, e)) && all_of(exp, [](unsigned char c) { return std::isdigit(c) != 0; });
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
    // prefix is the lower-cased text before the first single quote, and body is the rest: for
    // _utf8mb4'abc' they are "_utf8mb4" and "'abc'".
    size_t quote = p.find('\'');
    if (quote == std::string_view::npos || quote == 0) return false;
    std::string_view prefix = std::string_view(low).substr(0, quote), body = p.substr(quote);
    if (prefix == "x" || prefix == "b") {
        // The body must end in a quote, and every character between the quotes must be a digit of
        // the base; X'' with no digits passes.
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
    // The temporal word must be followed by whitespace inside the prefix: "DATE '...'" passes,
    // "DATE'...'" does not.
    if ((word == "date" || word == "time" || word == "timestamp") && word.size() < prefix.size() &&
        std::isspace(static_cast<unsigned char>(prefix[word.size()])))
        return is_quoted_string(body);
    return false;
}

// Commas split only outside quotes, and a backslash inside quotes carries the next character
// along. Pieces are trimmed; an empty piece between commas stays as "", but nothing is added after
// a final comma, so "a,,b," gives a, "", b.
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

// Parameters fill the "?" marks from left to right, and the search for the next mark starts after
// the inserted text, so a "?" inside a value is never replaced: "x=? and y=?" with "'a?b', 2"
// gives "x='a?b' and y=2". Marks beyond the last parameter stay.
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
            // A parameter that does not look like a literal, such as now() or abc, is quoted as a
            // string, giving 'now()'; an empty parameter becomes ''.
            std::string lit = is_sql_literal(p) ? p : SQLUtil::sql_literal(p);
            result.replace(q, 1, lit);
            pos = q + lit.size();
        }
        io->verbose(fmt::format("Original SQL: {}", sql));
        io->verbose(fmt::format("Params: {}", params));
        io->verbose(fmt::format("Filled SQL: {}", result));
        return result;
    } catch (const std::exception& e) {
        // Any failure leaves the statement unchanged.
        io->warn(fmt::format("Failed to fill SQL with parameters: {}", e.what()));
        return std::string(sql);
    }
}

// Reads the plan text line by line into one entry per table header, then judges each entry. The
// result is nullopt only when reading fails; otherwise it is the warnings joined by newlines,
// empty when there are none.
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
            // After the last line, start moves one past the end, so a final line without a newline
            // is still read once.
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            line = trim(line);
            while (!line.empty() && line.front() == '|') line.remove_prefix(1);
            while (!line.empty() && line.back() == '|') line.remove_suffix(1);
            line = trim(line);
            // Table borders go: leading and trailing "|" are stripped, and lines starting with "-"
            // are rule lines.
            if (line.empty() || line.front() == '-' || line.front() == '|') continue;
            // A line ending in ":" is a header. A known section name ends the current entry; any
            // other text opens an entry named after it, so "t1:" opens one for t1.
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
            // Stats lines count only inside an entry, so entries.back() below always exists.
            if (!in_entry) continue;
            // "stats version: 123" sets the version. Digits beyond the int64 range throw and make
            // the whole result nullopt; without digits the line is tried as stats info.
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
                // Only the form [version=<time>, is_locked=<digits>, is_expired=<digits>] sets
                // time_us, and <time> must parse with parse_fine_time; any other shape leaves the
                // entry without one.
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
            // Only tables named in `tables` can raise warnings; the others are reported at verbose
            // level only.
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
                // The version is read as microseconds since the epoch and shown in UTC; being
                // older than 86400 seconds (24 hours) against time(nullptr) makes it stale.
                int64_t secs = *e.version / 1000000;
                time_t t = static_cast<time_t>(secs);
                std::tm utc{};
                // gmtime_r fails on a time it cannot represent; the throw is caught below, and
                // only this entry is skipped.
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
            // A failing entry is logged, and the other entries are still judged.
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

// Each dot-separated part must satisfy parse_int, so "1..2" and "1.x" throw, while "1. 2" passes
// because parts are trimmed.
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
    // Parts compare as numbers, so "1.10" is greater than "1.9"; when one list is a prefix of the
    // other, the shorter one is lower, so "1.2" comes before "1.2.0". Invalid versions throw from
    // version_parts.
    auto pa = version_parts(a), pb = version_parts(b);
    size_t n = std::min(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// Bytes from 0x80 up count as word characters, so an address touching non-ASCII text is not taken.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Length of a run of at most `max` characters accepted by `ok` that is a
// whole run (the character after it is not accepted either).
template <class Pred>
size_t group(std::string_view s, size_t pos, size_t max, Pred ok) {
    size_t e = pos;
    while (e < s.size() && ok(static_cast<unsigned char>(s[e]))) ++e;
    size_t n = e - pos;
    // A run longer than max gives 0 rather than a shorter match, so "1234.1.1.1" yields no
    // address.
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
        // The dotted form is tried first, then the colon form.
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
    // True for any byte from 0x80 up, that is, any non-ASCII character in the text.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string random_string(size_t length, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("random_string: bad alphabet size");
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    // A length of 0 returns at once without reading random bytes; RAND_bytes reports success as 1.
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
    // Every byte that is not a continuation byte (10xxxxxx) counts once, so stray or broken bytes
    // count as well.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first_code_points(std::string_view text, size_t n) {
    size_t seen = 0;
    // Cuts at the lead byte of the (n+1)-th code point, so the n-th keeps its continuation bytes;
    // n = 0 gives "", and a shorter text comes back whole.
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
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4; a continuation byte or 0xF8 and above gives 0.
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
            // On failure only the lead byte goes; its continuation bytes then fail one by one with
            // len 0, so C0 80, an overlong form, disappears whole.
            ++i;
        }
    }
    return out;
}

// Greedy wrapping to `width` code points per line: wrap("hello world", 7) gives "hello" and
// "world", and a word wider than a line is cut, so "abcdefghij" at 4 gives "abcd", "efgh", "ij".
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
            // Words count code points, and blanks count bytes, each whitespace byte taking one
            // column.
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
    // The first line keeps any leading blanks: "  ab" at width 10 gives "  ab".
    while (next < chunks.size()) {
        line.clear();
        size_t used = 0;
        if (!lines.empty() && chunks[next].blank) ++next;  // no blanks at the start of a later line
        while (next < chunks.size() && used + chunks[next].len <= width) {
            used += chunks[next].len;
            line.push_back(chunks[next++]);
        }
        // A chunk is split only when it alone is wider than a line and room is left; a chunk that
        // merely does not fit moves whole to the next line. When the line is already full, the
        // next round starts with used at 0 and splits the chunk there.
        if (next < chunks.size() && chunks[next].len > width && used < width) {
            // A chunk wider than a whole line: as much as fits goes here.
            Chunk& c = chunks[next];
            size_t room = width - used;
            size_t cut = advance(c.begin, c.end, room);
            line.push_back({c.begin, cut, room, c.blank});
            c.begin = cut;
            // The rest stays at chunks[next] for the next line.
            c.len -= room;
        }
        while (!line.empty() && line.back().blank) line.pop_back();
        // Trailing blanks are dropped, and a line left empty, as with all-blank text, is not
        // emitted.
        if (line.empty()) continue;
        std::string out;
        out.reserve(line.back().end - line.front().begin);
        for (const auto& c : line) {
            // Blanks come out as spaces, one per byte, so a tab or newline inside the text becomes
            // a single space.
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
