#include "common/tool/echoed_value.hpp"

namespace vxdiag {

std::string echoed(std::string_view value, size_t max) {
    // Characters are counted by their lead bytes: a stray continuation byte
    // counts with the character before it.
    size_t chars = 0, cut = value.size();
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        if (chars == max) cut = i;
        ++chars;
    }
    if (chars <= max) return std::string(value);
    std::string out(value.substr(0, cut));
    out += " (";
    out += std::to_string(chars - max);
    out += " characters more)";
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
