/*
 * Tests the local-context detection, which gathers facts about the working directory (project
 * markers, runtimes, git state, files, tree, Makefile) into a "## Local Context" Markdown block. A
 * shell script run through a LocalShellBackend is checked against fixed expectations, and the
 * in-process detection must reproduce its output byte for byte. Answers kept in the on-disk cache
 * must be asked anew when what they were read from changes. LocalContextMiddleware decides when to
 * rerun detection and how the context and the MCP inventory join the system prompt, and subagents
 * are listed from AGENTS.md folders. Fake programs placed first on PATH report known versions or
 * leave marker files, so the tests can prove whether a program ran.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <chrono>
#include <map>
#include <algorithm>
#include <vector>

#include "common/tool/string_utils.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/graph/local_context_cache.hpp"
#include "handler/agent/graph/subagents.hpp"
#include "agent_log_capture.hpp"
#include "temp_dir.hpp"
#include "hermetic_env.hpp"

namespace agent_local_context_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::AgentLogCapture;
using testing_util::TempDir;
namespace fs = std::filesystem;

void sh(const std::string& dir, const std::string& script) {
    // The script runs inside dir through the system shell with all output discarded; a non-zero
    // exit fails the assertion with the script as the message.
    std::string cmd = "cd '" + dir + "' && ( " + script + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

// A directory of stand-ins put first on PATH: runtimes with known versions,
// or, with `bare`, runtimes and tree that report nothing.
std::string fake_bin(const TempDir& t, bool bare) {
    // Without bare, python3 prints a fixed version and node prints one with a leading v, which the
    // detection reports as "Node 20.1.0". With bare, both exit 1, and a tree that exits 1 hides
    // the real one.
    std::string dir = t.file("bin");
    fs::create_directories(dir);
    auto put = [&](const std::string& name, const std::string& text) {
        std::string p = t.write("bin/" + name, "#!/bin/sh\n" + text + "\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    put("python3", bare ? "exit 1" : "echo 'Python 3.99.1'");
    put("node", bare ? "exit 1" : "echo v20.1.0");
    if (bare) put("tree", "exit 1");
    return dir;
}

std::string detect_in(const std::string& dir, const std::string& bin) {
    auto backend = std::make_shared<LocalShellBackend>(
        dir, std::map<std::string, std::string>{{"PATH", bin + ":" + vxtest::system_path()}, {"LC_ALL", "C.UTF-8"}});
    LocalContextMiddleware m(backend);
    return m.detect().value_or("<none>");
}

TEST(DetectContextScript, GitProjectWithMarkerFiles) {
    TempDir t;
    std::string bin = fake_bin(t, false);
    std::string repo = t.file("repo");
    fs::create_directories(repo);
    t.write("repo/pyproject.toml", "[project]\nname = \"x\"\n\n[tool.poetry]\nname = \"x\"\n");
    t.write("repo/package.json", "{\"scripts\": {\"test\": \"jest\"}}\n");
    std::string makefile;
    // 22 lines: the test target plus 21 echo lines, two more than the 20 the context shows.
    for (int i = 1; i <= 22; ++i) makefile += i == 1 ? "test:\n" : "\techo line" + std::to_string(i) + "\n";
    t.write("repo/Makefile", makefile);
    t.write("repo/src/app/main.py", "print(1)\n");
    t.write("repo/tests/test_main.py", "\n");
    // .venv and node_modules are expected under Environments, .zorvane in the file list, and dist
    // nowhere.
    for (const char* d : {".venv", "node_modules", ".zorvane", "dist"}) fs::create_directories(repo + "/" + d);
    // After the commit the repository gets a master branch, one modified tracked file and one
    // untracked file, giving the 2 uncommitted changes below.
    sh(repo, "git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one"
             " && git branch master && echo more >> pyproject.toml && touch new.txt");

    std::string make_block = "**Makefile** (`Makefile`, first 20 lines):\n```makefile\n" +
                             makefile.substr(0, makefile.find("line21")) ;
    make_block = make_block.substr(0, make_block.rfind('\n') + 1) + "... (truncated)\n```";
    // Language is python even though package.json exists, Run Tests comes from the Makefile's test
    // target, and the file list is sorted with environment and build directories left out.
    const std::string want =
        "## Local Context\n\n"
        "**Current Directory**: `" + repo + "`\n\n"
        "**Project**:\n"
        "- Language: python\n"
        "- Environments: .venv, node_modules\n\n"
        "**Package Manager**: Python: poetry, Node: npm\n\n"
        "**Runtimes**: Python 3.99.1, Node 20.1.0\n\n"
        "**Git**: Current branch `main`, main branch available: `main`, `master`, 2 uncommitted changes\n\n"
        "**Run Tests**: `make test`\n\n"
        "**Files** (7 shown):\n"
        "- .zorvane/\n- Makefile\n- new.txt\n- package.json\n- pyproject.toml\n- src/\n- tests/\n\n"
        "**Tree** (3 levels):\n```text\n"
        ".\n"
        "├── src\n"
        "│\u00a0\u00a0 └── app\n"  // tree pads its rules with no-break spaces
        "│\u00a0\u00a0     └── main.py\n"
        "├── tests\n"
        "│\u00a0\u00a0 └── test_main.py\n"
        "├── Makefile\n"
        "├── new.txt\n"
        "├── package.json\n"
        "└── pyproject.toml\n"
        "```\n\n" +
        make_block;
    EXPECT_EQ(detect_in(repo, bin), want);

    // From a sub-directory: the project root is named and its Makefile shown.
    std::string sub = detect_in(repo + "/src", bin);
    EXPECT_NE(sub.find("**Project**:\n- Project root: `" + repo + "`\n\n"), std::string::npos) << sub;
    EXPECT_NE(sub.find("**Makefile** (`" + repo + "/Makefile`, first 20 lines):"), std::string::npos) << sub;
    EXPECT_EQ(sub.find("**Run Tests**"), std::string::npos) << sub;
}

// A repository's configuration names a file-system monitor program: the
// detection counts the changes without running it.
TEST(DetectContextScript, RepositoryMonitorProgramIsNotRun) {
    TempDir t;
    std::string repo = t.file("repo");
    // The hook leaves the RAN mark whenever git invokes it as the monitor.
    std::string hook = t.write("hook.sh", "#!/bin/sh\ntouch '" + t.file("RAN") + "'\n");
    fs::permissions(hook, fs::perms::owner_all);
    t.write("repo/a.txt", "a\n");
    sh(repo, "git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one"
             " && echo b >> a.txt && git config core.fsmonitor '" + hook + "'");
    std::error_code ec;
    // Any earlier mark is removed, so only a run during detection can create it.
    fs::remove(t.file("RAN"), ec);
    std::string out = detect_in(repo, fake_bin(t, true));
    EXPECT_NE(out.find("1 uncommitted change"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(t.file("RAN")));
}

TEST(DetectContextScript, OutsideGitOnlyHeaderAndFiles) {
    TempDir t;
    std::string bin = fake_bin(t, true);
    std::string dir = t.file("plain");
    // Names are zero-padded, so alphabetical order matches numeric order: f00 to f19 are listed
    // and three are counted as more.
    for (int i = 0; i < 23; ++i) t.write("plain/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x");
    fs::create_directories(dir + "/build");  // left out of the list
    std::string files;
    for (int i = 0; i < 20; ++i) files += "- f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    EXPECT_EQ(detect_in(dir, bin), "## Local Context\n\n**Current Directory**: `" + dir +
                                       "`\n\n**Files** (20 shown):\n" + files + "... (3 more files)");
    fs::create_directories(t.file("empty"));
    // An empty directory outside git gets only the header and the directory line, with no Files
    // section.
    EXPECT_EQ(detect_in(t.file("empty"), bin), "## Local Context\n\n**Current Directory**: `" + t.file("empty") + "`");
}

// Runtime versions behind a version manager are read from the manager's
// files, without starting the shim (which would leave a mark and report a
// wrong version); a choice the files do not settle still asks the program.
TEST(DetectContextScript, VersionManagerShimsAreReadNotRun) {
    struct Case {
        const char* what;
        std::string shim_text;  // the shim's exec line ("" for no shim)
        std::vector<std::pair<std::string, std::string>> files;  // relative to the temp dir
        std::string env;        // extra NAME=value for the detection
        std::string want;       // the runtime's item of the Runtimes line
        bool runs_shim;
    };
    // Shim bodies in the forms the detection inspects; ROOT is replaced with the manager's
    // directory for each case.
    const std::string pyenv = "exec \"ROOT/libexec/pyenv\" exec \"$program\" \"$@\"";
    const std::string nodenv = "exec \"ROOT/libexec/nodenv\" exec \"$program\" \"$@\"";
    const std::string asdf = "exec ROOT/bin/asdf exec \"node\" \"$@\" # asdf_allow: ' asdf '";
    const std::vector<Case> cases = {
        {"pyenv global version", pyenv, {{"mgr/version", "3.12.4\n"}, {"mgr/versions/3.12.4/bin/python3", ""}}, "",
         "Python 3.12.4", false},
        {"pyenv local file above the directory", pyenv,
         {{"mgr/version", "3.12.4\n"}, {".python-version", "# pinned\n\n3.11.9\n"},
          {"mgr/versions/3.11.9/bin/python3", ""}, {"mgr/versions/3.12.4/bin/python3", ""}},
         "", "Python 3.11.9", false},
        {"pyenv variable", pyenv, {{"mgr/version", "3.12.4\n"}, {"mgr/versions/3.10.2/bin/python3", ""}},
         "PYENV_VERSION=3.10.2:3.12.4", "Python 3.10.2", false},
        {"pyenv system version asks the program", pyenv, {{"mgr/version", "system\n"}}, "",
         "Python 9.9.9", true},
        {"nodenv local file", nodenv, {{"work/.node-version", "20.11.1\n"}, {"mgr/versions/20.11.1/bin/node", ""}}, "",
         "Node 20.11.1", false},
        {"asdf tool versions", asdf,
         {{".tool-versions", "python 3.12.4\nnodejs 18.19.0 16.0.0\n"}, {"mgr/installs/nodejs/18.19.0/bin/node", ""}},
         "", "Node 18.19.0", false},
        {"asdf version not installed asks the program", asdf, {{".tool-versions", "nodejs 18.19.0\n"}}, "",
         "Node 9.9.9", true},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string root = t.file("mgr");
        // The nodenv and asdf templates give a node shim; the pyenv one gives python3.
        const bool node = c.shim_text.find("node") != std::string::npos || c.shim_text.find("asdf") != std::string::npos;
        const std::string cmd = node ? "node" : "python3";
        fs::create_directories(root + "/shims");
        fs::create_directories(t.file("work"));
        std::string exec_line = c.shim_text;
        // Each template holds ROOT once, so replacing the first occurrence is enough.
        exec_line.replace(exec_line.find("ROOT"), 4, root);
        // The shim reports a wrong version and leaves a mark when it runs.
        std::string shim = t.write("mgr/shims/" + cmd, "#!/bin/sh\ntouch '" + t.file("SHIM_RAN") + "'\necho '" +
                                                          (node ? "v9.9.9" : "Python 9.9.9") + "'\nexit 0\n" +
                                                          exec_line + "\n");
        fs::permissions(shim, fs::perms::owner_all);
        for (const auto& [name, text] : c.files) {
            std::string p = t.write(name, text);
            // Only files under a /bin/ path are made executable: the empty installed interpreters
            // that the manager layouts point to.
            if (name.find("/bin/") != std::string::npos) fs::permissions(p, fs::perms::owner_all);
        }
        // PATH holds only the shims and the system directories, and HOME names a directory inside
        // the temp dir that is never created, so no real user configuration is read.
        std::map<std::string, std::string> env{
            {"PATH", root + "/shims:/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}, {"HOME", t.file("home")}};
        // Splits at the first '=': PYENV_VERSION=3.10.2:3.12.4 gives the value "3.10.2:3.12.4",
        // and the case expects the first listed version, 3.10.2.
        if (!c.env.empty()) env[c.env.substr(0, c.env.find('='))] = c.env.substr(c.env.find('=') + 1);
        auto backend = std::make_shared<LocalShellBackend>(t.file("work"), env);
        std::string out = LocalContextMiddleware(backend).detect().value_or("<none>");
        // The item stands on the Runtimes line (the machine's other runtime may follow or lead).
        size_t line = out.find("**Runtimes**: ");
        ASSERT_NE(line, std::string::npos) << c.what << "\n" << out;
        // The trailing comma makes both patterns match whole items only, so "Python 3.12.4" cannot
        // match inside "Python 3.12.45".
        std::string runtimes = out.substr(line, out.find('\n', line) - line) + ",";
        EXPECT_TRUE(runtimes.find(": " + c.want + ",") != std::string::npos ||
                    runtimes.find(", " + c.want + ",") != std::string::npos)
            << c.what << "\n" << runtimes;
        // The mark must exist exactly when the case expects the program itself to be asked.
        EXPECT_EQ(fs::exists(t.file("SHIM_RAN")), c.runs_shim) << c.what;
    }
}

// An install directory named after its version names it (nvm's layout).
TEST(DetectContextScript, VersionFromInstallDirectory) {
    TempDir t;
    // The node program lives in a directory named v21.2.0 and leaves a mark if it runs, so the
    // version must come from the path.
    std::string node = t.write("nvm/versions/node/v21.2.0/bin/node", "#!/bin/sh\ntouch '" + t.file("RAN") + "'\n");
    fs::permissions(node, fs::perms::owner_all);
    fs::create_directories(t.file("work"));
    auto backend = std::make_shared<LocalShellBackend>(
        t.file("work"), std::map<std::string, std::string>{{"PATH", t.file("nvm/versions/node/v21.2.0/bin") + ":/usr/bin:/bin"},
                                                           {"LC_ALL", "C.UTF-8"}});
    std::string out = LocalContextMiddleware(backend).detect().value_or("<none>");
    // The trailing line feed requires the item to end the Runtimes line.
    EXPECT_NE(out.find("Node 21.2.0\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(t.file("RAN")));
}

// The detection gathered in this process gives the script's Markdown byte
// for byte, over project directories built from a table of marker files,
// git states and runtimes. The script runs as other backends get it
// (`bash -c` with the quoted text, whose quotes it must survive).
TEST(DetectContextScript, NativeDetectionMatchesScript) {
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(detect_context_command().rfind("bash -c '", 0), 0u);
    TempDir t;
    // Runtimes with versions, runtimes that report nothing, and those with
    // tree reporting nothing too.
    const std::string versions = fake_bin(t, false);
    TempDir t2;
    const std::string bare = fake_bin(t2, true);
    const std::string quiet = t2.file("quiet");
    fs::create_directories(quiet);
    // quiet holds the failing python3 and node but no fake tree, so the real tree runs with it.
    for (const char* name : {"python3", "node"}) fs::copy(bare + "/" + name, quiet + "/" + name);
    using Make = std::function<void(const std::string&)>;  // given the directory
    // Parents are created first; binary mode writes the bytes unchanged.
    auto put = [](const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    auto file = [&](std::string name, std::string text = "x\n") -> Make {
        return [=](const std::string& dir) { put(dir + "/" + name, text); };
    };
    auto dirs = [](std::vector<std::string> names) -> Make {
        return [=](const std::string& dir) {
            for (const auto& n : names) fs::create_directories(dir + "/" + n);
        };
    };
    auto many = [&](int n) -> Make {
        return [=](const std::string& dir) {
            // 7919 shares no factor with 1000, so for i below 1000 each name is distinct, and
            // creation order is scattered: i = 1 gives f919, i = 2 gives f838.
            for (int i = 0; i < n; ++i) put(dir + "/f" + std::to_string(i * 7919 % 1000), "x");
        };
    };
    std::string long_make = "all:\n";
    // "all:" plus 24 echo lines makes 25 lines. Cutting before "echo 19" later keeps "all:" and
    // echoes 0 to 18, exactly 20 lines.
    for (int i = 0; i < 24; ++i) long_make += "\t@echo " + std::to_string(i) + "\n";
    const std::vector<std::pair<std::string, Make>> features = {
        {"pyproject uv", file("pyproject.toml", "[project]\nname = 'x'\n[tool.uv]\n")},
        {"pyproject poetry", file("pyproject.toml", "[tool.poetry.dependencies]\n")},
        {"pyproject pytest", file("pyproject.toml", "[tool.pytest.ini_options]\n[tool.uvx]\n")},
        {"pyproject plain", file("pyproject.toml", " [tool.uv]\n")},
        {"setup.py", file("setup.py")},
        {"requirements", file("requirements.txt")},
        {"uv.lock", file("uv.lock")},
        {"poetry.lock", file("poetry.lock")},
        {"Pipfile", file("Pipfile")},
        {"package.json with test", file("package.json", "{\"scripts\": {\"test\": \"jest\"}}")},
        {"package.json", file("package.json", "{\"name\": \"test\"}\n")},
        {"yarn", file("yarn.lock")},
        {"pnpm", file("pnpm-lock.yaml")},
        {"bun", file("bun.lockb")},
        {"cargo", file("Cargo.toml")},
        {"go", file("go.mod")},
        {"maven", file("pom.xml")},
        {"gradle", file("build.gradle")},
        {"lerna", file("lerna.json")},
        {"packages dir", dirs({"packages/a"})},
        {"libs and apps", dirs({"libs", "apps"})},
        {"libs only", dirs({"libs"})},
        {"workspaces", dirs({"workspaces"})},
        {"environments", dirs({".venv", "node_modules/x"})},
        {"venv", dirs({"venv"})},
        {"long Makefile with tests", file("Makefile", "tests: all\n" + long_make)},
        {"short Makefile, no last line feed", file("Makefile", "build:\n\ttest: x\n\techo 'a \\\\ b'")},
        {"Makefile of exactly 20 lines", file("Makefile", long_make.substr(0, long_make.find("\t@echo 19\n")))},
        {"pytest.ini", file("pytest.ini")},
        {"tests dir", dirs({"tests/unit/deep/deeper"})},
        {"test dir", dirs({"test"})},
        {"30 files", many(30)},
        {"300 files", many(300)},
        {"odd names", [&](const std::string& dir) {
             // Names with a space, a line feed, a backslash, non-ASCII UTF-8 bytes and a leading
             // dot, which script and native code must list alike.
             for (const char* name : {"with space", "two\nlines", "back\\slash", "\xc3\xbctf-8", ".hidden"})
                 put(dir + "/" + name, "");
         }},
        {".zorvane file", file(".zorvane")},
        {".zorvane dir", dirs({".zorvane/agents"})},
        {"left-out names", dirs({"build", "dist", "__pycache__", ".tox", "src/build", "src/dist/x"})},
        {"links", [](const std::string& dir) {
             fs::create_directories(dir + "/real/inner");
             // A directory link to a real tree and a link to nothing.
             fs::create_directory_symlink("real", dir + "/linked");
             fs::create_symlink("nowhere", dir + "/dangling");
         }},
    };
    // Git states: none, a clean repository, changes (1 or several), a
    // detached head, only a master branch, the detection in a sub-directory;
    // then the ref layouts: packed refs, a linked work tree on a branch with
    // a slash, a branch without commits, and a HEAD naming a symbolic ref.
    const std::vector<std::string> git_states = {"", "clean", "one change", "changes", "detached", "master",
                                                 "subdir", "packed", "worktree", "unborn", "symbolic"};
    struct Case {
        std::vector<size_t> features;
        size_t git;
        size_t bin;  // 0: quiet runtimes, 1: with versions, 2: bare
    };
    std::vector<Case> cases;
    // One case per feature. Every third feature also gets git state (i / 3) mod 11, and the bin is
    // "with versions" when i % 5 == 0, "bare" when i % 7 == 0 otherwise, else "quiet". For
    // example, i = 15 gives git "master" and versions, and i = 14 gives no git and bare.
    for (size_t i = 0; i < features.size(); ++i)
        cases.push_back({{i}, i % 3 == 0 ? (i / 3) % git_states.size() : 0, i % 5 == 0 ? 1u : i % 7 == 0 ? 2u : 0u});
    // The fixed seed repeats the same ten random mixes on every run, each with two to six
    // features, repeats allowed, and random git and bin choices.
    std::mt19937 rng(98);
    for (int k = 0; k < 10; ++k) {
        Case c{{}, rng() % git_states.size(), rng() % 3};
        for (size_t n = 2 + rng() % 5; n > 0; --n) c.features.push_back(rng() % features.size());
        cases.push_back(c);
    }
    // An empty directory with version-reporting runtimes.
    cases.push_back({{}, 0, 1});  // empty directory
    int n = 0;
    for (const auto& c : cases) {
        TempDir d;
        // what collects the case's features, git state and bin for failure messages.
        std::string dir = "p" + std::to_string(n++), what;
        fs::create_directories(d.file(dir));
        for (size_t f : c.features) {
            features[f].second(d.file(dir));
            what += features[f].first + "; ";
        }
        const std::string& git = git_states[c.git];
        what += "git: " + git + "; bin " + std::to_string(c.bin);
        if (git == "unborn") {
            // unborn means a repository with no commit, so HEAD names a branch that does not exist
            // yet.
            sh(d.file(dir), "git init -q -b main .");
        } else if (!git.empty()) {
            // The master state uses master as its only branch, and the others use main. sub/.keep
            // is committed so the sub-directory exists for the subdir state.
            sh(d.file(dir), "git init -q -b " + std::string(git == "master" ? "master" : "main") +
                                " . && mkdir -p sub && touch sub/.keep && git add -A"
                                " && git -c user.name=t -c user.email=t@t commit -q -m one");
            if (git == "packed") sh(d.file(dir), "git branch -q master && git pack-refs --all && git branch -q topic");
            if (git == "worktree") sh(d.file(dir), "git branch -q master && git worktree add -q -b feature/x ../wt");
            // HEAD points at alias, which in turn points at main.
            if (git == "symbolic") sh(d.file(dir), "git symbolic-ref refs/heads/alias refs/heads/main"
                                                   " && git symbolic-ref HEAD refs/heads/alias");
            if (git == "one change") d.write(dir + "/new file", "");
            if (git == "changes") sh(d.file(dir), "touch a b && echo more >> sub/.keep");
            if (git == "detached") sh(d.file(dir), "git checkout -q --detach");
            if (git == "clean" || git == "changes") sh(d.file(dir), "git branch -q master");
        }
        // The worktree state runs in the linked work tree, and subdir in the committed
        // sub-directory.
        std::string where = git == "worktree" ? d.file("wt") : d.file(dir) + (git == "subdir" ? "/sub" : "");
        auto backend = std::make_shared<LocalShellBackend>(
            where, std::map<std::string, std::string>{
                       {"PATH", (c.bin == 1 ? versions : c.bin == 2 ? bare : quiet) + ":" + vxtest::system_path()},
                       {"LC_ALL", "C.UTF-8"},
                       {"HOME", d.path()}});
        // The script's trimmed output is the reference the native detection must equal.
        ExecuteResponse script = backend->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT);
        ASSERT_EQ(script.exit_code, 0) << what << "\n" << script.output;
        EXPECT_EQ(detect_local_context(backend).value_or("<none>"), StringUtils::trim(script.output)) << what;
    }

    // Reached through a link, with the link as the inherited PWD: the
    // directory is named as the shell names it.
    TempDir d;
    fs::create_directories(d.file("real/x"));
    fs::create_directory_symlink(d.file("real"), d.file("link"));
    // The working directory is the link, while PWD names it directly, through a detour, or by its
    // real path. The native detection must name the directory as the script's shell does in each
    // case.
    for (const std::string& pwd : {d.file("link"), d.file("link/x/.."), d.file("real")}) {
        auto backend = std::make_shared<LocalShellBackend>(
            d.file("link"), std::map<std::string, std::string>{{"PWD", pwd}, {"LC_ALL", "C.UTF-8"}});
        ExecuteResponse script = backend->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT);
        EXPECT_EQ(detect_local_context(backend).value_or("<none>"), StringUtils::trim(script.output)) << pwd;
    }
}

// The answers of the detection's programs are kept between runs, and a
// change to what one was read from gives a fresh answer. Each row keeps
// its answers (one run), has some of the kept answers replaced by marks
// (so an answer used again shows), makes its change and runs again: what the
// change touches must be asked anew (the run equals the script's), and the
// row without a change must show every mark (the kept answers are used).
TEST(LocalContextCache, ChangedSourcesGiveFreshAnswers) {
    struct Row {
        const char* what;
        bool git;                                   // a repository
        std::vector<std::string> marked;            // pieces whose kept answer is replaced
        std::function<void(const std::string& dir, const std::string& bin, std::string& path)> change;
    };
    // A lambda wrapper around sh, so the change functions can run shell steps.
    auto run_sh = [](const std::string& dir, const std::string& script) { sh(dir, script); };
    // A runtime whose version is its file's: a program file named after it
    // (what it prints for --version is taken as the version).
    auto put_program = [](const std::string& bin, const std::string& name, const std::string& from) {
        // Copying to a hidden name and renaming over the program makes a new file at the same
        // path, as an upgrade would.
        const std::string tmp = bin + "/." + name + ".new";
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, bin + "/" + name);  // a new file, as an upgrade makes
    };
    // marked lists the pieces whose kept answers are replaced. Rows with no change prove reuse,
    // and the others prove the change forces a fresh answer.
    const std::vector<Row> rows = {
        {"unchanged", true, {"git", "tree", "node"}, nullptr},
        {"unchanged, outside git", false, {"git"}, nullptr},
        {"branch switched", true, {"git"},
         [&](const std::string& d, const std::string&, std::string&) { run_sh(d, "git checkout -q -b other"); }},
        {"new file at the top", true, {"tree"},
         [](const std::string& d, const std::string&, std::string&) { std::ofstream(d + "/brand-new.txt") << "x"; }},
        {"new file three levels down", true, {"tree"},
         [](const std::string& d, const std::string&, std::string&) { std::ofstream(d + "/a/b/deep-new.txt") << "x"; }},
        {"file renamed to a directory", true, {"tree"},
         [](const std::string& d, const std::string&, std::string&) {
             fs::remove(d + "/a/b/c.txt");
             fs::create_directories(d + "/a/b/c.txt");
         }},
        {"tracked file changed", true, {},
         [](const std::string& d, const std::string&, std::string&) { std::ofstream(d + "/README", std::ios::app) << "more\n"; }},
        {"another PATH", true, {"git", "tree", "node"},
         [&](const std::string&, const std::string& bin, std::string& path) {
             fs::create_directories(bin + "2");
             put_program(bin + "2", "node", "/bin/true");
             path = bin + "2:" + path;
         }},
        {"runtime replaced", true, {"node"},
         [&](const std::string&, const std::string& bin, std::string&) { put_program(bin, "node", "/bin/true"); }},
        {"repository made", false, {"git"},
         [&](const std::string& d, const std::string&, std::string&) { run_sh(d, "git init -q -b main ."); }},
        {"repository removed", true, {"git"},
         [](const std::string& d, const std::string&, std::string&) { fs::remove_all(d + "/.git"); }},
    };
    struct Place {
        TempDir t;
        std::string dir, bin, path;
    };
    std::vector<std::unique_ptr<Place>> places;
    for (const auto& r : rows) {
        auto p = std::make_unique<Place>();
        p->dir = p->t.file("proj");
        p->bin = p->t.file("bin");
        fs::create_directories(p->dir + "/a/b");
        fs::create_directories(p->bin);
        std::ofstream(p->dir + "/README") << "readme\n";
        std::ofstream(p->dir + "/a/b/c.txt") << "c\n";
        // node starts as a copy of /bin/echo, and the runtime rows replace it with /bin/true,
        // which prints nothing.
        put_program(p->bin, "node", "/bin/echo");
        p->path = p->bin + ":" + vxtest::system_path();
        if (r.git)
            sh(p->dir, "git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one");
        places.push_back(std::move(p));
    }
    auto backend_of = [](const Place& p) {
        return std::make_shared<LocalShellBackend>(
            p.dir, std::map<std::string, std::string>{{"PATH", p.path}, {"LC_ALL", "C.UTF-8"}});
    };
    // What was just made is not kept (a change within the file system's
    // clock granularity could hide): the sources must age first.
    const auto made = std::chrono::system_clock::now();
    // The wait adds 100 ms on top of the window so every source is old enough to be kept.
    while (std::chrono::system_clock::now() < made + context_cache::RACY_WINDOW + std::chrono::milliseconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first run of each row fills the cache.
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(detect_local_context(backend_of(*places[i]))) << rows[i].what;
    // Every row's answers are kept now: replace the marked ones.
    const std::string file = context_cache::cache_path();
    Value doc = Value::parse(TempDir::read(file));
    std::map<std::string, size_t> marks;
    for (auto& e : doc["entries"])
        for (auto& [piece, kept] : e["pieces"].items()) {
            // A git answer rooted at /MARK shows up as a project root of /MARK, and tree and every
            // other piece get visible mark strings.
            if (piece == "git") kept["answer"] = Value{{"inside", true}, {"top", "/MARK"}, {"dir", "/MARK/.git"}};
            else if (piece == "tree") kept["answer"] = "TREE-MARK";
            else kept["answer"] = "Node MARK";
            ++marks[piece];
        }
    // At least one entry per row must hold each piece.
    EXPECT_GE(marks["git"], rows.size()) << TempDir::read(file);
    EXPECT_GE(marks["tree"], rows.size());
    EXPECT_GE(marks["node"], rows.size());
    // Only the marked pieces of each row carry marks: restore the others.
    Value original = Value::parse(TempDir::read(file));
    for (size_t k = 0; k < doc["entries"].size(); ++k) {
        // Which row is it? The one whose kept tree names its directory.
        Value& e = doc["entries"][k];
        const std::string sources = json_dumps(e["pieces"]);
        for (size_t i = 0; i < rows.size(); ++i) {
            // An entry belongs to a row when its serialised pieces contain, in quotes, "L"
            // followed by that row's directory.
            if (sources.find("\"L" + places[i]->dir + "\"") == std::string::npos) continue;
            for (auto& [piece, kept] : e["pieces"].items())
                if (std::find(rows[i].marked.begin(), rows[i].marked.end(), piece) == rows[i].marked.end())
                    kept["answer"] = original["entries"][k]["pieces"][piece]["answer"];
        }
    }
    // Writes the edited cache back over the file before the second runs.
    std::ofstream(file, std::ios::trunc) << json_dumps(doc);

    for (size_t i = 0; i < rows.size(); ++i) {
        Place& p = *places[i];
        // The change may also rewrite p.path, as the another-PATH row does.
        if (rows[i].change) rows[i].change(p.dir, p.bin, p.path);
        auto b = backend_of(p);
        const std::string got = detect_local_context(b).value_or("<none>");
        // Without a change, every marked piece's mark must appear and no other mark may, which
        // proves the kept answers are used as stored.
        if (!rows[i].change) {
            const auto& m = rows[i].marked;
            auto marked = [&](const char* piece) { return std::find(m.begin(), m.end(), piece) != m.end(); };
            EXPECT_EQ(got.find("TREE-MARK") != std::string::npos, marked("tree")) << rows[i].what << "\n" << got;
            EXPECT_EQ(got.find("- Project root: `/MARK`") != std::string::npos, marked("git")) << rows[i].what << "\n" << got;
            EXPECT_EQ(got.find("Node MARK") != std::string::npos, marked("node")) << rows[i].what << "\n" << got;
            continue;
        }
        // With a change, the result must equal the script's and carry no mark at all. The touched
        // pieces were asked anew, and the restored ones still match reality.
        ExecuteResponse script = b->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT);
        EXPECT_EQ(got, StringUtils::trim(script.output)) << rows[i].what;
        EXPECT_EQ(got.find("MARK"), std::string::npos) << rows[i].what << "\n" << got;
    }
}

// Variables of git's transports and tracing leave the refs where they
// are: the branch is still read from the repository's files, and git is
// asked only for the top level and the change count.
TEST(DetectContextScript, TransportVariablesKeepTheBranchReadFromFiles) {
    TempDir t;
    std::string repo = t.file("repo");
    t.write("repo/a.txt", "a\n");
    sh(repo, "git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one");
    // The real git is found with only the system path, so the wrapper below can hand every call on
    // to it.
    const std::string real_git(StringUtils::trim(
        [] {
            std::string out;
            if (FILE* p = ::popen(("PATH='" + vxtest::system_path() + "' command -v git").c_str(), "r")) {
                char buf[512];
                while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
                ::pclose(p);
            }
            return out;
        }()));
    ASSERT_FALSE(real_git.empty());
    const std::string bin = t.file("bin"), asked = t.file("asked");
    fs::create_directories(bin);
    // The wrapper logs each call's first argument, the subcommand, before running the real git.
    t.write("bin/git", "#!/bin/sh\necho \"$1\" >> '" + asked + "'\nexec '" + real_git + "' \"$@\"\n");
    fs::permissions(bin + "/git", fs::perms::owner_all);
    auto backend = std::make_shared<LocalShellBackend>(
        repo, std::map<std::string, std::string>{{"PATH", bin + ":" + vxtest::system_path()},
                                                 {"LC_ALL", "C.UTF-8"},
                                                 {"GIT_SSL_CAINFO", "/nowhere.pem"},
                                                 {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
                                                 {"GIT_TRACE2_EVENT", "/dev/null"}});
    std::string out = detect_local_context(backend).value_or("<none>");
    EXPECT_NE(out.find("**Git**: Current branch `main`, main branch available: `main`"), std::string::npos) << out;
    std::string calls = TempDir::read(asked);
    // No branch or for-each-ref call may appear, so the branch must have been read from the
    // repository's files.
    EXPECT_EQ(calls.find("branch"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("for-each-ref"), std::string::npos) << calls;
}

// A backend whose command answers are scripted, counting the runs.
class ScriptedShell : public FileBackend {
public:
    // ScriptedShell ignores the command text: each execute counts a run, records the timeout and
    // returns the scripted exit code and output.
    ScriptedShell() : FileBackend("/") {}
    bool can_execute() const override { return true; }
    ExecuteResponse execute(const std::string&, std::optional<double> timeout, std::stop_token) override {
        ++runs;
        last_timeout = timeout;
        ExecuteResponse r;
        r.exit_code = next_exit;
        r.output = next_output;
        return r;
    }
    int runs = 0;
    std::optional<double> last_timeout;
    int next_exit = 0;
    std::string next_output;
};

TEST(LocalContextMiddleware, RefreshRules) {
    auto shell = std::make_shared<ScriptedShell>();
    LocalContextMiddleware m(shell);
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    AgentLogCapture log;

    // A failing first detection leaves the context unset; the next run tries again.
    shell->next_exit = 1;
    shell->next_output = "boom";
    EXPECT_FALSE(m.before_agent(st, rt));
    EXPECT_EQ(shell->runs, 1);
    // Detection is run with a 30 s timeout.
    EXPECT_EQ(shell->last_timeout, 30.0);
    EXPECT_TRUE(log.contains("boom"));
    shell->next_exit = 0;
    shell->next_output = "  ## Local Context\n\nfirst\n";
    // Leading spaces and the trailing line feed are trimmed before the context is stored.
    auto u = m.before_agent(st, rt);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->channels, Value::parse(R"({"local_context": "## Local Context\n\nfirst"})"));
    // The middleware returns an update rather than applying it, so the test writes the channel
    // into the state itself.
    st.set("local_context", u->channels["local_context"]);

    // Set: no run until a summarisation happens.
    EXPECT_FALSE(m.before_agent(st, rt));
    EXPECT_EQ(shell->runs, 2);

    // A summarisation whose refresh fails keeps the old context and is not retried.
    st.set("_summarization_event", Value::parse(R"({"cutoff_index": 5})"));
    shell->next_exit = 1;
    u = m.before_agent(st, rt);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->channels, Value::parse(R"({"_local_context_refreshed_at_cutoff": 5})"));
    st.set("_local_context_refreshed_at_cutoff", 5);
    EXPECT_FALSE(m.before_agent(st, rt));
    EXPECT_EQ(shell->runs, 3);

    // The next summarisation refreshes it.
    st.set("_summarization_event", Value::parse(R"({"cutoff_index": 9})"));
    shell->next_exit = 0;
    shell->next_output = "second";
    u = m.before_agent(st, rt);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->channels, Value::parse(R"({"local_context": "second", "_local_context_refreshed_at_cutoff": 9})"));

    // A backend that runs no commands gives nothing and is never asked.
    LocalContextMiddleware files_only(std::make_shared<FileBackend>("/"));
    EXPECT_FALSE(files_only.detect());
}

TEST(LocalContextMiddleware, PromptGetsContextAndMcpInventory) {
    std::vector<MCPServerInfo> servers(2);
    servers[0].name = "docs";
    servers[0].transport = "http";
    // Twelve tools on one server: the inventory names the first ten and counts the other 2.
    for (int i = 1; i <= 12; ++i) servers[0].tools.push_back({"t" + std::to_string(i), ""});
    servers[1].name = "empty";
    servers[1].transport = "stdio";
    const std::string inventory =
        "**MCP Servers** (2 servers, 12 tools):\n"
        "- **docs** (http): t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, and 2 more\n"
        "- **empty** (stdio): (no tools)";
    EXPECT_EQ(build_mcp_context(servers), inventory);
    // With no servers the inventory is empty.
    EXPECT_EQ(build_mcp_context({}), "");

    struct Case {
        Value prompt;
        Value state;
        bool mcp;
        Value want;
    } cases[] = {
        {"base", Value{{"local_context", "ctx"}}, true, "base\n\nctx\n\n" + inventory},
        {"base", Value::object(), true, "base\n\n" + inventory},
        {nullptr, Value{{"local_context", "ctx"}}, false, "\n\nctx"},
        {"base", Value::object(), false, "base"},  // nothing to add: unchanged
    };
    for (const auto& c : cases) {
        // The server list is passed only in the cases that expect the inventory.
        LocalContextMiddleware m(std::make_shared<ScriptedShell>(), c.mcp ? servers : std::vector<MCPServerInfo>{});
        ModelRequest req;
        req.system_prompt = c.prompt;
        req.state = c.state;
        Value seen;
        // The handler captures the prompt exactly as the middleware passes it on.
        m.wrap_model_call(req, [&](const ModelRequest& r) {
            seen = r.system_prompt;
            return ModelResponse{};
        });
        EXPECT_EQ(seen, c.want);
    }
}

TEST(Subagents, ListingAndOverrides) {
    TempDir t;
    auto agent = [&](const std::string& where, const std::string& folder, const std::string& text) {
        t.write(where + "/" + folder + "/AGENTS.md", text);
    };
    agent("user", "reviewer", "---\nname: reviewer\ndescription: user reviewer\n---\n\nUser prompt.\n\n");
    // Trailing spaces after the opening dashes still open the front matter, and the name comes
    // from the front matter, not the folder.
    agent("user", "a", "---  \nname: b\ndescription: folder a names b\nmodel: openai:gpt-5\n---\nB prompt\n");
    // This folder, the non-string model, the missing front matter, the broken YAML and the loose
    // file outside a folder all drop out, leaving two subagents.
    agent("user", "nodesc", "---\nname: nodesc\n---\nbody\n");
    agent("user", "badmodel", "---\nname: badmodel\ndescription: d\nmodel: [1]\n---\nbody\n");
    agent("user", "nofm", "name: nofm\n");
    agent("user", "broken", "---\nname: [\n---\n");
    t.write("user/loose.md", "---\nname: loose\ndescription: a file, not a folder\n---\n");
    // The project's reviewer takes the place of the user's reviewer of the same name.
    agent("project", "rev", "---\nname: reviewer\ndescription: project reviewer\n---\nProject prompt.\n");

    auto subs = list_subagents(t.file("user"), t.file("project"));
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].name, "b");
    EXPECT_EQ(subs[0].description, "folder a names b");
    EXPECT_EQ(subs[0].model, "openai:gpt-5");
    // The prompt is trimmed of surrounding blank lines.
    EXPECT_EQ(subs[0].system_prompt, "B prompt");
    EXPECT_EQ(subs[0].source, "user");
    EXPECT_EQ(subs[0].path, t.file("user/a/AGENTS.md"));
    EXPECT_EQ(subs[1].name, "reviewer");
    EXPECT_EQ(subs[1].description, "project reviewer");
    EXPECT_EQ(subs[1].system_prompt, "Project prompt.");
    EXPECT_EQ(subs[1].source, "project");
    EXPECT_FALSE(subs[1].model);

    // A missing user directory and a non-existent project directory give an empty list.
    EXPECT_TRUE(list_subagents(std::nullopt, t.file("missing")).empty());
    // Without a project directory, the user's reviewer stays, with its trimmed prompt.
    EXPECT_EQ(list_subagents(t.file("user"), std::nullopt)[1].system_prompt, "User prompt.");
    // The spec carries over the name, model and prompt.
    SubAgentSpec spec = to_subagent_spec(subs[0]);
    EXPECT_EQ(spec.name, "b");
    EXPECT_EQ(spec.model, "openai:gpt-5");
    EXPECT_EQ(spec.system_prompt, "B prompt");
}

}  // namespace agent_local_context_test
