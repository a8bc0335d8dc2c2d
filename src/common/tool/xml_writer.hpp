#pragma once
// A small XML writer for report files: elements and text appended to one
// string, with nothing between them (no indentation). It never produces an
// ill-formed document: element names are checked, text is escaped,
// characters XML 1.0 cannot carry are replaced, and a second root element
// is refused. No control or invisible format character stands raw in it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

// An element name that is not an XML name, or an end tag that closes the
// wrong element.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class XmlWriter {
public:
    // `<?xml version="1.0" encoding="utf-8"?>` followed by a line feed.
    void declaration();
    void start(std::string_view name);
    // Closes the innermost open element.
    void end();
    void text(std::string_view text);
    // <name>text</name>
    void element(std::string_view name, std::string_view text);
    // <name></name>
    void empty(std::string_view name);

    // The document so far; throws XmlError while an element is still open.
    const std::string& str() const;

    // True for an XML name: a letter, "_" or a non-ASCII character first,
    // then letters, digits, ".", "-", "_" or non-ASCII characters (":" is
    // left out: it would need a namespace declaration); no control,
    // bidirectional, zero-width or tag character.
    static bool is_name(std::string_view name);
    // Text for element content: "&", "<" and ">" escaped; CR, DEL, the C1
    // controls and the invisible format characters (bidirectional controls,
    // zero-width and tag characters) as character references; the other C0
    // controls, which XML 1.0 cannot carry at all, as visible escapes such
    // as "\x1b"; invalid UTF-8, U+FFFE and U+FFFF as U+FFFD.
    static std::string escape(std::string_view text);

private:
    static void append_escaped(std::string& out, std::string_view text);
    std::string out_;
    std::vector<std::string> open_;
    bool has_root_ = false;
};

}  // namespace vxdiag
