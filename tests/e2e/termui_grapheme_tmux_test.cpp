// Grapheme clusters on a real terminal: a table of clusters of several kinds
// (flags, joined emoji, variation selectors, combining marks, wide and
// full-width letters), each in several places on a row, is drawn into a
// Screen; what the renderer writes for it (a first frame, then a frame that
// changes only the cell after the clusters) is played into a tmux pane, and
// every row must read as the Screen has it: each cluster where the screen
// put it, nothing after it lost or shifted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "common/termui/renderer.hpp"
#include "common/termui/screen.hpp"
#include "tmux_terminal.hpp"

namespace termui_grapheme_tmux_test {

using namespace vxdiag::termui;
using vxdiag::testing_util::TmuxTerminal;
namespace fs = std::filesystem;

struct Kind {
    const char* name;
    std::string cluster;
};

const Kind kKinds[] = {
    {"flag", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5"},
    {"another flag", "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8"},
    {"lone regional indicator", "\xf0\x9f\x87\xaf"},
    {"joined family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
    {"joined profession", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
    {"variation selector 16", "\xe2\x9d\xa4\xef\xb8\x8f"},
    {"variation selector 15", "\xe2\x98\xba\xef\xb8\x8e"},
    {"combining mark", "e\xcc\x81"},
    {"two combining marks", "a\xcc\x81\xcc\xa3"},
    {"wide ideograph", "\xe6\xbc\xa2"},
    {"hangul syllable", "\xed\x95\x9c"},
    {"full-width letter", "\xef\xbc\xa1"},
    {"emoji", "\xf0\x9f\x98\x80"},
};

// Row of one kind: at the start, after a letter, twice in a row, then an
// end mark; `mark` is the character that follows the last cluster.
int draw_row(Screen& s, int y, const std::string& c, const char* mark) {
    int x = s.put(0, y, c);
    x = s.put(x, y, "a");
    x = s.put(x, y, c);
    x = s.put(x, y, "b");
    x = s.put(x, y, c);
    x = s.put(x, y, c);
    const int at = x;
    s.put(x, y, std::string(mark) + "|");
    return at;
}

std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

TEST(TermuiGraphemes, EveryClusterLandsWhereTheScreenHasIt) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const int width = 40, height = static_cast<int>(std::size(kKinds)) + 1;
    Screen s({width, height});
    std::vector<int> marks;
    for (int y = 0; y < static_cast<int>(std::size(kKinds)); ++y) marks.push_back(draw_row(s, y, kKinds[y].cluster, "Z"));
    Renderer r(ColorDepth::TrueColor);
    std::string bytes;
    r.render(s, bytes);
    const std::string first_frame = s.text();
    // A later frame that changes only the cell after the clusters.
    for (int y = 0; y < static_cast<int>(std::size(kKinds)); ++y) s.put(marks[static_cast<size_t>(y)], y, "Q");
    r.render(s, bytes);

    cli_test::CliSandbox box;
    const std::string file = box.work + "/frames";
    std::ofstream(file, std::ios::binary) << bytes;
    TmuxTerminal term("cat " + TmuxTerminal::quote(file) + "; sleep 600", width, height);
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(TmuxTerminal::wait_until([&] { return term.visible().find("Q|") != std::string::npos; }, 30))
        << term.visible();
    // The last mark written: wait until every row has it.
    ASSERT_TRUE(TmuxTerminal::wait_until(
        [&] {
            const std::string v = term.visible();
            size_t n = 0;
            for (size_t p = v.find("Q|"); p != std::string::npos; p = v.find("Q|", p + 2)) ++n;
            return n == std::size(kKinds);
        },
        30))
        << term.visible();
    std::vector<std::string> rows;
    const std::string shown = term.visible();
    for (size_t start = 0; start < shown.size();) {
        size_t end = shown.find('\n', start);
        if (end == std::string::npos) end = shown.size();
        rows.push_back(trimmed(shown.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_GE(rows.size(), std::size(kKinds)) << shown;
    for (int y = 0; y < static_cast<int>(std::size(kKinds)); ++y)
        EXPECT_EQ(rows[static_cast<size_t>(y)], trimmed(s.row_text(y))) << kKinds[y].name << "\n" << first_frame;
}

}  // namespace termui_grapheme_tmux_test
