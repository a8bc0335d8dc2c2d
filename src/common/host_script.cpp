/*
 * Builds one shell command out of numbered steps, then splits what it printed back into per-step
 * results. `add` and `add_required` append steps. `text` wraps each step in a subshell. After it,
 * a record with the marker, the step index and the exit status goes to standard output, and a
 * record with only the marker and index goes to standard error. `run` sends the text through the
 * client or the node's commands. `read` then walks both streams in step order. A step whose record
 * never arrived keeps status -1.
 */
#include "common/host_script.hpp"

#include <fmt/format.h>

#include <random>

#include "common/ssh_client/ssh_client.hpp"

namespace vxdiag::command {

HostScript::HostScript() {
    // One generator per thread, seeded once. For example, rng() returning 255 gives the marker
    // "@vx00000000000000ff".
    static thread_local std::mt19937_64 rng(std::random_device{}());
    marker_ = fmt::format("@vx{:016x}", rng());
}

size_t HostScript::add(std::string cmd, bool keep_output) {
    steps_.push_back({std::move(cmd), keep_output, false});
    return steps_.size() - 1;
}

size_t HostScript::add_required(std::string cmd, bool keep_output) {
    steps_.push_back({std::move(cmd), keep_output, true});
    return steps_.size() - 1;
}

std::string HostScript::text() const {
    std::string s;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& st = steps_[i];
        // The line break before ")" ends a trailing comment of the step.
        s += "( " + st.cmd + "\n)" + (st.keep ? "" : " >/dev/null") + "; vx_s=$?; ";
        s += fmt::format("printf '\\0{0}:{1}:%s\\0' \"$vx_s\"; printf '\\0{0}:{1}\\0' >&2", marker_, i);
        // A failed required step exits with its own status, so no later step prints a record and
        // `read` leaves those steps at -1.
        s += st.required ? "; [ \"$vx_s\" -eq 0 ] || exit \"$vx_s\"\n" : "\n";
    }
    // `run` returns before this for an empty script, so "true" is reached only when `text` is
    // called directly.
    return s.empty() ? "true" : s;
}

void HostScript::run(SshClient& client, std::optional<int> timeout) {
    if (steps_.empty()) return;
    read(client.exec_cmd_result(text(), timeout));
}

void HostScript::run(HostCommands& commands, std::optional<int> timeout) {
    if (steps_.empty()) return;
    read(commands.run(text(), timeout));
}

void HostScript::read(const ExecResult& r) {
    for (auto& st : steps_) {
        st.status = -1;
        st.out.clear();
        st.err.clear();
    }
    // These are cursors: each search starts after the previous step's record, so records are
    // matched strictly in order.
    size_t at = 0, err_at = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
        std::string head = std::string(1, '\0') + marker_ + ":" + std::to_string(i) + ":";
        size_t pos = r.out.find(head, at);
        if (pos == std::string::npos) break;  // this step (and the ones after it) did not run
        size_t num = pos + head.size();
        size_t end = r.out.find('\0', num);
        if (end == std::string::npos) break;
        int status = 0;
        // Text that is empty, not a number, or would grow past 1000 becomes 255. For example, "12"
        // gives 12 and "" gives 255.
        bool digits = end > num;
        for (size_t k = num; k < end; ++k) {
            if (r.out[k] < '0' || r.out[k] > '9' || status > 1000) digits = false;
            else status = status * 10 + (r.out[k] - '0');
        }
        steps_[i].out = r.out.substr(at, pos - at);
        steps_[i].status = digits ? status : 255;
        at = end + 1;
        std::string ehead = std::string(1, '\0') + marker_ + ":" + std::to_string(i) + std::string(1, '\0');
        // A kind that merges the error stream into the output (Kubernetes)
        // shows the error records there too, wherever they arrived.
        std::string& o = steps_[i].out;
        const std::string any = std::string(1, '\0') + marker_ + ":";
        // Removes only well-formed "\0marker:digits\0" records. Any other match is passed by
        // moving on to `d`.
        for (size_t k = o.find(any); k != std::string::npos; k = o.find(any, k)) {
            size_t d = k + any.size(), e = d;
            while (e < o.size() && o[e] >= '0' && o[e] <= '9') ++e;
            if (e > d && e < o.size() && o[e] == '\0') o.erase(k, e + 1 - k);
            else k = d;
        }
        // Without an error record, this step's `err` stays empty and `err_at` does not advance.
        size_t epos = r.err.find(ehead, err_at);
        if (epos != std::string::npos) {
            steps_[i].err = r.err.substr(err_at, epos - err_at);
            err_at = epos + ehead.size();
        }
    }
}

}  // namespace vxdiag::command
