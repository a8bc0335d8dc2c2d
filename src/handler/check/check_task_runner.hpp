#pragma once
// What runs inside an inspection worker process: the worker's state (made
// once: an SSH connection manager and, with a database address, a pool of
// one database connection) and one task run in a fresh Lua state with its
// own context, recording console and report, under the task's time limit.
// Nothing here writes to the console or the trace log.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/value.hpp"

namespace vxdiag {

class VXConnector;
class SSHConnectionManager;
class RunLeftovers;

// A small FIFO pool of database connections handed to inspection tasks. It
// never closes its connections and never raises.
class CheckVXConnectorPool {
public:
    CheckVXConnectorPool(std::shared_ptr<HandlerContext> context, int max_size, const Value& cluster);
    ~CheckVXConnectorPool();

    // The next free connection, waiting up to `wait_seconds` (30) for one;
    // null after that ("get_connection timed out: ..." on the console).
    std::shared_ptr<VXConnector> get_connection();
    // `limit` shortens the wait (the task's time left).
    std::shared_ptr<VXConnector> get_connection(std::chrono::milliseconds limit);
    // Puts a connection back; null is ignored.
    void release_connection(const std::shared_ptr<VXConnector>& connection);

    int max_size() const { return max_size_; }
    size_t free_count() const;
    double wait_seconds = 30;

private:
    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    int max_size_;
    Value cluster_;
    mutable std::mutex mu_;
    std::condition_variable released_;
    std::deque<std::shared_ptr<VXConnector>> connections_;
};

// Bounds on what one task run writes to its console (print, warn, error,
// verbose): lines past `lines`, and bytes past `bytes`, are counted and
// dropped, and the record says so ("worker_logs_truncated"). The engine
// announces at most `lines` findings of a task on its own console.
struct TaskLogLimits {
    static constexpr size_t DEFAULT_LINES = 10000;
    static constexpr size_t DEFAULT_BYTES = 1024 * 1024;
    size_t lines = DEFAULT_LINES;
    size_t bytes = DEFAULT_BYTES;
    // check.task_log_max_lines and check.task_log_max_bytes of an inner
    // configuration; a value that is no whole number of at least 1 gives the default.
    static TaskLogLimits from_inner_config(const Value& inner);
};

// One job: which task to run and its time limit.
struct CheckJob {
    std::string task_name;
    std::string path;         // the plug-in file
    std::string object_name;  // the global table the file defines
    int timeout = 60;         // seconds

    Value to_value() const;
    static CheckJob from_value(const Value& v);
};

class CheckTaskRun;

// The state of one worker process (`_worker_initializer`). Its end ends what
// its tasks' commands left running.
class CheckWorker {
public:
    // `context_data`: cluster_config, vxproxy_config, inner_config, options,
    // vxserver_version, vxproxy_version, vxproxy_full_version,
    // report_target_type.
    explicit CheckWorker(Value context_data);
    ~CheckWorker();

    // `_execute_task_worker`: runs the job and returns its check task result
    // record. Never throws for anything the task does. The returned run keeps
    // the task's state for cleanup().
    std::unique_ptr<CheckTaskRun> start(const CheckJob& job);

    SSHConnectionManager* ssh_manager() const { return ssh_.get(); }
    CheckVXConnectorPool* db_pool() const { return pool_.get(); }
    // What the tasks' host commands leave running: the clients handed to
    // tasks return when a command's shell exits, and what it started runs
    // on until the worker ends (with the run), on SSH nodes too.
    const std::shared_ptr<RunLeftovers>& leftovers() const { return leftovers_; }

private:
    friend class CheckTaskRun;
    Value data_;
    TaskLogLimits log_limits_;
    std::shared_ptr<HandlerContext> init_context_;
    std::unique_ptr<SSHConnectionManager> ssh_;
    std::unique_ptr<CheckVXConnectorPool> pool_;
    std::shared_ptr<RunLeftovers> leftovers_;
    std::vector<std::string> init_errors_;
};

// One task run in a worker.
class CheckTaskRun {
public:
    ~CheckTaskRun();
    // Loads the plug-in, calls init(context, report) and execute() under the
    // time limit and builds the record.
    Value execute();
    // Calls the task's cleanup() when it has one, under a limit of its own
    // (the job's time limit); its failures are ignored.
    void cleanup();

    struct Env;

private:
    friend class CheckWorker;
    CheckTaskRun(CheckWorker& worker, CheckJob job);
    std::unique_ptr<Env> env_;
};

}  // namespace vxdiag
