#pragma once
// Text tables for the terminal and for reports: the grid style (a rule under
// every row, "=" under the header, numbers aligned on their decimal point),
// the bordered style (one rule under the header, optional title box, centred
// or left-aligned cells) and an HTML rendering. Cells, headers and titles
// are drawn as the output filter shows them (terminal_text: control,
// bidirectional, zero-width and tag characters as visible escapes such as
// "\x1b"; tabs expanded to spaces), and measured as drawn, so every border
// lines up whatever a cell holds. Widths are display widths: wide East Asian
// characters count two columns, combining marks none. Renderings end without
// a line feed.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class TextTable {
public:
    enum class Align { left, center, right };

    TextTable() = default;
    explicit TextTable(std::vector<std::string> header);

    void set_header(std::vector<std::string> header);
    const std::vector<std::string>& header() const { return header_; }
    // Rows shorter than the widest row or header are padded with empty cells.
    void add_row(std::vector<std::string> row);
    void add_rows(const std::vector<std::vector<std::string>>& rows);
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }
    size_t column_count() const;

    // A title box drawn above the header (bordered style only).
    void set_title(std::string title) { title_ = std::move(title); }

    // Alignment of every column, or of one column (by index or header name).
    // Used by the bordered and HTML renderings; the grid style aligns by
    // content. The default is centred.
    void set_align(Align align);
    void set_align(size_t column, Align align);
    void set_align(const std::string& column_name, Align align);
    Align align(size_t column) const;

    std::string render() const;       // bordered style
    std::string render_grid() const;  // grid style
    // The grid style with every column aligned as set_align says (numbers
    // get no decimal-point alignment).
    std::string render_grid_aligned() const;
    std::string render_html() const;
    // The HTML rendering in pieces, for a table written row by row without
    // holding its rows: render_html() is the opening, every row, the closing.
    std::string render_html_open() const;
    std::string render_html_row(const std::vector<std::string>& row) const;
    static std::string render_html_close();

    // One-call forms.
    static std::string grid(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
    static std::string bordered(const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& rows, Align align = Align::center,
                                const std::string& title = "");

    // A table read cell by cell, so a large result is rendered without a
    // copy of it: `at(row, column)` gives a cell's text (valid until the
    // next call). The sink receives the rendering piece by piece; the pieces
    // joined are exactly what render_grid / render give.
    struct Cells {
        size_t rows = 0;
        size_t columns = 0;
        std::function<std::string_view(size_t row, size_t column)> at;
    };
    using Sink = std::function<void(std::string_view)>;
    // The grid style; `has_header` false draws no header rows. With `aligns`,
    // columns are aligned as given instead of by their content.
    static void write_grid(const std::vector<std::string>& header, bool has_header, const Cells& cells,
                           const Sink& out, const std::vector<Align>* aligns = nullptr);
    // The bordered style with one alignment per column and an optional title.
    // `cell_widths`, when given, holds each column's widest cell (cell_width)
    // measured by the caller, say as the rows arrived; the cells are then not
    // measured again.
    static void write_bordered(const std::vector<std::string>& header, const Cells& cells,
                               const std::vector<Align>& aligns, const std::string& title, const Sink& out,
                               const std::vector<size_t>* cell_widths = nullptr);
    // Columns a cell occupies as drawn: its widest line (a line's closing CR
    // left out, the rest filtered, tabs expanded).
    static size_t cell_width(std::string_view text);

    // A cell's text as it is drawn (filtered, tabs expanded, a CR before a
    // line feed dropped).
    static std::string shown(std::string_view text);

    // "l", "c" or "r"; anything else throws std::invalid_argument.
    static Align parse_align(std::string_view text);
    // Columns the text occupies on a terminal (widest line of a multi-line text).
    static size_t display_width(std::string_view text);

private:
    std::vector<std::vector<std::string>> normalized(std::vector<std::string>* header) const;

    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
    std::string title_;
    Align default_align_ = Align::center;
    std::vector<std::pair<size_t, Align>> column_align_;
};

}  // namespace vxdiag
