/*
 * Implements the inline question menu: each question widget shows its text with hidden Unicode
 * stripped, a warning when any was found, and either a scrolling choice list with a hidden "Other"
 * input or a plain answer input. Question widgets report selection changes and confirm requests as
 * messages, which the menu catches to refresh its help line and to store answers. The menu moves
 * the active question forward as questions are confirmed, then submits once every required answer
 * is non-blank, or cancels on Esc; either way it resolves its future once and posts a message.
 * Keys and pastes pass the PromptKeys gate first, and focus stays inside the menu until it is
 * submitted.
 */
#include "handler/agent/tui/widgets/ask_user_menu.hpp"

#include <algorithm>

#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace vxdiag::agent {

using termui::BorderKind;
using termui::StyleRules;

namespace {

// Walks from `w` itself up through its parents and returns the nearest AskUserMenu, or null when
// `w` sits in none.
const AskUserMenu* menu_of(const termui::Widget* w) {
    for (; w; w = w->parent())
        if (auto* menu = dynamic_cast<const AskUserMenu*>(w)) return menu;
    return nullptr;
}

// Same walk as menu_of, for the nearest enclosing question widget.
AskUserQuestionWidget* question_of(termui::Widget* w) {
    for (; w; w = w->parent())
        if (auto* q = dynamic_cast<AskUserQuestionWidget*>(w)) return q;
    return nullptr;
}

// Focus may leave `self` unless it sits in a menu that refuses `next`; both AskUserInput and
// AskUserQuestionWidget use this for allow_blur.
bool keeps_focus(const termui::Widget* self, const termui::Widget* next) {
    const AskUserMenu* menu = menu_of(self);
    return menu && !menu->allows_focus_to(next);
}

// What the terminal shows of model text: hidden and direction-changing
// characters removed (they are reported under the question).
std::string shown(const std::string& text, std::vector<UnicodeIssue>& issues) {
    // Clean text comes back unchanged. Otherwise the issues are appended to `issues`, which the
    // constructor shares across the question and all its choices, so one warning line covers them
    // all.
    auto found = detect_dangerous_unicode(text);
    if (found.empty()) return text;
    issues.insert(issues.end(), found.begin(), found.end());
    return strip_dangerous_unicode(text);
}

}  // namespace

// Starts empty, with the shared placeholder.
AskUserInput::AskUserInput(Props props) : termui::Input({}, ASK_USER_INPUT_PLACEHOLDER, std::move(props)) {}

bool AskUserInput::allow_blur(termui::Widget* next) { return !keeps_focus(this, next); }

bool AskUserInput::handle_paste(const std::string& text) {
    // The menu's gate says whether a paste may be an answer now; otherwise
    // it goes on to the application, which puts it in the chat's input box.
    for (termui::Widget* w = parent(); w; w = w->parent())
        if (auto* menu = dynamic_cast<AskUserMenu*>(w))
            if (!menu->paste_to_answer()) return false;
    // Reached when no enclosing menu refused the paste.
    return termui::Input::handle_paste(text);
}

AskUserChoiceList::AskUserChoiceList(std::vector<std::string> labels, std::string cursor, Props props)
    : termui::Widget(std::move(props)), labels_(std::move(labels)), cursor_(std::move(cursor)) {
    add_class("ask-user-choices");
    on<termui::MouseScroll>([this](termui::MouseScroll& m) {
        // The largest first line that still fills the window: 15 labels in 10 rows give 5.
        const size_t most = labels_.size() > static_cast<size_t>(rows_) ? labels_.size() - rows_ : 0;
        // Example: top_ 4 scrolled by 3 gives 7, clamped to 5.
        const long to = std::clamp<long>(static_cast<long>(top_) + m.lines, 0, static_cast<long>(most));
        if (static_cast<size_t>(to) == top_) return;  // at its end: the transcript scrolls
        top_ = static_cast<size_t>(to);
        // Stopping the message keeps the wheel on the list while it can still move.
        m.stop();
        refresh();
    });
}

void AskUserChoiceList::default_styles(termui::StyleSheet& sheet) const {
    termui::Widget::default_styles(sheet);
    sheet.add_default(".ask-user-choices", StyleRules().height(termui::kAuto).padding({0, 1}));
}

// One row per label, capped at MAX_ROWS: 4 choices plus "Other" ask for 5 rows, 25 labels for 10.
int AskUserChoiceList::content_height(int) {
    return static_cast<int>(std::min<size_t>(labels_.size(), MAX_ROWS));
}

std::string AskUserChoiceList::line_text(size_t i) const {
    // The selected line starts with the cursor glyph and a blank, every other line with two
    // blanks, so the labels stay aligned.
    return (i == selected_ ? cursor_ + " " : std::string("  ")) + labels_[i];
}

// Moves top_ the least amount that puts selected_ inside the window: with 10 rows, top_ 0 and
// selected_ 12, top_ becomes 3. A height of 0 counts as 1 row.
void AskUserChoiceList::follow() {
    const size_t rows = static_cast<size_t>(std::max(1, rows_));
    if (selected_ < top_) top_ = selected_;
    else if (selected_ >= top_ + rows) top_ = selected_ - rows + 1;
}

// An empty list ignores the call; a line past the end selects the last one ("Other").
void AskUserChoiceList::set_selected(size_t line) {
    if (labels_.empty()) return;
    selected_ = std::min(line, labels_.size() - 1);
    follow();
    follow_ = true;  // again at the next frame, at its height
    refresh();
}

// Uses the height from the last frame, so before the first frame it shows up to MAX_ROWS lines.
std::vector<std::string> AskUserChoiceList::shown_lines() const {
    std::vector<std::string> out;
    for (size_t i = top_; i < labels_.size() && i < top_ + static_cast<size_t>(std::max(1, rows_)); ++i)
        out.push_back(line_text(i));
    return out;
}

void AskUserChoiceList::render(termui::Canvas& canvas) {
    const int height = canvas.height(), width = canvas.width();
    if (height <= 0 || width <= 0) return;
    // Kept so that follow, the wheel handler and shown_lines work with this frame's height.
    rows_ = height;
    // The wheel may have moved the window away from the selection; a move
    // of the selection brings it back.
    if (follow_) follow();
    follow_ = false;
    const size_t count = labels_.size();
    // The window never runs past the end, for example after the height grew.
    top_ = std::min(top_, count > static_cast<size_t>(height) ? count - height : 0);
    // The scrollbar appears only when not every label fits, and it takes the last column from the
    // text.
    const bool bar = count > static_cast<size_t>(height);
    const int text_width = width - (bar ? 1 : 0);
    for (int y = 0; y < height && top_ + y < count; ++y) {
        // Labels are plain text, never markup; a long one is cut.
        canvas.put(0, y, termui::truncate(termui::Line{{line_text(top_ + y), {}}},
                                          static_cast<size_t>(std::max(0, text_width))));
    }
    if (bar) {
        const termui::Color track = canvas.color("scrollbar-background"), thumb = canvas.color("scrollbar");
        const size_t most = count - height;
        // The thumb's size is the visible share of the rows, at least one row: 10 rows over 25
        // labels give 4.
        const int size = std::max(1, static_cast<int>(static_cast<size_t>(height) * height / count));
        // Maps top_ from 0..most onto 0..height-size, rounded to the nearest row: top_ 15 with
        // most 15 and size 4 gives (90+7)/15 = 6, so the thumb fills rows 6 to 9. most is non-zero
        // here because the bar implies more labels than rows.
        const int pos = static_cast<int>((top_ * static_cast<size_t>(height - size) + most / 2) / most);
        for (int y = 0; y < height; ++y) canvas.fill(text_width, y, 1, 1, y >= pos && y < pos + size ? thumb : track);
    }
}

AskUserQuestionWidget::AskUserQuestionWidget(Question question, size_t index, const Glyphs& glyphs, Props props)
    : termui::Vertical(std::move(props)), question_(std::move(question)), index_(index) {
    add_class("ask-user-question ask-user-question-inactive");
    set_can_focus(true);

    std::vector<UnicodeIssue> issues;
    // Numbered from 1 in bold Markdown, with the model's text stripped of dangerous characters.
    std::string text = "**" + std::to_string(index_ + 1) + ".** " + shown(question_.question, issues);
    if (question_.is_required()) text += " *(required)*";
    auto* md = mount(std::make_unique<termui::MarkdownView>(std::move(text), Props{.classes = "ask-user-question-text"}));
    // Compared by address: only the shared ASCII glyph set switches the Markdown view to ASCII
    // glyphs.
    if (&glyphs == &ASCII_GLYPHS) md->set_glyphs(termui::MarkdownGlyphs::ascii());

    // A multiple-choice question with no choices falls back to a text input, so a question has
    // either choices_ or text_input_, never both.
    const bool choices = question_.is_multiple_choice() && question_.choices && !question_.choices->empty();
    std::vector<std::string> labels;
    if (choices)
        for (const auto& c : *question_.choices) labels.push_back(shown(c.value, issues));
    if (!issues.empty())
        mount(std::make_unique<termui::Static>(glyphs.warning + "  Hidden Unicode detected: " + summarize_issues(issues),
                                               Props{.classes = "ask-user-unicode-warning"}));

    if (choices) {
        // "Other" is always the last label, so its index is count()-1. Its input stays hidden
        // until that line is selected.
        labels.emplace_back(ASK_USER_OTHER_LABEL);
        choices_ = mount(std::make_unique<AskUserChoiceList>(std::move(labels), glyphs.cursor));
        other_input_ = mount(std::make_unique<AskUserInput>(Props{.classes = "ask-user-other-input"}));
        other_input_->set_visible(false);
    } else {
        text_input_ = mount(std::make_unique<AskUserInput>(Props{.classes = "ask-user-text-input"}));
    }

    // The handlers return the move's result, which is false on a question without choices.
    const termui::BindingOptions hidden{.show = false};
    bind("up,k", [this] { return move_up(); }, hidden);
    bind("down,j", [this] { return move_down(); }, hidden);
    bind("enter", [this] { return choose(); }, hidden);
    bind("pageup", [this] { return move_page(-1); }, hidden);
    bind("pagedown", [this] { return move_page(1); }, hidden);
    bind("home", [this] { return move_to_end(false); }, hidden);
    bind("end", [this] { return move_to_end(true); }, hidden);
}

void AskUserQuestionWidget::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default(".ask-user-question", StyleRules().height(termui::kAuto).margin({0, 0, 1, 0}));
    sheet.add_default(".ask-user-question-active",
                      StyleRules().border_left(BorderKind::Thick, "$success").padding({0, 0, 0, 1}));
    sheet.add_default(".ask-user-question-inactive", StyleRules().opacity(0.5).padding({0, 0, 0, 2}));
    sheet.add_default(".ask-user-question-text", StyleRules().height(termui::kAuto).margin({0, 0, 0, 2}));
    sheet.add_default(".ask-user-unicode-warning", StyleRules().height(termui::kAuto).margin({0, 0, 0, 2}).color("$warning"));
    sheet.add_default(".ask-user-text-input", StyleRules().margin({1, 1, 0, 1}));
    sheet.add_default(".ask-user-other-input", StyleRules().margin({1, 1, 0, 1}));
}

bool AskUserQuestionWidget::allow_blur(termui::Widget* next) { return !keeps_focus(this, next); }

// Without "Other", selected_ indexes question_.choices directly, because the labels follow the
// choices in order.
std::string AskUserQuestionWidget::answer() const {
    if (text_input_) return text_input_->value();
    if (other_selected_) return other_input_->value();
    return question_.choices->at(selected_).value;
}

void AskUserQuestionWidget::set_active(bool active) {
    set_class(active, "ask-user-question-active");
    set_class(!active, "ask-user-question-inactive");
}

termui::Widget* AskUserQuestionWidget::answer_rows() const {
    if (text_input_) return text_input_;
    if (other_selected_) return other_input_;
    return choices_;
}

bool AskUserQuestionWidget::focus_target() {
    if (text_input_) return text_input_->focus();
    if (other_selected_) return other_input_->focus();
    return focus();
}

// Keeps selected_, the list's selection and other_selected_ in step, and posts SelectionChanged so
// the menu can redo its help line.
void AskUserQuestionWidget::select(size_t line) {
    selected_ = line;
    choices_->set_selected(line);
    other_selected_ = line + 1 == choices_->count();
    post<SelectionChanged>();
    if (other_selected_) {
        other_input_->set_visible(true);
        other_input_->focus();
    } else if (other_input_->visible()) {
        // The question takes the keys back before its input goes.
        focus();
        other_input_->set_visible(false);
    }
    // The transcript around the menu keeps the selected line in view too.
    for (termui::Widget* w = parent(); w; w = w->parent())
        if (auto* view = dynamic_cast<termui::ScrollView*>(w)) {
            // Scrolls only the nearest enclosing ScrollView.
            view->scroll_to_widget(other_selected_ ? static_cast<termui::Widget*>(other_input_) : choices_);
            break;
        }
}

bool AskUserQuestionWidget::move_down() {
    if (!has_choices()) return false;
    if (selected_ + 1 < choices_->count()) select(selected_ + 1);
    return true;
}

bool AskUserQuestionWidget::move_up() {
    if (!has_choices()) return false;
    if (selected_ > 0) select(selected_ - 1);
    return true;
}

bool AskUserQuestionWidget::move_page(int pages) {
    if (!has_choices()) return false;
    const size_t step = static_cast<size_t>(AskUserChoiceList::MAX_ROWS - 1);
    const size_t last = choices_->count() - 1;
    const size_t to = pages < 0 ? (selected_ > step ? selected_ - step : 0) : std::min(selected_ + step, last);
    if (to != selected_) select(to);
    return true;
}

bool AskUserQuestionWidget::move_to_end(bool last) {
    if (!has_choices()) return false;
    const size_t to = last ? choices_->count() - 1 : 0;
    if (to != selected_) select(to);
    return true;
}

bool AskUserQuestionWidget::choose() {
    if (!has_choices()) return false;
    // On "Other" this opens its input; on a choice it settles the answer.
    select(selected_);
    // On "Other", confirmation comes instead from the Submitted message of its input.
    if (!other_selected_) post<ConfirmRequested>(index_);
    return true;
}

AskUserMenu::AskUserMenu(std::vector<Question> questions, const Glyphs* glyphs, Props props)
    : termui::Vertical([&] {
          if (props.id.empty()) props.id = "ask-user-menu";
          return std::move(props);
      }()),
      questions_(std::move(questions)),
      answers_(questions_.size()),
      confirmed_(questions_.size(), false) {
    const Glyphs& g = glyphs ? *glyphs : get_glyphs();
    add_class("ask-user-menu");
    set_can_focus(true);
    // Terminals in ASCII mode may not draw box or block characters.
    if (&g == &ASCII_GLYPHS) add_class("-ascii");

    const size_t n = questions_.size();
    mount(std::make_unique<termui::Static>(g.cursor + " Agent has " + std::to_string(n) +
                                               (n == 1 ? " Question" : " Questions") + " for you",
                                           Props{.classes = "ask-user-title"}));
    auto* list = mount(std::make_unique<termui::Vertical>(Props{.classes = "ask-user-questions"}));
    for (size_t i = 0; i < n; ++i)
        widgets_.push_back(list->mount(std::make_unique<AskUserQuestionWidget>(questions_[i], i, g)));
    sep_ = " " + g.bullet + " ";
    // The Tab hint shows only when there is more than one question.
    tab_help_ = n > 1 ? sep_ + "Tab/Shift+Tab switch question" : "";
    select_help_ = g.arrow_up + "/" + g.arrow_down;
    help_ = mount(std::make_unique<termui::Static>(std::string(), Props{.classes = "ask-user-help"}));

    const termui::BindingOptions hidden{.show = false};
    bind("tab", [this] { action_next_question(); }, {.priority = true, .show = false});
    // The application's Shift+Tab asks for the previous question while a menu
    // is pending; the menu's own binding does the same where it gets the key.
    bind("shift+tab", [this] { action_previous_question(); }, hidden);
    bind("escape", [this] { action_cancel(); }, hidden);

    // j and k, once the gate has seen them stand alone.
    keys_.on_lone_key([this](const termui::Key& key) {
        // Ignored after submission, and when the menu has no questions.
        if (submitted_ || active_ >= widgets_.size()) return;
        if (key.character == "j") widgets_[active_]->move_down();
        else if (key.character == "k") widgets_[active_]->move_up();
    });
    // Every change of the gate's phase rewrites the help line.
    keys_.on_phase([this] { sync_help(); });
    on<AskUserQuestionWidget::ConfirmRequested>([this](AskUserQuestionWidget::ConfirmRequested& m) {
        m.stop();
        confirm(m.index);
    });
    // A line selected, or an answer typed: the help line says what Enter does now.
    on<AskUserQuestionWidget::SelectionChanged>([this](AskUserQuestionWidget::SelectionChanged& m) {
        m.stop();
        sync_help();
    });
    // An edit can turn a required answer from blank to non-blank, which changes what Enter does.
    // The message is not stopped, so it keeps propagating.
    on<termui::Input::Changed>([this](termui::Input::Changed& m) {
        AskUserQuestionWidget* q = question_of(m.sender());
        if (q && q->is_inside(this)) sync_help();
    });
    on<termui::Input::Submitted>([this](termui::Input::Submitted& m) {
        AskUserQuestionWidget* q = question_of(m.sender());
        if (!q || !q->is_inside(this)) return;
        m.stop();
        // Enter on a blank required answer does nothing.
        if (!q->is_required() || !blank(q->answer())) confirm(q->index());
    });
}

void AskUserMenu::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default(".ask-user-menu", StyleRules()
                                            .height(termui::kAuto)
                                            .margin({1, 0})
                                            .padding({0, 1})
                                            .background("$surface")
                                            .border(BorderKind::Solid, "$success"));
    sheet.add_default(".ask-user-menu .ask-user-title", StyleRules().bold().color("$success").margin({0, 0, 1, 0}));
    sheet.add_default(".ask-user-menu.-ascii", StyleRules().border(BorderKind::Ascii, "$success"));
    sheet.add_default(".ask-user-menu.-ascii .ask-user-question-active",
                      StyleRules().border_left(BorderKind::Ascii, "$success"));
    // The last question's margin is the empty line above it.
    sheet.add_default(".ask-user-menu .ask-user-help", StyleRules().italic().color("$text-muted"));
    sheet.add_default(".ask-user-menu .ask-user-questions", StyleRules().height(termui::kAuto).padding({0, 1}));
    // A short window keeps its rows for the question and its choices.
    sheet.add_default(".-short .ask-user-menu", StyleRules().margin({0, 0}));
    sheet.add_default(".-short .ask-user-menu .ask-user-title", StyleRules().margin({0, 0}));
}

void AskUserMenu::on_mount() {
    // Keys read before this frame never answer; the reaction time counts from it.
    keys_.drawn_from(app()->frame() + 1, *app());
    // The first question is the active one. It takes the focus now, not
    // only when the application gives it after the next refresh: keys read
    // before the menu is drawn then pass its gate instead of the chat's
    // input.
    for (size_t i = 0; i < widgets_.size(); ++i) widgets_[i]->set_active(i == active_);
    focus_active();
    sync_help();
}

void AskUserMenu::render(termui::Canvas& canvas) {
    termui::Vertical::render(canvas);
    keys_.note_drawn(*app());
}

// An answer line with focus makes the key an answer, and an unmodified j or k a move. A true
// result keeps the key from the menu's own bindings whenever the gate routes it anywhere but to
// the prompt.
bool AskUserMenu::on_key_capture(const termui::Key& key) {
    if (submitted_) return false;
    const termui::Widget* focused = app() ? app()->focused() : nullptr;
    KeyRole role = KeyRole::none;
    if (dynamic_cast<const AskUserInput*>(focused)) role = KeyRole::answer;
    else if (key.modifiers == 0 && (key.character == "j" || key.character == "k")) role = KeyRole::move;
    return keys_.route(key, role, app()) != KeyRoute::prompt;
}

bool AskUserMenu::paste_to_answer() {
    if (submitted_) return false;
    return keys_.route_paste(KeyRole::answer, app()) == KeyRoute::prompt;
}

// Only an answer line can need typing; the choice list never does.
bool AskUserMenu::needs_typed_answer() const {
    if (active_ >= widgets_.size()) return false;
    const AskUserQuestionWidget* q = widgets_[active_];
    const auto* line = dynamic_cast<const AskUserInput*>(q->answer_rows());
    return line && q->is_required() && blank(line->value());
}

void AskUserMenu::sync_help() {
    if (!help_) return;
    // What the next key does at this moment.
    std::string help;
    const KeyPhase phase = keys_.phase(app());
    switch (phase) {
        case KeyPhase::reacting: help = REACTING_HELP + sep_ + "Esc to cancel"; break;
        case KeyPhase::typing: help = TYPING_HELP + sep_ + "Esc to cancel"; break;
        case KeyPhase::sent:
        case KeyPhase::line:
            // Enter sends the input box's line, or a second Enter now would
            // be the same press as the one that just sent it.
            help = std::string(phase == KeyPhase::sent ? LINE_SENT_HELP : SENDS_LINE_HELP) + sep_ +
                   select_help_ + " or your answer, then Enter" + tab_help_ + sep_ + "Esc to cancel";
            break;
        case KeyPhase::open:
            help = select_help_ + " Select" + sep_ + (needs_typed_answer() ? TYPE_ANSWER_HELP : ENTER_CONTINUE_HELP) +
                   tab_help_ + sep_ + "Esc to cancel";
            break;
    }
    // Updating only on a change avoids a refresh for every key.
    if (help == shown_help_) return;
    shown_help_ = help;
    help_->update(help);
}

std::pair<termui::Widget*, termui::Widget*> AskUserMenu::core_rows() const {
    // No questions means no core rows.
    if (active_ >= widgets_.size()) return {nullptr, nullptr};
    AskUserQuestionWidget* q = widgets_[active_];
    return {q, q->answer_rows()};
}

bool AskUserMenu::allows_focus_to(const termui::Widget* next) const {
    // Before submission, focus may move only to widgets inside this menu; a null target is
    // refused.
    return submitted_ || (next && next->is_inside(this));
}

// Text made only of leading whitespace counts as blank.
bool AskUserMenu::blank(std::string_view text) { return unicode_lstrip(text).empty(); }

void AskUserMenu::set_active(size_t index) {
    if (index >= widgets_.size()) return;
    // A key the gate holds was meant for the question being left.
    keys_.release();  // a move to another question
    active_ = index;
    for (size_t i = 0; i < widgets_.size(); ++i) widgets_[i]->set_active(i == index);
    widgets_[index]->focus_target();
    sync_help();
}

void AskUserMenu::focus_active() {
    if (active_ < widgets_.size()) widgets_[active_]->focus_target();
}

void AskUserMenu::action_next_question() {
    if (submitted_) return;
    if (active_ + 1 < widgets_.size()) set_active(active_ + 1);
}

void AskUserMenu::action_previous_question() {
    if (submitted_) return;
    if (active_ > 0) set_active(active_ - 1);
}

// Stores the answer and moves to the first unconfirmed question after `index`; earlier questions
// are not checked here. With three questions, confirming 0 activates 1, and confirming 2 goes on
// to the final check.
void AskUserMenu::confirm(size_t index) {
    if (submitted_ || index >= widgets_.size()) return;
    answers_[index] = widgets_[index]->answer();
    confirmed_[index] = true;
    for (size_t j = index + 1; j < widgets_.size(); ++j)
        if (!confirmed_[j]) return set_active(j);
    // Re-reads every answer, so edits made after a question was confirmed still count.
    for (size_t k = 0; k < widgets_.size(); ++k) answers_[k] = widgets_[k]->answer();
    for (size_t k = 0; k < widgets_.size(); ++k)
        if (widgets_[k]->is_required() && blank(answers_[k])) {
            // The first required question left blank is unconfirmed and becomes active again, so
            // nothing is submitted.
            confirmed_[k] = false;
            return set_active(k);
        }
    submit();
}

void AskUserMenu::submit() {
    if (submitted_) return;
    // Set first, so repeated calls and a later cancel do nothing.
    submitted_ = true;
    // A j or k still held by the gate must not act on a finished menu.
    keys_.drop_lone_key();
    // The future resolves only if it is set and not already done, while Answered is posted either
    // way.
    if (future_ && !future_->done()) future_->resolve(AskUserAnswered{answers_});
    post<Answered>(answers_);
}

void AskUserMenu::action_cancel() {
    if (submitted_) return;
    // Esc read before the menu showed does not cancel it.
    if (app() && !answers_input(app()->input_frame())) return;
    submitted_ = true;
    keys_.drop_lone_key();
    if (future_ && !future_->done()) future_->resolve(AskUserCancelled{});
    post<Cancelled>();
}

}  // namespace vxdiag::agent
