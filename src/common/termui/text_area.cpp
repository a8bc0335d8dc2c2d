/*
 * Implements an editable multi-line text widget and a one-line input built on it. The text is held
 * as lines_, each with a list of soft-wrap break offsets in breaks_, and first_row_ holds running
 * totals of wrapped rows that are filled lazily up to rows_valid_. Every edit goes through edit(),
 * which splices the lines, wraps again only the lines it touched and lowers rows_valid_ so later
 * row numbers are recomputed on demand. Keys, mouse events and pastes turn into calls to insert,
 * edit or set_cursor. render() first wraps at the canvas width, then scrolls to the cursor if
 * asked, then draws each visible wrapped row.
 */
#include "common/termui/text_area.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "common/termui/app.hpp"

namespace vxdiag::termui {

namespace {

// Tab stops fall every four cells. A tab starting at cell 6 is 4 - 6 % 4 = 2 cells wide.
constexpr int kTabSize = 4;

// The cluster of `s` at `pos`: its length in bytes, its width in cells when
// it starts at cell `x` of its row (a tab reaches the next tab stop) and
// whether it is blank. `glyph`, when given, receives what to draw.
size_t cluster_at(std::string_view s, size_t pos, int x, int& width, bool& blank, std::string* glyph = nullptr) {
    // The cast to unsigned makes bytes of 0x80 and above compare as large values instead of
    // negative ones.
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    // Printable ASCII not followed by a combining character is a cluster
    // of its own: the common case, without the Unicode tables.
    if (c >= 0x20 && c < 0x7f && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
        width = 1;
        blank = c == ' ';
        if (glyph) glyph->assign(1, static_cast<char>(c));
        return 1;
    }
    // A tab's width depends on where it starts in its row: at x = 5 it is three cells wide and is
    // drawn as three spaces. Counting it as blank lets wrapping break after it.
    if (c == '\t') {
        width = kTabSize - x % kTabSize;
        blank = true;
        if (glyph) glyph->assign(static_cast<size_t>(width), ' ');
        return 1;
    }
    // Control characters, non-ASCII text, and ASCII followed by a byte of 0x80 or more (which may
    // be a combining mark) go through the grapheme splitter. Such clusters are never blank, so
    // wrapping never breaks after them.
    Grapheme g;
    const size_t n = detail::next_grapheme(s, pos, g);
    width = g.width;
    blank = false;
    if (glyph) *glyph = std::move(g.glyph);
    return n;
}

// Only the byte length is used here, so the starting cell of 0 does not matter: a tab is one byte
// wherever it starts.
size_t cluster_length(std::string_view s, size_t pos) {
    int w;
    bool b;
    return cluster_at(s, pos, 0, w, b);
}

// Letters, digits and the underscore make words.
bool word_cluster(std::string_view s, size_t pos) {
    // Only the first code point of the cluster is tested. cp starts negative, and if nothing
    // decodes it stays negative, so the cluster does not count as part of a word.
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos), static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (cp < 0) return false;
    if (cp == '_') return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// CR LF and lone CR become LF.
std::string normalize_breaks(std::string_view text) {
    // The usual text has no carriage return: copied at once.
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    // A CR followed by LF yields one LF because the LF is skipped; a lone CR also becomes LF. So
    // "a\r\nb\rc" becomes "a\nb\nc".
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Always returns at least one line. Empty text gives one empty line, and a trailing LF gives a
// final empty line, so "a\n" becomes {"a", ""}. The reserve is exact: one more line than there are
// LFs.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        // For the last line, npos takes the rest of the text.
        out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- TextArea

TextArea::TextArea(std::string_view text, Props props) : Widget(std::move(props)) {
    set_can_focus(true);
    // For empty text, the member defaults (one empty line and one empty break list) already agree
    // with each other. Otherwise the tables are sized together: breaks_ starts empty because
    // wrap_width_ stays -1 until the first frame, and first_row_ has one extra entry that holds
    // the total row count.
    if (!text.empty()) {
        lines_ = split_lines(normalize_breaks(text));
        breaks_.assign(lines_.size(), {});
        first_row_.assign(lines_.size() + 1, 0);
        cursor_ = anchor_ = end_position();
    }
    // A taken paste is stopped here so that no outer widget also handles it.
    on<Pasted>([this](Pasted& p) {
        if (handle_paste(p.text)) p.stop();
    });
    on<MouseDown>([this](MouseDown& m) {
        if (m.button != 1) return;
        // Mouse coordinates are relative to the widget's region. Subtracting the content box's
        // offset within that region gives the content-relative cell that position_at expects.
        // Shift+click extends the selection.
        const Rect c = content_region(), r = region();
        set_cursor(position_at(m.x - (c.x - r.x), m.y - (c.y - r.y)), (m.modifiers & kShift) != 0);
        target_x_.reset();
        dragging_ = true;
    });
    // Only a drag whose press landed in this area (dragging_) moves the cursor, and a drag always
    // extends the selection.
    on<MouseDrag>([this](MouseDrag& m) {
        if (!dragging_ || m.button != 1) return;
        const Rect c = content_region(), r = region();
        set_cursor(position_at(m.x - (c.x - r.x), m.y - (c.y - r.y)), true);
        target_x_.reset();
    });
    on<MouseUp>([this](MouseUp& m) {
        if (m.button == 1) dragging_ = false;
    });
    on<MouseScroll>([this](MouseScroll& m) {
        // The scroll is clamped so the last row can reach the bottom of the view; view_height_
        // comes from the last frame. Clearing want_cursor_ keeps the next frame from scrolling
        // back to the cursor.
        const int most = std::max(0, row_count() - view_height_);
        const int to = std::clamp(scroll_y_ + m.lines, 0, most);
        if (to == scroll_y_) return;  // at its end: an outer view may scroll
        scroll_y_ = to;
        want_cursor_ = false;
        m.stop();
        refresh();
    });
}

void TextArea::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("TextArea", StyleRules().height(kAuto).background("$surface").color("$text"));
}

std::string TextArea::text() const { return join_lines(lines_); }

// The reserve is the exact result size: one separator between each pair of lines plus every line's
// bytes. An empty vector yields an empty string.
std::string TextArea::join_lines(const std::vector<std::string>& lines) {
    size_t n = lines.empty() ? 0 : lines.size() - 1;
    for (const auto& l : lines) n += l.size();
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// lines_ - 1 cannot wrap around, because every path that replaces lines_ leaves at least one line
// in it.
size_t TextArea::text_size() const {
    size_t n = lines_.size() - 1;
    for (const auto& l : lines_) n += l.size();
    return n;
}

// off is the flat offset of the current line's start, and each line's LF sits at the offset just
// after its bytes. Example: for {"ab","cd"} and the range 1..4, this gives "b", then the LF at 2,
// then "c", which is "b\nc". A range with from >= to yields nothing.
std::string TextArea::text_range(size_t from, size_t to) const {
    std::string out;
    size_t off = 0;
    for (size_t i = 0; i < lines_.size() && off < to; ++i) {
        const std::string& l = lines_[i];
        if (off + l.size() >= from) {
            const size_t b = from > off ? from - off : 0;
            const size_t e = std::min(l.size(), to - off);
            if (b < e) out.append(l, b, e - b);
        }
        off += l.size();
        if (i + 1 < lines_.size()) {
            if (off >= from && off < to) out += '\n';
            ++off;
        }
    }
    return out;
}

// filter_insert runs before the split, so Input's rule (LF becomes a blank) applies. Clearing the
// breaks makes their count differ from the line count, which forces set_prepared to wrap at the
// area's own width.
void TextArea::set_text(std::string_view text) {
    std::string t = normalize_breaks(text);
    filter_insert(t);
    Prepared p;
    p.lines = split_lines(t);
    p.breaks.clear();  // wrapped here, at the area's width
    set_prepared(std::move(p));
}

// A static function that touches no area state. Passing -1 as the width gives empty break lists,
// because breaks_at wraps nothing at a width of 0 or less.
TextArea::Prepared TextArea::prepare(std::string_view text, int wrap_width) {
    Prepared p;
    p.lines = split_lines(normalize_breaks(text));
    p.wrap_width = wrap_width;
    wrap_lines(p.lines, p.breaks, wrap_width);
    return p;
}

TextArea::Prepared TextArea::set_prepared(Prepared text) {
    // The old contents are moved into the returned value, so freeing them happens wherever the
    // caller drops it.
    Prepared old{std::move(lines_), std::move(breaks_), wrap_width_};
    lines_ = std::move(text.lines);
    breaks_ = std::move(text.breaks);
    if (lines_.empty()) lines_.emplace_back();
    // Break lists made at the same width are reused as they are. An area that has not drawn yet
    // has wrap_width_ -1, which matches prepare(text, -1).
    if (breaks_.size() != lines_.size() || text.wrap_width != wrap_width_) wrap_lines(lines_, breaks_, wrap_width_);
    // Every row total is stale; first_row() rebuilds them from zero when next needed.
    first_row_.assign(lines_.size() + 1, 0);
    rows_valid_ = 0;
    cursor_ = anchor_ = end_position();
    target_x_.reset();
    want_cursor_ = true;
    refresh(true);
    post_changed(true);
    return old;
}

// Unlike set_prepared, this also resets both scroll offsets and posts no Changed. The tables left
// behind (one empty line, one empty break list, two row entries) agree with each other.
TextArea::Prepared TextArea::take_text() {
    Prepared out{std::move(lines_), std::move(breaks_), wrap_width_};
    lines_.assign(1, std::string());
    breaks_.assign(1, {});
    first_row_.assign(2, 0);
    rows_valid_ = 0;
    cursor_ = anchor_ = {};
    target_x_.reset();
    scroll_y_ = scroll_x_ = 0;
    want_cursor_ = true;
    refresh(true);
    return out;
}

// Clamps the row and column into the text, then walks clusters from the start of the wrapped row,
// which is known to be a cluster start. If the line is "aé" with é as two bytes, column 2 falls
// inside é, so the result is column 1. A column already on a boundary is returned unchanged.
TextPosition TextArea::clamp(TextPosition p) const {
    p.row = std::min(p.row, lines_.size() - 1);
    const std::string& line = lines_[p.row];
    p.column = std::min(p.column, line.size());
    // Back to the start of the cluster the column falls in, walking from the
    // start of its wrapped row (a cluster's start) rather than the line's.
    size_t pos = boundary_before(p.row, p.column);
    while (pos < p.column) {
        const size_t len = cluster_length(line, pos);
        if (pos + len > p.column) return {p.row, pos};
        pos += len;
    }
    return p;
}

// Each earlier line adds its bytes plus one for its LF. The column is clamped to the line but not
// moved to a cluster start.
size_t TextArea::offset_of(TextPosition p) const {
    p.row = std::min(p.row, lines_.size() - 1);
    size_t off = 0;
    for (size_t i = 0; i < p.row; ++i) off += lines_[i].size() + 1;
    return off + std::min(p.column, lines_[p.row].size());
}

// An offset equal to a line's length lands at that line's end, before its LF, not at the next
// line's start. Offsets past the text give the end position, and results are moved to a cluster
// start by clamp.
TextPosition TextArea::position_of(size_t offset) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (offset <= lines_[i].size()) return clamp({i, offset});
        offset -= lines_[i].size() + 1;
    }
    return end_position();
}

// Does not clamp: callers pass positions already inside the text. Setting want_cursor_ scrolls the
// cursor into view at the next frame.
void TextArea::set_cursor(TextPosition p, bool select) {
    cursor_ = p;
    if (!select) anchor_ = p;
    // Runs whenever a selection remains after the move, including while a drag extends one.
    if (has_selection()) note_selection();
    want_cursor_ = true;
    refresh();
}

// Clearing target_x_ after the move makes the next Up or Down keep the new column instead of an
// older one.
void TextArea::move_cursor(TextPosition to, bool select) {
    set_cursor(clamp(to), select);
    target_x_.reset();
}

void TextArea::select(TextPosition anchor, TextPosition cursor) {
    anchor_ = clamp(anchor);
    set_cursor(clamp(cursor), true);
    target_x_.reset();
}

// Positions order by row and then column, so a and b are the selection's start and end whichever
// way it was made. Interior lines are joined with LFs.
std::string TextArea::selected_text() const {
    TextPosition a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
    if (a.row == b.row) return lines_[a.row].substr(a.column, b.column - a.column);
    std::string out = lines_[a.row].substr(a.column);
    for (size_t r = a.row + 1; r < b.row; ++r) out += "\n" + lines_[r];
    out += "\n" + lines_[b.row].substr(0, b.column);
    return out;
}

// Does not redraw when nothing is selected.
void TextArea::clear_selection() {
    if (anchor_ == cursor_) return;
    anchor_ = cursor_;
    refresh();
}

// With no selection, anchor and cursor are equal and this is a plain insertion at the cursor. The
// positions need no clamping because cursor_ and anchor_ are kept inside the text.
void TextArea::insert(std::string_view text, bool programmatic) {
    edit(std::min(anchor_, cursor_), std::max(anchor_, cursor_), std::string(text), programmatic);
}

void TextArea::replace(TextPosition from, TextPosition to, std::string_view text, bool programmatic) {
    edit(clamp(from), clamp(to), std::string(text), programmatic);
}

// The ends are swapped into order, so the range can be given either way round.
void TextArea::edit(TextPosition from, TextPosition to, std::string text, bool programmatic) {
    if (to < from) std::swap(from, to);
    if (text.find('\r') != std::string::npos) text = normalize_breaks(text);
    filter_insert(text);
    // An empty insertion over an empty range changes nothing and posts no Changed.
    if (from == to && text.empty()) return;
    // Rows of the replaced lines are counted before the splice, so they can be compared with the
    // rows that replace them.
    int old_rows = 0;
    for (size_t r = from.row; r <= to.row; ++r) old_rows += rows_of(r);
    // wrap_width_ becomes 0 or more only once ensure_wrap has run. Before that, break lists stay
    // empty and are filled at the first frame.
    const bool wrapped = wrap_width_ >= 0;
    TextPosition end;
    size_t count = 1;  // lines the edit leaves in place of from.row..to.row
    // Fast path: one line changes in place, and rewrap_edit can reuse the break lists on either
    // side of the edit.
    if (from.row == to.row && text.find('\n') == std::string::npos) {
        // The usual keystroke: one line changes.
        lines_[from.row].replace(from.column, to.column - from.column, text);
        end = {from.row, from.column + text.size()};
        if (wrapped) rewrap_edit(from.row, from.column, to.column - from.column, text.size());
    } else {
        std::vector<std::string> fresh = split_lines(text);
        count = fresh.size();
        // end must be computed before the prefix and suffix are spliced in, so that fresh.back()
        // still holds only the inserted text. Example: "abcd" with columns 1..3 replaced by "x\ny"
        // gives {"ax", "yd"}, with the cursor at the next row, column 1.
        end = {from.row + count - 1, fresh.back().size() + (count == 1 ? from.column : 0)};
        // When count is 1, front and back are the same string, which receives both the prefix and
        // the suffix.
        fresh.front().insert(0, lines_[from.row], 0, from.column);
        fresh.back() += std::string_view(lines_[to.row]).substr(to.column);
        const auto at = static_cast<ptrdiff_t>(from.row);
        // Both lines are read before they are erased.
        lines_.erase(lines_.begin() + at, lines_.begin() + static_cast<ptrdiff_t>(to.row) + 1);
        breaks_.erase(breaks_.begin() + at, breaks_.begin() + static_cast<ptrdiff_t>(to.row) + 1);
        lines_.insert(lines_.begin() + at, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        // The new lines start with no breaks and are wrapped only when a width is known.
        breaks_.insert(breaks_.begin() + at, count, std::vector<size_t>{});
        if (wrapped)
            for (size_t r = from.row; r < from.row + count; ++r) breaks_[r] = compute_breaks(lines_[r]);
        // Entries past rows_valid_ are stale and recomputed by first_row(), so the values the
        // resize leaves behind do not matter.
        first_row_.resize(lines_.size() + 1);
    }
    // Lines before from.row are unchanged, so first_row_[from.row] is still right. Everything
    // after it is recomputed on demand.
    rows_valid_ = std::min(rows_valid_, from.row);
    int new_rows = 0;
    for (size_t r = from.row; r < from.row + count; ++r) new_rows += rows_of(r);
    cursor_ = anchor_ = end;
    target_x_.reset();
    want_cursor_ = true;
    // The height changes only with the number of rows.
    refresh(!wrapped || new_rows != old_rows);
    post_changed(programmatic);
}

void TextArea::post_changed(bool programmatic) { post<Changed>(programmatic); }

// upper_bound finds the first break after the column; the break before it is the last row start at
// or before the column. If that break equals the column, the one before it is used. Example: with
// breaks {5,10}, column 10 gives 5, column 7 gives 5, and column 3 gives 0.
size_t TextArea::boundary_before(size_t row, size_t column) const {
    if (row >= breaks_.size()) return 0;
    const auto& br = breaks_[row];
    auto it = std::upper_bound(br.begin(), br.end(), column);
    // A row starts at a cluster's start; the cluster before the column may
    // begin on the row before, so a column at a row's start looks back one.
    if (it != br.begin() && *std::prev(it) == column) --it;
    return it == br.begin() ? 0 : *std::prev(it);
}

// At column 0 the move crosses the previous line's LF, or stays put at the very start of the text.
// Otherwise clusters are walked from a row start, remembering the last cluster start before the
// column.
TextPosition TextArea::left_of(TextPosition p) const {
    if (p.column == 0) return p.row > 0 ? TextPosition{p.row - 1, lines_[p.row - 1].size()} : p;
    const std::string& line = lines_[p.row];
    size_t pos = boundary_before(p.row, p.column), last = pos;
    while (pos < p.column) {
        last = pos;
        pos += cluster_length(line, pos);
    }
    return {p.row, last};
}

// Assumes p.column is at a cluster start. At a line's end the move goes to the next line's start;
// at the text's end it stays put.
TextPosition TextArea::right_of(TextPosition p) const {
    const std::string& line = lines_[p.row];
    if (p.column < line.size()) return {p.row, p.column + cluster_length(line, p.column)};
    return p.row + 1 < lines_.size() ? TextPosition{p.row + 1, 0} : p;
}

// Skips the non-word clusters just before the column, then the word before them. For "foo bar",
// column 7 gives 4, and column 4 gives 0.
TextPosition TextArea::word_left(TextPosition p) const {
    if (p.column == 0) return left_of(p);
    const std::string& line = lines_[p.row];
    // Scanned from a row start before the column; when the word reaches
    // back to where the scan began, the scan begins a row earlier.
    size_t from = p.column;
    for (;;) {
        from = boundary_before(p.row, from);
        std::vector<std::pair<size_t, bool>> clusters;  // start, in a word
        for (size_t pos = from; pos < p.column; pos += cluster_length(line, pos))
            clusters.emplace_back(pos, word_cluster(line, pos));
        size_t i = clusters.size();
        while (i > 0 && !clusters[i - 1].second) --i;
        while (i > 0 && clusters[i - 1].second) --i;
        // If the scan reached its own first cluster while still inside the word, and the scan did
        // not start at column 0, the word may begin on an earlier row. The loop then scans again
        // from the row start before from.
        if (i > 0 || from == 0) return {p.row, i < clusters.size() ? clusters[i].first : from};
    }
}

// Skips non-word clusters, then a word, without leaving the line: in "foo bar", column 3 gives 7.
// At a line's end it crosses the line break instead.
TextPosition TextArea::word_right(TextPosition p) const {
    const std::string& line = lines_[p.row];
    if (p.column >= line.size()) return right_of(p);
    size_t pos = p.column;
    while (pos < line.size() && !word_cluster(line, pos)) pos += cluster_length(line, pos);
    while (pos < line.size() && word_cluster(line, pos)) pos += cluster_length(line, pos);
    return {p.row, pos};
}

// Moves by wrapped rows, not by lines.
void TextArea::move_vertically(int rows, bool select) {
    auto [vrow, x] = visual_of(cursor_);
    // The cell is remembered at the first vertical move, and set_cursor does not clear it. Passing
    // through a short row therefore keeps the column: from cell 10 through a 3-cell row, the next
    // move lands at cell 10 again.
    if (!target_x_) target_x_ = x;
    const int to = vrow + rows;
    // Moving above the first row goes to the text's start; moving below the last row goes to its
    // end.
    if (to < 0) return set_cursor({0, 0}, select);
    if (to >= row_count()) return set_cursor(end_position(), select);
    auto [row, sub] = row_at(to);
    set_cursor({row, column_at(row, sub, *target_x_)}, select);
}

bool TextArea::on_key(const Key& key) {
    const std::string& n = key.name;
    // Shift is allowed here, so shifted characters are typed.
    if (key.is_printable() && !(key.modifiers & (kCtrl | kAlt | kSuper))) {
        insert(key.character, false);
        return true;
    }
    const TextPosition lo = std::min(anchor_, cursor_), hi = std::max(anchor_, cursor_);
    // Taken before any edit. Only the Ctrl+K branch and the move branches read it, and none of
    // them edits before reading it.
    const std::string& line = lines_[cursor_.row];
    if (n == "enter") {
        insert("\n", false);
    } else if (n == "backspace") {
        // At the text's start with no selection, Backspace does nothing. Delete at the text's end
        // gets an equal range from right_of, and edit then ignores it.
        if (lo != hi) edit(lo, hi, {}, false);
        else if (cursor_ != TextPosition{}) edit(left_of(cursor_), cursor_, {}, false);
    } else if (n == "delete") {
        if (lo != hi) edit(lo, hi, {}, false);
        else edit(cursor_, right_of(cursor_), {}, false);
    } else if (n == "ctrl+u") {
        edit({cursor_.row, 0}, cursor_, {}, false);
    } else if (n == "ctrl+k") {
        // To the end of the line; at its end, the line break.
        edit(cursor_, cursor_.column < line.size() ? TextPosition{cursor_.row, line.size()} : right_of(cursor_), {}, false);
    } else if (n == "ctrl+w") {
        edit(word_left(cursor_), cursor_, {}, false);
    } else {
        // Moves; with Shift they select.
        std::string base = n;
        const size_t shift = base.find("shift+");
        const bool sel = shift != std::string::npos;
        if (sel) base.erase(shift, 6);
        if (base == "left" || base == "right") {
            const bool left = base == "left";
            // Left or Right without Shift collapses an existing selection to its matching edge
            // instead of moving.
            if (!sel && lo != hi) set_cursor(left ? lo : hi, false);
            else set_cursor(left ? left_of(cursor_) : right_of(cursor_), sel);
            target_x_.reset();
        } else if (base == "up" || base == "down") {
            move_vertically(base == "up" ? -1 : 1, sel);
        } else if (base == "home" || base == "ctrl+a") {
            // Home and End go to the start and end of the whole line, not of the wrapped row.
            set_cursor({cursor_.row, 0}, sel);
            target_x_.reset();
        } else if (base == "end" || base == "ctrl+e") {
            set_cursor({cursor_.row, line.size()}, sel);
            target_x_.reset();
        } else if (base == "ctrl+left" || base == "alt+left" || base == "ctrl+right" || base == "alt+right") {
            const bool left = base.ends_with("left");
            set_cursor(left ? word_left(cursor_) : word_right(cursor_), sel);
            target_x_.reset();
        } else {
            return false;
        }
    }
    return true;
}

// Always takes the paste. insert's CR handling and filter_insert shape the text.
bool TextArea::handle_paste(const std::string& text) {
    insert(text, false);
    return true;
}

void TextArea::set_soft_wrap(bool on) {
    if (on == soft_wrap_) return;
    soft_wrap_ = on;
    // ensure_wrap never computes -1, so the next frame is forced to wrap again. Until then every
    // line counts as one row.
    wrap_width_ = -1;
    breaks_.assign(lines_.size(), {});
    rows_valid_ = 0;
    scroll_x_ = 0;
    refresh(true);
}

void TextArea::set_app_focus(bool on) {
    if (on == app_focus_) return;
    app_focus_ = on;
    refresh();
}

void TextArea::scroll_cursor_visible() {
    want_cursor_ = true;
    refresh();
}

// ---------------------------------------------------------------- wrapping

std::vector<size_t> TextArea::breaks_at(const std::string& line, int width) {
    std::vector<size_t> out;
    if (width <= 0) return out;
    // Fits whatever it holds: a line of at most `width` bytes has no more
    // cells than bytes, except for tabs.
    if (line.size() <= static_cast<size_t>(width) && line.find('\t') == std::string::npos) {
        bool ascii = true;
        for (unsigned char c : line) ascii = ascii && c < 0x80;
        if (ascii) return out;
    }
    // The resync callback never stops the wrap, so the whole line is wrapped.
    wrap_from(line, width, 0, out, [](size_t) { return false; });
    return out;
}

// resize keeps the existing inner vectors, and each one is overwritten.
void TextArea::wrap_lines(const std::vector<std::string>& lines, std::vector<std::vector<size_t>>& breaks, int width) {
    // In place: a text of many lines keeps its table rather than making a
    // second one.
    breaks.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) breaks[i] = breaks_at(lines[i], width);
}

template <class Resync>
void TextArea::wrap_from(const std::string& line, int width, size_t start, std::vector<size_t>& out, Resync&& resync) {
    // x is the cell within the current row. last_break is the offset just after the latest blank,
    // which is where the row may be broken.
    size_t row_start = start, pos = start, last_break = std::string::npos;
    int x = 0;
    while (pos < line.size()) {
        int w;
        bool blank;
        // The tab width is measured from x, relative to the row start. This matches draw_row and
        // cells_between.
        const size_t len = cluster_at(line, pos, x, w, blank);
        // Blanks may hang past the edge; anything else goes to the next row,
        // with the word it belongs to when the row has a blank to break at.
        if (!blank && x + w > width && pos > row_start) {
            // A cluster that alone is wider than the width stays at its row start, because pos
            // must be past row_start. Example: at width 5, "ab cdefg" overflows at 'e' and breaks
            // after the blank, giving the rows "ab " and "cdefg".
            const size_t brk = last_break != std::string::npos && last_break > row_start ? last_break : pos;
            out.push_back(brk);
            // What follows a row start depends only on the text after it.
            if (resync(brk)) return;
            row_start = brk;
            last_break = std::string::npos;
            // The cells carried to the new row are measured again. Then the overflowing cluster is
            // examined again without advancing pos.
            x = cells_between(line, brk, pos);
            continue;
        }
        x += w;
        pos += len;
        if (blank) last_break = pos;
    }
}

// Rows before the edit are kept, and rows after it are taken from the old breaks once a new break
// lines up with an old one.
void TextArea::rewrap_edit(size_t row, size_t at, size_t removed, size_t inserted) {
    const std::string& line = lines_[row];
    std::vector<size_t> old = std::move(breaks_[row]);
    // Short lines are wrapped whole; a long one again only from the row
    // before the edit until its rows meet the old ones behind the edit.
    if (line.size() < 4096 || wrap_width_ <= 0) {
        breaks_[row] = compute_breaks(line);
        return;
    }
    // The row holding the edit, and the one before it (a shorter first word
    // may now fit there).
    size_t r = static_cast<size_t>(std::upper_bound(old.begin(), old.end(), at) - old.begin());
    if (r > 0) --r;
    const size_t start = r == 0 ? 0 : old[r - 1];
    std::vector<size_t> out(old.begin(), old.begin() + static_cast<ptrdiff_t>(r));
    const size_t edit_end = at + inserted;
    auto resync = [&](size_t brk) {
        if (brk < edit_end) return false;
        // Maps a new break back to old offsets. Continuing the example with 3 bytes inserted, a
        // new break at 163 maps to 160. That break exists in the old list, so the remaining old
        // breaks are appended shifted by 3: 240 becomes 243.
        const size_t was = brk - inserted + removed;
        auto it = std::lower_bound(old.begin(), old.end(), was);
        if (it == old.end() || *it != was) return false;
        for (++it; it != old.end(); ++it) out.push_back(*it - removed + inserted);
        return true;
    };
    wrap_from(line, wrap_width_, start, out, resync);
    breaks_[row] = std::move(out);
}

// Wrapping again happens only when the effective width changes. For example, a width of 40 wraps
// at 39 cells, and turning soft wrap off gives 0.
void TextArea::ensure_wrap(int width) {
    // One cell stays free for the cursor after the last character of a row.
    const int w = soft_wrap_ ? std::max(1, width - 1) : 0;
    if (w == wrap_width_) return;
    wrap_width_ = w;
    wrap_lines(lines_, breaks_, wrap_width_);
    rows_valid_ = 0;
}

// Fills running totals up to `row`: first_row_[i+1] = first_row_[i] + rows_of(i). Lines with 1, 3
// and 2 rows give {0,1,4,6}. Valid for row values up to lines_.size().
int TextArea::first_row(size_t row) {
    while (rows_valid_ < row) {
        first_row_[rows_valid_ + 1] = first_row_[rows_valid_] + rows_of(rows_valid_);
        ++rows_valid_;
    }
    return first_row_[row];
}

int TextArea::row_count() { return first_row(lines_.size()); }

std::pair<size_t, size_t> TextArea::row_at(int visual_row) {
    const size_t n = lines_.size();
    first_row(n);
    auto it = std::upper_bound(first_row_.begin(), first_row_.begin() + static_cast<ptrdiff_t>(n) + 1, visual_row);
    size_t row = static_cast<size_t>(std::max<ptrdiff_t>(0, it - first_row_.begin() - 1));
    row = std::min(row, n - 1);
    const int sub = std::clamp(visual_row - first_row_[row], 0, rows_of(row) - 1);
    return {row, static_cast<size_t>(sub)};
}

// The byte range of a sub-row, from its break up to the next break, or to the line's end for the
// last sub-row.
std::pair<size_t, size_t> TextArea::row_range(size_t row, size_t sub) const {
    const auto& br = breaks_[row];
    return {sub ? br[sub - 1] : 0, sub < br.size() ? br[sub] : lines_[row].size()};
}

std::vector<size_t> TextArea::row_starts(size_t row) const {
    std::vector<size_t> out{0};
    if (row < breaks_.size()) out.insert(out.end(), breaks_[row].begin(), breaks_[row].end());
    return out;
}

// Counts from cell 0 at `from`, so callers pass a row start to keep tab widths right.
int TextArea::cells_between(const std::string& line, size_t from, size_t to) {
    int x = 0;
    for (size_t pos = from; pos < to;) {
        int w;
        bool b;
        pos += cluster_at(line, pos, x, w, b);
        x += w;
    }
    return x;
}

std::pair<int, int> TextArea::visual_of(TextPosition p) {
    const auto& br = breaks_[p.row];
    // Counts the breaks at or before the column, so a column exactly at a break is shown at the
    // start of the later row.
    const size_t sub = static_cast<size_t>(std::upper_bound(br.begin(), br.end(), p.column) - br.begin());
    const size_t start = sub ? br[sub - 1] : 0;
    return {first_row(p.row) + static_cast<int>(sub), cells_between(lines_[p.row], start, p.column)};
}

// Returns the start of the cluster covering cell x. Past the end, a row that continues below gives
// the start of its last cluster, because its end offset would show on the next row.
size_t TextArea::column_at(size_t row, size_t sub, int x) const {
    const std::string& line = lines_[row];
    auto [start, end] = row_range(row, sub);
    const bool last = sub + 1 == breaks_[row].size() + 1;
    int cx = 0;
    size_t pos = start, prev = start;
    while (pos < end) {
        int w;
        bool b;
        const size_t len = cluster_at(line, pos, cx, w, b);
        if (x < cx + w) return pos;
        cx += w;
        prev = pos;
        pos += len;
    }
    // Past the row's end: its end, or for a row that continues below, its
    // last character (its end is where the next row starts).
    return last ? end : prev;
}

TextPosition TextArea::position_at(int x, int y) {
    // Before the first frame there is no wrapped layout to map, so the cursor stays where it is.
    if (wrap_width_ < 0) return cursor_;
    const int vrow = std::clamp(scroll_y_ + y, 0, row_count() - 1);
    auto [row, sub] = row_at(vrow);
    // Content coordinates are shifted by the scroll, so a click hits what is drawn in that cell.
    return {row, column_at(row, sub, std::max(0, x + scroll_x_))};
}

// ---------------------------------------------------------------- drawing

int TextArea::content_width() {
    int w = 0;
    for (const auto& l : lines_) w = std::max(w, cells_between(l, 0, l.size()));
    return w + 1;
}

// Wraps at the width offered, because the row count depends on it.
int TextArea::content_height(int width) {
    ensure_wrap(width);
    return row_count();
}

// Consecutive clusters with the same style are collected into one run and sent to the canvas in a
// single put.
void TextArea::draw_row(Canvas& canvas, int y, size_t row, size_t sub, bool cursor_shown) {
    const std::string& line = lines_[row];
    auto [start, end] = row_range(row, sub);
    // Only a line's last row shows the line-end extras: the selected line break and a cursor at
    // the line's end.
    const bool last = sub == breaks_[row].size();
    const bool selecting = has_selection();
    const TextPosition lo = std::min(anchor_, cursor_), hi = std::max(anchor_, cursor_);
    const Color sel_bg = selecting ? canvas.color("selection-background") : Color{};
    std::string run, glyph;
    Style run_style;
    int run_x = 0, x = 0;
    auto flush = [&] {
        if (!run.empty()) canvas.put(run_x - scroll_x_, y, run, run_style);
        run.clear();
    };
    for (size_t pos = start; pos < end;) {
        int w;
        bool blank;
        const size_t len = cluster_at(line, pos, x, w, blank, &glyph);
        Style st;
        const TextPosition here{row, pos};
        // The selection covers positions from lo up to but not including hi. The cursor's cluster
        // is drawn reversed.
        if (selecting && here >= lo && here < hi) st.bg = sel_bg;
        if (cursor_shown && here == cursor_) st.attrs = kReverse;
        if (run.empty()) run_x = x, run_style = st;
        else if (!(st == run_style)) {
            flush();
            run_x = x, run_style = st;
        }
        // A control character stands for itself in the text but is drawn
        // as its visible glyph.
        run += glyph;
        x += w;
        pos += len;
    }
    flush();
    // Blanks hang past the edge, so x can lie beyond edge, the last visible cell in content
    // coordinates.
    if (!last) return;
    const int edge = std::max(0, canvas.width() - 1 + scroll_x_);
    // The line break of a selected line shows as one selected cell.
    if (selecting && row + 1 < lines_.size() && TextPosition{row, line.size()} >= lo && TextPosition{row + 1, 0} <= hi)
        canvas.tint(std::min(x, edge) - scroll_x_, y, 1, sel_bg);
    // The last line has no break, so only its end cursor can be drawn here, never a selected break
    // cell.
    if (cursor_shown && cursor_ == TextPosition{row, line.size()}) {
        // After the last character: a blank cell, kept inside the area when
        // blanks hang past its edge.
        const int cx = std::min(x, edge) - scroll_x_;
        // The end cursor is drawn as a reversed blank.
        canvas.put(cx, y, " ");
        canvas.tint(cx, y, 1, std::nullopt, kReverse);
    }
}

void TextArea::render(Canvas& canvas) {
    const int width = canvas.width(), height = canvas.height();
    // Kept for the wheel handler, which has no canvas.
    view_height_ = height;
    if (width <= 0 || height <= 0) return;
    // Wrapping must come before row_count, because the number of rows depends on the width.
    ensure_wrap(width);
    const int total = row_count();
    if (want_cursor_) {
        auto [vrow, x] = visual_of(cursor_);
        // Scrolls as little as possible. Example: with a height of 10, a scroll of 0 and the
        // cursor on row 12, the scroll becomes 3.
        if (vrow < scroll_y_) scroll_y_ = vrow;
        else if (vrow >= scroll_y_ + height) scroll_y_ = vrow - height + 1;
        // Sideways scrolling is used only without soft wrap, and puts the cursor in the last
        // visible column when it moves right.
        if (!soft_wrap_) {
            if (x < scroll_x_) scroll_x_ = x;
            else if (x > scroll_x_ + width - 1) scroll_x_ = x - width + 1;
        }
        want_cursor_ = false;
    }
    // Clamped after every frame as well, so text that shrank does not leave empty rows in view.
    scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, total - height));
    if (soft_wrap_) scroll_x_ = 0;
    // The cursor needs both the widget's focus and the application's focus.
    const bool cursor_shown = has_focus() && app_focus_;
    for (int y = 0; y < height && scroll_y_ + y < total; ++y) {
        auto [row, sub] = row_at(scroll_y_ + y);
        draw_row(canvas, y, row, sub, cursor_shown);
    }
}

// ---------------------------------------------------------------- Input

Input::Input(std::string_view value, std::string placeholder, Props props)
    : TextArea(std::string_view{}, std::move(props)), placeholder_(std::move(placeholder)) {
    // Wrap width 0 means no breaks, so the line scrolls sideways.
    set_soft_wrap(false);
    // The value goes through set_text here, in Input's own constructor body, so Input's
    // filter_insert turns line breaks into blanks.
    if (!value.empty()) {
        set_text(value);
    }
}

void Input::default_styles(StyleSheet& sheet) const {
    TextArea::default_styles(sheet);
    sheet.add_default("Input", StyleRules().padding({0, 1}));
}

void Input::set_placeholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    refresh();
}

bool Input::on_key(const Key& key) {
    // Enter submits the current value and inserts nothing.
    if (key.name == "enter") {
        post<Submitted>(value());
        return true;
    }
    // One line: Up and Down belong to the widgets around it.
    if (key.name == "up" || key.name == "down" || key.name == "shift+up" || key.name == "shift+down") return false;
    // All other keys, including Up and Down with modifiers other than Shift, go to the TextArea
    // defaults.
    return TextArea::on_key(key);
}

// Replaces characters one for one: "a\nb" becomes "a b". edit normalizes CRs first, so CR LF
// becomes a single blank.
void Input::filter_insert(std::string& text) { std::replace(text.begin(), text.end(), '\n', ' '); }

// Carries the value along, unlike TextArea's Changed.
void Input::post_changed(bool programmatic) { post<Changed>(value(), programmatic); }

void Input::render(Canvas& canvas) {
    // The placeholder is shown only while the value is empty and the placeholder is not.
    if (!empty() || placeholder_.empty()) return TextArea::render(canvas);
    Style muted;
    muted.fg = canvas.color("text-muted");
    // Cut to the canvas width. A negative width is treated as zero.
    canvas.put(0, 0, truncate(Line{Span{placeholder_, muted}}, static_cast<size_t>(std::max(0, canvas.width()))));
    // The cursor is shown as the first placeholder cell reversed, under the same two focus
    // conditions as render.
    if (has_focus() && app_focus()) canvas.tint(0, 0, 1, std::nullopt, kReverse);
}

}  // namespace vxdiag::termui
