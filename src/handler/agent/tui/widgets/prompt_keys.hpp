#pragma once
// The one gate of the keys of a prompt that opens by itself in the
// transcript while the user may be typing for the chat: the approval menu and
// the question menu both send every key (and every paste) through it, and it
// says where the key goes (the prompt, the chat's input box, nowhere, or on
// hold). It must stop the keys of a word or a line meant for the chat, and
// let through the answers meant for the prompt, whenever they come.
// - A key read before the prompt showed is the chat's: text and Backspace go
//   to the input box, Enter sends the line there; the rest is dropped.
// - While the user is typing for the chat (a key reached the input box less
//   than TYPING_PAUSE_SECONDS ago, typed there or handed there by the gate),
//   text, Backspace and Enter go on to the input box, the prompt's letters
//   included ("okay" never approves); Enter sends the line there (queued as
//   any prompt typed during a turn). A paste counts as typing.
// - For MENU_REACTION_SECONDS after the prompt's own frame is drawn nobody
//   can have read it: text goes to the input box, Enter and the moves are
//   dropped, and a key the prompt acts on is dropped unless a word follows
//   it; an Enter within ENTER_AFTER_EARLY_KEY_SECONDS of such a key is
//   dropped with it. What is dropped is only dropped: it holds nothing back
//   later.
// - A letter or digit the prompt acts on waits LONE_KEY_SECONDS
//   (LASTING_KEY_SECONDS for one whose choice outlasts the prompt:
//   auto-approve): more text (or Backspace) within that time makes it the
//   first key of a word, and the whole run goes to the input box in order;
//   Enter within it confirms it (a choice is made and the Enter spent; a move
//   is made and Enter then chooses); alone, it acts when the wait ends (a
//   timer on the loop) or when a key that is no text comes first.
// - Text typed into the prompt that is none of its keys goes to the input
//   box; Enter otherwise chooses.
// - A move (arrows, Page Up/Down, Home, End, Tab, Shift+Tab, or a lone letter
//   the prompt moves with) ends the typing: the user is answering now.
// Every time is the application loop's clock. The prompt tells the gate what
// a printable key means to it (KeyRole), what a lone key does (on_lone_key)
// and how to say what the next key does (on_phase).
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

// How long after a key reached the input box the user still counts as
// typing for the chat (the application defers an approval for the same pause).
inline constexpr double TYPING_PAUSE_SECONDS = 2.0;
// How long after a prompt is drawn its keys are still taken for the chat's:
// the time to see that something opened and read what it asks.
inline constexpr double MENU_REACTION_SECONDS = 0.8;
// How long a key the prompt acts on waits for a next key that would make it
// the start of a word.
inline constexpr double LONE_KEY_SECONDS = 0.4;
// The same for a key whose choice outlasts the prompt (auto-approve for every
// later command): a slow typist's word must not set it.
inline constexpr double LASTING_KEY_SECONDS = 1.0;
// How long after a key dropped in the reaction time an Enter is taken as
// its confirmation, and dropped too.
inline constexpr double ENTER_AFTER_EARLY_KEY_SECONDS = 1.0;

// What a printable key is to the prompt, as the prompt stands.
enum class KeyRole {
    none,     // not the prompt's: text for the chat
    command,  // one of its keys that acts (y, n, digits, e)
    lasting,  // one that acts beyond the prompt (a, 2: auto-approve)
    move,     // one of its keys that moves (j, k)
    answer,   // text typed into the prompt's own answer line
};

enum class KeyRoute {
    prompt,     // the prompt handles the key
    input_box,  // handed to the chat's input box: taken
    dropped,    // taken and dropped
    waiting,    // a lone key of the prompt's, on hold: taken, acted on later
};

// What the next key does, for the prompt's help line.
enum class KeyPhase {
    reacting,  // just drawn: keys go to the input box for a moment
    typing,    // the user types for the chat: keys and Enter go there
    open,      // the prompt's keys answer it
};

class PromptKeys {
public:
    PromptKeys() = default;
    PromptKeys(const PromptKeys&) = delete;
    PromptKeys& operator=(const PromptKeys&) = delete;

    // Where text that is not the prompt's goes (the chat's input box; Enter
    // sends its line).
    void set_sink(std::function<void(const termui::Key&)> sink) { sink_ = std::move(sink); }
    // What a key held as a lone key does once it stands alone (a command or
    // a move of the prompt's, as route() was told).
    void on_lone_key(std::function<void(const termui::Key&)> act) { act_ = std::move(act); }
    // Called when what the next key does has changed (phase()).
    void on_phase(std::function<void()> changed) { phase_changed_ = std::move(changed); }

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
    // the prompt comes, and on a paste): until a pause, keys go on there.
    void typed_at(termui::TimePoint at);

    // Where `key` goes; with `role` saying what it is to the prompt when it
    // is printable (or, for Backspace, whether an answer line has the focus).
    // Keys for the input box are handed to the sink here. `app` is the one
    // of drawn_from when none is given (a menu behind its placeholder is in
    // no application yet).
    KeyRoute route(const termui::Key& key, KeyRole role, termui::App* app);
    // Where a paste goes: to the prompt only into its answer line (`role`
    // answer) once it can be read and the user is not typing for the chat;
    // otherwise to the input box (the caller puts it there), as typing, after
    // a key on hold that it continues.
    KeyRoute route_paste(KeyRole role, termui::App* app);

    KeyPhase phase(termui::App* app) const;
    // Enter would not choose now.
    bool enter_held(termui::App* app) const { return phase(app) != KeyPhase::open; }
    // A move in the prompt ends the typing; true when it was on.
    bool release();
    // Forgets a key on hold (the prompt was answered another way).
    void drop_lone_key() { lone_.reset(); }

private:
    bool typing(termui::App* app) const;
    bool reacting(termui::App* app) const;
    void to_input(const termui::Key& key, termui::App* app);
    void hold_lone_key(const termui::Key& key, KeyRole role, bool early, termui::App& app);
    // The key on hold acts now (or, pressed in the reaction time, is dropped).
    void act_lone_key();
    // A key on hold that the next key or paste shows to be the start of a
    // word: to the input box.
    void lone_key_to_input(termui::App* app);
    // Tells the prompt when the phase may change next.
    void watch_phase(termui::App& app, termui::TimePoint until);
    void note_phase(termui::App* app);

    std::function<void(const termui::Key&)> sink_;
    std::function<void(const termui::Key&)> act_;
    std::function<void()> phase_changed_;
    termui::App* app_ = nullptr;
    std::optional<uint64_t> shown_from_;
    std::optional<uint64_t> drawn_frame_;
    std::optional<termui::TimePoint> drawn_at_;
    std::optional<termui::TimePoint> typed_at_;
    // When a key of the prompt's pressed in the reaction time was dropped.
    std::optional<termui::TimePoint> early_key_at_;
    std::optional<KeyPhase> last_phase_;
    struct Lone {
        termui::Key key;
        KeyRole role;
        uint64_t serial;
        bool early;  // pressed in the reaction time: never acts
        termui::TimePoint at;
    };
    std::optional<Lone> lone_;
    uint64_t lone_serial_ = 0;
    // The loop's callbacks hold it weakly: they do nothing once the gate is gone.
    std::shared_ptr<PromptKeys*> self_ = std::make_shared<PromptKeys*>(this);
};

}  // namespace vxdiag::agent
