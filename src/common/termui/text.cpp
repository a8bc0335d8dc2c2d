#include "common/termui/text.hpp"

#include <utf8proc.h>

namespace vxdiag::termui {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// One code point at `pos`: its value (-1 when invalid) and its length.
int decode(std::string_view text, size_t pos, utf8proc_int32_t& cp) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    return static_cast<int>(n);
}

// A cluster of a line, with the style index of the span it came from and
// its bytes in the line's plain text.
struct Atom {
    std::string text;
    int width;
    size_t style;
    bool space;
    size_t offset, len;
};

std::vector<Atom> atoms_of(const Line& line) {
    std::vector<Atom> out;
    size_t base = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const std::string& t = line[i].text;
        for_each_grapheme(t, [&](const Grapheme& g) {
            const size_t at = base + static_cast<size_t>(g.source.data() - t.data());
            out.push_back({std::string(g.source), g.width, i, g.source == " ", at, g.source.size()});
        });
        base += t.size();
    }
    return out;
}

Line line_of(const std::vector<Atom>& atoms, size_t from, size_t to, const Line& src) {
    Line out;
    for (size_t i = from; i < to; ++i) {
        if (out.empty() || atoms[i].style != atoms[i - 1].style || i == from)
            out.push_back({"", src[atoms[i].style].style});
        out.back().text += atoms[i].text;
    }
    return out;
}

// The rows of one paragraph as [from, to) ranges of its atoms.
template <class Emit>
void break_paragraph(const std::vector<Atom>& para, size_t width, Emit&& emit) {
    size_t start = 0, w = 0, last_space = std::string::npos;
    for (size_t i = 0; i < para.size(); ++i) {
        if (w + static_cast<size_t>(para[i].width) > width && i > start) {
            size_t cut = i, next = i;
            if (para[i].space) {
                next = i;
            } else if (last_space != std::string::npos && last_space > start) {
                cut = last_space;
                next = last_space + 1;
            }
            // Spaces at the break belong to neither line.
            size_t end = cut;
            while (end > start && para[end - 1].space) --end;
            emit(start, end);
            while (next < para.size() && para[next].space) ++next;
            start = next;
            i = next;
            w = 0;
            last_space = std::string::npos;
            if (i >= para.size()) break;
        }
        if (para[i].space) last_space = i;
        w += static_cast<size_t>(para[i].width);
    }
    if (start < para.size() || para.empty()) emit(start, para.size());
}

// Splits `text` into paragraphs at line breaks, expanding tabs, and calls
// `row(para, from, to, para_offset)` for each row of each paragraph.
template <class Row>
void wrap_rows(const Line& text, size_t width, size_t tab_size, Row&& row) {
    if (width == 0) width = 1;
    if (tab_size == 0) tab_size = 1;
    std::vector<Atom> para;
    size_t col = 0, para_offset = 0;
    auto flush = [&](size_t next_offset) {
        break_paragraph(para, width, [&](size_t from, size_t to) { row(para, from, to, para_offset); });
        para.clear();
        col = 0;
        para_offset = next_offset;
    };
    for (const Atom& a : atoms_of(text)) {
        if (a.text == "\r") continue;  // CR LF breaks once; a lone CR is no break
        if (a.text == "\n") {
            flush(a.offset + 1);
            continue;
        }
        if (a.text == "\t") {
            size_t n = tab_size - col % tab_size;
            for (size_t k = 0; k < n; ++k) para.push_back({" ", 1, a.style, true, a.offset, 1});
            col += n;
            continue;
        }
        para.push_back(a);
        col += static_cast<size_t>(a.width);
    }
    flush(0);
}

}  // namespace

char32_t control_picture(char32_t cp) {
    if (cp < 0x20) return 0x2400 + cp;  // U+2400..U+241F
    if (cp == 0x7f) return 0x2421;
    if (cp >= 0x80 && cp < 0xa0) return 0xfffd;
    return 0;
}

size_t detail::next_grapheme(std::string_view text, size_t pos, Grapheme& out) {
    utf8proc_int32_t cp;
    int n = decode(text, pos, cp);
    out.glyph.clear();
    out.width = 1;
    if (cp < 0) {
        out.source = text.substr(pos, 1);
        append_utf8(out.glyph, 0xfffd);
        return 1;
    }
    if (char32_t pic = control_picture(static_cast<char32_t>(cp))) {
        out.source = text.substr(pos, static_cast<size_t>(n));
        append_utf8(out.glyph, pic);
        return static_cast<size_t>(n);
    }
    size_t end = pos + static_cast<size_t>(n);
    utf8proc_int32_t state = 0, prev = cp;
    while (end < text.size()) {
        utf8proc_int32_t next;
        int m = decode(text, end, next);
        if (next < 0 || control_picture(static_cast<char32_t>(next))) break;
        if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
        prev = next;
        end += static_cast<size_t>(m);
    }
    out.source = text.substr(pos, end - pos);
    int w = utf8proc_charwidth(cp);
    // A pair of regional indicators is a flag, which terminals draw two
    // cells wide (a lone one stays narrow).
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF && end - pos > static_cast<size_t>(n)) {
        utf8proc_int32_t second;
        decode(text, pos + static_cast<size_t>(n), second);
        if (second >= 0x1F1E6 && second <= 0x1F1FF) w = 2;
    }
    if (w <= 0) {
        // Nothing to sit on: a space carries a combining mark; a format
        // character (bidirectional overrides and the like) is dropped.
        out.glyph = " ";
        if (utf8proc_category(cp) != UTF8PROC_CATEGORY_CF) out.glyph += out.source;
    } else {
        out.glyph.assign(out.source);
        out.width = w >= 2 ? 2 : 1;
    }
    return end - pos;
}

size_t cell_width(std::string_view text) {
    size_t w = 0;
    for_each_grapheme(text, [&](const Grapheme& g) { w += static_cast<size_t>(g.width); });
    return w;
}

size_t cell_width(const Line& line) {
    size_t w = 0;
    for (const auto& s : line) w += cell_width(s.text);
    return w;
}

std::string plain(const Line& line) {
    std::string out;
    for (const auto& s : line) out += s.text;
    return out;
}

std::vector<Line> wrap(const Line& text, size_t width, size_t tab_size) {
    std::vector<Line> out;
    wrap_rows(text, width, tab_size, [&](const std::vector<Atom>& para, size_t from, size_t to, size_t) {
        out.push_back(line_of(para, from, to, text));
    });
    return out;
}

std::vector<RowMap> wrap_map(const Line& text, size_t width, size_t tab_size) {
    std::vector<RowMap> out;
    wrap_rows(text, width, tab_size, [&](const std::vector<Atom>& para, size_t from, size_t to, size_t para_offset) {
        RowMap row;
        int x = 0;
        for (size_t i = from; i < to; ++i) {
            const Atom& a = para[i];
            // A tab's cells join one cluster.
            if (i > from && a.offset == para[i - 1].offset && a.text == " " && para[i - 1].len == 1 &&
                !row.clusters.empty() && row.clusters.back().begin == a.offset) {
                row.clusters.back().width += a.width;
            } else {
                row.clusters.push_back({x, a.width, a.offset, a.offset + a.len});
            }
            x += a.width;
        }
        if (!row.clusters.empty()) {
            row.begin = row.clusters.front().begin;
            row.end = row.clusters.back().end;
        } else {
            // An empty paragraph, or a row of spaces only: its place.
            row.begin = row.end = from < para.size() ? para[from].offset : para_offset;
        }
        out.push_back(std::move(row));
    });
    return out;
}

Line truncate(const Line& line, size_t width, std::string_view ellipsis) {
    if (cell_width(line) <= width) return line;
    size_t ew = cell_width(ellipsis);
    size_t target = width >= ew ? width - ew : width;
    auto atoms = atoms_of(line);
    size_t w = 0, n = 0;
    while (n < atoms.size() && w + static_cast<size_t>(atoms[n].width) <= target) w += static_cast<size_t>(atoms[n++].width);
    Line out = line_of(atoms, 0, n, line);
    if (width >= ew && !ellipsis.empty()) {
        Style st = n > 0 ? line[atoms[n - 1].style].style : (line.empty() ? Style{} : line.front().style);
        if (!out.empty() && out.back().style == st) out.back().text += ellipsis;
        else out.push_back({std::string(ellipsis), st});
    }
    return out;
}

}  // namespace vxdiag::termui
