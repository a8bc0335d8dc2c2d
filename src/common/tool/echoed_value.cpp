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

}  // namespace vxdiag
