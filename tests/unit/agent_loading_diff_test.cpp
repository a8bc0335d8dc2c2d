// The loading line and the diff view headless, on the fake clock: spinner
// frames in both glyph sets, the elapsed time, pause and resume, the timer
// ended by stop and by every removal; diff lines numbered from the hunk
// headers, the counts, the line limit and its note, the ASCII gutter, and the
// titled panel.
#include <gtest/gtest.h>

#include <set>

#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/diff.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "termui/pilot.hpp"

namespace agent_loading_diff_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;

// Drops trailing spaces so a snapshot row compares against its visible text. On an all-space row,
// find_last_not_of gives npos, and npos + 1 wraps to 0, which erases the whole row.
std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

TEST(Loading, SpinnerFramesRunInOrderAndWrap) {
    Spinner unicode(&UNICODE_GLYPHS), ascii(&ASCII_GLYPHS);
    std::vector<std::string> seen;
    // Five calls on the four ASCII frames return frames 0, 1, 2, 3 and then 0 again. current_frame
    // is then expected to report the second frame, one past the last one returned.
    for (int i = 0; i < 5; ++i) seen.push_back(ascii.next_frame());
    EXPECT_EQ(seen, (std::vector<std::string>{"(-)", "(\\)", "(|)", "(/)", "(-)"}));
    EXPECT_EQ(ascii.current_frame(), "(\\)");
    // One turn shows every frame once, each different from the one before,
    // then starts again.
    const size_t turn = UNICODE_GLYPHS.spinner_frames.size();
    // At least two frames are needed for the differs-from-the-previous check to mean anything.
    ASSERT_GT(turn, 1u);
    std::vector<std::string> frames;
    // turn + 1 calls are made so the last one must repeat the first, which proves the wrap.
    for (size_t i = 0; i <= turn; ++i) frames.push_back(unicode.next_frame());
    for (size_t i = 1; i < turn; ++i) EXPECT_NE(frames[i], frames[i - 1]);
    // If the set built from one turn has turn members, no frame repeats within a turn.
    EXPECT_EQ(std::set<std::string>(frames.begin(), frames.end() - 1).size(), turn);
    EXPECT_EQ(frames[turn], frames[0]);
}

// A 60 by 4 screen with one LoadingWidget using the ASCII glyphs; the widget's line is expected on
// row 1.
struct LoadingFixture {
    Pilot pilot{60, 4};
    ThemedApp app{pilot.options()};
    LoadingWidget* w;
    LoadingFixture(std::string status = "Thinking") {
        w = app.mount(std::make_unique<LoadingWidget>(std::move(status), &ASCII_GLYPHS));
        pilot.attach(app);
    }
    std::string row() { return trimmed(pilot.snapshot().row(1)); }
};

TEST(Loading, TicksShowFramesAndTheElapsedTimeThenPauseAndResume) {
    LoadingFixture f;
    // Before any tick the widget shows the first frame and zero elapsed seconds.
    EXPECT_EQ(f.row(), " (-) Thinking...  (0s, esc to interrupt)");
    // The cell holding the spinner's first character is drawn in the theme's primary colour.
    EXPECT_EQ(f.pilot.snapshot().cell(1, 1).style.fg, *f.app.variable("primary"));
    // On the fake clock each 0.1 s advance yields one tick here, and each tick steps the spinner
    // once.
    f.pilot.advance(0.1);
    EXPECT_EQ(f.w->spinner_text(), "(-)") << "the first tick shows the first frame";
    f.pilot.advance(0.1);
    EXPECT_EQ(f.w->spinner_text(), "(\\)");
    // 0.1 + 0.1 + 124.8 gives 125 s elapsed, shown as 2m 5s.
    f.pilot.advance(124.8);
    EXPECT_EQ(f.w->hint_text(), "(2m 5s, esc to interrupt)");

    // Pausing swaps in the "||" glyph and the Awaiting decision label and freezes the elapsed time
    // at the moment of the pause.
    f.w->pause();
    f.pilot.settle();
    EXPECT_TRUE(f.w->paused());
    EXPECT_EQ(f.row(), " || Awaiting decision...  (paused at 2m 5s)");
    // While paused, the spinner cell is dimmed.
    EXPECT_EQ(f.pilot.snapshot().cell(1, 1).style.attrs & termui::kDim, termui::kDim);
    // 30 s pass on the fake clock while paused, and the row must not change.
    f.pilot.advance(30);
    EXPECT_EQ(f.row(), " || Awaiting decision...  (paused at 2m 5s)") << "frozen while paused";

    f.w->resume();
    f.pilot.settle();
    EXPECT_EQ(f.w->status_text(), " Thinking... ");
    f.pilot.advance(0.1);
    // 125 s before the pause, plus 30 s paused, plus 0.1 s gives 155.1 s, shown as 2m 35s. The
    // paused time is included in the elapsed count.
    EXPECT_EQ(f.w->hint_text(), "(2m 35s, esc to interrupt)") << "the pause counts";
    EXPECT_NE(f.w->spinner_text(), "||");

    f.w->pause("Reviewing the plan");
    f.w->resume();
    // A custom pause label is dropped on resume.
    EXPECT_EQ(f.w->status_text(), " Thinking... ") << "resume shows Thinking whatever was paused with";
    // set_status replaces the label; the widget adds "..." and a space on each side.
    f.w->set_status("Offloading");
    f.pilot.settle();
    EXPECT_EQ(f.w->status_text(), " Offloading... ");
}

TEST(Loading, EveryWayOfRemovingEndsTheTimer) {
    {
        LoadingFixture f;
        ASSERT_TRUE(f.w->running());
        // A running widget has a timer on the app's loop. Each block below checks that the timer
        // is gone after a different way of ending.
        ASSERT_TRUE(f.app.loop().next_timer());
        // stop ends the timer but leaves the widget mounted and its hint frozen at 0s, even after
        // 5 s.
        f.w->stop();
        EXPECT_FALSE(f.w->running());
        EXPECT_FALSE(f.app.loop().next_timer());
        f.pilot.advance(5);
        EXPECT_EQ(f.w->hint_text(), "(0s, esc to interrupt)") << "stopped in place";
        EXPECT_TRUE(f.w->is_attached());
    }
    {
        LoadingFixture f;
        // remove detaches the widget itself, and its row is blank afterwards.
        f.w->remove();
        EXPECT_FALSE(f.app.loop().next_timer());
        f.pilot.advance(1);
        EXPECT_EQ(trimmed(f.pilot.snapshot().row(1)), "");
    }
    {
        // Removed as any widget is (its container went away).
        Pilot pilot(60, 4);
        ThemedApp app(pilot.options());
        auto* box = app.mount(std::make_unique<termui::Vertical>());
        box->mount(std::make_unique<LoadingWidget>());
        pilot.attach(app);
        ASSERT_TRUE(app.loop().next_timer());
        // remove is called through the Widget base on the container. The LoadingWidget is only a
        // child, so its timer must be ended by the generic removal of its ancestor.
        termui::Widget* generic = box;
        generic->remove();
        // Settling lets the removal complete before the timer check.
        pilot.settle();
        EXPECT_FALSE(app.loop().next_timer());
    }
}

// The lines of a diff as their texts (after mounting, with the theme's colours).
struct Lines {
    Pilot pilot{80, 4};
    ThemedApp app{pilot.options()};
    std::vector<DiffLine*> lines;
    // Builds DiffLine widgets with compose_diff_lines, using the given limit (100 by default) and
    // glyphs. Each one is mounted in a Vertical so it takes the theme's styles, and the mounted
    // pointers are kept in order.
    Lines(std::string_view diff, std::optional<int> limit = 100, const Glyphs* glyphs = &UNICODE_GLYPHS) {
        auto* box = app.mount(std::make_unique<termui::Vertical>());
        for (auto& l : compose_diff_lines(diff, limit, glyphs)) lines.push_back(box->mount(std::move(l)));
        pilot.attach(app);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto* l : lines) out.push_back(l->text());
        return out;
    }
};

TEST(Diff, LinesAreNumberedFromTheHunkHeaders) {
    Lines l("--- a/x.cfg\n+++ b/x.cfg\n@@ -10,3 +12,4 @@\n-old\n+new\n context\n...\n\\ No newline at end of file\n");
    EXPECT_EQ(l.texts(), (std::vector<std::string>{"+1 -1", "\u258c 10 old", "\u258c 12 new", "\u2502 11  context", "...",
                                                   "\\ No newline at end of file"}));
    const ThemeColors c = get_theme_colors(l.app);
    // lines()[0] is the first rendered line of a DiffLine. Segment 0 is the gutter marker, bold in
    // the error colour, and segment 1 is the dimmed number.
    const auto& removed = l.lines[1]->lines()[0];
    EXPECT_EQ(removed[0].style.fg, hex(c.error()));
    EXPECT_EQ(removed[0].style.attrs, termui::kBold);
    EXPECT_EQ(removed[1].style.attrs, termui::kDim);
    EXPECT_TRUE(l.lines[1]->has_class("diff-line-removed"));
    EXPECT_TRUE(l.lines[2]->has_class("diff-line-added"));
    EXPECT_EQ(l.lines[2]->lines()[0][0].style.fg, hex(c.success()));
    // In the summary "+1 -1", segment 0 carries the success colour and segment 2 the error colour.
    EXPECT_EQ(l.lines[0]->lines()[0][0].style.fg, hex(c.success()));
    EXPECT_EQ(l.lines[0]->lines()[0][2].style.fg, hex(c.error()));
    EXPECT_EQ(l.lines[4]->lines()[0][0].style.attrs, termui::kDim);
    // The backgrounds of the added and removed lines come from the theme.
    auto snap = l.pilot.snapshot();
    // Column 5 of rows 1 and 2 lies on the removed and added lines (row 0 holds the summary),
    // whose backgrounds come from the muted theme variables.
    EXPECT_EQ(snap.cell(5, 1).style.bg, *l.app.variable("error-muted"));
    EXPECT_EQ(snap.cell(5, 2).style.bg, *l.app.variable("success-muted"));
}

TEST(Diff, EmptyHeaderOnlyAndWideNumbers) {
    // An empty diff gives a single notice line.
    EXPECT_EQ(Lines("").texts(), std::vector<std::string>{"No changes detected"});
    EXPECT_TRUE(Lines("--- a/x\n+++ b/x\n").texts().empty()) << "no summary and no numbered lines";
    // The number column grows with the numbering: 998 plus three lines passes 999, so a fourth
    // digit column is needed.
    EXPECT_EQ(Lines("@@ -998 +998 @@\n-a\n+b\n").texts(), (std::vector<std::string>{"+1 -1", "\u258c 998 a", "\u258c 998 b"}))
        << "998 + 3 lines need four digits";
    // With no hunk header numbering starts at 0, and the column is still three wide.
    EXPECT_EQ(Lines("-only\n", 100, &ASCII_GLYPHS).texts(), (std::vector<std::string>{"-1", "|  0 only"}));
    EXPECT_EQ(Lines(" same\n", 100, &ASCII_GLYPHS).texts(), (std::vector<std::string>{"|  0  same"}));
}

TEST(Diff, TheLimitCountsHeadersInTheNote) {
    // Three header lines plus 150 added lines make 153 lines.
    std::string diff = "--- a/f\n+++ b/f\n@@ -0,0 +1,150 @@\n";
    for (int i = 1; i <= 150; ++i) diff += "+line " + std::to_string(i) + "\n";
    Lines limited(diff);
    // The summary, 100 diff lines and the note make 102 widgets.
    ASSERT_EQ(limited.lines.size(), 102u);
    EXPECT_EQ(limited.texts().front(), "+150");
    EXPECT_EQ(limited.texts()[100], "\u258c100 line 100") << "three columns: 1 + 153 lines";
    // The note counts everything not shown: 50 added lines plus the three headers gives 53.
    EXPECT_EQ(limited.texts().back(), "\n... (53 more lines)");
    // Both nullopt and 0 mean no limit: the summary plus all 150 lines and no note.
    for (std::optional<int> none : {std::optional<int>(), std::optional<int>(0)}) {
        Lines all(diff, none);
        EXPECT_EQ(all.lines.size(), 151u);
        EXPECT_EQ(all.texts().back(), "\u258c150 line 150");
    }
}

TEST(Diff, EnhancedDiffPanel) {
    Pilot pilot(30, 9);
    ThemedApp app(pilot.options());
    auto* d = app.mount(std::make_unique<EnhancedDiff>("@@ -1 +1 @@\n-a\n+b\n", "conf.yml", 100, &UNICODE_GLYPHS));
    pilot.attach(app);
    EXPECT_EQ(d->counts().added, 1);
    EXPECT_EQ(d->counts().removed, 1);
    std::vector<std::string> rows;
    for (int y = 0; y < 9; ++y) rows.push_back(trimmed(pilot.snapshot().row(y)));
    // Expected panel inside a rounded border: a blank row, the title between rules, the counts,
    // both lines, a blank row, the counts again, and a closing blank row.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "\u256d" + std::string() + [] { std::string s; for (int i = 0; i < 28; ++i) s += "\u2500"; return s; }() + "\u256e",
                        "\u2502                            \u2502",
                        "\u2502 \u2550\u2550\u2550 conf.yml \u2550\u2550\u2550           \u2502",
                        "\u2502 +1 -1                      \u2502",
                        "\u2502 \u258c  1 a                     \u2502",
                        "\u2502 \u258c  1 b                     \u2502",
                        "\u2502                            \u2502",
                        "\u2502 +1 -1                      \u2502",
                        "\u2502                            \u2502",
                    }));
    // The border is drawn in the primary colour, and a title cell is bold.
    EXPECT_EQ(pilot.snapshot().cell(0, 0).style.fg, *app.variable("primary"));
    EXPECT_EQ(pilot.snapshot().cell(3, 2).style.attrs & termui::kBold, termui::kBold);

    Pilot ascii_pilot(20, 6);
    ThemedApp ascii_app(ascii_pilot.options());
    // In a 20-wide ASCII panel the empty-diff notice wraps onto two rows.
    ascii_app.mount(std::make_unique<EnhancedDiff>("", "Diff", 100, &ASCII_GLYPHS));
    ascii_pilot.attach(ascii_app);
    EXPECT_EQ(trimmed(ascii_pilot.snapshot().row(0)), "+------------------+");
    EXPECT_EQ(trimmed(ascii_pilot.snapshot().row(2)), "| === Diff ===     |");
    EXPECT_EQ(trimmed(ascii_pilot.snapshot().row(3)), "| No changes       |");
    EXPECT_EQ(trimmed(ascii_pilot.snapshot().row(4)), "| detected         |");
}

}  // namespace agent_loading_diff_test
