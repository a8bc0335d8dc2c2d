#include "common/tool/xml_writer.hpp"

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
    // Only whole UTF-8 sequences may stand in a name.
    return ascii || utf8_replace_invalid(name) == name;
}

std::string XmlWriter::escape(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

void XmlWriter::append_escaped(std::string& out, std::string_view text) {
    bool ascii = true;
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    std::string valid;
    if (!ascii) {
        valid = utf8_replace_invalid(text);
        // U+FFFE and U+FFFF are no XML characters either.
        for (size_t p = 0; (p = valid.find("\xEF\xBF", p)) != std::string::npos; p += 3)
            if (p + 2 < valid.size() && (valid[p + 2] == '\xBE' || valid[p + 2] == '\xBF')) valid[p + 2] = '\xBD';
        text = valid;
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '&' && c != '<' && c != '>') continue;
        out.append(text, start, i - start);
        start = i + 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t':
            case '\n':
            case '\r': out += static_cast<char>(c); break;
            default: out += "\xEF\xBF\xBD";  // a control character XML 1.0 cannot carry
        }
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
