// The toolkit's editing widgets headless, on the pilot's virtual terminal:
// the text area's keys, offsets, wrapping, height and messages, the input
// line, the check box, the option list, the mouse selection across display
// widgets and the copy to the terminal's clipboard.
#include <gtest/gtest.h>

#include "common/termui/app.hpp"
#include "common/termui/checkbox.hpp"
#include "common/termui/option_list.hpp"
#include "common/termui/text_area.hpp"
#include "termui/pilot.hpp"

namespace termui_editing_test {

using namespace vxdiag::termui;
using vxdiag::termui::testing::Pilot;

// Forwards its arguments to std::make_unique so each mount call can build its widget in one
// expression and hand over ownership.
template <class W, class... A>
std::unique_ptr<W> make(A&&... a) {
    return std::make_unique<W>(std::forward<A>(a)...);
}

// Strips trailing blanks only, because snapshot rows are padded to the screen width. A row of all
// blanks makes find_last_not_of return npos, and npos + 1 wraps to 0, so the whole row is erased
// and becomes "".
std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// Takes one snapshot and returns rows from..to-1 (half-open), each trimmed. For example, rows(p,
// 0, 3) yields rows 0, 1 and 2.
std::vector<std::string> rows(const Pilot& p, int from, int to) {
    std::vector<std::string> out;
    auto snap = p.snapshot();
    for (int y = from; y < to; ++y) out.push_back(trimmed(snap.row(y)));
    return out;
}

// Dereferences the lookup without a check, so callers must pass a variable name the app defines.
Color var(App& app, const char* name) { return *app.variable(name); }

// A focused text area `width` cells wide (no padding) at the top left.
struct Editor {
    // The pilot is declared before the app on purpose: members are built in declaration order, and
    // the app's constructor reads pilot.options().
    Pilot pilot;
    App app;
    TextArea* area;
    std::vector<bool> changes;  // Changed messages: programmatic or not

    // Width defaults to 20 columns, max_height to 10 rows and the screen to 40x12. Tests that need
    // wrapping pass a narrow width; tests that need scrolling pass a small max_height.
    explicit Editor(std::string text, int width = 20, int max_height = 10, int screen_height = 12)
        : pilot(40, screen_height), app(pilot.options()) {
        // The id "ta" is the key the stylesheet rule on the next line matches, so the two must
        // stay the same.
        area = app.mount(make<TextArea>(text, Widget::Props{.id = "ta"}));
        app.stylesheet().add("#ta", StyleRules().width(cells(width)).min_height(cells(1)).max_height(cells(max_height)));
        // The handler is registered before attach, so every Changed from then on is recorded with
        // its programmatic flag.
        app.on<TextArea::Changed>([this](TextArea::Changed& c) { changes.push_back(c.programmatic); });
        // Attach happens after the mount and the styles, then focus, then settle, so each test
        // starts from a laid-out, focused area.
        pilot.attach(app);
        area->focus();
        pilot.settle();
    }
};

TEST(TermuiEditing, KeySequencesOnATextArea) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        size_t start;  // cursor offset before the keys
        std::vector<std::string> keys;
        std::string typed;  // typed after the keys
        std::string expected;
        size_t cursor;
    };
    // Offsets are bytes: the two wide characters take 3 bytes each, so the text is 10 bytes long.
    // "right" from offset 4 lands on 7, and the end is offset 10.
    const std::string wide = "abcd\u4e2d\u6587";               // 4 cells, then 2 + 2
    // Five 3-byte characters make 15 bytes, two per row. "down" from 0 goes to 6, the start of row
    // 1. From offset 3 (column 2) it goes to 9, column 2 of row 1.
    const std::string wides = "\u4e2d\u6587\u4e2d\u6587\u4e2d";  // rows of 4, 4 and 2 cells at a wrap of 5
    // For example, "ctrl+u on the second line" starts at 8, after "one\ntwo ", and deletes back to
    // the line's start, leaving "one\nthree" with the cursor at 4. "ctrl+w over punctuation"
    // deletes "baz)" from 12 back to 8.
    const Case cases[] = {
        {"ctrl+u at the line's start", "hello world", 20, 0, {"ctrl+u"}, "", "hello world", 0},
        {"ctrl+u in the middle", "hello world", 20, 5, {"ctrl+u"}, "", " world", 0},
        {"ctrl+u at the end", "hello world", 20, 11, {"ctrl+u"}, "", "", 0},
        {"ctrl+u on the second line", "one\ntwo three", 20, 8, {"ctrl+u"}, "", "one\nthree", 4},
        {"ctrl+k in the middle", "hello world", 20, 5, {"ctrl+k"}, "", "hello", 5},
        {"ctrl+k at a line's end takes the break", "ab\ncd", 20, 2, {"ctrl+k"}, "", "abcd", 2},
        {"ctrl+k at the end", "ab", 20, 2, {"ctrl+k"}, "", "ab", 2},
        {"ctrl+w over punctuation", "foo.bar(baz)", 20, 12, {"ctrl+w"}, "", "foo.bar(", 8},
        {"ctrl+w at a line's start takes the break", "ab\ncd", 20, 3, {"ctrl+w"}, "", "abcd", 2},
        {"word right", "foo.bar(baz) qux", 20, 0, {"ctrl+right"}, "", "foo.bar(baz) qux", 3},
        {"word right twice", "foo.bar(baz) qux", 20, 0, {"ctrl+right", "alt+right"}, "", "foo.bar(baz) qux", 7},
        {"word right to the end", "foo.bar(baz) qux", 20, 11, {"ctrl+right"}, "", "foo.bar(baz) qux", 16},
        {"word left over blanks and brackets", "foo.bar(baz) qux", 20, 13, {"ctrl+left"}, "", "foo.bar(baz) qux", 8},
        {"word left twice", "foo.bar(baz) qux", 20, 13, {"alt+left", "ctrl+left"}, "", "foo.bar(baz) qux", 4},
        {"word left at a line's start", "ab\ncd", 20, 3, {"ctrl+left"}, "", "ab\ncd", 2},
        {"backspace at offset 0", "abc", 20, 0, {"backspace"}, "", "abc", 0},
        {"backspace joins lines", "ab\ncd", 20, 3, {"backspace"}, "", "abcd", 2},
        {"backspace takes a whole cluster", "e\u0301x", 20, 3, {"backspace"}, "", "x", 0},
        {"delete joins lines", "ab\ncd", 20, 2, {"delete"}, "", "abcd", 2},
        {"typing replaces the selection", "hello world", 20, 0, {"shift+right", "shift+right", "shift+right", "shift+right", "shift+right"}, "HEY", "HEY world", 3},
        {"ctrl+shift+left selects a word backwards", "hello world", 20, 11, {"ctrl+shift+left"}, "", "hello world", 6},
        {"shift+home then backspace", "one\ntwo three", 20, 13, {"shift+home", "backspace"}, "", "one\n", 4},
        {"left collapses a selection to its start", "hello", 20, 5, {"shift+left", "shift+left", "left"}, "", "hello", 3},
        {"enter breaks the line", "ab", 20, 1, {"enter"}, "", "a\nb", 2},
        {"home and end on the second line", "one\ntwo", 20, 5, {"home"}, "x", "one\nxtwo", 5},
        {"ctrl+a and ctrl+e", "one\ntwo", 20, 5, {"ctrl+e"}, "!", "one\ntwo!", 8},
        // A wrap width of 5: the wide characters do not fit after "abcd".
        {"up from a wide row to the row above", wide, 6, 10, {"up"}, "", wide, 3},
        {"up then down keeps the column", wide, 6, 10, {"up", "down"}, "", wide, 10},
        {"down across wrapped rows of wide characters", wides, 6, 0, {"down"}, "", wides, 6},
        {"down in the middle of a wide row", wides, 6, 3, {"down"}, "", wides, 9},
        {"down on the last row goes to the end", "abc", 20, 1, {"down"}, "", "abc", 3},
        {"up on the first row goes to the start", "abc", 20, 2, {"up"}, "", "abc", 0},
        {"right steps over a wide character", wide, 6, 4, {"right"}, "", wide, 7},
    };
    // Each case builds its own Editor, so no text, cursor or selection carries over from one case
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Editor e(c.text, c.width);
        // The start offset is set and then settled before any key, so the keys act on a laid-out
        // area with the cursor in place.
        e.area->set_cursor_offset(c.start);
        e.pilot.settle();
        for (const auto& k : c.keys) e.pilot.press(k);
        // Text is typed only when the case gives some, after all the keys. This is how "typing
        // replaces the selection" turns a five-character selection into "HEY".
        if (!c.typed.empty()) e.pilot.type(c.typed);
        EXPECT_EQ(e.area->text(), c.expected);
        EXPECT_EQ(e.area->cursor_offset(), c.cursor);
    }
}

// The area's cursor starts at the text's end, so ctrl+shift+left selects "world". The paste
// replaces it, turns "\r\n" into one line break and leaves the cursor after "now", at {1, 3}.
TEST(TermuiEditing, ASelectionDeletedWithBackspaceOrReplacedByAPaste) {
    Editor e("hello world");
    e.pilot.press({"ctrl+shift+left"});
    EXPECT_TRUE(e.area->has_selection());
    EXPECT_EQ(e.area->selected_text(), "world");
    e.pilot.paste("there\r\nnow");
    EXPECT_EQ(e.area->text(), "hello there\nnow");
    EXPECT_EQ(e.area->cursor(), (TextPosition{1, 3}));
    // Selects from row 0 column 2 to row 1 column 1. Backspace then removes "llo there\nn",
    // joining "he" and "ow" into "heow".
    e.area->select({0, 2}, {1, 1});
    EXPECT_EQ(e.area->selected_text(), "llo there\nn");
    e.pilot.press("backspace");
    EXPECT_EQ(e.area->text(), "heow");
    EXPECT_FALSE(e.area->has_selection());
}

TEST(TermuiEditing, FlatOffsetsAgainstRowsAndColumns) {
    // The bytes are a(0) \n(1) \n(2) b(3) c(4) \n(5) and the two-byte é(6, 7), with the end at 8.
    // Columns are bytes too, so offset 8 is {3, 2}.
    Editor e("a\n\nbc\n\u00e9");
    const std::pair<size_t, TextPosition> table[] = {
        {0, {0, 0}}, {1, {0, 1}}, {2, {1, 0}}, {3, {2, 0}}, {4, {2, 1}}, {5, {2, 2}}, {6, {3, 0}}, {8, {3, 2}},
    };
    // Each pair is checked both ways, so position_of and offset_of must be exact inverses on
    // character boundaries.
    for (auto [offset, pos] : table) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(e.area->position_of(offset), pos);
        EXPECT_EQ(e.area->offset_of(pos), offset);
    }
    // Inside a character: back to its start; past the end: the end.
    EXPECT_EQ(e.area->position_of(7), (TextPosition{3, 0}));
    EXPECT_EQ(e.area->position_of(100), (TextPosition{3, 2}));
    // An out-of-range position is clamped to the last valid one, the end of the text at {3, 2}.
    e.area->move_cursor({9, 9});
    EXPECT_EQ(e.area->cursor(), (TextPosition{3, 2}));
    e.area->set_cursor_offset(3);
    EXPECT_EQ(e.area->cursor(), (TextPosition{2, 0}));
    EXPECT_EQ(e.area->lines(), (std::vector<std::string>{"a", "", "bc", "\u00e9"}));
}

TEST(TermuiEditing, WideCharactersWrapWholeAndTheCursorShowsAtTheRightCell) {
    // Width 6 gives a wrap of 5 cells. The blank after the wide pair hangs at the end of row 1
    // instead of starting row 2.
    Editor e("abcd\u4e2d\u6587 xyz", 6);
    // A wrap width of 5: "abcd" then the wide pair with the blank that
    // hangs after it, then "xyz".
    EXPECT_EQ(rows(e.pilot, 0, 3), (std::vector<std::string>{"abcd", "\u4e2d\u6587", "xyz"}));
    EXPECT_EQ(e.area->region().height, 3);
    // The cursor after "xyz" is a reversed blank.
    auto snap = e.pilot.snapshot();
    // The cursor starts at the end of the text, cell (3, 2), just after "xyz".
    EXPECT_TRUE(snap.cell(3, 2).style.attrs & kReverse);
    // Column 3 on row 1 falls inside the second wide character (cells 2-3). The cursor therefore
    // lands on that character's start: cell 2, byte 7, which is 4 + 3.
    e.pilot.press("up");
    snap = e.pilot.snapshot();
    EXPECT_FALSE(snap.cell(3, 2).style.attrs & kReverse);
    EXPECT_TRUE(snap.cell(2, 1).style.attrs & kReverse);  // on the second wide character
    EXPECT_EQ(e.area->cursor(), (TextPosition{0, 7}));
    // Tabs and control characters: blanks to the next stop, visible glyphs.
    e.area->set_text("a\tb\x1b[2J");
    e.pilot.settle();
    // The tab is a blank the row may break at.
    EXPECT_EQ(rows(e.pilot, 0, 2), (std::vector<std::string>{"a", "b\u241b[2J"}));
}

TEST(TermuiEditing, AutoHeightFromOneRowToItsMaximumThenScrolling) {
    // max_height is 5 and min_height is 1, so the area grows one row per line until it reaches 5.
    Editor e("", 20, 5);
    EXPECT_EQ(e.area->region().height, 1);
    for (int i = 1; i <= 7; ++i) {
        e.pilot.type("line " + std::to_string(i));
        if (i < 7) e.pilot.press("enter");
        EXPECT_EQ(e.area->region().height, std::min(i + (i < 7 ? 1 : 0), 5)) << i;
    }
    // Seven lines in five rows: the last five show, the cursor on the last.
    EXPECT_EQ(e.area->scroll_row(), 2);
    EXPECT_EQ(rows(e.pilot, 0, 5), (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "line 7"}));
    for (int i = 0; i < 6; ++i) e.pilot.press("up");
    EXPECT_EQ(e.area->scroll_row(), 0);
    EXPECT_EQ(rows(e.pilot, 0, 1)[0], "line 1");
    // The wheel scrolls without moving the cursor.
    e.pilot.wheel(2, 1, 2);
    // After the wheel, scroll_row is 2 while the cursor stays at {0, 6}, now out of view.
    EXPECT_EQ(e.area->scroll_row(), 2);
    EXPECT_EQ(e.area->cursor(), (TextPosition{0, 6}));
    // A long line wraps into several rows, which count for the height.
    e.area->set_text(std::string(45, 'x'));
    e.pilot.settle();
    EXPECT_EQ(e.area->region().height, 3);
    e.area->clear();
    e.pilot.settle();
    EXPECT_EQ(e.area->region().height, 1);
}

// The sequence is set_text (programmatic), type and paste (user), insert (programmatic), backspace
// (user, removing "f"), and replace. Replace's last argument false is recorded as false. So the
// text goes abc, abcd, abcde, abcdef, abcde, Abcde.
TEST(TermuiEditing, ChangedTellsTheProgramFromTheUser) {
    Editor e("");
    e.changes.clear();
    e.area->set_text("abc");
    e.pilot.settle();
    e.pilot.type("d");
    e.pilot.paste("e");
    e.area->insert("f");
    e.pilot.settle();
    e.pilot.press("backspace");
    e.area->replace({0, 0}, {0, 1}, "A", false);
    e.pilot.settle();
    EXPECT_EQ(e.changes, (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(e.area->text(), "Abcde");
    // Keys that change nothing post nothing.
    e.changes.clear();
    // move_cursor posts no Changed. Every key below is a no-op at the start or end of the line, so
    // the list must stay empty.
    e.area->move_cursor({0, 0});
    e.pilot.press({"backspace", "ctrl+u", "ctrl+w", "left"});
    e.area->move_cursor({0, 5});
    e.pilot.press({"delete", "ctrl+k"});
    EXPECT_TRUE(e.changes.empty());
    EXPECT_EQ(e.area->text(), "Abcde");
}

TEST(TermuiEditing, TenThousandLines) {
    std::string text;
    // i % 7 == 0 holds for 1429 values of i from 0 to 9999 (9996 / 7 + 1). Each such line is 36 to
    // 39 cells, so it wraps into exactly two rows at width 30.
    for (int i = 0; i < 10000; ++i) text += "line " + std::to_string(i) + (i % 7 == 0 ? " with a longer tail that wraps" : "") + "\n";
    // Removes the final line break; otherwise there would be an empty 10001st line.
    text.pop_back();
    // The area is 30 wide, with up to 8 rows on a 10-row screen.
    Editor e(text, 30, 8, 10);
    EXPECT_EQ(e.area->lines().size(), 10000u);
    EXPECT_EQ(e.area->row_count(), 10000 + 1429);
    EXPECT_EQ(e.area->region().height, 8);
    // The cursor is at the end and in view.
    EXPECT_EQ(rows(e.pilot, 7, 8)[0], "line 9999");
    e.pilot.type("!");
    EXPECT_EQ(e.area->lines().back(), "line 9999!");
    // The cursor offset counts bytes, so one typed '!' adds exactly 1 to the original size.
    EXPECT_EQ(e.area->cursor_offset(), text.size() + 1);
    e.pilot.press({"ctrl+home"});  // not a key of the area: nothing moves
    EXPECT_EQ(e.area->cursor(), (TextPosition{9999, 10}));
    // Editing at the top keeps the rows below in order.
    e.area->move_cursor({0, 0});
    e.pilot.type("top\n");
    e.pilot.press("up");
    EXPECT_EQ(e.area->lines()[1], "line 0 with a longer tail that wraps");
    EXPECT_EQ(e.area->row_count(), 10001 + 1429);
    // The tailed line wraps at the blank before "that", so the second row keeps whole words.
    EXPECT_EQ(rows(e.pilot, 0, 3), (std::vector<std::string>{"top", "line 0 with a longer tail", "that wraps"}));
}

TEST(TermuiEditing, TheCursorShowsOnlyWithBothFocuses) {
    Editor e("ab");
    // Counts the reversed cells in the first 20 columns of row 0. The cursor is the only reversed
    // cell, so the count is 1 or 0.
    auto cursor_cells = [&] {
        int n = 0;
        auto snap = e.pilot.snapshot();
        for (int x = 0; x < 20; ++x) n += (snap.cell(x, 0).style.attrs & kReverse) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(cursor_cells(), 1);
    // Only the app's focus is dropped, with the widget still focused. Then the widget is blurred
    // with app focus restored. Both cases must hide the cursor.
    e.area->set_app_focus(false);
    e.pilot.settle();
    EXPECT_EQ(cursor_cells(), 0);
    e.area->set_app_focus(true);
    e.area->blur();
    e.pilot.settle();
    EXPECT_EQ(cursor_cells(), 0);
}

// The chat input's kind of subclass: it takes Enter and Up before the
// defaults and leaves the rest to them.
class Prompt : public TextArea {
public:
    using TextArea::TextArea;
    // Records every key name on_key receives, including the ones it passes on to the base class.
    std::vector<std::string> seen;

protected:
    // Returning true stops a key. Enter records the text and inserts no line break (the comma
    // operator yields true after the push_back). Up at the default position sets recalled, and the
    // assignment's value true is returned.
    bool on_key(const Key& key) override {
        seen.push_back(key.name);
        if (key.name == "enter") return submitted.push_back(text()), true;
        if (key.name == "up" && cursor() == TextPosition{}) return recalled = true;
        return TextArea::on_key(key);
    }

public:
    std::vector<std::string> submitted;
    bool recalled = false;
};

// seen counts the two typed characters and the eight pressed keys, 10 in all. This shows the
// subclass receives keys that the app's bindings also receive.
TEST(TermuiEditing, ASubclassSeesEveryKeyFirstAndUnusedControlKeysGoOn) {
    Pilot pilot(40, 6);
    App app(pilot.options());
    auto* p = app.mount(make<Prompt>(""));
    std::vector<std::string> app_keys;
    // These five keys are bound on the app. The test expects all of them to reach it after passing
    // through the area, shift+enter included.
    for (const char* k : {"ctrl+t", "ctrl+o", "escape", "pageup", "shift+enter"})
        app.bind(k, [&app_keys, k] { app_keys.push_back(k); });
    pilot.attach(app);
    p->focus();
    pilot.type("ab");
    // "home" moves the cursor to {0, 0}, so the following "up" meets Prompt's recall branch.
    pilot.press({"enter", "ctrl+t", "ctrl+o", "escape", "pageup", "shift+enter", "home", "up"});
    EXPECT_EQ(p->submitted, (std::vector<std::string>{"ab"}));
    EXPECT_EQ(p->text(), "ab");
    EXPECT_TRUE(p->recalled);
    EXPECT_EQ(app_keys, (std::vector<std::string>{"ctrl+t", "ctrl+o", "escape", "pageup", "shift+enter"}));
    EXPECT_EQ(p->seen.size(), 10u);
}

TEST(TermuiEditing, TheMousePlacesTheCursorAndDragsASelection) {
    // The clicks below use x, y screen cells that map to {row, column}: cell (3, 1) is row 1,
    // column 3.
    Editor e("hello world\nsecond line");
    e.pilot.click(3, 1);
    EXPECT_EQ(e.area->cursor(), (TextPosition{1, 3}));
    // Press at cell (6, 0) and drag to (7, 1). The end column is exclusive, so the selection runs
    // from "world" through "second ", seven characters.
    e.pilot.mouse({Mouse::Action::Press, 1, 6, 0, 0});
    e.pilot.mouse({Mouse::Action::Drag, 1, 7, 1, 0});
    e.pilot.mouse({Mouse::Action::Release, 1, 7, 1, 0});
    EXPECT_EQ(e.area->selected_text(), "world\nsecond ");
    EXPECT_EQ(e.pilot.snapshot().cell(7, 0).style.bg, var(e.app, "selection-background"));
    // Past the end of a row: its end.
    e.pilot.click(18, 0);
    EXPECT_EQ(e.area->cursor(), (TextPosition{0, 11}));
    EXPECT_FALSE(e.area->has_selection());
}

TEST(TermuiEditing, AnInputOfFiveHundredCharactersInFortyColumns) {
    Pilot pilot(40, 3);
    App app(pilot.options());
    // The second argument is the placeholder, shown muted while the value is empty.
    auto* in = app.mount(make<Input>("", "Type to search...", Widget::Props{.id = "search"}));
    std::vector<std::string> changed, submitted;
    app.on<Input::Changed>([&](Input::Changed& c) { changed.push_back(c.value); });
    app.on<Input::Submitted>([&](Input::Submitted& s) { submitted.push_back(s.value); });
    int ups = 0;
    app.bind("up", [&] { ++ups; });
    pilot.attach(app);
    // The placeholder while empty, muted.
    EXPECT_EQ(rows(pilot, 0, 1)[0], " Type to search...");
    EXPECT_EQ(pilot.snapshot().cell(1, 0).style.fg, var(app, "text-muted"));
    in->focus();
    pilot.settle();
    // No select-on-focus; the value is the typed text, line breaks as blanks.
    EXPECT_FALSE(in->has_selection());
    std::string long_text;
    for (int i = 0; i < 500; ++i) long_text += static_cast<char>('a' + i % 26);
    // The line break takes the place of character 250, so the value stays at 500 bytes. Its 250th
    // byte reads as a blank.
    pilot.paste(long_text.substr(0, 250) + "\n" + long_text.substr(251));
    ASSERT_EQ(in->value().size(), 500u);
    EXPECT_EQ(in->value()[250], ' ');
    // 38 cells inside the padding: the cursor is the last of them.
    auto cursor_x = [&] {
        auto snap = pilot.snapshot();
        for (int x = 0; x < 40; ++x)
            if (snap.cell(x, 0).style.attrs & kReverse) return x;
        return -1;
    };
    // The padding takes one cell on each side, leaving 38 inner cells. 37 text cells plus the
    // cursor cell put the cursor at x = 38, and 500 - 37 = 463 is the first visible column.
    EXPECT_EQ(cursor_x(), 38);
    EXPECT_EQ(in->scroll_column(), 463);
    EXPECT_EQ(rows(pilot, 0, 1)[0], " " + long_text.substr(463));
    pilot.press("home");
    EXPECT_EQ(cursor_x(), 1);
    EXPECT_EQ(in->scroll_column(), 0);
    // After 45 presses, the cursor at x = 38 means 1 + 45 - scroll = 38, so the view has scrolled
    // to column 8.
    for (int i = 0; i < 45; ++i) pilot.press("right");
    EXPECT_EQ(cursor_x(), 38);
    EXPECT_EQ(in->cursor_offset(), 45u);
    pilot.press("end");
    EXPECT_EQ(cursor_x(), 38);
    // Up and Down are not the input's; Enter submits.
    pilot.press({"up", "enter"});
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(submitted, (std::vector<std::string>{in->value()}));
    in->set_value("x\ny");
    pilot.settle();
    EXPECT_EQ(in->value(), "x y");
    // Two Changed messages: the paste and set_value. The cursor keys changed nothing.
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed.back(), "x y");
}

TEST(TermuiEditing, CheckboxBySpaceAndClick) {
    Pilot pilot(30, 3);
    App app(pilot.options());
    // The label is shown as written: the brackets stay in the row, as the checks below expect.
    auto* box = app.mount(make<Checkbox>("Relative [b]Timestamps[/b]", true, Widget::Props{.id = "rel"}));
    std::vector<bool> values;
    app.on<Checkbox::Changed>([&](Checkbox::Changed& c) { values.push_back(c.value); });
    pilot.attach(app);
    EXPECT_EQ(rows(pilot, 0, 1)[0], "[X] Relative [b]Timestamps[/b]");
    box->focus();
    pilot.press("space");
    EXPECT_FALSE(box->value());
    EXPECT_EQ(rows(pilot, 0, 1)[0], "[ ] Relative [b]Timestamps[/b]");
    pilot.click(5, 0);
    pilot.press("enter");
    box->set_value(true);  // by the program: a message too
    box->set_value(true);  // no change: none
    pilot.settle();
    // The sequence is space (false), click (true), enter (false) and set_value(true) (true). The
    // repeated set_value posts nothing.
    EXPECT_EQ(values, (std::vector<bool>{false, true, false, true}));
    box->set_label("Sort by Created At");
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 1)[0], "[X] Sort by Created At");
}

TEST(TermuiEditing, OptionListMovesSelectsScrollsAndHovers) {
    Pilot pilot(30, 8);
    App app(pilot.options());
    std::vector<OptionList::Option> options;
    for (int i = 0; i < 10; ++i) options.push_back({"opt" + std::to_string(i), {Span{"Option " + std::to_string(i), {}}}});
    auto* list = app.mount(make<OptionList>(options, Widget::Props{.id = "list"}));
    // Ten options under a max height of 4 give a 4-row list that scrolls.
    app.stylesheet().add("#list", StyleRules().max_height(cells(4)));
    std::vector<std::string> highlighted, selected;
    app.on<OptionList::Highlighted>([&](OptionList::Highlighted& h) { highlighted.push_back(h.id); });
    app.on<OptionList::Selected>([&](OptionList::Selected& s) { selected.push_back(s.id + "@" + std::to_string(s.index)); });
    pilot.attach(app);
    EXPECT_EQ(list->region().height, 4);
    EXPECT_FALSE(list->highlighted());
    list->focus();  // the first option is highlighted on focus
    pilot.press({"down", "down", "down", "down"});
    EXPECT_EQ(list->highlighted(), 4u);
    // Highlighting option 4 in a 4-row view scrolls by 4 - 4 + 1 = 1, so options 1-4 are shown and
    // option 4 is on row 3.
    EXPECT_EQ(list->scroll_offset(), 1);
    EXPECT_EQ(rows(pilot, 0, 4), (std::vector<std::string>{"Option 1", "Option 2", "Option 3", "Option 4"}));
    auto snap = pilot.snapshot();
    EXPECT_EQ(snap.cell(0, 3).style.bg, var(app, "primary"));
    EXPECT_EQ(snap.cell(0, 3).style.fg, var(app, "background"));
    EXPECT_EQ(snap.cell(29, 0).style.bg, var(app, "scrollbar-background"));  // the bar
    // "end" goes to 9. "down" at the last option and "up" at the first post no Highlighted.
    // "pageup" moves 4 back to 5, and "home" goes to 0. That gives opt9, opt5 and opt0 in the list
    // below.
    pilot.press({"end", "down", "pageup", "home", "up"});
    EXPECT_EQ(list->highlighted(), 0u);
    pilot.press("enter");
    EXPECT_EQ(highlighted, (std::vector<std::string>{"opt0", "opt1", "opt2", "opt3", "opt4", "opt9", "opt5", "opt0"}));
    EXPECT_EQ(selected, (std::vector<std::string>{"opt0@0"}));
    // Hover shows on the row under the pointer; a click highlights and selects.
    pilot.hover(3, 2);
    EXPECT_EQ(list->hovered_option(), 2u);
    EXPECT_EQ(pilot.snapshot().cell(0, 2).style.bg, var(app, "surface-lighten-1"));
    pilot.click(3, 2);
    EXPECT_EQ(list->highlighted(), 2u);
    EXPECT_EQ(selected.back(), "opt2@2");
    // Row 6 is below the list's 4 rows, so nothing is hovered.
    pilot.hover(3, 6);
    EXPECT_FALSE(list->hovered_option());
    // The wheel scrolls, and a highlight out of view is brought back.
    pilot.wheel(3, 1, 3);
    EXPECT_EQ(list->scroll_offset(), 3);
    list->highlight(0);
    pilot.settle();
    EXPECT_EQ(list->scroll_offset(), 0);
    // Replacing the options shrinks the list to one row and clears the highlight.
    list->set_options({{"only", {Span{"Only", {}}}}});
    pilot.settle();
    EXPECT_EQ(list->region().height, 1);
    EXPECT_FALSE(list->highlighted());
    EXPECT_EQ(list->index_of("only"), 0u);
}

// Three lines of text, one widget each, and a wrapped one below.
struct Page {
    // The pilot must come before the app, for the same member-order reason as in Editor.
    Pilot pilot{30, 8};
    App app{pilot.options()};
    Static *a, *b, *c, *wrapped;
    // The widgets are mounted in this order, so a, b and c sit on rows 0, 1 and 2. The 8-wide
    // wrapped widget takes rows 3-5, and the tree walk visits them in the same order.
    Page() {
        a = app.mount(make<Static>("alpha one"));
        b = app.mount(make<Static>("beta two"));
        c = app.mount(make<Static>("gamma three"));
        wrapped = app.mount(make<Static>("hello world foo bar", Widget::Props{.id = "w"}));
        app.stylesheet().add("#w", StyleRules().width(cells(8)));
        pilot.attach(app);
    }
    // Moves through a middle x on the target row before the end point, so the selection must
    // follow more than one drag event.
    void drag(int x0, int y0, int x1, int y1) {
        pilot.mouse({Mouse::Action::Press, 1, x0, y0, 0});
        pilot.mouse({Mouse::Action::Drag, 1, (x0 + x1) / 2, y1, 0});
        pilot.mouse({Mouse::Action::Drag, 1, x1, y1, 0});
        pilot.mouse({Mouse::Action::Release, 1, x1, y1, 0});
    }
    // The selections in tree order, as the copy walks them.
    std::vector<std::string> selections() {
        std::vector<std::string> out;
        for (Widget* w : app.walk_widgets())
            if (w->has_selection()) out.push_back(w->selected_text());
        return out;
    }
};

TEST(TermuiEditing, ADragAcrossThreeStaticWidgetsSelectsTheirTextsInTreeOrder) {
    Page p;
    // Both end cells are included. From column 6 of "alpha one" this gives "one"; through column 4
    // of "gamma three" it gives "gamma". That is why cell (4, 2) is selected and (5, 2) is not.
    p.drag(6, 0, 4, 2);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"one", "beta two", "gamma"}));
    auto snap = p.pilot.snapshot();
    const Color sel = var(p.app, "selection-background");
    EXPECT_NE(snap.cell(5, 0).style.bg, sel);
    EXPECT_EQ(snap.cell(6, 0).style.bg, sel);
    EXPECT_EQ(snap.cell(0, 1).style.bg, sel);
    EXPECT_EQ(snap.cell(4, 2).style.bg, sel);
    EXPECT_NE(snap.cell(5, 2).style.bg, sel);
    // Backwards gives the same, and a shorter drag leaves the widget it
    // no longer crosses.
    p.drag(4, 2, 6, 0);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"one", "beta two", "gamma"}));
    // Ending on row 1 at column 1 keeps "be" (columns 0-1) and leaves c unselected.
    p.drag(6, 0, 1, 1);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"one", "be"}));
    EXPECT_FALSE(p.c->has_selection());
    // A plain click clears it.
    p.pilot.click(2, 1);
    EXPECT_TRUE(p.selections().empty());
    EXPECT_NE(p.pilot.snapshot().cell(6, 0).style.bg, sel);
}

TEST(TermuiEditing, ADragInsideAWrappedLineGivesTheLogicalText) {
    Page p;
    EXPECT_EQ(rows(p.pilot, 3, 6), (std::vector<std::string>{"hello", "world", "foo bar"}));
    // Rows are joined back with their blanks, and the drag ends at column 2 of "foo bar", giving
    // "hello world foo".
    p.drag(0, 3, 2, 5);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"hello world foo"}));
    // Past the end of a row: the line's end, its blank included once the
    // next row is reached.
    p.drag(2, 3, 7, 3);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"llo"}));
    p.drag(2, 3, 0, 4);
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"llo w"}));
    // A text area's own selection is one of the walk's too, and a press
    // elsewhere clears it.
    auto* area = p.app.mount(make<TextArea>("edit me"));
    p.pilot.settle();
    area->select({0, 0}, {0, 4});
    EXPECT_EQ(p.selections(), (std::vector<std::string>{"llo w", "edit"}));
    p.pilot.click(1, 0);
    EXPECT_TRUE(p.selections().empty());
}

TEST(TermuiEditing, CopyToClipboardWritesOsc52ThroughTheTerminal) {
    const std::pair<std::string, std::string> table[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"h\u00e9llo", "aMOpbGxv"}};
    for (const auto& [text, b64] : table) EXPECT_EQ(osc52_clipboard(text), "\x1b]52;c;" + b64 + "\x07") << text;
    Pilot pilot(20, 3);
    App app(pilot.options());
    // Before attach, copy_to_clipboard throws std::runtime_error.
    EXPECT_THROW(app.copy_to_clipboard("x"), std::runtime_error);
    pilot.attach(app);
    // Clears everything the attach wrote, so only the clipboard sequence is compared.
    pilot.terminal().clear_output();
    // 17 bytes (8 + 1 + 5 + 3) encode to 24 base64 characters with one "=", since 17 % 3 is 2.
    app.copy_to_clipboard("line one\nline \u4e8c");
    EXPECT_EQ(pilot.terminal().output(), "\x1b]52;c;bGluZSBvbmUKbGluZSDkuow=\x07");
}

}  // namespace termui_editing_test
