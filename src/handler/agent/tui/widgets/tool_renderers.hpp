#pragma once
// Previews of pending tool calls inside the approval menu. A small registry
// maps a tool name to a renderer, which turns the call's arguments into the
// kind of preview widget and the data it shows: a file write shows the new
// content as a highlighted code block, a file edit a coloured diff with line
// counts, a subagent task nothing (the menu shows its description), any
// other tool its arguments with secret-looking values masked.
//
//   auto [kind, data] = get_renderer(name).get_approval_widget(args);
//   area->mount(make_approval_widget(kind, std::move(data)));
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/termui/widgets.hpp"
#include "common/value.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace vxdiag::agent {

inline constexpr size_t GENERIC_VALUE_LIMIT = 200;
inline constexpr size_t WRITE_PREVIEW_LINES = 30;
inline constexpr size_t EDIT_DIFF_LINES = 50;
inline constexpr size_t EDIT_BLOCK_LINES = 20;

enum class ApprovalWidgetKind { Base, Generic, WriteFile, EditFile };

class ToolRenderer {
public:
    virtual ~ToolRenderer() = default;
    // The preview widget's kind and its data: the arguments unchanged.
    virtual std::pair<ApprovalWidgetKind, Value> get_approval_widget(const Value& args) const;
};

// file_path, content, file_extension (after the path's last ".", else "text").
// Of a long content only the shown lines are kept, with the total count
// (content_lines).
class WriteFileRenderer : public ToolRenderer {
public:
    std::pair<ApprovalWidgetKind, Value> get_approval_widget(const Value& args) const override;
};

// file_path, diff_lines, old_string, new_string. Of long texts only the lines
// a preview shows are kept, with their counts (old_string_lines and
// old_string_breaks, likewise for new_string).
class EditFileRenderer : public ToolRenderer {
public:
    std::pair<ApprovalWidgetKind, Value> get_approval_widget(const Value& args) const override;
};

// Nothing: the menu already shows the request's description.
class TaskRenderer : public ToolRenderer {
public:
    std::pair<ApprovalWidgetKind, Value> get_approval_widget(const Value& args) const override;
};

// The renderer of a tool; the base renderer for tools without their own.
const ToolRenderer& get_renderer(std::string_view tool_name);

// The lines of the unified diff of two texts (3 lines of context) without
// its two file-label lines; empty when both texts are empty or equal.
// Large texts cost what is shown: their common first and last lines are
// skipped unread by the diff, and a changed region too large to compare is
// listed as replaced (its first lines on each side, a note of the rest) with
// its true counts.
struct BoundedDiff {
    std::vector<std::string> lines;
    bool counted = false;  // the region was not compared: the counts below hold
    size_t additions = 0, deletions = 0;
};
BoundedDiff bounded_diff(std::string_view old_string, std::string_view new_string);
std::vector<std::string> diff_lines(std::string_view old_string, std::string_view new_string);

// The literal form of a value (quoted texts, lists and maps) cut to its first
// `limit` code points, built only as far as it is shown; `cut` says whether
// anything was left out.
std::string repr_head(const Value& value, size_t limit, bool* cut = nullptr);

// ---- Preview widgets --------------------------------------------------------------

// The base preview: holds its data; shows "Tool details not available".
class ToolApprovalWidget : public termui::Vertical {
    TERMUI_WIDGET_TYPE(ToolApprovalWidget, Vertical)

public:
    explicit ToolApprovalWidget(Value data, const Glyphs* glyphs = nullptr, Props props = {});
    const Value& data() const { return data_; }
    // The shown text, lines joined by line feeds (for tests and copying).
    std::string text() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    // For the derived previews, which draw themselves.
    struct Derived {};
    ToolApprovalWidget(Derived, Value data, const Glyphs* glyphs, Props props);
    // A line of plain text (no markup), with style classes.
    termui::Static* add_text(std::string text, std::string classes = {});
    // "File: <path>  +A -D" and an empty line.
    void add_file_header(const std::string& path, long long additions, long long deletions);
    // A count the renderer stored in the data, if any.
    std::optional<long long> stored_count(const char* key) const;
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    Value data_;
    const Glyphs* glyphs_;
};

// Every present argument as "key: value"; sensitive keys "***", long values cut.
class GenericApprovalWidget : public ToolApprovalWidget {
    TERMUI_WIDGET_TYPE(GenericApprovalWidget, ToolApprovalWidget)

public:
    explicit GenericApprovalWidget(Value data, const Glyphs* glyphs = nullptr, Props props = {});

private:
    void compose();
};

// The file header and the first 30 lines of the content as a fenced code
// block in the file's language.
class WriteFileApprovalWidget : public ToolApprovalWidget {
    TERMUI_WIDGET_TYPE(WriteFileApprovalWidget, ToolApprovalWidget)

public:
    explicit WriteFileApprovalWidget(Value data, const Glyphs* glyphs = nullptr, Props props = {});
    // The Markdown the code block is rendered from.
    const std::string& markdown() const { return markdown_; }

private:
    void compose();
    std::string markdown_;
};

// The file header and the diff (50 lines), or the removed and added blocks
// when the texts are equal.
class EditFileApprovalWidget : public ToolApprovalWidget {
    TERMUI_WIDGET_TYPE(EditFileApprovalWidget, ToolApprovalWidget)

public:
    explicit EditFileApprovalWidget(Value data, const Glyphs* glyphs = nullptr, Props props = {});

private:
    void compose();
};

std::unique_ptr<ToolApprovalWidget> make_approval_widget(ApprovalWidgetKind kind, Value data,
                                                         const Glyphs* glyphs = nullptr);

}  // namespace vxdiag::agent
