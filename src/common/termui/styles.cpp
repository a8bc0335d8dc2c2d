/*
 * Turns style text into values and picks the rules for a widget: ColorValue and Selector parse
 * their text once and throw std::invalid_argument naming it on bad input, Selector::matches walks
 * from a widget up through its ancestors, and StyleSheet::rules_for gathers every matching entry
 * and merges them from weakest to strongest. StyleRules::compute then turns the merged rules into
 * a ComputedStyle, taking colour, attributes and text alignment from the parent and looking
 * colours up in the theme's variables. Only compute needs the variables, so a sheet can be built
 * before any theme is known.
 */
#include "common/termui/styles.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "common/termui/theme.hpp"
#include "common/termui/widget.hpp"

namespace vxdiag::termui {

// Each kind is a function-local static, so the returned reference stays valid for the whole
// program; None is blanks, so a border edge of that kind still fills its cells.
const BorderGlyphs& border_glyphs(BorderKind kind) {
    static const BorderGlyphs none{" ", " ", " ", " ", {" ", " ", " ", " "}};
    static const BorderGlyphs solid{"\u2500", "\u2500", "\u2502", "\u2502", {"\u250c", "\u2510", "\u2514", "\u2518"}};
    static const BorderGlyphs round{"\u2500", "\u2500", "\u2502", "\u2502", {"\u256d", "\u256e", "\u2570", "\u256f"}};
    static const BorderGlyphs dbl{"\u2550", "\u2550", "\u2551", "\u2551", {"\u2554", "\u2557", "\u255a", "\u255d"}};
    static const BorderGlyphs ascii{"-", "-", "|", "|", {"+", "+", "+", "+"}};
    static const BorderGlyphs thick{"\u2580", "\u2584", "\u2588", "\u2588", {"\u2588", "\u2588", "\u2588", "\u2588"}};
    static const BorderGlyphs wide{"\u2580", "\u2584", "\u258c", "\u2590", {"\u259b", "\u259c", "\u2599", "\u259f"}};
    switch (kind) {
        case BorderKind::None: return none;
        case BorderKind::Solid: return solid;
        case BorderKind::Round: return round;
        case BorderKind::Double: return dbl;
        case BorderKind::Ascii: return ascii;
        case BorderKind::Thick: return thick;
        case BorderKind::Wide: return wide;
    }
    // Reached only for a value outside the enumerators; it falls back to blanks.
    return none;
}

namespace {

// The cast matters because passing a negative char, such as a UTF-8 byte, to isalnum is undefined
// behaviour.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Only spaces are trimmed; a tab stays in the text and makes it fail to parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

ColorValue::ColorValue(std::string_view text) {
    std::string_view s = trim(text);
    auto bad = [&](const char* why) {
        return std::invalid_argument("colour \"" + std::string(text) + "\": " + why);
    };
    // The first blank splits colour from opacity: "$primary 40%" sets alpha 0.4 and leaves
    // "$primary" for the checks below.
    if (auto sp = s.find(' '); sp != std::string_view::npos) {
        std::string_view a = trim(s.substr(sp + 1));
        if (a.size() < 2 || a.back() != '%') throw bad("the opacity must be a percentage such as 40%");
        double pct = 0;
        // Only digits are accepted, so "40.5%" and "-1%" throw, and the size check above already
        // rejects a bare "%".
        for (char c : a.substr(0, a.size() - 1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) throw bad("the opacity must be a percentage such as 40%");
            pct = pct * 10 + (c - '0');
        }
        if (pct > 100) throw bad("the opacity is more than 100%");
        alpha_ = pct / 100.0;
        s = s.substr(0, sp);
    }
    // Alpha 0 is set after the opacity part has been read, so "transparent 40%" still ends fully
    // transparent.
    if (s == "transparent") {
        alpha_ = 0;
    } else if (s == "default") {
        color_ = Color{};
    } else if (!s.empty() && s[0] == '$') {
        // "$" alone or "$a.b" throws; the name is stored without the dollar and looked up only in
        // compute().
        if (s.size() < 2 || !std::all_of(s.begin() + 1, s.end(), name_char)) throw bad("not a variable name");
        variable_ = std::string(s.substr(1));
    } else if (auto c = parse_hex_color(s)) {
        color_ = *c;
    } else {
        throw bad("expected $variable, #RRGGBB, transparent or default");
    }
}

// Full opacity replaces what is beneath and zero leaves it as it is; any alpha between the two
// goes to blend.
Color Paint::over(const Color& beneath) const {
    if (alpha >= 1.0) return color;
    if (alpha <= 0.0) return beneath;
    return blend(beneath, color, alpha);
}

Edges BoxStyle::border_edges() const {
    return {border[0] != BorderKind::None, border[1] != BorderKind::None, border[2] != BorderKind::None,
            border[3] != BorderKind::None};
}

StyleRules& StyleRules::border(BorderKind kind, ColorValue color) {
    // Indices follow the order of BoxStyle::border: 0 top, 1 right, 2 bottom, 3 left.
    for (int i = 0; i < 4; ++i) edge(i, kind, color);
    return *this;
}

StyleRules& StyleRules::edge(int i, BorderKind kind, ColorValue color) {
    border_[static_cast<size_t>(i)] = kind;
    border_color_[static_cast<size_t>(i)] = std::move(color);
    return *this;
}

void StyleRules::merge(const StyleRules& o) {
    // Only properties set in `o` are copied, so a property `o` leaves unset never clears one set
    // here; each edge's kind and colour are taken separately.
    auto take = [](auto& mine, const auto& theirs) {
        if (theirs) mine = theirs;
    };
    take(layout_, o.layout_);
    take(width_, o.width_);
    take(height_, o.height_);
    take(min_width_, o.min_width_);
    take(max_width_, o.max_width_);
    take(min_height_, o.min_height_);
    take(max_height_, o.max_height_);
    take(margin_, o.margin_);
    take(padding_, o.padding_);
    for (size_t i = 0; i < 4; ++i) {
        take(border_[i], o.border_[i]);
        take(border_color_[i], o.border_color_[i]);
    }
    take(dock_, o.dock_);
    take(align_x_, o.align_x_);
    take(align_y_, o.align_y_);
    take(display_, o.display_);
    take(scrollbar_size_, o.scrollbar_size_);
    take(color_, o.color_);
    take(background_, o.background_);
    take(attrs_, o.attrs_);
    take(opacity_, o.opacity_);
    take(text_align_, o.text_align_);
}

ComputedStyle StyleRules::compute(const ComputedStyle* parent, const Variables& vars) const {
    // Inherited properties start from the parent, or from ComputedStyle's defaults when there is
    // none; box, background, opacity and border colours always start from the defaults.
    ComputedStyle cs;
    if (parent) {
        cs.color = parent->color;
        cs.attrs = parent->attrs;
        cs.text_align = parent->text_align;
    }
    // A variable missing from `vars` yields nullopt, so its property keeps the inherited or
    // default value instead of failing.
    auto resolve = [&](const ColorValue& v) -> std::optional<Paint> {
        if (!v.is_variable()) return Paint{v.color(), v.alpha()};
        auto it = vars.find(v.variable());
        if (it == vars.end()) return std::nullopt;
        return Paint{it->second, v.alpha()};
    };
    BoxStyle& b = cs.box;
    if (layout_) b.layout = *layout_;
    if (width_) b.width = *width_;
    if (height_) b.height = *height_;
    if (min_width_) b.min_width = *min_width_;
    if (max_width_) b.max_width = *max_width_;
    if (min_height_) b.min_height = *min_height_;
    if (max_height_) b.max_height = *max_height_;
    if (margin_) b.margin = *margin_;
    if (padding_) b.padding = *padding_;
    for (size_t i = 0; i < 4; ++i) {
        if (border_[i]) b.border[i] = *border_[i];
        if (border_color_[i])
            if (auto p = resolve(*border_color_[i])) cs.border_color[i] = *p;
    }
    if (dock_) b.dock = *dock_;
    if (align_x_) b.align_x = *align_x_;
    if (align_y_) b.align_y = *align_y_;
    if (display_) b.display = *display_;
    // Clamped to the one-cell bar or none: 3 becomes 1 and -2 becomes 0.
    if (scrollbar_size_) b.scrollbar_size = std::clamp(*scrollbar_size_, 0, 1);
    if (color_)
        if (auto p = resolve(*color_)) cs.color = *p;
    if (background_)
        if (auto p = resolve(*background_)) cs.background = *p;
    if (attrs_) cs.attrs = *attrs_;
    // Clamped the same way: 1.5 becomes 1.0.
    if (opacity_) cs.opacity = std::clamp(*opacity_, 0.0, 1.0);
    if (text_align_) cs.text_align = *text_align_;
    return cs;
}

Selector::Selector(std::string_view text) : text_(text) {
    auto bad = [&](const std::string& why) {
        return std::invalid_argument("selector \"" + text_ + "\": " + why);
    };
    std::string_view s = text;
    size_t i = 0;
    auto read_name = [&]() {
        size_t start = i;
        while (i < s.size() && name_char(s[i])) ++i;
        return std::string(s.substr(start, i - start));
    };
    // Counted over the whole selector for specificity; states count with classes.
    uint32_t ids = 0, classes = 0, types = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        Compound c;
        bool any = false;
        // "*" sets no type, so it matches any widget and adds nothing to specificity.
        if (s[i] == '*') {
            ++i;
            any = true;
        } else if (name_char(s[i])) {
            c.type = read_name();
            ++types;
            any = true;
        }
        // Every character up to the next blank must be one of '#', '.' or ':' followed by a name,
        // so "A>B" throws at '>'.
        while (i < s.size() && s[i] != ' ') {
            char mark = s[i++];
            std::string name = read_name();
            if (name.empty()) throw bad(std::string("a name must follow '") + mark + "'");
            if (mark == '#') {
                if (!c.id.empty()) throw bad("two ids in one compound");
                c.id = name;
                ++ids;
            } else if (mark == '.') {
                c.classes.push_back(name);
                ++classes;
            } else if (mark == ':') {
                if (name == "hover") c.hover = true;
                else if (name == "focus") c.focus = true;
                else throw bad("unknown state :" + name + " (:hover and :focus are known)");
                ++classes;
            } else {
                throw bad(std::string("unexpected '") + mark + "'");
            }
            any = true;
        }
        if (!any) throw bad("empty compound");
        parts_.push_back(std::move(c));
    }
    if (parts_.empty()) throw bad("empty");
    // Each count is capped at 255 so that it fits its byte: "ToolCallMessage.-ascii:hover" has 0
    // ids, 2 classes and states, and 1 type, giving 0x000201.
    specificity_ = std::min(ids, 255u) << 16 | std::min(classes, 255u) << 8 | std::min(types, 255u);
}

bool Selector::Compound::matches(const Widget& w) const {
    if (!type.empty() && !w.is_a(type)) return false;
    if (!id.empty() && w.id() != id) return false;
    for (const auto& c : classes)
        if (!w.has_class(c)) return false;
    if (hover && !w.is_hovered()) return false;
    if (focus && !w.has_focus()) return false;
    return true;
}

bool Selector::matches(const Widget& w) const {
    // Matching goes right to left, and the last compound must match `w` itself.
    if (!parts_.back().matches(w)) return false;
    // Each earlier compound matches some ancestor above the previous match;
    // with descendant combinators only, the nearest match is always right.
    const Widget* at = w.parent();
    // k runs from size-2 down to 0; testing k-- > 0 stops the loop before the unsigned index
    // wraps.
    for (size_t k = parts_.size() - 1; k-- > 0;) {
        while (at && !parts_[k].matches(*at)) at = at->parent();
        if (!at) return false;
        // The next search starts above this match, so two compounds never match the same widget.
        at = at->parent();
    }
    return true;
}

void StyleSheet::add(std::string_view selector, StyleRules rules) {
    // The insertion index breaks ties between rules of equal specificity.
    entries_.push_back({Selector(selector), std::move(rules), false, entries_.size()});
    ++version_;
}

void StyleSheet::add_default(std::string_view selector, StyleRules rules) {
    // Only default entries are compared, and the selector text must be identical, so "A  B" and "A
    // B" are different selectors here; a duplicate returns without changing the version.
    for (const auto& e : entries_)
        if (e.is_default && e.selector.text() == selector) return;
    entries_.push_back({Selector(selector), std::move(rules), true, entries_.size()});
    ++version_;
}

StyleRules StyleSheet::rules_for(const Widget& w) const {
    std::vector<const Entry*> hits;
    for (const auto& e : entries_)
        if (e.selector.matches(w)) hits.push_back(&e);
    // The result is in a fixed order even though std::sort is not stable, because the insertion
    // order settles every remaining tie; defaults come first, then lower specificity, then older
    // entries.
    std::sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
        if (a->is_default != b->is_default) return a->is_default;
        if (a->selector.specificity() != b->selector.specificity())
            return a->selector.specificity() < b->selector.specificity();
        return a->order < b->order;
    });
    StyleRules out;
    // Merging from weakest to strongest lets each stronger rule overwrite the properties it sets.
    for (const Entry* e : hits) out.merge(e->rules);
    return out;
}

}  // namespace vxdiag::termui
