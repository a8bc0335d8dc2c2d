#pragma once
// Input events and the decoder that turns terminal bytes into them. Our own
// tables, no terminfo: the sequences of common terminals (CSI, SS3,
// CSI-u and modifyOtherKeys forms), SGR mouse, focus reports and bracketed
// paste.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vxdiag::termui {

enum Modifier : unsigned { kShift = 1, kAlt = 2, kCtrl = 4, kSuper = 8 };

// A key. `name` carries the modifiers in the order ctrl, alt, shift, super
// ("ctrl+x", "alt+enter", "shift+tab"); named keys are "enter" (CR), "tab",
// "escape", "backspace", "space", "up", "down", "left", "right", "home",
// "end", "pageup", "pagedown", "insert", "delete", "f1".."f12"; a printable
// character is named by itself when it is a letter or digit ("k", "1"), by
// its lower-case letter with shift+ when it is an upper-case letter
// ("shift+a"), by its Unicode name in lower case with underscores when it is
// other ASCII ("backslash", "slash", "exclamation_mark") and by itself
// otherwise. LF is "ctrl+j". `character` is the text the key types, empty for
// keys that type none.
struct Key {
    std::string name;
    std::string character;
    unsigned modifiers = 0;

    bool is_printable() const { return !character.empty(); }
    friend bool operator==(const Key&, const Key&) = default;
};

struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
};

struct Mouse {
    enum class Action { Press, Release, Drag, Move, WheelUp, WheelDown, WheelLeft, WheelRight };
    Action action = Action::Press;
    int button = 0;  // 1 left, 2 middle, 3 right, 8..11 extra; 0 none
    int x = 0, y = 0;  // cells from the top left, from 0
    unsigned modifiers = 0;
    friend bool operator==(const Mouse&, const Mouse&) = default;
};

struct Focus {
    bool gained = true;
    friend bool operator==(const Focus&, const Focus&) = default;
};

struct Resize {
    int width = 0, height = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
};

using Event = std::variant<Key, Paste, Mouse, Focus, Resize>;

// The key a binding names, as the decoder would report it: "ctrl+x", "a",
// "shift+a", "escape", "backslash".
Key key_from_name(std::string_view name);
// The key name of one printable character ("a", "backslash", "é").
std::string char_key_name(std::string_view character);
// A readable form of an event for logs and tests: "key ctrl+x", "paste 5",
// "mouse press 1 3,4 ctrl", "focus in", "resize 80x24".
std::string describe(const Event& e);

class InputDecoder {
public:
    // Decodes `bytes` after whatever was held back; appends complete events.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // True when bytes are held that only more input or a timeout can settle:
    // an ESC that may start a sequence, a partial sequence or UTF-8 character.
    // (An open paste is held too, but it waits for its end, not a timeout.)
    bool pending() const { return !buf_.empty() && !in_paste_; }
    // The timeout ran out: held bytes are taken as they are (a lone ESC is
    // the escape key, ESC and a character an alt key, a cut UTF-8 character
    // U+FFFD).
    void flush(std::vector<Event>& out);

private:
    // Decodes one event from the front of buf_; returns the bytes used, 0
    // when more bytes are needed (never 0 when `final`).
    size_t decode_one(std::string_view s, bool final, std::vector<Event>& out);
    size_t decode_csi(std::string_view s, std::vector<Event>& out);
    void run(bool final, std::vector<Event>& out);

    std::string buf_;
    bool in_paste_ = false;
    std::string paste_;
};

}  // namespace vxdiag::termui
