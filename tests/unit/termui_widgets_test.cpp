// Widgets headless, on the pilot's virtual terminal and fake clock: boxes and
// borders laid out cell by cell, scrolling with anchoring, the order of key
// bindings, messages, focus, modal screens, toasts, the mouse and themes.
#include <gtest/gtest.h>

#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"
#include "termui/pilot.hpp"

namespace termui_widgets_test {

using namespace vxdiag::termui;
using vxdiag::termui::testing::Pilot;

// Builds a widget owned by a unique_ptr and forwards every argument to its constructor, so each
// mount call hands the new widget to its parent in one expression.
template <class W, class... A>
std::unique_ptr<W> make(A&&... a) {
    return std::make_unique<W>(std::forward<A>(a)...);
}

// Cuts trailing spaces so expected rows can be written without padding. On an all-blank row,
// find_last_not_of gives npos, npos + 1 wraps to 0, and the whole row is erased, which is why
// blank rows compare equal to "".
std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// Some rows of the screen, trailing blanks cut.
std::vector<std::string> rows(const Pilot& p, int from, int to) {
    std::vector<std::string> out;
    // One snapshot is taken first so every returned row comes from the same frame.
    auto snap = p.snapshot();
    // The range is half-open: rows(p, 0, 3) gives rows 0, 1 and 2.
    for (int y = from; y < to; ++y) out.push_back(trimmed(snap.row(y)));
    return out;
}

// Dereferences the looked-up variable, so the name must exist in the active theme. Comparing cells
// against it keeps the expectations right whatever colours the theme holds.
Color var(App& app, const char* name) { return *app.variable(name); }

TEST(TermuiWidgets, BordersOnATenByThreeScreen) {
    // Each case gives a border kind, whether only the left edge is drawn, and the three rows the
    // 10 by 3 screen should show.
    struct Case {
        BorderKind kind;
        bool left_only;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {BorderKind::Solid, false, {"\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510", "\u2502ab      \u2502", "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518"}},
        {BorderKind::Round, false, {"\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256e", "\u2502ab      \u2502", "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f"}},
        {BorderKind::Double, false, {"\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557", "\u2551ab      \u2551", "\u255a\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255d"}},
        {BorderKind::Ascii, false, {"+--------+", "|ab      |", "+--------+"}},
        {BorderKind::Thick, true, {"\u2588ab", "\u2588", "\u2588"}},
        {BorderKind::Wide, true, {"\u258cab", "\u258c", "\u258c"}},
    };
    for (const auto& c : cases) {
        // Tags any failure with the numeric kind, since every case shares one test body.
        SCOPED_TRACE(static_cast<int>(c.kind));
        // A fresh terminal and application per case, so stylesheet rules from one kind never carry
        // into the next.
        Pilot pilot(10, 3);
        App app(pilot.options());
        auto* box = app.mount(make<Static>("ab", Widget::Props{.id = "box"}));
        StyleRules r;
        // fr(1) makes the box fill all three rows, so a bottom edge lands on the last row.
        r.height(fr(1));
        if (c.left_only) r.border_left(c.kind, "$warning");
        else r.border(c.kind, "$warning");
        app.stylesheet().add("#box", r);
        pilot.attach(app);
        EXPECT_EQ(rows(pilot, 0, 3), c.expected);
        auto snap = pilot.snapshot();
        // Borders have their own colour over the box's background.
        EXPECT_EQ(snap.cell(0, 1).style.fg, var(app, "warning"));
        EXPECT_EQ(snap.cell(0, 1).style.bg, var(app, "background"));
        // Both coordinates name the first text character: (1, 1) inside a full frame, (1, 0)
        // beside a left edge that takes no rows.
        EXPECT_EQ(snap.cell(c.left_only ? 1 : 1, c.left_only ? 0 : 1).style.fg, var(app, "text"));
        // A full frame takes one cell from each side: 10 - 2 = 8 wide and 3 - 2 = 1 tall, starting
        // at (1, 1). A left edge takes only column 0, leaving 9 by 3 from (1, 0).
        EXPECT_EQ(box->content_region(), (Rect{1, c.left_only ? 0 : 1, c.left_only ? 9 : 8, c.left_only ? 3 : 1}));
    }
}

TEST(TermuiWidgets, ScreenLayoutWithDockAutoAndPadding) {
    Pilot pilot(20, 8);
    App app(pilot.options());
    app.mount(make<Static>("title", Widget::Props{.id = "title"}));
    auto* body = app.mount(make<Vertical>(Widget::Props{.id = "body"}));
    body->mount(make<Static>("one two three four", Widget::Props{.classes = "item"}));
    app.mount(make<Static>("status", Widget::Props{.id = "status"}));
    auto& sheet = app.stylesheet();
    sheet.add("#title", StyleRules().text_align(TextAlign::Center).bold());
    // Padding {1, 2} keeps one blank row above and below the text and two blank columns on each
    // side.
    sheet.add("#body", StyleRules().height(fr(1)).padding({1, 2}));
    // The bottom margin of 1 leaves row 7 empty and puts the status on row 6.
    sheet.add("#status", StyleRules().dock(Dock::Bottom).margin({0, 0, 1, 0}));
    // The rows below show the item narrower than "three four" (ten cells), so the text breaks
    // after "one two" and after "three". At 30 columns the item is wide enough for "one two three"
    // (13 cells).
    sheet.add(".item", StyleRules().width(percent(50)));
    pilot.attach(app);
    // "title" is centred in 20 columns: (20 - 5) / 2 = 7 leading spaces. After the resize to 30
    // columns it is (30 - 5) / 2 = 12.
    EXPECT_EQ(rows(pilot, 0, 8), (std::vector<std::string>{"       title", "", "  one two", "  three", "  four", "", "status", ""}));
    // Cell (7, 0) is the "t" of the centred title.
    EXPECT_EQ(pilot.snapshot().cell(7, 0).style.attrs, kBold);
    // The body took what the title and the docked status left.
    EXPECT_EQ(body->region(), (Rect{0, 1, 20, 5}));

    // A resize lays everything out again.
    pilot.resize(30, 6);
    // The body is one row now: its second row of text is clipped.
    EXPECT_EQ(rows(pilot, 0, 6), (std::vector<std::string>{"            title", "", "  one two three", "", "status", ""}));
}

TEST(TermuiWidgets, ARowWhoseMiddleShrinksToNothingAndClips) {
    Pilot pilot(20, 1);
    App app(pilot.options());
    auto* row = app.mount(make<Horizontal>());
    row->mount(make<Static>("LEFT", Widget::Props{.classes = "side"}));
    auto* middle = row->mount(make<Static>("middle text", Widget::Props{.id = "middle"}));
    // Without wrapping, a middle too narrow for its text is cut with an ellipsis instead of moving
    // onto rows a one-row screen lacks.
    middle->set_wrap(false);
    row->mount(make<Static>("RIGHT", Widget::Props{.classes = "side"}));
    // The sides size to their text (4 and 5 cells); the middle, with no width rule, gets what is
    // left.
    app.stylesheet().add(".side", StyleRules().width(kAuto));
    pilot.attach(app);
    // At 20 columns, 4 + 11 + 5 fit. At 12 the middle gets 12 - 9 = 3 cells: two letters and the
    // ellipsis. At 9 it gets none. At 7 the row is wider than the screen and RIGHT is clipped to
    // "RIG".
    const std::pair<int, const char*> widths[] = {
        {20, "LEFTmiddle textRIGHT"}, {12, "LEFTmi\u2026RIGHT"}, {9, "LEFTRIGHT"}, {7, "LEFTRIG"}};
    for (auto [w, expected] : widths) {
        pilot.resize(w, 1);
        EXPECT_EQ(trimmed(pilot.snapshot().row(0)), expected) << w;
    }
    // After the last resize to 7 columns, the middle's width stays at zero rather than going
    // negative.
    EXPECT_EQ(middle->region().width, 0);
}

// A transcript: an anchored scroll view holding a stream of entries.
struct Transcript {
    // Both pointers point to widgets the application owns once mounted; the struct only borrows
    // them.
    ScrollView* view;
    Stream* stream;
    // The offset carried by each ScrolledUp message, in arrival order.
    std::vector<int> scrolled_up;
    // Numbers the entries so the nth reads "entry n" and has the id "e" followed by n, for example
    // e7.
    int count = 0;

    explicit Transcript(App& app) {
        view = app.mount(make<ScrollView>(Widget::Props{.id = "chat"}));
        stream = view->mount(make<Stream>(Widget::Props{.id = "messages"}));
        // Anchoring makes the view follow new entries at the bottom until the user scrolls up.
        view->anchor();
        // Subscribed on the application, so it sees each ScrolledUp once the message has bubbled
        // up from the view.
        app.on<ScrollView::ScrolledUp>([this](ScrollView::ScrolledUp& m) { scrolled_up.push_back(m.offset); });
    }
    // With before null the entry is appended; otherwise it goes just above that sibling. The new
    // widget is returned so callers can chain inserts upward.
    Widget* add(Widget* before = nullptr) {
        ++count;
        return stream->mount(make<Static>("entry " + std::to_string(count), Widget::Props{.id = "e" + std::to_string(count)}), before);
    }
};

TEST(TermuiWidgets, AnchoredViewFollowsUntilTheUserScrollsUp) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    Transcript t(app);
    pilot.attach(app);
    for (int i = 0; i < 12; ++i) t.add();
    pilot.settle();
    // Following: twelve entries in five rows leave the last five in sight, so the offset is 12 - 5
    // = 7, the largest it can be.
    EXPECT_EQ(rows(pilot, 0, 5), (std::vector<std::string>{"entry 8", "entry 9", "entry 10", "entry 11", "entry 12"}));
    EXPECT_EQ(t.view->scroll_offset(), 7);
    EXPECT_EQ(t.view->virtual_height(), 12);
    // The bar: a one-cell track at the right with the thumb at its end.
    auto snap = pilot.snapshot();
    // Column 19 is the bar. Row 4 holds the thumb because the view is scrolled to its end.
    EXPECT_EQ(snap.cell(19, 4).style.bg, var(app, "scrollbar"));
    EXPECT_EQ(snap.cell(19, 0).style.bg, var(app, "scrollbar-background"));

    // Two wheel steps up: the view stops following and says so.
    pilot.wheel(3, 2, -2);
    // One message per step: 7 - 1 = 6, then 6 - 1 = 5.
    EXPECT_EQ(t.scrolled_up, (std::vector<int>{6, 5}));
    EXPECT_FALSE(t.view->is_following());
    t.add();
    pilot.settle();
    // While not following, adding a thirteenth entry leaves the offset at 5, so entry 6 stays on
    // top.
    EXPECT_EQ(rows(pilot, 0, 1)[0], "entry 6");
    EXPECT_EQ(t.view->scroll_offset(), 5);

    // Page Down from a focused widget inside, then the wheel to the end:
    // following again.
    t.stream->set_can_focus(true);
    t.stream->focus();
    pilot.press("pagedown");
    // A page is the view's five rows: 5 + 5 = 10, clamped to the largest offset, 13 - 5 = 8.
    EXPECT_EQ(t.view->scroll_offset(), 8);
    pilot.press("pageup");
    // From 8, a page up gives 8 - 5 = 3.
    EXPECT_EQ(t.view->scroll_offset(), 3);
    // Twenty steps down overshoot and clamp at the end, which turns following back on.
    pilot.wheel(3, 2, 20);
    EXPECT_TRUE(t.view->is_following());
    t.add();
    pilot.settle();
    EXPECT_EQ(rows(pilot, 4, 5)[0], "entry 14");

    // Hidden bar: the entries take the whole width.
    t.view->set_styles(StyleRules().scrollbar_size(0));
    pilot.settle();
    EXPECT_EQ(pilot.snapshot().cell(19, 4).style.bg, var(app, "background"));
}

// The application logs every event into the view it scrolls: the wheel
// step and the line it adds arrive in one turn.
class LoggingApp : public App {
public:
    using App::App;
    // Must be set before any event arrives, because on_event mounts into it without a check.
    Stream* log = nullptr;

protected:
    // Each event adds a line to the log before the base class handles it, so handling a wheel step
    // sees one more line than the frame the user looked at.
    void on_event(const Event& e) override {
        log->mount(make<Static>(describe(e)));
        App::on_event(e);
    }
};

TEST(TermuiWidgets, AWheelStepIsHandledBeforeTheNextFrame) {
    Pilot pilot(20, 5);
    LoggingApp app(pilot.options());
    auto* view = app.mount(make<ScrollView>());
    app.log = view->mount(make<Stream>());
    view->anchor();
    // Ten lines in five rows: the anchored view rests at 10 - 5 = 5.
    for (int i = 0; i < 10; ++i) app.log->mount(make<Static>("line " + std::to_string(i)));
    pilot.attach(app);
    EXPECT_EQ(view->scroll_offset(), 5);
    // The step counts from what the user saw, not from where the new line
    // would have moved a following view.
    pilot.wheel(3, 2, -1);
    // The logged event makes eleven lines, so a following view would sit at 6. The step goes from
    // the 5 on screen to 4 instead.
    EXPECT_EQ(view->scroll_offset(), 4);
    // 11 - 5 = 6.
    EXPECT_EQ(view->max_scroll(), 6);
    pilot.wheel(3, 2, -2);
    // The two events add two more lines, and the two steps take the offset from 4 to 2.
    EXPECT_EQ(view->scroll_offset(), 2);
}

TEST(TermuiWidgets, ScrollToAWidgetAndMountBefore) {
    Pilot pilot(20, 4);
    App app(pilot.options());
    Transcript t(app);
    // Not anchored, the view stays at the top as entries are added.
    t.view->anchor(false);
    for (int i = 0; i < 30; ++i) t.add();
    pilot.attach(app);
    EXPECT_EQ(rows(pilot, 0, 1)[0], "entry 1");
    // The entry is brought in at the bottom edge: offset 16 shows entries 17 to 20.
    t.view->scroll_to_widget(app.find("e20"));
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 4), (std::vector<std::string>{"entry 17", "entry 18", "entry 19", "entry 20"}));
    // With true, the entry goes to the top: offset 9 shows entry 10 first.
    t.view->scroll_to_widget(app.find("e10"), true);
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 1)[0], "entry 10");
    // Only the move from 16 to 9 went up, so there is a single message, carrying 9.
    EXPECT_EQ(t.scrolled_up, (std::vector<int>{9}));

    // Mounting above the first entry, as a hydration does, then moving the
    // view down by what was added keeps the same entries in sight.
    t.view->scroll_home();
    pilot.settle();
    // children() holds owning pointers; get() only borrows the first entry.
    Widget* first = t.stream->children().front().get();
    // Each insert goes above the previous one: entry 31 above entry 1, 32 above 31, 33 above 32,
    // so the top reads 33, 32, 31, 1.
    for (int i = 0; i < 3; ++i) first = t.add(first);
    // Three rows were added above what was in sight, so moving down by three brings entry 1 back
    // to the top.
    t.view->scroll_by(3);
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 2), (std::vector<std::string>{"entry 1", "entry 2"}));
    t.view->scroll_home();
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 4), (std::vector<std::string>{"entry 33", "entry 32", "entry 31", "entry 1"}));

    // Mounting before a widget that is not a child, or a second sibling of
    // one id, is refused.
    Static stranger("x");
    EXPECT_THROW(t.stream->mount(make<Static>("y"), &stranger), std::invalid_argument);
    // e5 already names a child of the stream.
    EXPECT_THROW(t.stream->mount(make<Static>("z", Widget::Props{.id = "e5"})), std::invalid_argument);
    // Removal: the entry leaves the stream and its id can be used again.
    app.find("e5")->remove();
    pilot.settle();
    EXPECT_EQ(app.find("e5"), nullptr);
    // Thirty-three entries, less the one removed.
    EXPECT_EQ(t.view->virtual_height(), 32);
    EXPECT_NO_THROW(t.stream->mount(make<Static>("again", Widget::Props{.id = "e5"})));
}

TEST(TermuiWidgets, TenThousandAppends) {
    Pilot pilot(40, 10);
    App app(pilot.options());
    Transcript t(app);
    pilot.attach(app);
    for (int i = 0; i < 10000; ++i) {
        t.add();
        // i % 500 == 0 settles at i = 0, 500, up to 9500: twenty layouts while the entries grow,
        // then one more after the loop.
        if (i % 500 == 0) pilot.settle();
    }
    pilot.settle();
    EXPECT_EQ(t.view->virtual_height(), 10000);
    // Row 9 is the last of ten, and the anchored view ends on the newest entry.
    EXPECT_EQ(rows(pilot, 9, 10)[0], "entry 10000");
    t.view->scroll_to_widget(app.find("e5000"), true);
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 1)[0], "entry 5000");
    t.view->scroll_home();
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 1)[0], "entry 1");
    // An entry in the middle grows: the ones after it move down.
    static_cast<Static*>(app.find("e2"))->update("entry 2\nsecond line");
    pilot.settle();
    EXPECT_EQ(rows(pilot, 0, 4), (std::vector<std::string>{"entry 1", "entry 2", "second line", "entry 3"}));
    // One extra line in e2: 10000 + 1.
    EXPECT_EQ(t.view->virtual_height(), 10001);
}

// A widget that takes printable keys like an input line, and records them.
class Input : public Widget {
    TERMUI_WIDGET_TYPE(Input, Widget)

public:
    // The log is held by reference, so the vector must outlive the widget.
    explicit Input(std::vector<std::string>& log, Props props = {}) : Widget(std::move(props)), log_(log) {
        set_can_focus(true);
        // Enter is not printable, so on_key never takes it; this binding does.
        bind("enter", [this] { log_.push_back(id() + " enter"); });
    }

protected:
    bool on_key(const Key& k) override {
        // Returning false passes the key on, which is how f2, f3 and ctrl+c reach the bindings
        // further out.
        if (!k.is_printable()) return false;
        log_.push_back(id() + " typed " + k.character);
        // Returning true consumes the key, so the application's "y" binding never fires while this
        // widget has the focus.
        return true;
    }

private:
    std::vector<std::string>& log_;
};

// The expected log fixes the order: priority bindings first, then the focused widget, then its
// ancestors, then the application, with a declining binding passing the key on.
TEST(TermuiWidgets, BindingOrderWithPriority) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    std::vector<std::string> log;
    auto* panel = app.mount(make<Vertical>(Widget::Props{.id = "panel"}));
    auto* input = panel->mount(make<Input>(log, Widget::Props{.id = "input"}));
    auto* button = panel->mount(make<Static>("button", Widget::Props{.id = "button"}));
    button->set_can_focus(true);
    // Priority lets the application run before the focused widget sees the key, so the input's own
    // ctrl+c binding is never reached.
    app.bind("ctrl+c", [&] { log.push_back("app ctrl+c"); }, {.priority = true});
    app.bind("y", [&] { log.push_back("app y"); });
    app.bind("enter", [&] { log.push_back("app enter"); });
    app.bind("f2", [&] { log.push_back("app f2"); });
    input->bind("ctrl+c", [&] { log.push_back("input ctrl+c"); });
    // A priority binding on the screen likewise beats the input, which would otherwise type "j".
    app.main_screen().bind("j", [&] { log.push_back("screen j"); }, {.priority = true});
    // The panel contains the focused input, so its binding runs before the application's.
    panel->bind("f2", [&] { log.push_back("panel f2"); });
    // A binding that does not apply passes the key on.
    panel->bind("f3", [&] { log.push_back("panel f3 declined"); return false; });
    app.bind("f3", [&] { log.push_back("app f3"); });
    pilot.attach(app);
    input->focus();

    pilot.press({"ctrl+c", "j", "y", "enter", "f2", "f3"});
    EXPECT_EQ(log, (std::vector<std::string>{"app ctrl+c", "screen j", "input typed y", "input enter", "panel f2",
                                             "panel f3 declined", "app f3"}));
    // With the focus on a widget that types nothing, the application's
    // other bindings get the keys.
    log.clear();
    button->focus();
    pilot.press({"y", "enter"});
    EXPECT_EQ(log, (std::vector<std::string>{"app y", "app enter"}));
    // Unbound keys end at the minimal application's handler.
    std::vector<std::string> fallback;
    // Receives only the keys no binding or widget took.
    app.set_key_handler([&](const Key& k) { fallback.push_back(k.name); });
    pilot.press("f9");
    EXPECT_EQ(fallback, std::vector<std::string>{"f9"});
}

struct Note : Message {
    // A message carrying one line of text; the leaf posts it and handlers up the tree read it.
    explicit Note(std::string t) : text(std::move(t)) {}
    std::string text;
};

TEST(TermuiWidgets, MessagesBubbleUntilStopped) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    std::vector<std::string> log;
    auto* outer = app.mount(make<Vertical>(Widget::Props{.id = "outer"}));
    auto* inner = outer->mount(make<Vertical>(Widget::Props{.id = "inner"}));
    auto* leaf = inner->mount(make<Static>("leaf", Widget::Props{.id = "leaf"}));
    leaf->on<Note>([&](Note& n) { log.push_back("leaf " + n.text); });
    inner->on<Note>([&](Note& n) { log.push_back("inner " + n.text); });
    // A second handler on the same widget runs after the first, before the message moves up.
    inner->on<Note>([&](Note&) { log.push_back("inner any"); });
    outer->on<Note>([&](Note& n) {
        // sender() stays the leaf that posted, not the widget the message is passing through.
        log.push_back("outer " + n.text + " from " + (n.sender() ? n.sender()->id() : "?"));
        // stop() ends bubbling after this handler, so the application never logs "stop".
        if (n.text == "stop") n.stop();
    });
    app.on<Note>([&](Note& n) { log.push_back("app " + n.text); });
    pilot.attach(app);
    // Both messages are queued before settle runs them in posting order.
    leaf->post<Note>("stop");
    leaf->post<Note>("go");
    pilot.settle();
    // Each message goes all the way up before the next (no frame is drawn
    // in between); "stop" goes no further than outer.
    EXPECT_EQ(log, (std::vector<std::string>{"leaf stop", "inner stop", "inner any", "outer stop from leaf", "leaf go",
                                             "inner go", "inner any", "outer go from leaf", "app go"}));
    // A widget that is not mounted posts nothing.
    Static loose("loose");
    loose.post<Note>("lost");
    pilot.settle();
    // Still the nine entries from before.
    EXPECT_EQ(log.size(), 9u);
}

TEST(TermuiWidgets, CoroutineHandlersEndBeforeTheNextMessage) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    std::vector<std::string> log;
    auto* w = app.mount(make<Static>("w"));
    // A handler returning Task<void> suspends at the sleep, and the fake clock resumes it.
    w->on<Note>([&](Note& n) -> Task<void> {
        log.push_back("start " + n.text);
        co_await sleep(1.0);
        log.push_back("end " + n.text);
    });
    w->on<Note>([&](Note& n) { log.push_back("second handler " + n.text); });
    app.on<Note>([&](Note& n) { log.push_back("app " + n.text); });
    pilot.attach(app);
    w->post<Note>("1");
    w->post<Note>("2");
    pilot.settle();
    // Message 1's first handler waits at its sleep. That holds back its second handler, the
    // application's handler and message 2.
    EXPECT_EQ(log, (std::vector<std::string>{"start 1"}));
    pilot.advance(1.0);
    // The message bubbles once its last handler here is done; then the next.
    EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "second handler 1", "app 1", "start 2"}));
    // Another second finishes the second message's sleep and lets that message bubble to the
    // application.
    pilot.advance(1.0);
    EXPECT_EQ(log.back(), "app 2");

    // Removing the widget cancels a handler that waits; nothing more runs.
    w->post<Note>("3");
    pilot.settle();
    EXPECT_EQ(log.back(), "start 3");
    // Removed while its handler waits at the sleep.
    w->remove();
    pilot.advance(5.0);
    EXPECT_EQ(log.back(), "start 3");
    // Nothing is left running on the loop.
    EXPECT_TRUE(app.loop().workers().empty());
}

class Guarded : public Static {
    TERMUI_WIDGET_TYPE(Guarded, Static)

public:
    using Static::Static;
    // While false, allow_blur refuses, so the widget keeps the focus.
    bool let_go = false;
    // Must be set before the widget gains or loses focus, because on_focus and on_blur write
    // through it unchecked.
    std::vector<std::string>* log = nullptr;

protected:
    // Asked whenever the focus would leave this widget; the argument is not used here.
    bool allow_blur(Widget*) override { return let_go; }
    void on_focus() override { log->push_back(id() + " focus"); }
    void on_blur() override { log->push_back(id() + " blur"); }
};

TEST(TermuiWidgets, FocusAfterRefreshRefusedBlurAndTab) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    std::vector<std::string> log;
    std::vector<Guarded*> w;
    for (const char* id : {"a", "b", "c"}) {
        w.push_back(app.mount(make<Guarded>(id, Widget::Props{.id = id})));
        w.back()->set_can_focus(true);
        w.back()->log = &log;
        // Starting willing to let go, so tab moves freely.
        w.back()->let_go = true;
    }
    // The focused Guarded is drawn reversed, which the cell check below reads.
    app.stylesheet().add("Guarded:focus", StyleRules().reverse());
    pilot.attach(app);
    EXPECT_EQ(app.focused(), nullptr);
    pilot.press("tab");
    EXPECT_EQ(app.focused(), w[0]);
    // Cell (0, 0) is the first letter of "a".
    EXPECT_EQ(pilot.snapshot().cell(0, 0).style.attrs, kReverse);
    pilot.press({"tab", "tab", "tab"});
    // Three tabs go from a to b to c and wrap back to a.
    EXPECT_EQ(app.focused(), w[0]);
    pilot.press("shift+tab");
    // shift+tab wraps the other way, from a to c.
    EXPECT_EQ(app.focused(), w[2]);

    // Focus after the next refresh: not before it.
    w[1]->focus_after_refresh();
    // Asking does not move the focus yet; only the next settle does.
    EXPECT_EQ(app.focused(), w[2]);
    pilot.settle();
    EXPECT_EQ(app.focused(), w[1]);

    // A widget that refuses to give the focus up keeps it.
    log.clear();
    w[1]->let_go = false;
    // b refuses, so focus() reports false and nothing moves.
    EXPECT_FALSE(w[0]->focus());
    pilot.press("tab");
    EXPECT_EQ(app.focused(), w[1]);
    // Neither blur nor focus ran for the refused moves.
    EXPECT_TRUE(log.empty());
    w[1]->let_go = true;
    EXPECT_TRUE(w[0]->focus());
    // The old widget's blur comes before the new widget's focus.
    EXPECT_EQ(log, (std::vector<std::string>{"b blur", "a focus"}));

    // Hidden or removed widgets lose the focus and cannot take it.
    w[0]->set_visible(false);
    // Hiding the focused widget leaves nothing focused; the focus is not handed on.
    EXPECT_EQ(app.focused(), nullptr);
    EXPECT_FALSE(w[0]->focus());
    w[2]->focus_after_refresh();
    w[2]->remove();
    pilot.settle();
    // A pending focus_after_refresh on a removed widget is dropped.
    EXPECT_EQ(app.focused(), nullptr);
}

// A modal screen whose result is a string: "y" dismisses it with "yes", and escape gives no value,
// as the test below shows.
class Confirm : public ModalScreen<std::string> {
public:
    Confirm() {
        auto* box = mount(make<Static>("Really?", Props{.id = "dialog"}));
        // Focusable so the focus lands on the dialog when the screen opens.
        box->set_can_focus(true);
        bind("y", [this] { dismiss("yes"); });
    }
};

TEST(TermuiWidgets, ModalScreenResultsAndTheScreenBelow) {
    Pilot pilot(20, 5);
    App app(pilot.options());
    // Three rows of twenty characters behind the dialog, so its edges show against text.
    auto* input = app.mount(make<Static>("0123456789abcdefghij\n0123456789abcdefghij\n0123456789abcdefghij", Widget::Props{.id = "under"}));
    input->set_can_focus(true);
    // Eleven cells wide including the border. Height auto is one text row plus two border rows.
    app.stylesheet().add("#dialog", StyleRules().width(cells(11)).height(kAuto).border(BorderKind::Round, "$primary").background("$surface"));
    std::vector<std::optional<std::string>> results;
    pilot.attach(app);
    input->focus();

    // The callback gets each dismissal's result; std::nullopt means cancelled.
    app.push_screen(make<Confirm>(), [&](std::optional<std::string> r) { results.push_back(r); });
    pilot.settle();
    EXPECT_EQ(app.screen_count(), 2u);
    EXPECT_TRUE(app.active_screen().is_modal());
    // The box in the middle, the screen below all around it.
    auto snap = pilot.snapshot();
    // Centred: (20 - 11) / 2 = 4 columns of the screen below, the box in columns 4 to 14, then
    // "fghij" in columns 15 to 19. Three rows in five start at (5 - 3) / 2 = 1.
    EXPECT_EQ(trimmed(snap.row(1)), "0123\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256efghij");
    EXPECT_EQ(trimmed(snap.row(2)), "0123\u2502Really?  \u2502fghij");
    EXPECT_EQ(trimmed(snap.row(0)), "0123456789abcdefghij");
    // The text below ends at row 2, so row 3 left of the box is blank.
    EXPECT_EQ(trimmed(snap.row(3)), "    \u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f");
    // Cell (5, 2) is inside the box; (0, 2) belongs to the screen below.
    EXPECT_EQ(snap.cell(5, 2).style.bg, var(app, "surface"));
    EXPECT_EQ(snap.cell(0, 2).style.bg, var(app, "background"));
    // Keys and focus are the modal screen's; the widget below keeps its
    // focus for later.
    EXPECT_EQ(app.focused(), app.find("dialog"));
    EXPECT_FALSE(input->has_focus());

    // Escape cancels a modal screen unless the application says otherwise.
    pilot.press("escape");
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(app.screen_count(), 1u);
    // Closing the modal gives the focus back to the widget that had it.
    EXPECT_EQ(app.focused(), input);

    app.push_screen(make<Confirm>(), [&](std::optional<std::string> r) { results.push_back(r); });
    pilot.settle();
    pilot.press("y");
    // The screen is gone by the second press, so the main screen gets the key and no callback
    // runs.
    pilot.press("y");  // dismissed once
    EXPECT_EQ(results.back(), std::optional<std::string>("yes"));
    EXPECT_EQ(results.size(), 2u);
    // Row 2 shows the text below again, with no trace of the box.
    EXPECT_EQ(trimmed(pilot.snapshot().row(2)), "0123456789abcdefghij");
    EXPECT_EQ(app.find("dialog"), nullptr);
}

TEST(TermuiWidgets, ToastsStackAndLeaveOnTheClock) {
    Pilot pilot(40, 8);
    App app(pilot.options());
    pilot.attach(app);
    // The third argument is how long the toast lasts, in the seconds the fake clock counts.
    app.notify("Saved the file", Severity::Information, 3);
    app.notify("Careful\x1b[31m now", Severity::Warning, 6);
    pilot.settle();
    auto snap = pilot.snapshot();
    // Bottom right, the newest lowest, plain text (ESC shows as a glyph).
    EXPECT_EQ(trimmed(snap.row(6)), std::string(19, ' ') + "\u258c Careful\u241b[31m now");
    // Both toasts end at column 36: 19 + 18 cells for the warning line, 21 + 16 for the older one.
    EXPECT_EQ(trimmed(snap.row(4)), std::string(21, ' ') + "\u258c Saved the file");
    // The bar glyph takes the severity's colour: warning here, primary for information.
    EXPECT_EQ(snap.cell(19, 6).style.fg, var(app, "warning"));
    EXPECT_EQ(snap.cell(21, 4).style.fg, var(app, "primary"));
    EXPECT_EQ(snap.cell(30, 6).style.bg, var(app, "panel"));
    pilot.advance(2.9);
    EXPECT_NE(pilot.snapshot().text().find("Saved"), std::string::npos);
    pilot.advance(0.2);
    // 2.9 + 0.2 = 3.1 seconds have passed, beyond the first toast's three.
    EXPECT_EQ(pilot.snapshot().text().find("Saved"), std::string::npos);
    EXPECT_NE(pilot.snapshot().text().find("Careful"), std::string::npos);
    // A click takes one away early.
    pilot.click(30, 6);
    EXPECT_EQ(pilot.snapshot().text().find("Careful"), std::string::npos);
    pilot.advance(10);
    // Ten more seconds pass and nothing comes back: all eight rows are blank.
    EXPECT_EQ(rows(pilot, 0, 8), std::vector<std::string>(8));
}

TEST(TermuiWidgets, HoverClickAndTheLinkUnderThePointer) {
    Pilot pilot(20, 3);
    App app(pilot.options());
    auto* row = app.mount(make<Horizontal>());
    auto* left = row->mount(make<Static>("left", Widget::Props{.id = "left", .classes = "pad"}));
    // Only "here" carries the link; "go " has a default style.
    Line linked{{"go ", {}}, {"here", Style{}.with_link("http://127.0.0.1/doc")}};
    auto* right = row->mount(make<Static>(std::vector<Line>{linked}, Widget::Props{.id = "right", .classes = "pad"}));
    // Each .pad widget gets the primary background while the pointer is over it.
    app.stylesheet().add(".pad:hover", StyleRules().background("$primary"));
    std::vector<std::string> log;
    for (Widget* w : {static_cast<Widget*>(left), static_cast<Widget*>(right)})
        w->on<Click>([&log, w](Click& c) {
            log.push_back(w->id() + " " + std::to_string(c.x) + "," + std::to_string(c.y) + " " + c.link);
        });
    app.on<Click>([&](Click&) { log.push_back("app click"); });
    app.on<MouseUp>([&](MouseUp& m) { log.push_back("app up " + std::to_string(m.screen_x)); });
    pilot.attach(app);

    // The two widgets split the row at column 10, so x = 15 is on the right one, over "here" in
    // columns 13 to 16.
    pilot.hover(15, 0);
    EXPECT_EQ(app.hovered(), right);
    EXPECT_TRUE(right->is_hovered());
    // Hover also marks the ancestors of the widget under the pointer.
    EXPECT_TRUE(row->is_hovered());
    EXPECT_FALSE(left->is_hovered());
    EXPECT_EQ(app.link_under_pointer(), "http://127.0.0.1/doc");
    EXPECT_EQ(pilot.snapshot().cell(12, 0).style.bg, var(app, "primary"));
    EXPECT_EQ(pilot.snapshot().cell(2, 0).style.bg, var(app, "background"));
    pilot.hover(2, 0);
    EXPECT_EQ(app.link_under_pointer(), "");
    EXPECT_FALSE(right->is_hovered());
    EXPECT_EQ(pilot.snapshot().cell(12, 0).style.bg, var(app, "background"));
    EXPECT_EQ(pilot.snapshot().cell(2, 0).style.bg, var(app, "primary"));

    // Click coordinates arrive local to the widget: 14 - 10 = 4 on the right widget, and 3 on the
    // left one, which starts at column 0.
    pilot.click(14, 0);
    pilot.click(3, 0);
    // The release, then the click, each bubbling after the widget's handler.
    EXPECT_EQ(log, (std::vector<std::string>{"app up 14", "right 4,0 http://127.0.0.1/doc", "app click", "app up 3",
                                             "left 3,0 ", "app click"}));
    // A press on one widget and a release on another is no click.
    log.clear();
    // The press is over the left widget and the release over the right one, so only the release is
    // reported.
    pilot.mouse(Mouse{Mouse::Action::Press, 1, 3, 0, 0});
    pilot.mouse(Mouse{Mouse::Action::Release, 1, 14, 0, 0});
    EXPECT_EQ(log, (std::vector<std::string>{"app up 14"}));
}

class ThemedApp : public App {
public:
    using App::App;

protected:
    // Supplies the "tool" variable for a theme: one colour when theme.dark holds and another
    // otherwise, so "$tool" follows each switch.
    Variables theme_variable_defaults(const Theme& theme) const override {
        return {{"tool", theme.dark ? Color::rgb(1, 1, 1) : Color::rgb(2, 2, 2)}};
    }
};

TEST(TermuiWidgets, ThemeSwitchRestylesAtOnce) {
    Pilot pilot(20, 3);
    ThemedApp app(pilot.options());
    app.mount(make<Static>("tool", Widget::Props{.id = "tool"}));
    app.mount(make<Static>("faded", Widget::Props{.id = "faded"}));
    app.stylesheet().add("#tool", StyleRules().color("$tool").background("$primary"));
    // Half-opaque white text.
    app.stylesheet().add("#faded", StyleRules().color("#FFFFFF").opacity(0.5));
    std::vector<std::string> changes;
    app.on<ThemeChanged>([&](ThemeChanged& t) { changes.push_back(t.name); });
    pilot.attach(app);
    auto snap = pilot.snapshot();
    // Cell (0, 0) is the tool widget; before any switch, the dark default is active.
    EXPECT_EQ(snap.cell(0, 0).style.bg, default_dark_theme().primary);
    EXPECT_EQ(snap.cell(0, 0).style.fg, Color::rgb(1, 1, 1));
    // Opacity blends the widget with what is beneath it.
    EXPECT_EQ(snap.cell(0, 1).style.fg, blend(default_dark_theme().background, Color::rgb(255, 255, 255), 0.5));

    // set_theme reports whether the name was known.
    EXPECT_TRUE(app.set_theme("default-light"));
    pilot.settle();
    snap = pilot.snapshot();
    EXPECT_EQ(snap.cell(0, 0).style.bg, default_light_theme().primary);
    EXPECT_EQ(snap.cell(0, 0).style.fg, Color::rgb(2, 2, 2));
    // Cell (5, 2) lies past every widget and shows the theme's background.
    EXPECT_EQ(snap.cell(5, 2).style.bg, default_light_theme().background);

    // A theme of the application's own, registered by name.
    Theme ocean = default_dark_theme();
    ocean.name = "ocean";
    // With the label cleared, theme().label later reads the name instead.
    ocean.label.clear();
    ocean.primary = *parse_hex_color("#268BD2");
    // Extra variables can be set per theme and are read back through app.variable.
    ocean.variables["footer-key-foreground"] = ocean.primary;
    app.register_theme(ocean);
    // An unknown name is refused and sends no ThemeChanged, so the list of changes holds only the
    // two switches that worked.
    EXPECT_FALSE(app.set_theme("no-such-theme"));
    EXPECT_TRUE(app.set_theme("ocean"));
    pilot.settle();
    EXPECT_EQ(pilot.snapshot().cell(0, 0).style.bg, Color::rgb(0x26, 0x8B, 0xD2));
    EXPECT_EQ(*app.variable("$footer-key-foreground"), Color::rgb(0x26, 0x8B, 0xD2));
    EXPECT_EQ(app.theme().label, "ocean");
    // Registered themes follow the built-in ones, in order.
    EXPECT_EQ(app.theme_names(), (std::vector<std::string>{"default-dark", "default-light", "ansi", "ocean"}));
    EXPECT_EQ(changes, (std::vector<std::string>{"default-light", "ocean"}));

    // The plain-ANSI theme: palette colours, the terminal's own background.
    EXPECT_TRUE(app.set_theme("ansi"));
    pilot.settle();
    // The ansi theme uses a palette colour rather than an RGB one.
    EXPECT_EQ(pilot.snapshot().cell(0, 0).style.bg, Color::indexed(4));
    EXPECT_TRUE(pilot.snapshot().cell(5, 2).style.bg.is_default());
    // A default-constructed Theme is refused.
    EXPECT_THROW(app.register_theme(Theme{}), std::invalid_argument);
}

TEST(TermuiWidgets, TimersAndWorkersEndWithTheWidget) {
    Pilot pilot(10, 1);
    App app(pilot.options());
    auto* spinner = app.mount(make<Static>("-"));
    int ticks = 0, worker_steps = 0;
    pilot.attach(app);
    // Runs every 0.1 seconds of the fake clock.
    spinner->set_interval(0.1, [&] { ++ticks; });
    // The coroutine is a captureless lambda called at once, with the counter passed as a reference
    // parameter. The coroutine frame keeps that reference, so it does not depend on the temporary
    // lambda, which is gone after this statement.
    spinner->run_worker([](int& steps) -> Task<void> {
        for (;;) {
            co_await sleep(0.25);
            ++steps;
        }
    }(worker_steps));
    pilot.advance(0.55);
    // Ticks at 0.1, 0.2, 0.3, 0.4 and 0.5 fit in 0.55 seconds: five.
    EXPECT_EQ(ticks, 5);
    // Sleeps end at 0.25 and 0.5; the third would end at 0.75.
    EXPECT_EQ(worker_steps, 2);
    spinner->remove();
    pilot.advance(1.0);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(worker_steps, 2);
    EXPECT_TRUE(app.loop().workers().empty());
    // No timer is left pending either.
    EXPECT_FALSE(app.loop().next_timer());
}

class Counter : public Static {
    TERMUI_WIDGET_TYPE(Counter, Static)

public:
    Counter() : Static("0") {
        // The watcher gets the old and new values and redraws the text to match.
        count.watch([this](const int& old_value, const int& new_value) {
            seen.push_back(std::to_string(old_value) + "->" + std::to_string(new_value));
            update(std::to_string(new_value));
        });
    }
    Reactive<int> count{this, 0};
    std::vector<std::string> seen;
};

TEST(TermuiWidgets, ReactiveValuesCallWatchersAndRedraw) {
    Pilot pilot(10, 1);
    App app(pilot.options());
    auto* c = app.mount(make<Counter>());
    pilot.attach(app);
    c->count = 3;
    // Assigning the value the counter already holds calls no watcher.
    c->count = 3;
    // set counts as a change just like assignment: 3 to 5 is recorded.
    c->count.set(5);
    pilot.settle();
    EXPECT_EQ(c->seen, (std::vector<std::string>{"0->3", "3->5"}));
    EXPECT_EQ(trimmed(pilot.snapshot().row(0)), "5");
}

}  // namespace termui_widgets_test
