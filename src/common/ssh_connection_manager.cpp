/*
 * Pools SshClient facades per node, keyed by the JSON text of ip, user and port. Each pool counts
 * its facades (idle or handed out), queues the idle ones, and has a condition variable for
 * waiters. get_connection reuses an idle facade that is still alive, makes a new one while the
 * count is below the limit, or waits up to wait_seconds for a release. release_connection queues a
 * live facade, or frees the place of a dead one, and wakes one waiter. close_all empties every
 * pool and closes only the idle facades.
 */
#include "common/ssh_connection_manager.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/ssh_client/ssh_client.hpp"

namespace vxdiag {

namespace {

const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A string ip is used as it is, any other value as its JSON text. An empty result makes
// get_connection return nullptr.
std::string address(const Value& node) {
    const Value* ip = member(node, "ip");
    if (!ip || ip->is_null()) return "";
    return ip->is_string() ? ip->get<std::string>() : ip->dump();
}

}  // namespace

// A limit below 1 becomes 1. Without a context, output goes to IO::fake().
SSHConnectionManager::SSHConnectionManager(std::shared_ptr<HandlerContext> context, int max_connections_per_node,
                                           int idle_timeout)
    : context_(std::move(context)),
      stdio_(context_ ? get_stdio(context_->stdio) : IO::fake()),
      max_per_node_(max_connections_per_node < 1 ? 1 : max_connections_per_node),
      idle_timeout_(idle_timeout) {}

SSHConnectionManager::Key SSHConnectionManager::_node_key(const Value& node) {
    // Values are compared as given: port 22 and port "22" are different keys.
    const Value* ip = member(node, "ip");
    const Value* user = member(node, "ssh_username");
    const Value* port = member(node, "ssh_port");
    // A missing or null field counts as "" (ip, user) or 22 (port), so a missing port and port 22
    // share a pool.
    return {ip && !ip->is_null() ? ip->dump() : Value("").dump(),
            user && !user->is_null() ? user->dump() : Value("").dump(),
            port && !port->is_null() ? port->dump() : Value(22).dump()};
}

bool SSHConnectionManager::_is_connection_alive(const std::shared_ptr<SshClient>& client) {
    try {
        // A facade that throws while being checked counts as dead.
        if (!client || !client->client()) return false;
        return client->client()->is_connection_alive();
    } catch (...) {
        return false;
    }
}

// The pool is shared, so a caller keeps it even after close_all clears the map.
std::shared_ptr<SSHConnectionManager::Pool> SSHConnectionManager::pool_for(const Key& key, bool create) {
    std::lock_guard<std::mutex> g(pools_lock_);
    auto it = pools_.find(key);
    if (it != pools_.end()) return it->second;
    if (!create) return nullptr;
    auto p = std::make_shared<Pool>();
    pools_[key] = p;
    return p;
}

int SSHConnectionManager::count(const Value& node) {
    auto pool = pool_for(_node_key(node), false);
    if (!pool) return 0;
    std::lock_guard<std::mutex> g(pool->lock);
    return pool->count;
}

// Called with pool.lock held: logins to one node happen one after another.
std::shared_ptr<SshClient> SSHConnectionManager::make_client(Pool& pool, const Value& node, const std::string& addr) {
    try {
        // The client keeps what it needs of the context: no copy of every
        // node's record per connection.
        static const HandlerContext none;
        auto client = std::make_shared<SshClient>(context_ ? *context_ : none, node);
        // The count rises only after a successful login. A failed login leaves its place free and
        // returns nullptr.
        ++pool.count;
        stdio_->verbose(fmt::format("SSH connection created for {0} (pool {1}/{2})", addr, pool.count, max_per_node_));
        return client;
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("SSH connection failed for {0}: {1}", addr, e.what()));
        return nullptr;
    }
}

std::shared_ptr<SshClient> SSHConnectionManager::get_connection(const Value& node) {
    std::string addr = address(node);
    if (addr.empty()) return nullptr;
    auto pool = pool_for(_node_key(node), true);

    auto discard = [&](const char* what) {
        // caller holds pool->lock
        if (pool->count > 0) --pool->count;
        stdio_->verbose(fmt::format(fmt::runtime(what), addr));
    };

    std::unique_lock<std::mutex> lk(pool->lock);
    // Each dead idle facade is dropped, and each one frees a place in the count.
    while (!pool->queue.empty()) {
        auto c = pool->queue.front();
        pool->queue.pop_front();
        if (_is_connection_alive(c)) return c;
        discard("Discarded dead SSH connection for {0}");
    }
    if (pool->count < max_per_node_) return make_client(*pool, node, addr);

    // Woken by a facade given back, or by a place freed when a dead one was.
    if (!pool->released.wait_for(lk, std::chrono::seconds(wait_seconds),
                                 [&] { return !pool->queue.empty() || pool->count < max_per_node_; })) {
        stdio_->warn(fmt::format("SSH connection timeout waiting for {0}", addr));
        return nullptr;
    }
    // The wait ended because of a release. For example, with a limit of 2 and both out, a live
    // return fills the queue. A dead return instead frees a place, so a new facade is made.
    if (pool->queue.empty()) return make_client(*pool, node, addr);
    auto c = pool->queue.front();
    pool->queue.pop_front();
    if (_is_connection_alive(c)) return c;
    discard("Discarded dead SSH connection for {0}");
    // Taking a dead facade freed a place, so nullptr comes back only if the count still stands at
    // the limit.
    if (pool->count < max_per_node_) return make_client(*pool, node, addr);
    return nullptr;
}

void SSHConnectionManager::release_connection(const std::shared_ptr<SshClient>& client) {
    if (!client) return;
    const Value& node = client->node();
    std::shared_ptr<Pool> pool = node.is_object() ? pool_for(_node_key(node), false) : nullptr;
    if (!_is_connection_alive(client)) {
        if (pool) {
            {
                std::lock_guard<std::mutex> g(pool->lock);
                if (pool->count > 0) --pool->count;
                stdio_->verbose(fmt::format("Discarded dead SSH connection on release for {0}", address(node)));
            }
            // Its place is free: a waiting request may make a new facade.
            pool->released.notify_one();
        }
        return;
    }
    // A live facade whose pool is gone, because close_all ran or the node is not an object, is not
    // queued again.
    if (!pool) return;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        pool->queue.push_back(client);
    }
    pool->released.notify_one();
}

void SSHConnectionManager::_close_ssh(const std::shared_ptr<SshClient>& client) {
    try {
        if (client && client->client()) client->client()->close_connection();
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("Failed to close SSH: {0}", e.what()));
    }
}

void SSHConnectionManager::close_all() {
    std::lock_guard<std::mutex> g(pools_lock_);
    for (auto& [key, pool] : pools_) {
        std::deque<std::shared_ptr<SshClient>> idle;
        {
            std::lock_guard<std::mutex> pg(pool->lock);
            // The idle facades are swapped out so they are closed after the pool's lock is
            // released. The count is reset, so facades still handed out find no pool when they are
            // released.
            idle.swap(pool->queue);
            pool->count = 0;
        }
        for (auto& c : idle) _close_ssh(c);
    }
    pools_.clear();
    stdio_->verbose("SSHConnectionManager: all connections closed");
}

}  // namespace vxdiag
