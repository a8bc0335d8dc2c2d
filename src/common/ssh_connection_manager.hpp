#pragma once
// A pool of logged-in host-command facades per node (address, user, port), so
// that many short tasks share a few SSH logins. Handed to inspection tasks;
// its operation names and arguments are a plug-in interface.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "common/context.hpp"
#include "common/value.hpp"

namespace vxdiag {

class SshClient;

class SSHConnectionManager {
public:
    using Key = std::tuple<std::string, std::string, std::string>;  // ip, ssh_username, ssh_port as given

    explicit SSHConnectionManager(std::shared_ptr<HandlerContext> context, int max_connections_per_node = 5,
                                  int idle_timeout = 300);

    // A facade for the node, or null when the node has no address, the login
    // fails or none became free within wait_seconds (60).
    std::shared_ptr<SshClient> get_connection(const Value& node);
    // Gives a facade back (null is allowed); a dead one is dropped, never closed.
    void release_connection(const std::shared_ptr<SshClient>& client);
    // Closes every idle facade's connection and forgets every pool.
    void close_all();
    void _close_ssh(const std::shared_ptr<SshClient>& client);

    int max_per_node() const { return max_per_node_; }
    int idle_timeout() const { return idle_timeout_; }
    // Facades of the node's key that exist (idle or handed out); 0 without a pool.
    int count(const Value& node);
    // How long a request at the limit waits; only tests shorten it.
    int wait_seconds = 60;

    static Key _node_key(const Value& node);
    static bool _is_connection_alive(const std::shared_ptr<SshClient>& client);

private:
    struct Pool {
        std::mutex lock;  // guards count and queue
        std::condition_variable released;
        std::deque<std::shared_ptr<SshClient>> queue;
        int count = 0;
    };
    std::shared_ptr<Pool> pool_for(const Key& key, bool create);
    std::shared_ptr<SshClient> make_client(Pool& pool, const Value& node, const std::string& addr);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    int max_per_node_;
    int idle_timeout_;
    std::map<Key, std::shared_ptr<Pool>> pools_;
    std::mutex pools_lock_;
};

}  // namespace vxdiag
