#pragma once
// A list of options, each an id and a line of styled text, one of which may
// be highlighted. Up, Down, Home, End, Page Up and Page Down move the
// highlight (stopping at the ends), Enter or a click selects; the option
// under the pointer is shown hovered. The height is automatic (one row per
// option; limit it with the style's maximum) and the list scrolls to keep
// the highlighted option in view, with a one-cell bar when it overflows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/widget.hpp"

namespace vxdiag::termui {

class OptionList : public Widget {
    TERMUI_WIDGET_TYPE(OptionList, Widget)

public:
    struct Option {
        std::string id;
        Line prompt;
    };
    // Another option is highlighted.
    struct Highlighted : Message {
        Highlighted(size_t i, std::string o) : index(i), id(std::move(o)) {}
        size_t index;
        std::string id;
    };
    // The highlighted option was chosen (Enter or a click).
    struct Selected : Message {
        Selected(size_t i, std::string o) : index(i), id(std::move(o)) {}
        size_t index;
        std::string id;
    };

    explicit OptionList(std::vector<Option> options = {}, Props props = {});

    size_t option_count() const { return options_.size(); }
    const Option& option(size_t index) const { return options_.at(index); }
    std::optional<size_t> index_of(std::string_view id) const;
    void add_option(Option option);
    // Replaces the options; the highlight is dropped.
    void set_options(std::vector<Option> options);
    void clear_options() { set_options({}); }

    std::optional<size_t> highlighted() const { return highlighted_; }
    // Highlights an option (none: no highlight; an index past the end: the
    // last) and brings it into view; posts Highlighted when it changes.
    void highlight(std::optional<size_t> index);
    // Posts Selected for the highlighted option (nothing without one).
    void select();
    void cursor_up();
    void cursor_down();
    void cursor_first();
    void cursor_last();
    void page_up();
    void page_down();

    // From the last frame: the first option shown and the one under the pointer.
    int scroll_offset() const { return scroll_; }
    std::optional<size_t> hovered_option() const { return hover_; }

protected:
    void default_styles(StyleSheet& sheet) const override;
    void on_focus() override;
    void render(Canvas& canvas) override;
    int content_width() override;
    int content_height(int width) override { return (void)width, static_cast<int>(options_.size()); }

private:
    // The option at a row of the content box (y relative to the border box).
    std::optional<size_t> option_at(int y) const;
    int page() const { return std::max(1, view_height_); }

    std::vector<Option> options_;
    std::optional<size_t> highlighted_, hover_;
    int scroll_ = 0, view_height_ = 0;
    bool want_highlight_ = false;
};

}  // namespace vxdiag::termui
