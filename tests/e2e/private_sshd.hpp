#pragma once
// An sshd of a test's own, for nodes the shared test sshd cannot stand in
// for: a PATH of the test's stubs, a shell that writes to the error stream
// before every command (BASH_ENV), or many node addresses at once. It
// listens on one free port of each given loopback address (one server
// process per 16 addresses, sshd's limit), accepts the shared client key
// for root and passwords for every user, and is ended with its process
// groups when the object goes. Needs root and /usr/sbin/sshd; `up()` tells
// a test to skip otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/temp_dir.hpp"

namespace vxdiag::testing_util {

// A port of `address` bound and let go: nothing listens there.
inline int free_port(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr(address.c_str());
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

struct PrivateSshdOptions {
    std::vector<std::string> addresses = {"127.0.0.2"};
    std::string path = "/usr/bin:/bin";  // PATH of every session
    std::string bash_env;                // BASH_ENV of every session ("" for none)
    // The SFTP server: the sshd's own (one process per connection) or a
    // program of its own per channel, which a test can stop alone.
    std::string sftp_server = "internal-sftp";
    // Further sshd_config lines (an AuthorizedKeysCommand, say); with
    // `key_files` off the server reads no authorized-keys file at all.
    std::string extra_config;
    bool key_files = true;
};

class PrivateSshd {
public:
    static std::filesystem::path shared_dir() {
        const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
        return std::filesystem::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
    }
    static std::string client_key() { return (shared_dir() / "client_key").string(); }

    PrivateSshd(const TempDir& dir, PrivateSshdOptions opt) : addresses_(std::move(opt.addresses)) {
        if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0) return;
        std::string d = dir.file("private_sshd");
        std::filesystem::create_directories(d);
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key' >/dev/null 2>&1").c_str()) != 0)
            return;
        std::error_code ec;
        std::filesystem::copy_file(shared_dir() / "client_key.pub", d + "/authorized_keys_root", ec);
        if (ec) return;
        port_ = free_port(addresses_.front());
        std::string common = common_config(d, opt);
        for (size_t first = 0; first < addresses_.size(); first += 16) {
            std::string conf_path = d + "/sshd_config_" + std::to_string(first);
            std::ofstream conf(conf_path);
            for (size_t i = first; i < addresses_.size() && i < first + 16; ++i)
                conf << "ListenAddress " << addresses_[i] << ":" << port_ << "\n";
            conf << common;
            conf.close();
            // Made before the fork: the child may only make async-signal-safe calls.
            const std::string log_path = d + "/sshd.log";
            pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                // Its own log, not the test's output.
                int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (log >= 0) ::dup2(log, 2);
                ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf_path.c_str(), nullptr);
                ::_exit(127);
            }
            pids_.push_back(pid);
        }
        // Ready once every address accepts connections.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && !all_accept()) {
            for (pid_t& pid : pids_)
                if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
            if (!running()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PrivateSshd() {
        for (pid_t pid : pids_) {
            if (pid <= 0) continue;
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    bool up() const { return running() && all_accept(); }
    int port() const { return port_; }
    // The pids of the server processes (the listeners).
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    static std::string common_config(const std::string& d, const PrivateSshdOptions& opt) {
        std::ostringstream conf;
        conf << "HostKey " << d << "/host_key\n"
             << "PidFile none\nUsePAM no\nPermitRootLogin yes\n"
             << "PubkeyAuthentication yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
             << "AuthorizedKeysFile " << (opt.key_files ? d + "/authorized_keys_%u" : std::string("none")) << "\n"
             << "StrictModes no\nSubsystem sftp " << opt.sftp_server << "\n"
             << "MaxSessions 64\nMaxStartups 100:30:200\n"
             << "SetEnv PATH=" << opt.path << " SHLVL=1" << (opt.bash_env.empty() ? "" : " BASH_ENV=" + opt.bash_env)
             << "\nLogLevel ERROR\n"
             << opt.extra_config;
        return conf.str();
    }
    bool running() const {
        if (pids_.empty()) return false;
        for (pid_t pid : pids_)
            if (pid <= 0) return false;
        return true;
    }
    bool accepts(const std::string& address) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = ::inet_addr(address.c_str());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    bool all_accept() const {
        for (const auto& a : addresses_)
            if (!accepts(a)) return false;
        return true;
    }

    std::vector<std::string> addresses_;
    std::vector<pid_t> pids_;
    int port_ = 0;
};

}  // namespace vxdiag::testing_util
