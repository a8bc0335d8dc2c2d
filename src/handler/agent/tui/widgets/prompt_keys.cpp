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

double seconds_since(termui::App& app, termui::TimePoint at) {
    return std::chrono::duration<double>(app.loop().now() - at).count();
}

}  // namespace

void PromptKeys::drawn_from(uint64_t frame, termui::App& app) {
    shown_from(frame);
    app_ = &app;
    drawn_frame_ = frame;
    drawn_at_.reset();
    std::weak_ptr<PromptKeys*> self = self_;
    app.loop().call_after_refresh([self, &app] {
        if (auto keys = self.lock()) (*keys)->note_drawn(app);
    });
}

void PromptKeys::note_drawn(termui::App& app) {
    if (drawn_frame_ && !drawn_at_ && app.frame() >= *drawn_frame_) drawn_at_ = app.loop().now();
}

bool PromptKeys::answers_current(const termui::App* app) const {
    if (!app) app = app_;
    return answers(app ? app->input_frame() : std::nullopt);
}

void PromptKeys::typed_at(termui::TimePoint at) {
    if (!typed_at_ || at > *typed_at_) typed_at_ = at;
}

bool PromptKeys::typing(termui::App* app) const {
    if (!app) app = app_;
    if (!typed_at_ || !app) return false;
    return seconds_since(*app, *typed_at_) < TYPING_PAUSE_SECONDS;
}

bool PromptKeys::reacting(termui::App* app) const {
    if (!app) app = app_;
    if (!drawn_frame_ || !app) return false;
    // Not drawn yet: nobody has seen it.
    if (!drawn_at_) return true;
    return seconds_since(*app, *drawn_at_) < MENU_REACTION_SECONDS;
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

void PromptKeys::hold_lone_key(const termui::Key& key, KeyRole role, termui::App& app) {
    lone_ = Lone{key, role, ++lone_serial_};
    std::weak_ptr<PromptKeys*> self = self_;
    app.loop().set_timer(LONE_KEY_SECONDS, [self, serial = lone_serial_] {
        auto keys = self.lock();
        if (keys && (*keys)->lone_ && (*keys)->lone_->serial == serial) (*keys)->act_lone_key();
    });
}

void PromptKeys::act_lone_key() {
    if (!lone_) return;
    const Lone lone = *lone_;
    lone_.reset();
    if (lone.role == KeyRole::move) release();
    if (act_) act_(lone.key);
}

KeyRoute PromptKeys::route(const termui::Key& key, KeyRole role, termui::App* app) {
    if (!app) app = app_;
    const bool text = key.is_printable();
    const bool backspace = key.name == "backspace";
    const bool enter = key.name == "enter";
    if (!answers_current(app)) {
        // Read before the prompt showed: typed for the chat.
        if (text || backspace) to_input(key, app);
        if (text) held_ = true;
        return KeyRoute::input_box;
    }
    if (lone_) {
        if (text || backspace || enter) {
            // The key on hold began a word (or a line): it and what follows
            // are the chat's, in the order typed.
            const termui::Key first = lone_->key;
            lone_.reset();
            to_input(first, app);
            held_ = true;
        } else {
            // Alone after all: it acts before the key that came after it.
            act_lone_key();
        }
    }
    if (app) note_drawn(*app);
    if (reacting(app)) {
        // Nobody can have read the prompt yet: the keys are the chat's, and
        // Enter waits for a move made once it could be read.
        if (text || backspace) {
            to_input(key, app);
            if (text) held_ = true;
            return KeyRoute::input_box;
        }
        if (enter || is_move(key.name)) {
            held_ = true;
            return enter ? KeyRoute::held : KeyRoute::input_box;
        }
        return KeyRoute::prompt;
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
            case KeyRole::move:
                if (app) {
                    hold_lone_key(key, role, *app);
                    return KeyRoute::waiting;
                }
                if (role == KeyRole::move) release();
                return KeyRoute::prompt;
            case KeyRole::answer: return KeyRoute::prompt;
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
