// The chat input headless on the fake clock, with real files: the three
// modes and their prefixes, submission and history recall, newlines
// (backslash then Enter, Ctrl+J), paste bursts and pastes parsed on worker
// threads (images as placeholders, the too-large toast, missing files, NUL
// bytes, a megabyte), placeholder deletion, the inline rewrite of a typed
// image name, completion through the popup, and the popup's deferred rebuild.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/termui/option_list.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_chat_input_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

struct Fixture {
    // The temporary directory is the input's working directory and holds config/history.jsonl.
    TempDir dir;
    // The tracker records attached media; it is passed to the input only when with_tracker is
    // true.
    MediaTracker tracker;
    // Ends after the pilot, which stops it.
    std::unique_ptr<ThemedApp> app;
    Pilot pilot{60, 20};
    ChatInput* input = nullptr;
    // submitted keeps the value and mode of each Submitted message, modes each ModeChanged, and
    // typing counts Typing messages.
    Entries submitted;
    Texts modes;
    int typing = 0;

    std::string old_path;

    // `prepare` runs before the input is made (a history file, say).
    explicit Fixture(bool with_tracker = true, const std::function<void(const TempDir&)>& prepare = {}) {
        // prepare runs before PATH is changed and before the app or the input exists, so a lock it
        // takes is already held when the input starts.
        if (prepare) prepare(dir);
        if (const char* p = std::getenv("PATH")) old_path = p;
        ::setenv("PATH", "/nonexistent", 1);  // the file list from the walk, quickly
        app = std::make_unique<ThemedApp>(pilot.options());
        // The handlers are registered before the input is mounted, so messages from the first
        // frame are recorded too.
        app->on<ChatInput::Submitted>([this](ChatInput::Submitted& m) { submitted.emplace_back(m.value, m.mode); });
        app->on<ChatInput::ModeChanged>([this](ChatInput::ModeChanged& m) { modes.push_back(m.mode); });
        app->on<ChatInput::Typing>([this](ChatInput::Typing&) { ++typing; });
        // Without a tracker the input gets a null pointer, and pasted image paths then stay as
        // text.
        input = app->mount(std::make_unique<ChatInput>(dir.path(), dir.file("config/history.jsonl"),
                                                      with_tracker ? &tracker : nullptr));
        pilot.attach(*app);
    }
    ~Fixture() { ::setenv("PATH", old_path.c_str(), 1); }
    std::string text() const { return input->value(); }
    // prompt is the text of the widget with id "prompt": ">" in normal mode and "$" in shell mode.
    std::string prompt() const { return app->find_as<termui::Static>("prompt")->text(); }
    ChatTextArea& area() const { return *input->input_widget(); }
    // Writes the eight-byte PNG signature followed by "data" and returns the file's path. The
    // explicit length 8 takes exactly the signature bytes.
    std::string png(const std::string& name) { return dir.write(name, std::string("\x89PNG\r\n\x1a\n", 8) + "data"); }
    // toasts walks every widget of the app and collects the text of each Toast in walk order.
    Texts toasts() const {
        Texts out;
        for (auto* w : app->walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w)) out.push_back(t->text());
        return out;
    }
    // labels returns the first element of each current suggestion, the label that is shown.
    Texts labels() const {
        Texts out;
        for (const auto& s : input->current_suggestions()) out.push_back(s.first);
        return out;
    }
};

// The process's working directory for the life of the object.
class InDirectory {
public:
    // Saves the current directory and switches to dir; the destructor switches back, so relative
    // names such as pic.png resolve inside dir only within the scope.
    explicit InDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Typing "!" switches to shell mode without inserting the character; on submission the prefix is
// restored, the entry goes to the history, and the mode returns to normal.
TEST(ChatInputModes, ShellEntryRoundTrip) {
    Fixture f;
    f.pilot.type("!");
    EXPECT_EQ(f.input->mode(), "shell");
    EXPECT_EQ(f.text(), "") << "the prefix leaves the text";
    EXPECT_EQ(f.prompt(), "$");
    EXPECT_TRUE(f.input->has_class("mode-shell"));
    EXPECT_EQ(f.modes, Texts{"shell"});

    f.pilot.type("ls -la\n");
    EXPECT_EQ(f.submitted, (Entries{{"!ls -la", "shell"}}));
    EXPECT_EQ(f.input->history().entries(), Texts{"!ls -la"});
    EXPECT_EQ(f.text(), "");
    EXPECT_EQ(f.input->mode(), "normal");
    EXPECT_EQ(f.prompt(), ">");
    EXPECT_FALSE(f.input->has_class("mode-shell"));
    EXPECT_EQ(f.modes, (Texts{"shell", "normal"}));
}

TEST(ChatInputModes, SlashCommandsBlankEntriesAndLeavingAMode) {
    Fixture f;
    f.pilot.type("/help\n");
    EXPECT_EQ(f.submitted, (Entries{{"/help", "command"}}));
    // Slash commands are submitted in command mode but are not added to the history.
    EXPECT_TRUE(f.input->history().entries().empty()) << "slash commands are not stored";

    // One submission of blanks and one Enter on empty text; neither is submitted.
    f.pilot.type("   \n");
    f.pilot.press("enter");
    EXPECT_EQ(f.submitted.size(), 1u) << "blank and empty text submit nothing";

    f.input->set_value("");
    f.pilot.type("!");
    // Backspace on an empty shell input leaves shell mode.
    f.pilot.press("backspace");
    EXPECT_EQ(f.input->mode(), "normal");
    EXPECT_EQ(f.text(), "");
    f.pilot.type("!ls");
    f.pilot.press({"home", "backspace"});
    EXPECT_EQ(f.input->mode(), "normal") << "Backspace at the start leaves the mode";
    EXPECT_EQ(f.text(), "ls") << "and deletes nothing";

    // A prefix given through set_value switches the mode after a settle and is stripped from the
    // text.
    f.input->set_value("!git status");
    f.pilot.settle();
    EXPECT_EQ(f.input->mode(), "shell");
    EXPECT_EQ(f.text(), "git status");
    f.input->set_value("/x");
    f.pilot.settle();
    EXPECT_EQ(f.input->mode(), "command") << "a prefix typed in another mode switches";
    // exit_mode returns true when it left a mode and false when the input was already in normal
    // mode.
    EXPECT_TRUE(f.input->exit_mode());
    EXPECT_FALSE(f.input->exit_mode());
    f.pilot.settle();
    EXPECT_EQ(f.prompt(), ">");
}

TEST(ChatInputHistory, UpAndDownWalkFilteredByTheTypedText) {
    Fixture f;
    f.pilot.type("a\nb\n!make\n");
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "make");
    EXPECT_EQ(f.input->mode(), "shell") << "the entry's prefix sets the mode";
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "b");
    EXPECT_EQ(f.input->mode(), "normal");
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "a");
    f.pilot.press("down");
    EXPECT_EQ(f.text(), "b");
    f.pilot.press({"down", "down"});
    EXPECT_EQ(f.text(), "") << "past the newest: the text typed before the walk";
    EXPECT_FALSE(f.area().in_history);

    // The newest entries are now "bar" and then "Fold it". With "fo" typed, the filtered walk
    // skips "bar".
    f.pilot.type("Fold it\nbar\n");
    f.pilot.type("fo");
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "fo") << "inside the text Up moves the cursor";
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "Fold it") << "the newest entry containing fo, any case";
    f.pilot.press("down");
    EXPECT_EQ(f.text(), "fo");
}

// The history file is read after the first frame, off the loop: a file
// held locked elsewhere holds up neither the start nor the keys, an Up
// pressed meanwhile is done once the entries arrive (unless the text
// changed), and what was submitted meanwhile stays newest.
TEST(ChatInputHistory, TheFileIsReadAfterTheFirstFrame) {
    // held is a descriptor on the history file with an exclusive flock, taken inside prepare so
    // the lock already exists when the input starts reading.
    int held = -1;
    Fixture f(true, [&](const TempDir& d) {
        d.write("config/history.jsonl", encode_history_line("older") + "\n" + encode_history_line("newest") + "\n");
        held = ::open(d.file("config/history.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
    });
    ASSERT_GE(held, 0);
    EXPECT_TRUE(f.input->history().loading()) << "the first frame is drawn while the file is locked";
    f.pilot.type("ne");
    // Both Up presses come while the file is still locked.
    f.pilot.press({"up", "up"});
    EXPECT_EQ(f.text(), "ne") << "nothing to recall yet";
    ::flock(held, LOCK_UN);
    ::close(held);
    // run_until runs the loop until loading ends and returns false if it never does.
    ASSERT_TRUE(f.pilot.run_until([&] { return !f.input->history().loading(); }));
    f.pilot.settle();
    EXPECT_EQ(f.text(), "newest") << "the Up pressed meanwhile";
    f.pilot.press("up");
    EXPECT_EQ(f.text(), "newest") << "older does not hold the typed text";

    // Another start, an Up pressed and the text changed before the entries
    // arrive: nothing is recalled over what was typed; an entry submitted
    // meanwhile stays the newest.
    int again = -1;
    Fixture g(true, [&](const TempDir& d) {
        d.write("config/history.jsonl", encode_history_line("from the file") + "\n");
        again = ::open(d.file("config/history.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(again, LOCK_EX), 0);
    });
    // The Up is pressed, then "typed" is submitted and "x" typed, all before the file is unlocked.
    g.pilot.press("up");
    g.pilot.type("typed\n");
    g.pilot.type("x");
    ::flock(again, LOCK_UN);
    ::close(again);
    ASSERT_TRUE(g.pilot.run_until([&] { return !g.input->history().loading(); }));
    g.pilot.settle();
    EXPECT_EQ(g.text(), "x");
    // The entries read from the file come before the one submitted while loading.
    EXPECT_EQ(g.input->history().entries(), (Texts{"from the file", "typed"}));
    g.input->history().flush();
    // After flush, a new HistoryManager on the same file reads both entries back in this order.
    EXPECT_EQ(HistoryManager(g.input->history().history_file()).entries(), (Texts{"from the file", "typed"}));
}

// An entry of megabytes is split and wrapped on a worker thread: keys typed
// meanwhile wait and come after it, and the result is the text and the
// screen that setting it directly gives.
TEST(ChatInputHistory, EntriesOfMegabytesAreRecalledOffTheLoop) {
    // Lines where i % 3 is nonzero end in "\r\n", the others in "\n". Recall drops the "\r", as
    // normalized does below.
    Fixture f;
    std::string lines, wide;
    // One and a half times RECALL_ON_WORKER_BYTES, enough for recall to go to a worker thread.
    for (int i = 0; lines.size() < 3 * ChatTextArea::RECALL_ON_WORKER_BYTES / 2; ++i)
        lines += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    lines += "end";
    // One line of words, wide characters and tabs: the wrapping's worst case.
    for (int i = 0; wide.size() < 2 * ChatTextArea::RECALL_ON_WORKER_BYTES; ++i)
        wide += i % 5 ? "word " : "\xE5\xAD\x97\xE5\xAD\x97\t";
    wide += "end";
    // normalized removes every "\r"; the result is the text the input is expected to hold after
    // recall.
    auto normalized = [](std::string t) {
        std::string out;
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i] != '\r') out += t[i];
        return out;
    };
    // wide is added last, so it is the newest entry and the first Up recalls it.
    f.input->history().add("!" + lines);
    f.input->history().add(wide);
    f.pilot.settle();

    // The recall of wide is left on a worker thread, and the "x" typed meanwhile is held back.
    f.pilot.press("up");
    EXPECT_TRUE(f.area().parse_pending());
    f.pilot.type("x");
    EXPECT_EQ(f.text(), "") << "the key waits for the entry";
    // The pilot runs worker threads only on release_threads, so until then the key stays queued.
    f.pilot.release_threads();
    f.pilot.settle();
    EXPECT_EQ(f.text(), wide + "x");
    const std::string screen = f.pilot.snapshot().text();
    // The screen and row count are saved and then compared with a direct set_value of the same
    // text.
    const int rows = f.area().row_count();
    f.input->set_value(wide + "x");
    f.pilot.settle();
    EXPECT_EQ(f.area().row_count(), rows) << "wrapped as setting the text wraps it";
    EXPECT_EQ(f.pilot.snapshot().text(), screen);

    // The x is removed, and the text, the navigation and the in_history flag are reset, so the
    // next Up starts a new walk from the newest entry.
    f.pilot.press("backspace");
    f.input->set_value("");
    f.input->history().reset_navigation();
    f.area().in_history = false;
    // The first Up recalls wide and the second recalls lines; each needs its worker released.
    f.pilot.press("up");
    f.pilot.release_threads();
    f.pilot.settle();
    f.pilot.press("up");
    f.pilot.release_threads();
    f.pilot.settle();
    EXPECT_EQ(f.text(), normalized(lines));
    EXPECT_EQ(f.input->mode(), "shell") << "the entry's prefix sets the mode";
    f.pilot.press("down");
    f.pilot.release_threads();
    f.pilot.settle();
    EXPECT_EQ(f.text(), wide);
    EXPECT_EQ(f.input->mode(), "normal");
    f.pilot.press("down");
    EXPECT_EQ(f.text(), "") << "past the newest: the text typed before the walk";
    f.pilot.release_threads();  // the large text it held, freed
}

// Enter on a text of megabytes: joined on a worker thread while keys wait;
// submitted and stored as a small text would be, or, when blank, kept.
TEST(ChatInputHistory, ATextOfMegabytesIsSubmittedOffTheLoop) {
    // body is large enough for Enter to join it on a worker thread.
    Fixture f;
    std::string body;
    for (int i = 0; body.size() < 3 * ChatTextArea::RECALL_ON_WORKER_BYTES / 2; ++i)
        body += "line " + std::to_string(i) + "\n";
    f.pilot.type("!");
    ASSERT_EQ(f.input->mode(), "shell");
    // Leading blanks and a trailing " \n" surround the body, so stripping is visible in the
    // result.
    f.input->set_value("  " + body + " \n");
    f.pilot.settle();
    // Enter empties the input at once; the join waits for a worker, and the "y" typed meanwhile is
    // held.
    f.pilot.press("enter");
    EXPECT_EQ(f.text(), "") << "the lines left the input";
    EXPECT_TRUE(f.area().parse_pending());
    f.pilot.type("y");
    EXPECT_TRUE(f.submitted.empty());
    f.pilot.release_threads();
    f.pilot.settle();
    // The text "  " + body + " \n" strips to body without its final newline, and the shell prefix
    // "!" is put in front.
    const std::string want = "!" + body.substr(0, body.size() - 1);
    ASSERT_EQ(f.submitted.size(), 1u);
    EXPECT_EQ(f.submitted[0].first, want) << "stripped, with the mode's prefix";
    EXPECT_EQ(f.submitted[0].second, "shell");
    EXPECT_EQ(f.input->mode(), "normal");
    EXPECT_EQ(f.text(), "y") << "the key typed meanwhile comes after";
    f.input->history().flush();
    EXPECT_EQ(f.input->history().entries().back(), want) << "Up recalls it in this session";
    // The entry is kept in memory but not written to the history file.
    EXPECT_TRUE(HistoryManager(f.input->history().history_file()).entries().empty())
        << "too large for the file every start reads";
    const std::string notice = "not saved in the input history file";
    // notices counts the toasts whose text contains the notice.
    auto notices = [&] {
        size_t n = 0;
        for (const auto& t : f.toasts()) n += t.find(notice) != std::string::npos;
        return n;
    };
    EXPECT_EQ(notices(), 1u);
    f.pilot.release_threads();  // the lines, freed
    // Said once: a second one passes without a word.
    f.pilot.advance(30);
    // After 30 seconds on the clock no toast shows the notice.
    EXPECT_EQ(notices(), 0u);
    f.input->set_value(body + "again");
    f.pilot.settle();
    f.pilot.press("enter");
    f.pilot.release_threads();
    f.pilot.settle();
    ASSERT_EQ(f.submitted.size(), 2u);
    // The second large submission adds no new notice.
    EXPECT_EQ(notices(), 0u);
    f.pilot.release_threads();
    // The second submission is dropped from the record, so the blank case below can expect exactly
    // one.
    f.submitted.pop_back();

    // Blank: nothing is submitted and the text stays.
    const std::string blank(2 * ChatTextArea::RECALL_ON_WORKER_BYTES, ' ');
    // A blank text of twice the threshold is large enough for the worker path.
    f.input->set_value(blank);
    f.pilot.settle();
    f.pilot.press("enter");
    f.pilot.release_threads();
    f.pilot.settle();
    EXPECT_EQ(f.submitted.size(), 1u);
    EXPECT_EQ(f.text(), blank);
}

TEST(ChatInputNewlines, BackslashEnterCtrlJAndShiftEnter) {
    Fixture f;
    // Enter right after a backslash turns the backslash into a newline; after a 0.2 second pause,
    // Enter submits the text with the backslash in it.
    f.pilot.type("a\\");
    f.pilot.press("enter");
    EXPECT_EQ(f.text(), "a\n") << "the backslash became the newline";
    EXPECT_TRUE(f.submitted.empty());
    f.pilot.type("b\\");
    f.pilot.advance(0.2);
    f.pilot.press("enter");
    EXPECT_EQ(f.submitted, (Entries{{"a\nb\\", "normal"}})) << "too late: submitted with the backslash";

    f.pilot.type("x");
    // Ctrl+J, Shift+Enter and Alt+Enter each insert a newline and submit nothing.
    f.pilot.press("ctrl+j");
    f.pilot.type("y");
    f.pilot.press("shift+enter");
    f.pilot.press("alt+enter");
    EXPECT_EQ(f.text(), "x\ny\n\n");
    EXPECT_EQ(f.submitted.size(), 1u);
}

TEST(ChatInputPaste, BurstOfAQuotedImagePathBecomesAPlaceholder) {
    Fixture f;
    const std::string pic = f.png("my pic.png");
    // Typed this fast, the quoted path counts as a burst. After 0.1 seconds it goes to a worker
    // for parsing, and releasing that worker leaves the placeholder followed by a blank.
    f.pilot.type("'" + pic + "'");
    EXPECT_TRUE(f.area().burst_pending());
    EXPECT_EQ(f.text(), "") << "held in the burst buffer";
    f.pilot.advance(0.1);
    EXPECT_TRUE(f.area().parse_pending());
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), "[image 1] ");
    ASSERT_EQ(f.tracker.get_images().size(), 1u);
    EXPECT_EQ(f.tracker.get_images()[0].placeholder, "[image 1]");

    // Backspace after the placeholder and its blank deletes both.
    f.pilot.press("backspace");
    EXPECT_EQ(f.text(), "");
    EXPECT_TRUE(f.tracker.get_images().empty());
}

TEST(ChatInputPaste, PlaceholderDeletionByBackspaceAndDelete) {
    Fixture f;
    const std::string pic = f.png("a.png");
    // The pasted path becomes "[image 1] ". Delete with the cursor at the start of the placeholder
    // removes the placeholder but not its blank.
    f.pilot.paste(pic);
    f.pilot.release_threads();
    ASSERT_EQ(f.text(), "[image 1] ");
    f.pilot.type("look");
    f.pilot.press({"home", "delete"});
    EXPECT_EQ(f.text(), " look") << "Delete inside the placeholder takes it whole";
    EXPECT_TRUE(f.tracker.get_images().empty());

    f.pilot.press("end");
    f.pilot.paste(pic);
    f.pilot.release_threads();
    ASSERT_EQ(f.text(), " look[image 1] ");
    // From the end, Left steps over the trailing blank and Backspace removes the placeholder. The
    // cursor ends at 5, the length of " look".
    f.pilot.press({"left", "backspace"});
    EXPECT_EQ(f.text(), " look ");
    EXPECT_EQ(f.area().cursor_offset(), 5u) << "the cursor stays where the placeholder began";
}

TEST(ChatInputPaste, KeysTypedWhileAPasteIsParsedComeAfterIt) {
    Fixture f;
    // The text "'x" starts a paste parse. The "y" typed meanwhile waits and follows it, and since
    // "'x" names no file it stays text.
    f.pilot.type("'x");
    f.pilot.advance(0.1);
    ASSERT_TRUE(f.area().parse_pending());
    f.pilot.type("y");
    EXPECT_EQ(f.text(), "");
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), "'xy");

    // A quote typed by hand is flushed as it is.
    f.input->set_value("");
    // A lone quote typed by hand is flushed as text once parsed; the rest is typed after it and
    // submitted as one.
    f.pilot.type("\"");
    f.pilot.advance(0.1);
    f.pilot.release_threads();
    f.pilot.type("hi\"\n");
    EXPECT_EQ(f.submitted.back(), (std::pair<std::string, std::string>{"\"hi\"", "normal"}));
}

TEST(ChatInputPaste, FilesThatCannotBeAttachedStayText) {
    Fixture f;
    const std::string big = f.dir.write("big.png", "");
    // A 30 MiB file made by resize_file exceeds the image limit named in the toast, so the path
    // stays as raw text.
    fs::resize_file(big, 30u << 20);
    f.pilot.paste(big);
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), big) << "the raw pasted text";
    EXPECT_EQ(f.toasts(), Texts{"Image too large: big.png (30 MB, max 20 MB)"});
    EXPECT_TRUE(f.tracker.get_images().empty());

    f.input->set_value("");
    // A file named .mp4 whose content is not a video gives a "could not attach" toast.
    const std::string broken = f.dir.write("broken.mp4", "not a video");
    f.pilot.paste(broken);
    f.pilot.release_threads();
    EXPECT_EQ(f.toasts().back(), "Could not attach video: broken.mp4");

    f.input->set_value("");
    const std::string gone = f.png("gone.png");
    // The file is removed before pasting. Its absolute path starts with "/", so it enters command
    // mode like typed text, and no new toast appears.
    fs::remove(gone);
    f.pilot.paste(gone);
    f.pilot.release_threads();
    EXPECT_EQ(f.input->mode(), "command") << "a dropped file that no longer exists is plain text, like typed";
    EXPECT_EQ("/" + f.text(), gone);
    EXPECT_EQ(f.toasts().size(), 2u);

    f.input->exit_mode();
    f.input->set_value("");
    const std::string pic = f.png("nul.png");
    // A trailing NUL byte keeps the pasted text from being taken as a file, even though the file
    // exists.
    const std::string with_nul = pic + std::string(1, '\0');
    f.pilot.paste(with_nul);
    f.pilot.release_threads();
    EXPECT_EQ("/" + f.text(), with_nul) << "a NUL byte never names a file";
    EXPECT_TRUE(f.tracker.get_images().empty());
}

TEST(ChatInputPaste, AMegabyteIsInsertedWhole) {
    Fixture f;
    std::string big;
    while (big.size() < (1u << 20)) big += "line of pasted text with @mention and /slash\n";
    // About a megabyte of lines containing "@" and "/" is inserted unchanged, with no completion
    // or mode switch.
    f.pilot.paste(big);
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), big);
    f.pilot.press("enter");
    f.pilot.release_threads();  // joined on a worker thread
    f.pilot.settle();
    ASSERT_EQ(f.submitted.size(), 1u);
    EXPECT_EQ(f.submitted[0].first.size(), big.size() - 1) << "stripped of the last line break";
}

TEST(ChatInputPaste, WithoutATrackerPathsStayText) {
    Fixture f(false);
    const std::string pic = f.png("a.png");
    f.pilot.paste(pic);
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), pic);
}

TEST(ChatInputPaste, ExternalPasteIntoTheUnfocusedInput) {
    Fixture f;
    {
        // A ChatInput that is never mounted returns false from handle_external_paste.
        ChatInput loose(f.dir.path(), f.dir.file("loose.jsonl"));
        EXPECT_FALSE(loose.handle_external_paste("x")) << "not mounted";
    }
    // Another Input takes the focus; the external paste still reaches the chat input and gives the
    // focus back to its text area.
    auto* other = f.app->mount(std::make_unique<termui::Input>());
    f.pilot.settle();
    other->focus();
    const std::string pic = f.png("shot.png");
    EXPECT_TRUE(f.input->handle_external_paste(pic));
    f.pilot.settle();
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), "[image 1] ");
    EXPECT_TRUE(f.area().has_focus());
    EXPECT_TRUE(f.input->handle_external_paste("plain words"));
    f.pilot.settle();
    f.pilot.release_threads();
    EXPECT_EQ(f.text(), "[image 1] plain words");

    // The application withdraws the cursor while the agent works and gives
    // it back with the focus.
    f.input->set_cursor_active(false);
    // set_cursor_active(false) clears app_focus; true restores it along with the focus, even after
    // another widget took the focus.
    EXPECT_FALSE(f.area().app_focus());
    other->focus();
    f.input->set_cursor_active(true);
    f.pilot.settle();
    EXPECT_TRUE(f.area().app_focus());
    EXPECT_TRUE(f.area().has_focus());
    // A disabled input loses the focus and refuses it until it is enabled again.
    f.input->set_disabled(true);
    EXPECT_FALSE(f.area().has_focus());
    EXPECT_FALSE(f.area().focus());
    f.input->set_disabled(false);
    EXPECT_TRUE(f.area().focus());
}

TEST(ChatInputPaths, TypedImageNameAndAbsolutePathsAtSubmission) {
    Fixture f;
    f.png("pic.png");
    const std::string notes = f.dir.write("notes.txt", "x");
    {
        // Inside dir, "pic.png" is a relative name that resolves, and it is rewritten to a
        // placeholder as soon as it is fully typed.
        InDirectory here(f.dir.path());
        f.pilot.type("pic.png");
        EXPECT_EQ(f.text(), "[image 1] ") << "rewritten as soon as the name is complete";
        f.pilot.type("what is this\n");
        EXPECT_EQ(f.submitted.back(), (std::pair<std::string, std::string>{"[image 1] what is this", "normal"}));
        EXPECT_EQ(f.tracker.get_images().size(), 1u) << "the attachment survives the clearing";
    }
    f.tracker.clear();
    // The absolute path of notes.txt begins with "/", so typing it switches to command mode.
    // Because it names a file, Enter submits it in normal mode with its slash.
    f.pilot.type(notes);
    EXPECT_EQ(f.input->mode(), "command");
    f.pilot.press("enter");
    EXPECT_EQ(f.submitted.back(), (std::pair<std::string, std::string>{notes, "normal"}))
        << "the slash belonged to the path";

    // A typed absolute image path followed by words becomes a placeholder when submitted.
    const std::string pic = f.dir.file("pic.png");
    f.pilot.type(pic + " and this one?\n");
    EXPECT_EQ(f.submitted.back(), (std::pair<std::string, std::string>{"[image 1] and this one?", "normal"}));
    EXPECT_EQ(f.input->mode(), "normal");
}

TEST(ChatInputCompletion, SlashCommandsThroughThePopup) {
    Fixture f;
    f.pilot.type("/");
    // "/" alone lists MAX_SUGGESTIONS commands with the first one selected.
    ASSERT_EQ(f.labels().size(), MAX_SUGGESTIONS);
    auto* popup = f.input->popup();
    EXPECT_TRUE(popup->visible());
    ASSERT_EQ(popup->options().size(), MAX_SUGGESTIONS);
    EXPECT_TRUE(popup->options()[0]->has_class("completion-option-selected"));
    EXPECT_NE(f.pilot.snapshot().text().find("clear  Clear chat and start new thread"), std::string::npos)
        << "the label without its slash, two blanks, the description";

    // Up from the first option wraps round to the last.
    f.pilot.press("up");
    EXPECT_EQ(f.input->selected_index(), MAX_SUGGESTIONS - 1);
    EXPECT_TRUE(popup->options().back()->has_class("completion-option-selected"));
    EXPECT_FALSE(popup->options()[0]->has_class("completion-option-selected"));

    // "the" filters the list, and Tab completes to "theme " while the mode keeps the slash.
    f.pilot.type("the");
    f.pilot.press("tab");
    EXPECT_EQ(f.text(), "theme ") << "completed; the slash went back into the mode";
    EXPECT_EQ(f.input->mode(), "command");
    EXPECT_FALSE(popup->visible());
    f.pilot.press("enter");
    EXPECT_EQ(f.submitted.back(), (std::pair<std::string, std::string>{"/theme", "command"}));

    f.pilot.type("/");
    // A click one column into the third option's region completes it, closes the popup and returns
    // the focus to the text area.
    const auto target = popup->options()[2]->region();
    f.pilot.click(target.x + 1, target.y);
    EXPECT_EQ(f.text(), "mcp ");
    EXPECT_TRUE(f.area().has_focus());
    EXPECT_FALSE(popup->visible());

    f.input->set_value("");
    f.pilot.type("/");
    // dismiss_completion returns true when it hid the popup and false when there was nothing to
    // hide.
    EXPECT_TRUE(f.input->dismiss_completion());
    EXPECT_FALSE(popup->visible());
    EXPECT_FALSE(f.input->dismiss_completion());

    // After update_slash_commands, "/sk" matches only the given entry.
    f.input->update_slash_commands({{"/skill:web", "Search the web", "web"}});
    f.input->set_value("");
    f.pilot.type("/sk");
    EXPECT_EQ(f.labels(), Texts{"/skill:web"});
}

TEST(ChatInputCompletion, FileMentionsCompleteWithoutSubmitting) {
    Fixture f;
    f.dir.write("notes.txt", "x");
    // Enter accepts a visible completion instead of submitting.
    f.pilot.type("see @no");
    EXPECT_EQ(f.labels(), Texts{"@notes.txt"});
    f.pilot.press("enter");
    EXPECT_EQ(f.text(), "see @notes.txt ");
    EXPECT_TRUE(f.submitted.empty());

    f.input->set_value("");
    // In shell mode the completion positions leave out the "!" prefix.
    f.pilot.type("!cat @no");
    EXPECT_EQ(f.labels(), Texts{"@notes.txt"}) << "in shell mode too";
    f.pilot.press("tab");
    EXPECT_EQ(f.text(), "cat @notes.txt ") << "positions come back without the prefix";

    f.input->exit_mode();
    f.input->set_value("");
    // In command mode an "@" word gets no suggestions.
    f.pilot.type("/x @no");
    EXPECT_TRUE(f.labels().empty()) << "no mention completion in command mode";
}

TEST(ChatInputTyping, PrintableKeysAndBackspacePostTyping) {
    Fixture f;
    // "a", "b" and Backspace post Typing; Left and Ctrl+A do not, which gives 2 + 1 = 3.
    f.pilot.type("ab");
    f.pilot.press({"backspace", "left", "ctrl+a"});
    EXPECT_EQ(f.typing, 3);
}

TEST(CompletionPopupRebuild, OnlyTheNewestRequestIsBuilt) {
    Fixture f;
    auto* popup = f.input->popup();
    // Two updates before a settle lead to one rebuild, built from the second list.
    popup->update_suggestions({{"/a", "first"}, {"/b", ""}}, 0);
    popup->update_suggestions({{"/c", "second"}}, 0);
    f.pilot.settle();
    EXPECT_EQ(popup->rebuild_count(), 1u);
    ASSERT_EQ(popup->options().size(), 1u);
    EXPECT_EQ(popup->options()[0]->label(), "/c");

    // A scheduled rebuild followed by hide before the settle is dropped.
    popup->update_suggestions({{"/d", ""}, {"/e", ""}, {"/f", ""}}, 1);
    popup->hide();
    f.pilot.settle();
    EXPECT_EQ(popup->rebuild_count(), 1u) << "a hide drops the scheduled rebuild";
    EXPECT_FALSE(popup->visible());

    // The first row widget is saved so that a later rebuild can be checked to reuse it.
    auto* kept = popup->options()[0];
    popup->update_suggestions({{"/d", ""}, {"/e", ""}, {"/f", ""}}, 1);
    f.pilot.settle();
    EXPECT_EQ(popup->options()[0], kept) << "rows are reused";
    EXPECT_TRUE(popup->options()[1]->selected());
    EXPECT_FALSE(popup->options()[0]->selected());
    EXPECT_TRUE(popup->visible());
}

TEST(ChatInputLayout, AsciiBorderAndTheInputsHeightLimits) {
    ::setenv("UI_CHARSET_MODE", "ascii", 1);
    // UI_CHARSET_MODE is set only while the fixture is built; the ASCII border chosen then stays
    // in place after the variable is removed.
    Fixture f;
    ::unsetenv("UI_CHARSET_MODE");
    // Height 3 is one text row between the top and bottom borders.
    const auto box = f.input->region();
    EXPECT_EQ(box.height, 3) << "one text row between the borders";
    EXPECT_EQ(f.pilot.snapshot().cell(box.x, box.y).glyph,
              termui::border_glyphs(termui::BorderKind::Ascii).corners[0]);
    f.pilot.type("!");
    f.pilot.settle();
    EXPECT_EQ(f.pilot.snapshot().cell(box.x, box.y).glyph,
              termui::border_glyphs(termui::BorderKind::Ascii).corners[0])
        << "the ASCII border stays in every mode";
    // Twelve Ctrl+J make thirteen lines, but the height stops at 10: eight text rows plus two
    // borders.
    for (int i = 0; i < 12; ++i) f.pilot.press("ctrl+j");
    EXPECT_EQ(f.input->region().height, 10) << "the text grows to 8 rows";
}

}  // namespace agent_chat_input_test
