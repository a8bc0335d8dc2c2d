#include "handler/agent/tui/widgets/prompt_keys.hpp"

#include <string_view>

#include "common/termui/app.hpp"

namespace vxdiag::agent {

namespace {

// Keys that move in a prompt without typing anything: the user answers it.
bool is_move(std::string_view name) {
    for (std::string_view move : {"up", "down", "pageup", "pagedown", "home", "end", "tab", "shift+tab"})
        if (name == move) return true;
    return false;
}

}  // namespace

bool PromptKeys::answers_current(const termui::App* app) const {
    return answers(app ? app->input_frame() : std::nullopt);
}

void PromptKeys::typed_at(termui::TimePoint at) {
    if (!typed_at_ || at > *typed_at_) typed_at_ = at;
}

bool PromptKeys::typing(termui::App* app) const {
    if (!typed_at_ || !app) return false;
    return std::chrono::duration<double>(app->loop().now() - *typed_at_).count() < TYPING_PAUSE_SECONDS;
}

void PromptKeys::to_input(const termui::Key& key, termui::App* app) {
    if (sink_) sink_(key);
    if (app) typed_at(app->loop().now());
}

bool PromptKeys::release() {
    const bool was = held_ || typed_at_.has_value();
    held_ = false;
    typed_at_.reset();
    return was;
}

KeyRoute PromptKeys::route(const termui::Key& key, KeyRole role, termui::App* app) {
    const bool text = key.is_printable();
    const bool backspace = key.name == "backspace";
    const bool enter = key.name == "enter";
    if (!answers_current(app)) {
        // Read before the prompt showed: typed for the chat.
        if (text || backspace) to_input(key, app);
        if (text) held_ = true;
        return KeyRoute::input_box;
    }
    if (typing(app)) {
        if (text || backspace) {
            to_input(key, app);
            return KeyRoute::input_box;
        }
        if (enter) {
            // Meant to send the line: the next Enter is likely the chat's too.
            held_ = true;
            return KeyRoute::held;
        }
    }
    if (text) {
        switch (role) {
            case KeyRole::command:
            case KeyRole::answer: return KeyRoute::prompt;
            case KeyRole::move: release(); return KeyRoute::prompt;
            case KeyRole::none: break;
        }
        to_input(key, app);
        held_ = true;
        return KeyRoute::input_box;
    }
    if (backspace) {
        if (!held_ || role == KeyRole::answer) return KeyRoute::prompt;
        to_input(key, app);
        return KeyRoute::input_box;
    }
    if (enter) return held_ ? KeyRoute::held : KeyRoute::prompt;
    if (is_move(key.name)) release();
    return KeyRoute::prompt;
}

}  // namespace vxdiag::agent
