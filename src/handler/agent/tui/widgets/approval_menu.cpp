/*
 * Shows the approval prompt for one or more pending tool calls and turns the user's choice into a
 * decision record. prepare_approval builds one preview per request and scans string arguments for
 * hidden Unicode and unsafe URLs; the constructors store that result, then setup normalises tool
 * names, chooses the layout mode, binds keys and builds the child widgets. A single shell call
 * gets a compact command line, while any other set of calls gets a scrollable preview list, filled
 * once on mount. Keys pass through the keys_ gate, which decides whether a key reaches the menu's
 * bindings. decide marks the menu decided, resolves the pending future and posts Decided.
 */
#include "handler/agent/tui/widgets/approval_menu.hpp"

#include "common/tool/secret_mask.hpp"

#include <functional>

#include "common/termui/app.hpp"
#include "common/termui/markdown_view.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/safety/unicode_security.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/tool_renderers.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Static;
using termui::Style;
using termui::StyleRules;

namespace {

// Indexed by the option number (0 approve, 1 auto-approve, 2 reject), which matches option_label
// and selected_.
constexpr const char* kDecisionTypes[] = {"approve", "auto_approve_all", "reject"};

// Exact, case-sensitive match against SHELL_TOOL_NAMES.
bool is_shell_tool(std::string_view name) {
    for (const auto& s : SHELL_TOOL_NAMES)
        if (s == name) return true;
    return false;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "aé" is three
// bytes and counts as 2.
size_t codepoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Returns the prefix that holds the first n code points, cut just before the lead byte of the next
// one, so no multibyte sequence is split. For "aéb" with n = 2, lead bytes sit at 0, 1 and 3, and
// at i = 3 the result is "aé". Strings with n or fewer code points are returned whole.
std::string_view head_codepoints(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

Style attrs(uint16_t a) {
    Style s;
    s.attrs = a;
    return s;
}

// "Warning:" in the yellow of the theme.
Style warning_style(const ThemeColors& c, bool ansi) {
    // In ANSI mode the palette's index 3 is used instead of the theme's hex colour.
    Style s;
    s.fg = ansi ? termui::Color::indexed(3) : hex(c.warning());
    return s;
}

// A list of one request, moved in (a braced list would copy its arguments).
std::vector<ActionRequest> only(ActionRequest request) {
    std::vector<ActionRequest> out;
    out.push_back(std::move(request));
    return out;
}

}  // namespace

ApprovalMenu::ApprovalMenu(ActionRequest request, std::optional<std::string> assistant_id, const Glyphs* glyphs,
                           Props props)
    : ApprovalMenu(only(std::move(request)), std::move(assistant_id), glyphs, std::move(props)) {}

namespace {

// Adds the bytes of text in `v` to `bytes` (at least one for each value, so
// the walk is bounded too); false once they pass `limit`.
bool count_text(const Value& v, size_t& bytes, size_t limit) {
    // Each value adds one byte, so empty strings, nulls and nesting still count. {"a":"hello"}
    // totals 1 + 1 + (1 + 5) = 8. A nested overflow returns false at once without finishing the
    // walk.
    bytes += 1;
    if (v.is_string()) bytes += v.get_ref<const std::string&>().size();
    else if (v.is_object())
        for (const auto& [key, item] : v.items()) {
            bytes += key.size();
            if (!count_text(item, bytes, limit)) return false;
        }
    else if (v.is_array())
        for (const auto& item : v)
            if (!count_text(item, bytes, limit)) return false;
    return bytes <= limit;
}

}  // namespace

bool arguments_exceed(const std::vector<ActionRequest>& requests, size_t limit) {
    // One counter is shared by all requests, so the limit applies to their combined size.
    size_t bytes = 0;
    for (const auto& r : requests)
        if (!count_text(r.args, bytes, limit)) return true;
    return false;
}

ApprovalPreparation prepare_approval(const std::vector<ActionRequest>& requests) {
    ApprovalPreparation out;
    for (const auto& r : requests) {
        // The same "unknown" substitution that setup applies, so renderer lookups and warning
        // prefixes agree with the names shown later.
        const std::string name = r.name.empty() ? "unknown" : r.name;
        // Exactly one preview is pushed per request, in request order, which fill_tool_info relies
        // on when it matches previews by index.
        out.previews.push_back(get_renderer(name).get_approval_widget(r.args));
        // Arguments that are not objects still get a preview but are never scanned.
        if (!r.args.is_object()) continue;
        for (const auto& [path, text] : iter_string_values(r.args)) {
            auto issues = detect_dangerous_unicode(text);
            if (!issues.empty())
                out.warnings.push_back(name + "." + path + ": hidden Unicode (" + summarize_issues(issues) + ")");
            // Only keys that look like URLs get the URL check. A warning reads "tool.path:
            // detail", with the decoded host appended when the check reports one.
            if (looks_like_url_key(path)) {
                UrlSafetyResult check = check_url_safety(text);
                if (!check.safe) {
                    std::string detail = format_warning_detail(check.warnings);
                    if (check.decoded_domain) detail += "; decoded host: " + *check.decoded_domain;
                    out.warnings.push_back(name + "." + path + ": " + detail);
                }
            }
        }
    }
    return out;
}

ApprovalMenu::ApprovalMenu(std::vector<ActionRequest> requests, std::optional<std::string>, const Glyphs* glyphs,
                           Props props)
    : termui::Vertical(std::move(props)), requests_(std::move(requests)), glyphs_(glyphs) {
    // warnings_ and previews_ must be set before setup, because build reads warnings_.
    ApprovalPreparation prepared = prepare_approval(requests_);
    warnings_ = std::move(prepared.warnings);
    previews_ = std::move(prepared.previews);
    setup();
}

// Uses a preparation computed elsewhere. If it holds fewer previews than requests, fill_tool_info
// renders the missing ones.
ApprovalMenu::ApprovalMenu(std::vector<ActionRequest> requests, ApprovalPreparation prepared, std::optional<std::string>,
                           const Glyphs* glyphs, Props props)
    : termui::Vertical(std::move(props)),
      requests_(std::move(requests)),
      glyphs_(glyphs),
      warnings_(std::move(prepared.warnings)),
      previews_(std::move(prepared.previews)) {
    setup();
}

void ApprovalMenu::setup() {
    add_class("approval-menu");
    set_can_focus(true);
    // Names are normalised before tool_names_ is filled and before the mode flags below read it.
    for (auto& r : requests_) {
        if (r.name.empty()) r.name = "unknown";
        tool_names_.push_back(r.name);
    }

    // Minimal mode needs at least one request, all of them shell tools. An empty list is never
    // minimal.
    minimal_ = !requests_.empty();
    for (const auto& name : tool_names_) minimal_ = minimal_ && is_shell_tool(name);
    // The short-circuit keeps tool_names_[0] from being read unless there is exactly one request.
    expandable_ = requests_.size() == 1 && is_shell_tool(tool_names_[0]) &&
                  codepoints(command_of(requests_[0])) > COMMAND_CUT;

    bind("up,k", [this] { action_move_up(); }, {.show = false});
    bind("down,j", [this] { action_move_down(); }, {.show = false});
    bind("enter", [this] { action_select(); }, {.show = false});
    bind("1,y", [this] { action_select_approve(); }, {.show = false});
    bind("2,a", [this] { action_select_auto(); }, {.show = false});
    bind("3,n", [this] { action_select_reject(); }, {.show = false});
    bind("e", [this] { action_toggle_expand(); }, {.show = false});
    // Lone keys that keys_ releases are run through the menu's own bindings, and each phase change
    // redraws the help line.
    keys_.on_lone_key([this](const termui::Key& key) { act_on(key); });
    keys_.on_phase([this] { sync_help(); });
    // The previews scroll from the keyboard, so every call can be read
    // before all are approved; without previews to scroll the keys go on.
    bind("pageup", [this] { return scroll_previews([](termui::ScrollView& v) { v.page_up(); }); }, {.show = false});
    bind("pagedown", [this] { return scroll_previews([](termui::ScrollView& v) { v.page_down(); }); }, {.show = false});
    bind("home", [this] { return scroll_previews([](termui::ScrollView& v) { v.scroll_home(); }); }, {.show = false});
    bind("end", [this] { return scroll_previews([](termui::ScrollView& v) { v.scroll_end(); }); }, {.show = false});

    build();
}

// Returns "" for non-object arguments or a missing or null command. A command that is not a string
// is shown as its JSON text, so ["ls","-l"] becomes ["ls","-l"] with quotes.
std::string ApprovalMenu::command_of(const ActionRequest& r) const {
    if (!r.args.is_object()) return "";
    auto it = r.args.find("command");
    if (it == r.args.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Mount order is the vertical layout: title, warnings, the command line (single minimal request),
// the preview scroll and separator (non-minimal), options, then help.
void ApprovalMenu::build() {
    const Glyphs& g = glyphs();
    std::string title = requests_.size() == 1
                            ? ">>> " + strip_dangerous_unicode(tool_names_[0]) + " Requires Approval <<<"
                            : ">>> " + std::to_string(requests_.size()) + " Tool Calls Require Approval <<<";
    title_ = mount(std::make_unique<Static>(std::move(title), Props{.classes = "approval-title"}));

    if (!warnings_.empty()) {
        mount(std::make_unique<ThemedText>(
            [](const ThemeColors& c, bool ansi) {
                return std::vector<Line>{Line{{"Warning:", warning_style(c, ansi)}, {" Potentially deceptive text", {}}}};
            },
            Props{.classes = "approval-warning"}));
        std::vector<Line> lines;
        // At most MAX_WARNINGS_SHOWN lines are listed and the remainder is summarised, so with a
        // cap of 3 and 5 warnings there are three lines plus "- +2 more warning(s)". Hidden
        // characters are stripped because warnings quote argument paths.
        for (size_t i = 0; i < warnings_.size() && i < MAX_WARNINGS_SHOWN; ++i)
            lines.push_back(Line{{"- " + strip_dangerous_unicode(warnings_[i]), attrs(termui::kDim)}});
        if (warnings_.size() > MAX_WARNINGS_SHOWN)
            lines.push_back(Line{{"- +" + std::to_string(warnings_.size() - MAX_WARNINGS_SHOWN) + " more warning(s)",
                                  attrs(termui::kDim)}});
        mount(std::make_unique<Static>(std::move(lines), Props{.classes = "approval-warning-list"}));
    }

    if (minimal_ && requests_.size() == 1) {
        command_ = mount(std::make_unique<ThemedText>(
            [this](const ThemeColors& c, bool ansi) {
                const Glyphs& gl = glyphs();
                // Secrets are masked in what is shown; the command runs as given.
                const std::string given = command_of(requests_[0]);
                const std::string raw = mask_secret_text(given);
                const std::string clean = strip_dangerous_unicode(raw);
                std::vector<Line> out;
                // Truncation counts code points of the displayed (masked and stripped) text. The
                // cut keeps COMMAND_CUT code points and adds an ellipsis.
                if (!command_expanded_ && codepoints(clean) > COMMAND_CUT)
                    out.push_back(Line{{std::string(head_codepoints(clean, COMMAND_CUT)) + gl.ellipsis, attrs(termui::kBold)},
                                       {" ", {}},
                                       {"(press 'e' to expand)", attrs(termui::kDim)}});
                else
                    out.push_back(Line{{clean, attrs(termui::kBold)}});
                // The scan runs on the masked but unstripped text, so the warning and the marked
                // raw line still reveal what the clean line hides.
                auto issues = detect_dangerous_unicode(raw);
                if (!issues.empty()) {
                    out.push_back(Line{{"Warning:", warning_style(c, ansi)},
                                       {" hidden chars detected (" + summarize_issues(issues) + ")", {}}});
                    std::string marked = render_with_unicode_markers(raw);
                    if (!command_expanded_ && codepoints(marked) > RAW_COMMAND_CUT)
                        marked = std::string(head_codepoints(marked, RAW_COMMAND_CUT)) + gl.ellipsis;
                    out.push_back(Line{{"raw: " + marked, attrs(termui::kDim)}});
                }
                // The text differs only when masking replaced something.
                if (raw != given)
                    out.push_back(Line{{"(secrets masked here; the command runs with them)", attrs(termui::kDim)}});
                return out;
            },
            Props{.classes = "approval-command"}));
    }

    if (!minimal_) {
        // Created empty; previews are mounted into it by fill_tool_info on mount.
        tool_info_ = mount(std::make_unique<termui::ScrollView>(Props{.classes = "tool-info-scroll"}));
        std::string rule;
        for (int i = 0; i < 40; ++i) rule += g.box_horizontal;
        mount(std::make_unique<Static>(std::move(rule), Props{.classes = "approval-separator"}));
    }

    auto* box = mount(std::make_unique<termui::Vertical>(Props{.classes = "approval-options-container"}));
    options_box_ = box;
    // Three empty lines are labelled by update_options, which reads selected_.
    for (int i = 0; i < 3; ++i) options_.push_back(box->mount(std::make_unique<Static>(std::string{}, Props{.classes = "approval-option"})));
    update_options();

    // Mounted last. Until it exists, note_preview_size and sync_help skip their updates.
    help_ = mount(std::make_unique<Static>(help_text(), Props{.classes = "approval-help"}));
}

std::string ApprovalMenu::help_text() const {
    const Glyphs& g = glyphs();
    const std::string sep = " " + g.bullet + " ";
    std::string help;
    // What the next key does at this moment.
    const KeyPhase phase = keys_.phase(app());
    // The reacting and typing phases return early, so they never show the expand or scroll hints.
    switch (phase) {
        case KeyPhase::reacting: return REACTING_HELP + sep + "Esc reject";
        case KeyPhase::typing: return TYPING_HELP + sep + "Esc reject";
        case KeyPhase::sent:
        case KeyPhase::line:
            // Enter sends the input box's line, or a second Enter now would
            // be the same press as the one that just sent it.
            help = std::string(phase == KeyPhase::sent ? LINE_SENT_HELP : SENDS_LINE_HELP) + sep +
                   "y/a/n answer" + sep + g.arrow_up + "/" + g.arrow_down + " to choose, then Enter" + sep +
                   "Esc reject";
            break;
        case KeyPhase::open:
            help = g.arrow_up + "/" + g.arrow_down + " navigate";
            for (const char* part : {ENTER_SELECT_HELP, "y/a/n quick keys", "Esc reject"}) help += sep + part;
            break;
    }
    if (expandable_) help += sep + "e expand";
    if (previews_overflow_) help += sep + "PgUp/PgDn scroll previews";
    return help;
}

// True only when the scroll view exists and its content is taller than the view, whose height the
// style sheet caps at ten cells.
bool ApprovalMenu::previews_overflow() const { return tool_info_ && tool_info_->max_scroll() > 0; }

bool ApprovalMenu::scroll_previews(const std::function<void(termui::ScrollView&)>& move) {
    // Returns false so the key is not consumed when there is nothing to scroll.
    if (!previews_overflow()) return false;
    move(*tool_info_);
    return true;
}

void ApprovalMenu::note_preview_size() {
    // Known after a layout: the hint names the keys only when there is
    // something to scroll.
    if (previews_overflow() == previews_overflow_ || !help_) return;
    previews_overflow_ = previews_overflow();
    help_->update(help_text());
}

void ApprovalMenu::fill_tool_info() {
    // filled_ keeps a second mount from adding the previews twice.
    if (filled_ || !tool_info_) return;
    filled_ = true;
    const bool several = requests_.size() > 1;
    for (size_t i = 0; i < requests_.size(); ++i) {
        const ActionRequest& r = requests_[i];
        if (several)
            tool_info_->mount(std::make_unique<Static>(std::vector<Line>{Line{
                {std::to_string(i + 1) + ". " + strip_dangerous_unicode(r.name), attrs(termui::kBold)}}}));
        // A description is made by whoever asked for the approval: it is
        // shown with its secrets masked like the arguments below it.
        if (r.description && !r.description->empty())
            tool_info_->mount(std::make_unique<Static>(std::vector<Line>{Line{{strip_dangerous_unicode(mask_secrets_in_text(*r.description)), attrs(termui::kDim)}}},
                                                       Props{.classes = "approval-description"}));
        // Prepared previews are moved out by index. Any request without one gets a fresh preview
        // from its renderer.
        auto [kind, data] = i < previews_.size() ? std::move(previews_[i]) : get_renderer(r.name).get_approval_widget(r.args);
        tool_info_->mount(make_approval_widget(kind, std::move(data), glyphs_));
    }
    // The entries were moved from, so they are dropped and never reused.
    previews_.clear();
}

std::string ApprovalMenu::option_label(int option) const {
    const bool several = requests_.size() > 1;
    const std::string count = std::to_string(requests_.size());
    switch (option) {
        case 0: return several ? "1. Approve all " + count + " (y)" : "1. Approve (y)";
        case 1: return "2. Auto-approve for this thread (a)";
        // Covers option 2 and any other value.
        default: return several ? "3. Reject all " + count + " (n)" : "3. Reject (n)";
    }
}

void ApprovalMenu::update_options() {
    // Before the lines exist (a decision behind the typing placeholder) only
    // the index changes.
    for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
        const bool on = i == selected_;
        // The selected line gets the cursor glyph and the others two spaces, and the
        // selected-style class is toggled to match.
        options_[i]->update((on ? glyphs().cursor + " " : std::string("  ")) + option_label(i));
        options_[i]->set_class(on, "approval-option-selected");
    }
}

std::vector<std::string> ApprovalMenu::option_texts() const {
    std::vector<std::string> out;
    for (const auto* o : options_) out.push_back(o->text());
    return out;
}

void ApprovalMenu::update_command() {
    // command_ exists only for a single minimal request, and rebuild re-runs its text lambda.
    if (command_ && command_->is_attached()) command_->rebuild();
    refresh(true);
}

void ApprovalMenu::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default(".approval-menu", StyleRules()
                                            .height(termui::kAuto)
                                            .margin({1, 0})
                                            .padding({0, 1})
                                            .background("$surface")
                                            .border(termui::BorderKind::Solid, "$warning"));
    sheet.add_default(".approval-menu .approval-title", StyleRules().bold().color("$warning"));
    sheet.add_default(".approval-menu .approval-info", StyleRules().color("$text-muted").margin({0, 0, 1, 0}));
    sheet.add_default(".approval-menu .approval-option", StyleRules().height(termui::cells(1)).padding({0, 1}));
    sheet.add_default(".approval-menu .approval-option-selected", StyleRules().background("$primary").bold());
    sheet.add_default(".approval-menu .approval-help", StyleRules().color("$text-muted").italic());
    sheet.add_default(".approval-menu .approval-command",
                      StyleRules().color("$warning").padding({0, 1}).margin({0, 0, 1, 0}));
    sheet.add_default(".approval-menu .approval-separator", StyleRules().height(termui::cells(1)).color("$warning"));
    // This ten-cell cap is what makes previews_overflow true for long previews.
    sheet.add_default(".approval-menu .tool-info-scroll", StyleRules().height(termui::kAuto).max_height(termui::cells(10)));
    sheet.add_default(".approval-menu .approval-options-container",
                      StyleRules().height(termui::kAuto).background("$surface-darken-1").padding({0, 1}));
    sheet.add_default(".approval-menu .approval-description", StyleRules().height(termui::kAuto).color("$text-muted"));
    // A short window keeps its rows for what is asked and the options.
    sheet.add_default(".-short .approval-menu", StyleRules().margin({0, 0}));
    sheet.add_default(".-short .approval-menu .approval-command", StyleRules().margin({0, 0}));
}

void ApprovalMenu::on_mount() {
    termui::Vertical::on_mount();
    // The reaction time counts from this frame, also after a placeholder.
    keys_.drawn_from(app()->frame() + 1, *app());
    if (&glyphs() == &ASCII_GLYPHS)
        set_styles(StyleRules().border(termui::BorderKind::Ascii, "$warning"));
    // fill_tool_info runs before the focus pass below, so the previews it mounts are covered by
    // that pass too.
    fill_tool_info();
    // Only the menu takes keys: its previews and lines never take the focus.
    std::function<void(termui::Widget&)> no_focus = [&](termui::Widget& w) {
        for (auto& child : w.children()) {
            child->set_can_focus(false);
            no_focus(*child);
        }
    };
    no_focus(*this);
    update_options();
    focus();
    sync_help();
    // Overflow is known only after a layout, so the check waits for the next refresh.
    call_after_refresh([this] { note_preview_size(); });
}

void ApprovalMenu::arrange_children(const termui::Rect& content, const termui::Rect& clip) {
    termui::Vertical::arrange_children(content, clip);
    // A new width may make the previews fit, or no longer fit.
    if (previews_overflow() != previews_overflow_) call_after_refresh([this] { note_preview_size(); });
}

void ApprovalMenu::render(termui::Canvas& canvas) {
    termui::Vertical::render(canvas);
    // Drawing is recorded only after the base render, so keys_ knows the prompt has been drawn.
    keys_.note_drawn(*app());
}

void ApprovalMenu::on_blur() {
    // Keys reach the menu until a decision is made.
    if (decided_) return;
    // The refocus waits for a refresh and then gives up if a decision was made, the menu was
    // detached or it already has the focus again.
    call_after_refresh([this] {
        if (decided_ || !is_attached() || has_focus()) return;
        // Another prompt waiting for the user keeps the focus it took: two
        // prompts taking it back from each other would never stop.
        for (termui::Widget* w = app()->focused(); w; w = w->parent())
            if (w != this && (w->is_a("ApprovalMenu") || w->is_a("AskUserMenu"))) return;
        focus();
    });
}

KeyRole ApprovalMenu::role_of(const termui::Key& key) const {
    // Keys with any modifier, or whose character is not exactly one byte, play no role here.
    if (key.modifiers != 0 || key.character.size() != 1) return KeyRole::none;
    const char c = key.character[0];
    if (c == 'j' || c == 'k') return KeyRole::move;
    // Auto-approve answers every later command of the thread too.
    if (c == 'a' || c == '2') return KeyRole::lasting;
    // 'e' counts as a command only when there is something to expand.
    if (std::string_view("1y3n").find(c) != std::string_view::npos || (c == 'e' && expandable_))
        return KeyRole::command;
    return KeyRole::none;
}

bool ApprovalMenu::key_for_menu(const termui::Key& key) {
    if (decided_) return false;
    // True when the gate routes the key to the prompt.
    return keys_.route(key, role_of(key), app()) == KeyRoute::prompt;
}

void ApprovalMenu::act_on(const termui::Key& key) {
    if (decided_) return;
    // The menu's own bindings, as for a key just pressed.
    run_bindings(key, false);
}

bool ApprovalMenu::on_key(const termui::Key& key) {
    if (decided_) return false;
    // Taken by the gate, or on to the menu's bindings.
    return !key_for_menu(key);
}

void ApprovalMenu::sync_help() {
    if (help_) help_->update(help_text());
}

void ApprovalMenu::action_move_up() {
    keys_.release();
    // Adding 2 modulo 3 moves up with wrap-around, so 0 becomes 2 and 1 becomes 0.
    selected_ = (selected_ + 2) % 3;
    update_options();
}

void ApprovalMenu::action_move_down() {
    keys_.release();
    selected_ = (selected_ + 1) % 3;
    update_options();
}

void ApprovalMenu::action_select() {
    // An Enter press is dropped when keys_ reports Enter held while the menu answers the current
    // input. Any other Enter decides the highlighted option.
    if (keys_.enter_held(app()) && answers_current_input()) return;
    decide(selected_);
}

void ApprovalMenu::action_select_approve() {
    // The selection moves even if decide then declines because the menu does not answer the
    // current input.
    selected_ = 0;
    update_options();
    decide(0);
}

void ApprovalMenu::action_select_auto() {
    selected_ = 1;
    update_options();
    decide(1);
}

void ApprovalMenu::action_select_reject() {
    selected_ = 2;
    update_options();
    decide(2);
}

void ApprovalMenu::action_toggle_expand() {
    if (!expandable_) return;
    command_expanded_ = !command_expanded_;
    update_command();
}

bool ApprovalMenu::answers_current_input() const { return keys_.answers_current(app()); }

void ApprovalMenu::decide(int option) {
    // Keys that do not answer the current input are ignored. decided_ is then set before anything
    // else, so later keys and blur refocusing stop.
    if (!answers_current_input()) return;
    // For example, option 1 yields {"type":"auto_approve_all"}.
    Value record{{"type", kDecisionTypes[option]}};
    decided_ = true;
    keys_.drop_lone_key();
    // The future is resolved at most once, while Decided is posted on every decision.
    if (future_ && !future_->done()) future_->resolve(record);
    post<Decided>(std::move(record));
}

std::string ApprovalMenu::text() const {
    std::string out;
    // Depth-first over visible children: markdown views give their source, Static widgets their
    // text, and other widgets are descended into. Each piece ends with a newline, and the last
    // newline is removed.
    std::function<void(const termui::Widget&)> walk = [&](const termui::Widget& w) {
        for (const auto& child : w.children()) {
            if (!child->visible()) continue;
            if (auto* md = dynamic_cast<const termui::MarkdownView*>(child.get())) out += md->markdown() + "\n";
            else if (auto* s = dynamic_cast<const Static*>(child.get())) out += s->text() + "\n";
            else walk(*child);
        }
    };
    walk(*this);
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace vxdiag::agent
