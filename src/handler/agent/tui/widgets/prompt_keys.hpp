#pragma once
// The one gate of the keys of a prompt that opens by itself in the
// transcript while the user may be typing for the chat: the approval menu and
// the question menu both send every key through it, and it says where the key
// goes (the prompt, the chat's input box, or nowhere yet).
// - A key read before the prompt showed is the chat's: text and Backspace go
//   to the input box, the rest is dropped.
// - While the user is typing for the chat (the last text key that reached the
//   input box, typed there or handed there by the gate, is less than
//   TYPING_PAUSE_SECONDS old), text keys go on to the input box, letters that
//   are the prompt's keys included ("okay" never approves), and Enter waits.
// - Text typed into the prompt that is none of its keys goes to the input box
//   too, and from then on Enter waits until the user moves in the prompt.
// - When the user typed for the chat while the work that asks ran, Enter
//   waits from the start (the application says so: hold_enter).
// - A move (arrows, Page Up/Down, Home, End, Tab, Shift+Tab, or a letter the
//   prompt moves with while no typing is going on) ends both: the user is
//   answering the prompt now.
// The prompt tells the gate what a printable key means to it (KeyRole).
#include <cstdint>
#include <functional>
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
};

class PromptKeys {
public:
    // Where text that is not the prompt's goes (the chat's input box).
    void set_sink(std::function<void(const termui::Key&)> sink) { sink_ = std::move(sink); }

    // The frame from which the prompt, or what stands for it, is on the
    // screen (the first call counts).
    void shown_from(uint64_t frame) {
        if (!shown_from_) shown_from_ = frame;
    }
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
    // Keys for the input box are handed to the sink here.
    KeyRoute route(const termui::Key& key, KeyRole role, termui::App* app);

    // Enter would wait now.
    bool enter_held(termui::App* app) const { return held_ || typing(app); }
    // Text went to the input box since the last move (what the prompt's
    // help line tells).
    bool holding() const { return held_; }
    // A move in the prompt ends the hold and the typing; true when either was on.
    bool release();

private:
    bool typing(termui::App* app) const;
    void to_input(const termui::Key& key, termui::App* app);

    std::function<void(const termui::Key&)> sink_;
    std::optional<uint64_t> shown_from_;
    std::optional<termui::TimePoint> typed_at_;
    bool held_ = false;
};

}  // namespace vxdiag::agent
