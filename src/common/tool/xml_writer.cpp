#include "common/tool/xml_writer.hpp"

#include <cstdio>

#include "common/io/terminal_text.hpp"
#include "common/value.hpp"

namespace vxdiag {

namespace {

bool name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

void check_name(std::string_view name) {
    if (!XmlWriter::is_name(name)) throw XmlError("\"" + std::string(name) + "\" is not a valid XML element name");
}

}  // namespace

bool XmlWriter::is_name(std::string_view name) {
    if (name.empty() || !name_start(static_cast<unsigned char>(name[0]))) return false;
    bool ascii = true;
    for (char c : name) {
        if (!name_char(static_cast<unsigned char>(c))) return false;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) return true;
    // Only whole UTF-8 sequences may stand in a name, and no character the
    // file would have to show as an escape (a name cannot carry one).
    for (size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        size_t n = utf8_char_at(name, i, cp);
        if (n == 0 || needs_visible_escape(cp)) return false;
        i += n;
    }
    return true;
}

std::string XmlWriter::escape(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

void XmlWriter::append_escaped(std::string& out, std::string_view text) {
    // Report files are read by people too: no control, bidirectional,
    // zero-width or tag character stands raw in them. Those XML can carry
    // become character references (a parser reads them back); the C0
    // controls it cannot carry even so become visible escapes.
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '&' && c != '<' && c != '>') {
            ++i;
            continue;
        }
        out.append(text, start, i - start);
        size_t len = 1;
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '\t':
                case '\n': out += static_cast<char>(c); break;
                case '\r': out += "&#13;"; break;
                case 0x7f: out += "&#x7f;"; break;
                default: out += visible_escape(c);
            }
        } else {
            char32_t cp = 0;
            len = utf8_char_at(text, i, cp);
            if (len == 0) {
                // No UTF-8: one replacement for a lead byte and the
                // continuation bytes that follow it.
                out += "\xEF\xBF\xBD";
                size_t want = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 1;
                len = 1;
                while (len < want && i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xc0) == 0x80)
                    ++len;
            } else if (cp == 0xfffe || cp == 0xffff) {
                out += "\xEF\xBF\xBD";  // no XML characters either
            } else if (needs_visible_escape(cp)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(cp));
                out += buf;
            } else {
                out.append(text, i, len);
            }
        }
        i += len;
        start = i;
    }
    out.append(text, start, std::string_view::npos);
}

void XmlWriter::declaration() { out_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"; }

void XmlWriter::start(std::string_view name) {
    check_name(name);
    if (open_.empty() && has_root_) throw XmlError("a document has one root element; <" + std::string(name) + "> would be a second");
    has_root_ = true;
    out_ += '<';
    out_ += name;
    out_ += '>';
    open_.emplace_back(name);
}

void XmlWriter::end() {
    if (open_.empty()) throw XmlError("no open XML element to close");
    out_ += "</" + open_.back() + ">";
    open_.pop_back();
}

void XmlWriter::text(std::string_view text) {
    if (open_.empty()) throw XmlError("text outside the root element");
    append_escaped(out_, text);
}

void XmlWriter::element(std::string_view name, std::string_view text) {
    if (open_.empty()) {
        start(name);
        this->text(text);
        end();
        return;
    }
    check_name(name);
    out_ += '<';
    out_ += name;
    out_ += '>';
    append_escaped(out_, text);
    out_ += "</";
    out_ += name;
    out_ += '>';
}

void XmlWriter::empty(std::string_view name) {
    start(name);
    end();
}

const std::string& XmlWriter::str() const {
    if (!open_.empty()) throw XmlError("XML element <" + open_.back() + "> is still open");
    return out_;
}

}  // namespace vxdiag
