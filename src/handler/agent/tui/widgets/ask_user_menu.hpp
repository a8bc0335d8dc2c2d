#pragma once
// The question menu: the model's `ask_user` questions shown inline in the
// transcript, all at once. Text questions take a typed answer; multiple-choice
// questions offer their choices plus "Other (type your answer)" with an input
// of its own. Enter confirms a question and moves on; once every question is
// confirmed and every required one has a non-blank answer the menu resolves
// its future with the answers (or, on Esc, as cancelled) and posts `Answered`
// or `Cancelled` for the application, which removes it. Submitting and
// cancelling happen at most once between them.
//
//   auto* menu = parent->mount(std::make_unique<AskUserMenu>(questions, nullptr, Widget::Props{.id = id}));
//   menu->set_future(future);
//   menu->focus_active();
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/termui/markdown_view.hpp"
#include "common/termui/text_area.hpp"
#include "common/termui/widgets.hpp"
#include "common/termui/worker.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/tools/ask_user.hpp"

namespace vxdiag::agent {

inline constexpr const char* ASK_USER_OTHER_LABEL = "Other (type your answer)";
inline constexpr const char* ASK_USER_INPUT_PLACEHOLDER = "Type your answer...";

using AskUserFuture = termui::OnceFuture<AskUserWidgetResult>;

// An input line of a question (the text answer or the "Other" answer). It
// keeps the focus inside its menu like every other part of the menu.
class AskUserInput : public termui::Input {
    TERMUI_WIDGET_TYPE(AskUserInput, Input)

public:
    explicit AskUserInput(Props props = {});

protected:
    bool allow_blur(termui::Widget* next) override;
};

// One choice line: the cursor glyph and a blank when selected, two blanks
// otherwise, then the label as plain text.
class AskUserChoiceLine : public termui::Static {
    TERMUI_WIDGET_TYPE(AskUserChoiceLine, Static)

public:
    AskUserChoiceLine(std::string label, size_t index, std::string cursor, Props props = {});
    const std::string& label() const { return label_; }
    size_t index() const { return index_; }
    bool selected() const { return selected_; }
    void set_selected(bool selected);

private:
    std::string label_;
    size_t index_;
    std::string cursor_;
    bool selected_ = false;
};

class AskUserQuestionWidget : public termui::Vertical {
    TERMUI_WIDGET_TYPE(AskUserQuestionWidget, Vertical)

public:
    AskUserQuestionWidget(Question question, size_t index, const Glyphs& glyphs, Props props = {});

    const Question& question() const { return question_; }
    size_t index() const { return index_; }
    bool is_multiple_choice() const { return question_.is_multiple_choice(); }
    // Shows choice lines (a multiple-choice question with at least one choice).
    bool has_choices() const { return !choice_lines_.empty(); }
    bool is_required() const { return question_.is_required(); }

    // The answer as it stands: the text input's value, the "Other" input's
    // value when "Other" is selected, else the selected choice's value.
    std::string answer() const;
    // The line selected among the choices; the last one is "Other".
    size_t selected_index() const { return selected_; }
    bool other_selected() const { return other_selected_; }
    // The text input (text questions) or the "Other" input.
    AskUserInput* text_input() const { return text_input_; }
    AskUserInput* other_input() const { return other_input_; }
    const std::vector<AskUserChoiceLine*>& choice_lines() const { return choice_lines_; }

    // Styles it as the active question or as one of the others.
    void set_active(bool active);
    // Focuses what takes this question's keys: its input, or the widget
    // itself while a choice is selected.
    bool focus_target();

    // The keys of a multiple-choice question (false: not one).
    bool move_down();
    bool move_up();
    bool choose();

    // Asks the menu to confirm this question (Enter on a real choice).
    struct ConfirmRequested : termui::Message {
        explicit ConfirmRequested(size_t i) : index(i) {}
        size_t index;
    };

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    bool allow_blur(termui::Widget* next) override;

private:
    void select(size_t line);

    Question question_;
    size_t index_;
    std::vector<AskUserChoiceLine*> choice_lines_;  // the choices, then "Other"
    size_t selected_ = 0;
    bool other_selected_ = false;
    AskUserInput* text_input_ = nullptr;
    AskUserInput* other_input_ = nullptr;
};

class AskUserMenu : public termui::Vertical {
    TERMUI_WIDGET_TYPE(AskUserMenu, Vertical)

public:
    // Posted once, when every required question has an answer.
    struct Answered : termui::Message {
        explicit Answered(std::vector<std::string> a) : answers(std::move(a)) {}
        std::vector<std::string> answers;
    };
    // Posted once, when the user cancelled.
    struct Cancelled : termui::Message {};

    // The id is "ask-user-menu" unless `props` names one. The glyph set of
    // the charset rule when none is given; the ASCII set draws an ASCII
    // border.
    explicit AskUserMenu(std::vector<Question> questions, const Glyphs* glyphs = nullptr, Props props = {});

    void set_future(AskUserFuture future) { future_ = std::move(future); }
    // Focuses the active question's input again.
    void focus_active();
    void action_next_question();
    void action_previous_question();
    void action_cancel();

    size_t active_index() const { return active_; }
    bool submitted() const { return submitted_; }
    bool confirmed(size_t i) const { return confirmed_.at(i); }
    // The answers stored at confirmation (or read at submission).
    const std::vector<std::string>& answers() const { return answers_; }
    const std::vector<AskUserQuestionWidget*>& question_widgets() const { return widgets_; }

    // Whether focus may leave the menu's widgets for `next`: only once the
    // menu is answered or cancelled.
    bool allows_focus_to(const termui::Widget* next) const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    bool allow_blur(termui::Widget* next) override { return allows_focus_to(next); }

private:
    void set_active(size_t index);
    void confirm(size_t index);
    void submit();
    static bool blank(const std::string& text);

    std::vector<Question> questions_;
    std::vector<std::string> answers_;
    std::vector<bool> confirmed_;
    size_t active_ = 0;
    bool submitted_ = false;
    std::optional<AskUserFuture> future_;
    std::vector<AskUserQuestionWidget*> widgets_;
};

}  // namespace vxdiag::agent
