#include "common/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sanitizer/asan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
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
#include <string_view>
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

std::atomic<unsigned long long> g_proc_opens{0};
std::atomic<unsigned long long> g_table_reads{0};

int open_counted(const char* path, int flags) {
    if (std::strncmp(path, "/proc/", 6) == 0) g_proc_opens.fetch_add(1, std::memory_order_relaxed);
    return ::open(path, flags);
}

// Reads a small /proc file into `buf` (NUL-terminated); its length, -1 when gone.
ssize_t read_small(const char* path, char* buf, size_t size) {
    int fd = open_counted(path, O_RDONLY | O_CLOEXEC);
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
    // Without a cgroup: the child is the subreaper of what it starts, so
    // that its tree stays below it while it runs.
    bool subreaper = false;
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
    // Kept across exec, not passed to the child's own children.
    if (p->subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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

// ---- the run's mark ----

// Nested runs are few; a longer list is not ours.
constexpr int kMaxMarks = 32;

bool well_formed_mark(std::string_view item) {
    const size_t dot = item.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == item.size() || item.size() > 41) return false;
    for (size_t i = 0; i < item.size(); ++i)
        if (i != dot && (item[i] < '0' || item[i] > '9')) return false;
    return true;
}

// Calls `each` with every item of a fence variable's text.
template <class Fn>
void for_each_mark(std::string_view value, Fn each) {
    while (!value.empty()) {
        const size_t colon = value.find(':');
        each(value.substr(0, colon));
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
}

// The marks a bound child carries: those we were started with (the
// well-formed ones), then ours. Made once per process.
struct Marks {
    ForkSafeMutex mu;
    pid_t owner = 0;
    std::string own, for_children;
};

Marks& marks() {
    static Marks* m = new Marks();  // leaked: children may start during exit
    std::lock_guard<std::mutex> lock(m->mu);
    const pid_t self = current_pid();
    if (m->owner == self) return *m;
    m->own = std::to_string(self) + "." + std::to_string(process_start_time(self));
    m->for_children.clear();
    int kept = 0;
    if (const char* v = std::getenv(kFenceVariable))
        for_each_mark(v, [&](std::string_view item) {
            if (kept >= kMaxMarks - 1 || !well_formed_mark(item) || item == m->own) return;
            m->for_children.append(item).push_back(':');
            ++kept;
        });
    m->for_children += m->own;
    m->owner = self;
    return *m;
}

std::string marks_for_children() {
    Marks& m = marks();
    std::lock_guard<std::mutex> lock(m.mu);
    return m.for_children;
}

// A child's description turned into plain arrays before anything is started,
// pointing into the description's own strings: no copy of the environment is
// left behind.
struct Prepared {
    std::string name;
    std::string path;
    std::string fence;  // the run's marks, as the child's variable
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
    // The run's marks replace whatever the description or our environment
    // says of them.
    const std::string prefix = std::string(kFenceVariable) + "=";
    auto add_env = [&](const char* e) {
        if (std::strncmp(e, prefix.c_str(), prefix.size()) != 0) out.envp.push_back(const_cast<char*>(e));
    };
    if (spec.env) {
        for (const auto& e : *spec.env) add_env(e.c_str());
    } else {
        for (char** e = environ; e && *e; ++e) add_env(*e);
    }
    if (spec.lifetime == ChildLifetime::bound) {
        out.fence = prefix + marks_for_children();
        out.envp.push_back(out.fence.data());
    }
    out.envp.push_back(nullptr);
    ExecPlan& p = out.plan;
    p.path = out.path.c_str();
    p.argv = out.argv.data();
    p.envp = out.envp.data();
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
// cgroup ends everything the child started, without reading the process
// table. Without one (the fallback), a bound child is the subreaper of what
// it starts, so its tree stays below it while it runs; what it leaves when
// it ends is re-parented to us. The spawning thread watches each such child
// for its end (a pidfd) and, from one look at the process table, records
// what became ours at that moment as the child's leftovers: they are told
// to the guardian, ended with the child, and what they leave in turn is
// theirs too.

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

// ---- the process table, for the fallback ----

using Table = std::map<pid_t, ProcessStat>;

// Every process of the host, from one look at /proc.
Table read_table() {
    Table t;
    g_proc_opens.fetch_add(1, std::memory_order_relaxed);
    g_table_reads.fetch_add(1, std::memory_order_relaxed);
    DIR* d = ::opendir("/proc");
    if (!d) return t;
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const auto pid = static_cast<pid_t>(std::atol(e->d_name));
        if (auto st = process_stat(pid)) t.emplace(pid, *st);
    }
    ::closedir(d);
    return t;
}

// The live processes of `t` that are `roots` or below one of them by parent
// links; never this process.
std::vector<pid_t> below(const Table& t, const std::set<pid_t>& roots) {
    std::map<pid_t, std::vector<pid_t>> kids;
    for (const auto& [pid, st] : t) kids[st.ppid].push_back(pid);
    const pid_t self = ::getpid();
    std::vector<pid_t> out;
    std::vector<pid_t> todo(roots.begin(), roots.end());
    std::set<pid_t> seen;
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (p <= 1 || p == self || !seen.insert(p).second) continue;
        auto it = t.find(p);
        if (it != t.end() && it->second.state != 'Z') out.push_back(p);
        if (auto k = kids.find(p); k != kids.end()) todo.insert(todo.end(), k->second.begin(), k->second.end());
    }
    return out;
}

// Sends `sig` to each of `victims` as the table saw it (a later holder of
// its id is left alone).
std::vector<std::pair<pid_t, unsigned long long>> signal_each(const Table& t, const std::vector<pid_t>& victims,
                                                               int sig) {
    std::vector<std::pair<pid_t, unsigned long long>> sent;
    for (pid_t v : victims) {
        auto it = t.find(v);
        if (it == t.end()) continue;
        auto now = process_stat(v);
        if (!now || now->start != it->second.start || now->state == 'Z') continue;
        ::kill(v, sig);
        sent.emplace_back(v, it->second.start);
    }
    return sent;
}

// SIGKILL to each, then a moment for them to be gone, so that what they held
// open (a command's output) is closed when this returns.
void kill_and_wait(const Table& t, const std::vector<pid_t>& victims) {
    auto sent = signal_each(t, victims, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int spin = 0; !sent.empty() && std::chrono::steady_clock::now() < deadline; ++spin) {
        std::erase_if(sent, [](const auto& e) {
            auto st = process_stat(e.first);
            return !st || st->start != e.second || st->state == 'Z';
        });
        if (!sent.empty()) std::this_thread::sleep_for(std::chrono::microseconds(spin < 20 ? 200 : 5000));
    }
}

// ---- the run's cgroups ----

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

bool without_cgroup() {
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    return run_cgroup(t).empty();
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

// False when the child could not be moved into its cgroup.
bool record_leaf(pid_t pid, const std::string& leaf, bool moved) {
    if (leaf.empty()) return false;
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
        return false;
    }
    t.leaves[pid] = {process_start_time(pid), leaf};
    return true;
}

std::string leaf_of(pid_t pid, bool take) {
    RunTree& t = run_tree();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.leaves.find(pid);
    if (it == t.leaves.end()) return {};
    std::string leaf = it->second.second;
    if (take) t.leaves.erase(it);
    return leaf;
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

// Children made by fork_caller_reaped (id -> start time): their makers reap
// them, so they are never adopted as orphans nor reaped here.
struct CallersChildren {
    ForkSafeMutex mu;
    std::map<pid_t, unsigned long long> pids;
};
CallersChildren& callers_children() {
    static CallersChildren* c = new CallersChildren();  // leaked: read until the process ends
    return *c;
}
std::atomic<int> g_forks_under_way{0};

// Whether direct child `pid` (of start time `start`, 0: any) is one a caller
// made with fork_caller_reaped. A fork under way may have made it without
// telling yet: it is waited for (a moment; past that, taken as the caller's).
bool callers_child(pid_t pid, unsigned long long start) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_forks_under_way.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    CallersChildren& c = callers_children();
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.pids.find(pid);
    return it != c.pids.end() && (start == 0 || it->second == start);
}

struct Spawned {
    unsigned long long start = 0;
    bool detached = false;
};

// A direct child of ours watched for its end (without a cgroup): one we
// started, or an orphan that became ours.
struct Direct {
    unsigned long long start = 0;
    int pidfd = -1;  // -1: its end is looked for every second
    bool spawned = false;
    bool detached = false;       // it, or what it leaves, is not ours to end
    std::vector<pid_t> owners;   // the fences it belongs to
};

// A bound child without a cgroup, and what it left when it ended.
struct Fence {
    unsigned long long start = 0;
    bool exited = false;
    unsigned long long exit_look = 0;  // the first look at the table after its end
    bool ended = false;                // end_child_tree ran: what comes to it later is ended at once
    std::set<std::pair<pid_t, unsigned long long>> orphans;
};

struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>*> queue;
    pid_t owner = 0;
    bool thread_ok = false;
    int wake = -1;  // eventfd: a job waits
    // Only the spawning thread touches what follows.
    bool subreaper = false;
    bool pidfds = true;  // the kernel has pidfd_open
    std::map<pid_t, Spawned> spawned;    // every child we started, until it is gone
    std::map<pid_t, Direct> direct;
    std::map<pid_t, Fence> fences;
    std::set<pid_t> detached_sessions;   // what is not ours to end
    Table table;                         // the last look at the process table
    unsigned long long looks = 0;
    std::chrono::steady_clock::time_point looked{};
    std::chrono::steady_clock::time_point next_tend{};
    std::chrono::steady_clock::time_point next_deep_look{};
};

std::mutex& spawner_lock() {
    static ForkSafeMutex* m = new ForkSafeMutex();
    return *m;
}
Spawner* g_spawner = nullptr;  // leaked: its thread waits on it until the process ends

void look(Spawner& s) {
    s.table = read_table();
    ++s.looks;
    s.looked = std::chrono::steady_clock::now();
}

int open_pidfd(Spawner& s, pid_t pid) {
    if (!s.pidfds) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL)) s.pidfds = false;
    return fd;
}

// Orphans in the table that became ours and are not known yet: recorded as
// what `owners` left (the children whose end was just seen), or, seen
// without such an end, as the leftovers of the child whose session or group
// they are in; told to the guardian. Those of a child already ended are
// ended at once.
void adopt(Spawner& s, const std::vector<pid_t>& owners, bool detached) {
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const pid_t own_session = ::getsid(0);
    std::set<pid_t> to_end;
    for (const auto& [pid, st] : s.table) {
        if (st.ppid != self) continue;
        if (auto sp = s.spawned.find(pid); sp != s.spawned.end() && sp->second.start == st.start) continue;
        if (auto d = s.direct.find(pid); d != s.direct.end() && d->second.start == st.start) continue;
        if (callers_child(pid, st.start)) continue;
        if (st.state == 'Z') {
            ::waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        Direct d;
        d.start = st.start;
        // What a child left was born after it.
        std::vector<pid_t> plausible;
        for (pid_t o : owners)
            if (auto f = s.fences.find(o); f == s.fences.end() || f->second.start <= st.start) plausible.push_back(o);
        if (s.detached_sessions.count(st.session)) {
            d.detached = true;
        } else if (!plausible.empty()) {
            d.owners = plausible;
        } else if (detached) {
            d.detached = true;
        } else {
            for (pid_t id : {st.session, st.pgrp})
                if (auto f = s.fences.find(id); f != s.fences.end() && d.owners.empty()) d.owners.push_back(id);
        }
        for (pid_t o : d.owners) {
            auto f = s.fences.find(o);
            if (f == s.fences.end() || f->second.ended) to_end.insert(pid);
            else f->second.orphans.emplace(pid, st.start);
        }
        if (!d.detached) {
            if (st.session > 0 && st.session != own_session)
                guardian::watch(guardian::Target::session, st.session, process_start_time(st.session));
            if (st.pgrp > 0 && st.pgrp != own_group)
                guardian::watch(guardian::Target::group, st.pgrp, process_start_time(st.pgrp));
            guardian::watch(guardian::Target::process, pid, st.start);
        }
        if (s.subreaper) d.pidfd = open_pidfd(s, pid);
        if (auto old = s.direct.find(pid); old != s.direct.end() && old->second.pidfd >= 0) ::close(old->second.pidfd);
        s.direct[pid] = std::move(d);
    }
    if (!to_end.empty()) kill_and_wait(s.table, below(s.table, to_end));
}

// The watched children in `ended` have ended: what they left is theirs.
void finish_ended(Spawner& s, const std::vector<pid_t>& ended) {
    if (ended.empty()) return;
    std::vector<pid_t> owners;
    bool detached = false;
    std::vector<pid_t> children;
    for (pid_t pid : ended) {
        auto it = s.direct.find(pid);
        if (it == s.direct.end()) continue;
        Direct d = std::move(it->second);
        s.direct.erase(it);
        if (d.pidfd >= 0) ::close(d.pidfd);
        detached = detached || d.detached;
        for (pid_t o : d.owners)
            if (std::find(owners.begin(), owners.end(), o) == owners.end()) owners.push_back(o);
        if (d.spawned) {
            if (auto f = s.fences.find(pid); f != s.fences.end() && f->second.start == d.start) {
                f->second.exited = true;
                children.push_back(pid);
            }
        } else {
            ::waitpid(pid, nullptr, WNOHANG);  // an orphan: nobody else reaps it
            for (pid_t o : d.owners)
                if (auto f = s.fences.find(o); f != s.fences.end()) f->second.orphans.erase({pid, d.start});
        }
    }
    look(s);
    for (pid_t pid : children)
        if (auto f = s.fences.find(pid); f != s.fences.end() && f->second.exit_look == 0) f->second.exit_look = s.looks;
    adopt(s, owners, detached && owners.empty());
}

// Handles the ends of watched children that have come (their pidfds).
void settle(Spawner& s) {
    std::vector<pollfd> fds;
    std::vector<pid_t> who;
    for (const auto& [pid, d] : s.direct)
        if (d.pidfd >= 0) {
            fds.push_back({d.pidfd, POLLIN, 0});
            who.push_back(pid);
        }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::vector<pid_t> ended;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ended.push_back(who[i]);
    finish_ended(s, ended);
}

// Reaps the zombies that are ours to reap: orphans, and children that
// outlive us by design (nobody waits for them). It stops at the first
// zombie that one of our callers will reap.
void reap_zombies(Spawner& s) {
    for (int i = 0; i < 4096; ++i) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) return;
        const pid_t pid = info.si_pid;
        auto sp = s.spawned.find(pid);
        if (sp != s.spawned.end() && !sp->second.detached) return;
        if (sp == s.spawned.end() && callers_child(pid, 0)) return;
        if (::waitpid(pid, nullptr, WNOHANG) <= 0) return;
        if (sp != s.spawned.end()) s.spawned.erase(sp);
    }
}

// Forgets children that are gone (reaped), and fences whose child is gone
// with nothing it left still running.
void forget_gone(Spawner& s) {
    std::erase_if(s.spawned, [](const auto& e) { return process_start_time(e.first) != e.second.start; });
    std::erase_if(s.detached_sessions, [](pid_t sid) { return ::kill(-sid, 0) != 0 && errno == ESRCH; });
    std::erase_if(s.fences, [&](const auto& e) {
        auto sp = s.spawned.find(e.first);
        return e.second.orphans.empty() && !s.direct.count(e.first) &&
               (sp == s.spawned.end() || sp->second.start != e.second.start);
    });
}

// Every second: ends that no pidfd tells, zombies, and what the leftovers
// that run on leave in turn (no end of ours shows that: it is looked for
// while there are any).
void tend(Spawner& s) {
    std::vector<pid_t> ended;
    for (const auto& [pid, d] : s.direct) {
        if (d.pidfd >= 0) continue;
        auto st = process_stat(pid);
        if (!st || st->start != d.start || st->state == 'Z') ended.push_back(pid);
    }
    finish_ended(s, ended);
    reap_zombies(s);
    const bool leftovers_run =
        std::any_of(s.direct.begin(), s.direct.end(), [](const auto& e) { return !e.second.spawned && !e.second.detached; });
    if (leftovers_run && std::chrono::steady_clock::now() >= s.next_deep_look) {
        // Every few seconds: the whole table is read for it.
        s.next_deep_look = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        look(s);
        adopt(s, {}, false);
    }
    forget_gone(s);
    prune_leaves();
}

// The table to end a fence from: the look made after the child ended, when
// there was one a moment ago, else a new one.
const Table& table_for(Spawner& s, const Fence* f) {
    const bool fresh = f && f->exited && f->exit_look > 0 && s.looks >= f->exit_look &&
                       std::chrono::steady_clock::now() - s.looked < std::chrono::seconds(1);
    if (!fresh) look(s);
    return s.table;
}

// What child `pid`'s tree holds in `t`: the child while it is the one we
// started, what it left, its session and group while their id is not
// another process's, and what descends from all of them.
std::vector<pid_t> fence_members(Spawner& s, pid_t pid, const Table& t) {
    const pid_t self = ::getpid();
    auto f = s.fences.find(pid);
    auto it = t.find(pid);
    unsigned long long start = 0;
    if (f != s.fences.end()) {
        start = f->second.start;
    } else {
        // Not a child of ours without a cgroup: only while it is still our child.
        if (it == t.end() || it->second.ppid != self) return {};
        start = it->second.start;
    }
    const bool same = it != t.end() && it->second.start == start;
    std::set<pid_t> roots;
    if (same) roots.insert(pid);
    if (f != s.fences.end())
        for (const auto& [o, ostart] : f->second.orphans)
            if (auto ot = t.find(o); ot != t.end() && ot->second.start == ostart) roots.insert(o);
    if (same || it == t.end())
        for (const auto& [p, st] : t)
            if (st.state != 'Z' && (st.session == pid || st.pgrp == pid)) roots.insert(p);
    return below(t, roots);
}

void end_fence(Spawner& s, pid_t pid) {
    auto f = s.fences.find(pid);
    // A child of a cgroup whose cgroup was ended already: nothing to look for.
    if (f == s.fences.end() && !without_cgroup()) return;
    const Table& t = table_for(s, f == s.fences.end() ? nullptr : &f->second);
    kill_and_wait(t, fence_members(s, pid, t));
    if (f != s.fences.end()) f->second.ended = true;
}

void spawner_loop(Spawner* s) {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({s->wake, POLLIN, 0});
        for (const auto& [pid, d] : s->direct)
            if (d.pidfd >= 0) fds.push_back({d.pidfd, POLLIN, 0});
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        if (s->subreaper) {
            if (s->next_tend <= now) s->next_tend = now + std::chrono::seconds(1);
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(s->next_tend - now).count() + 1);
        }
        // Without an eventfd the queue is looked at often.
        if (s->wake < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        ::poll(fds.data(), fds.size(), timeout);
        if (s->wake >= 0) {
            uint64_t n;
            [[maybe_unused]] auto r = ::read(s->wake, &n, sizeof n);
        }
        try {
            settle(*s);
            if (s->subreaper && std::chrono::steady_clock::now() >= s->next_tend) {
                s->next_tend = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                tend(*s);
            }
        } catch (...) {
            // Out of memory while looking: the next round tries again.
        }
        for (;;) {
            std::function<void()>* job = nullptr;
            {
                std::lock_guard<std::mutex> lock(s->mu);
                if (s->queue.empty()) break;
                job = s->queue.front();
                s->queue.pop_front();
            }
            (*job)();
        }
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
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
// with every signal blocked) and waits for it. Whatever ended meanwhile is
// handled first, so `work` sees it.
void on_spawner(Spawner& s, const std::function<void()>& work) {
    if (!s.thread_ok) {
        static std::mutex inline_mu;
        std::lock_guard<std::mutex> one(inline_mu);
        struct Blocked {
            sigset_t old;
            Blocked() {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_SETMASK, &all, &old);
            }
            ~Blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
        } blocked;
        settle(s);
        work();
        return;
    }
    bool done = false;
    std::exception_ptr failure;
    std::function<void()> job = [&] {
        try {
            settle(s);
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
    if (s.wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(s.wake, &one, sizeof one);
    }
    s.cv.wait(lock, [&] { return done; });
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

// On the spawning thread, right after a start. `fenced`: bound, without a
// cgroup; `in_cgroup`: in a cgroup of the run (the guardian ends the run's
// cgroup, not the child by its ids).
void started(Spawner& s, pid_t pid, ChildGroup group, ChildLifetime lifetime, bool fenced, bool in_cgroup) {
    const unsigned long long start = process_start_time(pid);
    const bool detached = lifetime == ChildLifetime::detached;
    // Without the subreaper's round every second, what is gone is forgotten
    // here, now and then.
    if (!s.subreaper && s.spawned.size() >= 64 && (s.spawned.size() & 63) == 0) forget_gone(s);
    s.spawned[pid] = {start, detached};
    if (detached && group == ChildGroup::session) s.detached_sessions.insert(pid);
    if (fenced) s.fences[pid] = Fence{start};
    if (s.subreaper && (fenced || (detached && without_cgroup()))) {
        Direct d;
        d.start = start;
        d.spawned = true;
        d.detached = detached;
        if (fenced) d.owners = {pid};
        d.pidfd = open_pidfd(s, pid);
        if (auto old = s.direct.find(pid); old != s.direct.end() && old->second.pidfd >= 0) ::close(old->second.pidfd);
        s.direct[pid] = std::move(d);
    }
    if (detached || in_cgroup) return;
    switch (group) {
        case ChildGroup::own: guardian::watch(guardian::Target::group, pid, start); break;
        case ChildGroup::session: guardian::watch(guardian::Target::session, pid, start); break;
        case ChildGroup::ours: guardian::watch(guardian::Target::process, pid, start); break;
    }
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

unsigned long long proc_files_opened() { return g_proc_opens.load(); }

unsigned long long proc_table_reads() { return g_table_reads.load(); }

void enable_child_subreaper() { g_subreaper_wanted.store(true); }

pid_t fork_caller_reaped() {
    g_forks_under_way.fetch_add(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_forks_under_way.store(0);  // the parent's forks are not this copy's
        return 0;
    }
    if (pid > 0) {
        const unsigned long long start = process_start_time(pid);
        CallersChildren& c = callers_children();
        std::lock_guard<std::mutex> lock(c.mu);
        // Those reaped are forgotten now and then.
        if (c.pids.size() >= 64 && (c.pids.size() & 63) == 0)
            std::erase_if(c.pids, [](const auto& e) { return process_start_time(e.first) != e.second; });
        c.pids[pid] = start;
    }
    g_forks_under_way.fetch_sub(1);
    return pid;
}

void end_child_tree(pid_t pid) noexcept try {
    if (pid <= 0) return;
    if (std::string leaf = leaf_of(pid, true); !leaf.empty()) {
        kill_cgroup(leaf);
        ::rmdir(leaf.c_str());
        return;
    }
    Spawner& s = spawner();
    on_spawner(s, [&] { end_fence(s, pid); });
} catch (...) {
}

void signal_child_tree(pid_t pid, int sig) noexcept try {
    if (pid <= 0) return;
    if (std::string leaf = leaf_of(pid, false); !leaf.empty()) {
        std::vector<pid_t> members;
        cgroup_members(leaf, members);
        for (pid_t m : members) ::kill(m, sig);
        return;
    }
    Spawner& s = spawner();
    on_spawner(s, [&] {
        if (!s.fences.count(pid) && !without_cgroup()) return;
        look(s);
        signal_each(s.table, fence_members(s, pid, s.table), sig);
    });
} catch (...) {
}

std::string fence_mark() {
    Marks& m = marks();
    std::lock_guard<std::mutex> lock(m.mu);
    return m.own;
}

bool fence_value_holds(const std::string& value, const std::string& mark) {
    bool held = false;
    for_each_mark(value, [&](std::string_view item) { held = held || item == mark; });
    return held;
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
        if (!s.subreaper) return;
        if (without_cgroup()) {
            look(s);
            adopt(s, {}, false);
        }
        reap_zombies(s);
    });
}

pid_t spawn_child(const ChildSpec& spec) {
    Prepared prep;
    prepare(spec, prep);
    const bool bound = spec.lifetime == ChildLifetime::bound;
    const bool guarded = bound && guardian::ensure();
    std::string leaf;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } procs{bound ? open_leaf(leaf) : -1};
    prep.plan.cgroup_procs = procs.fd;
    const bool fenced = bound && procs.fd < 0;
    Spawner& s = spawner();
    pid_t pid = -1;
    int err = 0;
    on_spawner(s, [&] {
        // Without a cgroup the guardian must find the child's tree whole
        // when we end: the kernel's SIGTERM would end the child first and
        // lose what it started to the system's first process.
        prep.plan.pdeath = bound && (!fenced || !guarded);
        prep.plan.subreaper = fenced;
        prep.plan.parent = ::getpid();
        pid = clone_exec(prep.plan, err);
        if (pid > 0) started(s, pid, spec.group, spec.lifetime, fenced, procs.fd >= 0);
    });
    if (procs.fd >= 0) {
        if (pid > 0 && !record_leaf(pid, leaf, prep.plan.cgroup_err == 0)) {
            // Left outside its cgroup: the guardian ends it by its ids.
            const unsigned long long start = process_start_time(pid);
            if (spec.group == ChildGroup::own) guardian::watch(guardian::Target::group, pid, start);
            else if (spec.group == ChildGroup::session) guardian::watch(guardian::Target::session, pid, start);
            else guardian::watch(guardian::Target::process, pid, start);
        } else if (pid <= 0) {
            ::rmdir(leaf.c_str());
        }
    }
    if (pid < 0) throw std::system_error(err, std::generic_category(), "cannot start " + prep.name);
    return pid;
}

pid_t fork_child(const std::function<int()>& body) {
    const std::string fence = marks_for_children();
    const bool guarded = guardian::ensure();
    std::string leaf;
    const int procs = open_leaf(leaf);
    const bool fenced = procs < 0;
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
            // What the copy starts carries our marks, as a spawned child's would.
            ::setenv(kFenceVariable, fence.c_str(), 1);
            ::setpgid(0, 0);
            default_signals();
            if (fenced) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            if (!fenced || !guarded) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
        started(s, pid, ChildGroup::own, ChildLifetime::bound, fenced, procs >= 0);
    });
    if (procs >= 0) {
        ::close(procs);
        if (pid > 0) record_leaf(pid, leaf, true);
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
