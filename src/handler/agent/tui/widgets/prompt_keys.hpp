#pragma once
// The one gate of the keys of a prompt that opens by itself in the
// transcript while the user may be typing for the chat: the approval menu and
// the question menu both send every key (and every paste) through it, and it
// says where the key goes (the prompt, the chat's input box, nowhere, or on
// hold). It must stop the keys of a word or a line meant for the chat, and
// let through the answers meant for the prompt, whenever they come. What a
// key does follows what the user sees: the input box's content and the
// prompt's help line (phase()), which says it at every moment.
// - A key read before the prompt showed is the chat's: text and Backspace go
//   to the input box, Enter sends the line there; the rest is dropped.
// - While the user is typing for the chat (text or Backspace reached the
//   input box less than TYPING_PAUSE_SECONDS ago, typed there or handed
//   there by the gate), text, Backspace and Enter go on to the input box, the
//   prompt's letters included ("okay" never approves); Enter sends the line
//   there (queued as any prompt typed during a turn). A paste counts as
//   typing.
// - An Enter handed to the input box sends its line and ends the typing: the
//   box is empty, and the next key is the prompt's by the rules of an empty
//   box. Only an Enter within ENTER_REPEAT_SECONDS of it, no other key
//   between, is the same press and chooses nothing (a doubled or held Enter
//   never answers).
// - For MENU_REACTION_SECONDS after the prompt's own frame is drawn nobody
//   can have read it: text goes to the input box, Enter and the moves are
//   dropped, and a key the prompt acts on is dropped unless a word follows
//   it; an Enter typed with such a key (within KEY_UNIT_SECONDS) is dropped
//   with it. What is dropped is only dropped: it holds nothing back later.
// - A letter or digit the prompt acts on waits LONE_KEY_SECONDS
//   (LASTING_KEY_SECONDS for one whose choice outlasts the prompt:
//   auto-approve): more text (or Backspace) within that time makes it the
//   first key of a word, and the whole run goes to the input box in order;
//   the same key again is the same press (a double tap answers once; a move
//   moves once per press); Enter within it confirms it (a choice is made and
//   the Enter spent; a move is made and Enter then chooses); alone, it acts
//   when the wait ends (a timer on the loop) or when a key that is no text
//   comes first.
// - Enter with text in the input box sends that line (as any prompt typed
//   during a turn), unless the user answers the prompt: a move, or text
//   typed into its answer line, since it showed and nothing typed for the
//   chat after that. Otherwise Enter chooses.
// - Text typed into the prompt that is none of its keys goes to the input
//   box.
// - A move (arrows, Page Up/Down, Home, End, Tab, Shift+Tab, or a lone letter
//   the prompt moves with) ends the typing: the user is answering now.
// Every time is the application loop's clock. The prompt tells the gate what
// a printable key means to it (KeyRole), what a lone key does (on_lone_key)
// and how to say what the next key does (on_phase); the application tells
// it whether the input box holds text (set_box, box_changed).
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
// An Enter this soon after a key is typed with it, as one unit: the
// confirmation of a key dropped in the reaction time is dropped with it.
inline constexpr double KEY_UNIT_SECONDS = 0.35;
// An Enter this soon after the Enter before it, no other key between, is the
// same press (a bounce, a double press, a held key): after an Enter that sent
// the chat's line, or one that answered a prompt, it chooses nothing.
inline constexpr double ENTER_REPEAT_SECONDS = 0.6;

// What the help lines say in the phases where the prompt's keys do not
// answer it, and where Enter sends the input box's line.
inline constexpr const char* REACTING_HELP = "Just opened: the menu takes keys in a moment";
inline constexpr const char* TYPING_HELP = "Typing for the chat: keys and Enter go to the input box until you pause";
inline constexpr const char* SENDS_LINE_HELP = "Enter sends your line";
// Just after an Enter sent the line: a second Enter now would be the same press.
inline constexpr const char* LINE_SENT_HELP = "Line sent";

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
    reacting,  // just drawn: the prompt takes no key yet
    typing,    // the user types for the chat: keys and Enter go there
    sent,      // an Enter just sent the line: the prompt's keys answer it,
               // a second Enter does nothing
    line,      // the prompt's keys answer it; Enter sends the input box's line
    open,      // the prompt's keys answer it, Enter chooses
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
    // Whether the chat's input box holds text now (Enter would send a line).
    void set_box(std::function<bool()> holds_text) { box_holds_text_ = std::move(holds_text); }
    // The input box's content changed outside the gate (a paste landed, a
    // line was sent): what the next key does may have changed.
    void box_changed() { note_phase(nullptr); }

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
    // The chat's line was sent at `at` (by the input box's own Enter, or one
    // the gate handed it): the typing ended with it, the box is empty, and
    // an Enter right after it is the same press. `app` as for route().
    void line_sent(termui::TimePoint at, termui::App* app = nullptr);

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
    // Whether the prompt was drawn at or after `at` and has taken keys since
    // (its reaction time is over).
    bool takes_keys_since(termui::TimePoint at, termui::App* app) const;
    // A move in the prompt (or an answer typed into its line) ends the
    // typing: the user answers the prompt now, and Enter chooses; true when
    // the typing was on.
    bool release();
    // Forgets a key on hold (the prompt was answered another way).
    void drop_lone_key() { lone_.reset(); }

private:
    bool typing(termui::App* app) const;
    // Within ENTER_REPEAT_SECONDS of the Enter that sent the line.
    bool just_sent(termui::App* app) const;
    bool reacting(termui::App* app) const;
    bool box_holds_text() const { return box_holds_text_ && box_holds_text_(); }
    void to_input(const termui::Key& key, termui::App* app);
    // Holds a key the prompt acts on, or counts it again when it repeats the
    // key on hold.
    void hold_lone_key(const termui::Key& key, KeyRole role, bool early, termui::App& app);
    void start_lone_wait(termui::App& app);
    // The key on hold acts now (once; a move once per press made after the
    // reaction time), or, pressed only in the reaction time, is dropped.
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
    std::function<bool()> box_holds_text_;
    termui::App* app_ = nullptr;
    std::optional<uint64_t> shown_from_;
    std::optional<uint64_t> drawn_frame_;
    std::optional<termui::TimePoint> drawn_at_;
    std::optional<termui::TimePoint> typed_at_;
    // When the chat's line was last sent: typing told from before it is over.
    std::optional<termui::TimePoint> line_sent_at_;
    // The last Enter that went to the input box (or was the same press), while
    // no other key came after it.
    std::optional<termui::TimePoint> enter_at_;
    // The user answers the prompt: a move, or text in its answer line, since
    // it showed, and nothing typed for the chat after that.
    bool answering_ = false;
    std::optional<KeyPhase> last_phase_;
    struct Lone {
        termui::Key key;
        KeyRole role;
        uint64_t serial;
        int presses;  // the same key pressed again before it acted: one press
        int read;     // of those, the presses made after the reaction time
        termui::TimePoint at;  // the last press
    };
    std::optional<Lone> lone_;
    uint64_t lone_serial_ = 0;
    // The loop's callbacks hold it weakly: they do nothing once the gate is gone.
    std::shared_ptr<PromptKeys*> self_ = std::make_shared<PromptKeys*>(this);
};

}  // namespace vxdiag::agent
