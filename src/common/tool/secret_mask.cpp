#include "common/tool/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace vxdiag {

namespace {

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A character of the name of a "name=value" item: letters, digits and the
// punctuation of dotted paths and option names.
bool key_char(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c >= 0x80;
}

bool scheme_char(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
}

// Where the user name and password of a URL at the start of `text` lie:
// [scheme "://", "@"), or npos when the text starts with no URL holding
// them. Only the scheme and the authority are read, so a long text costs
// no more than a short one.
std::pair<size_t, size_t> url_userinfo(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    size_t i = 0;
    while (i < text.size() && scheme_char(text[i])) ++i;
    if (i == 0 || text.substr(i, 3) != "://") return {npos, npos};
    const size_t start = i + 3;
    size_t at = npos;
    for (size_t j = start; j < text.size(); ++j) {
        char c = text[j];
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' ||
            std::isspace(static_cast<unsigned char>(c)))
            break;
        if (c == '@') at = j;
    }
    if (at == npos) return {npos, npos};
    return {start, at};
}

// A text holding a JSON object or list: its secrets masked, rewritten only
// when something was masked. A broken object that names a secret is hidden
// whole; a broken list ("[WARN] token expired") is read as free text.
bool mask_json_text(std::string_view text, std::string& out) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) return false;
    Value parsed = Value::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        if (text[start] != '{' || !is_secret_key(text)) return false;
        out = std::string(SECRET_MASK);
        return true;
    }
    if (!parsed.is_object() && !parsed.is_array()) return false;
    Value masked = mask_secrets(parsed);
    out = masked == parsed ? std::string(text) : json_dumps(masked);
    return true;
}

bool is_password_option(std::string_view name) {
    std::string n = lower_copy(name);
    if (contains(n, "pass") || contains(n, "pwd")) return true;
    // The parser takes a unique start of a long name, so "--pa" may be --password
    // and "--config_p" --config_password.
    return (!n.empty() && starts_with("password", n)) || (n.size() >= 7 && starts_with("config_password", n));
}

}  // namespace

bool is_secret_name(std::string_view name) {
    std::string k = lower_copy(name);
    std::replace(k.begin(), k.end(), '-', '_');
    // A key file's location and a keyword are shown: they name no secret.
    for (std::string_view harmless : {"key_file", "keyfile", "key_path", "keypath", "keyword"})
        for (size_t at; (at = k.find(harmless)) != std::string::npos;) k.replace(at, harmless.size(), "_");
    static constexpr std::string_view words[] = {"key",    "token",      "secret",        "pass",
                                                 "pwd",    "credential", "authorization", "cookie"};
    for (auto w : words)
        if (contains(k, w)) return true;
    return false;
}

bool is_secret_key(std::string_view key) {
    if (!is_secret_name(key)) return false;
    // "max_tokens", "total_tokens": counts, not secrets (a value under such a
    // name is still masked when it is text: mask_secrets).
    std::string k = lower_copy(key);
    std::replace(k.begin(), k.end(), '-', '_');
    // "token_len", "password_length": the size of a secret, not the secret.
    for (std::string_view count : {"_len", "_length", "_count", "_size"})
        if (ends_with(k, count)) return false;
    if (!ends_with(k, "tokens")) return true;
    k.resize(k.size() - 6);
    return is_secret_name(k);
}

bool holds_url_password(std::string_view text) {
    for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        size_t s = at;
        while (s > 0 && scheme_char(text[s - 1])) --s;
        if (s == at) continue;
        auto [start, end] = url_userinfo(text.substr(s));
        if (end != std::string_view::npos && text.substr(s + start, end - start).find(':') != std::string_view::npos)
            return true;
    }
    return false;
}

bool is_secret_entry(std::string_view name, std::string_view value) {
    return is_secret_name(name) || holds_url_password(value);
}

std::string mask_url_credentials(std::string_view url) {
    auto [start, at] = url_userinfo(url);
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(SECRET_MASK) + std::string(url.substr(at));
}

namespace {

using Range = std::pair<size_t, size_t>;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Where a shell word ends: a blank or an operator, or, for a quoted word,
// the closing quote.
size_t word_end(std::string_view text, size_t i) {
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        const char q = text[i];
        size_t j = i + 1;
        while (j < text.size() && text[j] != q) j += (text[j] == '\\' && q == '"' && j + 1 < text.size()) ? 2 : 1;
        return std::min(j + 1, text.size());
    }
    size_t j = i;
    while (j < text.size() && !is_space(text[j]) && text[j] != ';' && text[j] != '&' && text[j] != '|' &&
           text[j] != ')' && text[j] != ',' && text[j] != '}')
        ++j;
    return j;
}

// The value at `i` as a range to mask: inside its quotes when quoted.
Range value_range(std::string_view text, size_t i) {
    size_t end = word_end(text, i);
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        size_t close = end > i + 1 && text[end - 1] == text[i] ? end - 1 : end;
        return {i + 1, close};
    }
    return {i, end};
}

bool iequals_at(std::string_view text, size_t i, std::string_view word) {
    if (i + word.size() > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(text[i + k])) != word[k]) return false;
    return true;
}

bool iequals(std::string_view text, std::string_view word) { return text.size() == word.size() && iequals_at(text, 0, word); }

// The schemes an Authorization value starts with; they say nothing of the
// credential after them.
constexpr std::string_view kAuthSchemes[] = {"bearer", "basic", "token", "digest"};

bool is_scheme_word(std::string_view v) {
    return std::any_of(std::begin(kAuthSchemes), std::end(kAuthSchemes), [&](std::string_view s) { return iequals(v, s); });
}

// The value of a secret with the scheme of an Authorization value kept
// ("Bearer ***"): the scheme says nothing of the credential. A value that
// holds both (quoted, or the rest of a header's line) keeps its scheme; a
// value that is the scheme alone ("Authorization=Basic QWxh...", "--auth
// Bearer x") has the credential in the next word, which is masked instead.
Range credential_range(std::string_view text, Range r) {
    std::string_view v = text.substr(r.first, r.second - r.first);
    if (is_scheme_word(v)) {
        size_t j = r.second;
        if (j < text.size() && (text[j] == '\'' || text[j] == '"')) return r;  // a quoted scheme stands alone
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j == r.second || j >= text.size() || std::string_view("\n;&|)}").find(text[j]) != std::string_view::npos)
            return r;
        return value_range(text, j);
    }
    for (auto scheme : kAuthSchemes) {
        size_t k = scheme.size();
        if (k >= v.size() || !iequals_at(v, 0, scheme) || (v[k] != ' ' && v[k] != '\t')) continue;
        while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
        return k < v.size() ? Range{r.first + k, r.second} : r;
    }
    return r;
}

// How a program takes its password on its command line: a database
// client as "-p<value>" only (its "-p" alone asks for it, and the next word
// is a database), sshpass also as "-p <value>".
enum class PasswordOption { None, Attached, AttachedOrNext };

PasswordOption password_option_of(std::string_view program) {
    size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (iequals_at(program, 0, "mysql") || iequals_at(program, 0, "mariadb")) return PasswordOption::Attached;
    if (iequals(program, "sshpass")) return PasswordOption::AttachedOrNext;
    return PasswordOption::None;
}

// ---- keys known by their shape ----

enum class Body { Alnum, Word, WordDash, UpperDigit };

bool body_char(Body body, char c) {
    switch (body) {
        case Body::Alnum: return is_alnum(c);
        case Body::Word: return is_alnum(c) || c == '_';
        case Body::WordDash: return is_alnum(c) || c == '_' || c == '-';
        case Body::UpperDigit: return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
    }
    return false;
}

struct KeyShape {
    std::string_view prefix;
    Body body;
    size_t min;    // characters after the prefix, at least
    size_t exact;  // or exactly this many (0: any number from `min`)
};

// Prefixes that providers put in front of their keys so that they can be
// recognised; followed by enough key characters, they are no ordinary word.
constexpr KeyShape kKeyShapes[] = {
    {"sk-", Body::WordDash, 20, 0},       // model providers ("sk-proj-", "sk-ant-")
    {"sk_live_", Body::Alnum, 20, 0},     {"sk_test_", Body::Alnum, 20, 0},
    {"rk_live_", Body::Alnum, 20, 0},     {"rk_test_", Body::Alnum, 20, 0},
    {"ghp_", Body::Alnum, 30, 0},         {"gho_", Body::Alnum, 30, 0},
    {"ghu_", Body::Alnum, 30, 0},         {"ghs_", Body::Alnum, 30, 0},
    {"ghr_", Body::Alnum, 30, 0},         {"github_pat_", Body::Word, 40, 0},
    {"glpat-", Body::WordDash, 20, 0},    {"xapp-", Body::WordDash, 20, 0},
    {"nvapi-", Body::WordDash, 20, 0},    {"tvly-", Body::WordDash, 20, 0},
    {"lsv2_pt_", Body::Word, 20, 0},      {"lsv2_sk_", Body::Word, 20, 0},
    {"hf_", Body::Alnum, 30, 0},          {"npm_", Body::Alnum, 30, 0},
    {"pypi-", Body::WordDash, 50, 0},     {"AKIA", Body::UpperDigit, 16, 16},
    {"ASIA", Body::UpperDigit, 16, 16},   {"AIza", Body::WordDash, 35, 35},
};

// Random key characters hold a digit or a capital; a run of lower-case
// words joined by "-" ("sk-some-long-kebab-case-name") is a name.
bool looks_random(std::string_view body) {
    return std::any_of(body.begin(), body.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c));
    });
}

// How far a key of a known shape reaches from `i` (its end), or `i` when
// none starts there. Only the run of key characters after the prefix is
// read.
size_t key_shape_end(std::string_view text, size_t i) {
    auto run = [&](size_t from, Body body) {
        size_t j = from;
        while (j < text.size() && body_char(body, text[j])) ++j;
        return j;
    };
    // A signed token: "eyJ" (a JSON object in base64) twice, dot-separated.
    if (starts_with(text.substr(i), "eyJ")) {
        size_t head = run(i, Body::WordDash);
        if (head - i >= 10 && head < text.size() && text[head] == '.' && starts_with(text.substr(head + 1), "eyJ")) {
            size_t payload = run(head + 1, Body::WordDash);
            if (payload - head - 1 >= 10) {
                if (payload < text.size() && text[payload] == '.') payload = run(payload + 1, Body::WordDash);
                return payload;
            }
        }
        return i;
    }
    // "xoxb-", "xoxp-", "xoxa-", ...: "xox", a letter and "-".
    if (starts_with(text.substr(i), "xox") && i + 4 < text.size() && std::islower(static_cast<unsigned char>(text[i + 3])) &&
        text[i + 4] == '-') {
        size_t end = run(i + 5, Body::WordDash);
        return end - i - 5 >= 20 && looks_random(text.substr(i + 5, end - i - 5)) ? end : i;
    }
    for (const auto& shape : kKeyShapes) {
        if (!starts_with(text.substr(i), shape.prefix)) continue;
        const size_t from = i + shape.prefix.size();
        size_t end = run(from, shape.body);
        const size_t n = end - from;
        if (shape.exact ? n != shape.exact : n < shape.min) continue;
        if (shape.exact && end < text.size() && is_alnum(text[end])) continue;
        if (!shape.exact && !looks_random(text.substr(from, n))) continue;
        return end;
    }
    return i;
}

// Every key of a known shape in `text`, each starting where no key
// character comes before it.
void key_shape_ranges(std::string_view text, size_t offset, std::vector<Range>& out) {
    static constexpr std::string_view firsts = "srgxntlhpAe";  // the first letters of the shapes
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool boundary = i == 0 || !(is_alnum(text[i - 1]) || text[i - 1] == '_' || text[i - 1] == '-');
        if (boundary && firsts.find(c) != std::string_view::npos) {
            size_t end = key_shape_end(text, i);
            if (end > i) {
                out.push_back({offset + i, offset + end});
                i = end;
                continue;
            }
        }
        ++i;
    }
}

// ---- "user:password" of an option ----

// "-u", "--user" (curl and others), "-U", "--proxy-user" (a proxy's).
bool is_user_option(std::string_view word) {
    return word == "-u" || word == "--user" || word == "-U" || word == "--proxy-user";
}

// Where the password of a "user:password" value starts, or npos: a value
// with something after its first colon, not a URL (its own rule), and not a
// numeric "uid:gid" pair.
size_t user_password_at(std::string_view value) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon + 1 >= value.size()) return std::string_view::npos;
    if (value.find("://") != std::string_view::npos) return std::string_view::npos;
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    if (digits(value.substr(0, colon)) && digits(value.substr(colon + 1))) return std::string_view::npos;
    return colon + 1;
}

// ---- pairs written in a text ----

// {"name": "Authorization", "value": "..."}: a member that says what the
// pair holds, and the member that holds it, in any case.
bool is_label_key(std::string_view key) { return iequals(key, "name") || iequals(key, "key") || iequals(key, "header"); }

bool is_value_key(std::string_view key) { return iequals(key, "value"); }

// One "{...}" of a text being read: whether its label names a secret, and
// where its values stand (the label may come after them): from
// `values_from` on in the reader's list of values.
struct PairFrame {
    size_t start = 0;                           // where its "{" stands
    size_t values_from = 0;
    size_t value_at = std::string_view::npos;  // where an object "value" of its own opens
    bool is_value = false;                      // it is the "value" of the object around it
    bool secret_label = false;
};

// Objects deeper than this are read as text outside any object, so that
// the memory of a text of braces stays small.
constexpr size_t kMaxPairDepth = 64;

// How deep quoted texts are read inside quoted texts ("sh -c \"mysql -p'x'\"").
constexpr int kMaxQuoteDepth = 4;

void secret_ranges(std::string_view text, size_t offset, int depth, std::vector<Range>& out);

// Every secret of a free text (a command, a log line, an option's value):
// the user name and password of each URL, keys of a known shape, the value
// of each "name=value" item, "--name value" option, "Name: value" header
// and "\"name\": value" member whose name is a secret's, the value of a
// {"name": ..., "value": ...} pair labelled as a secret, the password of
// "-u user:password", "-p<value>" of a database client and the literal of
// "IDENTIFIED BY '...'". A quoted text is read the same way inside (a
// command given to `sh -c`, a statement given to `echo`). Each character is
// read a bounded number of times.
std::vector<Range> secret_ranges(std::string_view text) {
    std::vector<Range> out;
    secret_ranges(text, 0, 0, out);
    return out;
}

// A double-quoted text read as the shell reads it (\" \\ \$ \` are one
// character each); what is found there is mapped back onto the written text.
void unescaped_secret_ranges(std::string_view inner, size_t offset, int depth, std::vector<Range>& out) {
    std::string plain;
    std::vector<size_t> written;  // where each character of `plain` stands in `inner`
    plain.reserve(inner.size());
    written.reserve(inner.size());
    for (size_t k = 0; k < inner.size(); ++k) {
        if (inner[k] == '\\' && k + 1 < inner.size() &&
            std::string_view("\"\\$`").find(inner[k + 1]) != std::string_view::npos)
            ++k;
        plain.push_back(inner[k]);
        written.push_back(k);
    }
    std::vector<Range> found;
    secret_ranges(plain, 0, depth, found);
    for (auto [first, second] : found)
        if (second > first) out.push_back({offset + written[first], offset + written[second - 1] + 1});
}

void secret_ranges(std::string_view text, size_t offset, int depth, std::vector<Range>& out) {
    auto push = [&](Range r) {
        if (r.second > r.first) out.push_back({r.first + offset, r.second + offset});
    };
    // URLs and keys of a known shape, quoted or not: found once, in the whole text.
    if (depth == 0) {
        for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
            size_t s = at;
            while (s > 0 && scheme_char(text[s - 1])) --s;
            if (s == at) continue;
            auto [start, end] = url_userinfo(text.substr(s));
            if (end != std::string_view::npos) push({s + start, s + end});
        }
        key_shape_ranges(text, offset, out);
    }
    std::vector<PairFrame> frames;
    std::vector<Range> values;  // of the open objects, innermost last
    size_t untracked = 0;       // open objects beyond kMaxPairDepth
    auto close_frame = [&](size_t end) {
        const PairFrame f = frames.back();
        frames.pop_back();
        if (f.secret_label)
            for (size_t k = f.values_from; k < values.size(); ++k) push(values[k]);
        values.resize(f.values_from);
        if (f.is_value && !frames.empty()) values.push_back({f.start, end});
    };
    // The next word after `end` and its blanks, unless the line or the
    // command ends first or it is another option.
    auto next_value = [&](size_t end) -> std::optional<size_t> {
        size_t j = end;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j >= text.size() || text[j] == '-' || text[j] == '\n' || text[j] == ';' || text[j] == '&' || text[j] == '|')
            return std::nullopt;
        return j;
    };
    // The value of a "name=value" word, a "name:value" header or a query's
    // parameter when the name is a secret's; under a counting name
    // ("token_len=14") only a value that is not a number is one.
    auto push_value = [&](std::string_view name, Range r) {
        if (name.empty() || !is_secret_name(name)) return;
        const auto v = text.substr(r.first, r.second - r.first);
        const bool number = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (is_secret_key(name) || !number) push(credential_range(text, r));
    };
    auto user_password = [&](Range r) {
        const size_t at = user_password_at(text.substr(r.first, r.second - r.first));
        if (at != std::string_view::npos) push({r.first + at, r.second});
    };
    // Words.
    // How the program of the command being read takes a password, worked
    // out once per program word.
    PasswordOption program = PasswordOption::None;
    bool command_start = true;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // ":" "[" "]" start no word: they stand between the parts of a JSON text.
        if (is_space(c) || c == '(' || c == '{' || c == ',' || c == ';' || c == '&' || c == '|' || c == ')' || c == '}' ||
            c == ':' || c == '[' || c == ']') {
            if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(') command_start = true;
            if (c == '{' && (untracked > 0 || frames.size() == kMaxPairDepth)) {
                ++untracked;
            } else if (c == '{') {
                const bool is_value = !frames.empty() && frames.back().value_at == i;
                frames.push_back(PairFrame{.start = i, .values_from = values.size(), .is_value = is_value});
            } else if (c == '}' && untracked > 0) {
                --untracked;
            } else if (c == '}' && !frames.empty()) {
                close_frame(i + 1);
            }
            ++i;
            continue;
        }
        const size_t end = word_end(text, i);
        std::string_view word = text.substr(i, end - i);
        size_t name_end = 0;
        while (name_end < word.size() && key_char(word[name_end])) ++name_end;
        std::string_view name = word.substr(0, name_end);
        while (!name.empty() && name.front() == '-') name.remove_prefix(1);
        const bool assignment = name_end < word.size() && word[name_end] == '=';
        const bool quoted = word.size() >= 2 && (word[0] == '"' || word[0] == '\'') && word.back() == word[0];
        size_t after = end;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
        if (!quoted) {
            // "?token=x", "#access_token=x": a parameter of a URL's query or
            // fragment, the first one too (those after "&" are words of their own).
            for (size_t q = word.find_first_of("?#"); q != std::string_view::npos; q = word.find_first_of("?#", q + 1)) {
                size_t n = q + 1;
                while (n < word.size() && key_char(word[n])) ++n;
                if (n == q + 1 || n >= word.size() || word[n] != '=') continue;
                size_t e = n + 1;
                while (e < word.size() && word[e] != '#') ++e;
                push_value(word.substr(q + 1, n - q - 1), {i + n + 1, i + e});
            }
        }
        if (quoted) {
            std::string_view inner = word.substr(1, word.size() - 2);
            const bool bare_name = !inner.empty() && std::all_of(inner.begin(), inner.end(), key_char);
            if (bare_name && after < text.size() && text[after] == ':') {
                // "\"password\": value", a member of a JSON text inside a command.
                size_t j = after + 1;
                while (j < text.size() && is_space(text[j])) ++j;
                const Range r = value_range(text, j);
                const bool label = !frames.empty() && untracked == 0 && is_label_key(inner) && j < text.size() &&
                                   (text[j] == '"' || text[j] == '\'') &&
                                   is_secret_name(text.substr(r.first, r.second - r.first));
                if (label)
                    frames.back().secret_label = true;  // the label itself stays readable
                else if (is_secret_key(inner))
                    push(credential_range(text, r));
                else if (!frames.empty() && untracked == 0 && is_value_key(inner) && j < text.size() && text[j] == '{')
                    frames.back().value_at = j;  // its range is known when it closes
                else if (!frames.empty() && untracked == 0 && is_value_key(inner))
                    values.push_back(r);
            } else if (depth < kMaxQuoteDepth) {
                if (word[0] == '"' && inner.find('\\') != std::string_view::npos)
                    unescaped_secret_ranges(inner, offset + i + 1, depth + 1, out);
                else
                    secret_ranges(inner, offset + i + 1, depth + 1, out);
            }
        } else if (!name.empty() && name_end + 1 == word.size() && word[name_end] == ':' && is_secret_key(name) &&
                   after < text.size() && text[after] != '\n') {
            // "Authorization: Bearer x", a header: the rest of its line, which
            // is not read again.
            size_t eol = std::min(text.find('\n', after), text.size());
            push(credential_range(text, {after, eol}));
            i = eol;
            continue;
        } else if (!name.empty() && word[0] != '-' && name_end + 1 < word.size() && word[name_end] == ':' &&
                   word.substr(name_end + 1, 2) != "//" && is_secret_name(name)) {
            // "Authorization:Bearer x", "X-Api-Key:x": a header without a blank.
            push_value(name, value_range(text, i + name_end + 1));
        } else if (is_user_option(word)) {
            // "-u user:password", "--user user:password".
            if (auto j = next_value(end)) user_password(value_range(text, *j));
        } else if (assignment && starts_with(word, "--") && (name == "user" || name == "proxy-user")) {
            user_password(value_range(text, i + name_end + 1));
        } else if (word.size() > 2 && word[0] == '-' && (word[1] == 'u' || word[1] == 'U') && word[2] != '-') {
            // "-uadmin:secret"; "-uroot" of a database client has no password.
            user_password({i + 2, end});
        } else if (assignment && !name.empty() && is_secret_name(name)) {
            push_value(name, value_range(text, i + name_end + 1));
        } else if (!assignment && starts_with(word, "--") && !name.empty() && name_end == word.size() &&
                   is_secret_key(name)) {
            // "--password value": the next word, unless it is another option.
            if (auto j = next_value(end)) push(credential_range(text, value_range(text, *j)));
        } else if (word.size() >= 2 && word[0] == '-' && word[1] == 'p' && program != PasswordOption::None) {
            // "-p<value>" of a database client or of sshpass, "-p <value>" of sshpass.
            if (word.size() > 2) {
                push(value_range(text, i + 2));
            } else if (program == PasswordOption::AttachedOrNext) {
                if (auto j = next_value(end)) {
                    push(value_range(text, *j));
                    i = std::max(word_end(text, *j), end);  // the value is no program's name
                    continue;
                }
            }
        } else if (iequals_at(text, i, "identified")) {
            size_t j = i + 10;
            while (j < text.size() && is_space(text[j])) ++j;
            if (iequals_at(text, j, "by")) {
                j += 2;
                while (j < text.size() && is_space(text[j])) ++j;
                if (iequals_at(text, j, "password")) {
                    j += 8;
                    while (j < text.size() && is_space(text[j])) ++j;
                }
                if (j < text.size() && (text[j] == '\'' || text[j] == '"')) {
                    const char q = text[j];
                    size_t k = j + 1;
                    while (k < text.size() && text[k] != q) k += text[k] == '\\' && k + 1 < text.size() ? 2 : 1;
                    push({j + 1, std::min(k, text.size())});
                }
            }
        }
        if (command_start && !assignment) {
            program = password_option_of(word);
            command_start = word == "sudo" || word == "env" || word == "exec" || word == "command";
        } else if (!quoted && word[0] != '-' && program == PasswordOption::AttachedOrNext) {
            program = password_option_of(word);  // the command sshpass runs: its "-p" is its own
        }
        i = std::max(end, i + 1);
    }
    // An object the text leaves open (a cut text) is judged as it stands.
    while (!frames.empty()) close_frame(text.size());
}

std::string apply_ranges(std::string_view text, std::vector<Range> ranges) {
    if (ranges.empty()) return std::string(text);
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (auto [a, b] : ranges) {
        if (b <= pos) continue;
        a = std::max(a, pos);
        out.append(text.substr(pos, a - pos));
        out += SECRET_MASK;
        pos = b;
    }
    out.append(text.substr(pos));
    return out;
}

// A whole "name=value" item with a secret's name ("tenant_sys.password=a b"):
// its key kept, everything after "=" masked.
std::optional<std::string> masked_item(std::string_view text) {
    size_t eq = 0;
    while (eq < text.size() && key_char(text[eq])) ++eq;
    if (eq > 0 && eq < text.size() && text[eq] == '=' && is_secret_key(text.substr(0, eq)))
        return std::string(text.substr(0, eq + 1)) + std::string(SECRET_MASK);
    return std::nullopt;
}

// "NAME=value", a variable set for the command after it.
bool is_assignment(std::string_view word) {
    size_t eq = 0;
    while (eq < word.size() && key_char(word[eq])) ++eq;
    return eq > 0 && word[0] != '-' && eq < word.size() && word[eq] == '=';
}

// One word of a command line: an item as a whole, else as any text.
std::string mask_word(std::string_view word) {
    std::string out;
    if (mask_json_text(word, out)) return out;
    if (auto item = masked_item(word)) return *item;
    return apply_ranges(word, secret_ranges(word));
}

// The value of "-u"/"--user": its password masked, or as any other word.
std::string mask_user_value(std::string_view value) {
    const size_t at = user_password_at(value);
    if (at == std::string_view::npos) return mask_word(value);
    return std::string(value.substr(0, at)) + std::string(SECRET_MASK);
}

}  // namespace

std::string mask_secret_text(std::string_view text) {
    std::string out;
    if (mask_json_text(text, out)) return out;
    // A text that is one "name=value" item is masked whole after "="; a
    // command that starts with an assignment ("DB_PASS=x ./run.sh") keeps
    // the rest of its words readable, so what runs is what is shown.
    if (auto item = masked_item(text)) {
        size_t eq = text.find('=');
        size_t end = word_end(text, eq + 1);
        while (end < text.size() && is_space(text[end])) ++end;
        if (end >= text.size()) return *item;
    }
    return apply_ranges(text, secret_ranges(text));
}

std::string mask_secrets_in_text(std::string_view text) { return apply_ranges(text, secret_ranges(text)); }

namespace {

bool all_texts(const Value& v) {
    return v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const Value& x) { return x.is_string(); });
}

// A member whose name names a secret; under a counting name ("max_tokens")
// only text is one.
bool secret_member(std::string_view key, const Value& value) {
    if (is_secret_key(key)) return true;
    return is_secret_name(key) && (value.is_string() || all_texts(value));
}

// {"name": "Authorization", "value": "..."} (also "key" or "header" for
// the label, any case): a pair whose label names a secret holds it in its
// "value".
bool labels_secret(const Value& object) {
    bool value = false, secret_label = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (is_value_key(it.key())) value = true;
        else if (is_label_key(it.key()) && it->is_string() && is_secret_name(it->get_ref<const std::string&>()))
            secret_label = true;
    }
    return value && secret_label;
}

}  // namespace

Value mask_secrets(const Value& value) {
    if (value.is_object()) {
        const bool labelled = labels_secret(value);
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            const bool label = labelled && is_label_key(key);
            if ((labelled && is_value_key(key)) || (!label && secret_member(key, it.value())))
                append_member(out, key, std::string(SECRET_MASK));
            else
                append_member(out, key, label ? it.value() : mask_secrets(it.value()));
        }
        return out;
    }
    if (value.is_array()) {
        bool words = all_texts(value);
        Value out = Value::array();
        if (words) {
            std::vector<std::string> list;
            list.reserve(value.size());
            for (const auto& v : value) list.push_back(v.get<std::string>());
            for (auto& w : mask_argv(list)) out.push_back(std::move(w));
            return out;
        }
        for (const auto& item : value) out.push_back(mask_secrets(item));
        return out;
    }
    if (value.is_string()) return mask_secret_text(value.get_ref<const std::string&>());
    return value;
}

std::vector<std::string> mask_argv(const std::vector<std::string>& words) {
    bool config_leaf = false, crypto_leaf = false;
    for (const auto& w : words) {
        if (starts_with(w, "-")) break;
        if (w == "config") config_leaf = true;
        if (w == "crypto_config") crypto_leaf = true;
    }
    // The program, past the words that run another one; a database client
    // takes "-p<value>" (its "-p" alone asks for the password), sshpass
    // "-p <value>" too.
    size_t first = 0;
    while (first + 1 < words.size() && (words[first] == "sudo" || words[first] == "env" || words[first] == "exec" ||
                                        words[first] == "command" || is_assignment(words[first])))
        ++first;
    const PasswordOption password_option = words.empty() ? PasswordOption::None : password_option_of(words[first]);
    const std::string mask(SECRET_MASK);
    std::vector<std::string> out(words);
    // A secret's value that is an Authorization scheme alone ("Basic"): the
    // credential is the next word.
    auto scheme_alone = [&](size_t i, std::string_view value) {
        if (!is_scheme_word(value) || i + 1 >= out.size()) return false;
        out[i + 1] = mask;
        return true;
    };
    bool program_ended = false;  // past the command sshpass runs, whose "-p" is its own
    for (size_t i = 0; i < out.size(); ++i) {
        std::string& w = out[i];
        if (starts_with(w, "--") && w.size() > 2) {
            size_t eq = w.find('=');
            std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool secret = is_password_option(name) || (crypto_leaf && !name.empty() && starts_with("key", name)) ||
                          is_secret_key(name);
            const bool user = is_user_option(std::string_view(w).substr(0, eq));
            if (eq != std::string::npos) {
                const std::string_view value = std::string_view(w).substr(eq + 1);
                if (secret && scheme_alone(i, value)) {
                    ++i;
                    continue;
                }
                w = w.substr(0, eq + 1) + (secret ? mask : user ? mask_user_value(value) : mask_word(value));
            } else if (secret && i + 1 < out.size()) {
                if (!scheme_alone(i + 1, out[i + 1])) out[i + 1] = mask;
                else ++i;
                ++i;
            } else if (user && i + 1 < out.size()) {
                out[i + 1] = mask_user_value(out[i + 1]);
                ++i;
            }
        } else if ((config_leaf || (password_option != PasswordOption::None && !program_ended)) &&
                   starts_with(w, "-p") && !starts_with(w, "--")) {
            if (w == "-p") {
                if (!config_leaf && password_option != PasswordOption::AttachedOrNext) continue;  // a database client asks for it
                if (i + 1 < out.size()) out[i + 1] = mask;
                ++i;
            } else {
                size_t start = w[2] == '=' ? 3 : 2;
                w = w.substr(0, start) + mask;
            }
        } else if (is_user_option(w)) {
            // "-u user:password" (curl and others), "-U" of a proxy.
            if (i + 1 < out.size()) out[i + 1] = mask_user_value(out[i + 1]);
            ++i;
        } else if (w.size() > 2 && (starts_with(w, "-u") || starts_with(w, "-U"))) {
            w = w.substr(0, 2) + mask_user_value(std::string_view(w).substr(2));
        } else if (!starts_with(w, "-")) {
            if (i > first && password_option == PasswordOption::AttachedOrNext) program_ended = true;
            const size_t eq = w.find('=');
            if (eq != std::string::npos && masked_item(w) && scheme_alone(i, std::string_view(w).substr(eq + 1))) {
                ++i;  // "Authorization=Basic" stays, the credential after it goes
                continue;
            }
            w = mask_word(w);
        }
    }
    return out;
}

}  // namespace vxdiag
