#include "common/tool/echoed_value.hpp"

#include <utility>

namespace vxdiag {

namespace {

// Bytes of the first `max` characters of `value` and the characters in all.
// Characters are counted by their lead bytes: a stray continuation byte
// counts with the character before it.
std::pair<size_t, size_t> measure(std::string_view value, size_t max) {
    size_t chars = 0, cut = value.size();
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        if (chars == max) cut = i;
        ++chars;
    }
    return {cut, chars};
}

}  // namespace

std::string echoed(std::string_view value, size_t max) {
    auto [cut, chars] = measure(value, max);
    if (chars <= max) return std::string(value);
    std::string out(value.substr(0, cut));
    out += " (";
    out += std::to_string(chars - max);
    out += " characters more)";
    return out;
}

std::string echoed_within(std::string_view text, std::string_view value, size_t max) {
    const size_t head = measure(value, max).first;
    if (head >= value.size()) return std::string(text);
    // The first `max` characters of `value` mark a copy; the copy runs as
    // far as it goes on matching `value`.
    const std::string_view probe = value.substr(0, head);
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(probe, pos)) != std::string_view::npos;) {
        size_t len = probe.size();
        while (hit + len < text.size() && len < value.size() && text[hit + len] == value[len]) ++len;
        out.append(text.substr(pos, hit - pos));
        out += echoed(value.substr(0, len), max);
        pos = hit + len;
    }
    out.append(text.substr(pos));
    return out;
}

Value echoed_texts(const Value& value, size_t max) {
    if (value.is_string()) return echoed(value.get_ref<const std::string&>(), max);
    if (!value.is_structured()) return value;
    Value out = value.is_object() ? Value::object() : Value::array();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object()) out[it.key()] = echoed_texts(*it, max);
        else out.push_back(echoed_texts(*it, max));
    }
    return out;
}

}  // namespace vxdiag
