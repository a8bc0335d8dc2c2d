/*
 * Builds the transcript entry for a skill invocation. The constructor mounts a header, an optional
 * description line, an optional request line, an empty body area and a hidden hint, then watches
 * the reactive expanded_ flag. on_mount picks the starting state: a short non-blank body expands
 * at once, a long one stays collapsed behind the hint, and a flag stored with
 * set_deferred_expanded before mounting overrides both. Each later change of expanded_ goes
 * through on_expanded, which flips the -expanded class that the stylesheet uses to show #skill-md,
 * renders the body the first time it is shown, and refreshes the hint.
 */
#include "handler/agent/tui/widgets/skill_message.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/termui/markdown_view.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/display/markdown_console.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tui/widgets/messages.hpp"

namespace vxdiag::agent {

using termui::BorderKind;
using termui::Style;
using termui::StyleRules;

namespace {

AgentLogger& logger() { return agent_logger("zorvane_cli.widgets.messages"); }

// Returns a Style that carries only the given attribute bits, such as kBold or kDim | kItalic,
// with every other field left at its default.
Style attrs(uint16_t a) {
    Style s;
    s.attrs = a;
    return s;
}

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx); a
// two-byte "é" therefore adds 1.
size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Returns the number of newlines plus one, so an empty string counts as one line and "a\nb\n"
// counts as three.
int line_count(std::string_view s) {
    int n = 1;
    for (char c : s)
        if (c == '\n') ++n;
    return n;
}

}  // namespace

// The front-matter test runs on the text with leading whitespace removed, but when there is no
// opening or closing marker the original body comes back untouched, leading whitespace included.
std::string strip_frontmatter(std::string_view body) {
    const std::string_view text = unicode_lstrip(body);
    if (text.substr(0, 3) != "---") return std::string(body);
    // The closing marker must start a line. For "---\nname: x\n---\nBody" the search finds the
    // newline at index 11; rest then starts at 15 with "\nBody", and the loop below removes the
    // "\n".
    const size_t close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::string(body);
    // close + 4 skips the newline and the three dashes; anything after them on the same line stays
    // in rest.
    std::string_view rest = text.substr(close + 4);
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
    return std::string(rest);
}

// stripped_body_ is computed from body_ after body_ has been moved in. This depends on body_ being
// declared before stripped_body_ in the class.
SkillMessage::SkillMessage(std::string skill_name, std::string description, std::string source, std::string body,
                           std::string args, Props props)
    : termui::Vertical(std::move(props)), skill_name_(std::move(skill_name)), description_(std::move(description)),
      source_(std::move(source)), body_(std::move(body)), stripped_body_(strip_frontmatter(body_)),
      args_(std::move(args)), expanded_(this, false, true) {
    std::string header = "/ skill:" + skill_name_;
    if (!source_.empty()) header += " [" + source_ + "]";
    header_ = mount(std::make_unique<termui::Static>(std::vector<termui::Line>{termui::Line{{header, attrs(termui::kBold)}}},
                                                     Props{.classes = "skill-header"}));
    // With no description, description_line_ stays null; the click walk below never meets a null
    // widget, so that comparison simply never matches.
    if (!description_.empty())
        description_line_ = mount(std::make_unique<termui::Static>(std::vector<termui::Line>{termui::Line{{description_, attrs(termui::kDim)}}},
                                                                   Props{.classes = "skill-description"}));
    // The request line is not kept in a member, so clicks on it fall through the click handler
    // without toggling the body.
    if (!args_.empty())
        mount(std::make_unique<termui::Static>(
            std::vector<termui::Line>{termui::Line{{"User request: ", attrs(termui::kBold)}, {args_, {}}}}, Props{.classes = "skill-args"}));
    body_area_ = mount(std::make_unique<termui::Vertical>(Props{.id = "skill-md"}));
    // The hint starts empty and hidden; on_mount and update_hint give it text when the body is
    // long.
    hint_ = mount(std::make_unique<termui::Static>(std::string{}, Props{.id = "skill-hint"}));
    hint_->set_visible(false);
    expanded_.watch([this](const bool&, const bool& now) { on_expanded(now); });

    // A click on the header, the description or the hint toggles the body;
    // the body and the request line keep their clicks for selecting text.
    on<termui::Click>([this](termui::Click& click) {
        // Walks from the clicked widget up through its parents until reaching this widget, so a
        // click on any descendant of the header, description or hint counts.
        for (termui::Widget* w = click.sender(); w && w != this; w = w->parent()) {
            if (w == header_ || w == description_line_ || w == hint_) {
                click.stop();
                // A blank body has nothing to expand, so the click shows the timestamp toast
                // instead.
                if (body_blank()) show_timestamp_toast(*this);
                else toggle_body();
                return;
            }
        }
    });
}

void SkillMessage::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default("SkillMessage", StyleRules()
                                          .height(termui::kAuto)
                                          .padding({0, 1})
                                          .margin({0, 0, 1, 0})
                                          .background("transparent")
                                          .border_left(BorderKind::Wide, "$skill"));
    sheet.add_default("SkillMessage:hover", StyleRules().border_left(BorderKind::Wide, "$skill-hover"));
    sheet.add_default("SkillMessage.-ascii", StyleRules().border_left(BorderKind::Ascii, "$skill"));
    sheet.add_default("SkillMessage.-ascii:hover", StyleRules().border_left(BorderKind::Ascii, "$skill-hover"));
    sheet.add_default("SkillMessage .skill-header", StyleRules().color("$skill"));
    sheet.add_default("SkillMessage .skill-description", StyleRules().padding({0, 0, 0, 3}));
    sheet.add_default("SkillMessage .skill-args", StyleRules().padding({0, 0, 0, 3}));
    // The body area is hidden by default and shown only under the -expanded class that on_expanded
    // sets, so a rendered body stays mounted while collapsed.
    sheet.add_default("SkillMessage #skill-md", StyleRules().height(termui::kAuto).padding({0, 0, 0, 3}).display(false));
    sheet.add_default("SkillMessage.-expanded #skill-md", StyleRules().display(true));
    sheet.add_default("SkillMessage #skill-hint", StyleRules().padding({0, 0, 0, 3}).color("$text-muted"));
}

// A body that is only whitespace once the front matter is removed counts as blank; a blank body
// never expands and never shows a hint.
bool SkillMessage::body_blank() const { return unicode_strip(stripped_body_).empty(); }

// Truncates above PREVIEW_LINES lines or PREVIEW_CHARS code points. For example, three lines of
// 120 characters (360 in total) are collapsed even though the line count is under the limit.
bool SkillMessage::needs_truncation() const {
    const std::string_view text = unicode_strip(stripped_body_);
    return line_count(text) > PREVIEW_LINES || code_points(text) > PREVIEW_CHARS;
}

std::string SkillMessage::hint_text() const { return hint_->visible() ? hint_->text() : std::string{}; }

void SkillMessage::on_mount() {
    termui::Vertical::on_mount();
    if (is_ascii_mode()) add_class("-ascii");
    if (!body_blank()) {
        // A long body leaves expanded_ false, so the watcher does not run; the hint is filled
        // directly instead.
        if (needs_truncation()) update_hint();
        else expanded_ = true;  // a short body is simply shown
    }
    // Applied after the default state so that a stored flag wins; for a blank body the stored flag
    // is consumed and dropped.
    if (deferred_expanded_) {
        const bool want = *deferred_expanded_;
        deferred_expanded_.reset();
        if (!body_blank()) expanded_ = want;
    }
}

void SkillMessage::toggle_body() {
    if (body_blank()) return;
    expanded_ = !expanded_.get();
}

void SkillMessage::on_expanded(bool expanded) {
    if (body_blank()) return;
    set_class(expanded, "-expanded");
    // Rendering happens at most once. Collapsing only removes the class, so a later expand reuses
    // the mounted view.
    if (expanded && !rendered_) render_body();
    update_hint();
}

void SkillMessage::render_body() {
    // rendered_ is set before the attempt, so a failed Markdown render falls back once and is
    // never retried.
    rendered_ = true;
    const std::string text(unicode_strip(stripped_body_));
    try {
        auto view = std::make_unique<termui::MarkdownView>(text);
        view->set_glyphs(markdown_glyphs());
        body_area_->mount(std::move(view));
    } catch (const std::exception&) {
        logger().warning("Failed to render skill body as markdown; falling back to plain text");
        // Clears anything partly mounted before the plain-text fallback, so the area never holds
        // both.
        body_area_->remove_children();
        body_area_->mount(std::make_unique<termui::Static>(text));
    }
}

void SkillMessage::update_hint() {
    // Also covers a collapse after which the body turns out short: the hint is hidden rather than
    // left stale.
    if (!needs_truncation()) {
        hint_->set_visible(false);
        return;
    }
    std::string text;
    uint16_t style = termui::kDim | termui::kItalic;
    if (expanded_.get()) {
        text = "click or Ctrl+O to collapse";
    } else {
        // For a ten-line body with PREVIEW_LINES 4, more is 6 and the hint reads "… 6 more lines —
        // click or Ctrl+O to expand".
        const int more = line_count(unicode_strip(stripped_body_)) - PREVIEW_LINES;
        if (more > 0) {
            text = fmt::format("{} {} more lines \u2014 click or Ctrl+O to expand", get_glyphs().ellipsis, more);
            // The counted form drops the italic and keeps only the dim attribute.
            style = termui::kDim;
        } else {
            // Few lines but many characters: no count to give.
            text = "click or Ctrl+O to expand";
        }
    }
    hint_->update(std::vector<termui::Line>{termui::Line{{text, attrs(style)}}});
    hint_->set_visible(true);
}

}  // namespace vxdiag::agent
