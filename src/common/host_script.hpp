#pragma once
// Several small host commands sent as one: on a host whose login shell is
// slow to start (a version manager's init in ~/.bashrc), every command of a
// node's turn costs that start, so a turn sends as few commands as its work
// allows. Each step runs in a subshell of its own; its exit status, its
// standard output (when kept) and its error output come back separately.
//
//   command::HostScript s;
//   size_t mk = s.add_required("mkdir -m 700 " + shell_quote(dir));
//   size_t ls = s.add("ls -A " + shell_quote(dir) + " | wc -w", true);
//   s.run(client);
//   if (!s.ok(mk)) ...;  s.out(ls) ...
//
// The step records are framed by a random marker made for each script and a
// NUL byte, so nothing a step prints (file names, file contents) can pass for
// the end of a step.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {
class SshClient;
class HostCommands;
struct ExecResult;
}

namespace vxdiag::command {

class HostScript {
public:
    HostScript();

    // Adds a step (a shell command line) and returns its index. Its standard
    // output is kept when `keep_output`, else discarded.
    size_t add(std::string cmd, bool keep_output = false);
    // A step whose failure (non-zero status) ends the script: the steps after
    // it do not run.
    size_t add_required(std::string cmd, bool keep_output = false);
    size_t size() const { return steps_.size(); }
    bool empty() const { return steps_.empty(); }

    // The whole command line.
    std::string text() const;
    // Runs the script as one host command (`timeout` seconds, else the
    // client's limit) and reads the steps' results. Failures of the client
    // (lost connection, time limit) reach the caller.
    void run(SshClient& client, std::optional<int> timeout = std::nullopt);
    // The same as one command of a node's turn (its session, when it has one).
    void run(HostCommands& commands, std::optional<int> timeout = std::nullopt);
    // Reads the results from what the script printed (exposed for tests).
    void read(const ExecResult& r);

    // Whether step `i` ran to its end; its exit status (-1 when it did not).
    bool ran(size_t i) const { return steps_.at(i).status >= 0; }
    int status(size_t i) const { return steps_.at(i).status; }
    bool ok(size_t i) const { return steps_.at(i).status == 0; }
    const std::string& out(size_t i) const { return steps_.at(i).out; }
    const std::string& err(size_t i) const { return steps_.at(i).err; }
    // The text rule of a single command: the error output when there is any,
    // else the standard output.
    const std::string& text_of(size_t i) const { return err(i).empty() ? out(i) : err(i); }

private:
    struct Step {
        std::string cmd;
        bool keep = false;
        bool required = false;
        int status = -1;
        std::string out, err;
    };
    std::string marker_;
    std::vector<Step> steps_;
};

}  // namespace vxdiag::command
