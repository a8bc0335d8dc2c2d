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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/termui/markdown_view.hpp"
#include "common/termui/text_area.hpp"
#include "common/termui/widgets.hpp"
#include "common/termui/worker.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/tui/widgets/prompt_keys.hpp"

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
    bool handle_paste(const std::string& text) override;
};

// The choice lines of a question, drawn as a window of at most
// MAX_ROWS rows over them: only the rows that show are drawn, and the window
// follows the selected line. Each line is the cursor glyph and a blank when
// selected, two blanks otherwise, then the label as plain text.
class AskUserChoiceList : public termui::Widget {
    TERMUI_WIDGET_TYPE(AskUserChoiceList, Widget)

public:
    static constexpr int MAX_ROWS = 10;

    AskUserChoiceList(std::vector<std::string> labels, std::string cursor, Props props = {});
    size_t count() const { return labels_.size(); }
    const std::string& label(size_t i) const { return labels_.at(i); }
    size_t selected() const { return selected_; }
    // Selects a line and brings it into the window.
    void set_selected(size_t line);
    // The first line shown (from the last frame, or as moved since).
    size_t first_shown() const { return top_; }
    // The lines as they read, from the first shown, as many as show.
    std::vector<std::string> shown_lines() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void render(termui::Canvas& canvas) override;
    int content_height(int width) override;

private:
    std::string line_text(size_t i) const;
    void follow();

    std::vector<std::string> labels_;
    std::string cursor_;
    size_t selected_ = 0, top_ = 0;
    int rows_ = MAX_ROWS;
    bool follow_ = true;
};

class AskUserQuestionWidget : public termui::Vertical {
    TERMUI_WIDGET_TYPE(AskUserQuestionWidget, Vertical)

public:
    AskUserQuestionWidget(Question question, size_t index, const Glyphs& glyphs, Props props = {});

    const Question& question() const { return question_; }
    size_t index() const { return index_; }
    bool is_multiple_choice() const { return question_.is_multiple_choice(); }
    // Shows choice lines (a multiple-choice question with at least one choice).
    bool has_choices() const { return choices_ != nullptr; }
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
    // The choice lines (the last one is "Other"); null without choices.
    AskUserChoiceList* choice_list() const { return choices_; }
    // The widget that takes the answer now: the choice lines, or the input
    // shown.
    termui::Widget* answer_rows() const;

    // Styles it as the active question or as one of the others.
    void set_active(bool active);
    // Focuses what takes this question's keys: its input, or the widget
    // itself while a choice is selected.
    bool focus_target();

    // The keys of a multiple-choice question (false: not one).
    bool move_down();
    bool move_up();
    // A page of lines (the window's height), or to the first or last line.
    bool move_page(int pages);
    bool move_to_end(bool last);
    bool choose();

    // Asks the menu to confirm this question (Enter on a real choice).
    struct ConfirmRequested : termui::Message {
        explicit ConfirmRequested(size_t i) : index(i) {}
        size_t index;
    };
    // Another line was selected: what Enter does may have changed.
    struct SelectionChanged : termui::Message {};

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    bool allow_blur(termui::Widget* next) override;

private:
    void select(size_t line);

    Question question_;
    size_t index_;
    AskUserChoiceList* choices_ = nullptr;  // the choices, then "Other"
    size_t selected_ = 0;
    bool other_selected_ = false;
    AskUserInput* text_input_ = nullptr;
    AskUserInput* other_input_ = nullptr;
};

// The help line's words when Enter answers the active question.
inline constexpr const char* ENTER_CONTINUE_HELP = "Enter to continue";
// Its words when the active question needs an answer typed into its line
// first (a required one, "Other" or a text question, still blank): Enter
// alone does nothing.
inline constexpr const char* TYPE_ANSWER_HELP = "Type your answer, then Enter";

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

    // The gate the approval menu uses too (PromptKeys): keys read before the
    // menu showed, text typed while the user is still typing for the chat (j
    // and k included; Enter then sends the chat's line), text in the
    // reaction time after it is drawn (into an answer line too), a j or k
    // followed at once by more text, and text typed on a question's choices
    // go to the chat's input box (`set_sink`) and neither answer nor cancel
    // it. A lone j or k moves; j or k then Enter moves and chooses. The
    // application says when the user last typed into the input box
    // (`typed_at`).
    PromptKeys& keys() { return keys_; }
    void set_text_sink(std::function<void(const termui::Key&)> sink) { keys_.set_sink(std::move(sink)); }
    bool enter_held() const { return keys_.enter_held(app()); }
    bool answers_input(std::optional<uint64_t> read_at) const { return keys_.answers(read_at); }
    // Whether a paste into the active answer line may land there now (not
    // before the menu can be read, nor while the user types for the chat).
    bool paste_to_answer();

    size_t active_index() const { return active_; }
    bool submitted() const { return submitted_; }
    bool confirmed(size_t i) const { return confirmed_.at(i); }
    // The answers stored at confirmation (or read at submission).
    const std::vector<std::string>& answers() const { return answers_; }
    const std::vector<AskUserQuestionWidget*>& question_widgets() const { return widgets_; }

    // The rows the menu cannot do without in a small window: the active
    // question, from its text to its choices or its answer line.
    std::pair<termui::Widget*, termui::Widget*> core_rows() const;

    // Whether focus may leave the menu's widgets for `next`: only once the
    // menu is answered or cancelled.
    bool allows_focus_to(const termui::Widget* next) const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    bool on_key_capture(const termui::Key& key) override;
    bool allow_blur(termui::Widget* next) override { return allows_focus_to(next); }
    // Tells the key gate when the menu is first painted.
    void render(termui::Canvas& canvas) override;

private:
    void set_active(size_t index);
    void confirm(size_t index);
    void submit();
    // The help line says what the next key does.
    void sync_help();
    // The active question waits for an answer typed into its line: Enter
    // alone would not confirm it.
    bool needs_typed_answer() const;
    static bool blank(std::string_view text);

    std::vector<Question> questions_;
    std::vector<std::string> answers_;
    std::vector<bool> confirmed_;
    size_t active_ = 0;
    bool submitted_ = false;
    std::optional<AskUserFuture> future_;
    std::vector<AskUserQuestionWidget*> widgets_;
    termui::Static* help_ = nullptr;
    std::string shown_help_;
    std::string select_help_, tab_help_;
    std::string sep_;
    PromptKeys keys_;
};

}  // namespace vxdiag::agent
