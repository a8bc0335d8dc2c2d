// The Markdown view headless: three fixture replies streamed in many
// chunkings (with frames drawn between chunks or not) show the same screen,
// cell by cell, as the whole text given at once, both while streaming and
// after stop; a resize shows what a fresh view shows; a theme switch
// restyles; a link is a link span on screen; update replaces the text; a
// stream may go on after stop.
#include "common/termui/markdown_view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"
#include "termui/pilot.hpp"

namespace termui_markdown_view_test {

using namespace vxdiag::termui;
using vxdiag::termui::testing::Pilot;

std::string read(const std::string& name) {
    std::ifstream in(std::string(VXDIAG_FIXTURES) + "/markdown/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A view alone on a screen tall enough for a whole reply.
struct Viewer {
    Pilot pilot;
    App app;
    MarkdownView* view;

    explicit Viewer(int width, std::string text = {}) : pilot(width, 160), app(pilot.options()) {
        view = app.mount(std::make_unique<MarkdownView>(std::move(text), Widget::Props{.id = "md"}));
        pilot.attach(app);
    }
    // Every cell as text, style and link, row by row.
    std::vector<std::string> cells() {
        auto snap = pilot.snapshot();
        std::vector<std::string> out;
        for (int y = 0; y < snap.screen.height(); ++y) {
            std::string row;
            for (int x = 0; x < snap.screen.width(); ++x) {
                const Cell& c = snap.cell(x, y);
                const Style& s = c.style;
                row += c.glyph + "\x1f" + std::to_string(static_cast<int>(s.fg.kind)) + "," + std::to_string(s.fg.r) + "," +
                       std::to_string(s.fg.g) + "," + std::to_string(s.fg.b) + "/" + std::to_string(s.bg.r) + "," +
                       std::to_string(s.bg.g) + "," + std::to_string(s.bg.b) + "/" + std::to_string(s.attrs) + s.link + "\x1e";
            }
            out.push_back(std::move(row));
        }
        return out;
    }
};

std::vector<std::vector<size_t>> chunkings(const std::string& text) {
    std::vector<std::vector<size_t>> out;
    for (size_t size : {1, 16, 97}) {
        std::vector<size_t> cuts;
        for (size_t i = size; i < text.size(); i += size) cuts.push_back(i);
        out.push_back(cuts);
    }
    for (unsigned seed : {7u, 8u}) {
        std::mt19937 rng(seed);
        std::vector<size_t> cuts;
        for (size_t i = 1 + rng() % 40; i < text.size(); i += 1 + rng() % 40) cuts.push_back(i);
        out.push_back(cuts);
    }
    return out;
}

TEST(MarkdownView, AnyChunkingShowsTheSameScreenAsTheWholeText) {
    for (const char* name : {"reply1.md", "reply2.md", "reply3.md"}) {
        const std::string text = read(name);
        ASSERT_FALSE(text.empty()) << name;
        for (int width : {32, 72}) {
            Viewer whole(width, text);
            const auto expected = whole.cells();
            auto snap = whole.pilot.snapshot();
            int rows = 0;
            for (int y = 0; y < 160; ++y) rows += snap.row(y).find_first_not_of(' ') != std::string::npos;
            ASSERT_GT(rows, 20) << snap.text();
            ASSERT_LT(whole.view->region().height, 160) << "the whole reply shows";
            for (const auto& cuts : chunkings(text)) {
                for (int frame_every : {1, 5}) {
                    Viewer streamed(width);
                    size_t from = 0, n = 0;
                    auto feed = [&](size_t to) {
                        streamed.view->append(std::string_view(text).substr(from, to - from));
                        from = to;
                        // Frames between some chunks: the stream renders what
                        // arrived since the last one.
                        if (++n % static_cast<size_t>(frame_every) == 0) streamed.pilot.settle();
                    };
                    for (size_t cut : cuts) feed(cut);
                    feed(text.size());
                    streamed.pilot.settle();
                    EXPECT_TRUE(streamed.view->streaming());
                    EXPECT_EQ(streamed.cells(), expected) << name << " width " << width << " while streaming";
                    streamed.view->stop();
                    streamed.pilot.settle();
                    EXPECT_EQ(streamed.cells(), expected) << name << " width " << width << " after stop";
                    EXPECT_EQ(streamed.view->markdown(), text);
                }
            }
        }
    }
}

// A resize lays out again what the view holds (the settled text as parsed
// once, or the stream's blocks): cell for cell what a fresh view of the same
// text shows at the new width, there and back again.
TEST(MarkdownView, AResizeShowsWhatAFreshViewShowsAtTheNewWidth) {
    for (const char* name : {"reply1.md", "reply2.md"}) {
        const std::string text = read(name);
        for (bool settled : {true, false}) {
            Viewer v(72);
            v.view->append(text.substr(0, text.size() / 2));
            v.pilot.settle();
            v.view->append(text.substr(text.size() / 2));
            if (settled) v.view->stop();
            v.pilot.settle();
            for (int width : {32, 72}) {
                v.pilot.resize(width, 160);
                v.pilot.settle();
                EXPECT_EQ(v.cells(), Viewer(width, text).cells()) << name << " width " << width << (settled ? "" : " streaming");
            }
        }
    }
}

TEST(MarkdownView, AThemeSwitchRestylesAndLinksAreLinkSpans) {
    Viewer v(40, "# Title\n\nSee [the plan](https://example.com/p?id=1).\n");
    auto title_fg = [&] { return v.pilot.snapshot().cell(0, 0).style.fg; };
    EXPECT_EQ(v.pilot.snapshot().row(0).substr(0, 5), "Title");
    EXPECT_EQ(title_fg(), *v.app.variable("primary"));
    const Color before = title_fg();

    ASSERT_TRUE(v.app.set_theme("default-light"));
    v.pilot.settle();
    EXPECT_EQ(title_fg(), *v.app.variable("primary"));
    EXPECT_NE(title_fg(), before);

    auto snap = v.pilot.snapshot();
    const std::string row = snap.row(2);
    size_t at = row.find("the plan");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(snap.cell(static_cast<int>(at), 2).style.link, "https://example.com/p?id=1");
    EXPECT_EQ(snap.cell(0, 2).style.link, "");
}

TEST(MarkdownView, UpdateReplacesAndAStreamGoesOnAfterStop) {
    Viewer v(40, "old text");
    v.view->update("# New\n");
    v.pilot.settle();
    EXPECT_EQ(v.pilot.snapshot().text().substr(0, 3), "New");
    EXPECT_FALSE(v.view->streaming());

    v.view->append("");
    EXPECT_FALSE(v.view->streaming()) << "an empty chunk does nothing";
    v.view->append("\nmore ```code");
    v.pilot.settle();
    EXPECT_TRUE(v.view->streaming());
    EXPECT_EQ(v.view->markdown(), "# New\n\nmore ```code");
    v.view->stop();
    v.view->stop();  // harmless
    v.pilot.settle();
    Viewer whole(40, "# New\n\nmore ```code");
    EXPECT_EQ(v.cells(), whole.cells());
}

TEST(MarkdownView, StreamsIntoAnAnchoredScrollView) {
    Pilot pilot(30, 6);
    App app(pilot.options());
    auto* scroll = app.mount(std::make_unique<ScrollView>(Widget::Props{.id = "chat"}));
    app.stylesheet().add("#chat", StyleRules().height(fr(1)));
    auto* view = scroll->mount(std::make_unique<MarkdownView>());
    scroll->anchor();
    pilot.attach(app);
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n\n";
    for (size_t i = 0; i < text.size(); i += 7) {
        view->append(std::string_view(text).substr(i, 7));
        pilot.settle();
    }
    // Anchored to the end: the last paragraphs show.
    std::string screen = pilot.snapshot().text();
    EXPECT_NE(screen.find("line 40"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("line 1\n"), std::string::npos);
    EXPECT_EQ(scroll->virtual_height(), 79);
}

TEST(MarkdownView, ADragSelectsTheTextAsDrawnAcrossRowsAndWhileStreaming) {
    Viewer v(40, "# Title\n\nReplication **lag** is fine.\n\n- one\n- two\n");
    auto drag = [&](int x0, int y0, int x1, int y1) {
        v.pilot.mouse({Mouse::Action::Press, 1, x0, y0, 0});
        v.pilot.mouse({Mouse::Action::Drag, 1, x1, y1, 0});
        v.pilot.mouse({Mouse::Action::Release, 1, x1, y1, 0});
    };
    // Where the paragraph is drawn.
    int row = -1;
    for (int y = 0; y < 10 && row < 0; ++y)
        if (v.pilot.snapshot().row(y).rfind("Replication", 0) == 0) row = y;
    ASSERT_GE(row, 0) << v.pilot.snapshot().text();
    drag(0, row, 14, row);
    EXPECT_EQ(v.view->selected_text(), "Replication lag");  // markup gone, as on screen
    // Across rows: a line feed between them.
    drag(12, row, 4, row + 2);
    std::string across = v.view->selected_text();
    EXPECT_EQ(across.rfind("lag is fine.\n", 0), 0u) << across;
    EXPECT_NE(across.find("one"), std::string::npos) << across;
    // The selected cells are tinted.
    EXPECT_NE(v.pilot.snapshot().cell(13, row).style.bg, v.pilot.snapshot().cell(30, row).style.bg);

    // A reply still streaming takes part too.
    v.view->update("");
    v.view->append("Streaming reply text");
    v.pilot.settle();
    drag(0, 0, 8, 0);
    EXPECT_EQ(v.view->selected_text(), "Streaming");
}

}  // namespace termui_markdown_view_test
