// A program on the toolkit run headless: keys in, screen read back cell by
// cell, the lone ESC settled by the fake clock, resize, title and exit.
#include <gtest/gtest.h>

#include "common/termui/app.hpp"
#include "termui/pilot.hpp"

namespace termui_app_test {

using namespace vxdiag::termui;
using vxdiag::termui::testing::Pilot;

// Records each event as its describe() text before passing it on to App, so tests can compare the
// exact sequence of events the app saw.
class Recorder : public App {
public:
    using App::App;
    std::vector<std::string> events;

protected:
    void on_event(const Event& e) override {
        events.push_back(describe(e));
        App::on_event(e);
    }
};

TEST(TermuiApp, KeysInStyledCellsOut) {
    Pilot pilot(20, 4);
    Recorder app(pilot.options(AppOptions{nullptr, nullptr, "headless"}));
    Style bold;
    bold.attrs = kBold;
    bold.fg = Color::rgb(1, 2, 3);
    std::string typed;
    // The line holds two spans. The CJK character takes two cells, so cell 2 has width 2 and cell
    // 3 is its zero-width continuation.
    app.set_lines({{{"> ", bold}, {"\xe4\xb8\xad", {}}}});
    app.set_key_handler([&](const Key& k) {
        // Enter exits with result "done", code 3 and message "bye", all checked at the end.
        if (k.name == "enter") return app.exit(std::string("done"), 3, "bye");
        if (k.is_printable()) typed += k.character;
        app.set_lines({{{"> ", bold}, {typed, {}}}});
    });
    pilot.attach(app);
    auto snap = pilot.snapshot();
    EXPECT_EQ(snap.title, "headless");
    EXPECT_EQ(snap.text(), "> \xe4\xb8\xad\n\n\n");
    EXPECT_EQ(snap.cell(0, 0).style, bold);
    EXPECT_EQ(snap.cell(2, 0).width, 2);
    EXPECT_EQ(snap.cell(3, 0).width, 0);

    pilot.type("hi \xc3\xa9");
    // ctrl+x is described without a character, while "A" arrives as shift+a carrying 'A'. Only
    // printable keys extend typed, so row 0 gains "A" and nothing for ctrl+x.
    pilot.press({"ctrl+x", "A"});
    EXPECT_EQ(pilot.snapshot().row(0), "> hi \xc3\xa9" "A             ");
    EXPECT_EQ(app.events.back(), "key shift+a 'A'");
    EXPECT_EQ(app.events[app.events.size() - 2], "key ctrl+x");
    // The renderer's output went to the virtual terminal too.
    EXPECT_NE(pilot.terminal().output().find("hi"), std::string::npos);

    pilot.press("enter");
    EXPECT_TRUE(app.exiting());
    EXPECT_EQ(app.return_code(), 3);
    EXPECT_EQ(std::any_cast<std::string>(app.result()), "done");
    EXPECT_EQ(app.exit_message(), "bye");
}

TEST(TermuiApp, EscapeAloneIsSettledByTheClockAndOtherEventsPassThrough) {
    Pilot pilot(30, 5);
    Recorder app(pilot.options());
    pilot.attach(app);
    pilot.feed("\x1b");
    // A lone ESC may begin a longer sequence, so nothing is reported at 0.04 s. At 0.06 s in total
    // it settles as an escape key.
    pilot.advance(0.04);
    EXPECT_TRUE(app.events.empty());
    pilot.advance(0.02);
    EXPECT_EQ(app.events, std::vector<std::string>{"key escape"});
    // The bytes are an up arrow, then an SGR mouse press at column 3, row 2, reported zero-based
    // as 2,1. Next comes a bracketed paste of 4 bytes that keeps its ESC inside, then focus in.
    pilot.feed("\x1b[A\x1b[<0;3;2M\x1b[200~a\x1b b\x1b[201~\x1b[I");
    // A click gives both a press and a release at the same cell.
    pilot.click(4, 1);
    pilot.focus(false);
    EXPECT_EQ(app.events, (std::vector<std::string>{"key escape", "key up", "mouse press 1 2,1", "paste 4", "focus in",
                                                    "mouse press 1 4,1", "mouse release 1 4,1", "focus out"}));

    pilot.resize(12, 2);
    EXPECT_EQ(app.screen().size(), (Size{12, 2}));
    EXPECT_EQ(app.events.back(), "resize 12x2");

    int calls = 0;
    // The callback runs while the terminal is suspended, and the terminal is resumed once it
    // returns.
    app.suspend([&] {
        ++calls;
        EXPECT_TRUE(pilot.terminal().suspended());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(pilot.terminal().suspended());
}

}  // namespace termui_app_test
