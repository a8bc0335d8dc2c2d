/*
 * Writes Values as JSON text in one of three character modes and checks UTF-8, with small helpers
 * for truth, text form, comparison, path lookup and fast map building. Each public json_* function
 * picks a Chars mode and calls dump, which recurses through maps and lists, hands strings to
 * put_string and leaves other scalars to the library's own writer. put_string and utf8_clean both
 * walk text with utf8_next, so every invalid sequence is handled the same way in output and in
 * cleaning.
 */
#include "common/value.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/io/terminal_text.hpp"
#include "common/json_report.hpp"

namespace vxdiag {
namespace {

// One UTF-8 sequence at s[i]: true with its code point and length when valid;
// false with the number of bytes one replacement stands for (the lead byte and
// the continuation bytes after it).
bool utf8_next(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
    // The caller guarantees i < s.size(). Example: E2 82 AC gives want 3 and cp 0x02, then 0x82,
    // then 0x20AC, with len 3, so it is valid. Leads C0, C1 and F5 to FF are refused at once
    // because they can only start overlong or out-of-range forms.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        len = 1;
        return true;
    }
    size_t want = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        cp = c & 0x07;
    } else {
        len = 1;  // stray continuation byte or invalid lead byte
        return false;
    }
    size_t k = 1;
    // Stopping at a byte that is not a continuation keeps the next lead byte unconsumed. For E2 82
    // 'a', len is 2 and 'a' is decoded on the next call.
    for (; k < want && i + k < s.size(); ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) break;
        cp = (cp << 6) | (cc & 0x3F);
    }
    len = k;
    if (k != want) return false;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    return !((want == 3 && cp < 0x800) || (want == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
             cp > 0x10FFFF);
}

std::string utf8_clean(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    // Each invalid run of len bytes becomes one replacement, or nothing when the replacement is
    // empty. "a\xE2\x82b" gives "a", the replacement, then "b".
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = 0;
        if (utf8_next(s, i, cp, len)) out.append(s.substr(i, len));
        else out.append(replacement);
        i += len;
    }
    return out;
}

// How a string's characters are written: as json_dumps does (non-ASCII as
// it is, or all of it escaped), or for a report a person reads.
enum class Chars { plain, ascii, report };

void put_string(std::string& out, std::string_view s, Chars chars) {
    bool ensure_ascii = chars == Chars::ascii;
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        // A run of printable ASCII needing no escape goes in at once.
        size_t plain = i;
        while (plain < s.size()) {
            auto c = static_cast<unsigned char>(s[plain]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
            ++plain;
        }
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        uint32_t cp = 0;
        size_t len = 0;
        bool valid = utf8_next(s, i, cp, len);
        if (!valid) cp = 0xFFFD;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[16];
                if (cp < 0x20 || (chars == Chars::report && needs_visible_escape(cp))) {
                    if (cp >= 0x10000) {
                        uint32_t v = cp - 0x10000;
                        snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                    } else {
                        snprintf(buf, sizeof buf, "\\u%04x", cp);
                    }
                    out += buf;
                } else if (cp >= 0x80 && ensure_ascii) {
                    if (cp >= 0x10000) {
                        uint32_t v = cp - 0x10000;
                        snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                    } else {
                        snprintf(buf, sizeof buf, "\\u%04x", cp);
                    }
                    out += buf;
                } else if (valid) {
                    out.append(s.data() + i, len);
                } else {
                    out += "\xEF\xBF\xBD";
                }
            }
        }
        i += len;
    }
    out.push_back('"');
}

// With indent < 0, newline does nothing and items are separated by ", ". Otherwise the separator
// is "," and each item starts a line indented by indent*(depth+1) blanks. Example: indent 2 and
// {"a":[1]} give "{\n  \"a\": [\n    1\n  ]\n}". Empty containers always stay "{}" or "[]".
void dump(std::string& out, const Value& v, Chars ascii, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent >= 0) {
            out.push_back('\n');
            out.append(static_cast<size_t>(indent * d), ' ');
        }
    };
    switch (v.type()) {
        case Value::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                newline(depth + 1);
                put_string(out, it.key(), ascii);
                out += ": ";
                dump(out, it.value(), ascii, indent, depth + 1);
            }
            newline(depth);
            out.push_back('}');
            return;
        }
        case Value::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                newline(depth + 1);
                dump(out, item, ascii, indent, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            return;
        }
        case Value::value_t::string:
            put_string(out, v.get_ref<const std::string&>(), ascii);
            return;
        default:
            // Null, booleans and numbers use the library's own text, so number formatting follows
            // nlohmann.
            out += v.dump();
    }
}

}  // namespace

std::string utf8_drop_invalid(std::string_view s) { return utf8_clean(s, ""); }
std::string utf8_replace_invalid(std::string_view s) { return utf8_clean(s, "\xEF\xBF\xBD"); }

std::string json_dumps(const Value& v, bool ensure_ascii, int indent) {
    std::string out;
    dump(out, v, ensure_ascii ? Chars::ascii : Chars::plain, indent, 0);
    return out;
}

std::string json_report_dumps(const Value& v, int indent) {
    std::string out;
    dump(out, v, Chars::report, indent, 0);
    return out;
}

// depth only affects output when indent >= 0: it sets the indentation of inner lines and of the
// closing bracket.
void json_append(std::string& out, const Value& v, bool ensure_ascii, int indent, int depth) {
    dump(out, v, ensure_ascii ? Chars::ascii : Chars::plain, indent, depth);
}

void json_append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    put_string(out, text, ensure_ascii ? Chars::ascii : Chars::plain);
}

void json_report_append(std::string& out, const Value& v, int indent, int depth) {
    dump(out, v, Chars::report, indent, depth);
}

void json_report_append_string(std::string& out, std::string_view text) { put_string(out, text, Chars::report); }

// Types not listed, such as binary, count as true.
bool value_truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case Value::value_t::number_float: return v.get<double>() != 0.0;
        case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string value_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return json_dumps(v);
}

// Letters are lowered before trimming, so "  No\n" becomes "no", which is false. A blank-only or
// empty text is false. Any other text, such as "2" or "nope", is true.
bool text_to_bool(std::string_view text) {
    std::string t;
    for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Surrounding blanks do not change the meaning.
    auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
    return !(t == "false" || t == "0" || t == "no" || t == "off");
}

// An empty container equals only another empty container, so null vs {} is false. Non-container
// pairs and mixed kinds fall through to the library's ==.
bool same_content(const Value& a, const Value& b) {
    bool a_empty = (a.is_object() || a.is_array()) && a.empty();
    bool b_empty = (b.is_object() || b.is_array()) && b.empty();
    if (a_empty || b_empty) return a_empty && b_empty;
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        // Key order is ignored because each key is looked up in b, and the size check rules out
        // extra keys in b.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_content(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_content(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// An empty path returns &v itself. The pointer refers into v and is valid only while v is not
// changed.
const Value* find_path(const Value& v, std::initializer_list<const char*> path) {
    const Value* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

void append_member(Value& object, std::string key, Value value) {
    // A non-map value, null included, is replaced by an empty map first, so its old content is
    // lost.
    if (!object.is_object()) object = Value::object();
    // The ordered map stores its members as a vector of pairs. Appending to that vector directly
    // skips the linear key search that operator[] or emplace would make.
    auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(object.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

}  // namespace vxdiag
