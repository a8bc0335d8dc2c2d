// Text, screen and renderer of the terminal UI toolkit. The renderer's bytes
// go through libvterm, an emulator in memory, which must show the cells the
// frame holds.
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <tuple>

#include "common/termui/link_policy.hpp"
#include "common/termui/renderer.hpp"
#include "common/termui/screen.hpp"
#include "common/termui/text.hpp"

namespace termui_screen_test {

using namespace vxdiag::termui;

std::vector<std::string> glyphs(std::string_view text) {
    std::vector<std::string> out;
    for_each_grapheme(text, [&](const Grapheme& g) { out.push_back(g.glyph + ":" + std::to_string(g.width)); });
    return out;
}

TEST(TermuiText, ClustersWidthsAndControlGlyphs) {
    using V = std::vector<std::string>;
    EXPECT_EQ(glyphs("a\xe4\xb8\xad\xf0\x9f\x98\x80"), (V{"a:1", "\xe4\xb8\xad:2", "\xf0\x9f\x98\x80:2"}));
    EXPECT_EQ(glyphs("e\xcc\x81x"), (V{"e\xcc\x81:1", "x:1"}));  // e + combining acute is one cell
    // Controls become Control Pictures: ESC, BEL, DEL, CR, LF, TAB.
    EXPECT_EQ(glyphs("\x1b\x07\x7f\r\n\t"),
              (V{"\xe2\x90\x9b:1", "\xe2\x90\x87:1", "\xe2\x90\xa1:1", "\xe2\x90\x8d:1", "\xe2\x90\x8a:1", "\xe2\x90\x89:1"}));
    // C1 CSI (U+009B), an invalid byte and a cut sequence: U+FFFD.
    EXPECT_EQ(glyphs("\xc2\x9b\xff\xe4\xb8"), (V{"\xef\xbf\xbd:1", "\xef\xbf\xbd:1", "\xef\xbf\xbd:1", "\xef\xbf\xbd:1"}));
    // A combining mark with nothing before it sits on a space; a right-to-left
    // override is dropped.
    EXPECT_EQ(glyphs("\xcc\x81"), (V{" \xcc\x81:1"}));
    EXPECT_EQ(glyphs("\xe2\x80\xae"), (V{" :1"}));
    EXPECT_EQ(cell_width("\xe4\xb8\xad" "a\xf0\x9f\x98\x80"), 5u);
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(plain(l));
    return out;
}

TEST(TermuiText, WrapByCells) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        size_t width;
        V lines;
    };
    const Case cases[] = {
        {"hello world foo", 11, {"hello world", "foo"}},
        {"hello world foo", 5, {"hello", "world", "foo"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"a  b", 1, {"a", "b"}},
        {"\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad", 5, {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad"}},
        {"x\ty", 20, {"x       y"}},
        {"one\n\ntwo\r\n", 10, {"one", "", "two", ""}},
        {"", 10, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(wrap({{c.text, {}}}, c.width)), c.lines) << c.text << " @" << c.width;

    // Styles stay with their text across a break.
    Style red;
    red.fg = Color::rgb(255, 0, 0);
    auto lines = wrap({{"plain ", {}}, {"red words", red}}, 9);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(plain(lines[0]), "plain red");
    EXPECT_EQ(lines[0].back().style, red);
    EXPECT_EQ(lines[1].size(), 1u);
    EXPECT_EQ(lines[1][0].text, "words");
    EXPECT_EQ(lines[1][0].style, red);
}

TEST(TermuiText, TruncateWithEllipsis) {
    auto cut = [](std::string s, size_t w) { return plain(truncate({{s, {}}}, w)); };
    EXPECT_EQ(cut("hello world", 11), "hello world");
    EXPECT_EQ(cut("hello world", 8), "hello w\xe2\x80\xa6");
    EXPECT_EQ(cut("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87", 6), "\xe4\xb8\xad\xe6\x96\x87\xe2\x80\xa6");
    EXPECT_EQ(cell_width(cut("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87", 6)), 5u);  // no half character
    EXPECT_EQ(cut("abc", 0), "");
}

// Printable ASCII is measured and wrapped without decoding; everything else
// goes cluster by cluster. Lines built from pieces that meet at every kind
// of border (ASCII before a combining mark, a joiner or a prepended mark,
// controls, tabs, breaks, invalid bytes, wide and flag clusters, spans of
// several styles) must come out exactly as the general path lays them out,
// at widths from one cell to wider than the line.
TEST(TermuiText, AsciiFastPathLaysOutTextAsTheGeneralPath) {
    const std::vector<std::string> pieces = {
        "a", "Z", "word", "longerword", " ", "  ", " x ", "\t", "\n", "\r\n", "\r", "\x1b[31m", "\x07", "\x7f",
        "e\xcc\x81",                      // e + combining acute
        "\xcc\x81",                       // a mark with nothing before it
        "\xe2\x80\x8d",                   // zero-width joiner
        "\xd8\x80",                       // a prepended mark: joins the ASCII after it
        "\xe2\x80\xae",                   // right-to-left override
        "\xe4\xb8\xad",                   // wide
        "\xf0\x9f\x98\x80",               // wide emoji
        "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5",  // a flag
        "\xf0\x9f\x87\xaf",               // a lone regional indicator
        "\xc2\x9b", "\xff", "\xe4\xb8",   // C1 control, invalid byte, cut sequence
        "#\xef\xb8\x8f\xe2\x83\xa3",      // keycap: ASCII, selector, enclosing mark
    };
    std::mt19937 rng(20240501);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto rows_of = [](const std::vector<Line>& lines) {
        std::vector<std::vector<std::pair<std::string, uint16_t>>> out;
        for (const Line& l : lines) {
            out.emplace_back();
            for (const Span& s : l) out.back().emplace_back(s.text, s.style.attrs);
        }
        return out;
    };
    auto cells_of = [](const std::vector<RowMap>& rows) {
        std::vector<std::vector<size_t>> out;
        for (const RowMap& r : rows) {
            out.push_back({r.begin, r.end});
            for (const RowCluster& c : r.clusters)
                out.back().insert(out.back().end(), {size_t(c.x), size_t(c.width), c.begin, c.end});
        }
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        Line line;
        for (size_t s = 0, spans = 1 + pick(4); s < spans; ++s) {
            Span span;
            span.style.attrs = static_cast<uint16_t>(pick(3));
            for (size_t k = 0, n = pick(round < 1500 ? 12 : 60); k < n; ++k) span.text += pieces[pick(pieces.size())];
            line.push_back(std::move(span));
        }
        const size_t width = pick(round < 1500 ? 12 : 50), tab = pick(9);
        const std::string all = plain(line);
        auto fast = std::make_tuple(rows_of(wrap(line, width, tab)), cells_of(wrap_map(line, width, tab)),
                                    rows_of({truncate(line, width)}), cell_width(line), glyphs(all));
        detail::ClusterByCluster general;
        auto slow = std::make_tuple(rows_of(wrap(line, width, tab)), cells_of(wrap_map(line, width, tab)),
                                    rows_of({truncate(line, width)}), cell_width(line), glyphs(all));
        ASSERT_EQ(fast, slow) << "round " << round << " width " << width << " tab " << tab << ": " << all;
    }
}

// A paragraph far wider than the screen breaks at its blanks all along, its
// styles kept, whatever its length (rows are made as the text comes).
TEST(TermuiText, LongParagraphBreaksAtItsBlanksThroughout) {
    Style bold;
    bold.attrs = kBold;
    Line para;
    for (int i = 0; i < 20000; ++i) para.push_back({"word" + std::to_string(i % 10) + " ", i % 2 ? bold : Style{}});
    auto lines = wrap(para, 80);
    // 13 words a row (77 cells: a 14th would need 83), the last row 6.
    ASSERT_EQ(lines.size(), 20000u / 13 + 1);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(cell_width(lines[i]), 77u) << i;
        ASSERT_EQ(lines[i].size(), 13u) << i;
        ASSERT_EQ(lines[i][0].style, i % 2 ? bold : Style{}) << i;
    }
    EXPECT_EQ(plain(lines.back()), "word4 word5 word6 word7 word8 word9 ");
}

TEST(TermuiScreen, WideCharactersClippingAndOverwrites) {
    Screen s({6, 2});
    EXPECT_EQ(s.put(0, 0, "a\xe4\xb8\xad" "b", {}), 4);
    EXPECT_EQ(s.at(1, 0).width, 2);
    EXPECT_EQ(s.at(2, 0).width, 0);
    EXPECT_EQ(s.row_text(0), "a\xe4\xb8\xad" "b  ");
    // Writing over the second half of the wide character blanks its first.
    s.put(2, 0, "x", {});
    EXPECT_EQ(s.row_text(0), "a xb  ");
    // A wide character that does not fit before the limit becomes a space.
    EXPECT_EQ(s.put(0, 1, "abcde\xe4\xb8\xad", {}), 6);
    EXPECT_EQ(s.row_text(1), "abcde ");
    s.put(0, 1, "123456789", {}, 3);
    EXPECT_EQ(s.row_text(1), "123de ");
    EXPECT_EQ(s.text(), "a xb\n123de");
}

// libvterm as the terminal: frames go in, cells come out.
class Vt {
public:
    Vt(int w, int h) : vt_(vterm_new(h, w)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~Vt() { vterm_free(vt_); }
    void write(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    VTermScreenCell cell(int x, int y) const {
        VTermScreenCell c;
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
        return c;
    }
    std::string glyph(int x, int y) const {
        auto c = cell(x, y);
        std::string out;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
            uint32_t cp = c.chars[i];
            if (cp < 0x80) out += char(cp);
            else if (cp < 0x800) out += char(0xc0 | cp >> 6), out += char(0x80 | (cp & 63));
            else if (cp < 0x10000)
                out += char(0xe0 | cp >> 12), out += char(0x80 | ((cp >> 6) & 63)), out += char(0x80 | (cp & 63));
            else
                out += char(0xf0 | cp >> 18), out += char(0x80 | ((cp >> 12) & 63)), out += char(0x80 | ((cp >> 6) & 63)),
                    out += char(0x80 | (cp & 63));
        }
        return out.empty() ? " " : out;
    }
    // Every cell of `s` as the emulator shows it.
    void expect_matches(const Screen& s) const {
        for (int y = 0; y < s.height(); ++y)
            for (int x = 0; x < s.width(); ++x) {
                const Cell& want = s.at(x, y);
                if (want.width == 0) continue;
                auto got = cell(x, y);
                ASSERT_EQ(glyph(x, y), want.glyph) << x << "," << y;
                EXPECT_EQ(int(got.width), int(want.width)) << x << "," << y;
                EXPECT_EQ(bool(got.attrs.bold), bool(want.style.attrs & kBold)) << x << "," << y;
                EXPECT_EQ(bool(got.attrs.italic), bool(want.style.attrs & kItalic)) << x << "," << y;
                EXPECT_EQ(bool(got.attrs.underline), bool(want.style.attrs & kUnderline)) << x << "," << y;
                EXPECT_EQ(bool(got.attrs.reverse), bool(want.style.attrs & kReverse)) << x << "," << y;
                expect_color(got.fg, want.style.fg, true, x, y);
                expect_color(got.bg, want.style.bg, false, x, y);
            }
    }

private:
    void expect_color(VTermColor c, const Color& want, bool fg, int x, int y) const {
        if (want.is_default()) {
            EXPECT_TRUE(fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) << x << "," << y;
            return;
        }
        vterm_screen_convert_color_to_rgb(screen_, &c);
        EXPECT_EQ(int(c.rgb.red), int(want.r)) << x << "," << y;
        EXPECT_EQ(int(c.rgb.green), int(want.g)) << x << "," << y;
        EXPECT_EQ(int(c.rgb.blue), int(want.b)) << x << "," << y;
    }
    VTerm* vt_;
    VTermScreen* screen_;
};

Screen sample(int w, int h) {
    Screen s({w, h});
    Style title;
    title.attrs = kBold | kUnderline;
    title.fg = Color::rgb(250, 200, 10);
    title.bg = Color::rgb(10, 20, 30);
    Style other;
    other.attrs = kItalic | kReverse;
    other.fg = Color::rgb(1, 2, 3);
    for (int y = 0; y < h; ++y) s.put(0, y, "row " + std::to_string(y) + " \xe4\xb8\xad\xe6\x96\x87 text", y % 2 ? title : other);
    s.put(w - 3, 0, "\xf0\x9f\x98\x80" "end", {});
    s.put(0, h - 1, "link", Style{}.with_link("http://127.0.0.1/x"));
    return s;
}

TEST(TermuiRenderer, FramesShowTheIntendedCellsAndAOneCellChangeWritesOneCell) {
    const int w = 40, h = 8;
    Vt vt(w, h);
    Renderer r(ColorDepth::TrueColor);
    Screen s = sample(w, h);
    std::string out;
    r.render(s, out);
    vt.write(out);
    vt.expect_matches(s);

    // One cell changes: only it is written.
    s.put(10, 3, "Z", Style{}.with_fg(Color::rgb(0, 255, 0)));
    out.clear();
    r.render(s, out);
    EXPECT_LT(out.size(), 64u) << out;
    EXPECT_EQ(out.find("row"), std::string::npos);
    EXPECT_NE(out.find("\x1b[4;11H"), std::string::npos) << out;
    vt.write(out);
    vt.expect_matches(s);

    // A wide character replaced by narrow ones and the other way round.
    s.put(7, 2, "ab", {});
    s.put(0, 5, "\xf0\x9f\x98\x80", {});
    out.clear();
    r.render(s, out);
    vt.write(out);
    vt.expect_matches(s);

    // Nothing changed, or a cell changed and changed back: nothing written.
    out.clear();
    r.render(s, out);
    EXPECT_EQ(out, "");
    const Cell orig = s.at(2, 3);
    s.put(2, 3, "#", {});
    s.put(2, 3, orig.glyph, orig.style);
    r.render(s, out);
    EXPECT_EQ(out, "");
    // A copy of the frame is another screen: compared in full, still nothing.
    Screen copy = s;
    r.render(copy, out);
    EXPECT_EQ(out, "");

    // The cursor shows where the frame puts it, and hides again.
    s.set_cursor(Point{5, 6});
    out.clear();
    r.render(s, out);
    EXPECT_EQ(out, "\x1b[7;6H\x1b[?25h");
    s.set_cursor(std::nullopt);
    out.clear();
    r.render(s, out);
    EXPECT_EQ(out, "\x1b[?25l");

    // After a resize the next frame is whole again.
    Vt vt2(30, 5);
    Screen small = sample(30, 5);
    out.clear();
    r.render(small, out);
    vt2.write(out);
    vt2.expect_matches(small);
}

TEST(TermuiRenderer, TextNeverBecomesAControlSequence) {
    Screen s({60, 2});
    s.put(0, 0, "a\x1b]52;c;aGVsbG8=\x07|\x1b[2J|\xc2\x9b" "31m|\x7f", {});
    s.put(0, 1, "x", Style{}.with_link("http://127.0.0.1/a b\x1b\x07\xc3\xa9"));
    Renderer r;
    std::string out;
    r.render(s, out);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[2J|"), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(out.find("\x1b]8;;http://127.0.0.1/a%20b%1B%07%C3%A9\x1b\\x\x1b]8;;\x1b\\"), std::string::npos) << out;
    Vt vt(60, 2);
    vt.write(out);
    vt.expect_matches(s);
    EXPECT_EQ(vt.glyph(1, 0), "\xe2\x90\x9b");  // ESC as its picture
}

TEST(TermuiRenderer, ColourDepths) {
    // COLORTERM speaks for the emulator, but a TERM that names no colour
    // terminal (unset, empty, dumb, a video terminal) wins: the user said so.
    struct Case {
        const char* colorterm;
        const char* term;
        ColorDepth depth;
    } cases[] = {
        {"truecolor", "screen", ColorDepth::TrueColor}, {"24bit", "xterm", ColorDepth::TrueColor},
        {nullptr, "xterm-direct", ColorDepth::TrueColor}, {"", "tmux-256color", ColorDepth::Ansi256},
        {nullptr, "screen", ColorDepth::Ansi16},         {nullptr, "linux", ColorDepth::Ansi16},
        {nullptr, "vt100", ColorDepth::None},            {"truecolor", "vt220", ColorDepth::None},
        {"24bit", nullptr, ColorDepth::None},            {nullptr, "", ColorDepth::None},
        {"truecolor", "dumb", ColorDepth::None},         {nullptr, "vtx", ColorDepth::Ansi16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_color_depth(c.colorterm, c.term), c.depth)
            << (c.colorterm ? c.colorterm : "(unset)") << " " << (c.term ? c.term : "(unset)");

    EXPECT_EQ(color_sgr(Color::rgb(255, 0, 0), true, ColorDepth::TrueColor), "38;2;255;0;0");
    EXPECT_EQ(color_sgr(Color::rgb(255, 0, 0), true, ColorDepth::Ansi256), "38;5;196");
    EXPECT_EQ(color_sgr(Color::rgb(255, 0, 0), false, ColorDepth::Ansi16), "101");
    EXPECT_EQ(color_sgr(Color::rgb(128, 128, 128), true, ColorDepth::Ansi256), "38;5;244");
    EXPECT_EQ(color_sgr(Color::indexed(2), true, ColorDepth::TrueColor), "32");
    EXPECT_EQ(color_sgr(Color::indexed(196), true, ColorDepth::Ansi16), "91");
    EXPECT_EQ(color_sgr(Color{}, true, ColorDepth::TrueColor), "");
}

TEST(TermuiText, FlagsAreTwoCellsAndTheNextCharacterStays) {
    using V = std::vector<std::string>;
    const std::string jp = "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5";  // regional indicators J and P
    EXPECT_EQ(glyphs(jp + "X"), (V{jp + ":2", "X:1"}));
    EXPECT_EQ(glyphs(jp + jp), (V{jp + ":2", jp + ":2"}));
    EXPECT_EQ(glyphs("\xf0\x9f\x87\xaf" "X"), (V{"\xf0\x9f\x87\xaf:1", "X:1"})) << "a lone indicator stays narrow";
    EXPECT_EQ(cell_width(jp + "X"), 3u);
    Screen s({10, 1});
    EXPECT_EQ(s.put(0, 0, jp + "X", {}), 3);
    EXPECT_EQ(s.at(2, 0).glyph, "X");
}

TEST(TermuiRenderer, TheCellAfterAClusterOfSeveralCodePointsIsPlacedExplicitly) {
    // Terminals differ in how far such a cluster moves the cursor; the cell
    // after it must land where the screen has it whatever they do.
    const std::string clusters[] = {
        "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5",                          // flag
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",               // joined emoji
        "\xe2\x9d\xa4\xef\xb8\x8f",                                   // variation selector 16
        "e\xcc\x81",                                                 // combining mark
    };
    for (const auto& c : clusters) {
        Screen s({10, 1});
        const int x = s.put(1, 0, c, {});
        s.put(x, 0, "X", {});
        Renderer r;
        std::string out;
        r.render(s, out);
        const std::string move = "\x1b[1;" + std::to_string(x + 1) + "HX";
        EXPECT_NE(out.find(c + move), std::string::npos) << c;
    }
    // A single code point, wide or not, needs no move.
    Screen s({10, 1});
    s.put(0, 0, "\xe4\xb8\xad" "X", {});
    Renderer r;
    std::string out;
    r.render(s, out);
    EXPECT_NE(out.find("\xe4\xb8\xad" "X"), std::string::npos) << out;
}

TEST(TermuiScreen, OnlyLinksThePolicyLetsBeLiveReachACell) {
    struct Case {
        const char* target;
        bool live;
    } cases[] = {
        {"https://example.com/a", true},    {"HTTP://127.0.0.1:8080", true}, {"http://user@host", true},
        {"javascript:alert(1)", false},     {"file:///etc/passwd", false},   {"http:///no/host", false},
        {"https://", false},                {"mailto:a@b.c", false},         {"example.com/page", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) {
        Screen s({20, 2});
        s.put(0, 0, "link", Style{}.with_link(c.target));
        s.set_style(0, 1, Style{}.with_link(c.target));
        EXPECT_EQ(s.at(0, 0).style.link, c.live ? c.target : "") << c.target;
        EXPECT_EQ(s.at(0, 1).style.link, c.live ? c.target : "") << c.target;
        std::string out;
        Renderer().render(s, out);
        EXPECT_EQ(out.find("\x1b]8;;" + safe_link_target(c.target)) != std::string::npos, c.live) << c.target;
    }
    // An application's policy narrows the toolkit's rule at once.
    ScopedLinkPolicy none([](std::string_view t) { return LinkView{false, std::string(t)}; });
    Screen s({20, 1});
    s.put(0, 0, "link", Style{}.with_link("https://example.com/a"));
    EXPECT_EQ(s.at(0, 0).style.link, "");
}

TEST(TermuiRenderer, WithoutColoursHighlightedCellsAreReversed) {
    EXPECT_EQ(detect_color_depth("truecolor", "xterm-256color", "1"), ColorDepth::None);
    EXPECT_EQ(detect_color_depth("truecolor", "xterm-256color", ""), ColorDepth::TrueColor);
    const Color ground = Color::rgb(20, 20, 30), text = Color::rgb(230, 230, 230), primary = Color::rgb(80, 160, 255);
    for (bool dark : {true, false}) {
        Screen s({20, 4});
        Style normal = Style{}.with_fg(dark ? text : ground).with_bg(dark ? ground : text);
        Style highlighted = Style{}.with_fg(dark ? ground : text).with_bg(dark ? primary : Color::rgb(0, 60, 140));
        s.put(0, 0, "normal", normal);
        s.put(0, 1, "selected", highlighted.with_attrs(kBold));
        s.put(0, 2, "cursor", normal.with_attrs(kReverse));
        s.put(0, 3, "plain", Style{});
        Renderer r(ColorDepth::None);
        r.set_dark(dark);
        std::string out;
        r.render(s, out);
        // Every SGR parameter is an attribute (below 10), never a colour.
        for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 2)) {
            size_t end = out.find_first_not_of("0123456789;", at + 2);
            if (end == std::string::npos || out[end] != 'm') continue;
            std::string params = out.substr(at + 2, end - at - 2) + ";";
            for (size_t p = 0, q; (q = params.find(';', p)) != std::string::npos; p = q + 1)
                EXPECT_LT(std::atoi(params.substr(p, q - p).c_str()), 10) << params;
        }
        Vt vt(20, 4);
        vt.write(out);
        EXPECT_FALSE(vt.cell(0, 0).attrs.reverse) << dark;
        EXPECT_TRUE(vt.cell(0, 1).attrs.reverse) << dark;
        EXPECT_TRUE(vt.cell(0, 1).attrs.bold) << dark;
        EXPECT_TRUE(vt.cell(0, 2).attrs.reverse) << dark;
        EXPECT_FALSE(vt.cell(0, 3).attrs.reverse) << dark;
    }
}

}  // namespace termui_screen_test
