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

// Keys the prompt acts on when they stand alone.
bool acts(KeyRole role) { return role == KeyRole::command || role == KeyRole::lasting || role == KeyRole::move; }

double seconds_since(termui::App& app, termui::TimePoint at) {
    return std::chrono::duration<double>(app.loop().now() - at).count();
}

// Whether `seconds` have passed since `at`. A timer set for that moment, in
// seconds as a double, may fire a clock tick before it: the phase it is set
// to show must have changed by then.
bool passed(termui::App& app, termui::TimePoint at, double seconds) {
    return seconds_since(app, at) + 1e-6 >= seconds;
}

}  // namespace

void PromptKeys::drawn_from(uint64_t frame, termui::App& app) {
    shown_from(frame);
    app_ = &app;
    drawn_frame_ = frame;
    drawn_at_.reset();
    // Drawn anew: nothing of the prompt's has been answered on the screen yet.
    answering_ = false;
    std::weak_ptr<PromptKeys*> self = self_;
    app.loop().call_after_refresh([self, &app] {
        if (auto keys = self.lock()) (*keys)->note_drawn(app);
    });
    // Typing told before the prompt was in an application ends all the same.
    if (typed_at_) watch_phase(app, *typed_at_ + termui::seconds(TYPING_PAUSE_SECONDS));
    note_phase(&app);
}

void PromptKeys::note_drawn(termui::App& app) {
    if (!drawn_frame_ || drawn_at_ || app.frame() < *drawn_frame_) return;
    drawn_at_ = app.loop().now();
    watch_phase(app, *drawn_at_ + termui::seconds(MENU_REACTION_SECONDS));
}

bool PromptKeys::answers_current(const termui::App* app) const {
    if (!app) app = app_;
    return answers(app ? app->input_frame() : std::nullopt);
}

void PromptKeys::typed_at(termui::TimePoint at) {
    if (typed_at_ && at <= *typed_at_) return;
    // Typing before the line was sent was that line's.
    if (line_sent_at_ && at <= *line_sent_at_) return;
    typed_at_ = at;
    if (!app_) return;
    watch_phase(*app_, at + termui::seconds(TYPING_PAUSE_SECONDS));
    note_phase(app_);
}

void PromptKeys::line_sent(termui::TimePoint at, termui::App* app) {
    if (!app) app = app_;
    typed_at_.reset();
    answering_ = false;
    line_sent_at_ = at;
    enter_at_ = at;
    if (!app) return;
    watch_phase(*app, at + termui::seconds(ENTER_REPEAT_SECONDS));
    note_phase(app);
}

bool PromptKeys::just_sent(termui::App* app) const {
    if (!app) app = app_;
    if (!enter_at_ || !app) return false;
    return !passed(*app, *enter_at_, ENTER_REPEAT_SECONDS);
}

bool PromptKeys::typing(termui::App* app) const {
    if (!app) app = app_;
    if (!typed_at_ || !app) return false;
    return !passed(*app, *typed_at_, TYPING_PAUSE_SECONDS);
}

bool PromptKeys::reacting(termui::App* app) const {
    if (!app) app = app_;
    if (!drawn_frame_ || !app) return false;
    // Not drawn yet: nobody has seen it.
    if (!drawn_at_) return true;
    return !passed(*app, *drawn_at_, MENU_REACTION_SECONDS);
}

KeyPhase PromptKeys::phase(termui::App* app) const {
    if (typing(app)) return KeyPhase::typing;
    if (reacting(app)) return KeyPhase::reacting;
    if (just_sent(app)) return KeyPhase::sent;
    if (!answering_ && box_holds_text()) return KeyPhase::line;
    return KeyPhase::open;
}

bool PromptKeys::takes_keys_since(termui::TimePoint at, termui::App* app) const {
    if (!app) app = app_;
    return app && drawn_at_ && *drawn_at_ >= at && !reacting(app);
}

void PromptKeys::watch_phase(termui::App& app, termui::TimePoint until) {
    const double left = std::chrono::duration<double>(until - app.loop().now()).count();
    if (left <= 0) return;
    std::weak_ptr<PromptKeys*> self = self_;
    app.loop().set_timer(left, [self] {
        if (auto keys = self.lock()) (*keys)->note_phase(nullptr);
    });
}

void PromptKeys::note_phase(termui::App* app) {
    if (!app) app = app_;
    if (!app) return;
    const KeyPhase now = phase(app);
    if (last_phase_ == now) return;
    last_phase_ = now;
    if (phase_changed_) phase_changed_();
}

void PromptKeys::to_input(const termui::Key& key, termui::App* app) {
    // Typed for the chat: an Enter after it sends the line.
    answering_ = false;
    if (sink_) sink_(key);
    if (!app) app = app_;
    if (key.name == "enter") {
        // Sent: the typing ends with it (no Enter is typing), the box is empty.
        if (app) line_sent(app->loop().now(), app);
        return;
    }
    if (app) typed_at(app->loop().now());
    note_phase(app);
}

bool PromptKeys::release() {
    const bool was = typed_at_.has_value();
    typed_at_.reset();
    enter_at_.reset();
    answering_ = true;
    note_phase(nullptr);
    return was;
}

void PromptKeys::hold_lone_key(const termui::Key& key, KeyRole role, bool early, termui::App& app) {
    if (lone_ && lone_->key.character == key.character && lone_->role == role) {
        // Pressed again before it acted: the same press, unless more text
        // follows (a word).
        ++lone_->presses;
        if (!early) ++lone_->read;
        lone_->at = app.loop().now();
    } else {
        lone_ = Lone{key, role, 0, 1, early ? 0 : 1, app.loop().now()};
    }
    start_lone_wait(app);
}

void PromptKeys::start_lone_wait(termui::App& app) {
    lone_->serial = ++lone_serial_;
    // A key pressed only in the reaction time never acts: the wait tells a
    // word from it, whatever its choice.
    const double wait = lone_->role == KeyRole::lasting && lone_->read > 0 ? LASTING_KEY_SECONDS : LONE_KEY_SECONDS;
    std::weak_ptr<PromptKeys*> self = self_;
    app.loop().set_timer(wait, [self, serial = lone_serial_] {
        auto keys = self.lock();
        if (keys && (*keys)->lone_ && (*keys)->lone_->serial == serial) (*keys)->act_lone_key();
    });
}

void PromptKeys::act_lone_key() {
    if (!lone_) return;
    const Lone lone = *lone_;
    lone_.reset();
    // Pressed before the prompt could be read: only dropped.
    if (lone.read == 0) return;
    if (lone.role != KeyRole::move) {
        if (act_) act_(lone.key);
        return;
    }
    release();
    for (int i = 0; i < lone.read && act_; ++i) act_(lone.key);
}

void PromptKeys::lone_key_to_input(termui::App* app) {
    if (!lone_) return;
    const Lone lone = *lone_;
    lone_.reset();
    for (int i = 0; i < lone.presses; ++i) to_input(lone.key, app);
}

KeyRoute PromptKeys::route(const termui::Key& key, KeyRole role, termui::App* app) {
    if (!app) app = app_;
    const bool text = key.is_printable();
    const bool backspace = key.name == "backspace";
    const bool enter = key.name == "enter";
    // Any other key comes between an Enter and the next: that one is a press of its own.
    if (!enter && enter_at_) {
        enter_at_.reset();
        note_phase(app);
    }
    if (!answers_current(app)) {
        // Read before the prompt showed: typed for the chat.
        if (!text && !backspace && !enter) return KeyRoute::dropped;
        to_input(key, app);
        return KeyRoute::input_box;
    }
    if (app) note_drawn(*app);
    if (lone_) {
        if (text && acts(role) && key.character == lone_->key.character && role == lone_->role && app) {
            // The same key again before it acted (a double tap): one press,
            // still waiting for a word.
            hold_lone_key(key, role, reacting(app), *app);
            return KeyRoute::waiting;
        }
        if (text || backspace) {
            // The key on hold began a word: it and what follows are the
            // chat's, in the order typed.
            lone_key_to_input(app);
        } else if (enter) {
            const Lone lone = *lone_;
            if (lone.read == 0) {
                // Only pressed in the reaction time: dropped, and the Enter
                // typed with it too; a later Enter goes by what the screen says.
                lone_.reset();
                if (app && seconds_since(*app, lone.at) < KEY_UNIT_SECONDS) return KeyRoute::dropped;
            } else {
                // Enter confirms the key on hold: a choice is made and the
                // Enter spent; after a move, Enter chooses.
                act_lone_key();
                if (lone.role != KeyRole::move) return KeyRoute::dropped;
            }
        } else {
            // Alone after all: it acts before the key that came after it.
            act_lone_key();
        }
    }
    if (typing(app) && (text || backspace || enter)) {
        // The user types for the chat: the keys, and Enter sending the line,
        // are the chat's.
        to_input(key, app);
        return KeyRoute::input_box;
    }
    if (enter && just_sent(app)) {
        // The same press as the Enter that sent the line (a double press, a
        // held key): it chooses nothing, and a held key goes on being it.
        enter_at_ = app->loop().now();
        watch_phase(*app, *enter_at_ + termui::seconds(ENTER_REPEAT_SECONDS));
        return KeyRoute::dropped;
    }
    if (reacting(app)) {
        // Nobody can have read the prompt yet: text is the chat's, the
        // prompt's own keys count only as the start of a word, Enter and the
        // moves are dropped.
        if (text && acts(role) && app) {
            hold_lone_key(key, role, true, *app);
            return KeyRoute::waiting;
        }
        if (text || backspace) {
            to_input(key, app);
            return KeyRoute::input_box;
        }
        if (enter || is_move(key.name)) return KeyRoute::dropped;
        return KeyRoute::prompt;
    }
    if (enter) {
        // The input box's line, as the help line says, unless the user is
        // answering the prompt.
        if (!answering_ && box_holds_text()) {
            to_input(key, app);
            return KeyRoute::input_box;
        }
        return KeyRoute::prompt;
    }
    if (text) {
        if (acts(role)) {
            if (app) {
                hold_lone_key(key, role, false, *app);
                return KeyRoute::waiting;
            }
            if (role == KeyRole::move) release();
            return KeyRoute::prompt;
        }
        if (role == KeyRole::answer) {
            release();
            return KeyRoute::prompt;
        }
        to_input(key, app);
        return KeyRoute::input_box;
    }
    if (backspace) {
        // Deletes in the answer line, or goes on correcting the chat's text.
        if (role == KeyRole::answer || (!typed_at_ && !box_holds_text())) return KeyRoute::prompt;
        to_input(key, app);
        return KeyRoute::input_box;
    }
    if (is_move(key.name)) release();
    return KeyRoute::prompt;
}

KeyRoute PromptKeys::route_paste(KeyRole role, termui::App* app) {
    if (!app) app = app_;
    enter_at_.reset();
    if (lone_) {
        // A paste right after a key on hold goes on from it: a word.
        lone_key_to_input(app);
    } else if (role == KeyRole::answer && answers_current(app) && !typing(app) && !reacting(app)) {
        release();
        return KeyRoute::prompt;
    }
    answering_ = false;
    if (app) typed_at(app->loop().now());
    return KeyRoute::input_box;
}

}  // namespace vxdiag::agent
