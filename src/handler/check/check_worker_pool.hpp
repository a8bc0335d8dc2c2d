#pragma once
// The inspection engine's worker processes. Each worker is forked from the
// engine (which must run no other thread at that moment), builds its state
// once from the worker context data it inherits (never through argv or the
// environment) and runs one job at a time; jobs and records travel as JSON
// lines over a pipe pair. The engine polls the pipes: a job without an answer
// within its limit plus a short grace (a stuck or stopped worker) gets its
// worker killed, a worker that dies fails its job; either way a fresh worker
// takes the waiting jobs. When the pool ends, every worker's input is closed
// (an idle one leaves at once), those at work are stopped, and all are
// reaped; what the tasks' host commands left running ends with its worker.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/value.hpp"
#include "handler/check/check_task_runner.hpp"

namespace vxdiag {

class CheckWorkerPool {
public:
    // What became of one job.
    struct Outcome {
        size_t job = 0;           // index into the submitted jobs
        std::optional<Value> record;  // the worker's record, when it answered
        bool timed_out = false;   // no answer in time: its worker was killed
        std::string failure;      // the worker died (when no record and not timed out)
    };

    // `worker_data`: the worker context data; `grace`: how long past a job's
    // limit the engine waits for its answer.
    CheckWorkerPool(Value worker_data, std::chrono::milliseconds grace = std::chrono::seconds(5));

    // Told when a stop of workers cannot end at once, with what it waits for.
    void on_wait(std::function<void(const std::string&)> tell) { on_wait_ = std::move(tell); }
    // How long ended workers get to end their host commands before SIGKILL
    // (only a command that ignores SIGTERM, or code stuck where no stop
    // reaches, makes a worker take it).
    void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }
    ~CheckWorkerPool();
    CheckWorkerPool(const CheckWorkerPool&) = delete;
    CheckWorkerPool& operator=(const CheckWorkerPool&) = delete;

    // Runs every job on at most `workers` workers and calls `on_done` on the
    // calling thread as each job ends, in order of completion. Returns the
    // indexes of the jobs not finished when `overall_limit` passed (their
    // workers are killed). Throws InterruptedError on Ctrl-C (after killing
    // every worker).
    std::vector<size_t> run(const std::vector<CheckJob>& jobs, int workers, std::chrono::milliseconds overall_limit,
                            const std::function<void(const Outcome&)>& on_done);

    // Stops and reaps every worker, all together (also done by the destructor).
    void shutdown();

    // Process ids of the workers started so far (for tests).
    const std::vector<pid_t>& started_pids() const { return started_; }

private:
    struct Worker;
    bool spawn();
    // Input closed for all and SIGTERM for those at work (with `finish`, a
    // task's cleanup() is let run within its limit), one grace for all,
    // SIGKILL for those left; statuses by pid.
    std::map<pid_t, int> end_workers(const std::vector<Worker*>& which, bool finish);
    void kill_workers(const std::vector<Worker*>& which, bool finish);
    void end_all(bool finish);
    void kill_worker(Worker& w);

    Value data_;
    std::chrono::milliseconds grace_;
    std::chrono::milliseconds stop_grace_{3000};
    std::function<void(const std::string&)> on_wait_;
    std::vector<Worker> workers_;
    std::vector<pid_t> started_;
};

// The loop of a worker process (exposed for tests): reads jobs from `in_fd`,
// writes records to `out_fd`, returns at end of input.
void check_worker_main(int in_fd, int out_fd, const Value& worker_data);

}  // namespace vxdiag
