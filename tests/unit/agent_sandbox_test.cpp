// The sandbox scope with a provider of the test's own: each sandbox is a
// temporary directory whose commands run through a real bash.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/sandbox/sandbox_factory.hpp"
#include "temp_dir.hpp"

namespace agent_sandbox_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using namespace vxdiag::testing_util;

namespace {

// Test backend that delegates every file operation to a LocalShellBackend rooted at dir and
// records each command passed to execute, so tests can inspect what the sandbox scope actually
// ran.
class DirSandbox : public SandboxBackend {
public:
    DirSandbox(std::string id, const std::string& dir) : id_(std::move(id)), shell_(dir) {}
    std::string id() const override { return id_; }
    LsResult ls(const std::string& p) override { return shell_.ls(p); }
    ReadResult read(const std::string& p, size_t o, size_t l) override { return shell_.read(p, o, l); }
    WriteResult write(const std::string& p, const std::string& c) override { return shell_.write(p, c); }
    EditResult edit(const std::string& p, const std::string& o, const std::string& n, bool all) override {
        return shell_.edit(p, o, n, all);
    }
    GlobResult glob(const std::string& pat, const std::string& p) override { return shell_.glob(pat, p); }
    GrepResult grep(const std::string& pat, const std::string& p, const std::string& g) override {
        return shell_.grep(pat, p, g);
    }
    std::vector<FileDownload> download(const std::vector<std::string>& p) override { return shell_.download(p); }
    std::vector<FileUpload> upload(const std::vector<std::pair<std::string, std::string>>& f) override {
        return shell_.upload(f);
    }
    bool can_execute() const override { return true; }
    // The command is recorded before it runs, so a command that fails or is stopped still shows up
    // in commands.
    ExecuteResponse execute(const std::string& cmd, std::optional<double> t, std::stop_token s) override {
        commands.push_back(cmd);
        return shell_.execute(cmd, t, s);
    }
    // Executed commands in call order; the setup script arrives here as the first entry.
    std::vector<std::string> commands;

private:
    std::string id_;
    LocalShellBackend shell_;
};

// What the provider saw, shared with the test after the provider is gone.
struct Journal {
    std::vector<std::string> deleted;
    std::map<std::string, std::shared_ptr<DirSandbox>> sandboxes;
    // When true, delete_ throws SandboxError before recording anything, which simulates a cleanup
    // service that cannot be reached.
    bool fail_delete = false;
};

// Provider that creates each new sandbox as a subdirectory of the fixture's temp root and keeps
// every sandbox it hands out in the shared journal.
class DirProvider : public SandboxProvider {
public:
    DirProvider(const TempDir& root, std::shared_ptr<Journal> journal) : root_(root), journal_(std::move(journal)) {}

    // A given id must already be in the journal, otherwise SandboxNotFoundError is thrown; no id
    // means a new sandbox is created.
    SandboxBackendPtr get_or_create(const std::optional<std::string>& id, const Value&) override {
        if (id) {
            auto it = journal_->sandboxes.find(*id);
            if (it == journal_->sandboxes.end()) throw SandboxNotFoundError(*id);
            return it->second;
        }
        // Ids are numbered from the journal's size, and deleted entries stay in the map, so the
        // first creation gives box-1 and a later one gives box-2 even if box-1 has already been
        // deleted.
        std::string new_id = "box-" + std::to_string(journal_->sandboxes.size() + 1);
        std::filesystem::create_directories(root_.file(new_id));
        auto box = std::make_shared<DirSandbox>(new_id, root_.file(new_id));
        journal_->sandboxes[new_id] = box;
        return box;
    }
    void delete_(const std::string& id) override {
        if (journal_->fail_delete) throw SandboxError("service unreachable");
        // The id is recorded before the directory is removed, so the journal lists the deletion
        // even if the removal throws.
        journal_->deleted.push_back(id);
        std::filesystem::remove_all(root_.file(id));
    }

private:
    // A reference to the fixture's TempDir, so a provider must not outlive the test that made it.
    const TempDir& root_;
    std::shared_ptr<Journal> journal_;
};

struct Printed {
    std::string style;
    std::string text;
    // Defaulted equality lets whole vectors of printed lines be compared with EXPECT_EQ.
    bool operator==(const Printed&) const = default;
};

class SandboxScopeTest : public ::testing::Test {
protected:
    // Each call builds a fresh provider, but all of them share one journal, so state carries over
    // between create_sandbox calls in the same test.
    std::unique_ptr<DirProvider> provider() { return std::make_unique<DirProvider>(root, journal); }
    // The printer appends each (style, text) pair to lines in the order the scope reports it.
    SandboxPrinter printer() {
        return [this](const std::string& s, const std::string& t) { lines.push_back({s, t}); };
    }
    // Drops the styles when a test only cares about the wording.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }

    TempDir root;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<Printed> lines;
    const Glyphs& g = get_glyphs();
};

}  // namespace

TEST_F(SandboxScopeTest, CreatedSandboxRunsTheSetupAndIsDeletedAtTheEnd) {
    // EnvGuard puts both variables back when the test ends; the second one is removed so the
    // script sees it as unset.
    EnvGuard env{{"SANDBOX_TEST_SET", "SANDBOX_TEST_UNSET"}};
    EnvGuard::set("SANDBOX_TEST_SET", "it's set");
    EnvGuard::set("SANDBOX_TEST_UNSET", std::nullopt);
    // The apostrophe in the value checks that the expanded script survives being passed to bash -c
    // '...' without breaking the quoting.
    std::string script = root.write("setup.sh",
                                    "printf '%s\\n' \"$SANDBOX_TEST_SET\" > set.txt\n"
                                    "printf '%s|%s\\n' \"${SANDBOX_TEST_SET}\" '$SANDBOX_TEST_UNSET' > literal.txt\n"
                                    "echo \"$$SANDBOX_TEST_SET\" > dollar.txt\n");
    std::string box_dir = root.file("box-1");
    {
        auto scope = create_sandbox("dir", provider(), std::nullopt, script, printer());
        ASSERT_EQ(scope->backend()->id(), "box-1");
        EXPECT_EQ(TempDir::read(box_dir + "/set.txt"), "it's set\n");
        // An unset variable stays as written; "$$" leaves one "$" for bash.
        EXPECT_EQ(TempDir::read(box_dir + "/literal.txt"), "it's set|$SANDBOX_TEST_UNSET\n");
        EXPECT_EQ(TempDir::read(box_dir + "/dollar.txt"), "it's set\n");
        // The setup script runs through execute as a bash -c command, not through some other
        // backend call.
        EXPECT_EQ(journal->sandboxes["box-1"]->commands.at(0).rfind("bash -c '", 0), 0u);
        // Deletion waits until the scope is destroyed, so inside the block nothing has been
        // deleted yet.
        EXPECT_TRUE(journal->deleted.empty());
    }
    EXPECT_EQ(journal->deleted, std::vector<std::string>{"box-1"});
    EXPECT_FALSE(std::filesystem::exists(box_dir));
    std::vector<Printed> want = {
        {"yellow", "Starting dir sandbox..."},
        {"green", g.checkmark + " Dir sandbox ready: box-1"},
        {"dim", "Running setup script: " + script + "..."},
        {"green", g.checkmark + " Setup complete"},
        {"dim", "Terminating dir sandbox box-1..."},
        {"dim", g.checkmark + " Dir sandbox box-1 terminated"},
    };
    EXPECT_EQ(lines, want);
}

TEST_F(SandboxScopeTest, ReattachedSandboxIsKept) {
    // A sandbox is registered before the scope exists, so create_sandbox reattaches to it instead
    // of creating one.
    journal->sandboxes["box-9"] = std::make_shared<DirSandbox>("box-9", root.path());
    {
        auto scope = create_sandbox("dir", provider(), "box-9", std::nullopt, printer());
        EXPECT_EQ(scope->backend()->id(), "box-9");
    }
    EXPECT_TRUE(journal->deleted.empty());
    // A reattached sandbox with no script prints only the start and ready lines: no setup and no
    // termination.
    EXPECT_EQ(texts(), (std::vector<std::string>{"Starting dir sandbox...", g.checkmark + " Dir sandbox ready: box-9"}));
    // An unknown id surfaces the provider's SandboxNotFoundError to the caller.
    EXPECT_THROW(create_sandbox("dir", provider(), "box-404", std::nullopt, printer()), SandboxNotFoundError);
}

TEST_F(SandboxScopeTest, FailingSetupAbortsAndRemovesWhatItCreated) {
    std::string script = root.write("bad.sh", "echo about to fail\nexit 3\n");
    try {
        // The returned scope is never kept, so the sandbox is only removed if create_sandbox
        // cleans up itself before it throws.
        create_sandbox("dir", provider(), std::nullopt, script, printer());
        FAIL() << "the setup failure must be raised";
    } catch (const SandboxError& e) {
        EXPECT_STREQ(e.what(), "Setup failed - aborting");
    }
    EXPECT_EQ(journal->deleted, std::vector<std::string>{"box-1"});
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3], (Printed{"red", "Setup script failed (exit 3):"}));
    EXPECT_EQ(lines[4].style, "dim");
    EXPECT_NE(lines[4].text.find("about to fail"), std::string::npos);

    lines.clear();
    try {
        // A missing script still creates box-2 and then deletes it, which shows the script is
        // looked up only after the sandbox exists.
        create_sandbox("dir", provider(), std::nullopt, root.file("missing.sh"), printer());
        FAIL() << "a missing script must be raised";
    } catch (const SandboxError& e) {
        EXPECT_EQ(std::string(e.what()), "Setup script not found: " + root.file("missing.sh"));
    }
    EXPECT_EQ(journal->deleted, (std::vector<std::string>{"box-1", "box-2"}));
}

TEST_F(SandboxScopeTest, FailedCleanupIsAWarningNotAnError) {
    journal->fail_delete = true;
    // reset() destroys the scope inside the assertion, so a throwing delete in the destructor
    // would fail it; the scope has to swallow the error and print a warning.
    EXPECT_NO_THROW(create_sandbox("dir", provider(), std::nullopt, std::nullopt, printer()).reset());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Printed{"yellow", g.warning + " Cleanup failed for dir sandbox box-1: service unreachable"}));
}

TEST(SandboxFactory, ProviderNamesWorkingDirsAndDependencies) {
    try {
        // This overload takes no provider object, so the name alone must pick a built-in provider.
        create_sandbox("nimbus", std::nullopt, std::nullopt, [](const std::string&, const std::string&) {});
        FAIL() << "an unknown provider must be refused";
    } catch (const UnknownSandboxProviderError& e) {
        EXPECT_STREQ(e.what(),
                     "Unknown sandbox provider: nimbus. Available providers: agentcore, daytona, langsmith, modal, runloop");
    }
    EXPECT_THROW(get_default_working_dir("nimbus"), UnknownSandboxProviderError);

    struct Case {
        std::string name;
        // An empty dir skips the working-directory check for that name.
        std::string dir;  // "" for no working directory
        bool deps_fail;
    };
    // Only names with a client dependency fail verification; "", "none" and the unknown "nimbus"
    // pass it, even though "nimbus" is refused by create_sandbox and get_default_working_dir.
    const std::vector<Case> cases = {
        {"agentcore", "/tmp", true}, {"daytona", "/home/daytona", true}, {"langsmith", "/tmp", false},
        {"modal", "/workspace", true}, {"runloop", "/home/user", true},  {"", "", false},
        {"none", "", false},          {"nimbus", "", false},
    };
    for (const auto& c : cases) {
        if (!c.dir.empty()) EXPECT_EQ(get_default_working_dir(c.name), c.dir) << c.name;
        if (c.deps_fail) {
            try {
                verify_sandbox_deps(c.name);
                ADD_FAILURE() << c.name << " has no client here";
            } catch (const SandboxDependencyError& e) {
                // The error has to quote the provider's name, for example 'modal'.
                EXPECT_NE(std::string(e.what()).find("'" + c.name + "'"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW(verify_sandbox_deps(c.name)) << c.name;
        }
    }
    // Every known provider reports its missing client when it is set up.
    for (const auto& name : SANDBOX_PROVIDERS)
        EXPECT_THROW(create_sandbox(name, std::nullopt, std::nullopt, [](const std::string&, const std::string&) {}),
                     SandboxDependencyError)
            << name;
}

TEST(SandboxFactory, SetupScriptExpansion) {
    EnvGuard env{{"SBX_A", "SBX_MISSING"}};
    EnvGuard::set("SBX_A", "va");
    EnvGuard::set("SBX_MISSING", std::nullopt);
    // Both $NAME and ${NAME} expand, unset names stay verbatim, "$$" becomes a single "$", and
    // forms that are not a valid name ($1, an unclosed ${, ${}, a trailing $) are left alone.
    // $SBX_Ab is read as the whole name SBX_Ab, not as SBX_A followed by b.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$SBX_A/${SBX_A}x", "va/vax"},   {"$SBX_MISSING ${SBX_MISSING}", "$SBX_MISSING ${SBX_MISSING}"},
        {"$$SBX_A $$", "$SBX_A $"},        {"$1 ${SBX_A ${} $", "$1 ${SBX_A ${} $"},
        {"${SBX_A}_y $SBX_Ab", "va_y $SBX_Ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_setup_script(in), out) << in;
}

TEST(SandboxFactory, StartupWaitCountsAttemptsAndKeepsTheLastError) {
    int pauses = 0;
    auto pause = [&] { ++pauses; };
    int calls = 0;
    // The probe never succeeds. A timeout of 7 allows 3 attempts, with a pause after each one,
    // including the last.
    StartupWait never = wait_for_sandbox_start([&] { return ++calls < 0; }, 7, pause);
    EXPECT_FALSE(never.started);
    EXPECT_EQ(never.attempts, 3);
    EXPECT_EQ(pauses, 3);
    // A probe that only returns false leaves no error message behind.
    EXPECT_FALSE(never.last_error);

    pauses = calls = 0;
    // Thrown exceptions count as failed attempts. Success on the third call means two pauses, none
    // after the success, and last_error keeps the message from the second call.
    StartupWait third = wait_for_sandbox_start(
        [&]() -> bool {
            if (++calls < 3) throw std::runtime_error("not yet " + std::to_string(calls));
            return true;
        },
        SANDBOX_STARTUP_TIMEOUT, pause);
    EXPECT_TRUE(third.started);
    EXPECT_EQ(third.attempts, 3);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(third.last_error, "not yet 2");
    // With the default timeout, a probe that never succeeds is tried 90 times.
    EXPECT_EQ(wait_for_sandbox_start([] { return false; }, SANDBOX_STARTUP_TIMEOUT, [] {}).attempts, 90);
}

}  // namespace agent_sandbox_test
