/*
 * Unit tests for the agent backends. FileBackend's grep is run with both the ripgrep engine and
 * its own search, and the two results must be equal. The tests also cover reads, writes, edits,
 * transfers, listing, globbing and how virtual mode keeps paths inside the root. LocalShellBackend
 * is tested for exit codes, merged streams, hidden environment names, time limits, the output cap
 * and cancellation, and CompositeBackend for routing by path prefix. Each test builds its own
 * temporary tree. The grep engine choice is static state, so the ripgrep comparison resets it
 * through EngineGuard.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "proc_text.hpp"

namespace agent_backends_test {

using namespace vxdiag::agent;
namespace fs = std::filesystem;

// Owns a fresh directory under the system temp dir and deletes it on destruction. The root is
// lexically normalized because tests build their expected backend paths from root.string().
struct TempTree {
    fs::path root;
    TempTree() {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-backends-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the template in place, so the template must be a writable
        // buffer.
        root = fs::path(::mkdtemp(tmpl.data())).lexically_normal();
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if the tree is already partly
        // gone.
        fs::remove_all(root, ec);
    }
    void put(const std::string& rel, const std::string& bytes) const {
        // Creates missing parent directories, so nested names such as "sub/long.log" can be
        // written directly.
        fs::create_directories((root / rel).parent_path());
        // Binary mode writes CR, NUL and high bytes exactly as given.
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    std::string get(const std::string& rel) const {
        std::ifstream f(root / rel, std::ios::binary);
        // Reads the whole file; a missing file yields an empty string.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// set_grep_engine changes state shared by every FileBackend. This resets it to "" when the scope
// ends, even when an ASSERT leaves the test early.
struct EngineGuard {
    ~EngineGuard() { FileBackend::set_grep_engine(""); }
};

// Flattens matches to "path:line:text" so two result sets can be compared whole, order included.
std::vector<std::string> match_lines(const GrepResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches) out.push_back(m.path + ":" + std::to_string(m.line) + ":" + m.text);
    return out;
}

// The six files cover hidden directories, CRLF endings, non-UTF-8 bytes, a line of 307006 bytes, a
// last line with no newline, and a binary file.
TEST(AgentFileBackend, GrepFindsTheSameWithRipgrepAndWithOwnSearch) {
    TempTree t;
    // 300000 + 6 + 1000 = 307006 bytes. The match text must be this entire line, not a cut-down
    // part of it.
    const std::string long_line = std::string(300000, 'x') + "needle" + std::string(1000, 'y');
    t.put("a.txt", "one needle\nnothing\nneedle needle twice\n");
    t.put("sub/long.log", "first\n" + long_line + "\nlast needle");
    t.put("sub/latin1.txt", std::string("caf\xe9 needle \xff\xfe\nplain\n"));
    // The length of 16 is given explicitly because the literal contains a NUL: 6 + 1 + 2 + 1 + 6.
    t.put("bin.dat", std::string("needle\0\x01\x02 needle", 16));
    t.put(".hidden/h.txt", "hidden needle\n");
    t.put("sub/crlf.txt", "needle\r\nx\r\n");
    EngineGuard guard;
    // Asserted after the guard exists, so the engine is still reset if this check fails.
    ASSERT_EQ(::access("/usr/bin/rg", X_OK), 0) << "ripgrep is installed by scripts/install-deps";

    // Runs once with real absolute paths and once with paths rooted at "/" in virtual mode.
    for (bool is_virtual : {false, true}) {
        FileBackend b(t.root.string(), is_virtual);
        const std::string base = is_virtual ? "/" : t.root.string();
        FileBackend::set_grep_engine("rg");
        GrepResult rg = b.grep("needle", base, "");
        FileBackend::set_grep_engine("own");
        GrepResult own = b.grep("needle", base, "");
        ASSERT_TRUE(rg.error.empty()) << rg.error;
        ASSERT_TRUE(own.error.empty()) << own.error;
        EXPECT_EQ(match_lines(rg), match_lines(own));
        // The 7 matches are: h.txt 1, a.txt 2 (the line with "needle" twice counts once), crlf 1,
        // latin1 1 and long.log 2. They are sorted bytewise by path, so ".hidden" comes before
        // "a.txt" and the "sub/" files follow.
        ASSERT_EQ(rg.matches.size(), 7u);  // the binary file is skipped
        const std::string prefix = is_virtual ? "/" : t.root.string() + "/";
        EXPECT_EQ(rg.matches[0].path, prefix + ".hidden/h.txt");
        EXPECT_EQ(rg.matches[1].path, prefix + "a.txt");
        EXPECT_EQ(rg.matches[2].line, 3);
        EXPECT_EQ(rg.matches[3].text, "needle\r");
        EXPECT_EQ(rg.matches[4].text, std::string("caf\xe9 needle \xff\xfe"));
        EXPECT_EQ(rg.matches[5].text, long_line);
        EXPECT_EQ(rg.matches[6].line, 3);

        FileBackend::set_grep_engine("rg");
        // "*.log" selects only sub/long.log, even though it lies in a subdirectory, giving its two
        // matching lines.
        GrepResult rg_glob = b.grep("needle", base, "*.log");
        FileBackend::set_grep_engine("own");
        GrepResult own_glob = b.grep("needle", base, "*.log");
        EXPECT_EQ(match_lines(rg_glob), match_lines(own_glob));
        EXPECT_EQ(rg_glob.matches.size(), 2u);
    }
}

// With PATH pointing nowhere, no ripgrep binary can be found. The grep must still succeed through
// the built-in search.
TEST(AgentFileBackend, GrepWithoutRipgrepOnPath) {
    TempTree t;
    t.put("x.txt", "alpha\nbeta alpha\n");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    FileBackend b(t.root.string(), true);
    GrepResult r = b.grep("alpha", "/", "");
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is restored before the assertions, so a failing ASSERT cannot leave the process without
    // a usable PATH.
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(match_lines(r), (std::vector<std::string>{"/x.txt:1:alpha", "/x.txt:2:beta alpha"}));
}

// Only a prefix of the error is compared, because the messages go on with details.
TEST(AgentFileBackend, ReplaceTextTable) {
    struct Case {
        std::string content, old_text, new_text;
        bool all;
        std::string error_start, text;
        int occurrences;
    };
    const std::vector<Case> cases = {
        {"a b a", "b", "c", false, "", "a c a", 1},
        {"a b a", "a", "x", true, "", "x b x", 2},
        {"a b a", "a", "x", false, "Error: old_string occurs 2 times", "", 0},
        {"a b a", "z", "x", false, "Error: old_string was not found", "", 0},
        {"a b a", "", "x", false, "Error: old_string is empty", "", 0},
        {"aaa", "aa", "b", true, "", "ba", 1},
    };
    // In the last row, "aa" in "aaa" is replaced left to right without overlap, giving "ba" and 1
    // occurrence rather than 2.
    for (const auto& c : cases) {
        Replacement r = replace_text(c.content, c.old_text, c.new_text, c.all);
        EXPECT_EQ(r.error.substr(0, c.error_start.size()), c.error_start) << c.content << " / " << c.old_text;
        if (c.error_start.empty()) {
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.occurrences, c.occurrences);
        }
    }
}

TEST(AgentFileBackend, ReadWriteEditAndOffsets) {
    TempTree t;
    t.put("f.txt", "l1\nl2\nl3\n");
    FileBackend b(t.root.string(), true);
    ReadResult r = b.read("/f.txt", 1, 5);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, "l2\nl3");
    r = b.read("/f.txt", 2, 1);
    EXPECT_EQ(r.content, "l3");
    r = b.read("/f.txt", 3, 1);
    // An offset equal to the line count, 3, is already past the end.
    EXPECT_EQ(r.error, "Error: Line offset 3 is past the end of '/f.txt' (3 lines)");
    EXPECT_NE(b.read("/missing", 0, 10).error, "");

    // Writing creates the missing parent directories and returns the path in the caller's virtual
    // form.
    WriteResult w = b.write("/new/dir/g.txt", "fresh");
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.path, "/new/dir/g.txt");
    EXPECT_EQ(t.get("new/dir/g.txt"), "fresh");
    EXPECT_EQ(b.write("/f.txt", "over").error, "");
    EXPECT_EQ(t.get("f.txt"), "over");

    EditResult e = b.edit("/f.txt", "ov", "OV", false);
    EXPECT_EQ(e.occurrences, 1);
    EXPECT_EQ(t.get("f.txt"), "OVer");
    EXPECT_NE(b.edit("/f.txt", "zz", "y", false).error, "");

    t.put("bin", std::string("\0\1\2", 3));
    // Bytes that are not text come back base64-encoded.
    EXPECT_EQ(b.read("/bin").encoding, "base64");

    // Each path gets its own result, so one missing file does not fail the whole batch.
    auto downloads = b.download({"/f.txt", "/nope"});
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].content, "OVer");
    EXPECT_NE(downloads[1].error, "");
    auto ups = b.upload({{"/up/u.bin", std::string("\0x", 2)}});
    EXPECT_EQ(ups[0].error, "");
    EXPECT_EQ(t.get("up/u.bin"), std::string("\0x", 2));

    auto listing = b.ls("/");
    ASSERT_TRUE(listing.error.empty());
    std::vector<std::string> names;
    for (const auto& fi : listing.entries) names.push_back(fi.path + (fi.is_dir ? "/" : ""));
    // Only direct children are listed, sorted by name, and directories are marked. "/new/dir"
    // itself does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"/bin", "/f.txt", "/new/", "/up/"}));

    // "**" crosses directories. The plain "*.txt" below matches only at the top level.
    auto g = b.glob("**/*.txt", "/");
    ASSERT_EQ(g.files.size(), 2u);
    EXPECT_EQ(g.files[0].path, "/f.txt");
    EXPECT_EQ(g.files[1].path, "/new/dir/g.txt");
    EXPECT_EQ(b.glob("*.txt", "/").files.size(), 1u);
}

// Both reads and writes must be refused for paths that climb above the root and for symlinks that
// lead outside it. Links that stay inside the root are followed.
TEST(AgentFileBackend, VirtualModeRefusesPathsLeavingTheRoot) {
    TempTree outside;
    outside.put("secret.txt", "s");
    TempTree t;
    t.put("in.txt", "i");
    fs::create_symlink(outside.root / "secret.txt", t.root / "out-link");
    fs::create_symlink(outside.root, t.root / "out-dir");
    fs::create_symlink(t.root / "in.txt", t.root / "in-link");
    FileBackend b(t.root.string(), true);
    // "a/../../x" normalizes to one level above the root. "/out-dir/new" checks that a new file
    // cannot be created through a symlinked directory.
    for (const std::string p : {"../x", "/../x", "a/../../x", "/out-link", "/out-dir/secret.txt", "/out-dir/new"}) {
        EXPECT_NE(b.read(p).error, "") << p;
        EXPECT_NE(b.write(p, "x").error, "") << p;
    }
    // Nothing outside the root was read over or created.
    EXPECT_EQ(outside.get("secret.txt"), "s");
    EXPECT_FALSE(fs::exists(outside.root / "new"));
    EXPECT_EQ(b.read("/in-link").content, "i");
    // A relative path is resolved against the root, just as a leading "/" is.
    EXPECT_EQ(b.read("in.txt").content, "i");
}

// Checks the exit code, stderr merged into the same output in order, the working directory set to
// the root, extra environment entries, and names removed by hide_from_children.
TEST(AgentLocalShell, ExitCodeErrorStreamAndHiddenNames) {
    TempTree t;
    ::setenv("VXDIAG_AGENTFS_TEST_SECRET", "hush", 1);
    ::setenv("VXDIAG_AGENTFS_TEST_SHOWN", "seen", 1);
    hide_from_children("VXDIAG_AGENTFS_TEST_SECRET");
    LocalShellBackend b(t.root.string(), {{"EXTRA_ONE", "1"}});
    ASSERT_TRUE(b.can_execute());
    // The order "out" then "err" holds only if stdout and stderr share one stream.
    ExecuteResponse r = b.execute("echo out; echo err >&2; pwd; exit 3", 30);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "out\nerr\n" + t.root.string() + "\n");
    r = b.execute("env", 30);
    EXPECT_EQ(r.output.find("VXDIAG_AGENTFS_TEST_SECRET"), std::string::npos);
    EXPECT_NE(r.output.find("VXDIAG_AGENTFS_TEST_SHOWN=seen"), std::string::npos);
    EXPECT_NE(r.output.find("EXTRA_ONE=1"), std::string::npos);
    // A plain FileBackend offers no shell.
    EXPECT_FALSE(FileBackend(t.root.string()).can_execute());
}

// True while a process of the group that is not a zombie exists; waits up
// to a minute for the group's processes to end.
bool group_alive(pid_t pgid) {
    // 600 polls of 100 ms each give the one-minute wait.
    for (int i = 0; i < 600; ++i) {
        if (vxdiag::testing_util::group_members(pgid).empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// $$ is the shell's pid. The test uses it as the process group id, expecting the shell to lead its
// own group.
TEST(AgentLocalShell, TimeLimitEndsTheWholeProcessGroup) {
    TempTree t;
    LocalShellBackend b(t.root.string());
    auto start = std::chrono::steady_clock::now();
    // The inner sh and both sleeps are in that group. After the 1 s limit, none of them may
    // survive.
    ExecuteResponse r = b.execute("echo $$ > pgid; sh -c 'sleep 100 & sleep 100'", 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(r.timed_out);
    pid_t pgid = std::stoi(t.get("pgid"));
    EXPECT_FALSE(group_alive(pgid));

    // A command that leaves a child behind with its output elsewhere: the
    // child ends with it.
    r = b.execute("echo $$ > pgid2; sleep 100 >/dev/null 2>&1 & echo started", 30);
    // The command returns once the shell exits, because the background sleep does not hold the
    // output open. The child must still be ended.
    EXPECT_EQ(r.output, "started\n");
    EXPECT_FALSE(group_alive(std::stoi(t.get("pgid2"))));
}

// yes piped through head produces 100M bytes, far more than kOutputCap. The output is cut to
// exactly the cap, but the command still runs to its end and exits 0.
TEST(AgentLocalShell, OutputIsCappedWhileTheCommandRunsToItsEnd) {
    TempTree t;
    LocalShellBackend b(t.root.string());
    ExecuteResponse r = b.execute("yes | head -c 100M; echo done >&2", 120);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), LocalShellBackend::kOutputCap);
}

TEST(AgentLocalShell, CancellationEndsTheCommand) {
    TempTree t;
    LocalShellBackend b(t.root.string());
    std::stop_source stop;
    // Polls at most 6000 times at 10 ms, about one minute, before cancelling anyway.
    std::thread canceller([&] {
        // Cancel once the command is known to run (the pid file appears whole).
        for (int i = 0; i < 6000 && !fs::exists(t.root / "pgid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    // The pid is written to a temporary name and then renamed. The file therefore appears only
    // when complete, and the canceller never reads half a number.
    ExecuteResponse r = b.execute("echo $$ > pgid.part; mv pgid.part pgid; sleep 100", 100, stop.get_token());
    canceller.join();
    EXPECT_FALSE(group_alive(std::stoi(t.get("pgid"))));
    EXPECT_NE(r.exit_code, 0);
}

// The routed backend sees the path with its prefix removed, so "call1" lands at the root of the
// large tree. Results come back with the prefix added again.
TEST(AgentCompositeBackend, RoutesByPrefix) {
    TempTree main_root, large;
    auto main_b = std::make_shared<FileBackend>(main_root.root.string(), true);
    auto large_b = std::make_shared<FileBackend>(large.root.string(), true);
    CompositeBackend c(main_b, {{"/large_tool_results/", large_b}});
    EXPECT_EQ(c.write("/large_tool_results/call1", "big").path, "/large_tool_results/call1");
    EXPECT_EQ(large.get("call1"), "big");
    EXPECT_EQ(c.read("/large_tool_results/call1").content, "big");
    EXPECT_EQ(c.write("/plain.txt", "p").path, "/plain.txt");
    EXPECT_EQ(main_root.get("plain.txt"), "p");
    auto g = c.grep("big", "/large_tool_results", "");
    ASSERT_EQ(g.matches.size(), 1u);
    EXPECT_EQ(g.matches[0].path, "/large_tool_results/call1");
    EXPECT_EQ(c.ls("/large_tool_results/").entries.at(0).path, "/large_tool_results/call1");
    // Neither backend can execute, so the composite cannot either.
    EXPECT_FALSE(c.can_execute());
}

}  // namespace agent_backends_test
