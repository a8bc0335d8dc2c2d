#include "common/termui/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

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

// Set while a ClusterByCluster guard lives on this thread.
thread_local bool cluster_by_cluster = false;

// The extent of the cluster at `pos` and its cells; the glyph is left to
// next_grapheme(). `cp` is its first code point (-1: an invalid byte).
struct Extent {
    size_t len;
    int width;
    utf8proc_int32_t cp;
    bool bare;  // a mark or format character with nothing to sit on
};

Extent extent_at(std::string_view text, size_t pos) {
    utf8proc_int32_t cp;
    int n = decode(text, pos, cp);
    if (cp < 0) return {1, 1, cp, false};
    if (control_picture(static_cast<char32_t>(cp))) return {static_cast<size_t>(n), 1, cp, false};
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
    int w = utf8proc_charwidth(cp);
    // A pair of regional indicators is a flag, which terminals draw two
    // cells wide (a lone one stays narrow).
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF && end - pos > static_cast<size_t>(n)) {
        utf8proc_int32_t second;
        decode(text, pos + static_cast<size_t>(n), second);
        if (second >= 0x1F1E6 && second <= 0x1F1FF) w = 2;
    }
    // Nothing to sit on (a combining mark, a format character): one cell.
    return {end - pos, w >= 2 ? 2 : 1, cp, w <= 0};
}

// Whether the byte at `pos` is a cluster of one cell by itself, known
// without decoding: an ASCII control (controls never join a cluster), or
// printable ASCII that no mark or joiner follows. Printable ASCII never
// joins the ASCII after it.
bool ascii_cell(std::string_view text, size_t pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) return false;
    if (c < 0x20 || c == 0x7f) return true;
    return pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80;
}

// A cluster of a line as wrapping sees it: the span it comes from, its bytes
// in that span and in plain(line), and its cells. The cells of an expanded
// tab are blanks of their own that all point at the tab.
struct Atom {
    size_t offset;  // in plain(line)
    size_t at;      // in the span's text
    uint32_t span;
    uint32_t len;
    uint8_t width;
    bool space;  // a blank, where a row may break
    bool fill;   // one cell of an expanded tab, drawn as a blank
};

// The clusters of a line in order, printable ASCII without decoding (unless
// a ClusterByCluster guard asks for the general path).
class Clusters {
public:
    explicit Clusters(const Line& line) : line_(line), fast_(!cluster_by_cluster) {}

    // The next cluster; false at the line's end.
    bool next(Atom& a) {
        if (!settle()) return false;
        const std::string& t = line_[span_].text;
        a.offset = base_ + pos_;
        a.at = pos_;
        a.span = static_cast<uint32_t>(span_);
        a.fill = false;
        if (fast_ && ascii_cell(t, pos_)) {
            a.len = 1;
            a.width = 1;
        } else {
            Extent e = extent_at(t, pos_);
            a.len = static_cast<uint32_t>(e.len);
            a.width = static_cast<uint8_t>(e.width);
        }
        a.space = a.len == 1 && t[pos_] == ' ';
        pos_ += a.len;
        return true;
    }

    // The printable ASCII at the reading position that is a cluster per
    // byte (0 bytes when none, or on the general path): taken in one step.
    std::string_view ascii_run() {
        if (!fast_ || !settle()) return {};
        std::string_view t = line_[span_].text;
        size_t end = pos_;
        while (end < t.size()) {
            unsigned char c = static_cast<unsigned char>(t[end]);
            if (c < 0x20 || c >= 0x7f) break;
            ++end;
        }
        // The last one stays behind when a mark may join it.
        if (end > pos_ && end < t.size() && static_cast<unsigned char>(t[end]) >= 0x80) --end;
        return t.substr(pos_, end - pos_);
    }
    // Where the run ascii_run() gave begins: its span, in the span and in
    // plain(line).
    uint32_t span() const { return static_cast<uint32_t>(span_); }
    size_t at() const { return pos_; }
    size_t offset() const { return base_ + pos_; }
    void skip(size_t n) { pos_ += n; }

private:
    // Moves past spent spans; false at the line's end.
    bool settle() {
        while (span_ < line_.size() && pos_ >= line_[span_].text.size()) {
            base_ += line_[span_].text.size();
            ++span_;
            pos_ = 0;
        }
        return span_ < line_.size();
    }

    const Line& line_;
    bool fast_;
    size_t span_ = 0, pos_ = 0, base_ = 0;
};

// Breaks one paragraph into rows of at most `width` cells as its clusters
// come: at the last blank that fits, or inside a word that does not fit a
// row; blanks at a break belong to neither row. Only the open row is kept,
// so a paragraph of any length costs memory for one row.
// `emit(const Atom* first, size_t n, size_t place)` gets each row; `place`
// is where a row without clusters lies in plain(line).
template <class Emit>
class Breaker {
public:
    Breaker(size_t width, Emit& emit) : width_(width), emit_(emit) { row_.reserve(std::min<size_t>(width, 4096) + 1); }

    // A new paragraph starting at `offset` of plain(line).
    void start(size_t offset) {
        place_ = offset;
        atoms_ = 0;
    }

    void add(const Atom& a) {
        ++atoms_;
        step(a);
        // What a break carried over to the next row, in order.
        while (carry_at_ < carry_.size()) {
            Atom c = carry_[carry_at_++];
            step(c);
        }
        carry_.clear();
        carry_at_ = 0;
    }

    // Printable ASCII of one cell per byte: as many bytes as the row has
    // room for in one step, a byte at a time only where a row breaks.
    void add_ascii(std::string_view run, uint32_t span, size_t at, size_t offset) {
        size_t i = 0;
        while (i < run.size()) {
            if (skipping_ || w_ >= width_) {
                add(Atom{offset + i, at + i, span, 1, 1, run[i] == ' ', false});
                ++i;
                continue;
            }
            size_t n = std::min(run.size() - i, width_ - w_);
            for (size_t k = i; k < i + n; ++k) {
                if (run[k] == ' ') last_space_ = row_.size();
                row_.push_back(Atom{offset + k, at + k, span, 1, 1, run[k] == ' ', false});
            }
            w_ += n;
            atoms_ += n;
            i += n;
        }
    }

    // The paragraph's end: its last row (an empty paragraph is one empty row).
    void finish() {
        if (!row_.empty()) emit_(row_.data(), row_.size(), row_.front().offset);
        else if (atoms_ == 0) emit_(static_cast<const Atom*>(nullptr), size_t{0}, place_);
        row_.clear();
        w_ = 0;
        last_space_ = NONE;
        skipping_ = false;
    }

private:
    static constexpr size_t NONE = SIZE_MAX;

    void step(const Atom& a) {
        if (skipping_) {
            if (a.space) return;
            skipping_ = false;
        }
        if (!row_.empty() && w_ + a.width > width_) {
            size_t cut = row_.size(), next = row_.size();
            // A blank that does not fit breaks where it is; a word moves to
            // the next row after the row's last blank, unless the row is one
            // word (then it breaks inside).
            if (!a.space && last_space_ != NONE && last_space_ > 0) {
                cut = last_space_;
                next = last_space_ + 1;
            }
            size_t end = cut;
            while (end > 0 && row_[end - 1].space) --end;
            emit_(static_cast<const Atom*>(row_.data()), end, row_.front().offset);
            spare_.assign(row_.begin() + static_cast<std::ptrdiff_t>(next), row_.end());
            spare_.push_back(a);
            spare_.insert(spare_.end(), carry_.begin() + static_cast<std::ptrdiff_t>(carry_at_), carry_.end());
            carry_.swap(spare_);
            carry_at_ = 0;
            row_.clear();
            w_ = 0;
            last_space_ = NONE;
            skipping_ = true;
            return;
        }
        if (a.space) last_space_ = row_.size();
        w_ += a.width;
        row_.push_back(a);
    }

    size_t width_;
    Emit& emit_;
    std::vector<Atom> row_, carry_, spare_;
    size_t carry_at_ = 0;
    size_t w_ = 0, last_space_ = NONE;
    bool skipping_ = false;  // blanks after a break are dropped
    size_t place_ = 0, atoms_ = 0;
};

// Splits `text` into paragraphs at line breaks, expanding tabs (their stops
// counted from the paragraph's start), and calls `emit(first, n, place)`
// for each row of each paragraph.
template <class Emit>
void wrap_rows(const Line& text, size_t width, size_t tab_size, Emit&& emit) {
    if (width == 0) width = 1;
    if (tab_size == 0) tab_size = 1;
    Breaker<std::remove_reference_t<Emit>> rows(width, emit);
    Clusters clusters(text);
    rows.start(0);
    size_t col = 0;
    Atom a;
    for (;;) {
        if (std::string_view run = clusters.ascii_run(); !run.empty()) {
            rows.add_ascii(run, clusters.span(), clusters.at(), clusters.offset());
            clusters.skip(run.size());
            col += run.size();
            continue;
        }
        if (!clusters.next(a)) break;
        const char c = a.len == 1 ? text[a.span].text[a.at] : 0;
        if (c == '\r') continue;  // CR LF breaks once; a lone CR is no break
        if (c == '\n') {
            rows.finish();
            rows.start(a.offset + 1);
            col = 0;
            continue;
        }
        if (c == '\t') {
            size_t n = tab_size - col % tab_size;
            a.space = a.fill = true;
            a.width = 1;
            for (size_t k = 0; k < n; ++k) rows.add(a);
            col += n;
            continue;
        }
        rows.add(a);
        col += a.width;
    }
    rows.finish();
}

// The clusters [first, first + n) as a line: one span per run of clusters
// from the same span of `src`, each made at its final size and filled a run
// of contiguous bytes at a time.
Line line_of(const Atom* first, size_t n, const Line& src) {
    Line out;
    size_t spans = 0;
    for (size_t i = 0; i < n; ++i) spans += i == 0 || first[i].span != first[i - 1].span;
    out.reserve(spans);
    for (size_t i = 0; i < n;) {
        size_t end = i, bytes = 0;
        for (; end < n && first[end].span == first[i].span; ++end) bytes += first[end].fill ? 1 : first[end].len;
        Span& span = out.emplace_back(Span{std::string(), src[first[i].span].style});
        span.text.reserve(bytes);
        const std::string& text = src[first[i].span].text;
        while (i < end) {
            if (first[i].fill) {
                span.text.push_back(' ');
                ++i;
                continue;
            }
            // Clusters that follow each other in the source are copied at once.
            size_t from = first[i].at, to = from + first[i].len;
            for (++i; i < end && !first[i].fill && first[i].at == to; ++i) to += first[i].len;
            span.text.append(text, from, to - from);
        }
    }
    return out;
}

}  // namespace

char32_t control_picture(char32_t cp) {
    if (cp < 0x20) return 0x2400 + cp;  // U+2400..U+241F
    if (cp == 0x7f) return 0x2421;
    if (cp >= 0x80 && cp < 0xa0) return 0xfffd;
    return 0;
}

size_t detail::next_grapheme(std::string_view text, size_t pos, Grapheme& out) {
    out.glyph.clear();
    if (!cluster_by_cluster && ascii_cell(text, pos)) {
        out.source = text.substr(pos, 1);
        out.width = 1;
        if (char32_t pic = control_picture(static_cast<unsigned char>(text[pos]))) append_utf8(out.glyph, pic);
        else out.glyph.assign(out.source);
        return 1;
    }
    Extent e = extent_at(text, pos);
    out.source = text.substr(pos, e.len);
    out.width = e.width;
    if (e.cp < 0) {
        append_utf8(out.glyph, 0xfffd);
    } else if (char32_t pic = control_picture(static_cast<char32_t>(e.cp))) {
        append_utf8(out.glyph, pic);
    } else if (e.bare) {
        // Nothing to sit on: a space carries a combining mark; a format
        // character (bidirectional overrides and the like) is dropped.
        out.glyph = " ";
        if (utf8proc_category(e.cp) != UTF8PROC_CATEGORY_CF) out.glyph += out.source;
    } else {
        out.glyph.assign(out.source);
    }
    return e.len;
}

detail::ClusterByCluster::ClusterByCluster() : was_(cluster_by_cluster) { cluster_by_cluster = true; }
detail::ClusterByCluster::~ClusterByCluster() { cluster_by_cluster = was_; }

size_t cell_width(std::string_view text) {
    size_t w = 0;
    const bool fast = !cluster_by_cluster;
    for (size_t pos = 0; pos < text.size();) {
        if (fast && ascii_cell(text, pos)) {
            ++w;
            ++pos;
            continue;
        }
        Extent e = extent_at(text, pos);
        w += static_cast<size_t>(e.width);
        pos += e.len;
    }
    return w;
}

size_t cell_width(const Line& line) {
    size_t w = 0;
    for (const auto& s : line) w += cell_width(s.text);
    return w;
}

std::string plain(const Line& line) {
    std::string out;
    size_t n = 0;
    for (const auto& s : line) n += s.text.size();
    out.reserve(n);
    for (const auto& s : line) out += s.text;
    return out;
}

std::vector<Line> wrap(const Line& text, size_t width, size_t tab_size) {
    std::vector<Line> out;
    wrap_rows(text, width, tab_size,
              [&](const Atom* first, size_t n, size_t) { out.push_back(line_of(first, n, text)); });
    return out;
}

std::vector<RowMap> wrap_map(const Line& text, size_t width, size_t tab_size) {
    std::vector<RowMap> out;
    wrap_rows(text, width, tab_size, [&](const Atom* first, size_t n, size_t place) {
        RowMap row;
        int x = 0;
        for (size_t i = 0; i < n; ++i) {
            const Atom& a = first[i];
            // A tab's cells join one cluster.
            if (i > 0 && a.fill && first[i - 1].fill && a.offset == first[i - 1].offset) {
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
            // An empty paragraph, or a row of blanks only: its place.
            row.begin = row.end = place;
        }
        out.push_back(std::move(row));
    });
    return out;
}

Line truncate(const Line& line, size_t width, std::string_view ellipsis) {
    if (cell_width(line) <= width) return line;
    size_t ew = cell_width(ellipsis);
    size_t target = width >= ew ? width - ew : width;
    // The clusters that fit, read no further than the first that does not.
    std::vector<Atom> kept;
    Clusters clusters(line);
    size_t w = 0;
    Atom a;
    while (clusters.next(a) && w + a.width <= target) {
        w += a.width;
        kept.push_back(a);
    }
    Line out = line_of(kept.data(), kept.size(), line);
    if (width >= ew && !ellipsis.empty()) {
        Style st = !kept.empty() ? line[kept.back().span].style : (line.empty() ? Style{} : line.front().style);
        if (!out.empty() && out.back().style == st) out.back().text += ellipsis;
        else out.push_back({std::string(ellipsis), st});
    }
    return out;
}

}  // namespace vxdiag::termui
