/*
 * Turns configuration values and option texts into range-checked 64-bit integers that never wrap.
 * parse_whole_number and parse_size_bytes are plain parsers that give nothing for any bad text.
 * checked_whole, checked_size_bytes and checked_port wrap them for Values: they give nothing for
 * an absent value and throw VXDIAGInvalidArgs, naming the setting and a sanitised copy of the
 * value, for a bad one. check_inner_number_settings walks a fixed table of settings through
 * checked_whole, and check_cluster_ports checks ports through checked_port, so the first bad
 * setting stops the run.
 */
#include "common/tool/checked_number.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

std::optional<long long> parse_whole_number(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    // A text of only blanks is no number.
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    bool neg = false;
    // text is non-empty here, so front() is safe; a sign with no digits after it fails just below.
    if (text.front() == '+' || text.front() == '-') {
        neg = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned long long v = 0;
    // A negative number may reach 2^63, so that "-9223372036854775808" fits while the same digits
    // without the sign are refused.
    const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Refuses before v * 10 + d can pass limit: for "9223372036854775808", at the last digit v
        // = 922337203685477580, which is above (limit - 8) / 10 = 922337203685477579.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // 2^63 has no positive long long, so it maps straight to the minimum rather than being
    // negated.
    if (neg) return v == 9223372036854775808ULL ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
    return static_cast<long long>(v);
}

namespace {

// The refused value as the message shows it: short, and no control
// character of it reaches the terminal.
std::string shown(const Value& v) {
    // Non-string values go through value_text; the control-character step below turns any byte
    // below 0x20, and DEL, into '?'.
    std::string text = echoed(v.is_string() ? v.get<std::string>() : value_text(v), 64);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    // Quotes tell the text "5" from the number 5 in the message.
    return v.is_string() ? "'" + text + "'" : text;
}

}  // namespace

std::optional<long long> checked_whole(const Value* v, std::string_view setting, long long lo, long long hi) {
    // An absent or null value is not an error; the caller keeps its default.
    if (!v || v->is_null()) return std::nullopt;
    std::optional<long long> n;
    if (v->is_number_unsigned()) {
        unsigned long long u = v->get<unsigned long long>();
        // An unsigned value above 2^63 - 1 leaves n empty and is refused below.
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) n = static_cast<long long>(u);
    } else if (v->is_number_integer()) {
        n = v->get<long long>();
    } else if (v->is_number_float()) {
        // A whole figure written as a float (3.0) is that number; 2.5, 1e400 and nan are not.
        double d = v->get<double>();
        // 9e18 stays below 2^63 (about 9.22e18), so the cast cannot overflow.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) n = static_cast<long long>(d);
    } else if (v->is_string()) {
        n = parse_whole_number(v->get_ref<const std::string&>());
    }
    // lo and hi are both inclusive, and any other kind of value (bool, object, array) lands here
    // with n empty and throws.
    if (!n || *n < lo || *n > hi)
        throw VXDIAGInvalidArgs(
            fmt::format("{0} must be a whole number from {1} to {2}, got {3}", setting, lo, hi, shown(*v)));
    return n;
}

std::optional<long long> parse_size_bytes(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    // After trimming, text is non-empty, so back() is safe.
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    static constexpr std::string_view kUnits = "BKMGT";
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    const size_t unit = kUnits.find(letter);
    // The unit letter is required: "100" without one is no size.
    if (unit == std::string_view::npos) return std::nullopt;
    text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // A bare unit such as "G", or ".K", has no digits and is refused.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // A second dot falls into the fraction and fails this digit check.
    for (std::string_view part : {whole, fraction})
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
    // Each unit is 1024 times the one before: B shifts 0, K 10, M 20, G 30, T 40 bits.
    const unsigned shift = static_cast<unsigned>(10 * unit);
    const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<long long>::max());
    unsigned __int128 bytes = 0;
    for (char c : whole) {
        bytes = bytes * 10 + static_cast<unsigned>(c - '0');
        // Checking at every digit keeps the 128-bit value small; for T, 2^23 shifted by 40 passes
        // 2^63 - 1, which is where the "below 8388608T" limit comes from.
        if ((bytes << shift) > limit) return std::nullopt;
    }
    bytes <<= shift;
    // The fraction's bytes, rounded down: its first 18 digits say them exactly enough.
    if (!fraction.empty()) {
        unsigned __int128 num = 0, den = 1;
        // At most 10^18 fits in 60 bits, so shifting it by up to 40 still fits in 128.
        for (size_t i = 0; i < fraction.size() && i < 18; ++i) {
            num = num * 10 + static_cast<unsigned>(fraction[i] - '0');
            den *= 10;
        }
        // For "1.5M": the whole part gives 1 << 20 = 1048576, the fraction (5 << 20) / 10 =
        // 524288, and the total is 1572864. "1.5B" gives 1, as half a byte rounds down.
        bytes += (num << shift) / den;
        if (bytes > limit) return std::nullopt;
    }
    if (negative && bytes != 0) return std::nullopt;  // "-0G" is nothing, any other negative no size
    return static_cast<long long>(bytes);
}

std::optional<long long> checked_size_bytes(const Value* v, std::string_view setting) {
    if (!v || v->is_null()) return std::nullopt;
    // Non-string values are read through the text value_text gives them.
    const std::string text = v->is_string() ? v->get<std::string>() : value_text(*v);
    // An empty text counts as unset, like null.
    if (text.empty()) return std::nullopt;
    if (auto n = parse_size_bytes(text)) return n;
    throw VXDIAGInvalidArgs(fmt::format("{0} must be a size below 8388608T (a number and one of B, K, M, G, T), got {1}",
                                        setting, shown(*v)));
}

int checked_port(const Value& v, std::string_view setting) {
    // Unlike checked_whole, an absent port throws, since every caller needs one.
    auto n = checked_whole(&v, setting, 1, 65535);
    if (!n) throw VXDIAGInvalidArgs(fmt::format("{0} must be a whole number from 1 to 65535, got nothing", setting));
    // The range check above keeps the value inside int.
    return static_cast<int>(*n);
}

namespace {

struct NumberSetting {
    // The nested keys from the top of the configuration to the setting.
    std::initializer_list<const char*> path;
    // Both bounds inclusive.
    long long lo, hi;
};

// Zero keeps its meaning where it has one (a thread count of 0 is the default).
const NumberSetting kInnerNumbers[] = {
    {{"vxdiag", "basic", "file_number_limit"}, 1, 1'000'000},
    {{"vxdiag", "ssh_client", "transfer_stall_timeout"}, 1, 86'400},
    {{"vxdiag", "ssh_client", "cmd_exec_timeout"}, 1, 31'536'000},
    {{"analyze", "thread_nums"}, 0, 1024},
    {{"gather", "thread_nums"}, 0, 1024},
    {{"gather", "redact_processing_num"}, 0, 1024},
    {{"check", "max_workers"}, 0, 1024},
    {{"check", "task_log_max_lines"}, 0, 1'000'000'000},
    {{"check", "task_log_max_bytes"}, 0, 1LL << 30},
    {{"check", "task_timeout_seconds"}, 1, 31'536'000},
    {{"check", "ssh_manager", "max_connections_per_node"}, 1, 1024},
    {{"check", "ssh_manager", "idle_timeout"}, 0, 31'536'000},
    {{"gather", "redact_timeout_seconds"}, 1, 86'400},
    {{"agent", "db_query_timeout_seconds"}, 1, 86'400},
};

}  // namespace

void check_inner_number_settings(const Value& inner) {
    for (const auto& s : kInnerNumbers) {
        // A missing key, or a step that is not an object, turns v into nullptr; checked_whole then
        // accepts it as unset.
        const Value* v = &inner;
        std::string name;
        for (const char* key : s.path) {
            name += name.empty() ? key : std::string(".") + key;
            v = v && v->is_object() && v->contains(key) ? &(*v)[key] : nullptr;
        }
        // Throws on the first setting out of range, so the ones after it go unchecked.
        checked_whole(v, "inner configuration " + name, s.lo, s.hi);
    }
    // Size settings, read by the same rule as the gatherers read them.
    checked_size_bytes(find_path(inner, {"vxdiag", "basic", "file_size_limit"}),
                       "inner configuration vxdiag.basic.file_size_limit");
}

namespace {

// A number that does not fit is refused at start; a text that is no number
// at all is left to the reader of that port, which reports it as before.
bool numeric(const Value& v) {
    // A string such as "abc" counts as not numeric and is skipped by check_cluster_ports.
    return v.is_number() || (v.is_string() && parse_whole_number(v.get_ref<const std::string&>()));
}

}  // namespace

void check_cluster_ports(const Value& view, std::string_view section) {
    // Anything but an object has no ports to check.
    if (!view.is_object()) return;
    if (auto it = view.find("db_port"); it != view.end() && numeric(*it))
        checked_port(*it, fmt::format("{0}.db_port", section));
    auto servers = view.find("servers");
    if (servers == view.end() || !servers->is_array()) return;
    for (const auto& node : *servers) {
        // A non-object entry, or a node without a numeric ssh_port, is skipped rather than
        // refused.
        if (!node.is_object()) continue;
        auto port = node.find("ssh_port");
        if (port == node.end() || !numeric(*port)) continue;
        // The message names the node by its ip, or "?" when it has none.
        checked_port(*port, fmt::format("ssh_port of the {0} node {1}", section,
                                        node.contains("ip") ? value_text(node["ip"]) : std::string("?")));
    }
}

}  // namespace vxdiag
