/*
 * Tests the trace logger's record format, the cap on long messages, daily rotation and the pruning
 * of rotated files, and writers sharing one file across threads and forked processes. Helpers make
 * a scratch directory under /tmp, build local times with mktime, set file modification times, and
 * check the fixed-width stamp that opens each record. Most tests hand the logger a clock callback,
 * so its rotation decisions see a chosen moment. The tests also reset the file's mtime after
 * writing, so the file looks last written on a chosen day.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/io/io.hpp"
#include "common/io/trace_logger.hpp"

namespace io_trace_log_test {

using namespace vxdiag;
using std::chrono::system_clock;

namespace {

// Scratch directory made by mkdtemp and removed with rm -rf when it goes out of scope; names lists
// its entries sorted and without dot-prefixed ones.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vxdiag_trace_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array
        // rather than a string literal.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        // The empty body only consumes the result; a failed removal does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(path.c_str());
        while (struct dirent* e = readdir(d)) {
            // Skips "." and ".." (and any hidden file), so only log and rotated files take part in
            // comparisons.
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        }
        closedir(d);
        // readdir order is unspecified; sorting lets tests compare against a fixed list such as
        // {"vxdiag.log", "vxdiag.log.2026-12-13"}.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Builds the time point from local calendar fields, so stamps the logger prints in local time read
// back the same fields in any time zone.
system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies on that date instead of assuming it
    // does not.
    t.tm_isdst = -1;
    // mktime works in whole seconds, so milliseconds are added afterwards: ms 45 becomes the
    // ".045" of the stamp.
    return system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(ms);
}

// Sets access and modification time to t at whole-second precision, making the file look last
// written at t.
void set_mtime(const std::string& path, system_clock::time_point t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // An ASSERT in a void helper returns only from the helper; the calling test carries on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// "[YYYY-mm-dd HH:MM:SS.mmm] [" — the fixed-width stamp of every record.
bool has_stamp(const std::string& line) {
    // '[' at 0, the 23 stamp characters at 1..23, ']' at 24 and a space at 25; requiring 27 bytes
    // ensures something follows the separator.
    if (line.size() < 27 || line[0] != '[' || line[24] != ']' || line[25] != ' ') return false;
    const char* shape = "dddd-dd-dd dd:dd:dd.ddd";
    // 'd' in the shape stands for any digit and every other character must match exactly, so
    // "2026-12-13 13:56:02.045" passes.
    for (int i = 0; i < 23; ++i) {
        char c = line[static_cast<size_t>(i + 1)];
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
}

}  // namespace

TEST(TraceLog, RecordFormat) {
    auto t = local_time(2026, 12, 13, 13, 56, 2, 45);
    // The 45 ms of the time point is printed zero-padded to three digits.
    EXPECT_EQ(TraceLogger::format(t, "6f1f1a3e-0000-11ef-8000-000000000000", DEBUG, "- gather start"),
              "[2026-12-13 13:56:02.045] [6f1f1a3e-0000-11ef-8000-000000000000] [DEBUG] - gather start\n");
    // One record per line, same stamp; a final line feed adds no empty record.
    EXPECT_EQ(TraceLogger::format(t, "id", ERROR, "first\nsecond\n"),
              "[2026-12-13 13:56:02.045] [id] [ERROR] first\n[2026-12-13 13:56:02.045] [id] [ERROR] second\n");
    // An empty run id drops its bracket rather than printing "[]", and an empty message still
    // gives one record ending in a space.
    EXPECT_EQ(TraceLogger::format(t, "", CRITICAL, ""), "[2026-12-13 13:56:02.045] [CRITICAL] \n");
    // The empty line between a and b becomes a record of its own, and "b" gets a line feed
    // although the message has none.
    EXPECT_EQ(TraceLogger::format(t, "", WARNING, "a\n\nb"),
              "[2026-12-13 13:56:02.045] [WARNING] a\n[2026-12-13 13:56:02.045] [WARNING] \n"
              "[2026-12-13 13:56:02.045] [WARNING] b\n");
}

// One message is logged up to its first part and the count of the bytes
// left out, cut before a character, whatever its size: the log of a huge
// message (a result document, a listing) is a few records long.
TEST(TraceLog, LongMessagesAreCutWithTheBytesLeftOut) {
    const size_t max = TraceLogger::MAX_MESSAGE;
    struct Case {
        std::string msg;
        size_t kept;  // bytes of the message logged
    };
    const std::string wide = "\xe6\xb5\x8b";  // one character of three bytes
    // Traces with the three-byte character: after max-1 'a's it would span the cut, so max-1 bytes
    // are kept; after max-3 'a's it ends exactly at max, so all max are kept.
    std::vector<Case> cases = {
        {std::string(max, 'a'), max},
        {std::string(max + 1, 'a'), max},
        {std::string(max * 10, 'a'), max},
        {std::string(max * 100, 'a'), max},
        {std::string(max - 1, 'a') + wide, max - 1},      // the character across the cut stays whole or out
        {std::string(max - 2, 'a') + wide + "b", max - 2},
        {std::string(max - 3, 'a') + wide + "b", max},
    };
    std::string lines;
    // 3000 numbered rows; eight copies give 24,000 lines, far past the cap, with line breaks
    // throughout.
    for (int i = 0; i < 3000; ++i) lines += "row " + std::to_string(i) + "\n";
    // A kept of 0 means the cut point is not fixed here and is read back from the output.
    cases.push_back({lines + lines + lines + lines + lines + lines + lines + lines, 0});
    for (const auto& c : cases) {
        std::string got = TraceLogger::capped(c.msg);
        // Messages within the cap come back unchanged, with no suffix.
        if (c.msg.size() <= max) {
            EXPECT_EQ(got, c.msg);
            continue;
        }
        // The rows hold no " (", so its first occurrence is where the suffix begins.
        size_t kept = c.kept ? c.kept : got.find(" (");
        // The suffix counts the dropped bytes: max+1 'a's keeps max and reports " (1 bytes more)".
        EXPECT_EQ(got, c.msg.substr(0, kept) + " (" + std::to_string(c.msg.size() - kept) + " bytes more)")
            << c.msg.size();
        EXPECT_LE(kept, max);
        // The cut may fall up to three bytes short of the cap, room for one multi-byte character.
        EXPECT_GE(kept, max - 3);
    }
    // Written through a logger: records of the first part only.
    TempDir dir;
    TraceLogger logger(dir.file("vxdiag.log"), "id");
    logger.write(INFO, lines + lines + lines + lines + lines + lines + lines + lines + "the end");
    std::string log = slurp(dir.file("vxdiag.log"));
    // Well below what all 24,000 lines would take with a stamp on each, so only the first part was
    // written.
    EXPECT_LT(log.size(), max + 8000 * 40);
    EXPECT_NE(log.find(" bytes more)\n"), std::string::npos);
    // "the end" lies past the cut, so it never reaches the file.
    EXPECT_EQ(log.find("the end"), std::string::npos);
}

TEST(TraceLog, RotatesAtTheFirstRecordAfterMidnight) {
    TempDir dir;
    std::string log = dir.file("vxdiag.log");
    system_clock::time_point now = local_time(2026, 12, 13, 23, 59, 59, 500);
    // The clock lambda captures now by reference, so assigning now later moves the logger's clock;
    // 30 is passed as the retention count.
    TraceLogger logger(log, "tid", 30, [&] { return now; });
    logger.write(INFO, "late on the 13th");
    // The write stamped the file with the wall clock; resetting mtime to now makes the file look
    // written on the 13th.
    set_mtime(log, now);  // the file was last written on the 13th
    logger.write(INFO, "still the 13th");
    set_mtime(log, now);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"vxdiag.log"});
    now = local_time(2026, 12, 14, 0, 0, 1);
    logger.write(INFO, "early on the 14th");
    // The first write after midnight renames the file after the day it was last written and starts
    // a new one.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"vxdiag.log", "vxdiag.log.2026-12-13"}));
    std::string old = slurp(dir.file("vxdiag.log.2026-12-13"));
    EXPECT_NE(old.find("late on the 13th"), std::string::npos);
    EXPECT_NE(old.find("still the 13th"), std::string::npos);
    // The new file holds only the new record, with ".000" since the 14th's time has no
    // milliseconds.
    EXPECT_EQ(slurp(log), "[2026-12-14 00:00:01.000] [tid] [INFO] early on the 14th\n");
    logger.write(INFO, "later on the 14th");  // no second rotation the same day
    EXPECT_EQ(dir.names().size(), 2u);
}

TEST(TraceLog, StaleFileFromAnEarlierRunIsRotatedByTheDayItWasWritten) {
    TempDir dir;
    std::string log = dir.file("vxdiag.log");
    // A file left by an earlier run, last written three days before the injected clock.
    write_file(log, "old run\n");
    set_mtime(log, local_time(2026, 12, 10, 9, 0, 0));
    // An older file for that day exists (a clock that went back): appended to, not replaced.
    write_file(dir.file("vxdiag.log.2026-12-10"), "earlier\n");
    TraceLogger logger(log, "", 30, [] { return local_time(2026, 12, 13, 8, 0, 0); });
    logger.write(INFO, "new run");
    // The older file keeps its content first and the stale log is appended after it.
    EXPECT_EQ(slurp(dir.file("vxdiag.log.2026-12-10")), "earlier\nold run\n");
    EXPECT_EQ(slurp(log), "[2026-12-13 08:00:00.000] [INFO] new run\n");

    // An empty file or one written today is kept.
    TempDir dir2;
    // An empty file with an old mtime is not rotated, so no dated file appears for the 1st.
    write_file(dir2.file("vxdiag.log"), "");
    set_mtime(dir2.file("vxdiag.log"), local_time(2026, 12, 1, 9, 0, 0));
    TraceLogger fresh(dir2.file("vxdiag.log"), "", 30, [] { return local_time(2026, 12, 13, 8, 0, 0); });
    fresh.write(INFO, "x");
    EXPECT_EQ(dir2.names(), std::vector<std::string>{"vxdiag.log"});
}

TEST(TraceLog, KeepsTheThirtyNewestRotatedFiles) {
    TempDir dir;
    for (int d = 1; d <= 31; ++d) {
        char name[64];
        // Thirty-one dated files, 2026-10-01 to 2026-10-31, already past the retention of thirty.
        snprintf(name, sizeof name, "vxdiag.log.2026-10-%02d", d);
        write_file(dir.file(name), "x\n");
    }
    // Shares the prefix but has no date, so pruning must leave it.
    write_file(dir.file("vxdiag.log.keep"), "not a rotated file\n");
    write_file(dir.file("vxdiag.log"), "yesterday\n");
    set_mtime(dir.file("vxdiag.log"), local_time(2026, 12, 12, 12, 0, 0));
    // The log was last written on the 12th and the clock reads just after midnight on the 13th, so
    // it rotates to vxdiag.log.2026-12-12.
    TraceLogger logger(dir.file("vxdiag.log"), "", 30, [] { return local_time(2026, 12, 13, 0, 0, 5); });
    logger.write(INFO, "today");
    auto names = dir.names();
    // 31 old + 1 new rotated = 32; the two oldest go.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("vxdiag.log.20", 0) == 0; }),
              30);
    // The two dates that go are the oldest, the 1st and 2nd of October.
    EXPECT_EQ(std::find(names.begin(), names.end(), "vxdiag.log.2026-10-01"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "vxdiag.log.2026-10-02"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vxdiag.log.2026-10-03"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vxdiag.log.2026-12-12"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vxdiag.log.keep"), names.end());
}

TEST(TraceLog, EightThreadsOfManyLinesNeverTearOrInterleave) {
    TempDir dir;
    std::string log = dir.file("vxdiag.log");
    constexpr int kThreads = 8, kLines = 100000;
    {
        auto io = IO::create_root(DEBUG, false, 0, stdout, stdout, true);
        // The third argument is the run id that fills the second bracket of each record, as the
        // mid string below expects.
        io->init_trace_logger(log, "vxdiag", "7d2c9a10-0000-11ef-8000-000000000000");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                auto sub = io->sub_io();
                // Each thread gets its own pad length and letter (thread 0: 40 'a's, thread 7: 131
                // 'h's), so a line torn between two threads fails the pad check.
                std::string pad(40 + t * 13, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) sub->log(INFO, "t" + std::to_string(t) + " n" + std::to_string(i) + " " + pad);
            });
        }
        for (auto& th : threads) th.join();
    }
    std::ifstream in(log);
    std::string line;
    std::vector<int> next(kThreads, 0);
    size_t count = 0, bad = 0;
    const std::string mid = " [7d2c9a10-0000-11ef-8000-000000000000] [INFO] t";
    while (std::getline(in, line)) {
        ++count;
        // The stamp ends at index 24, so the fixed middle begins at 25 with its leading space.
        if (!has_stamp(line) || line.compare(25, mid.size(), mid) != 0) {
            ++bad;
            continue;
        }
        std::istringstream rest(line.substr(25 + mid.size()));
        int t = -1, i = -1;
        char n = 0;
        std::string pad;
        // mid already consumed the "t", so for "3 n17 ddd…" the stream gives t=3, n='n', i=17 and
        // the pad.
        rest >> t >> n >> i >> pad;
        // i must equal next[t], so each thread's lines appear in its own order with none missing;
        // eof rejects trailing text.
        if (t < 0 || t >= kThreads || n != 'n' || i != next[static_cast<size_t>(t)] ||
            pad != std::string(40 + t * 13, static_cast<char>('a' + t)) || !rest.eof()) {
            ++bad;
            continue;
        }
        ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(count, static_cast<size_t>(kThreads) * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
}

TEST(TraceLog, ProcessesShareTheFileAndRotateItOnce) {
    TempDir dir;
    std::string log = dir.file("vxdiag.log");
    write_file(log, "from yesterday\n");
    // Yesterday's file, which each process finds stale on its first write.
    set_mtime(log, local_time(2026, 12, 12, 22, 0, 0));
    constexpr int kProcs = 6, kLines = 3000;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // Every process is its own run with its own writer, all after midnight.
            TraceLogger logger(log, "run" + std::to_string(p), 30, [] { return local_time(2026, 12, 13, 0, 0, 1); });
            // Two lines in one message, written as two records that must stay adjacent.
            std::string multi = "p" + std::to_string(p) + " first\np" + std::to_string(p) + " second";
            for (int i = 0; i < kLines; ++i) logger.write(INFO, multi);
            // _exit leaves the child without running the test framework's exit handlers.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One dated file holding only yesterday's line: it was rotated once and no child's record went
    // into it.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"vxdiag.log", "vxdiag.log.2026-12-12"}));
    EXPECT_EQ(slurp(dir.file("vxdiag.log.2026-12-12")), "from yesterday\n");
    std::ifstream in(log);
    std::string line, prev;
    size_t count = 0;
    bool paired = true;
    while (std::getline(in, line)) {
        ASSERT_TRUE(has_stamp(line)) << line;
        // The two lines of one message stay next to each other.
        if (count % 2 == 1) {
            // After the level's "] ", +2 skips to the message, e.g. "p3 first"; the token before
            // the space names the process.
            std::string first_tail = prev.substr(prev.find("] p") + 2);
            std::string second_tail = line.substr(line.find("] p") + 2);
            // An odd count marks the second record of a pair; it must name the same process as the
            // first and read "second".
            paired = paired && first_tail.substr(0, first_tail.find(' ')) == second_tail.substr(0, second_tail.find(' ')) &&
                     second_tail.find("second") != std::string::npos;
        }
        prev = line;
        ++count;
    }
    EXPECT_TRUE(paired);
    // 6 processes × 3000 messages × 2 lines = 36,000 records.
    EXPECT_EQ(count, static_cast<size_t>(kProcs) * kLines * 2);
}

TEST(TraceLog, UnwritablePathIsReportedAndTheRunGoesOn) {
    TraceLogger logger("/nonexistent-dir/vxdiag.log", "");
    testing::internal::CaptureStderr();
    logger.write(INFO, "a");
    logger.write(INFO, "b");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent-dir/vxdiag.log"), std::string::npos);
    // The only line feed is the last byte: two failed writes give one report.
    EXPECT_EQ(err.find('\n'), err.size() - 1);  // reported once
}

TEST(TraceLog, ForkWhileOtherThreadsLogAndReopenNeverDeadlocksTheChild) {
    TempDir dir;
    auto io = IO::create_root(DEBUG, false, 0, stdout, stdout, true);
    io->init_trace_logger(dir.file("vxdiag.log"), "vxdiag", "fork");
    std::atomic<bool> stop{false};
    // Writes and re-initialisations run nonstop, so a fork often lands while one of them is in
    // progress.
    std::thread logger([&] {
        while (!stop) io->sub_io()->log(INFO, "busy");
    });
    std::thread reopener([&] {
        while (!stop) io->init_trace_logger(dir.file("vxdiag.log"), "", "", true);
    });
    int hung = 0;
    // Forty forks, each child logging once through the shared io before _exit.
    for (int i = 0; i < 40; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            io->log(INFO, "child " + std::to_string(i));
            _exit(0);
        }
        int status = 0;
        pid_t done = 0;
        // Polls for at most 500 × 10 ms = 5 s per child before counting it as hung.
        for (int t = 0; t < 500 && done == 0; ++t) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            ++hung;
            // A hung child is killed and reaped so the loop goes on to the next fork.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    stop = true;
    logger.join();
    reopener.join();
    EXPECT_EQ(hung, 0);
    std::string log = slurp(dir.file("vxdiag.log"));
    // Each child's record reached the shared file.
    for (int i = 0; i < 40; ++i) EXPECT_NE(log.find("] child " + std::to_string(i) + "\n"), std::string::npos) << i;
}

}  // namespace io_trace_log_test
