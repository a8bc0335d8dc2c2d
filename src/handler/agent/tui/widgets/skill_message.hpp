#pragma once
// A skill invocation in the transcript: the header "/ skill:<name> [source]",
// the description, the user's request, and the skill's body (front matter
// left out), which a short body shows at once and a long one behind a hint
// until expanded (a click on the header, description or hint, or the
// application's Ctrl+O through toggle_body). The body is rendered as
// Markdown once, when first shown.
#include <optional>
#include <string>
#include <string_view>

#include "common/termui/widgets.hpp"

namespace vxdiag::agent {

// The text after a leading front-matter block ("---", settings, "---"),
// leading line breaks removed; the body unchanged when it has none.
std::string strip_frontmatter(std::string_view body);

class SkillMessage : public termui::Vertical {
    TERMUI_WIDGET_TYPE(SkillMessage, Vertical)

public:
    static constexpr int PREVIEW_LINES = 4;
    static constexpr size_t PREVIEW_CHARS = 300;

    explicit SkillMessage(std::string skill_name, std::string description = {}, std::string source = {},
                          std::string body = {}, std::string args = {}, Props props = {});

    // Flips the body between shown and hidden (nothing for a blank body).
    void toggle_body();
    // The expanded flag of a record, applied when the widget mounts.
    void set_deferred_expanded(bool expanded) { deferred_expanded_ = expanded; }

    const std::string& skill_name() const { return skill_name_; }
    const std::string& description() const { return description_; }
    const std::string& source() const { return source_; }
    const std::string& body() const { return body_; }
    const std::string& stripped_body() const { return stripped_body_; }
    const std::string& args() const { return args_; }
    bool expanded() const { return expanded_.get(); }
    // The body has been rendered (it is, at most once).
    bool rendered() const { return rendered_; }
    // The hint line's text; empty when hidden.
    std::string hint_text() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;

private:
    bool body_blank() const;
    bool needs_truncation() const;
    void render_body();
    void update_hint();
    void on_expanded(bool expanded);

    std::string skill_name_, description_, source_, body_, stripped_body_, args_;
    termui::Reactive<bool> expanded_;
    std::optional<bool> deferred_expanded_;
    bool rendered_ = false;
    termui::Static* header_ = nullptr;
    termui::Static* description_line_ = nullptr;
    termui::Vertical* body_area_ = nullptr;
    termui::Static* hint_ = nullptr;
};

}  // namespace vxdiag::agent
