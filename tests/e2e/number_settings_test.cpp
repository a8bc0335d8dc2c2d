// Number settings and ports at start, seen from outside with the built
// binary: a value that does not fit its range ends the run naming the
// setting, before any node or database is contacted (two loopback listeners
// count the connections they get).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"

namespace number_settings_test {

using cli_test::CliRun;
using cli_test::CliSandbox;

// Accepts and counts connections on a free loopback port until it goes.
class CountingListener {
public:
    explicit CountingListener(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::inet_addr(address);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ++count_;
                ::close(c);
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int count() const { return count_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

struct Case {
    const char* name;
    std::string db_port;   // as written in config.yml ("" for the listener's)
    std::string ssh_port;  // likewise
    std::vector<std::string> inner;
    const char* named;  // what the message must name ("" for a run that goes ahead)
};

class NumberSettings : public ::testing::TestWithParam<Case> {};

TEST_P(NumberSettings, OutOfRangeEndsTheRunBeforeAnyContact) {
    const Case& c = GetParam();
    // The node at 127.0.0.2: a remote node, not the control host.
    CountingListener db("127.0.0.1"), node("127.0.0.2");
    ASSERT_GT(db.port(), 0);
    ASSERT_GT(node.port(), 0);
    CliSandbox box;
    std::filesystem::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " +
                             (c.db_port.empty() ? std::to_string(db.port()) : c.db_port) +
                             "\n  tenant_sys:\n    user: root@sys\n    password: ''\n  servers:\n    nodes:\n"
                             "      - ip: 127.0.0.2\n        ssh_port: " +
                             (c.ssh_port.empty() ? std::to_string(node.port()) : c.ssh_port) +
                             "\n        ssh_username: root\n        home_path: /nonexistent\n");
    std::vector<std::string> args = {"gather",      "log", "--since", "1h", "--store_dir", box.home + "/store",
                                     "--inner_config", "vxdiag.ssh_client.transfer_stall_timeout=5"};
    for (const auto& item : c.inner) {
        args.push_back("--inner_config");
        args.push_back(item);
    }
    CliRun r = box.run(args);
    if (*c.named) {
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.named), std::string::npos) << r.out << r.err;
        EXPECT_EQ(node.count() + db.count(), 0) << r.out << r.err;
    } else {
        // The control: a value in range goes ahead and reaches the node.
        EXPECT_GT(node.count(), 0) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberSettings,
    ::testing::Values(Case{"threads_2_pow_32", "", "", {"gather.thread_nums=4294967296"}, "gather.thread_nums"},
                      Case{"threads_negative", "", "", {"gather.thread_nums=-1"}, "gather.thread_nums"},
                      Case{"stall_1e400", "", "", {"vxdiag.ssh_client.transfer_stall_timeout=1e400"},
                           "transfer_stall_timeout"},
                      Case{"db_port_wraps", "4294970677", "", {}, "vxcluster.db_port"},
                      Case{"db_port_text", "'70000'", "", {}, "vxcluster.db_port"},
                      Case{"ssh_port_zero", "", "0", {}, "ssh_port of the vxcluster node 127.0.0.2"},
                      Case{"ssh_port_2_pow_63", "", "9223372036854775808", {}, "ssh_port"},
                      Case{"in_range", "", "", {"gather.thread_nums=2"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace number_settings_test
