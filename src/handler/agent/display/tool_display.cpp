/*
 * Turns tool calls and tool results into short display lines. Arguments are masked for secrets
 * first. Each chosen value is then stripped of dangerous Unicode, cut to a per-field limit in code
 * points, and marked when characters were removed. Paths are shortened against the working
 * directory. Tools without a dedicated form, or whose expected argument is missing, fall back to
 * name(key=value, ...).
 */
#include "handler/agent/display/tool_display.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/tool/secret_mask.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

constexpr size_t PATH_MAX_DISPLAY = 60;
// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
// once; malformed input is counted the same way without validation.
size_t codepoints(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `n` code points of `text`.
std::string_view head(std::string_view text, size_t n) {
    // Example: "héllo" with n=2: h opens point 0, the two bytes of é form point 1, and l at byte 3
    // starts the third, so the result is the first three bytes, "hé".
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

// A value as the summaries show it: texts as they are, anything else in the
// notation of the agent's messages.
std::string text_form(const Value& v) { return v.is_string() ? v.get<std::string>() : value_repr(v); }

std::string sanitize(const std::string& text, size_t max_length) {
    std::string clean = strip_dangerous_unicode(text);
    std::string out = truncate_value(clean, max_length);
    // The limit applies to the cleaned text and the marker is added after cutting, so the result
    // can exceed max_length by the ellipsis and the marker.
    if (clean != text) out += HIDDEN_CHARS_MARKER;
    return out;
}

std::string abbreviate_path(const std::string& path) {
    try {
        fs::path p(path);
        size_t parts = 0;
        for (const auto& part : p)
            if (!part.empty()) ++parts;
        // A single component such as "main.cpp" or "/" is returned unchanged.
        if (parts <= 1) return path;
        if (p.is_absolute()) {
            fs::path cwd = fs::current_path();
            fs::path rel = p.lexically_relative(cwd);
            std::string r = rel.string();
            // Empty, "." or ".."-prefixed results lie outside the working directory and are
            // skipped. Example: with cwd /work/proj, /work/proj/src/main.cpp becomes src/main.cpp.
            bool under = !rel.empty() && r != "." && r.rfind("..", 0) != 0;
            if (under && codepoints(r) < codepoints(path) && codepoints(r) <= PATH_MAX_DISPLAY) return r;
        }
        // Otherwise a path up to 60 code points is shown whole, and a longer one shrinks to its
        // file name, or stays whole when there is none.
        if (codepoints(path) <= PATH_MAX_DISPLAY) return path;
        std::string name = p.filename().string();
        return name.empty() ? path : name;
    } catch (const std::exception&) {
        // current_path and the path operations can throw; the fallback is the first 60 code
        // points.
        return std::string(head(path, PATH_MAX_DISPLAY));
    }
}

std::string display_path(const Value& value) {
    std::string raw = text_form(value);
    std::string clean = strip_dangerous_unicode(raw);
    std::string out = abbreviate_path(clean);
    if (clean != raw) out += HIDDEN_CHARS_MARKER;
    return out;
}

const Value* arg(const Value& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    // An explicit null counts as absent, so the caller falls back as if the key were missing.
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<long long> timeout_value(const Value& v) {
    // Only integers and strings StringUtils::parse_int accepts count; a fractional timeout gives
    // nullopt and is not shown.
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_string()) {
        if (auto n = StringUtils::parse_int(v.get<std::string>())) return *n;
    }
    return std::nullopt;
}

std::string generic(std::string_view name, const Value& args) {
    std::string out = std::string(name) + "(";
    bool first = true;
    if (args.is_object()) {
        Value masked = mask_sensitive_args(args);
        for (const auto& [key, value] : masked.items()) {
            if (!first) out += ", ";
            first = false;
            out += sanitize(key, 30) + "=";
            // Keys judged sensitive print as the fixed mask whatever the masked copy holds; keys
            // are cut at 30 and values at 50 code points.
            out += is_sensitive_key(key) ? std::string(StringUtils::FIXED_MASK) : sanitize(text_form(value), 50);
        }
    }
    return out + ")";
}

std::string compact_json(const Value& v) {
    try {
        return v.dump();
    } catch (const std::exception&) {
        // When the strict dump throws, for example on text that is not valid UTF-8, the retry
        // replaces the bad bytes instead of throwing.
        return v.dump(-1, ' ', false, Value::error_handler_t::replace);
    }
}

std::string content_block(const Value& block) {
    auto type = block.find("type");
    auto b64 = block.find("base64");
    if (type != block.end() && type->is_string() && b64 != block.end() && b64->is_string()) {
        std::string t = type->get<std::string>();
        const char* label = t == "image" ? "Image" : t == "video" ? "Video" : t == "file" ? "File" : nullptr;
        if (label) {
            std::string mime = t;
            auto m = block.find("mime_type");
            if (m != block.end() && m->is_string()) mime = m->get<std::string>();
            // Four base64 characters carry three bytes and the division truncates: 4096 characters
            // give 3072 bytes, shown as ~3KB, and under 1366 characters shows ~0KB.
            size_t kb = b64->get<std::string>().size() * 3 / 4 / 1024;
            return fmt::format("[{}: {}, ~{}KB]", label, mime, kb);
        }
    }
    return compact_json(block);
}

}  // namespace

bool is_sensitive_key(std::string_view key) { return is_secret_key(key); }

Value mask_sensitive_args(const Value& args) { return mask_secrets(args); }

std::string truncate_value(std::string_view text, size_t max_length) {
    if (codepoints(text) <= max_length) return std::string(text);
    return std::string(head(text, max_length)) + get_glyphs().ellipsis;
}

std::string format_timeout(long long s) {
    // Example: 45 gives "45s", 120 "2m" and 7200 "2h", while 90 and 5400 are not whole units and
    // stay "90s" and "5400s".
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600 && s % 60 == 0) return fmt::format("{}m", s / 60);
    if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
    return fmt::format("{}s", s);
}

std::string format_tool_display(std::string_view name, const Value& given, long long shell_default_timeout) {
    // Every caller (the transcript, the console, --acp titles) gets the line
    // with its secrets masked.
    const Value args = mask_sensitive_args(given);
    const std::string prefix = get_glyphs().tool_prefix + " ";
    const std::string n(name);
    auto quoted = [&](const Value* v, size_t max) { return n + "(\"" + sanitize(text_form(*v), max) + "\")"; };

    if (n == "read_file" || n == "write_file" || n == "edit_file") {
        const Value* p = arg(args, "file_path");
        if (!p) p = arg(args, "path");
        if (p) return prefix + n + "(" + display_path(*p) + ")";
    } else if (n == "web_search") {
        if (const Value* q = arg(args, "query")) return prefix + quoted(q, 100);
    } else if (n == "grep") {
        if (const Value* p = arg(args, "pattern")) return prefix + quoted(p, 70);
    } else if (n == "execute") {
        if (const Value* c = arg(args, "command")) {
            std::string out = n + "(\"" + sanitize(text_form(*c), 120) + "\"";
            if (const Value* t = arg(args, "timeout")) {
                auto secs = timeout_value(*t);
                // The timeout is shown only when it parses and differs from the shell default
                // passed in.
                if (secs && *secs != shell_default_timeout) out += ", timeout=" + format_timeout(*secs);
            }
            return prefix + out + ")";
        }
    } else if (n == "ls") {
        const Value* p = arg(args, "path");
        // An empty string reads as no path and prints ls().
        if (p && !(p->is_string() && p->get<std::string>().empty())) return prefix + n + "(" + display_path(*p) + ")";
        return prefix + n + "()";
    } else if (n == "glob") {
        if (const Value* p = arg(args, "pattern")) return prefix + quoted(p, 80);
    } else if (n == "fetch_url") {
        if (const Value* u = arg(args, "url")) return prefix + quoted(u, 80);
    } else if (n == "task") {
        const Value* t = arg(args, "subagent_type");
        if (t && !(t->is_string() && t->get<std::string>().empty()))
            return prefix + n + " [" + sanitize(text_form(*t), 40) + "]";
        return prefix + n;
    } else if (n == "ask_user") {
        const Value* q = arg(args, "questions");
        if (q && q->is_array())
            return prefix + n + "(" + std::to_string(q->size()) + (q->size() == 1 ? " question)" : " questions)");
    } else if (n == "compact_conversation") {
        return prefix + n + "()";
    } else if (n == "write_todos") {
        const Value* t = arg(args, "todos");
        if (t && t->is_array()) return prefix + n + "(" + std::to_string(t->size()) + " items)";
    }
    // Reached for unknown tools and for known ones whose expected argument is missing or of the
    // wrong kind.
    return prefix + generic(name, args);
}

std::string format_tool_message_content(const Value& content) {
    if (content.is_null()) return "";
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& item : content) {
            // Items are joined with single line breaks; objects with a media type and base64
            // become a size summary.
            if (!first) out += "\n";
            first = false;
            if (item.is_string()) out += item.get<std::string>();
            else if (item.is_object()) out += content_block(item);
            else out += compact_json(item);
        }
        return out;
    }
    return text_form(content);
}

std::string format_duration(double seconds) {
    char buf[64];
    // The branch is chosen on the rounded value: 59.96 prints as "60.0", reads back as 60 and
    // shows "1m 0s"; 3.0 shows "3s" and 3.27 "3.3s".
    std::snprintf(buf, sizeof buf, "%.1f", seconds);  // the double's exact value, rounded to a tenth
    double r = std::strtod(buf, nullptr);
    if (r < 60) {
        if (r == std::floor(r)) return fmt::format("{}s", static_cast<long long>(r));
        return std::string(buf) + "s";
    }
    long long total = static_cast<long long>(r);
    // From a minute up the tenths are dropped: 125.4 gives "2m 5s" and 3725 gives "1h 2m 5s".
    long long minutes = total / 60, secs = total % 60;
    if (minutes < 60) return fmt::format("{}m {}s", minutes, secs);
    return fmt::format("{}h {}m {}s", minutes / 60, minutes % 60, secs);
}

}  // namespace vxdiag::agent
