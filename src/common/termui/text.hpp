#pragma once
// Unicode text for the terminal: grapheme clusters with their cell widths
// (utf8proc), control characters turned into visible glyphs, styled spans,
// wrapping by cells and cutting with an ellipsis.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/style.hpp"

namespace vxdiag::termui {

// One user-perceived character as the screen draws it. `glyph` is what is
// written to the terminal: the source bytes, or a visible stand-in for a
// control character (C0, DEL and C1 become Control Pictures or U+FFFD) and
// for invalid UTF-8 (U+FFFD), so text never reaches the terminal as a control
// sequence. A cluster that starts with a combining mark gets a space to sit on.
struct Grapheme {
    std::string_view source;
    std::string glyph;
    int width = 1;  // 1 or 2 cells
};

// Calls `fn(const Grapheme&)` for each cluster of `text`.
template <class Fn>
void for_each_grapheme(std::string_view text, Fn&& fn);

// Cells `text` takes on one line (tabs and line breaks count as their glyphs).
size_t cell_width(std::string_view text);
// The visible stand-in of a control code point, or 0 when `cp` is none.
char32_t control_picture(char32_t cp);

struct Span {
    std::string text;
    Style style;
};
// A line of styled text.
using Line = std::vector<Span>;

size_t cell_width(const Line& line);
// Plain text of a line.
std::string plain(const Line& line);

// Lines of at most `width` cells: splits at line breaks, expands tabs to the
// next multiple of `tab_size` cells, breaks at spaces where it can and inside
// a word where it must (never inside a cluster). Spaces at a break are dropped.
std::vector<Line> wrap(const Line& text, size_t width, size_t tab_size = 8);

// Where the cells of one row of wrap() come from: each cluster drawn, with
// its first column and its bytes in plain(text) (a tab's cells all point at
// the tab). `begin` and `end` bound the row's source; a row without clusters
// has begin == end at its place in the text.
struct RowCluster {
    int x = 0, width = 1;
    size_t begin = 0, end = 0;
};
struct RowMap {
    std::vector<RowCluster> clusters;
    size_t begin = 0, end = 0;
};
// The rows of wrap(text, width, tab_size), mapped to their source.
std::vector<RowMap> wrap_map(const Line& text, size_t width, size_t tab_size = 8);
// The line cut to `width` cells with `ellipsis` at its end when it does not fit.
Line truncate(const Line& line, size_t width, std::string_view ellipsis = "\u2026");

namespace detail {
// Decodes one cluster at `pos`; returns its length in bytes (at least 1).
size_t next_grapheme(std::string_view text, size_t pos, Grapheme& out);

// While one lives on this thread, text is measured and wrapped cluster by
// cluster, ASCII decoded like any other text: the reference the ASCII fast
// path must agree with.
class ClusterByCluster {
public:
    ClusterByCluster();
    ~ClusterByCluster();
    ClusterByCluster(const ClusterByCluster&) = delete;
    ClusterByCluster& operator=(const ClusterByCluster&) = delete;

private:
    bool was_;
};
}  // namespace detail

template <class Fn>
void for_each_grapheme(std::string_view text, Fn&& fn) {
    Grapheme g;
    for (size_t pos = 0; pos < text.size();) {
        pos += detail::next_grapheme(text, pos, g);
        fn(static_cast<const Grapheme&>(g));
    }
}

}  // namespace vxdiag::termui
