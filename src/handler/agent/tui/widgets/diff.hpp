#pragma once
// A unified diff as numbered, coloured lines: `compose_diff_lines` makes one
// line widget per shown line (the transcript's diff entry shows them), and
// `EnhancedDiff` puts the same lines into a titled panel with a summary of
// the added and removed lines. Colours come from the active theme; the line
// backgrounds from the style classes `diff-line-added` / `diff-line-removed`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/widgets.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

// Added lines start with "+" but not "+++", removed ones with "-" but not "---".
struct DiffCounts {
    int added = 0, removed = 0;
};
DiffCounts count_diff_lines(std::string_view diff);

// One shown line of a diff.
class DiffLine : public ThemedText {
    TERMUI_WIDGET_TYPE(DiffLine, ThemedText)

public:
    using ThemedText::ThemedText;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
};

// The shown lines of `diff`: "No changes detected" for an empty text; else a
// first line with the counts ("+3 -1") when anything was added or removed,
// then the lines with their old or new numbers, hunk and file headers left
// out, and after `max_lines` shown lines (none or 0: no limit) a last line
// "... (N more lines)", where N counts every line of the text not shown,
// headers included.
std::vector<std::unique_ptr<DiffLine>> compose_diff_lines(std::string_view diff, std::optional<int> max_lines = 100,
                                                          const Glyphs* glyphs = nullptr);

class EnhancedDiff : public termui::Vertical {
    TERMUI_WIDGET_TYPE(EnhancedDiff, Vertical)

public:
    explicit EnhancedDiff(std::string diff, std::string title = "Diff", std::optional<int> max_lines = 100,
                          const Glyphs* glyphs = nullptr, Props props = {});

    const std::string& diff() const { return diff_; }
    const std::string& title() const { return title_; }
    const DiffCounts& counts() const { return counts_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    std::string diff_, title_;
    std::optional<int> max_lines_;
    DiffCounts counts_;
};

}  // namespace vxdiag::agent
