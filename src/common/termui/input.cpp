/*
 * Turns raw terminal input bytes into key, mouse, focus and paste events, and converts key names
 * such as "ctrl+shift+a" to and from keys. feed appends bytes to buf_ and calls run. run decodes
 * one event at a time through decode_one, which dispatches on the first byte to CSI parsing
 * (decode_csi), SS3, Alt-prefixed keys, control bytes or a UTF-8 character. A sequence cut short
 * at the end of the buffer stays in buf_ for the next feed, unless flush marks the input final.
 * Bracketed paste state (in_paste_, paste_) persists across calls, so a paste may span many feeds.
 */
#include "common/termui/input.hpp"

#include <utf8proc.h>

#include <cstring>

namespace vxdiag::termui {

namespace {

// Key names for printable ASCII punctuation and space, indexed by byte. Letters, digits and
// control bytes have no entry, so char_key_name returns those characters unchanged.
const char* const kAsciiNames[128] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x00
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x08
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x10
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x18
    "space", "exclamation_mark", "quotation_mark", "number_sign", "dollar_sign", "percent_sign", "ampersand",
    "apostrophe", "left_parenthesis", "right_parenthesis", "asterisk", "plus", "comma", "minus", "full_stop",
    "slash", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "colon",
    "semicolon", "less_than_sign", "equals_sign", "greater_than_sign", "question_mark", "at", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "left_square_bracket", "backslash", "right_square_bracket", "circumflex_accent", "underscore", "grave_accent",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "left_curly_bracket", "vertical_line", "right_curly_bracket", "tilde", nullptr};

struct Named {
    const char* name;
    unsigned code;
};
// CSI <n> ~ keys.
const Named kTilde[] = {{"home", 1},  {"insert", 2}, {"delete", 3}, {"end", 4},  {"pageup", 5},  {"pagedown", 6},
                        {"home", 7},  {"end", 8},    {"f1", 11},    {"f2", 12},  {"f3", 13},     {"f4", 14},
                        {"f5", 15},   {"f6", 17},    {"f7", 18},    {"f8", 19},  {"f9", 20},     {"f10", 21},
                        {"f11", 23},  {"f12", 24}};
// CSI <mods> <letter> and SS3 <letter> keys.
const Named kLetter[] = {{"up", 'A'},   {"down", 'B'}, {"right", 'C'}, {"left", 'D'}, {"home", 'H'}, {"end", 'F'},
                         {"f1", 'P'},   {"f2", 'Q'},   {"f3", 'R'},    {"f4", 'S'},   {"enter", 'M'}};

// Linear search returning the first match. In kTilde, "home" and "end" each appear under two
// codes, and either code finds the same name.
const char* lookup(const Named* table, size_t n, unsigned code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return table[i].name;
    return nullptr;
}

// Modifiers are always written in the order ctrl, alt, shift, super, so a given set of modifiers
// yields exactly one name.
std::string prefix(unsigned mods) {
    std::string p;
    if (mods & kCtrl) p += "ctrl+";
    if (mods & kAlt) p += "alt+";
    if (mods & kShift) p += "shift+";
    if (mods & kSuper) p += "super+";
    return p;
}

// Named keys carry no typed character, so they are never printable.
Key named(const std::string& base, unsigned mods) { return Key{prefix(mods) + base, "", mods}; }

// A key for a printable character with modifiers.
Key char_key(std::string ch, unsigned mods) {
    // An uppercase ASCII letter becomes lowercase plus Shift. For example, "A" with no modifiers
    // gives name "shift+a" and character "A".
    if (ch.size() == 1 && ch[0] >= 'A' && ch[0] <= 'Z') {
        mods |= kShift;
        ch[0] = static_cast<char>(ch[0] - 'A' + 'a');
    }
    std::string base = char_key_name(ch);
    std::string typed = ch;
    // Restores the capital as the typed character when Shift is held on a letter, including Shift
    // that was already in `mods`.
    if (ch.size() == 1 && ch[0] >= 'a' && ch[0] <= 'z' && (mods & kShift)) typed[0] = static_cast<char>(ch[0] - 'a' + 'A');
    // Shift is part of the character for everything but letters.
    bool letter = ch.size() == 1 && ch[0] >= 'a' && ch[0] <= 'z';
    // Shift stays in the name only for letters and space. "!" with Shift is named
    // "exclamation_mark", not "shift+exclamation_mark".
    if (!letter && ch != " ") mods &= ~kShift;
    // Ctrl, Alt or Super suppress the typed character, so "ctrl+a" is not printable text.
    Key k{prefix(mods) + base, (mods & (kCtrl | kAlt | kSuper)) ? "" : typed, mods};
    return k;
}

// Maps C0 control bytes to the key that sends them. 0x0a is reported as ctrl+j, not enter; only
// 0x0d is enter.
Key control_key(unsigned char b, unsigned mods) {
    switch (b) {
        case 0x00: return named("space", mods | kCtrl);
        case 0x09: return named("tab", mods);
        case 0x0a: return named("j", mods | kCtrl);
        case 0x0d: return named("enter", mods);
        case 0x1b: return named("escape", mods);
        case 0x1c: return named("backslash", mods | kCtrl);
        case 0x1d: return named("right_square_bracket", mods | kCtrl);
        case 0x1e: return named("circumflex_accent", mods | kCtrl);
        case 0x1f: return named("underscore", mods | kCtrl);
        case 0x7f: return named("backspace", mods);
        // Ctrl+letter codes: 0x01 gives 'a' + 0 = "ctrl+a", and 0x08 gives "ctrl+h".
        default: return named(std::string(1, static_cast<char>('a' + b - 1)), mods | kCtrl);
    }
}

std::string utf8(char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// A key from a code point of the CSI-u and modifyOtherKeys forms.
Key code_key(unsigned code, unsigned mods) {
    switch (code) {
        case 13: return named("enter", mods);
        case 9: return named("tab", mods);
        case 27: return named("escape", mods);
        case 8:
        case 127: return named("backspace", mods);
        default: break;
    }
    if (code < 0x20) return control_key(static_cast<unsigned char>(code), mods);
    // Out-of-range or invalid code points, such as surrogates, become U+FFFD rather than being
    // dropped.
    if (code > 0x10ffff || !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(code))) code = 0xfffd;
    return char_key(utf8(code), mods);
}

// Length of the UTF-8 sequence a lead byte starts; 0 when it starts none.
size_t utf8_length(unsigned char b) {
    // Bytes 0x80 to 0xc1 (continuation bytes and overlong two-byte leads) and anything above 0xf4
    // start no valid sequence.
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf4) return 4;
    return 0;
}

// Decodes the character at the front of `s`: the bytes used, 0 when it is cut
// short (and `final` is false); `ch` is U+FFFD for invalid bytes.
size_t take_char(std::string_view s, bool final, std::string& ch) {
    size_t len = utf8_length(static_cast<unsigned char>(s[0]));
    const std::string bad = "\xef\xbf\xbd";
    // An invalid lead byte consumes exactly one byte, so decoding resumes at the next byte.
    if (len == 0) return ch = bad, 1;
    size_t have = std::min(len, s.size());
    for (size_t i = 1; i < have; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return ch = bad, i;
    if (have < len) {
        // Not enough bytes yet: 0 tells the caller to wait for more input.
        if (!final) return 0;
        return ch = bad, have;
    }
    utf8proc_int32_t cp;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(len), &cp) <
        0)
        return ch = bad, 1;
    ch.assign(s.substr(0, len));
    return len;
}

// Numbers of a CSI parameter string; subparameters after ':' are dropped.
std::vector<unsigned> numbers(std::string_view p) {
    std::vector<unsigned> out;
    unsigned v = 0;
    bool skip = false;
    for (char c : p) {
        if (c == ';') out.push_back(v), v = 0, skip = false;
        else if (c == ':') skip = true;
        else if (!skip && c >= '0' && c <= '9') v = v * 10 + unsigned(c - '0');
    }
    out.push_back(v);
    return out;
}

// The wire value is one more than the modifier bits. A missing or zero parameter means no
// modifiers, and a value of 5 gives bits 4.
unsigned mods_param(const std::vector<unsigned>& p, size_t i) { return p.size() > i && p[i] > 0 ? (p[i] - 1) & 15 : 0; }

}  // namespace

std::string char_key_name(std::string_view character) {
    if (character.size() == 1) {
        unsigned char c = static_cast<unsigned char>(character[0]);
        if (c < 128 && kAsciiNames[c]) return kAsciiNames[c];
    }
    return std::string(character);
}

// Parses leading "ctrl+", "alt+", "shift+" and "super+" in any order. An unrecognised prefix stops
// parsing and stays in the base, so "foo+a" is a named key "foo+a". A trailing '+' is the base
// itself: "ctrl++" gives ctrl with base "+".
Key key_from_name(std::string_view name) {
    unsigned mods = 0;
    std::string_view base = name;
    for (;;) {
        size_t plus = base.find('+');
        if (plus == std::string_view::npos || plus + 1 == base.size()) break;
        std::string_view m = base.substr(0, plus);
        if (m == "ctrl") mods |= kCtrl;
        else if (m == "alt") mods |= kAlt;
        else if (m == "shift") mods |= kShift;
        else if (m == "super") mods |= kSuper;
        else break;
        base = base.substr(plus + 1);
    }
    std::string b(base);
    // A character given by its key name ("backslash") types that character.
    std::string ch;
    for (int c = 0x20; c < 0x7f; ++c)
        if (kAsciiNames[c] && b == kAsciiNames[c]) ch = std::string(1, static_cast<char>(c));
    if (ch.empty()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data()),
                                  static_cast<utf8proc_ssize_t>(b.size()), &cp);
        // A base that is exactly one non-control code point is a character key. Anything else,
        // like "f1" or "pageup", becomes a named key.
        if (n > 0 && static_cast<size_t>(n) == b.size() && cp >= 0x20 && cp != 0x7f) ch = b;
    }
    // Character keys go through char_key so that, for example, "A" and "shift+a" produce the same
    // key.
    if (ch.empty()) return named(b, mods);
    return char_key(ch, mods);
}

std::string describe(const Event& e) {
    if (auto* k = std::get_if<Key>(&e)) return "key " + k->name + (k->is_printable() ? " '" + k->character + "'" : "");
    if (auto* p = std::get_if<Paste>(&e)) return "paste " + std::to_string(p->text.size());
    if (auto* f = std::get_if<Focus>(&e)) return f->gained ? "focus in" : "focus out";
    if (auto* r = std::get_if<Resize>(&e)) return "resize " + std::to_string(r->width) + "x" + std::to_string(r->height);
    const auto& m = std::get<Mouse>(e);
    static const char* const actions[] = {"press", "release", "drag", "move", "wheelup", "wheeldown", "wheelleft", "wheelright"};
    std::string mods = prefix(m.modifiers);
    // Drops the trailing '+' of the prefix, so the modifiers print as " ctrl+alt".
    if (!mods.empty()) mods = " " + mods.substr(0, mods.size() - 1);
    return std::string("mouse ") + actions[static_cast<int>(m.action)] + " " + std::to_string(m.button) + " " +
           std::to_string(m.x) + "," + std::to_string(m.y) + mods;
}

// Always consumes the whole sequence, including forms it ignores, so an unknown key never leaves
// bytes behind.
size_t InputDecoder::decode_csi(std::string_view s, std::vector<Event>& out) {
    // s is the whole sequence: ESC [ params intermediates final.
    char fin = s.back();
    // Parameters lie between the "ESC [" and the final byte.
    std::string_view params = s.substr(2, s.size() - 3);
    char marker = !params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '=')
                      ? params[0]
                      : 0;
    if (marker) params.remove_prefix(1);
    auto p = numbers(params);
    if (marker == '<' && (fin == 'M' || fin == 'm') && p.size() >= 3) {
        unsigned b = p[0];
        Mouse m;
        // SGR coordinates are 1-based; they become 0-based, and a 0 is clamped to 0.
        m.x = p[1] > 0 ? int(p[1]) - 1 : 0;
        m.y = p[2] > 0 ? int(p[2]) - 1 : 0;
        m.modifiers = ((b & 4) ? unsigned(kShift) : 0u) | ((b & 8) ? unsigned(kAlt) : 0u) | ((b & 16) ? unsigned(kCtrl) : 0u);
        unsigned low = b & 3;
        // Bit 64 marks the wheel, and the low two bits choose the direction.
        if (b & 64) {
            static const Mouse::Action wheel[] = {Mouse::Action::WheelUp, Mouse::Action::WheelDown,
                                                  Mouse::Action::WheelLeft, Mouse::Action::WheelRight};
            m.action = wheel[low];
        } else {
            // Low bits 3 mean no button. Bit 128 shifts buttons up by 7, so b=128 gives button 8.
            // b=0 with 'M' at 10;5 gives a press of button 1 at (9,4).
            m.button = low == 3 ? 0 : int(low) + 1 + ((b & 128) ? 7 : 0);
            // Bit 32 is motion: a drag with a button held, a move without one (b=35 gives Move).
            if (b & 32) m.action = low == 3 ? Mouse::Action::Move : Mouse::Action::Drag;
            else m.action = fin == 'M' ? Mouse::Action::Press : Mouse::Action::Release;
        }
        out.push_back(m);
        return s.size();
    }
    if (marker) return s.size();  // replies and private forms we never asked for
    if (params.empty() && (fin == 'I' || fin == 'O')) {
        out.push_back(Focus{fin == 'I'});
        return s.size();
    }
    if (fin == '~') {
        // 200 opens a bracketed paste. Bytes from here on go into paste_ until the end marker,
        // which run looks for.
        if (p[0] == 200) {
            in_paste_ = true;
            paste_.clear();
        } else if (p[0] == 27 && p.size() >= 3) {
            out.push_back(code_key(p[2], mods_param(p, 1)));
        } else if (const char* name = lookup(kTilde, std::size(kTilde), p[0])) {
            out.push_back(named(name, mods_param(p, 1)));
        }
        return s.size();
    }
    if (fin == 'u') {
        out.push_back(code_key(p[0], mods_param(p, 1)));
        return s.size();
    }
    if (fin == 'Z') {
        // CSI Z is Shift+Tab; the Shift bit is added to whatever modifiers were sent.
        out.push_back(named("tab", mods_param(p, 1) | kShift));
        return s.size();
    }
    // Remaining final letters are cursor and function keys; letters not in the table are dropped.
    if (const char* name = lookup(kLetter, std::size(kLetter), static_cast<unsigned char>(fin)))
        out.push_back(named(name, mods_param(p, 1)));
    return s.size();
}

// Returns the bytes consumed, or 0 when the front of `s` is an incomplete sequence that may still
// be completed. When `final` is set, it gives up waiting and decodes what it has.
size_t InputDecoder::decode_one(std::string_view s, bool final, std::vector<Event>& out) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b == 0x1b) {
        if (s.size() == 1) {
            // A lone ESC may start a sequence still in transit, so it waits unless the input is
            // final.
            if (!final) return 0;
            out.push_back(named("escape", 0));
            return 1;
        }
        unsigned char c = static_cast<unsigned char>(s[1]);
        if (c == '[') {
            for (size_t i = 2; i < s.size() && i < 256; ++i) {
                unsigned char x = static_cast<unsigned char>(s[i]);
                // A byte in 0x40 to 0x7e ends the CSI sequence.
                if (x >= 0x40 && x <= 0x7e) return decode_csi(s.substr(0, i + 1), out);
                // Returning i drops the bytes before the stray byte, which is then decoded on its
                // own.
                if (x < 0x20 || x > 0x7e) return i;  // broken sequence: dropped
            }
            // No final byte within 256 bytes: the whole buffer is discarded.
            if (s.size() >= 256) return s.size();
            if (!final) return 0;
            // An unfinished CSI at final becomes Alt+[; the bytes after "ESC [" are decoded again
            // as ordinary input.
            out.push_back(char_key("[", kAlt));
            return 2;
        }
        if (c == 'O') {
            if (s.size() < 3) {
                if (!final) return 0;
                out.push_back(char_key("O", kAlt));
                return 2;
            }
            if (const char* name = lookup(kLetter, std::size(kLetter), static_cast<unsigned char>(s[2])))
                out.push_back(named(name, 0));
            return 3;
        }
        // ESC ESC is escape, consuming only the first ESC, so the second starts a sequence of its
        // own.
        if (c == 0x1b) {
            out.push_back(named("escape", 0));
            return 1;
        }
        if (c < 0x20 || c == 0x7f) {
            out.push_back(control_key(c, kAlt));
            return 2;
        }
        std::string ch;
        size_t n = take_char(s.substr(1), final, ch);
        // The character after ESC is incomplete; wait, so Alt is not lost.
        if (n == 0) return 0;
        out.push_back(char_key(ch, kAlt));
        return n + 1;
    }
    if (b < 0x20 || b == 0x7f) {
        out.push_back(control_key(b, 0));
        return 1;
    }
    std::string ch;
    size_t n = take_char(s, final, ch);
    if (n > 0) out.push_back(char_key(ch, 0));
    return n;
}

// Decodes from the front of buf_ until it runs out or decode_one needs more bytes, then erases
// only what was consumed.
void InputDecoder::run(bool final, std::vector<Event>& out) {
    static const std::string_view kPasteEnd = "\x1b[201~";
    size_t pos = 0;
    while (pos < buf_.size()) {
        std::string_view rest(buf_.data() + pos, buf_.size() - pos);
        if (in_paste_) {
            size_t end = rest.find(kPasteEnd);
            if (end == std::string_view::npos) {
                // Keep what may be the start of the end marker.
                size_t keep = 0;
                // Keeps the longest tail that could begin the end marker, so a marker split across
                // feeds is still found. A tail of "\x1b[20" keeps 4 bytes.
                for (size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k)
                    if (rest.substr(rest.size() - k) == kPasteEnd.substr(0, k)) {
                        keep = k;
                        break;
                    }
                paste_.append(rest.substr(0, rest.size() - keep));
                pos = buf_.size() - keep;
                break;
            }
            paste_.append(rest.substr(0, end));
            out.push_back(Paste{std::move(paste_)});
            // After the move, the string's contents are unspecified, so it is cleared before
            // reuse.
            paste_.clear();
            in_paste_ = false;
            pos += end + kPasteEnd.size();
            continue;
        }
        size_t n = decode_one(rest, final, out);
        if (n == 0) break;
        pos += n;
    }
    buf_.erase(0, pos);
}

// Not final: incomplete sequences wait in buf_ for the rest of their bytes.
void InputDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
    buf_.append(bytes);
    run(false, out);
}

void InputDecoder::flush(std::vector<Event>& out) {
    // Inside a paste nothing is decoded, and held bytes stay in buf_ until the end marker arrives.
    if (in_paste_) return;
    run(true, out);
}

}  // namespace vxdiag::termui
