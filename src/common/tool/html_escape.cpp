/*
 * Rewrites the text through terminal_text only when is_plain_terminal_text rejects it, then turns
 * & < > " ' into HTML entities and copies every other byte unchanged.
 */
#include "common/tool/html_escape.hpp"

#include "common/io/terminal_text.hpp"

namespace vxdiag {

std::string html_escape(std::string_view raw) {
    std::string filtered;
    std::string_view text = raw;
    // `text` views `filtered` when filtering happens, so `filtered` must outlive the loop.
    if (!is_plain_terminal_text(raw)) {
        filtered = terminal_text(raw);
        text = filtered;
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace vxdiag
