#include "common/value.hpp"

#include <algorithm>
#include <cctype>

namespace vxdiag {
namespace {

void put_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c >= 0x80 && ensure_ascii) {
                    // Decode one UTF-8 sequence; invalid bytes are written as U+FFFD.
                    uint32_t cp = 0xFFFD;
                    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
                    if (extra > 0) {
                        uint32_t v = c & (0x3F >> extra);
                        bool ok = true;
                        for (int k = 1; k <= extra; ++k) {
                            if (i + k >= s.size()) { ok = false; break; }
                            unsigned char cc = static_cast<unsigned char>(s[i + k]);
                            if ((cc & 0xC0) != 0x80) { ok = false; break; }
                            v = (v << 6) | (cc & 0x3F);
                        }
                        if (ok) { cp = v; i += extra; }
                    }
                    char buf[16];
                    if (cp >= 0x10000) {
                        cp -= 0x10000;
                        snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
                    } else {
                        snprintf(buf, sizeof buf, "\\u%04x", cp);
                    }
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void dump(std::string& out, const Value& v, bool ascii, int indent, int depth) {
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
            out += v.dump();
    }
}

}  // namespace

std::string json_dumps(const Value& v, bool ensure_ascii, int indent) {
    std::string out;
    dump(out, v, ensure_ascii, indent, 0);
    return out;
}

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

bool text_to_bool(std::string_view text) {
    std::string t;
    for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Surrounding blanks do not change the meaning.
    auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
    return !(t == "false" || t == "0" || t == "no" || t == "off");
}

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

}  // namespace vxdiag
