// The terminal UI toolkit on a real terminal (tmux) through the probe
// program: title, decoded keys, mouse, bracketed paste, widths, text that
// must not become control sequences, and the terminal left as it was found
// after every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/termui/renderer.hpp"
#include "common/termui/screen.hpp"
#include "common/termui/theme.hpp"
#include "tmux_terminal.hpp"

namespace termui_terminal_test {

namespace fs = std::filesystem;
using vxdiag::testing_util::TmuxTerminal;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The probe in a fresh terminal; after it ends, the wrapper shell writes its
// exit status and the terminal's modes to files and stays.
class ProbeTerminal {
public:
    // `to_file`: standard output and error go to the files "out" and "err";
    // `env`: variables set for the probe ("COLORTERM=truecolor").
    explicit ProbeTerminal(bool to_file = false, const std::string& env = "") : dir_(make_dir()) {
        std::string q = TmuxTerminal::quote(dir_.string());
        std::string redirect = to_file ? "> " + q + "/out 2> " + q + "/err" : "";
        std::string script = "stty -a > " + q + "/stty_before; env " + env + " " + TmuxTerminal::quote(VXDIAG_TERMUI_PROBE) +
                             " --pid " + q + "/pid --stty " + q + "/stty_child " + redirect + "; echo $? > " + q +
                             "/status.tmp; stty -a > " + q + "/stty_after; mv " + q + "/status.tmp " + q +
                             "/status; echo PROBE-ENDED; exec sleep 600";
        term_ = std::make_unique<TmuxTerminal>(script, 100, 30);
    }
    ~ProbeTerminal() {
        term_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    TmuxTerminal& term() { return *term_; }
    fs::path file(const std::string& name) const { return dir_ / name; }

    bool wait_ready() { return term_->wait_for(std::regex("termui probe ready")) && wait_file("pid"); }
    pid_t pid() { return static_cast<pid_t>(std::stol(slurp(file("pid")))); }
    bool wait_file(const std::string& name) {
        return term_->wait([&] { return fs::exists(file(name)) && !slurp(file(name)).empty(); });
    }
    // Waits for the probe's end; returns its exit status.
    int wait_end() {
        EXPECT_TRUE(wait_file("status")) << term_->visible();
        return std::stoi(slurp(file("status")));
    }
    // The terminal is as the probe found it.
    void expect_restored() {
        EXPECT_TRUE(term_->wait_for(std::regex("PROBE-ENDED")));
        EXPECT_EQ(term_->pane("alternate_on"), "0");
        EXPECT_EQ(term_->pane("mouse_any_flag"), "0");
        EXPECT_EQ(term_->pane("mouse_all_flag"), "0");
        EXPECT_EQ(term_->pane("cursor_flag"), "1");
        // Every setting as before (the first line, with the size, aside).
        std::string after = slurp(file("stty_after")), before = slurp(file("stty_before"));
        EXPECT_EQ(after.substr(after.find('\n')), before.substr(before.find('\n')));
        EXPECT_TRUE(std::regex_search(after, std::regex("(^|\\s)icanon(\\s|$)"))) << after;
        EXPECT_TRUE(std::regex_search(after, std::regex("(^|\\s)echo(\\s|$)"))) << after;
        EXPECT_TRUE(std::regex_search(after, std::regex("(^|\\s)isig(\\s|$)"))) << after;
    }

private:
    static fs::path make_dir() {
        std::string tmpl = (fs::temp_directory_path() / "termui_tmux_XXXXXX").string();
        return fs::path(::mkdtemp(tmpl.data()));
    }
    fs::path dir_;
    std::unique_ptr<TmuxTerminal> term_;
};

TEST(TermuiTerminal, TitleKeysMousePasteAndANormalExit) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ProbeTerminal p;
    auto& t = p.term();
    ASSERT_TRUE(p.wait_ready());
    EXPECT_EQ(t.pane("pane_title"), "termui probe");
    EXPECT_EQ(t.pane("alternate_on"), "1");
    EXPECT_EQ(t.pane("mouse_any_flag"), "1");

    // Keys by name, literal and raw (CSI-u shift+enter).
    t.send_keys("C-x C-c C-s Escape BTab Up M-Enter C-j Enter");
    t.send_literal("aB\\");
    t.send_raw("\x1b[13;2u");
    EXPECT_TRUE(t.wait_for(std::regex("key ctrl\\+x\\s+key ctrl\\+c\\s+key ctrl\\+s\\s+key escape\\s+key shift\\+tab\\s+"
                                      "key up\\s+key alt\\+enter\\s+key ctrl\\+j\\s+key enter\\s+key a 'a'\\s+"
                                      "key shift\\+b 'B'\\s+key backslash '\\\\'\\s+key shift\\+enter")));

    // SGR mouse: a press, a drag and a wheel step as the terminal sends them.
    t.send_raw("\x1b[<0;5;3M\x1b[<32;6;3M\x1b[<65;7;4M");
    EXPECT_TRUE(t.wait_for(std::regex("mouse press 1 4,2\\s+mouse drag 1 5,2\\s+mouse wheeldown 0 6,3")));

    // Bracketed paste: ESC and CR inside arrive as text and show as glyphs.
    t.paste("one\r\x1b[31mtwo");
    EXPECT_TRUE(t.wait_for(std::regex("paste 12\\s+pasted \\[one\xe2\x90\x8d\xe2\x90\x9b\\[31mtwo\\]")));

    // A worker on the real clock.
    t.send_keys("w");
    EXPECT_TRUE(t.wait_for(std::regex("tick 1\\s+tick 2\\s+tick 3")));

    // Resize.
    t.resize(90, 25);
    EXPECT_TRUE(t.wait_for(std::regex("termui probe ready 90x25")));
    EXPECT_TRUE(t.wait_for(std::regex("resize 90x25")));

    // The terminal handed to a child program is in its normal mode, and
    // taken back afterwards.
    t.send_keys("z");
    EXPECT_TRUE(t.wait_for(std::regex("resumed")));
    std::string child = slurp(p.file("stty_child"));
    EXPECT_TRUE(std::regex_search(child, std::regex("(^|\\s)icanon(\\s|$)"))) << child;
    EXPECT_EQ(t.pane("alternate_on"), "1");
    EXPECT_EQ(t.pane("mouse_any_flag"), "1");

    t.send_keys("q");
    EXPECT_EQ(p.wait_end(), 0);
    p.expect_restored();
    EXPECT_TRUE(t.wait_for(std::regex("probe done")));
}

TEST(TermuiTerminal, WidthsAgreeAndControlCharactersInTextStayText) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ProbeTerminal p;
    auto& t = p.term();
    t.tmux("set-option -g set-clipboard on");  // an OSC 52 write would fill a buffer
    ASSERT_TRUE(p.wait_ready());
    std::string screen = t.visible();
    // The probe draws "END" at column 20 after its wide text: tmux shows the
    // row as the toolkit's own screen holds it only if both give the
    // characters the same widths.
    vxdiag::termui::Screen mine({100, 30});
    mine.put(0, 1, "wide:\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80|x");
    mine.put(20, 1, "END");
    std::string row = mine.row_text(1);
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_NE(screen.find("\n" + row + "\n"), std::string::npos) << row << "\n" << screen;
    EXPECT_NE(screen.find("ctl:\xe2\x90\x9b]52;c;cHJvYmU=\xe2\x90\x87|\xe2\x90\x9b[2J|end"), std::string::npos) << screen;
    EXPECT_EQ(t.tmux("list-buffers"), "");
    // The bold first line comes back with its attribute (and its colours).
    EXPECT_TRUE(std::regex_search(t.visible(true), std::regex("\x1b\\[1m(\x1b\\[[0-9;]*m)*termui probe ready")))
        << t.visible(true);

    // The raw bytes of a whole new frame: no BEL, no OSC 52, link target in ASCII.
    t.pipe_output(p.file("raw").string());
    t.resize(90, 25);
    EXPECT_TRUE(t.wait_for(std::regex("termui probe ready 90x25")));
    std::string raw;
    EXPECT_TRUE(t.wait([&] {
        raw = slurp(p.file("raw"));
        return raw.find("end") != std::string::npos && raw.find("link") != std::string::npos;
    }));
    EXPECT_EQ(raw.find('\x07'), std::string::npos);
    EXPECT_EQ(raw.find("\x1b]52"), std::string::npos);
    EXPECT_TRUE(std::regex_search(raw, std::regex("\x1b\\]8;;http://127\\.0\\.0\\.1/a%20b%1B\x1b\\\\(\x1b\\[[0-9;]*m)?link")))
        << raw;
    EXPECT_EQ(t.pane("pane_title"), "termui probe");
    t.send_keys("q");
    EXPECT_EQ(p.wait_end(), 0);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// "scroll OFFSET/MAX" from the probe's bottom row.
std::pair<int, int> scroll_status(const TmuxTerminal& t) {
    std::smatch m;
    std::string screen = t.visible();
    if (!std::regex_search(screen, m, std::regex("scroll (\\d+)/(\\d+)"))) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

TEST(TermuiTerminal, BoxesClickWheelResizeModalAndToast) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ProbeTerminal p;
    auto& t = p.term();
    ASSERT_TRUE(p.wait_ready());
    // A row of boxes: 16 columns, the middle part, 16 columns.
    auto rows = lines_of(t.visible());
    ASSERT_GT(rows.size(), 6u);
    EXPECT_EQ(rows[4].rfind("\u256d\u2500", 0), 0u) << rows[4];
    EXPECT_NE(rows[5].find("\u2502box-a         \u2502|the middle part that gives way"), std::string::npos) << rows[5];
    EXPECT_EQ(rows[5].substr(rows[5].size() - std::string("\u2502box-b         \u2502").size()), "\u2502box-b         \u2502");

    // A click on the second box (SGR press and release; cells from 1).
    t.send_raw("\x1b[<0;92;6M\x1b[<0;92;6m");
    EXPECT_TRUE(t.wait_for(std::regex("clicked box-b at 7,1")));

    // The wheel over the log moves it a line a step and it stays there.
    t.send_keys("l");
    EXPECT_TRUE(t.wait_for(std::regex("line 40")));
    auto [offset, max] = scroll_status(t);
    ASSERT_GT(max, 0);
    EXPECT_EQ(offset, max);
    t.send_raw("\x1b[<64;11;16M\x1b[<64;11;16M\x1b[<64;11;16M");
    EXPECT_TRUE(t.wait([&] { return scroll_status(t).first == offset - 3; }, 30)) << t.visible();
    EXPECT_LT(scroll_status(t).first, scroll_status(t).second);
    t.send_keys("e");
    EXPECT_TRUE(t.wait([&] { return scroll_status(t).first == scroll_status(t).second; }, 30));

    // A modal screen over the rest, which stays drawn around it.
    t.send_keys("m");
    ASSERT_TRUE(t.wait_for(std::regex("modal: press y or n")));
    rows = lines_of(t.visible());
    EXPECT_EQ(rows[0].rfind("termui probe ready", 0), 0u);
    EXPECT_EQ(rows[4].rfind("\u256d\u2500", 0), 0u);
    auto box = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find("modal: press") != std::string::npos; });
    ASSERT_NE(box, rows.end());
    EXPECT_EQ(box->find("\u2551modal: press y or n"), 35u) << *box;
    t.send_keys("y");
    EXPECT_TRUE(t.wait_for(std::regex("modal result yes")));
    EXPECT_FALSE(std::regex_search(t.visible(), std::regex("modal: press")));

    // A toast at the bottom right, gone after its seconds.
    t.send_keys("n");
    ASSERT_TRUE(t.wait_for(std::regex("toast from the probe")));
    rows = lines_of(t.visible());
    EXPECT_NE(rows[28].find("\u258c toast from the probe"), std::string::npos) << rows[28];
    EXPECT_EQ(rows[28].find("\u258c toast"), 75u) << rows[28];
    EXPECT_TRUE(t.wait([&] { return t.visible().find("toast from") == std::string::npos; }, 30));

    // Narrower: the middle part gives way, then the last box is cut.
    t.resize(60, 20);
    ASSERT_TRUE(t.wait_for(std::regex("termui probe ready 60x20")));
    rows = lines_of(t.visible());
    EXPECT_NE(rows[5].find("|the middle part that give\u2026|"), std::string::npos) << rows[5];
    t.resize(30, 20);
    ASSERT_TRUE(t.wait_for(std::regex("termui probe ready 30x20")));
    rows = lines_of(t.visible());
    std::string cut = "\u256d";
    for (int i = 0; i < 14; ++i) cut += "\u2500";
    cut += "\u256e\u256d";
    for (int i = 0; i < 13; ++i) cut += "\u2500";
    EXPECT_EQ(rows[4], cut);
    t.send_keys("q");
    EXPECT_EQ(p.wait_end(), 0);
}

TEST(TermuiTerminal, TextAreaTypingPasteAndADragCopiedToTheClipboard) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ProbeTerminal p;
    auto& t = p.term();
    t.tmux("set-option -g set-clipboard on");  // an OSC 52 write fills a buffer
    ASSERT_TRUE(p.wait_ready());
    // The text area sits below the boxes, one row while empty.
    t.send_keys("i");
    t.send_literal("h\u00e9llo w\u00f6rld ");
    ASSERT_TRUE(t.wait_for(std::regex("\n *h\u00e9llo w\u00f6rld *\n")));
    // A multi-line bracketed paste goes in at the cursor; the area grows.
    t.paste("one\ntwo\nthree");
    ASSERT_TRUE(t.wait_for(std::regex("\n *h\u00e9llo w\u00f6rld one *\n *two *\n *three *\n")));
    auto rows = lines_of(t.visible());
    EXPECT_EQ(rows[7].rfind("h\u00e9llo w\u00f6rld one", 0), 0u) << rows[7];
    EXPECT_EQ(rows[9].rfind("three", 0), 0u) << rows[9];
    // Typing edits where the cursor is: Ctrl+W takes the word before it.
    t.send_keys("C-w");
    t.send_literal("3");
    ASSERT_TRUE(t.wait_for(std::regex("\n *two *\n *3 *\n")));
    EXPECT_EQ(t.tmux("list-buffers"), "");

    // Out of the text area, a drag from "ready" in the first row to the "d"
    // of "wide" in the second selects across the two texts; the release
    // copies it.
    t.send_keys("Escape");
    t.send_raw("\x1b[<0;14;1M\x1b[<32;8;2M\x1b[<32;3;2M\x1b[<0;3;2m");
    ASSERT_TRUE(t.wait_for(std::regex("copied 16 bytes")));
    std::string buffer;
    EXPECT_TRUE(t.wait([&] { return (buffer = t.tmux("show-buffer")) == "ready 100x30\nwid"; }, 30))
        << buffer;
    // A plain click selects nothing and copies nothing more.
    t.send_raw("\x1b[<0;14;1M\x1b[<0;14;1m");
    t.send_keys("q");
    EXPECT_EQ(p.wait_end(), 0);
    EXPECT_EQ(t.tmux("list-buffers").find('\n'), t.tmux("list-buffers").rfind('\n'));  // one buffer
}

TEST(TermuiTerminal, ThemeColoursAtTrueColourAnd256Colours) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    using vxdiag::termui::Color;
    using vxdiag::termui::ColorDepth;
    const Color primary = vxdiag::termui::default_dark_theme().primary;  // the boxes' border
    const Color background = vxdiag::termui::default_dark_theme().background;
    const std::pair<const char*, ColorDepth> runs[] = {{"COLORTERM=truecolor TERM=xterm-256color", ColorDepth::TrueColor},
                                                       {"COLORTERM= TERM=xterm-256color", ColorDepth::Ansi256}};
    for (const auto& [env, depth] : runs) {
        SCOPED_TRACE(env);
        ProbeTerminal p(false, env);
        ASSERT_TRUE(p.wait_ready());
        std::string colours = p.term().visible(true);
        std::string fg = "\x1b[" + vxdiag::termui::color_sgr(primary, true, depth) + "m\u256d";
        std::string bg = "\x1b[" + vxdiag::termui::color_sgr(background, false, depth) + "m";
        EXPECT_NE(colours.find(fg), std::string::npos) << fg.substr(1) << "\n" << colours;
        EXPECT_NE(colours.find(bg), std::string::npos) << bg.substr(1);
        p.term().send_keys("q");
        EXPECT_EQ(p.wait_end(), 0);
    }
}

struct Ending {
    const char* name;
    int signal;  // 0: the exception key
    int status;
};

TEST(TermuiTerminal, RestoredAfterSignalsAndAnUncaughtException) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const Ending endings[] = {
        {"SIGTERM", SIGTERM, 128 + SIGTERM},
        {"SIGHUP", SIGHUP, 128 + SIGHUP},
        {"SIGINT", SIGINT, 128 + SIGINT},
        {"exception", 0, 128 + SIGABRT},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        ProbeTerminal p;
        ASSERT_TRUE(p.wait_ready());
        if (e.signal) ASSERT_EQ(::kill(p.pid(), e.signal), 0);
        else p.term().send_keys("t");
        EXPECT_EQ(p.wait_end(), e.status);
        p.expect_restored();
    }
}

TEST(TermuiTerminal, OutputToAFileIsAClearErrorAndTheTerminalIsUntouched) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ProbeTerminal p(true);
    EXPECT_EQ(p.wait_end(), 1);
    p.expect_restored();
    EXPECT_EQ(slurp(p.file("err")), "termui_probe: standard output is not a terminal\n");
    EXPECT_EQ(slurp(p.file("out")), "");  // not one escape sequence
}

}  // namespace termui_terminal_test
