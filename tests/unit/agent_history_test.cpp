// The chat input's history on real files: the ASCII line format, loading the
// newest entries, what is stored, the filtered Up/Down walk, compaction that
// keeps other instances' lines, failures that leave the history working, and
// two processes appending and compacting the same file at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "handler/agent/tui/history.hpp"
#include "temp_dir.hpp"

namespace agent_history_test {

using namespace vxdiag::agent;
using namespace std::literals;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// An entry as its text; none for a null entry.
std::optional<std::string> text_of(const HistoryManager::Entry& e) { return e ? std::optional<std::string>(*e) : std::nullopt; }

std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(TempDir::read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(HistoryFormatTest, LinesArePureAsciiJsonStrings) {
    struct Case {
        std::string entry;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xF0\x9F\x98\x80 ok", R"("\ud83d\ude00 ok")"},  // above U+FFFF: a surrogate pair
        {"a\nb\r\tc\b\f\x01", R"("a\nb\r\tc\b\f\u0001")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"!ls -la", R"("!ls -la")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_history_line(c.entry), c.line);
        EXPECT_EQ(decode_history_line(c.line), c.entry);
    }
    // Foreign lines: raw text when no JSON, the JSON text of other values.
    EXPECT_EQ(decode_history_line("plain words"), "plain words");
    EXPECT_EQ(decode_history_line("\"unterminated"), "\"unterminated");
    EXPECT_EQ(decode_history_line("42"), "42");
    EXPECT_EQ(decode_history_line(R"({"a":[1,true]})"), R"({"a": [1, true]})");
    EXPECT_EQ(decode_history_line("null"), "null");
}

TEST(HistoryTest, LoadsTheNewestEntriesOfAFile) {
    TempDir dir;
    std::string content;
    for (int i = 1; i <= 250; ++i) content += encode_history_line("entry " + std::to_string(i)) + "\n";
    HistoryManager h(dir.write("history.jsonl", content));
    ASSERT_EQ(h.entries().size(), 100u);
    EXPECT_EQ(h.entries().front(), "entry 151");
    EXPECT_EQ(h.entries().back(), "entry 250");

    // Foreign and odd lines: skipped when empty, raw when no JSON; no final
    // line feed and CR LF endings are fine.
    HistoryManager odd(dir.write("odd.jsonl", "\"one\"\r\n\n   \nnot json\n\"two\\nlines\"\n{\"k\": 1}\n\"last\""));
    EXPECT_EQ(odd.entries(), (std::vector<std::string>{"one", "   ", "not json", "two\nlines", "{\"k\": 1}", "last"}));

    // Lines longer than the reading window, and a small max_entries.
    std::string long_entry(HistoryManager::MAX_FILE_ENTRY_BYTES - 1, 'x');
    HistoryManager longer(dir.write("long.jsonl", encode_history_line("first") + "\n" + encode_history_line(long_entry) +
                                                      "\n" + encode_history_line(long_entry + "y") + "\n"),
                          2);
    ASSERT_EQ(longer.entries().size(), 2u);
    EXPECT_EQ(longer.entries()[0], long_entry);
    EXPECT_EQ(longer.entries()[1], long_entry + "y");

    HistoryManager missing(dir.file("none/history.jsonl"));
    EXPECT_TRUE(missing.entries().empty());
    EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST(HistoryTest, UnreadableFilesStartEmptyWithOneWarning) {
    TempDir dir;
    std::string bad = dir.write("bad.jsonl", "\"fine\"\n\"caf\xC3\xA9\"\n\"broken \xC3\x28\"\n");
    for (const std::string& path : {bad, dir.path()}) {
        AgentLogCapture log;
        HistoryManager h(path);
        EXPECT_TRUE(h.entries().empty());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"Failed to load history from " + path + "; starting with empty history"});
    }
    // Characters outside ASCII in the file are fine when they are UTF-8.
    HistoryManager good(dir.write("good.jsonl", "caf\xC3\xA9 \xF0\x9F\x98\x80\n"));
    EXPECT_EQ(good.entries(), std::vector<std::string>{"caf\xC3\xA9 \xF0\x9F\x98\x80"});
}

TEST(HistoryTest, WhatIsStored) {
    TempDir dir;
    std::string path = dir.file("config/history.jsonl");
    HistoryManager h(path);
    h.add("  hello world \t");
    EXPECT_TRUE(fs::is_directory(dir.file("config")));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.file("config")).permissions() & fs::perms::all, fs::perms::owner_all);
    h.add("hello world");
    h.add("a");
    h.add("b");
    h.add("a");
    h.add("!git status");
    h.add("caf\xC3\xA9 \xF0\x9F\x98\x80\xE3\x80\x80");  // the ideographic space is trimmed too
    h.add("");
    h.add(" \n ");
    std::string before = TempDir::read(path);
    h.add("/help");
    h.add("  /model x");
    EXPECT_EQ(TempDir::read(path), before);  // byte for byte

    std::vector<std::string> want = {"hello world", "a", "b", "a", "!git status", "caf\xC3\xA9 \xF0\x9F\x98\x80"};
    EXPECT_EQ(h.entries(), want);
    EXPECT_EQ(file_lines(path), (std::vector<std::string>{R"("hello world")", R"("a")", R"("b")", R"("a")",
                                                           R"("!git status")", R"("caf\u00e9 \ud83d\ude00")"}));
    for (char c : before) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(HistoryManager(path).entries(), want);  // reads back identically

    // Recalling the newest entry and submitting it unchanged stores nothing;
    // the next Up starts a new walk at the newest entry.
    EXPECT_EQ(text_of(h.get_previous("")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    h.add(*h.entries().rbegin());
    EXPECT_FALSE(h.in_history());
    EXPECT_EQ(h.entries().size(), want.size());
    EXPECT_EQ(text_of(h.get_previous("typed")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(HistoryTest, FilteredWalkUpAndDown) {
    TempDir dir;
    HistoryManager h(dir.file("history.jsonl"));
    EXPECT_EQ(text_of(h.get_previous("x", "x")), std::nullopt);  // empty: no walk starts
    EXPECT_FALSE(h.in_history());
    EXPECT_EQ(text_of(h.get_next()), std::nullopt);

    h.add("git status");
    h.add("ls");
    h.add("git log");
    EXPECT_EQ(text_of(h.get_previous("git", "git")), "git log");
    EXPECT_TRUE(h.in_history());
    EXPECT_EQ(text_of(h.get_previous("git log", "ignored once walking")), "git status");
    EXPECT_EQ(text_of(h.get_previous("git status")), std::nullopt);  // the position stays
    EXPECT_TRUE(h.in_history());
    EXPECT_EQ(text_of(h.get_next()), "git log");
    EXPECT_EQ(text_of(h.get_next()), "git");  // the saved input, and the walk ends
    EXPECT_FALSE(h.in_history());
    EXPECT_EQ(text_of(h.get_next()), std::nullopt);

    // Without a query every entry matches; the query ignores case, also
    // beyond ASCII, and is trimmed.
    EXPECT_EQ(text_of(h.get_previous("")), "git log");
    EXPECT_EQ(text_of(h.get_previous("")), "ls");
    h.reset_navigation();
    EXPECT_FALSE(h.in_history());
    h.add("\xC3\x89T\xC3\x89 plans");  // ÉTÉ
    EXPECT_EQ(text_of(h.get_previous("", "  \xC3\xA9t\xC3\xA9 ")), "\xC3\x89T\xC3\x89 plans");
    EXPECT_EQ(text_of(h.get_next()), "");
    EXPECT_EQ(text_of(h.get_previous("", "GIT LOG")), "git log");
    h.add("something new");  // ends the walk
    EXPECT_FALSE(h.in_history());
    h.get_previous("");
    h.add("/help");  // stores nothing but still ends the walk
    EXPECT_FALSE(h.in_history());
}

// A large entry is searched a piece at a time: a match is found wherever it
// lies, across the pieces' seams too, and a near miss is none.
TEST(HistoryTest, QueryFoundAnywhereInALargeEntry) {
    const std::string word = "\xC3\x89T\xC3\x89 Plans";  // ÉTÉ Plans
    for (size_t size : {size_t{1} << 14, size_t{1} << 17, size_t{1} << 20}) {
        for (size_t at : {size_t{0}, size_t{65530}, size_t{65534}, size_t{65536}, size - word.size()}) {
            if (at + word.size() > size) continue;
            std::string entry(size, 'x');
            entry.replace(at, word.size(), word);
            TempDir dir;
            HistoryManager h(dir.file("history.jsonl"));
            h.add(entry);
            h.add("latest");
            EXPECT_EQ(text_of(h.get_previous("", "\xC3\xA9t\xC3\xA9 plans")).value_or("").size(), entry.size()) << size << " " << at;
            h.reset_navigation();
            EXPECT_EQ(text_of(h.get_previous("", "\xC3\xA9t\xC3\xA9 planz")), std::nullopt) << size << " " << at;
        }
    }
}

TEST(HistoryTest, CompactionKeepsTheNewestHundredOfTheFile) {
    TempDir dir;
    std::string path = dir.file("history.jsonl");
    HistoryManager mine(path);
    for (int i = 1; i <= 200; ++i) mine.add("mine " + std::to_string(i));
    EXPECT_EQ(file_lines(path).size(), 200u);

    // Another instance appends a line of its own; this one compacts on its
    // next add and keeps that line, which is among the file's newest.
    HistoryManager other(path);
    other.add("other 1");
    mine.add("mine 201");
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[0], R"("mine 103")");
    EXPECT_EQ(lines[98], R"("other 1")");
    EXPECT_EQ(lines[99], R"("mine 201")");
    EXPECT_EQ(mine.entries().size(), 100u);
    EXPECT_EQ(mine.entries().front(), "mine 102");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The other instance appends to the new file, not to the replaced one.
    other.add("other 2");
    EXPECT_EQ(file_lines(path).back(), R"("other 2")");
    EXPECT_EQ(file_lines(path).size(), 101u);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // Well past 200 in memory, the file holds exactly the newest 100 again.
    for (int i = 202; i <= 500; ++i) mine.add("mine " + std::to_string(i));
    lines = file_lines(path);
    EXPECT_LE(lines.size(), 200u);
    EXPECT_EQ(lines.back(), R"("mine 500")");
    HistoryManager fresh(path, 100);
    EXPECT_EQ(fresh.entries().back(), "mine 500");
    EXPECT_EQ(fresh.entries().size(), 100u);
}

// An entry over the file's limit (a large paste) stays in memory for this
// session and never reaches the file; the file keeps the order of the
// others, and compaction goes on around it.
TEST(HistoryTest, LargeEntriesStayInMemoryOnly) {
    TempDir dir;
    const std::string file = dir.file("history.jsonl");
    const std::string large(HistoryManager::MAX_FILE_ENTRY_BYTES + 1, 'L');
    const std::string fits(HistoryManager::MAX_FILE_ENTRY_BYTES, 'f');
    auto file_entries = [&] { return HistoryManager(file, 1000).entries(); };
    {
        HistoryManager h(file, 2);
        EXPECT_EQ(h.add("small one"), HistoryManager::Added::Stored);
        EXPECT_EQ(h.add(large), HistoryManager::Added::MemoryOnly);
        EXPECT_EQ(h.add(fits), HistoryManager::Added::Stored);
        EXPECT_EQ(h.add(fits), HistoryManager::Added::NotStored);
        EXPECT_EQ(h.entries(), (std::vector<std::string>{"small one", large, fits}));
        EXPECT_EQ(text_of(h.get_previous("", "LLL")).value_or("").size(), large.size()) << "Up recalls it whole";
        EXPECT_EQ(file_entries(), (std::vector<std::string>{"small one", fits}));
        h.add(large + "2");
        h.add("small three");  // five entries > 2 x 2: compacted to the newest two of the file
        EXPECT_EQ(h.entries(), (std::vector<std::string>{large + "2", "small three"}));
    }
    EXPECT_EQ(file_entries(), (std::vector<std::string>{fits, "small three"}));
}

// A file that already holds huge lines (written before the limit, or by
// hand) loads the same entries whatever their size: they are passed over
// unread, so what a start keeps does not grow with them.
TEST(HistoryTest, HugeLinesInAFileArePassedOver) {
    for (size_t huge : {size_t{1} << 20, size_t{10} << 20}) {
        TempDir dir;
        std::string content;
        for (int i = 1; i <= 60; ++i) {
            content += encode_history_line("entry " + std::to_string(i)) + "\n";
            if (i % 20 == 0) content += encode_history_line(std::string(huge, 'h')) + "\n";
        }
        content += encode_history_line(std::string(huge, 'x') + "\u00e9") + "\n";  // the newest line
        const std::string path = dir.write("history.jsonl", content);
        for (size_t max : {size_t{100}, size_t{3}}) {
            HistoryManager h(path, max);
            std::vector<std::string> want;
            for (int i = max == 3 ? 58 : 1; i <= 60; ++i) want.push_back("entry " + std::to_string(i));
            EXPECT_EQ(h.entries(), want) << huge << " " << max;
        }
        // An entry within the limit whose escaped line is long still loads.
        const std::string wide(HistoryManager::MAX_FILE_ENTRY_BYTES / 2, '\x01');
        HistoryManager escaped(dir.write("wide.jsonl", encode_history_line(wide) + "\n"));
        EXPECT_EQ(escaped.entries(), std::vector<std::string>{wide});
    }
}

// Load::Later: nothing is read until start_loading; the file is read on the
// history's own thread; what was added meanwhile stays newest, is written
// after the reading (so it does not come back from the file twice), and a
// walk started before the entries arrived goes on into them.
TEST(HistoryTest, LoadingLaterKeepsWhatWasAddedMeanwhile) {
    TempDir dir;
    std::string content;
    for (int i = 1; i <= 5; ++i) content += encode_history_line("old " + std::to_string(i)) + "\n";
    const std::string path = dir.write("history.jsonl", content);
    HistoryManager h(path, 100, HistoryManager::Load::Later);
    EXPECT_TRUE(h.entries().empty());
    EXPECT_FALSE(h.loading());
    EXPECT_FALSE(h.finish_loading());
    h.add("typed ahead");  // before the first frame: written once the file is read
    EXPECT_EQ(HistoryManager(path).entries().size(), 5u);

    // The file is held locked, as an instance compacting it would: the
    // reading waits, and the caller does not.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::promise<void> ready;
    h.start_loading([&ready] { ready.set_value(); });
    EXPECT_TRUE(h.loading());
    h.add("new one");
    EXPECT_EQ(text_of(h.get_previous("")), "new one");
    EXPECT_EQ(text_of(h.get_previous("")), "typed ahead");
    EXPECT_EQ(text_of(h.get_previous("")), std::nullopt) << "nothing older yet";
    EXPECT_FALSE(h.finish_loading());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    ready.get_future().wait();
    EXPECT_TRUE(h.finish_loading());
    EXPECT_FALSE(h.loading());
    EXPECT_EQ(h.entries(),
              (std::vector<std::string>{"old 1", "old 2", "old 3", "old 4", "old 5", "typed ahead", "new one"}));
    EXPECT_EQ(text_of(h.get_previous("")), "old 5") << "the walk goes on";
    EXPECT_EQ(text_of(h.get_next()), "typed ahead");
    h.flush();
    EXPECT_EQ(HistoryManager(path).entries(), h.entries()) << "each line once in the file";
}

// A history whose file was never read still writes what was added to it.
TEST(HistoryTest, EntriesOfAHistoryNeverReadAreWritten) {
    TempDir dir;
    const std::string path = dir.file("config/history.jsonl");
    {
        HistoryManager h(path, 100, HistoryManager::Load::Later);
        h.add("one");
        h.add("two");
    }
    EXPECT_EQ(HistoryManager(path).entries(), (std::vector<std::string>{"one", "two"}));
}

// A history that ends while its reading waits for a lock held elsewhere
// does not wait for it.
TEST(HistoryTest, AnEndingHistoryDropsAWaitingLoad) {
    TempDir dir;
    const std::string path = dir.write("history.jsonl", encode_history_line("old") + "\n");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    AgentLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    {
        HistoryManager h(path, 100, HistoryManager::Load::Later);
        h.start_loading({});
    }
    // Bounded far below the minute a reading waits for a lock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(log.lines().empty()) << "nobody is left to tell";
    ::close(fd);
}

TEST(HistoryTest, UnwritableFileKeepsWorkingInMemory) {
    TempDir dir;
    dir.write("config", "a regular file where the directory should be");
    std::string path = dir.file("config/history.jsonl");
    AgentLogCapture log;
    HistoryManager h(path, 2);
    EXPECT_TRUE(log.lines().empty());  // a file that cannot exist is just missing
    h.add("one");
    h.add("two");
    h.add("/skip");
    h.add("three");
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(text_of(h.get_previous("")), "three");
    EXPECT_EQ(count_of(log.lines(), "Failed to append history entry to " + path), 3u);
    h.add("four");
    h.add("five");  // five entries > 2 x 2: the compaction fails too
    EXPECT_EQ(count_of(log.lines(), "Failed to append history entry to " + path), 5u);
    EXPECT_EQ(count_of(log.lines(), "Failed to compact history file " + path), 1u);
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"four", "five"}));
    EXPECT_EQ(log.lines().size(), 6u);
}

// Two processes on one file: one compacts all the time (max_entries 5), the
// other appends until the first has finished. Every line in the end must be
// whole, and each process's lines must be an unbroken run ending with its
// newest: a line that an append put into a file being replaced, or that a
// rewrite dropped while newer ones stayed, leaves a gap or a missing end.
TEST(HistoryTest, TwoProcessesAppendingAndCompactingLoseNoLine) {
    TempDir dir;
    std::string path = dir.file("history.jsonl");
    constexpr int kCompactorLines = 400;
    int gate[2], stop[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(stop), 0);
    auto spawn = [&](bool compactor) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(stop[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // both start together
            if (compactor) {
                HistoryManager h(path, 5);
                for (int i = 0; i < kCompactorLines; ++i) h.add("c " + std::to_string(i));
            } else {
                HistoryManager h(path, 100000);
                ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
                for (int i = 0;; ++i) {
                    h.add("a " + std::to_string(i));
                    if (::read(stop[0], &c, 1) == 0) break;  // the parent closed it
                }
            }
            ::_exit(0);
        }
        return pid;
    };
    pid_t compactor = spawn(true);
    pid_t appender = spawn(false);
    ASSERT_GT(compactor, 0);
    ASSERT_GT(appender, 0);
    ::close(gate[0]);
    ::close(stop[0]);
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(compactor, &status, 0), compactor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(stop[1]);
    ASSERT_EQ(::waitpid(appender, &status, 0), appender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, std::vector<int>> seen;
    std::string last;
    for (const auto& line : file_lines(path)) {
        std::string entry = decode_history_line(line);
        ASSERT_NE(entry, line) << "not a whole JSON line: " << line;
        auto blank = entry.find(' ');
        seen[entry.substr(0, blank)].push_back(std::stoi(entry.substr(blank + 1)));
        last = entry;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["c"].back(), kCompactorLines - 1);
    EXPECT_EQ(last, "a " + std::to_string(seen["a"].back()));  // the appender wrote last
    for (const auto& [tag, numbers] : seen)
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << tag << " gap";
}

}  // namespace agent_history_test
