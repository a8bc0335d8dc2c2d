/*
 * Renders string tables as a ruled text grid, as a bordered box with an optional title, or as
 * HTML. Every text rendering first runs each cell through shown_text, which filters it, drops a CR
 * before a line feed and expands tabs. It then measures the result with line_width, a UTF-8
 * decoder that skips CSI escapes and looks code points up in the zero-width and wide tables, so
 * measured widths match what is printed. TextTable collects the header and rows and hands them, as
 * a Cells accessor, to write_grid or write_bordered. These compute all column widths first, then
 * emit lines through LineWriter to a Sink in chunks; render(), render_grid() and the one-call
 * forms join the chunks into one string.
 */
#include "common/tool/text_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/io/terminal_text.hpp"

namespace vxdiag {

namespace {

// Inclusive code point span; both tables below must stay sorted by lo and free of overlaps,
// because in_ranges binary-searches them.
struct Range {
    char32_t lo, hi;
};

// Zero-width code points: combining marks, zero-width spaces and joiners,
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width code points, and the emoji blocks terminals draw wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
    // upper_bound finds the first range whose lo exceeds cp; only the range just before it can
    // hold cp, so one comparison with its hi settles it. Example: 0x4E2D lands after {0x4E00,
    // 0xA4CF}, and 0x4E2D <= 0xA4CF, so it counts as wide.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                               [](char32_t c, const Range& r) { return c < r.lo; });
    return it != std::begin(ranges) && cp <= std::prev(it)->hi;
}

int codepoint_width(char32_t cp) {
    // C0 controls, DEL and C1 controls take no column; everything else below U+0300 is one column
    // without a table lookup, since the first zero-width range starts there.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (cp < 0x300) return 1;
    if (in_ranges(kZeroWidth, cp)) return 0;
    return in_ranges(kWide, cp) ? 2 : 1;
}

// Width of one line (no line feeds inside).
size_t line_width(std::string_view s) {
    size_t width = 0;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // An ESC [ sequence is skipped through its final byte (0x40..0x7E); an unterminated one
        // runs to the end of the line and adds nothing.
        if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
            // Colour and cursor escapes occupy no columns.
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
            ++i;
            continue;
        }
        if (c < 0x80) {
            width += (c < 0x20 || c == 0x7F) ? 0 : 1;
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 0xC0.. two bytes, 0xE0.. three, 0xF0.. four; a
        // continuation byte (0x80..0xBF) in lead position gives 0 and is treated as stray.
        int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > s.size()) {  // stray byte: the terminal shows one replacement cell
            ++width;
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits, 0x7F >> len being 0x1F, 0x0F or 0x07. Example: C3 A9
        // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is one column.
        char32_t cp = c & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // A bad continuation byte counts the lead as one replacement cell and resumes at the very
        // next byte, so the bytes after it are measured on their own.
        if (!ok) {
            ++width;
            ++i;
            continue;
        }
        width += static_cast<size_t>(codepoint_width(cp));
        i += static_cast<size_t>(len);
    }
    return width;
}

// A cell as it is drawn: the output filter applied (control, bidirectional,
// zero-width and tag characters as visible escapes such as "\x1b"), a CR
// before a line feed dropped and tabs expanded to the next multiple of eight
// columns of the cell's line, so what is measured is what is printed and
// every border lines up. Plain ASCII cells come back as they are; others
// are made in `buf`.
std::string_view shown_text(std::string_view text, std::string& buf) {
    // Only printable ASCII and line feeds take the fast path; a tab, a CR or any byte >= 0x7F
    // sends the cell through the rebuild below.
    bool plain = true;
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c >= 0x7f) {
            plain = false;
            break;
        }
    // The returned view then points into `text`, otherwise into `buf`; the caller must keep
    // whichever one it is alive while using the view.
    if (plain) return text;
    buf.clear();
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Only a CR that is followed by a line feed is dropped; a CR ending the last line stays
        // and goes through the filter.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t column = 0;
        size_t from = 0;
        // Splits the line at tabs and filters each piece before taking its width, so tab stops are
        // computed on the text as printed; `<=` lets the empty remainder after a trailing tab pass
        // once.
        while (from <= line.size()) {
            size_t tab = line.find('\t', from);
            std::string piece = terminal_text(
                line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
            buf += piece;
            if (tab == std::string_view::npos) break;
            column += line_width(piece);
            // pad is always 1..8. Example: in "ab\tc" the column is 2 after "ab", so 6 blanks
            // bring it to 8 before "c" is appended.
            size_t pad = 8 - column % 8;
            buf.append(pad, ' ');
            column += pad;
            from = tab + 1;
        }
        if (nl == std::string_view::npos) break;
        buf += '\n';
        start = nl + 1;
    }
    return buf;
}

// Centred with the odd blank on the right for odd-width texts, on the left
// for even-width ones, which keeps short labels visually centred.
std::string justify(const std::string& text, size_t width, TextTable::Align align) {
    // A text at least as wide as the column comes back unpadded, never cut. Centre example: "abc"
    // in width 6 (excess 3, odd width) gets one blank left and two right; "ab" in width 7 (excess
    // 5, even width) gets three left and two right.
    size_t w = line_width(text);
    if (w >= width) return text;
    size_t excess = width - w;
    switch (align) {
        case TextTable::Align::left: return text + std::string(excess, ' ');
        case TextTable::Align::right: return std::string(excess, ' ') + text;
        case TextTable::Align::center:
            if (excess % 2 == 0) return std::string(excess / 2, ' ') + text + std::string(excess / 2, ' ');
            if (w % 2) return std::string(excess / 2, ' ') + text + std::string(excess / 2 + 1, ' ');
            return std::string(excess / 2 + 1, ' ') + text + std::string(excess / 2, ' ');
    }
    return text;
}

// A plain decimal number: optional sign, digits with an optional fraction, an
// optional exponent. Such columns are aligned on their decimal point.
bool is_number(std::string_view s) {
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // digits counts integer and fraction digits together, so "5." and ".5" pass while ".", "+" and
    // "" fail.
    size_t digits = 0;
    while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    // An exponent needs at least one digit: "1e" and "1e+" fail.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    // Anything after the number, such as a unit or a trailing blank, makes the cell non-numeric.
    return i == n;
}

size_t decimal_pos(std::string_view s) {
    // Index of the decimal point as aligned: the '.' itself, else the exponent letter, else the
    // end. Examples: "12.5" gives 2, "7e3" gives 1, "42" gives 2.
    size_t dot = s.find('.');
    if (dot != std::string_view::npos) return dot;
    size_t e = s.find_first_of("eE");
    return e == std::string_view::npos ? s.size() : e;
}

std::string html_escape(const std::string& raw) {
    // Filters first, then escapes the five HTML-special characters and turns line feeds into <br>,
    // so a cell's text appears literally in the page.
    std::string s = terminal_text(raw);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            case '\n': out += "<br>"; break;
            default: out += c;
        }
    }
    return out;
}

const char* align_name(TextTable::Align a) {
    // CSS text-align value; centre is reached through the default branch.
    switch (a) {
        case TextTable::Align::left: return "left";
        case TextTable::Align::right: return "right";
        default: return "center";
    }
}

// The lines of a cell: split at line feeds, a carriage return before one dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // Always calls f at least once: "" yields one empty line, and a trailing line feed yields a
    // final empty line. Unlike shown_text, a CR ending the last line is dropped too.
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

size_t line_count(std::string_view text) {
    // One more than the number of line feeds, which equals the number of lines for_each_line and
    // CellLines produce.
    size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

// The lines of a cell one after another ("" past its last line), so a cell of
// many lines is read once, not once per line.
class CellLines {
public:
    explicit CellLines(std::string_view text) : text_(text) {}
    std::string_view next() {
        // npos marks the end; every later call returns an empty view, which draw_row pads to a
        // blank cell line.
        if (next_ == std::string_view::npos) return {};
        size_t nl = text_.find('\n', next_);
        std::string_view line = text_.substr(next_, nl == std::string_view::npos ? std::string_view::npos : nl - next_);
        next_ = nl == std::string_view::npos ? std::string_view::npos : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

private:
    std::string_view text_;
    size_t next_ = 0;
};

std::string justify(std::string_view text, size_t width, TextTable::Align align) {
    // Copies the view so the std::string overload above can be used.
    return justify(std::string(text), width, align);
}

// justify() appending to `out`, without a copy of the text.
void append_justified(std::string& out, std::string_view text, size_t width, TextTable::Align align) {
    size_t w = line_width(text);
    // Same split as justify: a too-wide text gets no padding at all, and before is the left share,
    // leaving excess - before on the right.
    size_t excess = w >= width ? 0 : width - w;
    size_t before = 0;
    switch (align) {
        case TextTable::Align::left: break;
        case TextTable::Align::right: before = excess; break;
        case TextTable::Align::center:
            before = excess % 2 == 0 || w % 2 ? excess / 2 : excess / 2 + 1;
            break;
    }
    out.append(before, ' ');
    out.append(text);
    out.append(excess - before, ' ');
}

// Writes the rendering line by line: a line feed goes between lines, none after the last.
class LineWriter {
public:
    explicit LineWriter(const TextTable::Sink& sink) : sink_(sink) {}
    // The destructor sends the last partial chunk; the referenced sink must outlive the writer.
    ~LineWriter() { flush(); }
    std::string& line() {
        // The separator goes before every line except the first, so the output never ends in a
        // line feed.
        if (started_) buf_ += '\n';
        started_ = true;
        return buf_;
    }
    void done() {
        // Cuts the output into sink calls of about 64 KiB. Lines appended without a following
        // done() wait for the next done() or for the destructor.
        if (buf_.size() >= 65536) flush();
    }
    void flush() {
        // An empty buffer is not sent, so a writer that never got a line makes no sink call.
        if (!buf_.empty()) sink_(buf_);
        buf_.clear();
    }

private:
    const TextTable::Sink& sink_;
    std::string buf_;
    bool started_ = false;
};

// One row of cells drawn over as many lines as its highest cell; `cell(i)`
// gives column i's text and `pad(i, line)` the padded line of column i.
template <class Cell>
void draw_row(LineWriter& w, size_t columns, const std::vector<size_t>& widths,
              const std::vector<TextTable::Align>& aligns, Cell&& cell) {
    // height starts at 1 so that a row of empty cells still takes one line.
    size_t height = 1;
    std::vector<CellLines> lines;
    lines.reserve(columns);
    // Each cell's shown text lives until the row is drawn.
    std::vector<std::string> bufs(columns);
    for (size_t i = 0; i < columns; ++i) {
        // Every cell is read and shown before drawing starts; bufs is sized up front and never
        // resized, so the views held in lines stay valid.
        std::string_view text = shown_text(cell(i), bufs[i]);
        height = std::max(height, line_count(text));
        lines.emplace_back(text);
    }
    // Each line is "|" followed by " cell |" per column; a cell that has run out of lines is drawn
    // as blanks of its column width.
    for (size_t l = 0; l < height; ++l) {
        std::string& out = w.line();
        out += "|";
        for (size_t i = 0; i < columns; ++i) {
            out += ' ';
            append_justified(out, lines[i].next(), widths[i], aligns[i]);
            out += " |";
        }
        w.done();
    }
}

std::string rule(const std::vector<size_t>& widths, char fill) {
    std::string out = "+";
    // Each column's width plus one blank on either side; widths {3, 5} give "+-----+-------+".
    for (size_t w : widths) out += std::string(w + 2, fill) + "+";
    return out;
}

TextTable::Cells cells_of(const std::vector<std::vector<std::string>>& rows, size_t columns) {
    static const std::string empty;
    // The accessor refers to rows, so the returned Cells must not outlive them; a column past a
    // short row's end reads as the static empty string.
    return {rows.size(), columns, [&rows](size_t r, size_t c) -> std::string_view {
                return c < rows[r].size() ? std::string_view(rows[r][c]) : std::string_view(empty);
            }};
}

}  // namespace

TextTable::TextTable(std::vector<std::string> header) : header_(std::move(header)) {}

void TextTable::set_header(std::vector<std::string> header) { header_ = std::move(header); }

void TextTable::add_row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

void TextTable::add_rows(const std::vector<std::vector<std::string>>& rows) {
    // Rows are copied as given; short rows are padded only when rendered.
    rows_.insert(rows_.end(), rows.begin(), rows.end());
}

size_t TextTable::column_count() const {
    // The widest of the header and all rows; a row longer than the header adds columns whose
    // header cells are empty.
    size_t n = header_.size();
    for (const auto& r : rows_) n = std::max(n, r.size());
    return n;
}

void TextTable::set_align(Align align) {
    default_align_ = align;
    // Clearing the overrides makes the new default apply to every column.
    column_align_.clear();
}

void TextTable::set_align(size_t column, Align align) {
    // Linear search: setting the same column again updates its entry instead of adding a second
    // one; indexes past column_count are stored as well.
    for (auto& [c, a] : column_align_) {
        if (c == column) {
            a = align;
            return;
        }
    }
    column_align_.emplace_back(column, align);
}

void TextTable::set_align(const std::string& column_name, Align align) {
    // The first header cell equal to the name wins; an unknown name throws before any alignment
    // changes.
    auto it = std::find(header_.begin(), header_.end(), column_name);
    if (it == header_.end()) throw std::invalid_argument("no column named '" + column_name + "'");
    set_align(static_cast<size_t>(it - header_.begin()), align);
}

TextTable::Align TextTable::align(size_t column) const {
    // A column's own override if one was set, else the table-wide default.
    for (const auto& [c, a] : column_align_) {
        if (c == column) return a;
    }
    return default_align_;
}

TextTable::Align TextTable::parse_align(std::string_view text) {
    if (text == "l") return Align::left;
    if (text == "c") return Align::center;
    if (text == "r") return Align::right;
    throw std::invalid_argument("Alignment " + std::string(text) + " is invalid, use l, c or r");
}

// Measures the raw text, with no filter and no tab expansion, unlike cell_width; CSI escapes and
// control bytes, CR included, add nothing.
size_t TextTable::display_width(std::string_view text) {
    size_t width = 0;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        width = std::max(width, line_width(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return width;
}

std::vector<std::vector<std::string>> TextTable::normalized(std::vector<std::string>* header) const {
    // header must be non-null; it and every copied row are resized to column_count, padding with
    // empty strings.
    size_t n = column_count();
    *header = header_;
    header->resize(n);
    std::vector<std::vector<std::string>> rows = rows_;
    for (auto& r : rows) r.resize(n);
    return rows;
}

size_t TextTable::cell_width(std::string_view text) {
    size_t width = 0;
    std::string buf;
    // The width is that of the widest line of the shown text, so tabs are counted after expansion.
    for_each_line(shown_text(text, buf), [&](std::string_view l) { width = std::max(width, line_width(l)); });
    return width;
}

std::string TextTable::shown(std::string_view text) {
    std::string buf;
    std::string_view s = shown_text(text, buf);
    // shown_text returns either `text` itself or `buf`; comparing data pointers tells which, so a
    // rebuilt cell is moved out instead of copied.
    return s.data() == buf.data() ? std::move(buf) : std::string(s);
}

void TextTable::write_bordered(const std::vector<std::string>& header_in, const Cells& cells,
                               const std::vector<Align>& aligns, const std::string& title, const Sink& sink,
                               const std::vector<size_t>* cell_widths) {
    size_t n = std::max(header_in.size(), cells.columns);
    // No header and no columns writes nothing and makes no sink call. aligns must hold at least n
    // entries, since draw_row indexes it per column.
    if (n == 0) return;
    std::vector<std::string> header = header_in;
    header.resize(n);
    static const std::string empty;
    // Columns past cells.columns, which exist when the header is wider, read as empty.
    auto at = [&](size_t r, size_t c) -> std::string_view { return c < cells.columns ? cells.at(r, c) : empty; };
    std::vector<size_t> widths(n, 0);
    for (size_t i = 0; i < n; ++i) widths[i] = cell_width(header[i]);
    // Given widths replace the per-cell scan; columns the given list doesn't reach get only their
    // header width.
    if (cell_widths) {
        for (size_t i = 0; i < n && i < cell_widths->size(); ++i) widths[i] = std::max(widths[i], (*cell_widths)[i]);
    } else {
        for (size_t r = 0; r < cells.rows; ++r)
            for (size_t i = 0; i < n; ++i) widths[i] = std::max(widths[i], cell_width(at(r, i)));
    }
    LineWriter w(sink);
    if (!title.empty()) {
        std::string title_buf;
        std::string_view shown_title = shown_text(title, title_buf);
        size_t title_w = cell_width(shown_title);
        // inner is the span between the outer '+' signs: n - 1 inner separators plus width + 2 per
        // column. Widths {3, 5}: 1 + 5 + 7 = 13.
        size_t inner = n - 1;
        for (size_t wd : widths) inner += wd + 2;
        // A long title widens the last column so the boxes line up.
        if (title_w + 2 > inner) {
            widths.back() += title_w + 2 - inner;
            // After widening, inner is exactly title_w + 2, one blank either side of the widest
            // title line.
            inner = title_w + 2;
        }
        w.line() += "+" + std::string(inner, '-') + "+";
        for_each_line(shown_title, [&](std::string_view l) {
            // Each title line is centred in the box, one blank in from each border.
            w.line() += "| " + justify(l, inner - 2, Align::center) + " |";
        });
    }
    std::string line = rule(widths, '-');
    w.line() += line;
    // The header uses the same per-column alignments as the body.
    draw_row(w, n, widths, aligns, [&](size_t i) -> std::string_view { return header[i]; });
    w.line() += line;
    for (size_t r = 0; r < cells.rows; ++r) draw_row(w, n, widths, aligns, [&](size_t i) { return at(r, i); });
    // The closing rule is drawn only under rows; with no rows, the rule below the header already
    // closes the table.
    if (cells.rows) w.line() += line;
}

std::string TextTable::render() const {
    size_t n = column_count();
    std::vector<Align> aligns(n);
    for (size_t i = 0; i < n; ++i) aligns[i] = align(i);
    std::string out;
    write_bordered(header_, cells_of(rows_, n), aligns, title_, [&](std::string_view s) { out += s; });
    return out;
}

void TextTable::write_grid(const std::vector<std::string>& header_in, bool has_header, const Cells& cells,
                           const Sink& sink, const std::vector<Align>* given) {
    size_t n = std::max(header_in.size(), cells.columns);
    // No header and no columns writes nothing and makes no sink call.
    if (n == 0) return;
    std::vector<std::string> header = header_in;
    header.resize(n);
    static const std::string empty;
    auto at = [&](size_t r, size_t c) -> std::string_view { return c < cells.columns ? cells.at(r, c) : empty; };

    // A column whose non-empty cells are all plain numbers is aligned on the
    // decimal point and to the right; every other column to the left.
    std::vector<bool> numeric(n, false);
    // before[i] is the widest text ahead of the decimal position; after[i] is the widest from it
    // to the end, the '.' included.
    std::vector<size_t> before(n, 0), after(n, 0);
    // Content-based detection runs only without given aligns; with them no column counts as
    // numeric.
    for (size_t i = 0; !given && i < n; ++i) {
        bool any = false, all = true;
        // Empty cells are skipped; a column must have at least one non-empty cell and none failing
        // is_number. The header is never tested.
        for (size_t r = 0; r < cells.rows && all; ++r) {
            std::string_view c = at(r, i);
            if (c.empty()) continue;
            any = true;
            if (!is_number(c)) all = false;
        }
        numeric[i] = any && all;
        if (!numeric[i]) continue;
        for (size_t r = 0; r < cells.rows; ++r) {
            std::string_view c = at(r, i);
            if (c.empty()) continue;
            size_t p = decimal_pos(c);
            before[i] = std::max(before[i], p);
            // Example: cells "3.25", "12" and "1e5" have positions 1, 2 and 1, so before is 2 and
            // after is max(3, 0, 2) = 3.
            after[i] = std::max(after[i], c.size() - p);
        }
    }
    std::string padded;
    // The cell as drawn: numbers padded to line up their decimal points.
    auto shown = [&](size_t r, size_t i) -> std::string_view {
        std::string_view c = at(r, i);
        if (!numeric[i] || c.empty()) return c;
        size_t p = decimal_pos(c);
        // Pads both sides to before + after: with the example above, "3.25" becomes " 3.25", "12"
        // becomes "12   " and "1e5" becomes " 1e5 ". Each call overwrites padded, so the view is
        // valid only until the next call.
        padded.assign(before[i] - p, ' ');
        padded += c;
        padded.append(after[i] - (c.size() - p), ' ');
        return padded;
    };
    std::vector<Align> aligns(n);
    for (size_t i = 0; i < n; ++i)
        aligns[i] = given ? (i < given->size() ? (*given)[i] : Align::left) : (numeric[i] ? Align::right : Align::left);

    std::vector<size_t> widths(n, 0);
    // Headers get two columns of air, which keeps short headers readable.
    if (has_header)
        for (size_t i = 0; i < n; ++i)
            widths[i] = std::max(widths[i], cell_width(header[i]) + 2);
    // Numeric columns take the padded length; every other column is measured cell by cell.
    for (size_t i = 0; i < n; ++i) {
        if (numeric[i]) {
            // Padded numbers are ASCII: their width is their length.
            widths[i] = std::max(widths[i], before[i] + after[i]);
            continue;
        }
        for (size_t r = 0; r < cells.rows; ++r) widths[i] = std::max(widths[i], cell_width(at(r, i)));
    }
    LineWriter w(sink);
    std::string line = rule(widths, '-');
    w.line() += line;
    if (has_header) {
        draw_row(w, n, widths, aligns, [&](size_t i) -> std::string_view { return header[i]; });
        // "=" closes the header; every other rule uses "-".
        w.line() += rule(widths, '=');
    }
    for (size_t r = 0; r < cells.rows; ++r) {
        // Only one cell's padding is live at a time: each is copied out before the next.
        std::vector<std::string> row;
        bool any_numeric = false;
        for (size_t i = 0; i < n; ++i) any_numeric = any_numeric || numeric[i];
        // Without numeric columns the cells are passed straight through, with no copy.
        if (any_numeric) {
            row.reserve(n);
            for (size_t i = 0; i < n; ++i) row.emplace_back(shown(r, i));
            draw_row(w, n, widths, aligns, [&](size_t i) -> std::string_view { return row[i]; });
        } else {
            draw_row(w, n, widths, aligns, [&](size_t i) { return at(r, i); });
        }
        // Each body row gets its own rule below it.
        w.line() += line;
    }
    // A table with neither a header nor rows is drawn as the top rule twice.
    if (!has_header && cells.rows == 0) w.line() += line;
}

std::string TextTable::render_grid() const {
    std::string out;
    // A header row is drawn only when the table's header vector is non-empty.
    write_grid(header_, !header_.empty(), cells_of(rows_, column_count()), [&](std::string_view s) { out += s; });
    return out;
}

std::string TextTable::render_grid_aligned() const {
    std::vector<Align> aligns;
    // Passing aligns switches off decimal-point alignment, so set_align governs every column.
    for (size_t i = 0; i < column_count(); ++i) aligns.push_back(align(i));
    std::string out;
    write_grid(header_, !header_.empty(), cells_of(rows_, column_count()), [&](std::string_view s) { out += s; },
               &aligns);
    return out;
}

std::string TextTable::render_html_open() const {
    std::vector<std::string> header;
    // normalized pads the header to column_count; its returned row copy is discarded. The thead
    // section is written only when a header was set.
    normalized(&header);
    std::string out = "<table>\n";
    if (!header_.empty()) {
        out += "    <thead>\n        <tr>\n";
        for (size_t i = 0; i < header.size(); ++i) {
            out += std::string("            <th style=\"text-align: ") + align_name(align(i)) + "\">" +
                   html_escape(header[i]) + "</th>\n";
        }
        out += "        </tr>\n    </thead>\n";
    }
    out += "    <tbody>\n";
    return out;
}

std::string TextTable::render_html_row(const std::vector<std::string>& row) const {
    // A row longer than the table adds cells beyond column_count, each aligned by align(i);
    // shorter rows are filled with empty cells.
    size_t n = std::max(column_count(), row.size());
    std::string out = "        <tr>\n";
    for (size_t i = 0; i < n; ++i) {
        out += std::string("            <td style=\"text-align: ") + align_name(align(i)) + "\">" +
               (i < row.size() ? html_escape(row[i]) : std::string()) + "</td>\n";
    }
    out += "        </tr>\n";
    return out;
}

// Closes what render_html_open opened, with no final line feed.
std::string TextTable::render_html_close() { return "    </tbody>\n</table>"; }

std::string TextTable::render_html() const {
    std::vector<std::string> header;
    // Rows are padded to column_count first, so every row has the same number of cells.
    auto rows = normalized(&header);
    std::string out = render_html_open();
    for (const auto& r : rows) out += render_html_row(r);
    out += render_html_close();
    return out;
}

std::string TextTable::grid(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    // A throwaway table with no alignment set, so the grid style aligns every column by its
    // content.
    TextTable t(header);
    t.add_rows(rows);
    return t.render_grid();
}

std::string TextTable::bordered(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                                Align align, const std::string& title) {
    // The one alignment applies to every column; an empty title draws no title box.
    TextTable t(header);
    t.add_rows(rows);
    t.set_align(align);
    t.set_title(title);
    return t.render();
}

}  // namespace vxdiag
