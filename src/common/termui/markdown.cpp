#include "common/termui/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/termui/link_policy.hpp"

namespace vxdiag::termui {

Style overlay(const Style& base, const Style& top) {
    Style s = base;
    if (!top.fg.is_default()) s.fg = top.fg;
    if (!top.bg.is_default()) s.bg = top.bg;
    s.attrs |= top.attrs;
    if (!top.link.empty()) s.link = top.link;
    return s;
}

MarkdownPalette MarkdownPalette::plain() {
    MarkdownPalette p;
    p.headings[0].attrs = kBold | kUnderline;
    p.headings[1].attrs = kBold;
    p.headings[2].attrs = kBold;
    p.headings[3].attrs = kBold | kItalic;
    p.headings[4].attrs = kItalic;
    p.headings[5].attrs = kItalic | kDim;
    p.emphasis.attrs = kItalic;
    p.strong.attrs = kBold;
    p.strike.attrs = kStrike;
    p.link.attrs = kUnderline;
    p.quote_marker.attrs = kDim;
    p.quote.attrs = kItalic;
    p.rule.attrs = kDim;
    p.table_border.attrs = kDim;
    p.table_header.attrs = kBold;
    p.html.attrs = kDim;
    p.code.keyword.attrs = kBold;
    p.code.comment.attrs = kDim | kItalic;
    p.code.diff_header.attrs = kBold;
    p.code.diff_hunk.attrs = kDim;
    return p;
}

MarkdownGlyphs MarkdownGlyphs::ascii() {
    MarkdownGlyphs g;
    g.bullets = {"*", "-", "+"};
    g.quote_bar = "|";
    g.rule = "-";
    g.table_vertical = "|";
    g.table_horizontal = "-";
    g.table_cross = "+";
    return g;
}

namespace {

// ---- parsing ----

struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using Doc = std::unique_ptr<cmark_node, NodeFree>;

// The inline parser of cmark-gfm switches the extensions' special characters
// on and off in a table shared by the whole process while it parses, so two
// parses must not overlap.
std::mutex& parse_mutex() {
    static std::mutex mu;
    return mu;
}

Doc parse_doc(std::string_view text) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    std::lock_guard<std::mutex> lock(parse_mutex());
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink"})
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, text.data(), text.size());
    Doc doc(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    return doc;
}

// Byte offsets of the starts of the text's lines (line feed, carriage return
// or both end a line, as the parser counts them).
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) starts.push_back(i + 1);
    }
    return starts;
}

std::string_view type_string(cmark_node* n) {
    const char* t = cmark_node_get_type_string(n);
    return t ? std::string_view(t) : std::string_view();
}

std::string_view literal(cmark_node* n) {
    const char* t = cmark_node_get_literal(n);
    return t ? std::string_view(t) : std::string_view();
}

void append_span(Line& line, std::string_view text, const Style& style) {
    if (text.empty()) return;
    if (!line.empty() && line.back().style == style) line.back().text += text;
    else line.push_back({std::string(text), style});
}

void append_line(Line& dst, Line&& src) {
    for (auto& s : src) {
        if (s.text.empty()) continue;
        if (!dst.empty() && dst.back().style == s.style) dst.back().text += s.text;
        else dst.push_back(std::move(s));
    }
}

// Lines of `spans` at `width`. A line that has neither a line break nor a
// tab and fits is taken as it is, which spares the cluster-by-cluster walk
// for most short lines.
std::vector<Line> wrap_line(Line spans, size_t width, size_t tab_size = 8) {
    bool simple = true;
    size_t bytes = 0;
    for (const auto& s : spans) {
        bytes += s.text.size();
        for (unsigned char c : s.text)
            if (c < 0x20 || c >= 0x80) {
                simple = false;
                break;
            }
        if (!simple) break;
    }
    // Printable ASCII takes one cell per byte.
    if (simple && bytes <= width) return {std::move(spans)};
    if (!simple && cell_width(spans) <= width) {
        bool breaks = false;
        for (const auto& s : spans)
            if (s.text.find_first_of("\n\r\t") != std::string::npos) breaks = true;
        if (!breaks) return {std::move(spans)};
    }
    return wrap(spans, width, tab_size);
}

size_t digits(long v) {
    size_t n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

// ---- the parsed form ----

}  // namespace

// A block as parsed, its inline text already styled: everything but the
// layout, which depends on the width.
struct MarkdownNode {
    enum class Kind : uint8_t { Text, Rule, Quote, List, Item, Code, Table, Container, Plain };
    struct Row {
        std::vector<Line> cells;
        bool header = false;
    };

    Kind kind = Kind::Container;
    Style base;          // the style the block sits in
    int list_depth = 0;  // lists around it
    Line text;           // Text: paragraph, heading or raw HTML
    std::vector<Line> code;            // Code: highlighted lines in the box style
    std::string source;                // Plain: the source lines
    std::vector<MarkdownNode> children;  // Quote, List (its items), Item, Container
    // List
    bool ordered = false, tight = false, paren = false;
    long start = 1;
    // Table
    std::vector<Row> rows;
    size_t columns = 0;
    std::string align;  // per column: 'l', 'c', 'r' or 0
};

namespace {

using Node = MarkdownNode;
using Kind = MarkdownNode::Kind;

class BlockRenderer {
public:
    BlockRenderer(const MarkdownPalette& p, const MarkdownGlyphs& g, const LinkPolicy& links)
        : p_(p), g_(g), links_(links) {}

    // ---- from the parser's tree ----

    Node convert(cmark_node* n, const Style& base, int list_depth) const {
        Node out;
        out.base = base;
        out.list_depth = list_depth;
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_PARAGRAPH:
                out.kind = Kind::Text;
                inlines(n, base, out.text);
                break;
            case CMARK_NODE_HEADING: {
                int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
                out.kind = Kind::Text;
                inlines(n, overlay(base, p_.headings[static_cast<size_t>(level - 1)]), out.text);
                break;
            }
            case CMARK_NODE_THEMATIC_BREAK: out.kind = Kind::Rule; break;
            case CMARK_NODE_BLOCK_QUOTE:
                out.kind = Kind::Quote;
                children(n, overlay(base, p_.quote), list_depth, out);
                break;
            case CMARK_NODE_LIST:
                out.kind = Kind::List;
                out.ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
                out.tight = cmark_node_get_list_tight(n) != 0;
                out.start = cmark_node_get_list_start(n);
                out.paren = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM;
                for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
                    Node& i = out.children.emplace_back();
                    i.kind = Kind::Item;
                    i.base = base;
                    i.list_depth = list_depth + 1;
                    children(item, base, list_depth + 1, i);
                }
                break;
            case CMARK_NODE_CODE_BLOCK: {
                out.kind = Kind::Code;
                std::string_view info;
                if (const char* fi = cmark_node_get_fence_info(n)) info = fi;
                std::string_view lang = info.substr(0, info.find_first_of(" \t{"));
                const Style box = overlay(base, p_.code_block);
                std::vector<Line> lines = highlight(literal(n), lang, p_.code);
                if (lines.empty()) lines.emplace_back();
                out.code.reserve(lines.size());
                for (const Line& src : lines) {
                    Line& styled = out.code.emplace_back();
                    for (const auto& s : src) append_span(styled, s.text, overlay(box, s.style));
                }
                break;
            }
            case CMARK_NODE_HTML_BLOCK: {
                std::string_view text = literal(n);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                out.kind = Kind::Text;
                out.text = {{std::string(text), overlay(base, p_.html)}};
                break;
            }
            default:
                if (type_string(n) == "table") table(n, base, out);
                else children(n, base, list_depth, out);
                break;
        }
        return out;
    }

    // ---- layout ----

    std::vector<Line> block(const Node& n, size_t width) const {
        width = std::max<size_t>(width, 1);
        switch (n.kind) {
            case Kind::Text: return wrap_line(n.text, width);
            case Kind::Rule: {
                std::string rule;
                for (size_t i = 0; i < width; ++i) rule += g_.rule;
                return {{{rule, overlay(n.base, p_.rule)}}};
            }
            case Kind::Quote: return quote(n, width);
            case Kind::List: return list(n, width);
            case Kind::Code: return code(n, width);
            case Kind::Table: return table(n, width);
            case Kind::Plain: return plain_text(n, width);
            case Kind::Item:
            case Kind::Container: break;
        }
        return children(n, width, false);
    }

    void inlines(cmark_node* n, const Style& style, Line& out) const {
        for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
            switch (cmark_node_get_type(c)) {
                case CMARK_NODE_TEXT: append_span(out, literal(c), style); break;
                case CMARK_NODE_SOFTBREAK: append_span(out, " ", style); break;
                case CMARK_NODE_LINEBREAK: append_span(out, "\n", style); break;
                case CMARK_NODE_CODE: append_span(out, literal(c), overlay(style, p_.code_inline)); break;
                case CMARK_NODE_HTML_INLINE: append_span(out, literal(c), overlay(style, p_.html)); break;
                case CMARK_NODE_EMPH: inlines(c, overlay(style, p_.emphasis), out); break;
                case CMARK_NODE_STRONG: inlines(c, overlay(style, p_.strong), out); break;
                case CMARK_NODE_LINK:
                case CMARK_NODE_IMAGE: {
                    const char* url = cmark_node_get_url(c);
                    const std::string target = url ? url : "";
                    LinkView view = links_ ? links_(target) : link_view(target);
                    if (view.live) {
                        Style s = overlay(style, p_.link);
                        s.link = target;
                        size_t before = out.size();
                        inlines(c, s, out);
                        if (out.size() == before) append_span(out, target, s);  // an image without alt text
                        break;
                    }
                    // Not a link the user may follow: plain text, and the
                    // target in its real form, so a label cannot pass for
                    // another address.
                    Line label;
                    inlines(c, style, label);
                    const std::string label_text = plain(label);
                    if (label_text.empty() || label_text == target) {
                        if (!view.shown.empty()) append_span(out, view.shown, style);
                    } else {
                        append_line(out, std::move(label));
                        if (!view.shown.empty()) append_span(out, " (" + view.shown + ")", style);
                    }
                    break;
                }
                default:
                    if (type_string(c) == "strikethrough") inlines(c, overlay(style, p_.strike), out);
                    else if (cmark_node_first_child(c)) inlines(c, style, out);
                    else append_span(out, literal(c), style);
                    break;
            }
        }
    }

private:
    void children(cmark_node* n, const Style& base, int list_depth, Node& out) const {
        for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c))
            out.children.push_back(convert(c, base, list_depth));
    }

    void table(cmark_node* n, const Style& base, Node& out) const {
        out.kind = Kind::Table;
        out.columns = cmark_gfm_extensions_get_table_columns(n);
        for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
            Node::Row& row = out.rows.emplace_back();
            row.header = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
            Style cell_style = row.header ? overlay(base, p_.table_header) : base;
            for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c))
                inlines(c, cell_style, row.cells.emplace_back());
        }
        if (const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n))
            out.align.assign(reinterpret_cast<const char*>(align), cmark_gfm_extensions_get_table_columns(n));
    }

    // The child blocks of `n`, one empty line between two unless `tight`.
    std::vector<Line> children(const Node& n, size_t width, bool tight) const {
        std::vector<Line> out;
        bool first = true;
        for (const Node& c : n.children) {
            std::vector<Line> lines = block(c, width);
            if (!first && !tight) out.emplace_back();
            first = false;
            for (auto& l : lines) out.push_back(std::move(l));
        }
        return out;
    }

    // A part too large for the parser to be given whole: its lines as they
    // are, wrapped.
    std::vector<Line> plain_text(const Node& n, size_t width) const {
        std::vector<Line> out;
        std::string_view rest = n.source;
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
            rest.remove_suffix(1);
        while (!rest.empty()) {
            size_t end = rest.find_first_of("\r\n");
            std::string_view line = rest.substr(0, end);
            if (line.empty()) out.emplace_back();
            else for (Line& l : wrap_line({{std::string(line), n.base}}, width)) out.push_back(std::move(l));
            if (end == std::string_view::npos) break;
            end += rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
            rest.remove_prefix(end);
        }
        return out;
    }

    std::vector<Line> quote(const Node& n, size_t width) const {
        size_t bar = cell_width(g_.quote_bar) + 1;
        std::vector<Line> inner = children(n, width > bar ? width - bar : 1, false);
        if (inner.empty()) inner.emplace_back();
        for (auto& l : inner) {
            Line prefixed{{g_.quote_bar, overlay(n.base, p_.quote_marker)}};
            if (!l.empty()) append_span(prefixed, " ", n.base);
            append_line(prefixed, std::move(l));
            l = std::move(prefixed);
        }
        return inner;
    }

    std::vector<Line> list(const Node& n, size_t width) const {
        const Style& base = n.base;
        const char* delim = n.paren ? ")" : ".";
        const size_t items = n.children.size();
        const std::string& bullet = g_.bullets[static_cast<size_t>(n.list_depth) % g_.bullets.size()];
        size_t marker_width = n.ordered ? digits(n.start + static_cast<long>(items ? items - 1 : 0)) + 1 : cell_width(bullet);
        size_t indent = marker_width + 1;
        std::vector<Line> out;
        long number = n.start;
        bool first = true;
        for (const Node& item : n.children) {
            std::string marker = n.ordered ? std::to_string(number++) + delim : bullet;
            marker.insert(0, marker_width - std::min(marker_width, cell_width(marker)), ' ');
            std::vector<Line> body = children(item, width > indent ? width - indent : 1, n.tight);
            if (body.empty()) body.emplace_back();
            if (!first && !n.tight) out.emplace_back();
            first = false;
            bool lead = true;
            for (auto& l : body) {
                Line prefixed;
                if (lead) {
                    append_span(prefixed, marker, overlay(base, p_.list_marker));
                    append_span(prefixed, " ", base);
                } else if (!l.empty()) {
                    append_span(prefixed, std::string(indent, ' '), base);
                }
                lead = false;
                append_line(prefixed, std::move(l));
                out.push_back(std::move(prefixed));
            }
        }
        return out;
    }

    std::vector<Line> code(const Node& n, size_t width) const {
        constexpr size_t kIndent = 2;
        const Style& base = n.base;
        Style box = overlay(base, p_.code_block);
        bool filled = !p_.code_block.bg.is_default();
        size_t inner = width > kIndent ? width - kIndent : 1;
        std::vector<Line> out;
        for (const Line& styled : n.code) {
            for (Line& l : wrap_line(styled, inner, 4)) {
                Line row;
                append_span(row, std::string(kIndent, ' '), filled ? box : base);
                size_t used = kIndent + cell_width(l);
                append_line(row, std::move(l));
                if (filled && used < width) append_span(row, std::string(width - used, ' '), box);
                out.push_back(std::move(row));
            }
        }
        return out;
    }

    std::vector<Line> table(const Node& n, size_t width) const {
        const Style& base = n.base;
        size_t columns = n.columns;
        for (const auto& row : n.rows) columns = std::max(columns, row.cells.size());
        if (columns == 0) return {};
        std::vector<size_t> widths(columns, 1);
        for (const auto& row : n.rows)
            for (size_t c = 0; c < row.cells.size(); ++c) widths[c] = std::max(widths[c], cell_width(row.cells[c]));
        // Columns share what the width leaves after the separators: the
        // widest ones give up cells first.
        size_t sep = 3 * (columns - 1);
        size_t room = width > sep + columns ? width - sep : columns;
        size_t total = 0;
        for (size_t w : widths) total += w;
        if (total > room) {
            size_t lo = 1, hi = *std::max_element(widths.begin(), widths.end());
            auto fits = [&](size_t cap) {
                size_t s = 0;
                for (size_t w : widths) s += std::min(w, cap);
                return s <= room;
            };
            while (lo < hi) {
                size_t mid = (lo + hi + 1) / 2;
                if (fits(mid)) lo = mid;
                else hi = mid - 1;
            }
            size_t used = 0;
            for (auto& w : widths) used += (w = std::min(w, lo));
            for (auto& w : widths)  // what is left goes to the capped columns
                if (used < room && w == lo) {
                    ++w;
                    ++used;
                }
        }
        Style border = overlay(base, p_.table_border);
        std::vector<Line> out;
        for (const auto& row : n.rows) {
            std::vector<std::vector<Line>> wrapped(columns);
            size_t height = 1;
            for (size_t c = 0; c < columns; ++c) {
                wrapped[c] = c < row.cells.size() ? wrap_line(row.cells[c], widths[c]) : std::vector<Line>{Line{}};
                height = std::max(height, wrapped[c].size());
            }
            for (size_t h = 0; h < height; ++h) {
                Line line;
                for (size_t c = 0; c < columns; ++c) {
                    if (c > 0) {
                        append_span(line, " ", base);
                        append_span(line, g_.table_vertical, border);
                        append_span(line, " ", base);
                    }
                    Line cell = h < wrapped[c].size() ? std::move(wrapped[c][h]) : Line{};
                    size_t pad = widths[c] - std::min(widths[c], cell_width(cell));
                    char a = c < n.align.size() ? n.align[c] : 0;
                    size_t left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
                    bool last = c + 1 == columns;
                    if (left && !(last && cell.empty())) append_span(line, std::string(left, ' '), base);
                    append_line(line, std::move(cell));
                    // No trailing blanks after the last column.
                    if (!last && pad > left) append_span(line, std::string(pad - left, ' '), base);
                }
                // No trailing blanks when the last cells are empty.
                while (!line.empty() && line.back().style.bg.is_default()) {
                    std::string& t = line.back().text;
                    t.erase(t.find_last_not_of(' ') + 1);
                    if (!t.empty()) break;
                    line.pop_back();
                }
                out.push_back(std::move(line));
            }
            if (row.header) {
                std::string rule;
                for (size_t c = 0; c < columns; ++c) {
                    if (c > 0) rule += g_.table_horizontal + g_.table_cross + g_.table_horizontal;
                    for (size_t k = 0; k < widths[c]; ++k) rule += g_.table_horizontal;
                }
                out.push_back({{rule, border}});
            }
        }
        return out;
    }

    const MarkdownPalette& p_;
    const MarkdownGlyphs& g_;
    const LinkPolicy& links_;
};

// The first block that more text can still change: the last one that begins
// on a complete line. A last line without its line feed may still turn into
// anything (a lone "|" is a paragraph that closes a table until the rest of
// the row comes), so the block before it stays open too.
size_t open_block_index(std::string_view text, const std::vector<MarkdownBlock>& blocks) {
    size_t nl = text.rfind('\n');
    size_t partial = nl == std::string_view::npos ? 0 : nl + 1;
    size_t open = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].begin < partial) open = i;
    return open;
}


// ---- parsing in bounded parts ----

// The parser's time per byte grows with the size of what it is given (its
// tree stops fitting the caches), so a long text is parsed in windows of
// at most this many bytes, cut at line ends. Of a window's top-level blocks
// all but the last are complete (a later block began), so they are taken as
// parsed and the next window begins with the last one. A window holding a
// single block grows while that block is fenced code (which parses cheaply,
// without inline parsing); any other block larger than a window is shown as
// its lines, up to the end the text makes plain (see plain_block_end).
constexpr size_t kParseWindow = 64 * 1024;

size_t indent_of(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    return i;
}

// A code fence that opens at `line` (at most 3 blanks before it): its
// character and length, or 0.
std::pair<char, size_t> fence_opener(std::string_view line) {
    size_t i = indent_of(line);
    if (i > 3 || i >= line.size() || (line[i] != '`' && line[i] != '~')) return {0, 0};
    const char c = line[i];
    size_t n = 0;
    while (i + n < line.size() && line[i + n] == c) ++n;
    if (n < 3) return {0, 0};
    if (c == '`' && line.find('`', i + n) != std::string_view::npos) return {0, 0};
    return {c, n};
}

bool closes_fence(std::string_view line, char c, size_t length) {
    size_t i = indent_of(line);
    if (i > 3) return false;
    size_t n = 0;
    while (i + n < line.size() && line[i + n] == c) ++n;
    return n >= length && line.find_first_not_of(" \t", i + n) == std::string_view::npos;
}

bool list_marker(std::string_view line) {
    size_t i = 0;
    if (!line.empty() && (line[0] == '-' || line[0] == '+' || line[0] == '*')) {
        i = 1;
    } else {
        while (i < line.size() && i < 10 && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (i == 0 || i > 9 || i == line.size() || (line[i] != '.' && line[i] != ')')) return false;
        ++i;
    }
    return i == line.size() || line[i] == ' ' || line[i] == '\t';
}

// The line of `text` at `at`: its text and where the next one begins.
std::pair<std::string_view, size_t> line_at(std::string_view text, size_t at) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return {text.substr(at), text.size()};
    return {text.substr(at, end - at), end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1)};
}

// Where a block too large to parse, beginning at `begin`, is taken to end:
// at the next line at the margin after a blank line that does not go on a
// list, outside fenced code; or the text's end. Only such blocks are cut by
// it, so it need not know every construct.
size_t plain_block_end(std::string_view text, size_t begin) {
    char fence = 0;
    size_t fence_length = 0;
    bool after_blank = false;
    for (size_t at = begin; at < text.size();) {
        auto [line, next] = line_at(text, at);
        const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
        if (fence) {
            if (closes_fence(line, fence, fence_length)) fence = 0;
        } else {
            if (at > begin && !blank && after_blank && line[0] != ' ' && line[0] != '\t' && !list_marker(line)) return at;
            if (auto [c, n] = fence_opener(line); c) {
                fence = c;
                fence_length = n;
            }
        }
        after_blank = blank;
        at = next;
    }
    return text.size();
}

// Calls `f` with each top-level block's start and its parsed node, or, for
// a block shown as plain lines, with none and the block's text.
template <typename F>
void each_block(std::string_view text, F&& f) {
    size_t begin = 0;
    while (begin < text.size()) {
        // The window: the rest when it is small enough, else up to the last
        // line end within kParseWindow bytes (none when the first line is
        // longer).
        size_t end = text.size();
        if (end - begin > kParseWindow) {
            const size_t nl = text.rfind('\n', begin + kParseWindow - 1);
            end = nl != std::string_view::npos && nl >= begin ? nl + 1 : begin;
        }
        const bool fenced = fence_opener(line_at(text, begin).first).first != 0;
        Doc doc;
        std::vector<cmark_node*> blocks;
        for (size_t grow = kParseWindow;;) {
            blocks.clear();
            doc = end > begin ? parse_doc(text.substr(begin, end - begin)) : Doc();
            for (cmark_node* n = doc ? cmark_node_first_child(doc.get()) : nullptr; n; n = cmark_node_next(n))
                blocks.push_back(n);
            // Fenced code larger than the window: the window doubles until
            // the block ends, which costs at most twice its parse.
            if (end == text.size() || blocks.size() > 1 || !fenced) break;
            grow *= 2;
            const size_t nl = text.find('\n', std::min(text.size(), begin + grow));
            end = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        if (end < text.size() && blocks.size() == 1 && end > begin) {
            // A line too long for the window follows: its start tells
            // whether it begins a block of its own. Unless its first bytes
            // could still make a heading underline, a rule or a table's
            // delimiter row of what comes before, that block is complete.
            const std::string_view head = text.substr(end, 256);
            if (head.find_first_not_of("=-|:*_ \t") != std::string_view::npos &&
                head.find_first_of("\r\n") == std::string_view::npos) {
                const std::string probe = std::string(text.substr(begin, end - begin)) + std::string(head) + "\n";
                Doc tried = parse_doc(probe);
                cmark_node* first = tried ? cmark_node_first_child(tried.get()) : nullptr;
                // Taken as parsed: the next window begins with the long line.
                if (first && cmark_node_next(first)) blocks.push_back(nullptr);
            }
        }
        if (end < text.size() && blocks.size() <= 1) {
            // A block that fills the window, or one that a line too long for
            // it follows: where the text shows it to end decides. Small, it
            // is parsed alone; larger than a window, shown as its lines.
            const size_t stop = plain_block_end(text, begin);
            if (stop - begin > kParseWindow) {
                f(begin, nullptr, text.substr(begin, stop - begin));
                begin = stop;
                continue;
            }
            end = stop;
            doc = parse_doc(text.substr(begin, end - begin));
            blocks.clear();
            for (cmark_node* n = doc ? cmark_node_first_child(doc.get()) : nullptr; n; n = cmark_node_next(n))
                blocks.push_back(n);
            // Taken whole: the next window begins after it.
            if (end < text.size()) blocks.push_back(nullptr);
        }
        const std::string_view piece = text.substr(begin, end - begin);
        const std::vector<size_t> starts = line_starts(piece);
        auto start_of = [&](cmark_node* n) {
            if (!n) return piece.size();
            const int line = cmark_node_get_start_line(n);
            return line >= 1 && static_cast<size_t>(line) <= starts.size() ? starts[static_cast<size_t>(line - 1)]
                                                                          : piece.size();
        };
        if (end == text.size()) {
            for (cmark_node* n : blocks) f(begin + start_of(n), n, std::string_view());
            break;
        }
        // The last block of a window that is not the text's end may go on:
        // the next window begins with it.
        for (size_t i = 0; i + 1 < blocks.size(); ++i) f(begin + start_of(blocks[i]), blocks[i], std::string_view());
        begin += start_of(blocks.back());
    }
}

}  // namespace

MarkdownRenderer::MarkdownRenderer(MarkdownPalette palette, MarkdownGlyphs glyphs, LinkPolicy links)
    : palette_(std::move(palette)), glyphs_(std::move(glyphs)), links_(std::move(links)) {}

void MarkdownRenderer::append_block(std::vector<Line>& out, const std::vector<Line>& block) {
    if (!out.empty()) out.emplace_back();
    out.insert(out.end(), block.begin(), block.end());
}

std::vector<MarkdownBlock> MarkdownRenderer::parse(std::string_view markdown) const {
    std::vector<MarkdownBlock> blocks;
    BlockRenderer r(palette_, glyphs_, links_);
    each_block(markdown, [&](size_t begin, cmark_node* n, std::string_view plain_part) {
        MarkdownBlock& b = blocks.emplace_back();
        b.begin = begin;
        if (n) {
            b.node = std::make_shared<const MarkdownNode>(r.convert(n, palette_.text, 0));
        } else {
            auto node = std::make_shared<MarkdownNode>();
            node->kind = MarkdownNode::Kind::Plain;
            node->base = palette_.text;
            node->source = plain_part;
            b.node = std::move(node);
        }
    });
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].end = i + 1 < blocks.size() ? blocks[i + 1].begin : markdown.size();
    return blocks;
}

std::vector<Line> MarkdownRenderer::layout(const std::vector<MarkdownBlock>& blocks, size_t width) const {
    BlockRenderer r(palette_, glyphs_, links_);
    std::vector<Line> out;
    for (const MarkdownBlock& b : blocks) {
        if (!b.node) continue;
        std::vector<Line> lines = r.block(*b.node, width);
        if (!out.empty()) out.emplace_back();
        std::move(lines.begin(), lines.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<MarkdownBlock> MarkdownRenderer::render_blocks(std::string_view markdown, size_t width) const {
    std::vector<MarkdownBlock> blocks = parse(markdown);
    BlockRenderer r(palette_, glyphs_, links_);
    for (MarkdownBlock& b : blocks) b.lines = r.block(*b.node, width);
    return blocks;
}

std::vector<Line> MarkdownRenderer::render(std::string_view markdown, size_t width) const {
    return layout(parse(markdown), width);
}

size_t markdown_open_block_start(std::string_view markdown) {
    std::vector<MarkdownBlock> blocks;
    each_block(markdown, [&](size_t begin, cmark_node*, std::string_view) { blocks.emplace_back().begin = begin; });
    if (blocks.empty()) return markdown.size();
    return blocks[open_block_index(markdown, blocks)].begin;
}

// ---- IncrementalMarkdown ----

IncrementalMarkdown::IncrementalMarkdown(MarkdownRenderer renderer, size_t width)
    : renderer_(std::move(renderer)), width_(std::max<size_t>(width, 1)) {}

void IncrementalMarkdown::append(std::string_view chunk) {
    if (chunk.empty()) return;
    if (finished_) {
        // More text after finish(): back to streaming from the start.
        finished_ = false;
        committed_ = 0;
        committed_lines_.clear();
        committed_blocks_.clear();
    }
    text_.append(chunk);
    render_tail();
}

void IncrementalMarkdown::render_tail() {
    std::string_view tail = std::string_view(text_).substr(committed_);
    std::vector<MarkdownBlock> blocks = renderer_.render_blocks(tail, width_);
    open_lines_.clear();
    if (blocks.empty()) return;
    size_t open = open_block_index(tail, blocks);
    for (size_t i = 0; i < open; ++i) {
        MarkdownRenderer::append_block(committed_lines_, blocks[i].lines);
        blocks[i].lines = {};
        committed_blocks_.push_back(std::move(blocks[i]));
    }
    // With nothing complete the start stays: link reference definitions
    // before the open block stay in the text it is parsed from.
    if (open > 0) committed_ += blocks[open].begin;
    bool separate = !committed_lines_.empty();
    for (size_t i = open; i < blocks.size(); ++i) {
        if (separate) open_lines_.emplace_back();
        separate = true;
        open_lines_.insert(open_lines_.end(), blocks[i].lines.begin(), blocks[i].lines.end());
    }
}

void IncrementalMarkdown::finish() {
    // The whole text once more: references defined anywhere resolve. Its
    // blocks stay for a later width.
    committed_blocks_ = renderer_.parse(text_);
    committed_lines_ = renderer_.layout(committed_blocks_, width_);
    open_lines_.clear();
    committed_ = text_.size();
    finished_ = true;
}

void IncrementalMarkdown::set_width(size_t width) {
    width_ = std::max<size_t>(width, 1);
    // The complete blocks are laid out again as parsed; only the open tail
    // is parsed again.
    committed_lines_ = renderer_.layout(committed_blocks_, width_);
    if (!finished_) render_tail();
}

std::vector<Line> IncrementalMarkdown::lines() const {
    std::vector<Line> out = committed_lines_;
    out.insert(out.end(), open_lines_.begin(), open_lines_.end());
    return out;
}

std::string markdown_fence_for(std::string_view content) {
    size_t longest = 0, run = 0;
    for (char c : content) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<size_t>(3, longest + 1), '`');
}

}  // namespace vxdiag::termui
