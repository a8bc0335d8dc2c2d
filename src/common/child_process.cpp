#include "common/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sanitizer/asan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/guardian.hpp"
#include "common/io/fork_safe.hpp"
#include "common/signals.hpp"
#include "common/tool/find_program.hpp"

extern char** environ;

namespace vxdiag {

namespace {

// ---- /proc ----

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Reads a small /proc file into `buf` (NUL-terminated); its length, -1 when gone.
ssize_t read_small(const char* path, char* buf, size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    while (static_cast<size_t>(total) + 1 < size) {
        ssize_t n = ::read(fd, buf + total, size - 1 - static_cast<size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    buf[total] = '\0';
    return total;
}

// ---- the exec ----

constexpr int kMaxFds = 16;
constexpr size_t kChildStack = 64 * 1024;

// Everything the child needs, made ready by the parent: between clone and
// exec the child shares our memory, so it only reads this, calls the system
// and writes `err`.
struct ExecPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    ChildGroup group = ChildGroup::own;
    bool pdeath = false;
    pid_t parent = 0;
    int count = 0;
    int src[kMaxFds] = {};  // -1: /dev/null
    int dst[kMaxFds] = {};
    int first_closed = 3;  // every descriptor from here on is closed
    int fd_limit = 1024;   // for kernels without close_range
    int cgroup_procs = -1;  // the child's cgroup.procs, opened for writing; -1: none
    volatile int err = 0;
    volatile int cgroup_err = 0;  // the move into the cgroup failed (not fatal)
};

[[noreturn]] void child_fail(ExecPlan* p) {
    p->err = errno ? errno : EINVAL;
    ::_exit(127);
}

void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Handlers of ours must never run here (the memory is the parent's until
    // exec), and an ignored signal would stay ignored in the program.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
}

void close_from(int first, int limit) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < limit; ++fd) ::close(fd);
}

int child_main(void* arg) {
    auto* p = static_cast<ExecPlan*>(arg);
    default_signals();
    // Into the child's own cgroup before anything runs: whatever it starts,
    // in any group or session, is born there.
    if (p->cgroup_procs >= 0 && ::write(p->cgroup_procs, "0", 1) != 1) p->cgroup_err = errno ? errno : EIO;
    if (p->group == ChildGroup::own) {
        if (::setpgid(0, 0) != 0) child_fail(p);
    } else if (p->group == ChildGroup::session) {
        if (::setsid() < 0) child_fail(p);
    }
    if (p->pdeath) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(p);
        // We may have ended before the signal was armed.
        if (::getppid() != p->parent) ::_exit(127);
    }
    // Sources go above every target first, so no dup2 overwrites a source
    // still to be used.
    int moved[kMaxFds];
    for (int i = 0; i < p->count; ++i) {
        int s = p->src[i];
        if (s < 0) {
            s = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (s < 0) child_fail(p);
        }
        moved[i] = ::fcntl(s, F_DUPFD_CLOEXEC, p->first_closed);
        if (moved[i] < 0) child_fail(p);
        if (p->src[i] < 0) ::close(s);
    }
    for (int i = 0; i < p->count; ++i)
        if (::dup2(moved[i], p->dst[i]) < 0) child_fail(p);
    close_from(p->first_closed, p->fd_limit);
    if (p->cwd && ::chdir(p->cwd) != 0) child_fail(p);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p->path, p->argv, p->envp);
    child_fail(p);
}

// A child made with clone(CLONE_VM | CLONE_VFORK): we wait until it has
// exec'd or failed. The calling thread must have every signal blocked.
pid_t clone_exec(ExecPlan& plan, int& err) {
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        err = errno;
        return -1;
    }
    plan.err = 0;
    pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_err = errno;
    // The child ran on this stack in our memory and left by exec or _exit, so
    // its frames never returned: under AddressSanitizer their redzones stay
    // marked in our shadow and would be blamed on whatever is mapped here next.
    ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
    ::munmap(stack, kChildStack);
    if (pid < 0) {
        err = clone_err;
        return -1;
    }
    if (plan.err != 0) {
        err = plan.err;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

// A child's description turned into plain arrays before anything is started,
// pointing into the description's own strings: no copy of the environment is
// left behind.
struct Prepared {
    std::string name;
    std::string path;
    std::vector<char*> argv, envp;
    ExecPlan plan;
};

void prepare(const ChildSpec& spec, Prepared& out) {
    if (spec.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    out.name = spec.program.empty() ? spec.argv[0] : spec.program;
    if (out.name.find('/') != std::string::npos) {
        out.path = out.name;
    } else {
        auto found = find_on_path(out.name);
        if (!found) throw std::system_error(ENOENT, std::generic_category(), "cannot start " + out.name);
        out.path = *found;
    }
    for (const auto& a : spec.argv) out.argv.push_back(const_cast<char*>(a.c_str()));
    out.argv.push_back(nullptr);
    if (spec.env) {
        for (const auto& e : *spec.env) out.envp.push_back(const_cast<char*>(e.c_str()));
        out.envp.push_back(nullptr);
    }
    ExecPlan& p = out.plan;
    p.path = out.path.c_str();
    p.argv = out.argv.data();
    p.envp = spec.env ? out.envp.data() : environ;
    if (spec.cwd) p.cwd = spec.cwd->c_str();
    p.group = spec.group;
    int highest = 2;
    auto add = [&](int src, int dst) {
        if (p.count >= kMaxFds) throw std::system_error(EMFILE, std::generic_category(), "too many descriptors for a child");
        for (int i = 0; i < p.count; ++i)
            if (p.dst[i] == dst) throw std::system_error(EINVAL, std::generic_category(), "descriptor given twice");
        p.src[p.count] = src;
        p.dst[p.count] = dst;
        ++p.count;
        highest = std::max(highest, dst);
    };
    const ChildStream* streams[3] = {&spec.in, &spec.out, &spec.err};
    for (int k = 0; k < 3; ++k) {
        if (streams[k]->kind == ChildStream::Kind::null) add(-1, k);
        else if (streams[k]->kind == ChildStream::Kind::fd) add(streams[k]->fd, k);
    }
    for (const auto& [ours, theirs] : spec.fds) {
        if (theirs < 3) throw std::system_error(EINVAL, std::generic_category(), "extra descriptors start at 3");
        add(ours, theirs);
    }
    p.first_closed = highest + 1;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        p.fd_limit = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
}


// ---- the process tree of the run ----
//
// Every bound child gets a cgroup of its own under one cgroup of the run,
// where the host lets us make one: a process cannot leave a cgroup by
// starting a session or a group, or by losing its parent, so ending the
// cgroup ends everything the child started. Without one, the fallback is
// what we can see: the child's session, its group and every process that
// descends from it (we are the subreaper, so orphans stay below us).

bool write_text(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string read_text(const std::string& path) {
    char buf[8192];
    ssize_t n = read_small(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The directory of our own cgroup on the unified hierarchy; empty when the
// host has none.
std::string own_cgroup_dir() {
    std::string path;
    // The text is kept in a variable: a view of the temporary would dangle.
    const std::string cgroup = read_text("/proc/self/cgroup");
    for (std::string_view rest = cgroup; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.substr(0, 3) == "0::") path = std::string(line.substr(3));
    }
    if (path.empty() || path[0] != '/') return {};
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return {};
    std::string mount;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        // "id parent dev root mountpoint options ... - fstype source ..."
        const char* dash = std::strstr(line, " - cgroup2 ");
        if (!dash) continue;
        char root[1024], point[1024];
        if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2) continue;
        if (std::strcmp(root, "/") != 0) continue;
        mount = point;
        break;
    }
    std::fclose(f);
    if (mount.empty()) return {};
    if (path == "/") return mount;
    return mount + path;
}

bool cgroup_populated(const std::string& dir) {
    std::string events = read_text(dir + "/cgroup.events");
    if (events.empty()) return false;  // gone
    return events.find("populated 1") != std::string::npos;
}

// The processes of `dir` and of every cgroup below it.
void cgroup_members(const std::string& dir, std::vector<pid_t>& out, int depth = 0) {
    std::string procs = read_text(dir + "/cgroup.procs");
    for (const char* c = procs.c_str(); *c;) {
        char* end = nullptr;
        long v = std::strtol(c, &end, 10);
        if (end == c) break;
        if (v > 0) out.push_back(static_cast<pid_t>(v));
        c = end;
    }
    if (depth > 8) return;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_type == DT_DIR && e->d_name[0] != '.') cgroup_members(dir + "/" + e->d_name, out, depth + 1);
        ::closedir(d);
    }
}

// Kills every process of cgroup `dir` (and below) and waits until it is empty.
void kill_cgroup(const std::string& dir) {
    const bool killed = write_text(dir + "/cgroup.kill", "1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cgroup_populated(dir) && std::chrono::steady_clock::now() < deadline) {
        if (!killed) {
            // Kernels before cgroup.kill: freeze, kill each, thaw.
            write_text(dir + "/cgroup.freeze", "1");
            std::vector<pid_t> members;
            cgroup_members(dir, members);
            for (pid_t pid : members) ::kill(pid, SIGKILL);
            write_text(dir + "/cgroup.freeze", "0");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The fallback: every live process of session or group `pid`, or below it.
std::vector<pid_t> tree_members(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> out;
    std::set<pid_t> in;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (!all_digits(e->d_name)) continue;
            pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            auto st = process_stat(pid);
            if (!st || st->state == 'Z') continue;
            parent[pid] = st->ppid;
            if (pid == root || st->session == root || st->pgrp == root) in.insert(pid);
        }
        ::closedir(d);
    }
    const pid_t self = ::getpid();
    for (const auto& [pid, ppid] : parent) {
        if (pid == self) continue;
        bool below = in.count(pid) > 0;
        for (pid_t up = ppid, steps = 0; !below && up > 1 && steps < 4096; ++steps) {
            if (up == root || in.count(up)) below = true;
            auto it = parent.find(up);
            if (it == parent.end()) break;
            up = it->second;
        }
        if (below) out.push_back(pid);
    }
    return out;
}

void kill_tree(pid_t root) {
    // Stopped first, so none of them starts another while we look.
    std::set<pid_t> stopped;
    for (int pass = 0; pass < 50; ++pass) {
        std::vector<pid_t> found = tree_members(root);
        bool fresh = false;
        for (pid_t pid : found)
            if (stopped.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                fresh = true;
            }
        if (!fresh) break;
    }
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

struct RunTree {
    std::mutex mu;
    bool tried = false;
    std::string dir;  // the run's cgroup; empty: the fallback
    unsigned long next = 0;
    std::map<pid_t, std::pair<unsigned long long, std::string>> leaves;  // child -> (start, its cgroup)
};

RunTree& run_tree() {
    static RunTree* t = new RunTree();  // leaked: children may end during exit
    return *t;
}

// Makes the run's cgroup on first use (under the tree's lock).
const std::string& run_cgroup(RunTree& t) {
    if (t.tried) return t.dir;
    t.tried = true;
    if (const char* off = std::getenv("VXDIAG_NO_CGROUP"); off && *off && std::strcmp(off, "0") != 0) return t.dir;
    std::string base = own_cgroup_dir();
    if (base.empty()) return t.dir;
    std::string dir = base + "/vxdiag-" + std::to_string(::getpid()) + "-" + std::to_string(process_start_time(::getpid()));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return t.dir;
    if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir(dir.c_str());
        return t.dir;
    }
    t.dir = dir;
    guardian::add_path(dir, guardian::PathRemoval::cgroup);
    return t.dir;
}

// Opens a fresh cgroup for the next child: its cgroup.procs, -1 for none.
int open_leaf(std::string& leaf) {
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    const std::string& dir = run_cgroup(t);
    if (dir.empty()) return -1;
    leaf = dir + "/c" + std::to_string(++t.next);
    if (::mkdir(leaf.c_str(), 0755) != 0) return -1;
    int fd = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::rmdir(leaf.c_str());
    return fd;
}

void record_leaf(pid_t pid, const std::string& leaf, bool moved) {
    if (leaf.empty()) return;
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!moved) {
        // The host made the cgroup but would not let us use it: the fallback from now on.
        ::rmdir(leaf.c_str());
        if (!t.dir.empty()) {
            guardian::forget_path(t.dir);
            remove_cgroup_tree(t.dir);
            t.dir.clear();
        }
        return;
    }
    t.leaves[pid] = {process_start_time(pid), leaf};
}

// Cgroups whose processes have all ended are removed as we go.
void prune_leaves() {
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    std::erase_if(t.leaves, [](const auto& e) {
        if (process_start_time(e.first) == e.second.first) return false;  // its leader lives (or is unreaped)
        if (cgroup_populated(e.second.second)) return false;
        ::rmdir(e.second.second.c_str());
        return true;
    });
}

// ---- the spawning thread ----

std::atomic<bool> g_subreaper_wanted{false};

struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>*> queue;
    pid_t owner = 0;
    bool thread_ok = false;
    // Only the spawning thread touches what follows.
    bool subreaper = false;
    std::map<pid_t, unsigned long long> spawned;              // our children, by start time
    std::set<std::pair<pid_t, unsigned long long>> adopted;  // orphans seen and watched
    std::set<pid_t> detached_sessions;                       // what is not ours to end
};

std::mutex& spawner_lock() {
    static ForkSafeMutex* m = new ForkSafeMutex();
    return *m;
}
Spawner* g_spawner = nullptr;  // leaked: its thread waits on it until the process ends

void reap_adopted(Spawner& s);

void spawner_loop(Spawner* s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        if (s->queue.empty()) {
            if (s->subreaper) {
                // Orphans that became ours are looked at every second.
                if (!s->cv.wait_for(lock, std::chrono::seconds(1), [s] { return !s->queue.empty(); })) {
                    lock.unlock();
                    try {
                        reap_adopted(*s);
                        prune_leaves();
                    } catch (...) {
                    }
                    lock.lock();
                }
                continue;
            }
            s->cv.wait(lock, [s] { return !s->queue.empty(); });
        }
        std::function<void()>* job = s->queue.front();
        s->queue.pop_front();
        lock.unlock();
        (*job)();
        lock.lock();
    }
}

Spawner& spawner() {
    std::lock_guard<std::mutex> guard(spawner_lock());
    const pid_t self = current_pid();
    if (g_spawner && g_spawner->owner == self) return *g_spawner;
    // First use, or a copy of a parent made by fork(): its thread is not ours.
    auto* s = new Spawner();
    s->owner = self;
    if (g_subreaper_wanted.load() && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) s->subreaper = true;
    // The thread is made with every signal blocked, and keeps them blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(spawner_loop, s).detach();
        s->thread_ok = true;
    } catch (const std::system_error&) {
        s->thread_ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_spawner = s;
    return *s;
}

// Runs `work` on the spawning thread (or, when it could not be made, here
// with every signal blocked) and waits for it.
void on_spawner(Spawner& s, const std::function<void()>& work) {
    if (!s.thread_ok) {
        struct Blocked {
            sigset_t old;
            Blocked() {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_SETMASK, &all, &old);
            }
            ~Blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
        } blocked;
        work();
        return;
    }
    bool done = false;
    std::exception_ptr failure;
    std::function<void()> job = [&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();  // the caller's, not the thread's
        }
        std::lock_guard<std::mutex> lock(s.mu);
        done = true;
        s.cv.notify_all();
    };
    std::unique_lock<std::mutex> lock(s.mu);
    s.queue.push_back(&job);
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return done; });
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

// On the spawning thread, right after a start.
void started(Spawner& s, pid_t pid, ChildGroup group, ChildLifetime lifetime) {
    const unsigned long long start = process_start_time(pid);
    if (s.subreaper) {
        s.spawned[pid] = start;
        if (lifetime == ChildLifetime::detached && group == ChildGroup::session) s.detached_sessions.insert(pid);
    }
    if (lifetime != ChildLifetime::bound) return;
    switch (group) {
        case ChildGroup::own: guardian::watch(guardian::Target::group, pid, start); break;
        case ChildGroup::session: guardian::watch(guardian::Target::session, pid, start); break;
        case ChildGroup::ours: guardian::watch(guardian::Target::process, pid, start); break;
    }
}

std::vector<pid_t> our_children() {
    std::vector<pid_t> out;
    char path[320];
    char buf[8192];
    bool listed = false;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (!all_digits(e->d_name)) continue;
            std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
            if (read_small(path, buf, sizeof buf) < 0) continue;
            listed = true;
            for (char* c = buf; *c;) {
                char* end = nullptr;
                long v = std::strtol(c, &end, 10);
                if (end == c) break;
                out.push_back(static_cast<pid_t>(v));
                c = end;
            }
        }
        ::closedir(d);
    }
    if (listed) return out;
    // Kernels without the children lists: every process whose parent we are.
    const pid_t self = ::getpid();
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (!all_digits(e->d_name)) continue;
            pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            auto st = process_stat(pid);
            if (st && st->ppid == self) out.push_back(pid);
        }
        ::closedir(d);
    }
    return out;
}

// Orphans of our descendants are our children now (we are their
// subreaper): reap the ended ones, and have the guardian end the others
// with us, unless they belong to a child that outlives us by design.
void reap_adopted(Spawner& s) {
    const pid_t own_group = ::getpgrp();
    const pid_t own_session = ::getsid(0);
    std::set<std::pair<pid_t, unsigned long long>> seen;
    for (pid_t pid : our_children()) {
        auto st = process_stat(pid);
        if (!st) continue;
        auto ours = s.spawned.find(pid);
        if (ours != s.spawned.end() && ours->second == st->start) continue;
        if (st->state == 'Z') {
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
            continue;
        }
        std::pair<pid_t, unsigned long long> key{pid, st->start};
        seen.insert(key);
        if (s.adopted.count(key) || s.detached_sessions.count(st->session)) continue;
        if (st->session > 0 && st->session != own_session)
            guardian::watch(guardian::Target::session, st->session, process_start_time(st->session));
        if (st->pgrp > 0 && st->pgrp != own_group)
            guardian::watch(guardian::Target::group, st->pgrp, process_start_time(st->pgrp));
        guardian::watch(guardian::Target::process, pid, st->start);
    }
    s.adopted = std::move(seen);
    std::erase_if(s.spawned, [](const auto& e) { return process_start_time(e.first) != e.second; });
    std::erase_if(s.detached_sessions, [](pid_t sid) { return ::kill(-sid, 0) != 0 && errno == ESRCH; });
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char buf[1024];
    if (read_small(path, buf, sizeof buf) <= 0) return std::nullopt;
    // The name may hold anything, ")" included: the fields follow the last one.
    char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ') return std::nullopt;
    ProcessStat st;
    char* c = close + 2;
    st.state = *c;
    // Fields 4 (ppid), 5 (pgrp), 6 (session) ... 22 (start time).
    int field = 3;
    while (*c && field < 22) {
        while (*c && *c != ' ') ++c;
        while (*c == ' ') ++c;
        ++field;
        if (field == 4) st.ppid = static_cast<pid_t>(std::atol(c));
        else if (field == 5) st.pgrp = static_cast<pid_t>(std::atol(c));
        else if (field == 6) st.session = static_cast<pid_t>(std::atol(c));
        else if (field == 22) st.start = std::strtoull(c, nullptr, 10);
    }
    if (field != 22) return std::nullopt;
    return st;
}

unsigned long long process_start_time(pid_t pid) {
    auto st = process_stat(pid);
    return st ? st->start : 0;
}

void signal_session(pid_t sid, int sig) {
    if (sid <= 0) return;
    ::kill(-sid, sig);
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        auto st = process_stat(pid);
        if (st && st->session == sid && st->state != 'Z') ::kill(pid, sig);
    }
    ::closedir(d);
}

void enable_child_subreaper() { g_subreaper_wanted.store(true); }

void end_child_tree(pid_t pid) noexcept try {
    if (pid <= 0) return;
    std::string leaf;
    {
        RunTree& t = run_tree();
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.leaves.find(pid);
        if (it != t.leaves.end()) {
            leaf = it->second.second;
            t.leaves.erase(it);
        }
    }
    if (!leaf.empty()) {
        kill_cgroup(leaf);
        ::rmdir(leaf.c_str());
        return;
    }
    // Without a cgroup the id must still name our child (live or unreaped).
    auto st = process_stat(pid);
    if (!st || st->ppid != ::getpid()) return;
    kill_tree(pid);
} catch (...) {
}

std::string child_tree_mode() {
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    const std::string& dir = run_cgroup(t);
    return dir.empty() ? "subreaper" : "cgroup " + dir;
}

void look_for_orphans() {
    Spawner& s = spawner();
    on_spawner(s, [&] {
        if (s.subreaper) reap_adopted(s);
    });
}

pid_t spawn_child(const ChildSpec& spec) {
    Prepared prep;
    prepare(spec, prep);
    const bool bound = spec.lifetime == ChildLifetime::bound;
    if (bound) guardian::ensure();
    std::string leaf;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } procs{bound ? open_leaf(leaf) : -1};
    prep.plan.cgroup_procs = procs.fd;
    Spawner& s = spawner();
    pid_t pid = -1;
    int err = 0;
    on_spawner(s, [&] {
        prep.plan.pdeath = bound;
        prep.plan.parent = ::getpid();
        pid = clone_exec(prep.plan, err);
        if (pid > 0) started(s, pid, spec.group, spec.lifetime);
    });
    if (procs.fd >= 0) {
        if (pid > 0) record_leaf(pid, leaf, prep.plan.cgroup_err == 0);
        else ::rmdir(leaf.c_str());
    }
    if (pid < 0) throw std::system_error(err, std::generic_category(), "cannot start " + prep.name);
    return pid;
}

pid_t fork_child(const std::function<int()>& body) {
    guardian::ensure();
    std::string leaf;
    const int procs = open_leaf(leaf);
    bool moved = true;
    Spawner& s = spawner();
    pid_t pid = -1;
    int err = 0;
    const pid_t parent = ::getpid();
    on_spawner(s, [&] {
        pid = ::fork();
        if (pid == 0) {
            // What the parent registered (groups to end, its guardian, its
            // spawning thread) is not this process's.
            if (procs >= 0) {
                [[maybe_unused]] auto w = ::write(procs, "0", 1);
            }
            reset_signals_after_fork();
            guardian::forget_after_fork();
            ::setpgid(0, 0);
            default_signals();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int code = 2;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
        if (pid < 0) {
            err = errno;
            return;
        }
        // Also here, so the group exists before anyone signals it.
        ::setpgid(pid, pid);
        started(s, pid, ChildGroup::own, ChildLifetime::bound);
    });
    if (procs >= 0) {
        ::close(procs);
        if (pid > 0) record_leaf(pid, leaf, moved);
        else ::rmdir(leaf.c_str());
    }
    if (pid < 0) throw std::system_error(err, std::generic_category(), "fork");
    return pid;
}

namespace {

void remove_cgroup_below(const std::string& dir, int depth) {
    if (depth <= 8) {
        if (DIR* d = ::opendir(dir.c_str())) {
            std::vector<std::string> subs;
            while (dirent* e = ::readdir(d))
                if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.emplace_back(e->d_name);
            ::closedir(d);
            for (const auto& sub : subs) remove_cgroup_below(dir + "/" + sub, depth + 1);
        }
    }
    ::rmdir(dir.c_str());
}

}  // namespace

void remove_cgroup_tree(const std::string& dir) noexcept {
    try {
        remove_cgroup_below(dir, 0);
    } catch (...) {
        // Out of memory while listing: what is left goes with the run's cgroup.
    }
}

}  // namespace vxdiag
