// Output that cannot be written, with the built binaries: every output of
// `zorvane` (each sub-command, its --json form, the help screens, the
// version, a one-shot run) and of `vxdiag agent -n` sent to /dev/full ends
// with status 1 and a message on standard error saying what was lost; a
// reader that went away after taking what it wanted (`| head -1`) is no
// failure of the listing commands; a quiet one-shot run into a closed pipe
// says once what was lost, or nothing when its answer got out whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"

namespace agent_unwritable_output_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;

// Runs `program args...` through the shell with standard output sent to
// `target` ("/dev/full", or a pipe whose reader leaves at once).
CliRun run_into(CliSandbox& box, const std::string& program, const std::vector<std::string>& args,
                const std::string& target, const std::vector<std::string>& env) {
    std::string script = target == "pipe" ? "\"$0\" \"$@\" | true; exit ${PIPESTATUS[0]}" : "exec \"$0\" \"$@\" >" + target;
    std::vector<std::string> all = {"-c", script, program};
    all.insert(all.end(), args.begin(), args.end());
    box.program = "/bin/bash";
    return box.start(all, "", false, env).wait();
}

std::vector<std::string> model_env(const ScriptedModelServer& server) {
    return {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1", "UI_CHARSET_MODE=unicode"};
}

TEST(UnwritableOutput, EveryOutputOfBothEntriesEndsWithStatusOne) {
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "The answer."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    // A thread and a skill, so the listings have rows to write.
    ASSERT_EQ(run_into(box, ZORVANE_BINARY, {"-M", "openai:gpt-test", "-q", "-n", "hi"}, "/dev/null",
                       model_env(server))
                  .status,
              0);
    ASSERT_EQ(run_into(box, ZORVANE_BINARY, {"skills", "create", "my-skill"}, "/dev/null", {}).status, 0);
    box.program = ZORVANE_BINARY;
    Json threads = Json::parse(box.start({"threads", "list", "--json"}).wait().out, nullptr, false);
    ASSERT_TRUE(threads.is_object() && threads["data"].size() == 1u) << threads.dump();
    const std::string thread = threads["data"][0]["thread_id"];

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string lost;  // what standard error says
    };
    const std::string out = "zorvane: cannot write standard output: No space left on device";
    const std::vector<Case> cases = {
        {ZORVANE_BINARY, {"--version"}, out},
        {ZORVANE_BINARY, {"-v"}, out},
        {ZORVANE_BINARY, {"-h"}, out},
        {ZORVANE_BINARY, {"help"}, out},
        {ZORVANE_BINARY, {"threads", "-h"}, out},
        {ZORVANE_BINARY, {"threads"}, out},
        {ZORVANE_BINARY, {"threads", "list"}, out},
        {ZORVANE_BINARY, {"threads", "list", "--json"}, out},
        {ZORVANE_BINARY, {"--json", "threads", "ls", "-v"}, out},
        {ZORVANE_BINARY, {"agents", "list"}, out},
        {ZORVANE_BINARY, {"agents", "list", "--json"}, out},
        {ZORVANE_BINARY, {"agents", "reset", "--agent", "agent", "--dry-run"}, out},
        {ZORVANE_BINARY, {"skills", "list"}, out},
        {ZORVANE_BINARY, {"skills", "list", "--json"}, out},
        {ZORVANE_BINARY, {"skills", "info", "my-skill"}, out},
        {ZORVANE_BINARY, {"skills", "info", "my-skill", "--json"}, out},
        {ZORVANE_BINARY, {"update"}, out},
        {ZORVANE_BINARY, {"update", "--json"}, out},
        {ZORVANE_BINARY, {"--update"}, out},
        {ZORVANE_BINARY, {"threads", "delete", thread, "--dry-run"}, out},
        {ZORVANE_BINARY, {"threads", "delete", thread, "--dry-run", "--json"}, out},
        {ZORVANE_BINARY, {"skills", "delete", "my-skill", "--dry-run"}, out},
        {ZORVANE_BINARY, {"--default-model"}, out},
        {ZORVANE_BINARY, {"--default-model", "openai:gpt-test"}, out},
        {ZORVANE_BINARY, {"--clear-default-model"}, out},
        {ZORVANE_BINARY, {"-M", "openai:gpt-test", "-n", "hi"}, "zorvane: cannot write the answer"},
        {ZORVANE_BINARY, {"-M", "openai:gpt-test", "-q", "-n", "hi"}, "zorvane: cannot write the answer"},
        {VXDIAG_BINARY, {"agent", "-n", "hi"}, "vxdiag agent: cannot write the answer"},
        {VXDIAG_BINARY, {"agent", "-q", "-n", "hi"}, "vxdiag agent: cannot write the answer"},
    };
    for (const auto& c : cases) {
        std::string shown = c.program.substr(c.program.rfind('/') + 1);
        for (const auto& a : c.args) shown += " " + a;
        CliRun full = run_into(box, c.program, c.args, "/dev/full", model_env(server));
        EXPECT_EQ(full.status, 1) << shown << "\n" << full.err;
        EXPECT_NE(full.err.find(c.lost), std::string::npos) << shown << "\n" << full.err;
        // The same command with somewhere to write succeeds: the failure is the output's.
        CliRun fine = run_into(box, c.program, c.args, "/dev/null", model_env(server));
        EXPECT_EQ(fine.status, 0) << shown << "\n" << fine.err;
    }
    // The ACP server's answers: the editor would wait for them for ever.
    box.input = std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": 1}})") + "\n";
    CliRun acp = run_into(box, ZORVANE_BINARY, {"--acp", "-M", "openai:gpt-test"}, "/dev/full", model_env(server));
    box.input.reset();
    EXPECT_EQ(acp.status, 1) << acp.err;
    EXPECT_NE(acp.err.find("cannot write standard output: No space left on device"), std::string::npos) << acp.err;

    // A reader that took what it wanted and left is no failure of a listing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"threads", "list"}, std::vector<std::string>{"-h"},
          std::vector<std::string>{"skills", "list", "--json"}}) {
        CliRun gone = run_into(box, ZORVANE_BINARY, args, "pipe", {});
        EXPECT_EQ(gone.status, 0) << args[0] << "\n" << gone.err;
        EXPECT_EQ(gone.err.find("cannot write"), std::string::npos) << args[0] << "\n" << gone.err;
    }
}

// The programs' own error lines of `text` ("zorvane: ...", "vxdiag: ...",
// "vxdiag agent: ..."); warnings and hints are not among them.
std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        for (const char* prefix : {"zorvane: ", "vxdiag: ", "vxdiag agent: "})
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// The reader of the program's standard output leaves (wait() then reads an
// empty stream in its place).
void close_reader(CliSandbox::Child& child) {
    ::close(child.out_fd);
    child.out_fd = ::open("/dev/null", O_RDONLY);
}

// A quiet one-shot run whose reader closes the pipe: before the first byte,
// the answer is lost, which one line says with its real cause (status 1);
// after the whole answer (the model holds the end of its reply back until
// the reader has closed), what follows it is no loss: no line, status 0.
// Both entries.
TEST(UnwritableOutput, AQuietRunIntoAClosedPipeSaysOnceWhatWasLost) {
    ScriptedModelServer server(
        Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "The answer."}, {"delay_ms", 1000}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    struct Entry {
        std::string program;
        std::vector<std::string> args;
        std::string lost;  // the one line said when the answer is lost
    };
    const Entry entries[] = {
        {ZORVANE_BINARY, {"-M", "openai:gpt-test", "-q", "-n", "hi"}, "zorvane: cannot write the answer: Broken pipe"},
        {VXDIAG_BINARY, {"agent", "-q", "-n", "hi"}, "vxdiag agent: cannot write the answer: Broken pipe"},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.lost);
        box.program = e.program;
        {
            CliSandbox::Child child = box.start(e.args, "", false, model_env(server));
            close_reader(child);  // before the program has written anything
            CliRun r = child.wait();
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(error_lines(r.err), std::vector<std::string>{e.lost}) << r.err;
        }
        {
            CliSandbox::Child child = box.start(e.args, "", false, model_env(server));
            std::string got;
            char buf[4096];
            while (got.find("The answer.") == std::string::npos) {
                ssize_t n = ::read(child.out_fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            EXPECT_NE(got.find("The answer."), std::string::npos) << got;
            close_reader(child);
            CliRun r = child.wait();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(error_lines(r.err).empty()) << r.err;
        }
    }
}

// `vxdiag --version` is answered before the program proper starts; a reader
// gone before it writes is still said, once, with its cause, and fails the
// run (started as a shell starts it: SIGPIPE at its default).
TEST(UnwritableOutput, TheVersionIntoAClosedPipeSaysWhatWasLost) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);  // the reader is gone before the program starts
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execl(VXDIAG_BINARY, VXDIAG_BINARY, "--version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_EQ(error_lines(text), std::vector<std::string>{"vxdiag: cannot write the version: Broken pipe"}) << text;
}

}  // namespace agent_unwritable_output_test
