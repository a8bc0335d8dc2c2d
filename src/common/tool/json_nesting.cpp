/*
 * Scans a JSON text once, counting open brackets and braces outside strings, to tell whether its
 * nesting exceeds a limit before a parser sees it.
 */
#include "common/tool/json_nesting.hpp"

namespace vxdiag {

bool json_nesting_exceeds(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote, escapes passed over.
            while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
            ++p;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace vxdiag
