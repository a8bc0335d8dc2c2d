// Clipboard copy (the chain of methods, the notice, OSC 52 on a real tmux
// pane) and the external editor run through scripts on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tool/shell_quote.hpp"
#include "common/tool/shell_words.hpp"
#include "env_guard.hpp"
#include "handler/agent/media/clipboard.hpp"
#include "handler/agent/media/editor.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "temp_dir.hpp"

namespace agent_clipboard_editor_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::EnvGuard;
using testing_util::TempDir;
namespace fs = std::filesystem;

// Directory that holds the file named by VXDIAG_BINARY; the tests run the clipboard_driver helper
// from there.
std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

// ---------------------------------------------------------------- clipboard

class Widget : public SelectableWidget {
public:
    // Test double for a widget: selected=false makes has_selection report nothing, and fails=true
    // makes selected_text throw, so the copy chain's handling of a widget that has gone away can
    // be checked.
    Widget(std::string text, bool selected = true, bool fails = false)
        : text_(std::move(text)), selected_(selected), fails_(fails) {}
    bool has_selection() const override { return selected_; }
    std::string selected_text() const override {
        if (fails_) throw std::runtime_error("widget gone");
        return text_;
    }

private:
    std::string text_;
    bool selected_;
    bool fails_;
};

// Host double that records toolkit copies and notices instead of touching a real clipboard;
// toolkit_fails makes copy_to_clipboard throw, so the toolkit's copy can be made to fail.
class Host : public ClipboardHost {
public:
    std::vector<Widget> items;
    bool toolkit_fails = false;
    std::vector<std::string> toolkit_copies;
    std::vector<std::pair<std::string, NoticeSeverity>> notices;

    // The pointers point into items, so they stay valid only while items is not resized or
    // reassigned.
    std::vector<const SelectableWidget*> widgets() const override {
        std::vector<const SelectableWidget*> out;
        for (const auto& w : items) out.push_back(&w);
        return out;
    }
    void copy_to_clipboard(const std::string& text) override {
        if (toolkit_fails) throw std::runtime_error("no clipboard");
        toolkit_copies.push_back(text);
    }
    // Every notice must be plain text, so markup=true fails the test; the duration argument is
    // ignored.
    void notify(const std::string& message, NoticeSeverity severity, double, bool markup) override {
        EXPECT_FALSE(markup);
        notices.emplace_back(message, severity);
    }
};

// A 100-character selection becomes 39 characters plus the ellipsis glyph, while exactly 40 pass
// unchanged, so the cap is 40 visible glyphs including the ellipsis. Separate selections and a
// "\r\n" are each shown as one newline glyph from the active charset.
TEST(ClipboardTest, PreviewUsesTheCharsetGlyphs) {
    const Glyphs& g = get_glyphs();
    std::string hundred(100, 'x');
    EXPECT_EQ(selection_preview({hundred}), std::string(39, 'x') + g.ellipsis);
    EXPECT_EQ(selection_preview({std::string(40, 'y')}), std::string(40, 'y'));
    EXPECT_EQ(selection_preview({"one", "two\r\nthree"}), "one" + g.newline + "two" + g.newline + "three");
}

// "aGk=" is the base64 of "hi". With the tmux flag, the plain sequence is wrapped in a DCS
// passthrough: its ESC is doubled and the whole sequence ends with ESC backslash.
TEST(ClipboardTest, Osc52Sequences) {
    EXPECT_EQ(osc52_sequence("hi", false), "\x1b]52;c;aGk=\x07");
    EXPECT_EQ(osc52_sequence("hi", true), "\x1bPtmux;\x1b\x1b]52;c;aGk=\x07\x1b\\");
}

TEST(ClipboardTest, CopyChainAndNotices) {
    TempDir dir;
    // EnvGuard restores these variables when the test ends. Clearing both display variables means
    // no display helper is picked for the first two hosts.
    EnvGuard env({"PATH", "DISPLAY", "WAYLAND_DISPLAY", "TMUX"});
    EnvGuard::set("WAYLAND_DISPLAY", std::nullopt);
    EnvGuard::set("DISPLAY", std::nullopt);

    // Blank selections, widgets without one and failing widgets: nothing, no notice.
    Host quiet;
    // Each widget yields nothing: the first is whitespace only, the second is unselected and the
    // third throws.
    quiet.items = {Widget("  \n "), Widget("unselected", false), Widget("x", true, true)};
    copy_selection_to_clipboard(quiet);
    EXPECT_TRUE(quiet.notices.empty());
    EXPECT_TRUE(quiet.toolkit_copies.empty());

    // No helper for the display: the toolkit's copy is used.
    Host host;
    // The blank middle selection is dropped and the rest are joined with "\n". The notice quotes
    // the preview of the copied text.
    host.items = {Widget("first"), Widget("   "), Widget("second")};
    copy_selection_to_clipboard(host);
    ASSERT_EQ(host.toolkit_copies.size(), 1u);
    EXPECT_EQ(host.toolkit_copies[0], "first\nsecond");
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(host.notices[0].first, "\"first" + get_glyphs().newline + "second\" copied");
    EXPECT_EQ(host.notices[0].second, NoticeSeverity::Information);

    // A helper for the display: it gets the text, the toolkit is not asked.
    std::string saved = dir.file("xclip.out");
    // Fake xclip exits 3 unless its first two arguments are "-selection clipboard", and it stores
    // its stdin in the saved file; the chmod makes it executable.
    dir.write("bin/xclip", "#!/bin/sh\n[ \"$1 $2\" = '-selection clipboard' ] || exit 3\ncat > " + shell_quote(saved) + "\n");
    ::chmod(dir.file("bin/xclip").c_str(), 0755);
    // The fake bin directory goes first on PATH, and setting DISPLAY makes the X helper the method
    // that gets chosen.
    EnvGuard::set("PATH", dir.file("bin") + ":/usr/bin:/bin");
    EnvGuard::set("DISPLAY", ":77");
    Host helped;
    helped.items = {Widget("via helper")};
    copy_selection_to_clipboard(helped);
    EXPECT_EQ(TempDir::read(saved), "via helper");
    EXPECT_TRUE(helped.toolkit_copies.empty());
    ASSERT_EQ(helped.notices.size(), 1u);
    EXPECT_EQ(helped.notices[0].second, NoticeSeverity::Information);
}

// Without a terminal (a new session) and without the toolkit's copy, every
// method fails.
TEST(ClipboardTest, NothingWorksWithoutATerminal) {
    TempDir dir;
    std::string notice = dir.file("notice");
    // setsid -w runs the driver in a new session with no controlling terminal and waits for it,
    // with all three standard streams kept off the terminal. The driver's arguments are the text
    // to copy and the file that receives the notice as "severity message".
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u TMUX setsid -w " +
                      shell_quote(build_dir() + "/clipboard_driver") + " text " + shell_quote(notice) +
                      " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    EXPECT_EQ(TempDir::read(notice), "warning Failed to copy - no clipboard method available");
}

// Polls done() every 20 ms and returns true as soon as it holds, or false after 30 seconds.
bool wait_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A real tmux accepts the sequence written to the pane's terminal into its
// paste buffer.
TEST(ClipboardTest, Osc52ReachesTmux) {
    if (::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    std::string sock = dir.file("sock");
    std::string notice = dir.file("notice");
    // set-clipboard on makes tmux take OSC 52 from the pane into its paste buffer.
    dir.write("tmux.conf", "set -g set-clipboard on\n");
    // A private socket and config file keep this server apart from any tmux the user runs, and
    // unsetting TMUX stops tmux from treating the call as nested.
    auto tmux = [&](const std::string& args) {
        return "env -u TMUX tmux -S " + shell_quote(sock) + " -f " + shell_quote(dir.file("tmux.conf")) + " " + args;
    };
    // TMUX is unset in the pane: the plain sequence, which tmux itself handles.
    std::string program = "env -u TMUX -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(build_dir() + "/clipboard_driver") +
                          " " + shell_quote("copied in tmux \u2713") + " " + shell_quote(notice) + "; sleep 60";
    // A detached 80x20 session runs the driver, then sleeps so the pane stays open while the
    // buffer is read.
    ASSERT_EQ(::system(tmux("new-session -d -s t -x 80 -y 20 " + shell_quote(program)).c_str()), 0);
    bool noticed = wait_until([&] { return fs::exists(notice) && !TempDir::read(notice).empty(); });
    std::string buffer;
    // Each poll reruns show-buffer and compares the whole output. The non-ASCII check mark checks
    // that UTF-8 survives the base64 round trip.
    bool buffered = wait_until([&] {
        FILE* p = ::popen(tmux("show-buffer 2>/dev/null").c_str(), "r");
        buffer.clear();
        char buf[256];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) buffer.append(buf, n);
        if (p) ::pclose(p);
        return buffer == "copied in tmux \u2713";
    });
    ::system(tmux("kill-server >/dev/null 2>&1").c_str());
    ASSERT_TRUE(noticed);
    // rfind at position 0 is a prefix test; the rest of the quoted preview is not compared.
    EXPECT_EQ(TempDir::read(notice).rfind("information \"copied in tmux", 0), 0u);
    EXPECT_TRUE(buffered) << buffer;
}

// ---------------------------------------------------------------- editor

class EditorTest : public ::testing::Test {
protected:
    EditorTest() : env_({"PATH", "VISUAL", "EDITOR", "TMPDIR"}) {}
    // No VISUAL or EDITOR is set, so the default editor is looked up on the fake PATH. TMPDIR
    // points into tmp so that temp_files_left can see any editor file left behind.
    void SetUp() override {
        fs::create_directories(dir_.file("bin"));
        fs::create_directories(dir_.file("tmp"));
        EnvGuard::set("PATH", dir_.file("bin") + ":/usr/bin:/bin");
        EnvGuard::set("VISUAL", std::nullopt);
        EnvGuard::set("EDITOR", std::nullopt);
        EnvGuard::set("TMPDIR", dir_.file("tmp"));
    }
    // A script: records its arguments (one per line) and the file's mode,
    // then runs `body` with the file as $f.
    void script(const std::string& name, const std::string& body) {
        // The loop leaves the last argument, the edited file, in $f. The arguments are written one
        // per line, and stat -c %a records the file's octal mode.
        std::string path = dir_.write("bin/" + name,
                                      "#!/bin/sh\nfor a; do f=\"$a\"; done\nprintf '%s\\n' \"$@\" > " +
                                          shell_quote(dir_.file("args")) + "\nstat -c %a \"$f\" > " +
                                          shell_quote(dir_.file("mode")) + "\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // Splits the args file at each "\n"; a trailing piece without a newline is dropped.
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::string text = TempDir::read(dir_.file("args"));
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
            out.push_back(text.substr(p, nl - p));
        return out;
    }
    // True when the temporary edit file, or anything else, remains in tmp.
    bool temp_files_left() const { return !fs::is_empty(dir_.file("tmp")); }

    EnvGuard env_;
    TempDir dir_;
};

// With no VISUAL or EDITOR, the vi script on PATH is run. "\r\n" becomes "\n", and of the trailing
// "\n\n" only one is removed.
TEST_F(EditorTest, EditedTextComesBackWithPlainLineEnds) {
    script("vi", "printf 'new\\r\\ntext\\r\\n\\r\\n' > \"$f\"");
    auto out = open_in_editor("old text");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "new\ntext\n");  // one final line end removed
    auto a = args();
    ASSERT_EQ(a.size(), 3u);  // vi gets -i NONE and the file
    EXPECT_EQ(a[0], "-i");
    EXPECT_EQ(a[1], "NONE");
    EXPECT_EQ(fs::path(a[2]).filename().string().rfind("zorvane-edit-", 0), 0u);
    EXPECT_EQ(fs::path(a[2]).extension(), ".md");
    EXPECT_EQ(TempDir::read(dir_.file("mode")), "600\n");
    EXPECT_FALSE(temp_files_left());
}

TEST_F(EditorTest, FailuresLeaveTheInputAlone) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Non-zero exit, an emptied file and a whitespace-only file all count as no edit.
    const std::vector<Case> cases = {
        {"exit 1", "exit 1"},
        {"emptied file", ": > \"$f\""},
        {"blank file", "printf '  \\n\\t\\n' > \"$f\""},
    };
    EnvGuard::set("EDITOR", "ed1");
    for (const auto& c : cases) {
        script("ed1", c.body);
        EXPECT_FALSE(open_in_editor("keep me")) << c.name;
        EXPECT_FALSE(temp_files_left()) << c.name;
    }
    // An editor that cannot be found also gives no result and leaves no temporary file.
    EnvGuard::set("EDITOR", "no-such-editor-anywhere");
    EXPECT_FALSE(open_in_editor("keep me"));
    EXPECT_FALSE(temp_files_left());
}

TEST_F(EditorTest, CommandLines) {
    script("code", "echo edited > \"$f\"");
    EnvGuard::set("EDITOR", "code");
    // code gets --wait added, so its arguments are --wait and the file.
    EXPECT_EQ(open_in_editor("x"), "edited");
    auto a = args();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "--wait");

    EnvGuard::set("EDITOR", "code --wait --new-window");
    EXPECT_EQ(open_in_editor("x"), "edited");
    a = args();
    ASSERT_EQ(a.size(), 3u);  // no second --wait
    EXPECT_EQ(a[0], "--wait");
    EXPECT_EQ(a[1], "--new-window");

    // nvim, like vi, gets -i NONE before the file.
    script("nvim", "echo nv > \"$f\"");
    EnvGuard::set("EDITOR", "nvim");
    EXPECT_EQ(open_in_editor("x"), "nv");
    a = args();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0] + " " + a[1], "-i NONE");

    // VISUAL wins over EDITOR and is split like a shell line; the program is
    // known by its name without directory, extension or case.
    script("../my editors/Subl.sh", "echo visual > \"$f\"");
    EnvGuard::set("VISUAL", "'" + dir_.file("my editors/Subl.sh") + "' --flag \"two words\"");
    EXPECT_EQ(open_in_editor("x"), "visual");
    a = args();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], "-w");
    EXPECT_EQ(a[1], "--flag");
    EXPECT_EQ(a[2], "two words");
    EXPECT_FALSE(temp_files_left());
}

TEST_F(EditorTest, UnclosedQuoteRaises) {
    EnvGuard::set("EDITOR", "'vim -f");
    // An unclosed quote throws ShellWordsError both from resolving the editor and from opening it,
    // and no temporary file is left.
    EXPECT_THROW(resolve_editor(), ShellWordsError);
    EXPECT_THROW(open_in_editor("x"), ShellWordsError);
    EXPECT_FALSE(temp_files_left());
    EnvGuard::set("EDITOR", "   ");
    // A whitespace-only EDITOR resolves to nothing rather than to an empty command.
    EXPECT_FALSE(resolve_editor());
}

}  // namespace agent_clipboard_editor_test
