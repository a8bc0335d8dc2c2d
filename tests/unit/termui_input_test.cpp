// The input decoder: every key from its byte forms, reads split at every
// byte, ESC alone against a sequence, SGR mouse, focus, bracketed paste and
// invalid UTF-8.
#include <gtest/gtest.h>

#include "common/termui/input.hpp"

namespace termui_input_test {

using namespace vxdiag::termui;

std::vector<Event> decode(std::string_view bytes, bool flush = true) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed(bytes, out);
    if (flush) d.flush(out);
    return out;
}

std::string names(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " | ") + describe(e);
    return out;
}

struct KeyCase {
    const char* bytes;
    const char* name;
    const char* character;
};

const KeyCase kKeys[] = {
    {"\r", "enter", ""},
    {"\n", "ctrl+j", ""},
    {"\t", "tab", ""},
    {"\x1b[Z", "shift+tab", ""},
    {"\x7f", "backspace", ""},
    {"\x1b\x7f", "alt+backspace", ""},
    {"\x1b\r", "alt+enter", ""},
    {"\x1b[13;2u", "shift+enter", ""},
    {"\x1b[13;3u", "alt+enter", ""},
    {"\x1b[13;5u", "ctrl+enter", ""},
    {"\x1b[27;2;13~", "shift+enter", ""},
    {"\x1b[27u", "escape", ""},
    {"\x1b[99;5u", "ctrl+c", ""},
    {"\x1b[97;2u", "shift+a", "A"},
    {"\x03", "ctrl+c", ""},
    {"\x04", "ctrl+d", ""},
    {"\x13", "ctrl+s", ""},
    {"\x0f", "ctrl+o", ""},
    {"\x18", "ctrl+x", ""},
    {"\x14", "ctrl+t", ""},
    {"\x00", "ctrl+space", ""},
    {"\x1c", "ctrl+backslash", ""},
    {"a", "a", "a"},
    {"A", "shift+a", "A"},
    {"1", "1", "1"},
    {" ", "space", " "},
    {"\\", "backslash", "\\"},
    {"/", "slash", "/"},
    {"!", "exclamation_mark", "!"},
    {"'", "apostrophe", "'"},
    {"\"", "quotation_mark", "\""},
    {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
    {"\xe4\xb8\xad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\x1b" "a", "alt+a", ""},
    {"\x1b[A", "up", ""},
    {"\x1bOA", "up", ""},
    {"\x1b[B", "down", ""},
    {"\x1b[C", "right", ""},
    {"\x1b[D", "left", ""},
    {"\x1b[1;5C", "ctrl+right", ""},
    {"\x1b[1;2A", "shift+up", ""},
    {"\x1b[1;3D", "alt+left", ""},
    {"\x1b[H", "home", ""},
    {"\x1b[F", "end", ""},
    {"\x1b[1~", "home", ""},
    {"\x1b[4~", "end", ""},
    {"\x1b[2~", "insert", ""},
    {"\x1b[3~", "delete", ""},
    {"\x1b[3;5~", "ctrl+delete", ""},
    {"\x1b[5~", "pageup", ""},
    {"\x1b[6~", "pagedown", ""},
    {"\x1bOP", "f1", ""},
    {"\x1b[15~", "f5", ""},
    {"\x1b[24~", "f12", ""},
    {"\x1b[1;2P", "shift+f1", ""},
};

TEST(TermuiInput, EveryKeyFromItsBytesAlsoSplitAtEveryByte) {
    for (const auto& c : kKeys) {
        std::string bytes = c.bytes[0] ? c.bytes : std::string(1, '\0');
        auto events = decode(bytes);
        ASSERT_EQ(events.size(), 1u) << c.name << ": " << names(events);
        auto* k = std::get_if<Key>(&events[0]);
        ASSERT_TRUE(k) << c.name;
        EXPECT_EQ(k->name, c.name);
        EXPECT_EQ(k->character, c.character) << c.name;
        // The key a binding names is the key the decoder reports.
        EXPECT_EQ(key_from_name(c.name).name, k->name);
        // Split anywhere, without a timeout in between: the same key.
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            InputDecoder d;
            std::vector<Event> out;
            d.feed(bytes.substr(0, cut), out);
            d.feed(bytes.substr(cut), out);
            ASSERT_EQ(out.size(), 1u) << c.name << " cut at " << cut << ": " << names(out);
            EXPECT_EQ(std::get<Key>(out[0]), *k) << c.name << " cut at " << cut;
        }
    }
}

TEST(TermuiInput, LoneEscapeWaitsForTheTimeoutAndASequenceDoesNot) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.pending());
    d.feed("[A", out);  // the rest came before the timeout
    EXPECT_EQ(names(out), "key up");
    EXPECT_FALSE(d.pending());

    out.clear();
    d.feed("\x1b", out);
    d.flush(out);  // the timeout ran out
    EXPECT_EQ(names(out), "key escape");
    out.clear();
    d.feed("[A", out);  // typed after the timeout: plain characters
    EXPECT_EQ(names(out), "key left_square_bracket '[' | key shift+a 'A'");

    // ESC [ cut short by the timeout is alt+[; two ESCs are two escapes.
    EXPECT_EQ(names(decode("\x1b[")), "key alt+left_square_bracket");
    EXPECT_EQ(names(decode("\x1b\x1b")), "key escape | key escape");
}

TEST(TermuiInput, MouseFocusAndResizeForms) {
    EXPECT_EQ(names(decode("\x1b[<0;10;5M")), "mouse press 1 9,4");
    EXPECT_EQ(names(decode("\x1b[<0;10;5m")), "mouse release 1 9,4");
    EXPECT_EQ(names(decode("\x1b[<2;1;1M")), "mouse press 3 0,0");
    EXPECT_EQ(names(decode("\x1b[<32;11;5M")), "mouse drag 1 10,4");
    EXPECT_EQ(names(decode("\x1b[<35;200;60M")), "mouse move 0 199,59");
    EXPECT_EQ(names(decode("\x1b[<64;3;4M")), "mouse wheelup 0 2,3");
    EXPECT_EQ(names(decode("\x1b[<65;3;4M")), "mouse wheeldown 0 2,3");
    EXPECT_EQ(names(decode("\x1b[<20;3;4M")), "mouse press 1 2,3 ctrl+shift");
    EXPECT_EQ(names(decode("\x1b[<8;3;4M")), "mouse press 1 2,3 alt");
    EXPECT_EQ(names(decode("\x1b[I\x1b[O")), "focus in | focus out");
    // Sequences nobody asked for are dropped, not typed.
    EXPECT_EQ(names(decode("\x1b[?1;2c\x1b[99x" "b")), "key b 'b'");
}

TEST(TermuiInput, PasteKeepsEscapeAndCarriageReturnAndSurvivesSplits) {
    const std::string body = "line1\r\nrm -rf \x1b[201 x\x1b[31mred\x1b\x07";
    const std::string bytes = "k\x1b[200~" + body + "\x1b[201~" "j";
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        InputDecoder d;
        std::vector<Event> out;
        d.feed(bytes.substr(0, cut), out);
        d.feed(bytes.substr(cut), out);
        ASSERT_EQ(out.size(), 3u) << cut << ": " << names(out);
        EXPECT_EQ(std::get<Key>(out[0]).name, "k");
        EXPECT_EQ(std::get<Paste>(out[1]).text, body) << cut;
        EXPECT_EQ(std::get<Key>(out[2]).name, "j");
    }
    // An open paste waits for its end however long it takes.
    InputDecoder d;
    std::vector<Event> out;
    d.feed("\x1b[200~abc", out);
    d.flush(out);
    EXPECT_TRUE(out.empty());
    d.feed("\x1b[201~", out);
    EXPECT_EQ(std::get<Paste>(out.at(0)).text, "abc");
}

TEST(TermuiInput, Utf8AcrossReadsAndInvalidBytes) {
    const std::string face = "\xf0\x9f\x98\x80";
    InputDecoder d;
    std::vector<Event> out;
    for (char c : face) d.feed(std::string(1, c), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<Key>(out[0]).character, face);

    const std::string bad = "\xef\xbf\xbd";
    // A stray continuation byte, an overlong form, a lead byte followed by
    // ASCII, a surrogate: each becomes U+FFFD and the rest is kept.
    EXPECT_EQ(names(decode("\x80" "a")), "key " + bad + " '" + bad + "' | key a 'a'");
    EXPECT_EQ(names(decode("\xc0\xaf")), "key " + bad + " '" + bad + "' | key " + bad + " '" + bad + "'");
    EXPECT_EQ(names(decode("\xe4\xb8" "a")), "key " + bad + " '" + bad + "' | key a 'a'");
    EXPECT_EQ(names(decode("\xed\xa0\x80")).substr(0, 4 + bad.size()), "key " + bad);
    // A character cut short at the end waits, then the timeout settles it.
    out.clear();
    InputDecoder d2;
    d2.feed("\xe4\xb8", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d2.pending());
    d2.flush(out);
    EXPECT_EQ(names(out), "key " + bad + " '" + bad + "'");
}

}  // namespace termui_input_test
