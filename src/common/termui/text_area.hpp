#pragma once
// Editing widgets: a multi-line text area and a one-line input. Text is
// kept as lines of UTF-8; positions are a line and a byte offset in it, or
// one flat byte offset into the text with the lines joined by one line feed
// each, and always fall on the start of a character (a grapheme cluster).
// Editing moves by clusters, soft wrapping is by cells (a wide character
// that does not fit goes to the next row whole), and text that holds
// control characters is shown with visible glyphs, never as sequences.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/widget.hpp"

namespace vxdiag::termui {

struct TextPosition {
    size_t row = 0, column = 0;
    friend auto operator<=>(const TextPosition&, const TextPosition&) = default;
};

// Multi-line text with a cursor and a selection. Keys: the arrows (across
// wrapped rows), Home/End and Ctrl+A/Ctrl+E (the line's start and end),
// Ctrl or Alt with Left/Right (words), Shift with any of these selects,
// Backspace/Delete, Ctrl+U (to the line's start), Ctrl+K (to its end, or
// the line break at its end), Ctrl+W (the word before), Enter (a line
// break); printable keys and pastes replace the selection. The mouse places
// the cursor and selects by dragging; the wheel scrolls. Every other key is
// left to the widgets above and the application.
//
// A subclass sees every key first: it overrides on_key and calls
// TextArea::on_key for what it leaves to the defaults (and handle_paste for
// pastes). The height is automatic (the wrapped rows; limit it with the
// style's minimum and maximum) and the text scrolls inside it to keep the
// cursor in view. The cursor is drawn while the area has the focus and the
// application's focus is on (set_app_focus).
class TextArea : public Widget {
    TERMUI_WIDGET_TYPE(TextArea, Widget)

public:
    // The text changed: `programmatic` for a change made through the
    // methods below (unless their caller said otherwise), false for typing,
    // pasting and the editing keys.
    struct Changed : Message {
        explicit Changed(bool p) : programmatic(p) {}
        bool programmatic;
    };

    explicit TextArea(std::string_view text = {}, Props props = {});

    std::string text() const;
    // Lines joined with line feeds: text() of those lines.
    static std::string join_lines(const std::vector<std::string>& lines);
    // The length of text() and a part of it between two flat offsets,
    // without joining the whole text.
    size_t text_size() const;
    std::string text_range(size_t from, size_t to) const;
    // Replaces the whole text (line breaks as LF, CR LF or CR); the cursor
    // goes to its end.
    void set_text(std::string_view text);
    // A whole text split into lines and wrapped at a width, made away from
    // the event loop for a text of megabytes; prepare() touches no area and
    // may run on any thread.
    struct Prepared {
        std::vector<std::string> lines{std::string()};
        std::vector<std::vector<size_t>> breaks{{}};
        int wrap_width = -1;
    };
    static Prepared prepare(std::string_view text, int wrap_width);
    // The width that prepare() should wrap at (-1 before the first frame).
    int wrap_width() const { return wrap_width_; }
    // As set_text, with a prepared text (for an area that inserts text as
    // given); what the area held is handed back, to be freed where it costs
    // the loop nothing. Wrapped again only when the width changed since.
    Prepared set_prepared(Prepared text);
    // Takes the whole text out, as its lines, and leaves the area empty;
    // without a change notice (the caller gives one when it is done).
    Prepared take_text();
    const std::vector<std::string>& lines() const { return lines_; }
    bool empty() const { return lines_.size() == 1 && lines_[0].empty(); }

    TextPosition cursor() const { return cursor_; }
    // Moves the cursor, clamped into the text and back to the start of the
    // character it falls in; with `select` the other end of the selection
    // stays where it was, else the selection is dropped.
    void move_cursor(TextPosition to, bool select = false);
    size_t cursor_offset() const { return offset_of(cursor_); }
    void set_cursor_offset(size_t offset, bool select = false) { move_cursor(position_of(offset), select); }
    // Flat offsets and positions of each other (clamped into the text).
    size_t offset_of(TextPosition p) const;
    TextPosition position_of(size_t offset) const;
    TextPosition end_position() const { return {lines_.size() - 1, lines_.back().size()}; }

    // The selection runs from its anchor to the cursor.
    TextPosition selection_anchor() const { return anchor_; }
    void select(TextPosition anchor, TextPosition cursor);
    void select_all() { select({0, 0}, end_position()); }
    bool has_selection() const override { return anchor_ != cursor_; }
    std::string selected_text() const override;
    // Drops the selection (the cursor stays).
    void clear_selection() override;

    // Edits from the program. `insert` puts text at the cursor in place of
    // the selection and leaves the cursor after it.
    void insert(std::string_view text, bool programmatic = true);
    void replace(TextPosition from, TextPosition to, std::string_view text, bool programmatic = true);
    void delete_range(TextPosition from, TextPosition to, bool programmatic = true) { replace(from, to, {}, programmatic); }
    void clear() { set_text({}); }

    // Soft wrapping (on by default); without it a line scrolls sideways.
    void set_soft_wrap(bool on);
    bool soft_wrap() const { return soft_wrap_; }
    // Whether the application has the focus (the terminal's, or as the
    // application decides): the cursor is drawn only while it has.
    virtual void set_app_focus(bool on);
    bool app_focus() const { return app_focus_; }
    // Brings the cursor into view at the next frame.
    void scroll_cursor_visible();
    // The first wrapped row and the first cell shown (from the last frame),
    // and the number of wrapped rows at the last width.
    int scroll_row() const { return scroll_y_; }
    int scroll_column() const { return scroll_x_; }
    int row_count();

protected:
    // The default keys; true takes the key.
    bool on_key(const Key& key) override;
    // A paste for this area: the default inserts it as typed text.
    // Returns true when the paste is taken (it then goes no further).
    virtual bool handle_paste(const std::string& text);
    // Text about to be inserted (line breaks already LF); Input makes it
    // one line.
    virtual void filter_insert(std::string& text) { (void)text; }
    // Posts Changed.
    virtual void post_changed(bool programmatic);

    void default_styles(StyleSheet& sheet) const override;
    void render(Canvas& canvas) override;
    int content_width() override;
    int content_height(int width) override;

    // Where the rows of line `row` start (bytes; the first is 0).
    std::vector<size_t> row_starts(size_t row) const;
    // The position shown at a cell of the content box (clamped into the text).
    TextPosition position_at(int x, int y);

private:
    void edit(TextPosition from, TextPosition to, std::string text, bool programmatic);
    TextPosition clamp(TextPosition p) const;
    void set_cursor(TextPosition p, bool select);
    // Cluster moves within and across lines.
    TextPosition left_of(TextPosition p) const;
    TextPosition right_of(TextPosition p) const;
    TextPosition word_left(TextPosition p) const;
    TextPosition word_right(TextPosition p) const;
    void move_vertically(int rows, bool select);

    // Soft wrapping at the current width.
    void ensure_wrap(int width);
    std::vector<size_t> compute_breaks(const std::string& line) const { return breaks_at(line, wrap_width_); }
    static std::vector<size_t> breaks_at(const std::string& line, int width);
    // Puts breaks_at() of every line into `breaks`.
    static void wrap_lines(const std::vector<std::string>& lines, std::vector<std::vector<size_t>>& breaks, int width);
    // Wraps `line` at `width` from a row start, appending the breaks; stops
    // once `resync(break)` says the rest is known.
    template <class Resync>
    static void wrap_from(const std::string& line, int width, size_t start, std::vector<size_t>& out, Resync&& resync);
    // Wraps an edited line again: removed bytes at `at` replaced by inserted ones.
    void rewrap_edit(size_t row, size_t at, size_t removed, size_t inserted);
    // The last known cluster start at or before `column` (a row's start).
    size_t boundary_before(size_t row, size_t column) const;
    int rows_of(size_t row) const { return static_cast<int>(breaks_[row].size()) + 1; }
    int first_row(size_t row);
    // The line and the row within it of a wrapped row of the whole text.
    std::pair<size_t, size_t> row_at(int visual_row);
    std::pair<size_t, size_t> row_range(size_t row, size_t sub) const;
    // The wrapped row and the cell of a position.
    std::pair<int, int> visual_of(TextPosition p);
    static int cells_between(const std::string& line, size_t from, size_t to);
    size_t column_at(size_t row, size_t sub, int x) const;
    void draw_row(Canvas& canvas, int y, size_t row, size_t sub, bool cursor_shown);

    std::vector<std::string> lines_{std::string()};
    TextPosition cursor_, anchor_;
    std::optional<int> target_x_;  // the column that Up and Down keep
    bool soft_wrap_ = true, app_focus_ = true, want_cursor_ = true, dragging_ = false;
    int scroll_y_ = 0, scroll_x_ = 0, view_height_ = 0;
    // Wrapping: per line the byte offsets where its later rows start, and
    // the first wrapped row of each line (right up to index rows_valid_).
    int wrap_width_ = -1;
    std::vector<std::vector<size_t>> breaks_{{}};
    std::vector<int> first_row_{0, 1};
    size_t rows_valid_ = 0;
};

// One line of text with a placeholder shown while it is empty. It scrolls
// sideways to keep the cursor in view and does not select its text when it
// gets the focus; line breaks typed or pasted become blanks. Enter posts
// Submitted; Up and Down are left to the widgets above.
class Input : public TextArea {
    TERMUI_WIDGET_TYPE(Input, TextArea)

public:
    struct Changed : Message {
        Changed(std::string v, bool p) : value(std::move(v)), programmatic(p) {}
        std::string value;
        bool programmatic;
    };
    struct Submitted : Message {
        explicit Submitted(std::string v) : value(std::move(v)) {}
        std::string value;
    };

    explicit Input(std::string_view value = {}, std::string placeholder = {}, Props props = {});
    const std::string& value() const { return lines().front(); }
    // Replaces the value; the cursor goes to its end.
    void set_value(std::string_view value) { set_text(value); }
    const std::string& placeholder() const { return placeholder_; }
    void set_placeholder(std::string placeholder);

protected:
    bool on_key(const Key& key) override;
    void filter_insert(std::string& text) override;
    void post_changed(bool programmatic) override;
    void default_styles(StyleSheet& sheet) const override;
    void render(Canvas& canvas) override;
    int content_height(int width) override { return (void)width, 1; }

private:
    std::string placeholder_;
};

}  // namespace vxdiag::termui
