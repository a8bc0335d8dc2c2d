#include "common/termui/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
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

Doc parse(std::string_view text) {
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

// ---- rendering ----

class BlockRenderer {
public:
    BlockRenderer(const MarkdownPalette& p, const MarkdownGlyphs& g, const LinkPolicy& links)
        : p_(p), g_(g), links_(links) {}

    std::vector<Line> block(cmark_node* n, size_t width, const Style& base, int list_depth) const {
        width = std::max<size_t>(width, 1);
        std::vector<Line> out;
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_PARAGRAPH: {
                Line spans;
                inlines(n, base, spans);
                out = wrap_line(std::move(spans), width);
                break;
            }
            case CMARK_NODE_HEADING: {
                int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
                Line spans;
                inlines(n, overlay(base, p_.headings[static_cast<size_t>(level - 1)]), spans);
                out = wrap_line(std::move(spans), width);
                break;
            }
            case CMARK_NODE_THEMATIC_BREAK: {
                std::string rule;
                for (size_t i = 0; i < width; ++i) rule += g_.rule;
                out.push_back({{rule, overlay(base, p_.rule)}});
                break;
            }
            case CMARK_NODE_BLOCK_QUOTE: out = quote(n, width, base, list_depth); break;
            case CMARK_NODE_LIST: out = list(n, width, base, list_depth); break;
            case CMARK_NODE_CODE_BLOCK: out = code(n, width, base); break;
            case CMARK_NODE_HTML_BLOCK: {
                std::string_view text = literal(n);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                out = wrap_line({{std::string(text), overlay(base, p_.html)}}, width);
                break;
            }
            default:
                if (type_string(n) == "table") out = table(n, width, base);
                else out = children(n, width, base, list_depth, false);
                break;
        }
        return out;
    }

    // The child blocks of `n`, one empty line between two unless `tight`.
    std::vector<Line> children(cmark_node* n, size_t width, const Style& base, int list_depth, bool tight) const {
        std::vector<Line> out;
        bool first = true;
        for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
            std::vector<Line> lines = block(c, width, base, list_depth);
            if (!first && !tight) out.emplace_back();
            first = false;
            for (auto& l : lines) out.push_back(std::move(l));
        }
        return out;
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
    std::vector<Line> quote(cmark_node* n, size_t width, const Style& base, int list_depth) const {
        size_t bar = cell_width(g_.quote_bar) + 1;
        std::vector<Line> inner =
            children(n, width > bar ? width - bar : 1, overlay(base, p_.quote), list_depth, false);
        if (inner.empty()) inner.emplace_back();
        for (auto& l : inner) {
            Line prefixed{{g_.quote_bar, overlay(base, p_.quote_marker)}};
            if (!l.empty()) append_span(prefixed, " ", base);
            append_line(prefixed, std::move(l));
            l = std::move(prefixed);
        }
        return inner;
    }

    std::vector<Line> list(cmark_node* n, size_t width, const Style& base, int list_depth) const {
        bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        bool tight = cmark_node_get_list_tight(n) != 0;
        long start = cmark_node_get_list_start(n);
        const char* delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ")" : ".";
        size_t items = 0;
        for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) ++items;
        size_t marker_width = ordered ? digits(start + static_cast<long>(items ? items - 1 : 0)) + 1
                                      : cell_width(g_.bullets[static_cast<size_t>(list_depth) % g_.bullets.size()]);
        size_t indent = marker_width + 1;
        std::vector<Line> out;
        long number = start;
        bool first = true;
        for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
            std::string marker = ordered ? std::to_string(number) + delim
                                         : g_.bullets[static_cast<size_t>(list_depth) % g_.bullets.size()];
            marker.insert(0, marker_width - std::min(marker_width, cell_width(marker)), ' ');
            std::vector<Line> body =
                children(item, width > indent ? width - indent : 1, base, list_depth + 1, tight);
            if (body.empty()) body.emplace_back();
            if (!first && !tight) out.emplace_back();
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

    std::vector<Line> code(cmark_node* n, size_t width, const Style& base) const {
        constexpr size_t kIndent = 2;
        std::string_view info;
        if (const char* fi = cmark_node_get_fence_info(n)) info = fi;
        size_t sp = info.find_first_of(" \t{");
        std::string_view lang = info.substr(0, sp);
        Style box = overlay(base, p_.code_block);
        bool filled = !p_.code_block.bg.is_default();
        size_t inner = width > kIndent ? width - kIndent : 1;
        std::vector<Line> out;
        std::vector<Line> code_lines = highlight(literal(n), lang, p_.code);
        if (code_lines.empty()) code_lines.emplace_back();
        for (const Line& src : code_lines) {
            Line styled;
            for (const auto& s : src) append_span(styled, s.text, overlay(box, s.style));
            for (Line& l : wrap_line(std::move(styled), inner, 4)) {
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

    std::vector<Line> table(cmark_node* n, size_t width, const Style& base) const {
        struct Row {
            std::vector<Line> cells;
            bool header = false;
        };
        std::vector<Row> rows;
        size_t columns = cmark_gfm_extensions_get_table_columns(n);
        for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
            Row row;
            row.header = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
            Style cell_style = row.header ? overlay(base, p_.table_header) : base;
            for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c)) {
                Line cell;
                inlines(c, cell_style, cell);
                row.cells.push_back(std::move(cell));
            }
            columns = std::max(columns, row.cells.size());
            rows.push_back(std::move(row));
        }
        if (columns == 0) return {};
        const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
        size_t align_n = cmark_gfm_extensions_get_table_columns(n);
        std::vector<size_t> widths(columns, 1);
        for (const auto& row : rows)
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
        for (const auto& row : rows) {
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
                    char a = c < align_n && align ? static_cast<char>(align[c]) : 0;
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

}  // namespace

MarkdownRenderer::MarkdownRenderer(MarkdownPalette palette, MarkdownGlyphs glyphs, LinkPolicy links)
    : palette_(std::move(palette)), glyphs_(std::move(glyphs)), links_(std::move(links)) {}

void MarkdownRenderer::append_block(std::vector<Line>& out, const std::vector<Line>& block) {
    if (!out.empty()) out.emplace_back();
    out.insert(out.end(), block.begin(), block.end());
}

std::vector<MarkdownBlock> MarkdownRenderer::render_blocks(std::string_view markdown, size_t width) const {
    std::vector<MarkdownBlock> blocks;
    Doc doc = parse(markdown);
    if (!doc) return blocks;
    std::vector<size_t> starts = line_starts(markdown);
    BlockRenderer r(palette_, glyphs_, links_);
    for (cmark_node* n = cmark_node_first_child(doc.get()); n; n = cmark_node_next(n)) {
        MarkdownBlock b;
        int line = cmark_node_get_start_line(n);
        b.begin = line >= 1 && static_cast<size_t>(line) <= starts.size() ? starts[static_cast<size_t>(line - 1)]
                                                                          : markdown.size();
        b.end = markdown.size();
        if (!blocks.empty()) blocks.back().end = b.begin;
        b.lines = r.block(n, width, palette_.text, 0);
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::vector<Line> MarkdownRenderer::render(std::string_view markdown, size_t width) const {
    std::vector<Line> out;
    for (auto& b : render_blocks(markdown, width)) {
        if (!out.empty()) out.emplace_back();
        std::move(b.lines.begin(), b.lines.end(), std::back_inserter(out));
    }
    return out;
}

size_t markdown_open_block_start(std::string_view markdown) {
    Doc doc = parse(markdown);
    std::vector<size_t> starts = line_starts(markdown);
    std::vector<MarkdownBlock> blocks;
    for (cmark_node* n = doc ? cmark_node_first_child(doc.get()) : nullptr; n; n = cmark_node_next(n)) {
        int line = cmark_node_get_start_line(n);
        MarkdownBlock b;
        b.begin = line >= 1 && static_cast<size_t>(line) <= starts.size() ? starts[static_cast<size_t>(line - 1)]
                                                                          : markdown.size();
        blocks.push_back(std::move(b));
    }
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
    for (size_t i = 0; i < open; ++i) MarkdownRenderer::append_block(committed_lines_, blocks[i].lines);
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
    committed_lines_ = renderer_.render(text_, width_);
    open_lines_.clear();
    committed_ = text_.size();
    finished_ = true;
}

void IncrementalMarkdown::set_width(size_t width) {
    width_ = std::max<size_t>(width, 1);
    if (finished_) {
        finish();
        return;
    }
    committed_lines_ = renderer_.render(std::string_view(text_).substr(0, committed_), width_);
    render_tail();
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
