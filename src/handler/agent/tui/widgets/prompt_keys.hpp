#pragma once
// The one gate of the keys of a prompt that opens by itself in the
// transcript while the user may be typing for the chat: the approval menu and
// the question menu both send every key through it, and it says where the key
// goes (the prompt, the chat's input box, nowhere yet, or on hold).
// - A key read before the prompt showed is the chat's: text and Backspace go
//   to the input box, the rest is dropped.
// - For MENU_REACTION_SECONDS after the prompt's own frame is drawn nobody
//   can have read it: text and Backspace go to the input box (an answer line
//   of the prompt's included), Enter and the moves are dropped, and Enter
//   then waits for a move.
// - While the user is typing for the chat (the last text key that reached the
//   input box, typed there or handed there by the gate, is less than
//   TYPING_PAUSE_SECONDS old), text keys go on to the input box, letters that
//   are the prompt's keys included ("okay" never approves), and Enter waits.
// - A letter or digit the prompt acts on waits LONE_KEY_SECONDS: followed by
//   more text (or Backspace, or Enter) within that time it was the first key
//   of a word, and the whole run goes to the input box in order; alone, it
//   acts when the wait ends (a timer on the loop) or when a key that is no
//   text comes first.
// - Text typed into the prompt that is none of its keys goes to the input box
//   too, and from then on Enter waits until the user moves in the prompt.
// - When the user typed for the chat while the work that asks ran, Enter
//   waits from the start (the application says so: hold_enter).
// - A move (arrows, Page Up/Down, Home, End, Tab, Shift+Tab, or a lone letter
//   the prompt moves with) ends both: the user is answering the prompt now.
// Every time is the application loop's clock. The prompt tells the gate what
// a printable key means to it (KeyRole) and what a lone key does (on_lone_key).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/termui/clock.hpp"
#include "common/termui/input.hpp"

namespace vxdiag::termui {
class App;
}

namespace vxdiag::agent {

// How long after a text key the user still counts as typing for the chat
// (the application defers an approval for the same pause).
inline constexpr double TYPING_PAUSE_SECONDS = 2.0;
// How long after a prompt is drawn its keys are still taken for the chat's:
// the time to see that something opened and read what it asks.
inline constexpr double MENU_REACTION_SECONDS = 0.8;
// How long a key the prompt acts on waits for a next key that would make it
// the start of a word.
inline constexpr double LONE_KEY_SECONDS = 0.4;

// What a printable key is to the prompt, as the prompt stands.
enum class KeyRole {
    none,     // not the prompt's: text for the chat
    command,  // one of its keys that acts (y, a, n, digits, e)
    move,     // one of its keys that moves (j, k)
    answer,   // text typed into the prompt's own answer line
};

enum class KeyRoute {
    prompt,     // the prompt handles the key
    input_box,  // handed to the chat's input box (or dropped): taken
    held,       // Enter while it waits: taken, the prompt says why
    waiting,    // a lone key of the prompt's, on hold: taken, acted on later
};

class PromptKeys {
public:
    PromptKeys() = default;
    PromptKeys(const PromptKeys&) = delete;
    PromptKeys& operator=(const PromptKeys&) = delete;

    // Where text that is not the prompt's goes (the chat's input box).
    void set_sink(std::function<void(const termui::Key&)> sink) { sink_ = std::move(sink); }
    // What a key held as a lone key does once it stands alone (a command or
    // a move of the prompt's, as route() was told).
    void on_lone_key(std::function<void(const termui::Key&)> act) { act_ = std::move(act); }

    // The frame from which the prompt, or what stands for it, is on the
    // screen (the first call counts): input read before it never answers.
    void shown_from(uint64_t frame) {
        if (!shown_from_) shown_from_ = frame;
    }
    // The frame of `app` from which the prompt itself is drawn (each call
    // starts again: a menu drawn after its placeholder is new to the user);
    // the reaction time counts from when that frame is drawn. Also
    // shown_from.
    void drawn_from(uint64_t frame, termui::App& app);
    // Takes the time of the prompt's first frame once `app` draws it: called
    // while the prompt is painted (before the frame is written out), and
    // after the frame otherwise (a prompt out of view, or its window too
    // small, shows from then all the same).
    void note_drawn(termui::App& app);
    // Whether input read while frame `read_at` was on the screen may answer
    // (nothing: not read input, which always may).
    bool answers(std::optional<uint64_t> read_at) const {
        return !read_at || (shown_from_ && *read_at >= *shown_from_);
    }
    // The same for the input being dispatched by `app`.
    bool answers_current(const termui::App* app) const;

    // The user typed into the input box at `at` (the application says so when
    // the prompt comes): until a pause, keys go on there.
    void typed_at(termui::TimePoint at);
    // Enter waits for a move from the start (the user typed for the chat
    // while the work that asks ran: an Enter of that typing may arrive just
    // as the prompt shows, whatever the timing).
    void hold_enter() { held_ = true; }

    // Where `key` goes; with `role` saying what it is to the prompt when it
    // is printable (or, for Backspace, whether an answer line has the focus).
    // Keys for the input box are handed to the sink here. `app` is the one
    // of drawn_from when none is given (a menu behind its placeholder is in
    // no application yet).
    KeyRoute route(const termui::Key& key, KeyRole role, termui::App* app);

    // Enter would wait now.
    bool enter_held(termui::App* app) const { return held_ || typing(app) || reacting(app); }
    // Enter waits for a move (what the prompt's help line tells).
    bool holding() const { return held_; }
    // A move in the prompt ends the hold and the typing; true when either was on.
    bool release();
    // Forgets a key on hold (the prompt was answered another way).
    void drop_lone_key() { lone_.reset(); }

private:
    bool typing(termui::App* app) const;
    bool reacting(termui::App* app) const;
    void to_input(const termui::Key& key, termui::App* app);
    void hold_lone_key(const termui::Key& key, KeyRole role, termui::App& app);
    // The key on hold acts now.
    void act_lone_key();

    std::function<void(const termui::Key&)> sink_;
    std::function<void(const termui::Key&)> act_;
    termui::App* app_ = nullptr;
    std::optional<uint64_t> shown_from_;
    std::optional<uint64_t> drawn_frame_;
    std::optional<termui::TimePoint> drawn_at_;
    std::optional<termui::TimePoint> typed_at_;
    bool held_ = false;
    struct Lone {
        termui::Key key;
        KeyRole role;
        uint64_t serial;
    };
    std::optional<Lone> lone_;
    uint64_t lone_serial_ = 0;
    // The loop's callbacks hold it weakly: they do nothing once the gate is gone.
    std::shared_ptr<PromptKeys*> self_ = std::make_shared<PromptKeys*>(this);
};

}  // namespace vxdiag::agent
