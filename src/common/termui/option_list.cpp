/*
 * A focusable, scrollable list with at most one highlighted option. Keys, clicks and the wheel
 * move the highlight or the scroll offset. highlight() clamps the index, posts Highlighted only
 * when it changes, and sets want_highlight_, so the next render scrolls that row into view;
 * select() posts Selected for it. render() records view_height_, which option_at() and the wheel
 * handler use, so mouse mapping follows the last drawn height.
 */
#include "common/termui/option_list.hpp"

#include <algorithm>

namespace vxdiag::termui {

OptionList::OptionList(std::vector<Option> options, Props props) : Widget(std::move(props)), options_(std::move(options)) {
    set_can_focus(true);
    const BindingOptions quiet{.show = false};
    bind("up", [this] { cursor_up(); }, quiet);
    bind("down", [this] { cursor_down(); }, quiet);
    bind("home", [this] { cursor_first(); }, quiet);
    bind("end", [this] { cursor_last(); }, quiet);
    bind("pageup", [this] { page_up(); }, quiet);
    bind("pagedown", [this] { page_down(); }, quiet);
    bind("enter", [this] { select(); }, quiet);
    on<Click>([this](Click& c) {
        // Only button 1; the click is stopped only when it lands on an option.
        if (c.button != 1) return;
        if (auto i = option_at(c.y)) {
            highlight(*i);
            select();
            c.stop();
        }
    });
    on<MouseMove>([this](MouseMove& m) {
        auto i = option_at(m.y);
        // Refreshes only when the hovered row changes.
        if (i != hover_) hover_ = i, refresh();
    });
    on<MouseScroll>([this](MouseScroll& m) {
        // Furthest scroll offset, e.g. 30 options in 10 rows gives 20.
        const int most = std::max(0, static_cast<int>(options_.size()) - view_height_);
        const int to = std::clamp(scroll_ + m.lines, 0, most);
        if (to == scroll_) return;  // at its end: an outer view may scroll
        scroll_ = to;
        // Cleared so the next render does not pull the view back to the highlighted row.
        want_highlight_ = false;
        m.stop();
        refresh();
    });
}

void OptionList::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("OptionList", StyleRules().height(kAuto).background("$surface").color("$text"));
}

std::optional<size_t> OptionList::index_of(std::string_view id) const {
    for (size_t i = 0; i < options_.size(); ++i)
        if (options_[i].id == id) return i;
    return std::nullopt;
}

void OptionList::add_option(Option option) {
    options_.push_back(std::move(option));
    // Highlight and scroll are kept; only set_options() resets them.
    refresh(true);
}

void OptionList::set_options(std::vector<Option> options) {
    options_ = std::move(options);
    // Reset without posting Highlighted.
    highlighted_.reset();
    hover_.reset();
    scroll_ = 0;
    refresh(true);
}

void OptionList::highlight(std::optional<size_t> index) {
    // On an empty list any index becomes none; otherwise it is clamped to the last option, e.g. 7
    // on five options gives 4.
    if (index && options_.empty()) index.reset();
    if (index) index = std::min(*index, options_.size() - 1);
    // Set even when the index is unchanged, so render scrolls it back into view.
    want_highlight_ = true;
    refresh();
    if (index == highlighted_) return;
    highlighted_ = index;
    if (index) post<Highlighted>(*index, options_[*index].id);
}

void OptionList::select() {
    // Posts nothing when no option is highlighted.
    if (highlighted_ && *highlighted_ < options_.size()) post<Selected>(*highlighted_, options_[*highlighted_].id);
}

void OptionList::cursor_up() {
    if (options_.empty()) return;
    highlight(highlighted_ && *highlighted_ > 0 ? *highlighted_ - 1 : 0);
}

void OptionList::cursor_down() {
    if (options_.empty()) return;
    highlight(highlighted_ ? std::min(*highlighted_ + 1, options_.size() - 1) : 0);
}

void OptionList::cursor_first() {
    if (!options_.empty()) highlight(0);
}

void OptionList::cursor_last() {
    if (!options_.empty()) highlight(options_.size() - 1);
}

void OptionList::page_up() {
    if (options_.empty()) return;
    const size_t step = static_cast<size_t>(page());
    // Stops at 0 instead of letting the unsigned subtraction wrap.
    highlight(highlighted_ && *highlighted_ > step ? *highlighted_ - step : 0);
}

void OptionList::page_down() {
    if (options_.empty()) return;
    highlight(highlighted_ ? std::min(*highlighted_ + static_cast<size_t>(page()), options_.size() - 1) : 0);
}

void OptionList::on_focus() {
    // Focused with nothing highlighted: the first option is.
    if (!highlighted_ && !options_.empty()) highlight(0);
}

std::optional<size_t> OptionList::option_at(int y) const {
    // y is relative to the widget's region; subtracting the content's offset in it (its padding,
    // say) gives the row in the view.
    const int row = y - (content_region().y - region().y);
    if (row < 0 || row >= view_height_) return std::nullopt;
    const size_t i = static_cast<size_t>(scroll_ + row);
    if (i >= options_.size()) return std::nullopt;
    return i;
}

int OptionList::content_width() {
    int w = 0;
    for (const auto& o : options_) w = std::max(w, static_cast<int>(cell_width(o.prompt)));
    return w;
}

void OptionList::render(Canvas& canvas) {
    const int height = canvas.height(), count = static_cast<int>(options_.size());
    view_height_ = height;
    if (height <= 0 || canvas.width() <= 0) return;
    if (want_highlight_ && highlighted_) {
        const int h = static_cast<int>(*highlighted_);
        if (h < scroll_) scroll_ = h;
        else if (h >= scroll_ + height) scroll_ = h - height + 1;
    }
    want_highlight_ = false;
    // Clamped after following the highlight, and also when the list has shrunk below the offset.
    scroll_ = std::clamp(scroll_, 0, std::max(0, count - height));
    // The mouse has left the widget, so no row stays hovered.
    if (hover_ && !is_hovered()) hover_.reset();
    const bool bar = count > height;
    // A scrollbar takes the last column only when the options outnumber the rows.
    const int width = canvas.width() - (bar ? 1 : 0);
    const bool focused = has_focus();
    for (int y = 0; y < height && scroll_ + y < count; ++y) {
        const size_t i = static_cast<size_t>(scroll_ + y);
        Line prompt = truncate(options_[i].prompt, static_cast<size_t>(std::max(0, width)));
        if (highlighted_ == i) {
            canvas.fill(0, y, width, 1, canvas.color(focused ? "primary" : "primary-muted"));
            for (auto& span : prompt) {
                // Only a default foreground is switched to the background colour over the primary
                // fill; prompts with their own colours keep them.
                if (focused && span.style.fg.is_default()) span.style.fg = canvas.color("background");
                span.style.attrs |= kBold;
            }
        } else if (hover_ == i) {
            canvas.fill(0, y, width, 1, canvas.color("surface-lighten-1"));
        }
        canvas.put(0, y, prompt);
    }
    if (bar) {
        const Color track = canvas.color("scrollbar-background"), thumb = canvas.color("scrollbar");
        // Thumb proportional to the rows shown and placed in proportion to the offset, rounded:
        // height 10, count 40 gives size 2; scroll 15 of most 30 gives pos (15*8 + 15) / 30 = 4.
        const int size = std::max(1, height * height / count), most = count - height;
        const int pos = most > 0 ? (scroll_ * (height - size) + most / 2) / most : 0;
        for (int y = 0; y < height; ++y) canvas.fill(width, y, 1, 1, y >= pos && y < pos + size ? thumb : track);
    }
}

}  // namespace vxdiag::termui
