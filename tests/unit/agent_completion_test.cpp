// Completion without widgets: the similarity ratio worked out by hand, the
// slash-command and file-mention scores and orders, the keys of both
// controllers through a recording view, the manager's routing, and the file
// list from a real git repository, from a git that fails, and from the walk
// when no git is on the search path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh_client/shell_process.hpp"
#include "handler/agent/tui/completion.hpp"
#include "handler/agent/tui/input_parsing.hpp"
#include "temp_dir.hpp"

namespace agent_completion_test {

using namespace vxdiag::agent;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// Records what a controller tells the view instead of drawing it: the last suggestion list and
// selection, how often each was shown or cleared, and a text buffer that replacements edit. Key
// handling can then be checked without widgets.
struct RecordingView : CompletionView {
    std::vector<Suggestion> shown;
    size_t selected = 0;
    int renders = 0, clears = 0;
    std::string text;  // replace_completion_range edits this
    void render_completion_suggestions(const std::vector<Suggestion>& s, size_t i) override {
        // Each render replaces the whole recorded list, so `shown` always holds what the
        // controller showed last.
        shown = s, selected = i, ++renders;
    }
    void clear_completion_suggestions() override { shown.clear(), ++clears; }
    void replace_completion_range(size_t start, size_t end, const std::string& r) override {
        // Splices `r` over [start, end) of `text`. For example, "see @no and more" with start 4,
        // end 7 and "@nested/notes.md" gives "see @nested/notes.md and more". Both bounds must be
        // within `text`, or `substr` throws `std::out_of_range`.
        text = text.substr(0, start) + r + text.substr(end);
    }
    // Only the first member of each shown pair (the "@file" or "/command" label). This is what
    // most order checks compare.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& s : shown) out.push_back(s.first);
        return out;
    }
};

// PATH set for the life of the object.
class ScopedPath {
public:
    // Keeps the old PATH if one was set, then replaces it. The tests point it at a path named
    // "nobin" in a temporary directory, where no git was written, or at a directory holding a
    // scripted git.
    explicit ScopedPath(const std::string& path) {
        if (const char* p = std::getenv("PATH")) old_ = p;
        ::setenv("PATH", path.c_str(), 1);
    }
    // Restoring on destruction keeps the changed PATH from leaking into later tests, even when an
    // ASSERT leaves the test early.
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// Adds the `/bin/sh` line and makes the file executable (0755). A directory holding it can then go
// first on PATH as the git the file listing runs.
void write_script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// Every row fits ratio = 2·M / (characters of a + characters of b), with M the matched characters.
// For "x" against "y" plus 198 x's: 2·1/(1+199) = 0.01. For "abcdefghiz" against "abcdefghi" plus
// 21 zeros: 2·9/(10+30) = 0.45. The popular-character rule shows only from a second text of 200
// characters.
TEST(CompletionRatio, HandWorkedValues) {
    struct Case {
        std::string a, b;
        double ratio;
    } cases[] = {
        {"", "", 1.0},
        {"abc", "abc", 1.0},
        {"abc", "xyz", 0.0},
        // h, then l on the right, then p: 3 of 8.
        {"hlep", "help", 0.75},
        // "ab" and "bc" are equally long; the earlier one in the first text
        // wins and leaves nothing on its left: 2 of 8, not 3.
        {"abcb", "bcab", 0.5},
        // Characters, not bytes.
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},
        {"\xC3\xA9", "e", 0.0},
        // Second text of 199: x counts; of 200, x (199 times, over 200/100+1)
        // seeds no block.
        {"x", "y" + std::string(198, 'x'), 0.01},
        {"x", "y" + std::string(199, 'x'), 0.0},
        // A block seeded by y still grows over the popular a.
        {"ya", "y" + std::string(199, 'a'), 4.0 / 202},
        {"abcdefghiz", "abcdefghi" + std::string(21, '0'), 0.45},
    };
    // The message prints the second text's size rather than its text, since some rows are 200
    // characters long.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio) << c.a << " / " << c.b.size();
}

// Tiers for one entry: name start 200, inside the name 150, keyword 120, description start 110,
// inside a description word 90, else 0. "color" is both a keyword and in the description; it
// scores 120, so keywords are tried first.
TEST(SlashCompletion, ScoreRules) {
    const CompletionEntry theme{"/theme", "Switch color theme", "dark light color appearance"};
    struct Case {
        std::string search;
        double score;
    } cases[] = {
        {"th", 200},    // name start
        {"em", 150},    // inside the name
        {"appear", 120},  // hidden keyword
        {"switch", 110},  // description, start
        {"color", 120},   // keyword before description
        {"itch", 90},     // description, inside a word
        {"x", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SlashCommandController::score(theme, c.search), c.score) << c.search;
    // One letter never reaches keywords or descriptions; fuzzy only from 25.
    EXPECT_EQ(SlashCommandController::score({"/zzz", "warm", "w"}, "w"), 0);
    EXPECT_EQ(SlashCommandController::score({"/zzz", "warm", "wa"}, "wa"), 120);
    // The search is compared with the name without its slash: "hlep" against "help" is 2·3/8 =
    // 0.75, times 60 gives 45.
    EXPECT_DOUBLE_EQ(SlashCommandController::score({"/help", "", ""}, "hlep"), 60 * 0.75);
}

TEST(SlashCompletion, SuggestionsFromTheCommandTable) {
    RecordingView view;
    SlashCommandController c(SLASH_COMMANDS, &view);
    c.on_text_changed("/", 1);
    // A bare "/" matches every command, so the view gets exactly the first MAX_SUGGESTIONS entries
    // of the table, in table order. Each carries its description as the second member.
    ASSERT_EQ(view.shown.size(), MAX_SUGGESTIONS);
    for (size_t i = 0; i < MAX_SUGGESTIONS; ++i) EXPECT_EQ(view.shown[i].first, SLASH_COMMANDS[i].name);
    EXPECT_EQ(view.shown[0].second, "Clear chat and start new thread");

    c.on_text_changed("/he", 3);
    ASSERT_GE(view.shown.size(), 2u);
    // Suggestions are sorted by score, highest first.
    EXPECT_EQ(view.labels()[0], "/help") << "starts with he: 200";
    EXPECT_EQ(view.labels()[1], "/theme") << "contains he: 150";

    c.on_text_changed("/w", 2);
    EXPECT_TRUE(view.shown.empty()) << "one letter matches no keyword and no description";
    c.on_text_changed("/wa", 3);
    EXPECT_EQ(view.labels(), std::vector<std::string>{"/notifications"}) << "the hidden keyword warnings";
    c.on_text_changed("/su", 3);
    // Three tiers in one list: keyword 120 beats description start 110, which beats a match inside
    // a word at 90.
    EXPECT_EQ(view.labels(), (std::vector<std::string>{"/notifications", "/feedback", "/threads"}))
        << "keyword 120, description start 110, inside resume 90";

    c.on_text_changed("/model gpt", 10);
    // Cursor 10 is after "gpt", so the word before it is not the command word any more.
    EXPECT_TRUE(view.shown.empty()) << "a space ends the command word";
    // A slash later in the text does not start command completion.
    EXPECT_FALSE(c.can_handle("hello /x", 8));
    c.on_text_changed("/he", 9);
    // A cursor of 9 in a three-character text clears the list rather than reading past the end.
    EXPECT_TRUE(view.shown.empty()) << "a cursor past the text resets";
}

TEST(SlashCompletion, KeysMoveWrapApplyAndSubmit) {
    RecordingView view;
    SlashCommandController c(SLASH_COMMANDS, &view);
    // No text has been seen yet, so there is no list and even Tab is left to the caller.
    EXPECT_EQ(c.on_key("tab", "", 0), CompletionResult::IGNORED) << "nothing shown";
    c.on_text_changed("/", 1);
    EXPECT_EQ(c.on_key("up", "/", 1), CompletionResult::HANDLED);
    // Selection wraps both ways: Up from 0 goes to MAX_SUGGESTIONS - 1, and Down from there
    // returns to 0.
    EXPECT_EQ(view.selected, MAX_SUGGESTIONS - 1) << "Up on the first selects the last";
    EXPECT_EQ(c.on_key("down", "/", 1), CompletionResult::HANDLED);
    EXPECT_EQ(view.selected, 0u) << "Down on the last selects the first";
    // While a list is shown, keys the controller does not use are still IGNORED.
    EXPECT_EQ(c.on_key("x", "/", 1), CompletionResult::IGNORED);

    // The controller changes only the view's buffer through replace_completion_range, so the
    // buffer must match the text passed in for the result to be checked.
    view.text = "/he";
    c.on_text_changed("/he", 3);
    EXPECT_EQ(c.on_key("tab", "/he", 3), CompletionResult::HANDLED);
    EXPECT_EQ(view.text, "/help");
    EXPECT_TRUE(c.suggestions().empty());

    view.text = "/the";
    c.on_text_changed("/the", 4);
    // For commands, Enter applies the top suggestion and also asks for submission. The file
    // controller below returns only HANDLED.
    EXPECT_EQ(c.on_key("enter", "/the", 4), CompletionResult::SUBMIT);
    EXPECT_EQ(view.text, "/theme");

    c.on_text_changed("/", 1);
    const int clears = view.clears;
    EXPECT_EQ(c.on_key("escape", "/", 1), CompletionResult::HANDLED);
    EXPECT_EQ(view.clears, clears + 1);
    c.reset();
    // reset with an empty list calls neither render nor clear, so the clear count stays one above
    // the saved value.
    EXPECT_EQ(view.clears, clears + 1) << "reset with nothing shown tells the view nothing";

    // update_commands replaces the whole table; afterwards "/" lists only the new entry.
    c.update_commands({{"/skill:web", "Search the web", "web"}});
    c.on_text_changed("/", 1);
    EXPECT_EQ(view.labels(), std::vector<std::string>{"/skill:web"});
}

// File tiers: file name start 150, after a boundary in the file name 120, inside the file name
// 100, path start 60, inside the path 40. Each adds 1/(candidate length), so a shorter path wins a
// tie. Both fuzzy rows come to 30 times the similarity, with no length part.
TEST(FileCompletion, ScoreRules) {
    const double tools_a = FuzzyFileController::score("src/util_tools.txt", "tools");
    const double tools_b = FuzzyFileController::score("tools/x.txt", "tools");
    // "tools" follows "_" in "util_tools.txt", giving 120, and the candidate has 18 characters,
    // giving 1/18. In "tools/x.txt" (11 characters) it only begins the path.
    EXPECT_DOUBLE_EQ(tools_a, 120 + 1.0 / 18) << "after _ in the file name";
    EXPECT_DOUBLE_EQ(tools_b, 60 + 1.0 / 11) << "at the start of the path";
    struct Case {
        std::string candidate, query;
        double score;
    } cases[] = {
        {"src/main.cpp", "main", 150 + 1.0 / 12},
        {"src/x-main.cpp", "main", 120 + 1.0 / 14},
        {"src/domain.cpp", "main", 100 + 1.0 / 14},
        {"docs/guide/a.md", "guide", 60 + 1.0 / 15},
        {"docs/myguide/a.md", "guide", 40 + 1.0 / 17},
        // The file name is taken after backslashes too, but only "/", "_",
        // "-" and "." mark a boundary in the path.
        {"src\\win\\file.txt", "file", 150 + 1.0 / 16},
        {"src\\win\\file.txt", "win", 40 + 1.0 / 16},
        {"ab", "ax", 15},                              // similarity 0.5
        {"abcdefghi" + std::string(21, '0'), "abcdefghiz", 13.5},  // 0.45: below 15
        {"axyz", "abc", 0},
    };
    // The candidate is printed on failure because several rows share a query.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(FuzzyFileController::score(c.candidate, c.query), c.score) << c.candidate;
}

TEST(FileCompletion, SuggestionsHiddenPathsAndOrder) {
    TempDir dir;
    for (const char* f : {"B.md", "a.txt", "src/z.cpp", "src/deep/y.h", ".github/ci.yml", "src/.cache/x.txt",
                          "Makefile", "docs/abcdefghi000000000000000000000", "src/util_tools.txt", "tools/x.txt"})
        dir.write(f, "x");
    // git lists the hidden paths, which only a search starting with "." shows.
    auto r = vxdiag::run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && git init -q && git add -A"});
    // A real repository, so the list comes from git, which also lists the hidden paths the
    // controller must then filter.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    RecordingView view;
    FuzzyFileController c(&view, dir.path());
    EXPECT_EQ(c.project_root(), dir.path());

    auto labels = [&](std::string_view search) {
        std::vector<std::string> out;
        for (const auto& s : c.suggestions_for(search)) out.push_back(s.first);
        return out;
    };
    // Depth 0 first (a.txt, B.md, Makefile, compared in lower case), then depth 1, then
    // src/deep/y.h. Neither .github/ci.yml nor src/.cache/x.txt appears.
    EXPECT_EQ(labels(""), (std::vector<std::string>{"@a.txt", "@B.md", "@Makefile", "@docs/abcdefghi000000000000000000000",
                                                    "@src/util_tools.txt", "@src/z.cpp", "@tools/x.txt",
                                                    "@src/deep/y.h"}))
        << "shallowest first, then by lower-case text; hidden paths left out";
    // 120 + 1/18 for the file-name match ranks above 60 + 1/11 for the path-start match.
    EXPECT_EQ(labels("tools"), (std::vector<std::string>{"@src/util_tools.txt", "@tools/x.txt"}));
    EXPECT_EQ(labels(".github"), std::vector<std::string>{"@.github/ci.yml"});
    EXPECT_TRUE(labels("github").empty()) << "without the dot hidden paths stay out";
    EXPECT_TRUE(labels("abcdefghiz").empty()) << "13.5 is dropped";
    auto s = c.suggestions_for("make");
    ASSERT_EQ(s.size(), 1u);
    // The second member is the extension, or "file" for a name without one, as for Makefile.
    EXPECT_EQ(s[0], (Suggestion{"@Makefile", "file"}));
    EXPECT_EQ(c.suggestions_for("z.c")[0].second, "cpp");
}

TEST(FileCompletion, WhenToCompleteAndKeys) {
    TempDir dir;
    dir.write("notes.txt", "x");
    dir.write("nested/notes.md", "x");
    // No git on PATH here, so both files come from the directory walk.
    ScopedPath no_git(dir.file("nobin"));
    RecordingView view;
    FuzzyFileController c(&view, dir.path());
    EXPECT_FALSE(c.can_handle("@", 0)) << "cursor at the start";
    EXPECT_TRUE(c.can_handle("@", 1));
    EXPECT_TRUE(c.can_handle("see @no", 7));
    EXPECT_FALSE(c.can_handle("see @no te", 10)) << "a space after the at sign";
    EXPECT_FALSE(c.can_handle("no mention", 5));

    view.text = "see @no and more";
    c.on_text_changed(view.text, 7);
    // Both file names start with "no" (150), and the length part orders them: 1/9 for notes.txt
    // beats 1/15 for nested/notes.md.
    ASSERT_EQ(view.labels(), (std::vector<std::string>{"@notes.txt", "@nested/notes.md"}));
    // Up from the first of two wraps to index 1.
    EXPECT_EQ(c.on_key("up", view.text, 7), CompletionResult::HANDLED);
    EXPECT_EQ(view.selected, 1u);
    EXPECT_EQ(c.on_key("enter", view.text, 7), CompletionResult::HANDLED) << "Enter completes, never submits";
    // Only "@no" (characters 4 to 7) is replaced; the text after the cursor stays.
    EXPECT_EQ(view.text, "see @nested/notes.md and more");
    EXPECT_TRUE(c.suggestions().empty());

    view.text = "@no";
    c.on_text_changed(view.text, 3);
    // Suggestions are shown, but the text given has no "@" before the cursor, so there is no range
    // to replace and the key is left alone.
    EXPECT_EQ(c.on_key("tab", "no at sign", 3), CompletionResult::IGNORED) << "nothing to replace";
    EXPECT_EQ(c.on_key("escape", view.text, 3), CompletionResult::HANDLED);
    EXPECT_TRUE(view.shown.empty());
}

TEST(CompletionManager, RoutesToTheFirstControllerThatWantsTheText) {
    TempDir dir;
    dir.write("notes.txt", "x");
    ScopedPath no_git(dir.file("nobin"));
    RecordingView view;
    SlashCommandController slash(SLASH_COMMANDS, &view);
    FuzzyFileController files(&view, dir.path());
    // Controllers are asked in this order, so a text the slash controller accepts never reaches
    // the file controller.
    MultiCompletionManager m({&slash, &files});
    EXPECT_EQ(m.on_key("tab", "", 0), CompletionResult::IGNORED) << "no active controller";

    m.on_text_changed("look at @no", 11);
    EXPECT_EQ(m.active(), &files);
    EXPECT_EQ(view.labels(), std::vector<std::string>{"@notes.txt"});
    m.on_text_changed("/help @no", 9);
    // The cursor is right after "@no", yet the text starts with "/", so the command controller
    // takes it. Because its word ends at the space, nothing is shown.
    EXPECT_EQ(m.active(), &slash) << "a slash text is the command controller's";
    EXPECT_TRUE(files.suggestions().empty()) << "the file controller was reset";
    EXPECT_TRUE(view.shown.empty()) << "no mention completion in command mode";
    m.on_text_changed("plain", 5);
    // When no controller accepts the text, none is active.
    EXPECT_EQ(m.active(), nullptr);
    m.on_text_changed("/", 1);
    // reset is called while the "/" list is shown, so it must both clear the view and drop the
    // active controller.
    m.reset();
    EXPECT_EQ(m.active(), nullptr);
    EXPECT_TRUE(view.shown.empty());
}

TEST(FileList, NamesFromGitAreShownAndInsertedAsTheyAreOnDisk) {
    TempDir dir;
    // Names with other scripts, a tab and a double quote, which git's plain output would print in
    // quoted form.
    const std::vector<std::string> names = {"\xe6\xbc\xa2\xe5\xad\x97.md",       // 漢字.md
                                            "caf\xc3\xa9/na\xc3\xafve file.txt",  // café/naïve file.txt
                                            "tab\there.txt", "quote\"d.txt", "plain.txt"};
    for (const auto& n : names) dir.write(n, "x");
    auto r = vxdiag::run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && git init -q && git add -A"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> listed = list_project_files(dir.path());
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want) << "never git's quoted form";

    RecordingView view;
    FuzzyFileController c(&view, dir.path());
    // The search is the first character of the first name, which no other name contains.
    view.text = "read @\xe6\xbc\xa2";
    c.on_text_changed(view.text, view.text.size());
    ASSERT_EQ(view.labels(), std::vector<std::string>{"@" + names[0]});
    EXPECT_EQ(c.on_key("tab", view.text, view.text.size()), CompletionResult::HANDLED);
    EXPECT_EQ(view.text, "read @" + names[0]);
    // The inserted mention reads back as that file.
    FileMentions m = parse_file_mentions("read @" + dir.path() + "/" + names[0] + " please");
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(fs::path(m.files[0]).filename().string(), names[0]);
}

// The current directory for the life of the object.
class ScopedCwd {
public:
    // Saves the current directory, then enters `dir`. The destructor uses the error_code overload,
    // so a failed restore cannot throw out of a destructor, which would end the program.
    explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// Completion then the mention reader, for names built from every character
// class that ends a mention or needs care (blanks, quotes, shell and
// Markdown punctuation, a no-break space, other scripts, a leading "~"), in
// a directory with a blank, from the project root and from a subdirectory:
// what Tab inserts reads back as the very file offered. Names no mention can
// hand back (line breaks, controls, backslashes, bytes that are no UTF-8)
// are not offered at all.
TEST(FileCompletion, WhatIsInsertedReadsBackAsTheSameFile) {
    // 28 middles times 3 endings give 84 offered names per directory, plus 6 refused ones: 90.
    // With two directories that makes 180 files, tagged f000 to f179.
    const std::vector<std::string> middles = {
        "plain", "space name", "two  blanks", "a'quote", "dq\"x", "paren(1)", "comma,x", "amp&x", "semi;x",
        "hash#x", "dollar$x", "star*x", "bang!x", "at@x", "pct%x", "brace{x}", "back`tick", "eq=x", "plus+x",
        "lt<x>", "pipe|x", "q?x", "sq[1]", "nb\xc2\xa0sp", "\xe6\xbc\xa2\xe5\xad\x97", "emoji\xf0\x9f\x98\x80",
        "trailing ", "dots..",
    };
    const std::vector<std::string> ends = {".txt", "", "."};
    const std::vector<std::string> refused = {"new\nline", "cr\rx", "tab\tx", "esc\x1b[2Jx", "back\\slash", "bad\xff"};

    TempDir dir;
    struct Entry {
        std::string query, path;
        bool offered;
    };
    std::vector<Entry> entries;
    int n = 0;
    auto add = [&](const std::string& where, const std::string& body, bool offered) {
        char tag[8];
        // "f%03d_" needs five characters plus the terminator, so 8 bytes hold every tag up to
        // f999. The tag is unique, so searching for it always finds its file.
        std::snprintf(tag, sizeof tag, "f%03d_", n++);
        const std::string path = where + tag + body;
        // Each file holds its own path as content.
        dir.write(path, path);
        entries.push_back({tag, path, offered});
    };
    for (const std::string where : {"", "dir with space/"}) {
        for (const auto& m : middles)
            for (const auto& e : ends) add(where, m + e, true);
        for (const auto& r : refused) add(where, r, false);
    }
    // A first component "~" must not read as the home directory.
    dir.write("~/f999_home.txt", "~/f999_home.txt");
    entries.push_back({"f999_", "~/f999_home.txt", true});
    // This directory exists only to serve as the second working directory below.
    dir.write("sub dir/keep.txt", "x");

    auto r = vxdiag::run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && git init -q && git add -A"});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // The same names are completed from the root and from a subdirectory. The process working
    // directory moves as well, so the mention reader resolves from where the controller stands.
    for (const std::string cwd : {dir.path(), dir.file("sub dir")}) {
        ScopedCwd in(cwd);
        RecordingView view;
        FuzzyFileController c(&view, cwd);
        for (const auto& e : entries) {
            SCOPED_TRACE("file " + e.path + " from " + cwd);
            view.text = "read @" + e.query;
            c.on_text_changed(view.text, view.text.size());
            const auto labels = view.labels();
            const auto at = std::find(labels.begin(), labels.end(), "@" + e.path);
            if (!e.offered) {
                EXPECT_EQ(at, labels.end()) << "a name no mention can hand back is not offered";
                continue;
            }
            ASSERT_NE(at, labels.end());
            while (view.selected != static_cast<size_t>(at - labels.begin())) c.on_key("down", view.text, view.text.size());
            ASSERT_EQ(c.on_key("tab", view.text, view.text.size()), CompletionResult::HANDLED);
            EXPECT_EQ(view.text.find_first_of("\r\n"), std::string::npos);
            FileMentions m = parse_file_mentions(view.text + " please");
            ASSERT_EQ(m.files.size(), 1u) << view.text;
            // weakly_canonical makes the expected path absolute and normalized, the form the
            // mention reader returns.
            EXPECT_EQ(m.files[0], fs::weakly_canonical(dir.file(e.path)).string()) << view.text;
        }
    }
}

// The mention reader's escapes: one of a character that would end the
// mention stands for that character; one of a mention character stays as
// written (a Windows-style path keeps its backslashes).
TEST(FileMentionEscapes, EndingCharactersUnescapeMentionCharactersStay) {
    TempDir dir;
    // A name with a blank, one with a quote and parentheses, and one whose backslashes are part of
    // the file name on this system.
    for (const char* name : {"my folder/a.txt", "it's (1).txt", "C:\\Users\\x.txt"}) dir.write(name, "x");
    ScopedCwd in(dir.path());
    const std::pair<const char*, const char*> cases[] = {
        {"@my\\ folder/a.txt", "my folder/a.txt"},
        {"@it\\'s\\ \\(1\\).txt", "it's (1).txt"},
        {"@C:\\Users\\x.txt", "C:\\Users\\x.txt"},
    };
    for (const auto& [text, file] : cases) {
        FileMentions m = parse_file_mentions(std::string("see ") + text + " now");
        ASSERT_EQ(m.files.size(), 1u) << text;
        EXPECT_EQ(m.files[0], fs::weakly_canonical(dir.file(file)).string()) << text;
    }
    // Empty text and any name holding a backslash give no mention text. A bare "~" gets "./" in
    // front; "~x/~" stays as it is.
    EXPECT_FALSE(mention_path_text("a\\ b.txt").has_value()) << "a backslash is not handed back";
    EXPECT_EQ(mention_path_text("~"), "./~");
    EXPECT_EQ(mention_path_text("~x/~"), "~x/~");
    EXPECT_FALSE(mention_path_text("").has_value());
}

TEST(FileList, GitListsTrackedFilesOnly) {
    TempDir dir;
    dir.write("tracked.txt", "x");
    dir.write("sub/also.txt", "x");
    dir.write("untracked.txt", "x");
    // Only two of the three files are added, so untracked.txt shows whether the listing comes from
    // git.
    auto r = vxdiag::run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && git init -q && git add tracked.txt sub/also.txt"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Written after `git add`, and only so that sub/deeper exists as a start directory.
    dir.write("sub/deeper/.keep", "");
    EXPECT_EQ(list_project_files(dir.path()), (std::vector<std::string>{"sub/also.txt", "tracked.txt"}));

    RecordingView view;
    // The controller starts two levels below the repository.
    FuzzyFileController c(&view, dir.path() + "/sub/deeper");
    EXPECT_EQ(c.project_root(), dir.path()) << "the nearest ancestor holding .git";
    // Called directly, warm_cache builds the list before it returns, so the cache is ready right
    // after.
    c.warm_cache();
    EXPECT_TRUE(c.cache_ready());
    EXPECT_EQ(c.files().size(), 2u);
    dir.write("later.txt", "x");
    // The file list is not read again once built.
    EXPECT_EQ(c.files().size(), 2u) << "kept once built";
}

// The root is below a hidden directory and holds an empty .git. That .git is enough to find the
// root, but not for git to list anything.
TEST(FileList, WalkWhenGitIsMissingOrFails) {
    TempDir dir;
    const std::string root = dir.path() + "/.hidden/project";
    fs::create_directories(root + "/.git");
    dir.write(".hidden/project/top.txt", "x");
    dir.write(".hidden/project/a/b/c/four.txt", "x");
    dir.write(".hidden/project/a/b/c/d/five.txt", "x");
    dir.write(".hidden/project/.env", "x");
    dir.write(".hidden/project/a/.secret/x.txt", "x");
    dir.write(".hidden/project/a/two.txt", "x");
    // five.txt is four directories deep and stays out; .env and a/.secret/x.txt are hidden. Every
    // walk below must give exactly these three, in this order.
    const std::vector<std::string> walked{"top.txt", "a/two.txt", "a/b/c/four.txt"};
    {
        ScopedPath no_git(dir.file("nobin"));
        EXPECT_EQ(list_project_files(root), walked) << "depth by depth, hidden parts below the root left out";
        RecordingView view;
        FuzzyFileController c(&view, root + "/a");
        EXPECT_EQ(c.project_root(), root);
        EXPECT_EQ(c.files(), walked) << "a hidden directory above the root does not matter";
    }
    {
        TempDir bin;
        // A git that fails with status 3 leads to the same walk.
        write_script(bin, "git", "echo 'fatal: broken' >&2\nexit 3\n");
        ScopedPath failing(bin.path());
        EXPECT_EQ(list_project_files(root), walked);
    }
    {
        TempDir bin;
        // This git exits 0, so its output is used: names split at each NUL, the empty one between
        // two NULs dropped. The leading blank and the line break are kept at this level.
        write_script(bin, "git", "printf 'one.txt\\000 two/x.c\\000\\000new\\nline.txt\\000'\n");
        ScopedPath listing(bin.path());
        EXPECT_EQ(list_project_files(root), (std::vector<std::string>{"one.txt", " two/x.c", "new\nline.txt"}))
            << "status 0: the names between NULs as they are, empty ones dropped";
    }
}

TEST(FileList, CancelEndsAListingUnderWay) {
    TempDir dir, bin;
    const std::string pid_file = dir.file("git.pid");
    // The pid is written to a temporary file and then moved into place, so the waiting loop never
    // reads half a number. `exec` makes the sleep keep that pid.
    write_script(bin, "git", "echo $$ > '" + pid_file + ".tmp'; /bin/mv '" + pid_file + ".tmp' '" + pid_file +
                                 "'; exec /bin/sleep 300\n");
    ScopedPath slow(bin.path());
    RecordingView view;
    FuzzyFileController c(&view, dir.path());
    std::thread worker([&] { c.warm_cache(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool started = fs::exists(pid_file);
    const pid_t pid = started ? std::stoi(TempDir::read(pid_file)) : 0;
    // cancel and join run before the ASSERT. If the ASSERT left the test first, the joinable
    // std::thread would be destroyed and the program would end.
    c.cancel();
    worker.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(c.cache_ready()) << "a cancelled listing is not kept";
    // Signal 0 only probes. It fails once the process no longer exists, which for a child also
    // means it has been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the git child was ended";
}

TEST(FileList, WalkStopsAtTheLimit) {
    TempDir dir;
    // 1006 files in all, so the walk reaches its limit. "top" lies above all of the others.
    for (int i = 0; i < 1005; ++i) dir.write("d/f" + std::to_string(i), "");
    dir.write("top", "");
    ScopedPath no_git(dir.file("nobin"));
    auto files = list_project_files(dir.path());
    ASSERT_EQ(files.size(), MAX_FALLBACK_FILES);
    EXPECT_EQ(files.front(), "top") << "depth 1 is walked first";
}

}  // namespace agent_completion_test
