// The toolkit's pure layers: box layout from plain values, the colour maths
// behind themes, selectors and the cascade of style rules.
#include <gtest/gtest.h>

#include "common/termui/layout.hpp"
#include "common/termui/styles.hpp"
#include "common/termui/theme.hpp"

namespace termui_layout_test {

using namespace vxdiag::termui;

// A box for the table: the layout item plus the fixed answers the fake measure gives for it, a
// natural width and a height that is the same at every width.
struct Box {
    BoxItem item;
    int natural_width = 0;
    int height = 1;  // the content's height at any width
};

// One table row: the area to lay out in, the boxes in item order, the rectangles expected for them
// in that same order, and the extent height that the result must report.
struct LayoutCase {
    const char* name;
    LayoutArea area;
    std::vector<Box> boxes;
    std::vector<Rect> expected;
    int extent_height;
};

// Builds an item from width, height, margin and dock, leaving every other field at its default;
// Edges here read as top, right, bottom, left, so Edges(0, 0, 1, 0) is a bottom margin of one.
BoxItem item(Length w, Length h, Edges margin = {}, Dock dock = Dock::None) {
    BoxItem b;
    b.width = w, b.height = h, b.margin = margin, b.dock = dock;
    return b;
}
// Builds an item with a height and its minimum and maximum; the width stays at the default.
BoxItem limited(Length h, Length min_h, Length max_h) {
    BoxItem b;
    b.height = h, b.min_height = min_h, b.max_height = max_h;
    return b;
}

TEST(TermuiLayout, Table) {
    // Worked numbers behind some rows: three fr(1) widths in 10 cells cut at the rounded running
    // totals 3.33→3, 6.67→7 and 10, giving 3, 4, 3; fixed 2 of 12 leaves 10, split 1:2 as 3 and 7;
    // centred 6x2 in 20x10 sits at (7, 4); margins 1 and 2 collapse to a gap of 2, so the second
    // box starts at y 3.
    const LayoutCase cases[] = {
        {"column of auto heights",
         {Axis::Vertical, 10, std::nullopt},
         {{item(fr(1), kAuto), 0, 2}, {item(fr(1), kAuto), 0, 3}, {item(fr(1), kAuto), 0, 1}},
         {{0, 0, 10, 2}, {0, 2, 10, 3}, {0, 5, 10, 1}},
         6},
        {"fr shares what fixed heights leave",
         {Axis::Vertical, 10, 12},
         {{item(fr(1), cells(2))}, {item(fr(1), fr(1))}, {item(fr(1), fr(2))}},
         {{0, 0, 10, 2}, {0, 2, 10, 3}, {0, 5, 10, 7}},
         12},
        {"fr counts as auto while measuring",
         {Axis::Vertical, 10, std::nullopt},
         {{item(fr(1), fr(1)), 0, 4}},
         {{0, 0, 10, 4}},
         4},
        {"a maximum holds an fr box and the rest goes to the others",
         {Axis::Vertical, 10, 10},
         {{limited(fr(1), kAuto, cells(2))}, {limited(fr(1), kAuto, kAuto)}},
         {{0, 0, 10, 2}, {0, 2, 10, 8}},
         10},
        {"auto height with a minimum and a maximum",
         {Axis::Vertical, 10, std::nullopt},
         {{limited(kAuto, cells(3), cells(25)), 0, 1}, {limited(kAuto, cells(3), cells(25)), 0, 40}},
         {{0, 0, 10, 3}, {0, 3, 10, 25}},
         28},
        {"percent of the container",
         {Axis::Vertical, 20, 8},
         {{item(percent(50), percent(25))}},
         {{0, 0, 10, 2}},
         2},
        {"adjacent margins collapse to the larger",
         {Axis::Vertical, 10, std::nullopt},
         {{item(fr(1), kAuto, Edges(0, 0, 1, 0)), 0, 1}, {item(fr(1), kAuto, Edges(2, 1, 0, 1)), 0, 1}},
         {{0, 0, 10, 1}, {1, 3, 8, 1}},
         4},
        {"docked at the bottom with a margin below, the rest fills",
         {Axis::Vertical, 20, 10},
         {{item(fr(1), fr(1))}, {item(fr(1), cells(1), Edges(0, 0, 1, 0), Dock::Bottom)}},
         {{0, 0, 20, 8}, {0, 8, 20, 1}},
         10},
        {"a 10x3 screen: header, body, footer docked",
         {Axis::Vertical, 10, 3},
         {{item(fr(1), cells(1), {}, Dock::Bottom)}, {item(fr(1), cells(1))}, {item(fr(1), fr(1))}},
         {{0, 2, 10, 1}, {0, 0, 10, 1}, {0, 1, 10, 1}},
         3},
        {"a box centred both ways",
         {Axis::Vertical, 20, 10, Align::Center, Align::Center},
         {{item(cells(6), cells(2))}},
         {{7, 4, 6, 2}},
         2},
        {"auto width in a column is the content's, no wider than the column",
         {Axis::Vertical, 10, std::nullopt, Align::End},
         {{item(kAuto, kAuto), 4, 1}, {item(kAuto, kAuto), 40, 1}},
         {{6, 0, 4, 1}, {0, 1, 10, 1}},
         2},
        {"fr widths in a row share with cumulative rounding",
         {Axis::Horizontal, 10, 1},
         {{item(fr(1), fr(1))}, {item(fr(1), fr(1))}, {item(fr(1), fr(1))}},
         {{0, 0, 3, 1}, {3, 0, 4, 1}, {7, 0, 3, 1}},
         1},
        {"a row's middle shrinks to nothing and the end overflows (clipped by the box)",
         {Axis::Horizontal, 15, 1},
         {{item(kAuto, kAuto), 6, 1}, {item(fr(1), kAuto), 0, 1}, {item(kAuto, kAuto), 12, 1}},
         {{0, 0, 6, 1}, {6, 0, 0, 1}, {6, 0, 12, 1}},
         1},
        {"a row's auto heights are the tallest",
         {Axis::Horizontal, 10, std::nullopt},
         {{item(cells(4), kAuto), 0, 2}, {item(fr(1), kAuto), 0, 5}},
         {{0, 0, 4, 2}, {4, 0, 6, 5}},
         5},
    };
    // SCOPED_TRACE puts the case name on every failure in the loop body, since all cases share
    // these assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BoxItem> items;
        for (const auto& b : c.boxes) items.push_back(b.item);
        // The width callback gives each box's natural width by index, and the height callback
        // ignores the width it is given, so an auto height never depends on how wide a box ends
        // up.
        Measure m{[&](size_t i) { return c.boxes[i].natural_width; }, [&](size_t i, int) { return c.boxes[i].height; }};
        LayoutResult r = layout_boxes(c.area, items, m);
        // ASSERT rather than EXPECT: the loop below indexes r.boxes by the expected count and must
        // not run past a shorter result.
        ASSERT_EQ(r.boxes.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const Rect& got = r.boxes[i];
            EXPECT_EQ(got, c.expected[i]) << "box " << i << ": " << got.x << "," << got.y << " " << got.width << "x"
                                          << got.height;
        }
        // The extent is the height of the content, not of the area: the auto column reports 2 + 3
        // + 1 = 6, and a percent box reports its own 2 inside an area 8 high.
        EXPECT_EQ(r.height, c.extent_height);
    }
}

TEST(TermuiColours, BlendShadeAndHex) {
    Color black = Color::rgb(0, 0, 0), white = Color::rgb(255, 255, 255);
    // Half of 0 to 255 is 127.5, which comes out as 128.
    EXPECT_EQ(blend(black, white, 0.5), Color::rgb(128, 128, 128));
    EXPECT_EQ(blend(black, white, 0), black);
    EXPECT_EQ(blend(black, white, 1), white);
    // A palette colour does not mix: the nearer end is taken.
    EXPECT_EQ(blend(Color::indexed(4), white, 0.3), Color::indexed(4));
    EXPECT_EQ(blend(Color{}, Color::indexed(1), 0.7), Color::indexed(1));

    // Lower-case hex is accepted, and hex_color writes it back in upper case; only a hash with
    // exactly six hex digits parses.
    Color blue = *parse_hex_color("#5a9bf0");
    EXPECT_EQ(hex_color(blue), "#5A9BF0");
    EXPECT_FALSE(parse_hex_color("#FFF"));
    EXPECT_FALSE(parse_hex_color("5A9BF0"));
    EXPECT_FALSE(parse_hex_color("#GG0000"));
    EXPECT_EQ(hex_color(Color::indexed(3)), "");

    // Even steps of perceived lightness, the hue kept.
    double l = lightness(blue);
    // Each shade step moves lightness by about 6, within 0.6: +1 goes to l + 6 and -2 to l - 12.
    EXPECT_NEAR(lightness(shade(blue, 1)), l + 6, 0.6);
    EXPECT_NEAR(lightness(shade(blue, -2)), l - 12, 0.6);
    EXPECT_EQ(shade(blue, 0), blue);
    // White cannot get lighter, and a palette colour has no shade, so both come back unchanged.
    EXPECT_EQ(shade(white, 3), white);
    EXPECT_EQ(shade(Color::indexed(2), 2), Color::indexed(2));
    Color darker = shade(blue, -1);
    // Darkening this blue keeps blue above red, so the hue survives the shade.
    EXPECT_GT(darker.b, darker.r);
}

TEST(TermuiColours, ThemeVariables) {
    Theme dark = default_dark_theme();
    // The second argument holds application defaults: they add names the theme lacks and replace
    // derived ones such as primary.
    auto v = theme_variables(dark, {{"mode-bash", Color::rgb(1, 2, 3)}, {"primary", Color::rgb(9, 9, 9)}});
    for (const char* name : {"primary", "surface", "panel", "text", "text-muted", "text-error", "error-muted",
                             "success-muted", "surface-darken-1", "primary-lighten-3", "scrollbar", "border"})
        EXPECT_TRUE(v.count(name)) << name;
    // Application defaults add variables and may replace derived ones.
    EXPECT_EQ(v.at("mode-bash"), Color::rgb(1, 2, 3));
    EXPECT_EQ(v.at("primary"), Color::rgb(9, 9, 9));
    EXPECT_EQ(v.at("text"), dark.foreground);
    EXPECT_EQ(v.at("error-muted"), blend(dark.background, dark.error, 0.3));
    EXPECT_LT(lightness(v.at("surface-darken-1")), lightness(dark.surface));
    // Text in a colour is readable on the background: light on dark, dark on light.
    EXPECT_GE(lightness(v.at("text-error")), 64);
    // Text colours are chosen against the background: at least 64 lightness on the dark theme and
    // at most 41 on the light one.
    EXPECT_LE(lightness(theme_variables(default_light_theme()).at("text-success")), 41);
    // The theme's own variables win.
    dark.variables["primary"] = Color::rgb(7, 7, 7);
    EXPECT_EQ(theme_variables(dark, {{"primary", Color::rgb(9, 9, 9)}}).at("primary"), Color::rgb(7, 7, 7));
    // The plain-ANSI theme keeps palette colours and the terminal's own.
    auto ansi = theme_variables(ansi_theme());
    EXPECT_EQ(ansi.at("primary-darken-2"), Color::indexed(4));
    EXPECT_EQ(ansi.at("text-muted"), Color::indexed(8));
    EXPECT_TRUE(ansi.at("background").is_default());

    // Each name must be refused by check_theme: empty, containing a space, or containing an escape
    // byte.
    Theme bad = dark;
    for (const char* name : {"", "two words", "a\x1b]0;x"}) {
        bad.name = name;
        EXPECT_THROW(check_theme(bad), std::invalid_argument) << name;
    }
}

TEST(TermuiStyles, ColourValuesAndSelectorsAreChecked) {
    EXPECT_EQ(ColorValue("$primary").variable(), "primary");
    // A variable may carry an alpha as a percent after a space: 40% gives 0.4.
    EXPECT_EQ(ColorValue("$surface 40%").alpha(), 0.4);
    EXPECT_EQ(ColorValue("#102030").color(), Color::rgb(0x10, 0x20, 0x30));
    EXPECT_EQ(ColorValue("transparent").alpha(), 0);
    // Refused values: a name without $, a lone $, three hex digits, a percent over 100, a percent
    // that is not a number, and a plain colour name.
    for (const char* bad : {"primary", "$", "#12", "$a 140%", "$a x%", "red"})
        EXPECT_THROW(ColorValue{bad}, std::invalid_argument) << bad;

    for (const char* ok : {"#chat", ".approval-menu .approval-title", "UserMessage.-mode-shell", "ToolCallMessage.-ascii:hover",
                           "*", "Screen #x:focus"})
        EXPECT_NO_THROW(Selector{ok}) << ok;
    // Refused selectors: empty or blank, a bare #, a trailing dot, the :active pseudo-class, the >
    // combinator and two ids in one compound.
    for (const char* bad : {"", "  ", "#", ".a.", "a:active", "a>b", "#a#b"}) EXPECT_THROW(Selector{bad}, std::invalid_argument) << bad;
    // One id outranks three classes, one class outranks three type names, and a pseudo-class adds
    // to a type.
    EXPECT_GT(Selector("#a").specificity(), Selector(".a.b.c").specificity());
    EXPECT_GT(Selector(".a").specificity(), Selector("A B C").specificity());
    EXPECT_GT(Selector("A:hover").specificity(), Selector("A").specificity());
}

TEST(TermuiStyles, RulesComputeOverTheParent) {
    Variables vars{{"warning", Color::rgb(200, 100, 0)}, {"surface", Color::rgb(10, 10, 10)}};
    // The parent is computed with no parent of its own, so its values come only from these rules
    // and the variables.
    ComputedStyle parent = StyleRules().color("#FFFFFF").bold().text_align(TextAlign::Center).background("$surface").compute(nullptr, vars);
    StyleRules r;
    r.height(kAuto).margin({1, 0}).padding({0, 1}).border(BorderKind::Solid, "$warning").border_left(BorderKind::Thick, "$nope");
    ComputedStyle cs = r.compute(&parent, vars);
    // Colour, attributes and alignment are inherited; the background is not.
    EXPECT_EQ(cs.color.color, Color::rgb(255, 255, 255));
    EXPECT_EQ(cs.attrs, kBold);
    EXPECT_EQ(cs.text_align, TextAlign::Center);
    EXPECT_FALSE(cs.background.visible());
    // Chrome counts border and padding but not margin: 1 border above and below, 1 border plus 1
    // padding on each side.
    EXPECT_EQ(cs.box.chrome(), Edges(1, 2, 1, 2));
    // Index 0 took the all-sides border colour; index 3 is the left side, set separately by
    // border_left.
    EXPECT_EQ(cs.border_color[0].color, Color::rgb(200, 100, 0));
    EXPECT_EQ(cs.box.border[3], BorderKind::Thick);
    // An unknown variable leaves the colour unset (the terminal's default).
    EXPECT_TRUE(cs.border_color[3].color.is_default());

    StyleRules later;
    later.text_style(kItalic).background("$surface 50%");
    // Merging applies later over r: text_style replaces the attributes, inherited bold included,
    // and margin stays because later never sets it.
    r.merge(later);
    cs = r.compute(&parent, vars);
    EXPECT_EQ(cs.attrs, kItalic);
    EXPECT_EQ(cs.background.alpha, 0.5);
    // Half of surface (10) over 30 gives 10 * 0.5 + 30 * 0.5 = 20 per channel.
    EXPECT_EQ(cs.background.over(Color::rgb(30, 30, 30)), Color::rgb(20, 20, 20));
    EXPECT_EQ(cs.box.margin, Edges(1, 0));
}

}  // namespace termui_layout_test
