#include "handler/agent/tui/widgets/tool_call_message.hpp"
#include "handler/agent/tui/widgets/tool_call_conversion.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/tool/secret_mask.hpp"
#include "common/termui/app.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/safety/unicode_security.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/tool_renderers.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;
using termui::Line;
using termui::Span;
using termui::Style;
using termui::StyleRules;

// ---- Literal reader -------------------------------------------------------------

namespace {

// A recursive-descent reader over a string_view it does not own, so the text must outlive it. No
// branch restores pos_ on failure; any nullopt aborts the whole read.
class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : s_(text) {}

    // Succeeds only when one value spans the whole text apart from surrounding blanks. "[1] x"
    // fails because pos_ stops before "x".
    std::optional<Value> read() {
        skip_blanks();
        auto v = value(0);
        if (!v) return std::nullopt;
        skip_blanks();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // value() rejects depth > 200, so at most 201 nested levels are read. Input such as 300
    // opening brackets fails instead of recursing without bound.
    static constexpr int kMaxDepth = 200;

    // Skips only space, tab, LF and CR. Form feed and vertical tab count as blanks in kBlanks but
    // not here.
    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Skips blanks first and consumes `c` only on a match, so callers can try one character after
    // another.
    bool eat(char c) {
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
        return false;
    }
    // Matches a keyword only at a word boundary: "Trueish" is not read as true with leftovers. It
    // does not skip blanks; value() has already done so.
    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        size_t end = pos_ + w.size();
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        pos_ = end;
        return true;
    }

    // Dispatches on the first character. Anything that is not a bracket, brace, quote or keyword
    // goes to number(), which rejects bare identifiers.
    std::optional<Value> value(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        skip_blanks();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        // Lists and tuples both become arrays, so "(1, 2)" and "[1, 2]" read the same.
        if (c == '[') return sequence(']', depth);
        if (c == '(') return sequence(')', depth);
        if (c == '{') return mapping(depth);
        if (c == '\'' || c == '"') return text();
        if (word("True") || word("true")) return Value(true);
        if (word("False") || word("false")) return Value(false);
        if (word("None") || word("null")) return Value(nullptr);
        return number();
    }

    // Entered on the opening bracket, which ++pos_ skips. After each ',' the loop first tries the
    // closer, so a trailing comma as in "[1, 2,]" is accepted. "[1 2]" fails because neither ','
    // nor the closer follows 1.
    std::optional<Value> sequence(char close, int depth) {
        ++pos_;
        Value out = Value::array();
        while (true) {
            if (eat(close)) return out;
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            out.push_back(std::move(*item));
            if (eat(',')) continue;
            if (eat(close)) return out;
            return std::nullopt;
        }
    }

    // Keys may be any value. A key that is not a text is stored under its value_repr, so {1: 'a'}
    // gets the repr of 1 as its key. A repeated key overwrites the earlier entry.
    std::optional<Value> mapping(int depth) {
        ++pos_;
        Value out = Value::object();
        while (true) {
            if (eat('}')) return out;
            auto key = value(depth + 1);
            if (!key || !eat(':')) return std::nullopt;
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            out[key->is_string() ? key->get<std::string>() : value_repr(*key)] = std::move(*item);
            if (eat(',')) continue;
            if (eat('}')) return out;
            return std::nullopt;
        }
    }

    // Encodes a code point as 1 to 4 UTF-8 bytes; for example, 0xE9 gives 0xC3 0xA9. A lone
    // surrogate value is encoded as given.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly `digits` hex digits and advances pos_ only when all of them are valid. Eight
    // digits still fit in uint32_t.
    std::optional<uint32_t> hex(size_t digits) {
        if (pos_ + digits > s_.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < digits; ++i) {
            char c = s_[pos_ + i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        pos_ += digits;
        return v;
    }

    // Either quote character opens a text, and the other kind inside it is an ordinary character.
    // Reaching the end without the closing quote gives nullopt.
    std::optional<Value> text() {
        const char quote = s_[pos_++];
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == quote) return Value(std::move(out));
            // An unescaped line feed ends the read with failure, as in a one-line string literal.
            // A backslash followed by a line feed is dropped as a continuation.
            if (c == '\n') return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case 'a': out += '\a'; break;
                case '0': out += '\0'; break;
                case '/': out += '/'; break;
                case '\\': case '\'': case '"': out += e; break;
                case '\n': break;  // a continued line
                case 'x': case 'u': case 'U': {
                    auto cp = hex(e == 'x' ? 2 : e == 'u' ? 4 : 8);
                    if (!cp || *cp > 0x10FFFF) return std::nullopt;
                    // A JSON surrogate pair.
                    if (e == 'u' && *cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                        size_t back = pos_;
                        pos_ += 2;
                        auto low = hex(4);
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                            break;
                        }
                        pos_ = back;
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default: out += '\\', out += e;  // kept as written
            }
        }
        return std::nullopt;
    }

    // Accepts an optional sign, digits, an optional fraction and an optional exponent; the text is
    // converted only after the whole span is known.
    std::optional<Value> number() {
        size_t begin = pos_;
        if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        bool real = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            real = true;
            ++pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        // Fails when there are no digits at all, as in "-" or "." alone. ".5" and "5." both pass
        // this check.
        if (pos_ == digits || (pos_ == digits + 1 && real)) return std::nullopt;
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            real = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
            size_t exp = pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            // An exponent needs digits: "1e" and "1e+" fail.
            if (pos_ == exp) return std::nullopt;
        }
        std::string num(s_.substr(begin, pos_ - begin));
        if (num[0] == '+') num.erase(0, 1);
        try {
            // Texts without a fraction or exponent become integers. One beyond the long long range
            // makes stoll throw, and the read fails instead of becoming a double.
            if (!real) {
                size_t used = 0;
                long long v = std::stoll(num, &used);
                if (used == num.size()) return Value(v);
            }
            // Reals go through stod. An overflow such as "1e999" throws and ends as nullopt.
            return Value(std::stod(num));
        } catch (const std::exception&) {
            return std::nullopt;  // out of range
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

// Public entry point. Each call uses a fresh reader, so no position carries over between texts.
std::optional<Value> read_literal(std::string_view text) { return LiteralReader(text).read(); }

// ---- Text helpers -------------------------------------------------------------------

namespace {

// Blank set for trim and rtrim. It is wider than the reader's skip_blanks.
constexpr const char* kBlanks = " \t\r\n\f\v";

// An all-blank or empty input gives an empty view.
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string_view rtrim(std::string_view s) {
    size_t e = s.find_last_not_of(kBlanks);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts as
// 1.
size_t codepoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `n` code points of `s`.
std::string_view head_codepoints(std::string_view s, size_t n) {
    // Cuts just before the lead byte of code point n + 1, so a multi-byte character is never
    // split. n = 0 gives an empty view; a shorter text is returned whole.
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

// Line feeds in `s`. Counted in fixed blocks of 64 bytes, which the
// compiler turns into vector instructions: outputs of millions of short
// lines are counted at memory speed (a search per line is not).
size_t count_newlines(std::string_view s) {
    // The per-block counter is an unsigned char; it holds at most 64, so it cannot wrap. The tail
    // loop handles the last 0 to 63 bytes.
    size_t n = 0, i = 0;
    const char* p = s.data();
    for (; i + 64 <= s.size(); i += 64) {
        unsigned char block = 0;
        for (int k = 0; k < 64; ++k) block += p[i + k] == '\n';
        n += block;
    }
    for (; i < s.size(); ++i) n += p[i] == '\n';
    return n;
}

// More than `limit` lines, looking no further than the line after them.
bool more_lines_than(std::string_view s, size_t limit) {
    // True once `limit` line feeds are found, without scanning the rest. With limit 3,
    // "a\nb\nc\nd" is true and "a\nb\nc" is false. A trailing line feed counts, so "a\nb\nc\n" is
    // also true, and limit 0 is always true.
    size_t pos = 0;
    for (size_t breaks = 0; breaks < limit; ++breaks) {
        pos = s.find('\n', pos);
        if (pos == std::string_view::npos) return false;
        ++pos;
    }
    return true;
}

// Lines split at line feeds (a carriage return before one dropped).
struct LineScan {
    std::vector<std::string_view> head;  // the first `limit` lines
    size_t total = 0;                    // all lines (0 for empty text)
};
// Example with limit 4 on "1\n2\n3\n4\n5\n6": head holds "1" to "4" and total is 6. A trailing
// line feed yields a final empty line, so "a\n" gives two lines.
LineScan scan_lines(std::string_view text, size_t limit) {
    LineScan out;
    if (text.empty()) return out;
    size_t start = 0;
    // Callers pass static_cast<size_t>(-1) for no limit; the loop then ends only at the last line.
    while (out.head.size() < limit) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.head.push_back(line);
        if (nl == std::string_view::npos) {
            out.total = out.head.size();
            return out;
        }
        start = nl + 1;
    }
    // The lines after the head are counted, not stored: the line feeds in the rest plus one for
    // its last line. In the example above, "5\n6" adds 1 + 1.
    out.total = out.head.size() + count_newlines(text.substr(start)) + 1;
    return out;
}

Style dim() {
    Style s;
    s.attrs = termui::kDim;
    return s;
}
Style bold() {
    Style s;
    s.attrs = termui::kBold;
    return s;
}
// The colour text comes from the theme and goes through hex(). `attrs` is added as given.
Style fg(const std::string& color, uint16_t attrs = 0) {
    Style s;
    s.fg = hex(color);
    s.attrs = attrs;
    return s;
}

Line plain_line(std::string_view text) { return Line{{std::string(text), {}}}; }

// The text form of a value: texts as they are, anything else as a literal.
std::string text_form(const Value& v) { return v.is_string() ? v.get<std::string>() : value_repr(v); }

// Builds the truncation notes, such as more(6, " more lines") giving "6 more lines".
std::string more(size_t n, std::string_view what) { return std::to_string(n) + std::string(what); }

// Shared by most formatters: the first 4 lines in preview mode.
FormattedOutput line_formatter(std::string_view text, bool preview, bool dim_command = false) {
    // In preview only the first 4 lines are kept, and the remainder goes into the truncation note.
    // Ten lines show 4 plus "6 more lines".
    FormattedOutput out;
    LineScan scan = scan_lines(text, preview ? 4 : static_cast<size_t>(-1));
    for (size_t i = 0; i < scan.head.size(); ++i) {
        std::string_view l = scan.head[i];
        // Dims the first line when it starts with "$ ". That is the command set_error puts before
        // a shell error.
        if (i == 0 && dim_command && l.substr(0, 2) == "$ ") out.content.push_back(Line{{std::string(l), dim()}});
        else out.content.push_back(plain_line(l));
    }
    if (preview && scan.total > scan.head.size()) out.truncation = more(scan.total - scan.head.size(), " more lines");
    return out;
}

// Many lines are cut by line; otherwise a long text is cut by code points. The cut head is then
// laid out without a line limit, so all of its lines show.
FormattedOutput generic_formatter(std::string_view text, bool preview) {
    if (preview) {
        if (more_lines_than(text, ToolCallMessage::PREVIEW_LINES))
            return line_formatter(text, true);
        size_t chars = codepoints(text);
        if (chars > ToolCallMessage::PREVIEW_CHARS) {
            FormattedOutput out = line_formatter(head_codepoints(text, ToolCallMessage::PREVIEW_CHARS), false);
            // The note counts the code points left out. For example, with PREVIEW_CHARS at 500 and
            // a 700-character text it reads "200 more chars".
            out.truncation = more(chars - ToolCallMessage::PREVIEW_CHARS, " more chars");
            return out;
        }
    }
    return line_formatter(text, false);
}

// The last component of a path ("src/" gives "src").
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The suffix of a file name: from its last dot, unless the name starts with it.
std::string_view suffix_of(std::string_view name) {
    // ".bashrc" and "name." give no suffix; "a.tar.gz" gives ".gz".
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

// Expects a list literal. Otherwise the whole text becomes one unstyled line. Preview shows 5
// entries, with "N more" for the rest.
FormattedOutput directory_formatter(std::string_view text, bool preview, const OutputPalette& p) {
    auto list = read_literal(text);
    if (!list || !list->is_array()) return {{plain_line(text)}, std::nullopt};
    FormattedOutput out;
    const size_t shown = preview ? std::min<size_t>(5, list->size()) : list->size();
    for (size_t i = 0; i < shown; ++i) {
        std::string entry = text_form((*list)[i]);
        std::string name(last_component(entry));
        std::string_view suffix = suffix_of(name);
        Style style;
        // Entries are coloured by suffix, with theme colours or indexed palette colours in ANSI
        // themes. A name without a suffix is drawn as a directory and gets a "/".
        if (suffix == ".py" || suffix == ".pyx") {
            style.fg = p.ansi ? termui::Color::indexed(4) : hex(p.colors.primary());
        } else if (suffix == ".yml" || suffix == ".json" || suffix == ".toml" || suffix == ".yaml") {
            style.fg = p.ansi ? termui::Color::indexed(3) : hex(p.colors.warning());
        } else if (suffix.empty()) {
            style.fg = p.ansi ? termui::Color::indexed(2) : hex(p.colors.success());
            name += "/";
        }
        out.content.push_back(Line{{"    ", {}}, {name, style}});
    }
    if (preview && list->size() > shown) out.truncation = more(list->size() - shown, " more");
    return out;
}

// An entry is either a map with a text "path" or a plain value. An absolute path inside the
// working directory is shown relative to it: with cwd /w, "/w/src/a.c" gives "src/a.c". Paths
// outside the directory, the directory itself and relative paths all fall back to their last
// component.
std::string search_entry(const Value& v, const fs::path& cwd) {
    std::string path = v.is_object() && v.contains("path") && v["path"].is_string() ? v["path"].get<std::string>()
                                                                                     : text_form(v);
    if (!path.empty() && path[0] == '/' && !cwd.empty()) {
        fs::path rel = fs::path(path).lexically_relative(cwd);
        std::string r = rel.generic_string();
        if (!rel.empty() && r != "." && r.rfind("..", 0) != 0) return r;
    }
    return std::string(last_component(path));
}

FormattedOutput search_formatter(std::string_view text, bool preview) {
    FormattedOutput out;
    auto list = read_literal(text);
    if (list && list->is_array()) {
        fs::path cwd;
        std::error_code ec;
        // The error_code overload reports a failure without throwing. cwd then stays empty, and
        // every entry shows only its last component.
        cwd = fs::current_path(ec);
        const size_t shown = preview ? std::min<size_t>(5, list->size()) : list->size();
        for (size_t i = 0; i < shown; ++i) out.content.push_back(plain_line("    " + search_entry((*list)[i], cwd)));
        if (preview && list->size() > shown) out.truncation = more(list->size() - shown, " more files");
        return out;
    }
    // A search result that is not a list is shown as trimmed lines with blank lines dropped. Blank
    // lines still count toward the 5 scanned lines and toward the "more" total.
    LineScan scan = scan_lines(text, preview ? 5 : static_cast<size_t>(-1));
    for (std::string_view l : scan.head)
        if (!trim(l).empty()) out.content.push_back(plain_line("    " + std::string(trim(l))));
    if (preview && scan.total > scan.head.size()) out.truncation = more(scan.total - scan.head.size(), " more");
    return out;
}

// A missing status, or an item that is not a map, counts as "pending".
std::string todo_status(const Value& item) {
    if (item.is_object() && item.contains("status")) return text_form(item["status"]);
    return "pending";
}

Line todo_line(const Value& item, const OutputPalette& p) {
    std::string text = item.is_object() && item.contains("content") ? text_form(item["content"]) : text_form(item);
    if (codepoints(text) > ToolCallMessage::MAX_TODO_CONTENT_LEN)
        text = std::string(head_codepoints(text, ToolCallMessage::MAX_TODO_CONTENT_LEN - 3)) + "...";
    const std::string status = todo_status(item);
    const Glyphs& g = p.g();
    if (status == "completed")
        return Line{{"    ", {}}, {g.checkmark + " done", fg(p.colors.success())}, {"   " + text, dim()}};
    if (status == "in_progress")
        return Line{{"    ", {}}, {g.circle_filled + " active", fg(p.colors.warning())}, {" " + text, {}}};
    return Line{{"    ", {}}, {g.circle_empty + " todo", dim()}, {"   " + text, {}}};
}

FormattedOutput todo_formatter(std::string_view text, bool preview, const OutputPalette& p) {
    auto items = read_todo_items(text);
    if (!items) return {{plain_line(text)}, std::nullopt};
    FormattedOutput out;
    if (items->empty()) {
        out.content.push_back(Line{{"    No todos", dim()}});
        return out;
    }
    size_t completed = 0, active = 0;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        std::string s = todo_status(item);
        completed += s == "completed";
        active += s == "in_progress";
    }
    const size_t pending = items->size() - completed - active;
    Line stats;
    auto part = [&](size_t n, std::string_view label, Style style) {
        if (!n) return;
        if (!stats.empty()) stats.push_back({" | ", dim()});
        stats.push_back({std::to_string(n) + std::string(label), style});
    };
    // The stats are joined by " | " in the order active, pending, done, leaving out zeros. Two
    // active and three done give "2 active | 3 done".
    part(active, " active", fg(p.colors.warning()));
    part(pending, " pending", dim());
    part(completed, " done", fg(p.colors.success()));
    if (!stats.empty()) {
        stats.insert(stats.begin(), Span{"    ", {}});
        out.content.push_back(std::move(stats));
        out.content.push_back(Line{});
    }
    // Preview shows the first 4 items after the stats line and a blank line.
    const size_t shown = preview ? std::min<size_t>(4, items->size()) : items->size();
    for (size_t i = 0; i < shown; ++i) out.content.push_back(todo_line((*items)[i], p));
    if (preview && items->size() > shown) out.truncation = more(items->size() - shown, " more");
    return out;
}

// Output starting with '{' is tried as JSON first. If that fails, the literal reader runs.
// Anything that is not a map falls back to plain lines.
FormattedOutput web_formatter(std::string_view text, bool preview) {
    std::optional<Value> data;
    if (!text.empty() && text[0] == '{') {
        try {
            data = Value::parse(text);
        } catch (const std::exception&) {
            data = std::nullopt;
        }
    }
    // A map printed in the literal form starts with a brace too.
    if (!data) data = read_literal(text);
    if (!data || !data->is_object()) return line_formatter(text, preview);
    const Value& map = *data;
    // A "results" list is shown as title (bold) and URL (dim) pairs, 3 in preview. A missing title
    // or URL leaves an empty span.
    if (map.contains("results") && map["results"].is_array()) {
        const Value& results = map["results"];
        FormattedOutput out;
        if (results.empty()) {
            out.content.push_back(Line{{"No results", dim()}});
            return out;
        }
        const size_t shown = preview ? std::min<size_t>(3, results.size()) : results.size();
        for (size_t i = 0; i < shown; ++i) {
            const Value& r = results[i];
            if (!r.is_object()) {
                // Entries that are no maps are shown as their text form.
                out.content.push_back(plain_line("  " + text_form(r)));
                continue;
            }
            out.content.push_back(Line{{"  ", {}}, {r.contains("title") ? text_form(r["title"]) : "", bold()}});
            out.content.push_back(Line{{"  ", {}}, {r.contains("url") ? text_form(r["url"]) : "", dim()}});
        }
        if (preview && results.size() > shown) out.truncation = more(results.size() - shown, " more results");
        return out;
    }
    // Page content is shown as lines under the usual 4-line preview rule.
    if (map.contains("markdown_content")) {
        std::string md = text_form(map["markdown_content"]);
        return line_formatter(md, preview);
    }
    // Any other map is shown as "key: value" lines, 3 in preview. Each value is cut to
    // MAX_WEB_CONTENT_LEN code points plus "...".
    FormattedOutput out;
    const size_t shown = preview ? std::min<size_t>(3, map.size()) : map.size();
    size_t i = 0;
    for (const auto& [key, value] : map.items()) {
        // i counts the entries visited, so the loop stops after `shown` of them, in the map's item
        // order.
        if (i++ >= shown) break;
        std::string v = text_form(value);
        if (preview && codepoints(v) > ToolCallMessage::MAX_WEB_CONTENT_LEN)
            v = std::string(head_codepoints(v, ToolCallMessage::MAX_WEB_CONTENT_LEN)) + "...";
        out.content.push_back(plain_line("  " + key + ": " + v));
    }
    if (preview && map.size() > shown) out.truncation = more(map.size() - shown, " more");
    return out;
}

// Only the first line gets the output glyph and a blank. The following lines get two blanks.
void add_output_prefix(std::vector<Line>& lines, const Glyphs& g) {
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i].insert(lines[i].begin(), Span{i == 0 ? g.output_prefix + " " : "  ", {}});
}

}  // namespace

std::optional<Value> read_todo_items(std::string_view output) {
    // Line feeds become blanks so that a quoted text spanning lines, which the reader rejects, can
    // still be read.
    std::string flat(output);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // Reads the span from the first "[{" to the last "}]", so a list inside surrounding words is
    // found. Without such a span, the original output is read as it is.
    size_t open = flat.find("[{");
    size_t close = flat.rfind("}]");
    std::optional<Value> items;
    if (open != std::string::npos && close != std::string::npos && close > open) {
        items = read_literal(std::string_view(flat).substr(open, close + 2 - open));
    } else {
        items = read_literal(output);
    }
    // A literal that is not a list gives none, so callers show the raw text.
    if (!items || !items->is_array()) return std::nullopt;
    return items;
}

FormattedOutput format_tool_output(std::string_view tool_name, std::string_view output, bool preview,
                                   const OutputPalette& palette) {
    // The output is trimmed before dispatch. An all-blank output gives an empty result with no
    // truncation.
    std::string_view text = trim(output);
    if (text.empty()) return {};
    // The formatter is chosen by exact tool name. Unknown tools get generic_formatter's
    // line-or-character preview.
    if (tool_name == "write_todos") return todo_formatter(text, preview, palette);
    if (tool_name == "ls") return directory_formatter(text, preview, palette);
    if (tool_name == "grep" || tool_name == "glob") return search_formatter(text, preview);
    if (tool_name == "shell" || tool_name == "bash" || tool_name == "execute") return line_formatter(text, preview, true);
    if (tool_name == "web_search" || tool_name == "fetch_url") return web_formatter(text, preview);
    if (tool_name == "read_file" || tool_name == "write_file" || tool_name == "edit_file" || tool_name == "task")
        return line_formatter(text, preview);
    return generic_formatter(text, preview);
}

OutputView build_output_view(std::string_view tool_name, std::string_view output, bool expanded,
                             const OutputPalette& palette) {
    OutputView view;
    std::string_view stripped = trim(output);
    const Glyphs& g = palette.g();
    Style dim_italic;
    dim_italic.attrs = termui::kDim | termui::kItalic;
    // Expanded output always goes to the Full area with every line and a collapse hint.
    if (expanded) {
        view.area = OutputView::Area::Full;
        view.lines = format_tool_output(tool_name, output, false, palette).content;
        add_output_prefix(view.lines, g);
        view.hint = Line{{"click or Ctrl+O to collapse", dim_italic}};
        return view;
    }
    // An empty output returns the default view, which has no lines and no hint.
    if (stripped.empty()) return view;
    // Output counts as long when it has more than PREVIEW_LINES lines or more than PREVIEW_CHARS
    // code points. Only long output is formatted in preview mode.
    const bool long_output = more_lines_than(stripped, ToolCallMessage::PREVIEW_LINES) ||
                             codepoints(stripped) > ToolCallMessage::PREVIEW_CHARS;
    view.area = OutputView::Area::Preview;
    if (long_output) {
        FormattedOutput f = format_tool_output(tool_name, output, true, palette);
        view.lines = std::move(f.content);
        // The hint carries the formatter's "N more ..." note when there is one. A long output
        // whose formatter dropped nothing gets the plain expand hint.
        if (f.truncation)
            view.hint = Line{{g.ellipsis + " " + *f.truncation + " \u2014 click or Ctrl+O to expand", dim()}};
        else
            view.hint = Line{{"click or Ctrl+O to expand", dim_italic}};
    } else {
        // Short output is shown whole in the Preview area, with no hint.
        view.lines = format_tool_output(tool_name, stripped, false, palette).content;
    }
    add_output_prefix(view.lines, g);
    return view;
}

// ---- The widget ------------------------------------------------------------------------

namespace {

// One callback shared by every ToolCallMessage in the process. It is empty until
// set_timestamp_toast is called, so the click handler tests it before calling.
std::function<void(termui::Widget&)>& timestamp_toast() {
    static std::function<void(termui::Widget&)> show;
    return show;
}

bool is_shell_tool(std::string_view name) { return name == "bash" || name == "shell" || name == "execute"; }

// Displayed text from a tool argument: hidden characters removed, and said so.
std::string shown_text(const std::string& text) {
    std::string clean = strip_dangerous_unicode(text);
    return clean == text ? clean : clean + std::string(HIDDEN_CHARS_MARKER);
}

}  // namespace

// An output area whose lines follow the theme: set from a view, rebuilt from
// the owner's state when the theme changes.
class ToolCallMessage::OutputArea : public ThemedText {
    TERMUI_WIDGET_TYPE(ToolCallOutput, ThemedText)

public:
    OutputArea(const ToolCallMessage* owner, OutputView::Area area, Props props)
        : ThemedText({}, std::move(props)), owner_(owner), area_(area) {}

    void show(std::vector<Line> lines) {
        ready_ = std::move(lines);
        rebuild();
    }

protected:
    // Lines handed over by show() are used once and then cleared. Later rebuilds, such as on a
    // theme change, recompute from the owner's state. An area returns lines only when the
    // recomputed view targets it, so the other area stays empty.
    std::vector<Line> build(const ThemeColors& colors, bool ansi) override {
        if (ready_) return std::exchange(ready_, std::nullopt).value();
        // A hidden area, or an owner without output, draws nothing.
        if (!visible() || owner_->output_.empty()) return {};
        OutputPalette p{colors, ansi, owner_->glyphs_};
        OutputView view = build_output_view(owner_->tool_name_, owner_->output_, owner_->expanded_, p);
        return view.area == area_ ? std::move(view.lines) : std::vector<Line>{};
    }

private:
    // The owning ToolCallMessage, which mounts this area as its child.
    const ToolCallMessage* owner_;
    OutputView::Area area_;
    // Set by show() for the next build only. None means build from the owner's state.
    std::optional<std::vector<Line>> ready_;
};

// The tools whose header line already shows their arguments. The constructor skips the inline
// "(key=value, ...)" line for them.
const std::vector<std::string_view>& ToolCallMessage::tools_with_header_info() {
    static const std::vector<std::string_view> tools = {"ls",        "glob",       "grep",       "task",
                                                        "shell",     "execute",    "edit_file",  "fetch_url",
                                                        "read_file", "web_search", "write_file", "write_todos"};
    return tools;
}

void ToolCallMessage::set_timestamp_toast(std::function<void(termui::Widget&)> show) {
    timestamp_toast() = std::move(show);
}

// Example: "ok\n[Command succeeded with exit code 0]\n" gives "ok". Trailing blanks after the
// trailer are ignored, and one LF or CRLF just before it is removed too. Other results are
// returned unchanged.
std::string_view ToolCallMessage::without_success_trailer(std::string_view result) {
    static constexpr std::string_view kTrailer = "[Command succeeded with exit code 0]";
    std::string_view body = rtrim(result);
    if (body.size() < kTrailer.size() || body.substr(body.size() - kTrailer.size()) != kTrailer) return result;
    size_t cut = body.size() - kTrailer.size();
    if (cut > 0 && result[cut - 1] == '\n') --cut;
    if (cut > 0 && result[cut - 1] == '\r') --cut;
    return result.substr(0, cut);
}

std::string ToolCallMessage::strip_success_trailer(std::string result) {
    // Resizing keeps the right text because the view is always a prefix of `result`.
    result.resize(without_success_trailer(result).size());
    return result;
}

// Arguments that are not a map are replaced by an empty map. The header and the argument line use
// a masked copy, while args_ holds the arguments as given.
ToolCallMessage::ToolCallMessage(std::string tool_name, Value args, const Glyphs* glyphs, Props props)
    : termui::Vertical(std::move(props)), tool_name_(std::move(tool_name)),
      args_(args.is_object() ? std::move(args) : Value::object()), glyphs_(glyphs), spinner_(glyphs) {
    const Value masked = mask_sensitive_args(args_);
    auto* header = mount(std::make_unique<termui::Static>(format_tool_display(tool_name_, masked),
                                                          Props{.classes = "tool-header"}));
    header->set_wrap(true);
    // A task's description is cut to 120 code points with trailing blanks dropped, and "..." is
    // added when it was longer.
    if (tool_name_ == "task") {
        auto it = masked.find("description");
        if (it != masked.end() && !it->is_null()) {
            std::string desc = text_form(*it);
            if (!trim(desc).empty()) {
                std::string shown(rtrim(head_codepoints(desc, 120)));
                if (codepoints(desc) > 120) shown += "...";
                mount(std::make_unique<termui::Static>(shown_text(shown), Props{.classes = "tool-task-desc"}));
            }
        }
    } else {
        const auto& quiet = tools_with_header_info();
        // With k = MAX_INLINE_ARGS, entry k + 1 adds ", ..." and ends the list. Each value shows
        // at most MAX_INLINE_ARG_CHARS of its repr.
        if (std::find(quiet.begin(), quiet.end(), tool_name_) == quiet.end() && !masked.empty()) {
            std::string line = "(";
            size_t i = 0;
            for (const auto& [key, value] : masked.items()) {
                if (i == MAX_INLINE_ARGS) {
                    line += ", ...";
                    break;
                }
                if (i++) line += ", ";
                // A value is shown by its head: a call with a huge argument
                // (thousands of choices) stays one short line.
                bool cut = false;
                line += shown_text(key) + "=" + shown_text(repr_head(value, MAX_INLINE_ARG_CHARS, &cut));
                // glyphs_ may be null; the process's glyph set is used then.
                if (cut) line += (glyphs_ ? *glyphs_ : get_glyphs()).ellipsis;
            }
            mount(std::make_unique<termui::Static>(line + ")", Props{.classes = "tool-args"}));
        }
    }
    // The children follow in order: header, description or arguments, status, preview, full output
    // and hint. The last four stay hidden until a state shows them.
    status_line_ = mount(std::make_unique<termui::Static>(std::string{}, Props{.id = "status", .classes = "tool-status"}));
    status_line_->set_visible(false);
    preview_ = mount(std::make_unique<OutputArea>(this, OutputView::Area::Preview, Props{.id = "output-preview"}));
    full_ = mount(std::make_unique<OutputArea>(this, OutputView::Area::Full, Props{.id = "output-full"}));
    hint_ = mount(std::make_unique<termui::Static>(std::string{}, Props{.id = "output-hint"}));
    preview_->set_visible(false);
    full_->set_visible(false);
    hint_->set_visible(false);

    // The click is stopped so it does not reach parent widgets. It toggles the output when there
    // is some; otherwise it shows the timestamp toast if one is registered.
    on<termui::Click>([this](termui::Click& click) {
        click.stop();
        if (has_output()) toggle_output();
        else if (timestamp_toast()) timestamp_toast()(*this);
    });
}

std::unique_ptr<ToolCallMessage> ToolCallMessage::from_record(const transcript::MessageData& record,
                                                              const Glyphs* glyphs) {
    // A missing or empty tool name becomes "unknown". The widget gets the record's id, so
    // sync_record can update that record later.
    std::string name = record.tool_name && !record.tool_name->empty() ? *record.tool_name : "unknown";
    auto w = std::make_unique<ToolCallMessage>(std::move(name), record.tool_args.value_or(Value::object()), glyphs,
                                               Props{.id = record.id});
    std::optional<std::string> status;
    if (record.tool_status) status = std::string(transcript::tool_status_value(*record.tool_status));
    // The stored status, output and expanded flag are applied on mount, not here.
    w->set_deferred_state(status, record.tool_output, record.tool_expanded);
    return w;
}

void ToolCallMessage::set_deferred_state(std::optional<std::string> status, std::optional<std::string> output,
                                         bool expanded) {
    deferred_status_ = std::move(status);
    deferred_output_ = std::move(output);
    deferred_expanded_ = expanded;
}

void ToolCallMessage::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    using termui::BorderKind;
    sheet.add_default("ToolCallMessage", StyleRules()
                                             .height(termui::kAuto)
                                             .padding({0, 1})
                                             .margin({0, 0, 1, 0})
                                             .background("transparent")
                                             .border_left(BorderKind::Wide, "$tool"));
    sheet.add_default("ToolCallMessage:hover", StyleRules().border_left(BorderKind::Wide, "$tool-hover"));
    sheet.add_default("ToolCallMessage.-ascii", StyleRules().border_left(BorderKind::Ascii, "$panel"));
    sheet.add_default("ToolCallMessage.-ascii:hover", StyleRules().border_left(BorderKind::Ascii, "$secondary"));
    sheet.add_default("ToolCallMessage .tool-header", StyleRules().color("$tool").bold());
    sheet.add_default("ToolCallMessage .tool-task-desc",
                      StyleRules().color("$text-muted").dim().italic().margin({0, 0, 0, 3}));
    sheet.add_default("ToolCallMessage .tool-args", StyleRules().dim().margin({0, 0, 0, 3}));
    sheet.add_default("ToolCallMessage .tool-status", StyleRules().margin({0, 0, 0, 3}));
    sheet.add_default("ToolCallMessage .tool-status.pending", StyleRules().color("$warning"));
    sheet.add_default("ToolCallMessage .tool-status.success", StyleRules().color("$success"));
    sheet.add_default("ToolCallMessage .tool-status.error", StyleRules().color("$error"));
    sheet.add_default("ToolCallMessage .tool-status.rejected", StyleRules().color("$warning"));
    sheet.add_default("ToolCallMessage #output-hint", StyleRules().color("$text-muted"));
}

OutputPalette ToolCallMessage::palette() const {
    return OutputPalette{get_theme_colors(*this), is_ansi_theme(app()), glyphs_};
}

// The "-ascii" class switches the border rules to the ASCII kind. Deferred record state takes
// precedence over live state.
void ToolCallMessage::on_mount() {
    termui::Vertical::on_mount();
    if (&glyphs() == &ASCII_GLYPHS) add_class("-ascii");
    if (deferred_status_) apply_deferred();
    else show_live_state();
}

void ToolCallMessage::on_unmount() {
    // The node's timers end with it.
    timer_.reset();
    termui::Vertical::on_unmount();
}

// Shows state that was set before the widget was attached, since the set_* methods skip drawing
// while detached.
void ToolCallMessage::show_live_state() {
    // State set before mounting shows now.
    if (status_ == "running") {
        // still_running_ is true only after a restored "running" record. That case shows a fixed
        // frame and starts no timer; otherwise the clock and spinner start now.
        if (still_running_) {
            show_status_line(Line{{spinner_.current_frame() + " Running...", {}}}, "pending");
        } else {
            start_ = app()->loop().now();
            tick();
            timer_ = set_interval(TICK_SECONDS, [this] { tick(); });
        }
    } else if (status_ == "error") {
        show_error_line();
    } else if (status_ == "rejected") {
        show_rejected_line();
    } else if (status_ == "cancelled") {
        show_cancelled_line();
    } else if (status_ == "skipped") {
        show_skipped_line();
    }
    update_output_display();
}

void ToolCallMessage::apply_deferred() {
    // Copies are taken and the deferred fields reset, so the record state is applied only once.
    // Output is kept only for success and error, and an unknown status leaves status_ as it was.
    // Nothing is written back, because the record already holds this state.
    const std::string status = *deferred_status_;
    const std::string output = deferred_output_.value_or("");
    expanded_ = deferred_expanded_;
    deferred_status_.reset();
    deferred_output_.reset();
    if (status == "success") {
        status_ = status;
        output_ = output;
        update_output_display();
    } else if (status == "error") {
        status_ = status;
        output_ = output;
        show_error_line();
        update_output_display();
    } else if (status == "rejected") {
        status_ = status;
        show_rejected_line();
    } else if (status == "cancelled") {
        status_ = status;
        show_cancelled_line();
    } else if (status == "skipped") {
        status_ = status;
        show_skipped_line();
    } else if (status == "running") {
        status_ = status;
        still_running_ = true;
        show_status_line(Line{{spinner_.current_frame() + " Running...", {}}}, "pending");
    }
}

// Does nothing while detached. The state classes are cleared first, so only `cls` colours the
// line. Cancelled and skipped calls use the "rejected" class.
void ToolCallMessage::show_status_line(const Line& line, std::string_view cls) {
    if (!is_attached()) return;
    status_line_->remove_class("pending success error rejected");
    status_line_->add_class(cls);
    status_line_->update(std::vector<Line>{line});
    status_line_->set_visible(true);
}

void ToolCallMessage::hide_status_line() {
    if (!is_attached()) return;
    status_line_->remove_class("pending");
    status_line_->set_visible(false);
}

void ToolCallMessage::show_error_line() { show_status_line(Line{{glyphs().error + " Error", {}}}, "error"); }
void ToolCallMessage::show_rejected_line() { show_status_line(Line{{glyphs().error + " Rejected", {}}}, "rejected"); }
void ToolCallMessage::show_cancelled_line() {
    show_status_line(Line{{glyphs().error + " Cancelled", dim()}}, "rejected");
}
void ToolCallMessage::show_skipped_line() { show_status_line(Line{{"- Skipped", dim()}}, "rejected"); }

// Also clears still_running_, so the next set_running starts a real timer.
void ToolCallMessage::stop_animation() {
    if (timer_) cancel_timer(*timer_);
    timer_.reset();
    still_running_ = false;
}

// Elapsed time is in whole seconds, truncated: 2.9 s shows as 2 s. Ticks after the state leaves
// "running", or after detaching, do nothing.
void ToolCallMessage::tick() {
    if (status_ != "running" || !is_attached()) return;
    const std::string frame = spinner_.next_frame();
    long long secs = 0;
    if (start_) secs = std::chrono::duration_cast<std::chrono::seconds>(app()->loop().now() - *start_).count();
    show_status_line(Line{{frame + " Running... (" + format_duration(static_cast<double>(secs)) + ")", {}}}, "pending");
}

void ToolCallMessage::sync_record() {
    // The record follows the widget, so an entry pruned and rebuilt shows
    // the call's real state.
    if (!is_attached() || id().empty()) return;
    // Entries without an id, or outside a transcript host, have no record to update. An empty
    // output is stored as null.
    TranscriptHost* host = transcript_host(*this);
    if (!host) return;
    Value updates{{"tool_status", status_}, {"tool_expanded", expanded_}};
    updates["tool_output"] = output_.empty() ? Value() : Value(output_);
    try {
        host->message_store().update_message(id(), updates);
    } catch (const std::exception&) {
        // A record of another kind under this id: nothing to keep in step.
    }
}

void ToolCallMessage::set_running() {
    // A second call while already animating is a no-op. A restored "running" entry, with
    // still_running_ set, gets a live timer.
    if (status_ == "running" && !still_running_) return;
    stop_animation();
    status_ = "running";
    sync_record();
    if (!is_attached()) return;  // starts on mount
    start_ = app()->loop().now();
    tick();
    timer_ = set_interval(TICK_SECONDS, [this] { tick(); });
}

void ToolCallMessage::set_success(std::string result) {
    stop_animation();
    status_ = "success";
    output_ = strip_success_trailer(std::move(result));
    // Success shows no status line; only the output area and hint remain.
    hide_status_line();
    update_output_display();
    sync_record();
}

void ToolCallMessage::set_error(const std::string& error) {
    stop_animation();
    status_ = "error";
    std::string command;
    // For shell tools with a non-blank command, the output becomes "$ <masked command>", a blank
    // line, then the error. Its first line is dimmed by line_formatter.
    if (is_shell_tool(tool_name_)) {
        auto it = args_.find("command");
        if (it != args_.end() && it->is_string() && !trim(it->get<std::string>()).empty())
            command = mask_secret_text(it->get<std::string>());
    }
    output_ = command.empty() ? error : "$ " + command + "\n\n" + error;
    show_error_line();
    // Errors are forced open so the whole message shows without a click.
    expanded_ = true;
    update_output_display();
    sync_record();
}

// Rejected, cancelled and skipped calls keep their current output and only change the status line.
void ToolCallMessage::set_rejected() {
    stop_animation();
    status_ = "rejected";
    show_rejected_line();
    sync_record();
}

void ToolCallMessage::set_cancelled() {
    stop_animation();
    status_ = "cancelled";
    show_cancelled_line();
    sync_record();
}

void ToolCallMessage::set_skipped() {
    stop_animation();
    status_ = "skipped";
    show_skipped_line();
    sync_record();
}

void ToolCallMessage::toggle_output() {
    // Without output there is nothing to expand, and the flag stays unchanged.
    if (!has_output()) return;
    expanded_ = !expanded_;
    update_output_display();
    sync_record();
}

void ToolCallMessage::update_output_display() {
    // Nothing is drawn while the output is empty or the widget is detached.
    if (output_.empty() || !is_attached()) return;
    OutputView view = build_output_view(tool_name_, output_, expanded_, palette());
    preview_->set_visible(view.area == OutputView::Area::Preview);
    full_->set_visible(view.area == OutputView::Area::Full);
    OutputArea* target = view.area == OutputView::Area::Full ? full_ : preview_;
    OutputArea* other = target == full_ ? preview_ : full_;
    // The area not in use is emptied and the other gets the view's lines. Area None shows nothing
    // in either area.
    other->show({});
    target->show(view.area == OutputView::Area::None ? std::vector<Line>{} : std::move(view.lines));
    if (view.hint) hint_->update(std::vector<Line>{*view.hint});
    hint_->set_visible(view.hint.has_value());
    // refresh(true) lays the entry out again, because the output height may have changed.
    refresh(true);
}

// These texts come back empty while their part is hidden.
std::string ToolCallMessage::status_text() const { return status_line_->visible() ? status_line_->text() : ""; }
std::string ToolCallMessage::hint_text() const { return hint_->visible() ? hint_->text() : ""; }
std::string ToolCallMessage::output_text() const {
    if (full_->visible()) return full_->text();
    if (preview_->visible()) return preview_->text();
    return "";
}

}  // namespace vxdiag::agent

namespace vxdiag::agent {

// The widget side of the record conversion (tool_call_conversion.hpp).
std::unique_ptr<termui::Widget> make_tool_call_widget(const ToolCallState& state, termui::Widget::Props props) {
    // No glyph set is passed, so the widget uses the process's set. An empty status sets no
    // deferred state, so the widget shows its live state on mount.
    auto w = std::make_unique<ToolCallMessage>(state.tool_name, state.args, nullptr, std::move(props));
    if (!state.status.empty()) w->set_deferred_state(state.status, state.output, state.expanded);
    return w;
}

std::optional<ToolCallState> tool_call_state(const termui::Widget& widget) {
    // Any widget that is not a ToolCallMessage gives none.
    const auto* w = dynamic_cast<const ToolCallMessage*>(&widget);
    if (!w) return std::nullopt;
    return ToolCallState{w->tool_name(), w->args(), w->status(), w->output(), w->expanded()};
}

}  // namespace vxdiag::agent
