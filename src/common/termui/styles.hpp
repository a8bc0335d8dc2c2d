#pragma once
// Styles: rules written in C++ for the widgets a selector matches, by type,
// id and class with hover and focus states, resolved against the theme's
// variables into one computed style per widget.
//
//   sheet.add("#chat", StyleRules().height(fr(1)).padding({1, 2}).background("$background"));
//   sheet.add(".approval-menu .approval-title", StyleRules().bold().color("$warning"));
//   sheet.add("ToolCallMessage.-ascii:hover", StyleRules().border_left(BorderKind::Ascii, "$secondary"));
//
// A selector is one or more compound selectors separated by blanks (each
// matches an ancestor of the next, at any depth); a compound is a type name
// (or "*") followed by any of "#id", ".class", ":hover" and ":focus". The
// more specific rule wins (ids, then classes and states, then types), then
// the later one; a widget type's default rules lose to every other rule and
// a widget's own inline rules win over all.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/layout.hpp"
#include "common/termui/style.hpp"

namespace vxdiag::termui {

class Widget;

enum class BorderKind : uint8_t { None, Solid, Round, Double, Ascii, Thick, Wide };
enum class Layout : uint8_t { Vertical, Horizontal, Stream };
enum class TextAlign : uint8_t { Left, Center, Right };

// The glyphs of one border kind: horizontal, vertical, then the corners
// top-left, top-right, bottom-left, bottom-right; the vertical glyph of the
// right edge where it differs (half blocks face inwards).
struct BorderGlyphs {
    const char* top;
    const char* bottom;
    const char* left;
    const char* right;
    const char* corners[4];
};
const BorderGlyphs& border_glyphs(BorderKind kind);

// A colour as a rule names it: a theme variable ("$warning"), an RGB value
// ("#E8A33D"), "transparent" or "default" (the terminal's own), optionally
// followed by an opacity ("$primary 40%": blended over what is beneath).
class ColorValue {
public:
    ColorValue() = default;
    ColorValue(const char* text) : ColorValue(std::string_view(text)) {}  // NOLINT: rules read like style text
    // Throws std::invalid_argument naming the text when it is none of the above.
    ColorValue(std::string_view text);  // NOLINT
    ColorValue(Color c, double alpha = 1.0) : color_(c), alpha_(alpha) {}  // NOLINT

    bool is_variable() const { return !variable_.empty(); }
    const std::string& variable() const { return variable_; }
    Color color() const { return color_; }
    double alpha() const { return alpha_; }
    friend bool operator==(const ColorValue&, const ColorValue&) = default;

private:
    std::string variable_;
    Color color_;
    double alpha_ = 1.0;
};

// A resolved colour with its opacity (0: transparent).
struct Paint {
    Color color;
    double alpha = 1.0;
    bool visible() const { return alpha > 0; }
    // This paint over `beneath`.
    Color over(const Color& beneath) const;
    friend bool operator==(const Paint&, const Paint&) = default;
};

// What layout reads of a widget's style.
struct BoxStyle {
    Layout layout = Layout::Vertical;
    Length width = fr(1), height = kAuto;
    Length min_width, max_width, min_height, max_height;
    Edges margin, padding;
    std::array<BorderKind, 4> border{};  // top, right, bottom, left
    Dock dock = Dock::None;
    Align align_x = Align::Start, align_y = Align::Start;
    bool display = true;
    int scrollbar_size = 1;

    Edges border_edges() const;
    // Border and padding: what lies between the border box and the content.
    Edges chrome() const { return border_edges() + padding; }
    friend bool operator==(const BoxStyle&, const BoxStyle&) = default;
};

struct ComputedStyle {
    BoxStyle box;
    std::array<Paint, 4> border_color{};
    Paint color;            // text; inherited
    Paint background{{}, 0};  // transparent unless set
    uint16_t attrs = 0;     // inherited
    double opacity = 1.0;
    TextAlign text_align = TextAlign::Left;  // inherited
    friend bool operator==(const ComputedStyle&, const ComputedStyle&) = default;
};

using Variables = std::map<std::string, Color, std::less<>>;

// Declarations of one rule; each property is set or left to weaker rules.
class StyleRules {
public:
    StyleRules& layout(Layout v) { return set(layout_, v); }
    StyleRules& width(Length v) { return set(width_, v); }
    StyleRules& height(Length v) { return set(height_, v); }
    StyleRules& min_width(Length v) { return set(min_width_, v); }
    StyleRules& max_width(Length v) { return set(max_width_, v); }
    StyleRules& min_height(Length v) { return set(min_height_, v); }
    StyleRules& max_height(Length v) { return set(max_height_, v); }
    StyleRules& margin(Edges v) { return set(margin_, v); }
    StyleRules& padding(Edges v) { return set(padding_, v); }
    // All four edges, or one.
    StyleRules& border(BorderKind kind, ColorValue color = "$border");
    StyleRules& border_top(BorderKind kind, ColorValue color = "$border") { return edge(0, kind, std::move(color)); }
    StyleRules& border_right(BorderKind kind, ColorValue color = "$border") { return edge(1, kind, std::move(color)); }
    StyleRules& border_bottom(BorderKind kind, ColorValue color = "$border") { return edge(2, kind, std::move(color)); }
    StyleRules& border_left(BorderKind kind, ColorValue color = "$border") { return edge(3, kind, std::move(color)); }
    StyleRules& dock(Dock v) { return set(dock_, v); }
    // How the children sit in the content box when they do not fill it.
    StyleRules& align(Align x, Align y) { return set(align_x_, x), set(align_y_, y); }
    StyleRules& display(bool v) { return set(display_, v); }
    // The vertical scroll bar's width: 1, or 0 to hide it.
    StyleRules& scrollbar_size(int v) { return set(scrollbar_size_, v); }
    StyleRules& color(ColorValue v) { return set(color_, std::move(v)); }
    StyleRules& background(ColorValue v) { return set(background_, std::move(v)); }
    // The text attributes exactly; bold() and the like add one.
    StyleRules& text_style(uint16_t attrs) { return set(attrs_, attrs); }
    StyleRules& bold() { return add_attr(kBold); }
    StyleRules& dim() { return add_attr(kDim); }
    StyleRules& italic() { return add_attr(kItalic); }
    StyleRules& underline() { return add_attr(kUnderline); }
    StyleRules& reverse() { return add_attr(kReverse); }
    StyleRules& strike() { return add_attr(kStrike); }
    // The whole widget faded by blending it with what is beneath.
    StyleRules& opacity(double v) { return set(opacity_, v); }
    StyleRules& text_align(TextAlign v) { return set(text_align_, v); }

    // Properties set in `o` replace those here.
    void merge(const StyleRules& o);
    // This rule's properties over the parent's computed style (inherited:
    // colour, text attributes, text alignment) with colours from `vars`;
    // an unknown variable leaves its property unset.
    ComputedStyle compute(const ComputedStyle* parent, const Variables& vars) const;

private:
    template <class T, class V>
    StyleRules& set(std::optional<T>& field, V&& v) {
        field = std::forward<V>(v);
        return *this;
    }
    StyleRules& edge(int i, BorderKind kind, ColorValue color);
    StyleRules& add_attr(uint16_t a) {
        attrs_ = static_cast<uint16_t>(attrs_.value_or(0) | a);
        return *this;
    }

    std::optional<Layout> layout_;
    std::optional<Length> width_, height_, min_width_, max_width_, min_height_, max_height_;
    std::optional<Edges> margin_, padding_;
    std::array<std::optional<BorderKind>, 4> border_{};
    std::array<std::optional<ColorValue>, 4> border_color_{};
    std::optional<Dock> dock_;
    std::optional<Align> align_x_, align_y_;
    std::optional<bool> display_;
    std::optional<int> scrollbar_size_;
    std::optional<ColorValue> color_, background_;
    std::optional<uint16_t> attrs_;
    std::optional<double> opacity_;
    std::optional<TextAlign> text_align_;
};

class Selector {
public:
    // Throws std::invalid_argument naming the selector and what is wrong.
    explicit Selector(std::string_view text);
    bool matches(const Widget& w) const;
    // (ids, classes and states, types) as one number for ordering.
    uint32_t specificity() const { return specificity_; }
    const std::string& text() const { return text_; }

private:
    struct Compound {
        std::string type;  // empty: any
        std::string id;
        std::vector<std::string> classes;
        bool hover = false, focus = false;
        bool matches(const Widget& w) const;
    };
    std::string text_;
    std::vector<Compound> parts_;
    uint32_t specificity_ = 0;
};

class StyleSheet {
public:
    void add(std::string_view selector, StyleRules rules);
    // A widget type's own rules (see Widget::default_styles); a selector
    // given a second time is ignored.
    void add_default(std::string_view selector, StyleRules rules);
    // Changes with every rule added.
    uint64_t version() const { return version_; }
    // The rules that match `w`, merged from the weakest to the strongest.
    StyleRules rules_for(const Widget& w) const;

private:
    struct Entry {
        Selector selector;
        StyleRules rules;
        bool is_default;
        size_t order;
    };
    std::vector<Entry> entries_;
    uint64_t version_ = 0;
};

}  // namespace vxdiag::termui
