/*
 * Checks the agent's file-operation support: unified diffs compared with the system diff -u, the
 * sequence matcher behind them, the rules for display and on-disk paths, the FileOpTracker, and
 * approval previews. The tracker is driven the way the agent drives it. start_operation on a tool
 * call records the file's text from before the change, keyed by the call id.
 * complete_with_message, given the tool's answer under that id, moves the record from active to
 * completed with a status, diff and metrics. Before texts are read on the tracker's own thread,
 * from local disk or through a backend, and WatchedBackend lets a test hold a read to watch this
 * and cancel.
 */
#include "handler/agent/tools/file_ops.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/tool/sequence_matcher.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/session/settings.hpp"
#include "temp_dir.hpp"

namespace agent_file_ops_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

std::string numbered(int from, int to, const std::string& tag = "line") {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{} {}\n", tag, i);
    return out;
}

// The output of `diff -u` without its two file header lines and the
// "No newline" notes.
std::vector<std::string> system_diff(const TempDir& dir, const std::string& a, const std::string& b) {
    // Both texts are written to a.txt and b.txt in dir, replacing earlier ones, and diff -u runs
    // through the shell with quoted paths.
    std::string pa = dir.write("a.txt", a), pb = dir.write("b.txt", b);
    // pclose is the deleter, so the pipe is closed on return; if popen fails the pointer is null
    // and the loop reads nothing.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("diff -u " + shell_quote(pa) + " " + shell_quote(pb)).c_str(), "r"),
                                           ::pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    std::vector<std::string> lines;
    // Dropping the two header lines leaves the hunks, which can be compared with ours after its
    // own two headers.
    for (auto line : split_text_lines(out))
        if (!line.starts_with("--- ") && !line.starts_with("+++ ") && !line.starts_with("\\ ")) lines.emplace_back(line);
    return lines;
}

// Builds the message the agent would get back for call id, with tool name tool and status success
// unless another is given.
MessagePtr answer(const std::string& id, Value content, const std::string& status = "success") {
    return tool_message(std::move(content), id, "tool", status);
}

}  // namespace

TEST(UnifiedDiffTest, HunksMatchTheSystemDiffOnSingleChanges) {
    TempDir dir;
    const std::string base = numbered(1, 20);
    // The 20-line base with line n replaced by with.
    auto replace_line = [&](int n, const std::string& with) {
        std::string out;
        for (int i = 1; i <= 20; ++i) out += i == n ? with + "\n" : fmt::format("line {}\n", i);
        return out;
    };
    struct Case {
        const char* what;
        std::string before, after;
    };
    const Case cases[] = {
        {"middle line changed", base, replace_line(10, "changed")},
        {"second line changed", base, replace_line(2, "changed")},
        {"last line changed", base, replace_line(20, "changed")},
        {"lines inserted at the top", base, "new a\nnew b\n" + base},
        {"lines appended", base, base + "tail\n"},
        {"lines deleted in the middle", base, numbered(1, 7) + numbered(12, 20)},
        {"everything deleted", base, ""},
        {"new file", "", "one\ntwo\nthree\n"},
        {"one-line file replaced", "old\n", "new\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto diff = compute_unified_diff(c.before, c.after, "f.txt");
        ASSERT_TRUE(diff);
        auto lines = split_text_lines(*diff);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "--- f.txt (before)");
        EXPECT_EQ(lines[1], "+++ f.txt (after)");
        std::vector<std::string> ours(lines.begin() + 2, lines.end());
        // Hunk headers, context lines and change lines must equal diff -u's exactly, so our
        // default context matches diff's three lines in each case.
        EXPECT_EQ(ours, system_diff(dir, c.before, c.after));
    }
}

TEST(UnifiedDiffTest, NoDiffLimitsAndContext) {
    // Texts that are the same, or differ only in a final line break or in CRLF against LF, give no
    // diff at all rather than an empty one.
    EXPECT_EQ(compute_unified_diff("a\nb\n", "a\nb\n", "x"), std::nullopt);
    EXPECT_EQ(compute_unified_diff("a\nb", "a\nb\n", "x"), std::nullopt) << "final line break";
    EXPECT_EQ(compute_unified_diff("a\r\nb\r\n", "a\nb\n", "x"), std::nullopt) << "line-break characters";
    EXPECT_EQ(compute_unified_diff("", "", "x"), std::nullopt);

    // 2 headers + 1 hunk header + 147 added lines = 150 lines.
    const std::string big = numbered(1, 147);
    auto full = compute_unified_diff("", big, "big", std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_EQ(split_text_lines(*full).size(), 150u);
    // With a limit of 100, the cut keeps the two headers, the hunk header and 96 added lines at
    // indices 3 to 98, then one summary line; 150 − 99 kept = 51 left out.
    auto cut = compute_unified_diff("", big, "big", 100);
    ASSERT_TRUE(cut);
    auto lines = split_text_lines(*cut);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[98], "+line 96");
    // The cut says what it leaves out and keeps the whole change's counts.
    EXPECT_EQ(lines[99], "... (51 more lines not shown; whole change +147 -0)");
    // The counts come out +147 −0 although only 96 added lines remain, so the totals are taken
    // from the summary.
    EXPECT_EQ(count_diff_changes(*cut), (std::pair<int64_t, int64_t>{147, 0}));
    EXPECT_EQ(split_text_lines(*compute_unified_diff("", big, "big")).size(), 150u) << "default limit is 800";

    auto narrow = compute_unified_diff(numbered(1, 9), numbered(1, 4) + "five\n" + numbered(6, 9), "n", 800, 1);
    EXPECT_EQ(*narrow, "--- n (before)\n+++ n (after)\n@@ -4,3 +4,3 @@\n line 4\n-line 5\n+five\n line 6");
}

TEST(UnifiedDiffTest, MatcherRatioAndOpcodes) {
    auto m = SequenceMatcher::of_code_points(U"abcd", U"bcde");
    // ratio is 2·M/T: bcd matches, so M = 3 and T = 4 + 4 = 8, giving 6/8 = 0.75.
    EXPECT_DOUBLE_EQ(m.ratio(), 0.75);
    // The opcodes cover both sequences in order: delete a (a[0:1]), keep bcd (a[1:4] = b[0:3]),
    // insert e (b[3:4]).
    EXPECT_EQ(m.opcodes(), (std::vector<DiffOpcode>{{DiffTag::Delete, 0, 1, 0, 0},
                                                    {DiffTag::Equal, 1, 4, 0, 3},
                                                    {DiffTag::Insert, 4, 4, 3, 4}}));
    // Two empty sequences count as identical, no shared element gives 0, and identical sequences
    // give no grouped opcodes and so no hunks.
    EXPECT_DOUBLE_EQ(SequenceMatcher::of_code_points(U"", U"").ratio(), 1.0);
    EXPECT_DOUBLE_EQ(SequenceMatcher::of_code_points(U"ab", U"xy").ratio(), 0.0);
    EXPECT_TRUE(SequenceMatcher::of_code_points(U"same", U"same").grouped_opcodes().empty());
}

TEST(FileOpsPathsTest, DisplayAndPhysicalPaths) {
    // A missing or empty path displays as (unknown). Absolute paths, /memories ones included, show
    // only the file name, except /. Relative paths are normalised (./a/./b/ to a/b, a//b to a/b)
    // but keep a leading ...
    const std::pair<std::optional<std::string>, const char*> display[] = {
        {std::nullopt, "(unknown)"}, {"", "(unknown)"},     {"/", "/"},           {"/var/log/app.log", "app.log"},
        {"./a/./b/", "a/b"},         {"a//b", "a/b"},       {"../x/y", "../x/y"}, {".", "."},
        {"notes.md", "notes.md"},    {"/memories/n.md", "n.md"},
    };
    for (const auto& [in, want] : display) EXPECT_EQ(format_display_path(in), want) << in.value_or("<none>");

    const std::string agent_dir = fs::weakly_canonical(settings().get_agent_dir("vxdiag")).string();
    // /memories/ paths map into the named agent's directory, with repeated slashes collapsed;
    // without an agent name they stay as written.
    EXPECT_EQ(resolve_physical_path("/memories/notes.md", "vxdiag"), agent_dir + "/notes.md");
    EXPECT_EQ(resolve_physical_path("/memories//notes.md", "vxdiag"), agent_dir + "/notes.md");
    EXPECT_EQ(resolve_physical_path("/memories/notes.md", std::nullopt), "/memories/notes.md");
    EXPECT_EQ(resolve_physical_path("/a/../b", "vxdiag"), "/a/../b") << "absolute paths are used as given";
    // A relative path is taken from the current directory and normalised, so x/../y.txt becomes
    // cwd/y.txt.
    EXPECT_EQ(resolve_physical_path("x/../y.txt", std::nullopt), (fs::current_path() / "y.txt").string());
    // An empty or missing path, an agent name containing a slash, and a path with an embedded NUL
    // all give no path.
    EXPECT_EQ(resolve_physical_path("", "vxdiag"), std::nullopt);
    EXPECT_EQ(resolve_physical_path(std::nullopt, "vxdiag"), std::nullopt);
    EXPECT_EQ(resolve_physical_path("/memories/n.md", "bad/name"), std::nullopt);
    EXPECT_EQ(resolve_physical_path(std::string("a\0b", 3), std::nullopt), std::nullopt);
}

TEST(FileOpTrackerTest, WritesAndEditsYieldTheirDiffs) {
    TempDir dir;
    const std::string path = dir.write("f.txt", "a\nb\nc\n");
    FileOpTracker tracker("vxdiag");
    // The before text is captured at start, from the file as it is now.
    tracker.start_operation("write_file", {{"file_path", path}, {"content", "a\nB\nc\nd\n"}}, "w1");
    // ls is not a tracked operation, so only w1 becomes active.
    tracker.start_operation("ls", {{"path", dir.path()}}, "ls1");
    EXPECT_EQ(tracker.active().size(), 1u);
    EXPECT_EQ(tracker.active().at("w1").before_content, "a\nb\nc\n");
    // The file is rewritten only after its before text was checked, the way the tool itself would
    // change it.
    dir.write("f.txt", "a\nB\nc\nd\n");
    auto done = tracker.complete_with_message(*answer("w1", "Updated file " + path));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, FileOpStatus::Success);
    EXPECT_EQ(done->display_path, "f.txt");
    // The stored before text is compared with the file read at completion: b replaced by B and d
    // appended, +2 −1.
    EXPECT_EQ(*done->diff, "--- f.txt (before)\n+++ f.txt (after)\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n c\n+d");
    EXPECT_EQ(done->metrics.lines_added, 2);
    EXPECT_EQ(done->metrics.lines_removed, 1);
    // The written counts describe the new content: a, B, c and d with their line breaks make 4
    // lines and 8 bytes.
    EXPECT_EQ(done->metrics.lines_written, 4);
    EXPECT_EQ(done->metrics.bytes_written, 8);
    EXPECT_TRUE(tracker.active().empty());
    EXPECT_EQ(tracker.completed().size(), 1u);
    EXPECT_EQ(tracker.complete_with_message(*answer("w1", "again")), std::nullopt) << "finished records leave active";
    EXPECT_EQ(tracker.complete_with_message(*answer("never-started", "x")), std::nullopt);

    // Only the final line break changes: no diff, still a success.
    tracker.start_operation("edit_file", {{"path", path}, {"old_string", "d\n"}, {"new_string", "d"}}, "e1");
    tracker.wait_for_reads();  // the text before is read on the tracker's thread
    dir.write("f.txt", "a\nB\nc\nd");
    done = tracker.complete_with_message(*answer("e1", "Successfully replaced 1 instance"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, FileOpStatus::Success);
    EXPECT_EQ(done->diff, std::nullopt);
    EXPECT_EQ(done->metrics.lines_added + done->metrics.lines_removed, 0);

    // The file is gone when the answer comes.
    tracker.start_operation("write_file", {{"file_path", path}, {"content", "x"}}, "w2");
    fs::remove(path);
    done = tracker.complete_with_message(*answer("w2", "Updated"));
    // An after text that cannot be read makes the operation an error, even though the tool's
    // answer looked normal.
    EXPECT_EQ(done->status, FileOpStatus::Error);
    EXPECT_EQ(done->error, "Could not read updated file content.");
}

TEST(FileOpTrackerTest, FailedAnswersReadMetricsAndApprovals) {
    // Without an agent name, /memories paths are not mapped.
    FileOpTracker tracker(std::nullopt);
    struct Failure {
        Value content;
        std::string status;
        std::string error;
    };
    // An answer counts as failed when its text begins with Error: or ERROR, or when its status is
    // error; a list of content blocks is joined with newlines to form the error.
    const Failure failures[] = {
        {"Error: old_string was not found", "success", "Error: old_string was not found"},
        {"ERROR something", "success", "ERROR something"},
        {"permission denied", "error", "permission denied"},
        {Value::parse(R"([{"type": "text", "text": "error one"}, "two"])"), "success", "error one\ntwo"},
    };
    int n = 0;
    for (const auto& f : failures) {
        std::string id = fmt::format("f{}", n++);
        tracker.start_operation("edit_file", {{"file_path", "/nonexistent/x.txt"}}, id);
        auto done = tracker.complete_with_message(*answer(id, f.content, f.status));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, FileOpStatus::Error);
        EXPECT_EQ(done->error, f.error);
    }

    const std::string twenty = numbered(1, 20);
    struct Read {
        Value args;
        std::string output;
        std::optional<int64_t> start, end;
    };
    const Read reads[] = {
        {{{"file_path", "/x"}, {"offset", 10}, {"limit", 5}}, twenty, 11, 15},
        {{{"file_path", "/x"}, {"offset", 50}}, twenty, 1, 20},
        {{{"file_path", "/x"}}, twenty, 1, 20},
        {{{"file_path", "/x"}, {"limit", 5}}, twenty, 1, 5},
        {{{"file_path", "/x"}, {"offset", "10"}}, twenty, 1, 20},
        {{{"file_path", "/x"}, {"offset", 3}}, "", 1, std::nullopt},
        {{{"file_path", "/x"}}, "", std::nullopt, std::nullopt},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.args.dump());
        // The id r is reused each round because completion removes the record.
        tracker.start_operation("read_file", r.args, "r");
        auto done = tracker.complete_with_message(*answer("r", r.output));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, FileOpStatus::Success);
        EXPECT_EQ(done->read_output, r.output);
        EXPECT_EQ(done->metrics.lines_read, r.output.empty() ? 0 : 20);
        EXPECT_EQ(done->metrics.start_line, r.start);
        EXPECT_EQ(done->metrics.end_line, r.end);
    }

    tracker.start_operation("write_file", {{"file_path", "/tmp/same.txt"}}, "a");
    tracker.start_operation("write_file", {{"file_path", "/tmp/same.txt"}}, "b");
    tracker.start_operation("write_file", {{"file_path", "/tmp/other.txt"}}, "c");
    tracker.start_operation("edit_file", {{"file_path", "/tmp/same.txt"}}, "d");
    // Approval marks every active write_file record whose path matches, given as path or file_path
    // here: a and b, but not c with another path and not the edit_file d.
    tracker.mark_hitl_approved("write_file", {{"path", "/tmp/same.txt"}});
    // Arguments without a path mark nothing further, so c stays unmarked.
    tracker.mark_hitl_approved("write_file", Value::object());
    EXPECT_TRUE(tracker.active().at("a").hitl_approved);
    EXPECT_TRUE(tracker.active().at("b").hitl_approved);
    EXPECT_FALSE(tracker.active().at("c").hitl_approved);
    EXPECT_FALSE(tracker.active().at("d").hitl_approved);
}

TEST(FileOpTrackerTest, BackendReadsUseTheModelsPaths) {
    TempDir dir;
    // The tracker reads through this backend using the model's path /new.txt, not a host path.
    auto backend = std::make_shared<FileBackend>(dir.path(), /*virtual_mode=*/true);
    FileOpTracker tracker("vxdiag", backend);
    tracker.start_operation("write_file", {{"file_path", "/new.txt"}, {"content", "x\ny\n"}}, "w");
    EXPECT_EQ(tracker.active().at("w").before_content, "") << "a missing file starts empty";
    // The write goes through the same backend, so the after text is read back from it.
    ASSERT_TRUE(backend->write("/new.txt", "x\ny\n").error.empty());
    auto done = tracker.complete_with_message(*answer("w", "ok"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, FileOpStatus::Success);
    EXPECT_EQ(done->metrics.lines_added, 2);
    EXPECT_EQ(done->metrics.lines_removed, 0);
    // Nothing before and two lines after: @@ -0,0 +1,2 @@.
    EXPECT_EQ(*done->diff, "--- new.txt (before)\n+++ new.txt (after)\n@@ -0,0 +1,2 @@\n+x\n+y");
}

namespace {

// A real backend that notes the threads it downloads on and can hold a
// download until the test lets it go.
class WatchedBackend : public FileBackend {
public:
    using FileBackend::FileBackend;
    // Records the calling thread and wakes wait_for_downloads, then blocks until open_ is true;
    // the lock is dropped before the real download runs.
    std::vector<FileDownload> download(const std::vector<std::string>& paths) override {
        {
            std::unique_lock<std::mutex> lock(mu_);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
            // cv_.wait releases mu_ while it waits, so release can take the lock and set open_.
            cv_.wait(lock, [&] { return open_; });
        }
        return FileBackend::download(paths);
    }
    // Downloads that start after this call block inside download until release.
    void hold() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }
    // open_ is set under the lock and the wake-up is sent after the lock is dropped; notify_all
    // wakes both held downloads and waiters.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Blocks until at least n downloads have started, held ones included.
    void wait_for_downloads(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return threads_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller's vector does not change while downloads
    // run.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Starts open, so downloads pass straight through until hold.
    bool open_ = true;
    // One entry per download call, in the order the calls entered.
    std::vector<std::thread::id> threads_;
};

}  // namespace

// The caller of start_operation never reads the file: the text before the
// change is read on the tracker's thread, the arguments are shared, and a
// cancel drops the reads still waiting (their texts unreadable).
TEST(FileOpTrackerTest, BeforeTextsAreReadOffTheCallersThreadAndEndOnCancel) {
    TempDir dir;
    dir.write("a.txt", "old\n");
    auto backend = std::make_shared<WatchedBackend>(dir.path(), /*virtual_mode=*/true);
    FileOpTracker tracker("vxdiag", backend);
    // One Value shared by every operation here; start_operation takes the shared pointer itself.
    auto args = std::make_shared<const Value>(Value{{"file_path", "/a.txt"}, {"content", "new\n"}});
    tracker.start_operation("write_file", args, "w");
    // The text of a.txt was read through the backend.
    EXPECT_EQ(tracker.active().at("w").before_content, "old\n");
    EXPECT_EQ(tracker.active().at("w").args, args) << "shared, not copied";
    // Exactly one download so far, made on a thread other than the test's.
    ASSERT_EQ(backend->threads().size(), 1u);
    EXPECT_NE(backend->threads()[0], std::this_thread::get_id());

    // From here on, downloads block inside the backend.
    backend->hold();
    tracker.start_operation("write_file", args, "h1");
    backend->wait_for_downloads(2);  // h1's read is held in the backend
    // h2 and h3 wait behind h1's held read.
    tracker.start_operation("edit_file", args, "h2");
    tracker.start_operation("write_file", args, "h3");
    EXPECT_TRUE(tracker.reading());
    // cancel comes before release so that h2 and h3 are dropped while still waiting; if released
    // first, they could reach the backend.
    tracker.cancel();
    backend->release();
    EXPECT_EQ(tracker.active().at("h1").before_content, "old\n") << "a read under way ends as it would";
    // Dropped reads leave an empty before text.
    EXPECT_EQ(tracker.active().at("h2").before_content, "");
    EXPECT_EQ(tracker.active().at("h3").before_content, "");
    EXPECT_FALSE(tracker.reading());
    EXPECT_EQ(backend->threads().size(), 2u) << "dropped reads never reach the backend";
    auto done = tracker.complete_with_message(*answer("h2", "ok"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, "Could not read updated file content.") << "reads after a cancel give up";
}

// Local files read in pieces: every size around the piece (1 MiB) and the
// limit (64 MiB) comes back whole or, past the limit, as unreadable, like
// files that are missing, no text or no file. Many reads wait in line.
TEST(FileOpTrackerTest, BeforeTextsOfLocalFilesOfEverySize) {
    TempDir dir;
    constexpr size_t MiB = 1 << 20;
    // Text of exactly size bytes made from numbered lines; the last line may be cut short.
    auto text_of = [](size_t size) {
        std::string out;
        for (int i = 0; out.size() < size; ++i) out += fmt::format("line {}\n", i);
        out.resize(size);
        return out;
    };
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: nothing made
        std::string before;
    };
    // Invalid UTF-8 and a missing file both give an empty before text.
    std::vector<Case> cases = {{"empty", "", ""}, {"not-utf8", std::string("ok\xff\xfe\n"), ""},
                               {"missing", std::nullopt, ""}};
    // Sizes just below, at and above one piece, and one spanning several pieces with a remainder.
    for (size_t size : {size_t(10), 10 * size_t(1024), MiB - 1, MiB, MiB + 1, 3 * MiB + 7}) {
        std::string text = text_of(size);
        cases.push_back({fmt::format("{} bytes", size), text, text});
    }
    FileOpTracker tracker(std::nullopt);
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        if (c.content) dir.write(c.name, *c.content);
        // Every read is queued before any before text is checked, so many wait in line.
        tracker.start_operation("write_file", {{"file_path", path}}, c.name);
    }
    fs::create_directory(dir.file("a-directory"));
    tracker.start_operation("edit_file", {{"file_path", dir.file("a-directory")}}, "a-directory");
    // Sparse files: 64 MiB of NUL bytes is still text, one byte more is too large.
    for (size_t size : {64 * MiB, 64 * MiB + 1}) {
        const std::string name = fmt::format("sparse {}", size);
        dir.write(name, "");
        // resize_file extends the empty file with zero bytes to exactly size bytes.
        fs::resize_file(dir.file(name), size);
        tracker.start_operation("write_file", {{"file_path", dir.file(name)}}, name);
    }
    const auto& active = tracker.active();
    for (const auto& c : cases) {
        const auto& before = active.at(c.name).before_content;
        ASSERT_TRUE(before) << c.name;
        // EXPECT_TRUE keeps a failure from printing megabytes of text; the message gives the sizes
        // instead.
        EXPECT_TRUE(*before == c.before) << c.name << ": " << before->size() << " bytes, not " << c.before.size();
    }
    // A directory gives an empty before text.
    EXPECT_EQ(active.at("a-directory").before_content, "");
    EXPECT_EQ(active.at(fmt::format("sparse {}", 64 * MiB)).before_content->size(), 64 * MiB);
    EXPECT_EQ(active.at(fmt::format("sparse {}", 64 * MiB + 1)).before_content, "");
}

TEST(ApprovalPreviewTest, WritesAndEdits) {
    TempDir dir;
    const std::string existing = dir.write("e.txt", "one\ntwo\ntwo\n");
    const std::string fresh = dir.file("n.txt");

    // A missing target is a new file, and the preview counts the content's three lines.
    auto w = build_approval_preview("write_file", {{"file_path", fresh}, {"content", "a\nb\nc\n"}}, "vxdiag");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Write n.txt");
    EXPECT_EQ(w->details, (std::vector<std::string>{"File: " + fresh, "Action: Create new file", "Lines to write: 3"}));
    EXPECT_EQ(w->diff_title, "Diff n.txt");
    EXPECT_EQ(w->error, std::nullopt);

    // path is accepted as well as file_path, and identical content gives no diff.
    auto over = build_approval_preview("write_file", {{"path", existing}, {"content", "one\ntwo\ntwo\n"}}, "vxdiag");
    EXPECT_EQ(over->details[1], "Action: Create new file (overwrites existing content)");
    EXPECT_EQ(over->details[2], "Lines to write: 3") << "no change: the content's own line count";
    EXPECT_EQ(over->diff, std::nullopt);

    // With replace_all, both two lines change, so there are 2 matches and +2 / −2.
    auto e = build_approval_preview(
        "edit_file", {{"file_path", existing}, {"old_string", "two"}, {"new_string", "2"}, {"replace_all", true}}, "vxdiag");
    EXPECT_EQ(e->title, "Update e.txt");
    EXPECT_EQ(e->details, (std::vector<std::string>{"File: " + existing, "Action: Replace text (all occurrences)",
                                                    "Occurrences matched: 2", "Lines changed: +2 / -2"}));
    EXPECT_EQ(e->error, std::nullopt);

    struct Bad {
        Value args;
        std::string error;
    };
    // Without replace_all, more than one match is an error; so are no match, a file that cannot be
    // read and a missing path.
    const Bad bad[] = {
        {{{"file_path", existing}, {"old_string", "two"}, {"new_string", "2"}}, "old_string occurs 2 times"},
        {{{"file_path", existing}, {"old_string", "zzz"}, {"new_string", "2"}}, "old_string was not found"},
        {{{"file_path", fresh}, {"old_string", "a"}}, "Unable to read current file contents."},
        {{{"old_string", "a"}}, "Unable to resolve file path."},
    };
    for (const auto& b : bad) {
        auto p = build_approval_preview("edit_file", b.args, "vxdiag");
        // Each failure keeps just two detail lines and no diff, and the action loses its
        // all-occurrences suffix.
        ASSERT_TRUE(p && p->error) << b.args.dump();
        EXPECT_NE(p->error->find(b.error), std::string::npos) << *p->error;
        EXPECT_EQ(p->details.size(), 2u);
        EXPECT_EQ(p->details[1], "Action: Replace text");
        EXPECT_EQ(p->diff, std::nullopt);
    }
    // read_file gets no preview.
    EXPECT_EQ(build_approval_preview("read_file", {{"file_path", existing}}, "vxdiag"), std::nullopt);
}

}  // namespace agent_file_ops_test
