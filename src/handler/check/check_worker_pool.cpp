#include "handler/check/check_worker_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"

namespace vxdiag {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a new worker may take to build its state (its database login
// gives up after 30 s) before it counts as stuck.
constexpr milliseconds kStartLimit{60000};

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads one line (without its line feed) from `fd`; false at end of input
// or once the worker is told to stop. The stop flag is looked at before
// every read, and the wait for input looks again every tenth of a second, so
// a SIGTERM that lands outside the wait is not lost; the engine also closes
// the input of every worker it ends, which ends the wait at once, with no
// signal at all for an idle worker. Only the bytes added since the last look
// are searched for the line feed, so a long line costs time in proportion to
// its length.
bool read_line(int fd, std::string& buffer, std::string& line) {
    size_t searched = 0;
    for (;;) {
        if (interrupted()) return false;
        size_t nl = buffer.find('\n', searched);
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        searched = buffer.size();
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string exit_text(pid_t pid, int status) {
    if (WIFSIGNALED(status))
        return fmt::format("worker process {0} was killed by signal {1} ({2})", pid, WTERMSIG(status),
                           strsignal(WTERMSIG(status)));
    if (WIFEXITED(status)) return fmt::format("worker process {0} exited with status {1}", pid, WEXITSTATUS(status));
    return fmt::format("worker process {0} ended", pid);
}

}  // namespace

void check_worker_main(int in_fd, int out_fd, const Value& worker_data) {
    CheckWorker worker(worker_data);
    if (!write_all(out_fd, "{\"type\": \"ready\"}\n")) return;
    std::string buffer, line;
    while (read_line(in_fd, buffer, line)) {
        Value record;
        std::unique_ptr<CheckTaskRun> run;
        CheckJob job;
        try {
            job = CheckJob::from_value(Value::parse(line));
            run = worker.start(job);
            record = run->execute();
        } catch (const std::exception& e) {
            record = Value{{"task_name", job.task_name}, {"normal", Value::array()}, {"warning", Value::array()},
                           {"critical", Value::array()},
                           {"fail", Value::array({std::string("Task execution failed: ") + e.what()})},
                           {"error", e.what()}, {"init_warnings", Value::array()}, {"worker_logs", Value::array()}};
        }
        // The answer goes out before cleanup(), which has a limit of its own.
        if (!write_all(out_fd, json_dumps(Value{{"type", "record"}, {"record", record}}) + "\n")) return;
        if (run) run->cleanup();
        run.reset();
        if (!write_all(out_fd, "{\"type\": \"ready\"}\n")) return;
    }
}

struct CheckWorkerPool::Worker {
    enum class State { starting, idle, busy, cleaning, dead };
    pid_t pid = -1;
    int to = -1;    // jobs to the worker
    int from = -1;  // records from the worker
    std::string buffer;
    size_t searched = 0;  // bytes of `buffer` known to hold no line feed
    State state = State::starting;
    size_t job = 0;
    Clock::time_point deadline;
    int status = 0;  // how it ended, once dead
};

CheckWorkerPool::CheckWorkerPool(Value worker_data, milliseconds grace) : data_(std::move(worker_data)), grace_(grace) {}

CheckWorkerPool::~CheckWorkerPool() { shutdown(); }

bool CheckWorkerPool::spawn() {
    int jobs[2], records[2];
    if (::pipe2(jobs, O_CLOEXEC) != 0) return false;
    if (::pipe2(records, O_CLOEXEC) != 0) {
        ::close(jobs[0]);
        ::close(jobs[1]);
        return false;
    }
    pid_t pid = -1;
    try {
        pid = fork_child([&]() -> int {
            // The worker: no console, no trace log, no handle of the engine's;
            // it ends with _exit so that nothing inherited is torn down. Ctrl-C
            // at the terminal is the engine's to answer; SIGTERM (from the
            // engine, or when the engine dies) raises the worker's own
            // interrupt, so its running host command ends (local group, remote
            // channel) before the worker does.
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGPIPE, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
            install_signal_handlers();
            for (const auto& w : workers_) {
                if (w.to >= 0) ::close(w.to);
                if (w.from >= 0) ::close(w.from);
            }
            ::close(jobs[1]);
            ::close(records[0]);
            check_worker_main(jobs[0], records[1], data_);
            return 0;
        });
    } catch (const std::system_error& e) {
        for (int fd : {jobs[0], jobs[1], records[0], records[1]}) ::close(fd);
        errno = e.code().value();
        return false;
    }
    ::close(jobs[0]);
    ::close(records[1]);
    Worker w;
    w.pid = pid;
    w.to = jobs[1];
    w.from = records[0];
    w.state = Worker::State::starting;
    w.deadline = Clock::now() + kStartLimit + grace_;
    workers_.push_back(std::move(w));
    started_.push_back(pid);
    return true;
}

std::map<pid_t, int> CheckWorkerPool::end_workers(const std::vector<Worker*>& which, bool finish) {
    // All at once. Every worker's input is closed first: an idle one reads
    // its end and leaves at once (ending what its tasks' commands left), with
    // no signal that could land outside its wait and be lost. A worker at
    // work (a task, its start) also gets SIGTERM, which ends its host command
    // (its local process group, its remote channel) and its task; it then
    // finds its input closed as well. A task's cleanup() is stopped the same
    // way, except at the end of a run whose tasks have all answered: there it
    // runs to its end, within its own limit. So a grace is waited out only
    // for a command that ignores SIGTERM past the worker's own stop of it, or
    // code stuck where no stop reaches: a worker still there at its deadline
    // gets SIGTERM if it had none, else SIGKILL. A stop of six busy workers
    // takes one grace, not six.
    struct Ending {
        pid_t pid;
        Clock::time_point deadline;
        bool termed = false;
    };
    const auto start = Clock::now();
    std::vector<Ending> ending;
    for (Worker* w : which) {
        // Nothing more is read from it either: a worker writing its last
        // record into a full pipe fails the write and ends, rather than wait
        // for a reader until it is killed.
        if (w->to >= 0) ::close(w->to);
        if (w->from >= 0) ::close(w->from);
        w->to = -1;
        w->from = -1;
        if (w->pid <= 0) continue;
        Ending e{w->pid, start + stop_grace_};
        if (w->state == Worker::State::cleaning && finish) {
            e.deadline = std::max(e.deadline, w->deadline);
        } else if (w->state != Worker::State::idle) {
            ::kill(w->pid, SIGTERM);
            e.termed = true;
        }
        ending.push_back(e);
    }
    std::map<pid_t, int> ended;
    bool told = false;
    for (;;) {
        size_t left = 0;
        auto now = Clock::now();
        Clock::time_point last = now;
        for (Ending& e : ending) {
            if (ended.count(e.pid)) continue;
            int status = 0;
            pid_t r = ::waitpid(e.pid, &status, WNOHANG);
            if (r == e.pid || (r < 0 && errno != EINTR)) {
                ended[e.pid] = status;
                continue;
            }
            // Ctrl-C does not wait for a clean-up to finish within its limit.
            if (!e.termed && interrupt_pending()) {
                ::kill(e.pid, SIGTERM);
                e.termed = true;
                e.deadline = now + stop_grace_;
            }
            if (now >= e.deadline) {
                if (!e.termed) {
                    // Not gone by itself (a cleanup() past its limit, an end
                    // that hangs): stopped as a task is, with a grace of its own.
                    ::kill(e.pid, SIGTERM);
                    e.termed = true;
                    e.deadline = now + stop_grace_;
                } else {
                    ::kill(e.pid, SIGKILL);
                    while (::waitpid(e.pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    ended[e.pid] = status;
                    continue;
                }
            }
            ++left;
            last = std::max(last, e.deadline);
        }
        if (left == 0) return ended;
        if (!told && now - start >= milliseconds(500) && on_wait_) {
            told = true;
            on_wait_(fmt::format("Waiting for {0} inspection worker{1} to end {2} host command{1} ({3} s at most)",
                                 left, left == 1 ? "" : "s", left == 1 ? "its" : "their",
                                 std::chrono::duration_cast<std::chrono::seconds>(last - start).count()));
        }
        // Short naps at first: an idle worker is gone within milliseconds.
        ::usleep(now - start < milliseconds(100) ? 1000 : 10000);
    }
}

void CheckWorkerPool::kill_workers(const std::vector<Worker*>& which, bool finish) {
    auto ended = end_workers(which, finish);
    for (Worker* w : which) {
        auto it = ended.find(w->pid);
        w->status = it == ended.end() ? 0 : it->second;
        w->pid = -1;
        w->state = Worker::State::dead;
    }
}

void CheckWorkerPool::kill_worker(Worker& w) { kill_workers({&w}, false); }

void CheckWorkerPool::shutdown() { end_all(false); }

void CheckWorkerPool::end_all(bool finish) {
    std::vector<Worker*> live;
    for (auto& w : workers_)
        if (w.state != Worker::State::dead) live.push_back(&w);
    kill_workers(live, finish);
    workers_.clear();
}

std::vector<size_t> CheckWorkerPool::run(const std::vector<CheckJob>& jobs, int workers, milliseconds overall_limit,
                                         const std::function<void(const Outcome&)>& on_done) {
    using State = Worker::State;
    std::deque<size_t> queue;
    for (size_t i = 0; i < jobs.size(); ++i) queue.push_back(i);
    size_t finished = 0;
    const size_t size = std::min(static_cast<size_t>(std::max(workers, 1)), jobs.size());
    const auto overall_deadline = Clock::now() + overall_limit;
    auto job_limit = [&](size_t i) { return milliseconds(static_cast<int64_t>(jobs[i].timeout) * 1000) + grace_; };

    // A job given to a worker that cannot take it goes back to the queue.
    auto lost = [&](Worker& w, const std::string& why) {
        pid_t pid = w.pid;
        bool busy = w.state == State::busy;
        size_t job = w.job;
        kill_worker(w);
        if (busy) {
            ++finished;
            Outcome o;
            o.job = job;
            o.failure = why.empty() ? exit_text(pid, w.status) : why;
            on_done(o);
        }
    };

    // SIGPIPE would end the engine when it writes to a worker that just died.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    struct Restore {
        struct sigaction old;
        ~Restore() { ::sigaction(SIGPIPE, &old, nullptr); }
    } restore{old};

    try {
        while (finished < jobs.size()) {
            check_interrupt();
            auto now = Clock::now();
            if (now >= overall_deadline) break;

            // Workers: as many as there are jobs left to start, up to the pool size.
            size_t live = 0, running = 0;
            for (const auto& w : workers_) {
                if (w.state == State::dead) continue;
                ++live;
                if (w.state == State::busy) ++running;
            }
            size_t wanted = std::min(size, queue.size() + running);
            while (live < wanted && spawn()) ++live;
            if (live == 0) throw VXDIAGException("cannot start an inspection worker process: " + std::string(strerror(errno)));

            // Jobs to idle workers.
            for (auto& w : workers_) {
                if (w.state != State::idle || queue.empty()) continue;
                size_t job = queue.front();
                if (!write_all(w.to, json_dumps(jobs[job].to_value()) + "\n")) {
                    kill_worker(w);
                    continue;
                }
                queue.pop_front();
                w.state = State::busy;
                w.job = job;
                w.deadline = Clock::now() + job_limit(job);
            }

            // Wait for an answer, a deadline or, at the latest, the next interrupt check.
            std::vector<pollfd> fds;
            std::vector<Worker*> owners;
            auto wake = std::min(overall_deadline, now + milliseconds(200));
            for (auto& w : workers_) {
                if (w.state == State::dead) continue;
                fds.push_back({w.from, POLLIN, 0});
                owners.push_back(&w);
                wake = std::min(wake, w.deadline);
            }
            int wait_ms = static_cast<int>(
                std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count()));
            int rc = ::poll(fds.data(), fds.size(), wait_ms);
            if (rc < 0 && errno != EINTR) throw VXDIAGException(std::string("poll: ") + strerror(errno));

            for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Worker& w = *owners[i];
                char chunk[65536];
                ssize_t n = ::read(w.from, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    lost(w, "");
                    continue;
                }
                w.buffer.append(chunk, static_cast<size_t>(n));
                // A record of many findings is one long line: search only what is new.
                for (size_t nl; w.state != State::dead && (nl = w.buffer.find('\n', w.searched)) != std::string::npos;) {
                    std::string line = w.buffer.substr(0, nl);
                    w.buffer.erase(0, nl + 1);
                    w.searched = 0;
                    Value msg;
                    try {
                        msg = Value::parse(line);
                    } catch (const std::exception& e) {
                        lost(w, std::string("unreadable answer from the worker: ") + e.what());
                        break;
                    }
                    std::string type = msg.value("type", "");
                    if (type == "ready") {
                        if (w.state == State::starting || w.state == State::cleaning) w.state = State::idle;
                    } else if (type == "record" && w.state == State::busy) {
                        ++finished;
                        Outcome o;
                        o.job = w.job;
                        o.record = msg.value("record", Value::object());
                        // cleanup() runs under its own limit of the job's time.
                        w.state = State::cleaning;
                        w.deadline = Clock::now() + job_limit(w.job);
                        on_done(o);
                    }
                }
                if (w.state != State::dead) w.searched = w.buffer.size();
            }

            // Workers past their deadline: stuck, stopped or looping outside the task's limit.
            now = Clock::now();
            std::vector<Worker*> expired;
            std::vector<size_t> expired_jobs;
            for (auto& w : workers_) {
                if (w.state == State::dead || now < w.deadline) continue;
                expired.push_back(&w);
                if (w.state == State::busy) expired_jobs.push_back(w.job);
            }
            if (!expired.empty()) kill_workers(expired, false);
            for (size_t job : expired_jobs) {
                ++finished;
                Outcome o;
                o.job = job;
                o.timed_out = true;
                on_done(o);
            }
            std::erase_if(workers_, [](const Worker& w) { return w.state == State::dead; });
        }
    } catch (...) {
        shutdown();
        throw;
    }

    std::vector<size_t> unfinished;
    for (const auto& w : workers_)
        if (w.state == State::busy) unfinished.push_back(w.job);
    for (size_t j : queue) unfinished.push_back(j);
    // Every task answered: the workers' last clean-ups may finish.
    end_all(unfinished.empty());
    return unfinished;
}

}  // namespace vxdiag
