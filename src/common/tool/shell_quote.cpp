/*
 * Quotes a word for a POSIX shell: a non-empty word made only of the characters is_plain accepts
 * is returned as it is, and any other word is wrapped in single quotes.
 */
#include "common/tool/shell_quote.hpp"

namespace vxdiag {

namespace {
bool is_plain(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
            return true;
        default:
            return false;
    }
}
}  // namespace

std::string shell_quote(std::string_view word) {
    // An empty word counts as not plain, so it becomes '' instead of disappearing from the command
    // line.
    bool plain = !word.empty();
    for (unsigned char c : word) {
        if (!is_plain(c)) { plain = false; break; }
    }
    if (plain) return std::string(word);
    std::string out;
    out.reserve(word.size() + 2);
    out.push_back('\'');
    for (char c : word) {
        // Example: it's becomes 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace vxdiag
