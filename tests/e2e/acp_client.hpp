#pragma once
// A small Agent Client Protocol client for the tests: runs the built
// `zorvane --acp` with pipes for its standard input, output and error, sends
// requests and notifications, answers the server's permission requests with
// a choice the test sets, and keeps every line the server wrote so a test
// can check that standard output held nothing but JSON-RPC messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/cli_process.hpp"


namespace acp_test {

using Json = nlohmann::ordered_json;

class AcpClient {
public:
    // The answer to a permission request: an option id ("allow_once", ...),
    // or "cancelled" for the cancelled outcome.
    using PermissionChooser = std::function<std::string(const Json& params)>;

    AcpClient(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env_items) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        const cli_test::ExecEnv env(env_items);
        const cli_test::ExecArgs argv(program, args);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            if (chdir(cwd.c_str()) != 0) _exit(120);
            execve(program.c_str(), argv.get(), env.get());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        to_server_ = in[1];
        fcntl(to_server_, F_SETFD, FD_CLOEXEC);
        // A server that ends early must not end the test with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        out_reader_ = std::thread([this, fd = out[0]] { read_stdout(fd); });
        err_reader_ = std::thread([this, fd = err[0]] { read_stderr(fd); });
    }

    ~AcpClient() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    AcpClient(const AcpClient&) = delete;
    AcpClient& operator=(const AcpClient&) = delete;

    pid_t pid() const { return pid_; }

    void on_permission(PermissionChooser chooser) {
        std::lock_guard<std::mutex> lock(mu_);
        chooser_ = std::move(chooser);
    }

    // Writes raw bytes (a line end is not added).
    void send_raw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(write_mu_);
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(to_server_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void send(const Json& message) { send_raw(message.dump() + "\n"); }

    // Sends a request and returns its id.
    int start_request(const std::string& method, const Json& params) {
        int id;
        {
            std::lock_guard<std::mutex> lock(mu_);
            id = ++next_id_;
        }
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        return id;
    }
    // Answers a permission request the chooser left to the test.
    void answer_permission(const Json& id, const std::string& option) {
        send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}}});
    }
    void notify(const std::string& method, const Json& params) {
        send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    }

    // The answer to request `id` (a JSON value of a null id matches an
    // answer with id null); null when none came within the limit.
    Json wait_response(const Json& id, std::chrono::seconds limit = std::chrono::seconds(90)) {
        Json found;
        wait([&] {
            for (const auto& m : messages_)
                if (!m.contains("method") && m.contains("id") && m["id"] == id && !taken(m)) {
                    found = m;
                    taken_.push_back(&m - &messages_[0]);
                    return true;
                }
            return false;
        }, limit);
        return found;
    }

    Json request(const std::string& method, const Json& params, std::chrono::seconds limit = std::chrono::seconds(90)) {
        return wait_response(start_request(method, params), limit);
    }

    // initialize and session/new; the session id ("" when it failed).
    std::string open_session(const std::string& cwd, const Json& mcp_servers = Json::array()) {
        request("initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
        Json r = request("session/new", Json{{"cwd", cwd}, {"mcpServers", mcp_servers}});
        if (!r.contains("result")) return "";
        return r["result"]["sessionId"].get<std::string>();
    }

    Json prompt(const std::string& session, const std::string& text,
                std::chrono::seconds limit = std::chrono::seconds(90)) {
        return request("session/prompt",
                       Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}},
                       limit);
    }

    // Every message the server sent so far.
    std::vector<Json> messages() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    // The `update` objects of the session/update notifications so far.
    std::vector<Json> updates() {
        std::vector<Json> out;
        for (const auto& m : messages())
            if (m.value("method", "") == "session/update") out.push_back(m["params"]["update"]);
        return out;
    }
    std::vector<Json> updates_of_kind(const std::string& kind) {
        std::vector<Json> out;
        for (const auto& u : updates())
            if (u.value("sessionUpdate", "") == kind) out.push_back(u);
        return out;
    }
    std::vector<Json> permission_requests() {
        std::vector<Json> out;
        for (const auto& m : messages())
            if (m.value("method", "") == "session/request_permission") out.push_back(m["params"]);
        return out;
    }
    // The text of the agent_message_chunk updates, joined.
    std::string reply_text() {
        std::string out;
        for (const auto& u : updates_of_kind("agent_message_chunk")) out += u["content"]["text"].get<std::string>();
        return out;
    }

    // Waits until `pred` holds for the messages (checked under the lock).
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(90)) {
        return wait([&] { return pred(messages_); }, limit);
    }

    // Closes standard input (the client leaves) and waits for the exit status.
    int close_and_wait() {
        if (to_server_ >= 0) {
            ::close(to_server_);
            to_server_ = -1;
        }
        return finish();
    }
    int signal_and_wait(int sig) {
        ::kill(pid_, sig);
        return finish();
    }

    std::string stderr_text() {
        std::lock_guard<std::mutex> lock(mu_);
        return err_;
    }
    // Lines of standard output that are not one JSON-RPC 2.0 message each
    // (empty when the stream was clean).
    std::vector<std::string> bad_lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return bad_;
    }

private:
    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        bool held = false;
        cv_.wait_for(lock, limit, [&] { return (held = pred()) || out_closed_; });
        return held;
    }
    bool taken(const Json& m) const {
        size_t index = &m - &messages_[0];
        for (size_t t : taken_)
            if (t == index) return true;
        return false;
    }

    int finish() {
        if (status_ >= 0) return status_;
        if (to_server_ >= 0) {
            ::close(to_server_);
            to_server_ = -1;
        }
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    void read_stdout(int fd) {
        std::string buffer;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            buffer.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                on_line(line);
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mu_);
        if (!buffer.empty()) bad_.push_back(buffer + " (no line end)");
        out_closed_ = true;
        cv_.notify_all();
    }

    void on_line(const std::string& line) {
        Json m = Json::parse(line, nullptr, false);
        bool valid = m.is_object() && m.value("jsonrpc", "") == "2.0" &&
                     (m.contains("method") || (m.contains("id") && (m.contains("result") || m.contains("error"))));
        PermissionChooser chooser;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!valid) {
                bad_.push_back(line);
                return;
            }
            messages_.push_back(m);
            chooser = chooser_;
        }
        cv_.notify_all();
        if (m.value("method", "") == "session/request_permission" && m.contains("id")) {
            std::string choice = chooser ? chooser(m["params"]) : "cancelled";
            if (choice.empty()) return;  // the test answers itself, or never
            Json outcome = choice == "cancelled" ? Json{{"outcome", "cancelled"}}
                                                 : Json{{"outcome", "selected"}, {"optionId", choice}};
            send(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"outcome", outcome}}}});
        }
    }

    void read_stderr(int fd) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> lock(mu_);
            err_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int to_server_ = -1;
    int status_ = -1;
    std::thread out_reader_, err_reader_;
    std::mutex mu_;
    std::mutex write_mu_;
    std::condition_variable cv_;
    std::vector<Json> messages_;
    std::vector<size_t> taken_;
    std::vector<std::string> bad_;
    std::string err_;
    bool out_closed_ = false;
    int next_id_ = 0;
    PermissionChooser chooser_;
};

}  // namespace acp_test
