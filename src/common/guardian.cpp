#include "common/guardian.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "common/io/fork_safe.hpp"

namespace vxdiag::guardian {

namespace {

// How the guardian knows itself: its name and a variable of its own, both
// set only by ensure().
constexpr const char* kRole = "vxdiag-guardian";
constexpr const char* kRoleVariable = "VXDIAG_GUARDIAN=";
constexpr int kFd = 3;
constexpr size_t kMaxRecord = 4096;

// ---- the program's side ----

struct Client {
    pid_t owner = 0;
    std::mutex start_mu;  // one start at a time
    std::mutex send_mu;   // the socket and what waits for it
    int fd = -1;
    bool failed = false;
    // The private paths of the run, told to every guardian we start (a
    // first one, or a new one after one was killed).
    std::map<std::string, char> paths;
    // The terminal to restore: our copy of it and its record; -1: none.
    int tty = -1;
    std::string tty_record;
};

std::mutex& client_lock() {
    static ForkSafeMutex* m = new ForkSafeMutex();
    return *m;
}
Client* g_client = nullptr;  // leaked, like the spawning thread's state

Client& client() {
    std::lock_guard<std::mutex> guard(client_lock());
    const pid_t self = current_pid();
    if (g_client && g_client->owner == self) return *g_client;
    // A copy made by fork(): the parent's guardian is the parent's.
    if (g_client && g_client->fd >= 0) ::close(g_client->fd);
    g_client = new Client();
    g_client->owner = self;
    return *g_client;
}

// One record, whole or not at all; false when it could not go. A guardian
// that is gone (killed on its own) is forgotten: the next child starts
// another.
bool send_record(Client& c, const std::string& record) {
    for (int attempt = 0; attempt < 3;) {
        ssize_t n = ::send(c.fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(record.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        ++attempt;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // It reads as fast as we write; a full socket is a passing moment.
            pollfd p{c.fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        ::close(c.fd);
        c.fd = -1;
        return false;
    }
    return false;
}

// A record with a descriptor along (SCM_RIGHTS).
bool send_with_fd(Client& c, const std::string& record, int fd) {
    msghdr msg{};
    iovec iov{const_cast<char*>(record.data()), record.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    for (int attempt = 0; attempt < 50; ++attempt) {
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(record.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{c.fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        break;
    }
    return false;
}

std::string path_record(char op, char how, const std::string& path) {
    std::string r(1, op);
    if (how) r.push_back(how);
    r += path;
    return r;
}

// ---- the guardian's side ----

struct Proc {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    pid_t session;
    unsigned long long start;
};

std::vector<Proc> live_processes() {
    std::vector<Proc> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || v <= 0 || v == self) continue;
        auto st = process_stat(static_cast<pid_t>(v));
        if (!st || st->state == 'Z') continue;
        out.push_back({static_cast<pid_t>(v), st->ppid, st->pgrp, st->session, st->start});
    }
    ::closedir(d);
    return out;
}

using Key = std::pair<char, pid_t>;

// What the guardian knows of its run beyond the targets.
struct Run {
    std::string mark;             // the program's mark (kFenceVariable)
    bool outside_cgroup = false;  // a target was told: some child is held without a cgroup
};
// Made on first use: the guardian runs from a constructor, before globals are.
Run& run_state() {
    static Run r;
    return r;
}

// Whether process `pid` carries `mark` in its environment's fence variable,
// read as a stream: only that variable's value is kept.
bool carries_mark(pid_t pid, const std::string& mark) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // gone, or not ours to read
    const std::string prefix = std::string(kFenceVariable) + "=";
    constexpr size_t kValueCap = 4096;  // far above any list of ours
    size_t matched = 0;  // bytes of the entry that matched `prefix`, npos: another variable
    std::string value;
    bool found = false;
    auto entry_end = [&] {
        if (matched == prefix.size() && value.size() <= kValueCap) found = found || fence_value_holds(value, mark);
        matched = 0;
        value.clear();
    };
    char buf[8192];
    while (!found) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            const char c = buf[i];
            if (c == '\0') {
                entry_end();
            } else if (matched == std::string::npos) {
            } else if (matched < prefix.size()) {
                matched = c == prefix[matched] ? matched + 1 : std::string::npos;
            } else if (value.size() <= kValueCap) {
                value.push_back(c);
            }
        }
    }
    if (!found) entry_end();
    ::close(fd);
    return found;
}

// Still the target we were told of: for a process, the same process; for a
// group or session, its leader if it lives, else what is left of it.
bool same_target(const Key& k, unsigned long long start) {
    auto st = process_stat(k.second);
    if (k.first == static_cast<char>(Target::process)) return st && start != 0 && st->start == start;
    if (st) return start != 0 && st->start == start;
    return true;
}

bool member(const Key& k, unsigned long long start, const Proc& p) {
    switch (static_cast<Target>(k.first)) {
        case Target::group: return p.pgrp == k.second;
        case Target::session: return p.session == k.second;
        case Target::process: return p.pid == k.second && p.start == start;
    }
    return false;
}

using Seen = std::map<pid_t, unsigned long long>;

// The processes of the valid targets that still run, of those seen before
// (`seen`: one whose parent ended meanwhile is no longer below a target)
// and, with a `mark`, those carrying it (one whose parent ended before we
// looked), with what descends from them.
std::vector<Proc> victims(const std::map<Key, unsigned long long>& targets, const Seen& seen = {},
                          const std::string& mark = {}) {
    std::vector<Proc> out;
    std::vector<std::pair<Key, unsigned long long>> valid;
    for (const auto& [k, start] : targets)
        if (same_target(k, start)) valid.emplace_back(k, start);
    if (valid.empty() && seen.empty() && mark.empty()) return out;
    const std::vector<Proc> procs = live_processes();
    std::map<pid_t, const Proc*> by_pid;
    for (const Proc& p : procs) by_pid[p.pid] = &p;
    // pid -> whether it is a target's member or below one.
    std::map<pid_t, bool> in;
    for (const Proc& p : procs) {
        bool m = false;
        if (auto was = seen.find(p.pid); was != seen.end() && was->second == p.start) m = true;
        for (const auto& [k, start] : valid)
            if (!m && member(k, start, p)) {
                m = true;
                break;
            }
        if (!m && !mark.empty()) m = carries_mark(p.pid, mark);
        if (m) in[p.pid] = true;
    }
    // What descends from them too, in whatever group or session it made:
    // once they end, it would be lost to the system's first process.
    for (const Proc& p : procs) {
        std::vector<pid_t> path{p.pid};
        bool below = false;
        for (pid_t up = p.ppid;;) {
            auto known = in.find(path.back());
            if (known != in.end()) {
                below = known->second;
                break;
            }
            auto it = up > 1 && path.size() < 4096 ? by_pid.find(up) : by_pid.end();
            if (it == by_pid.end()) break;
            path.push_back(up);
            up = it->second->ppid;
        }
        for (pid_t q : path) in.emplace(q, below);
        if (below) out.push_back(p);
    }
    return out;
}

void signal_all(const std::vector<Proc>& procs, int sig) {
    for (const Proc& p : procs) {
        // Only the process we saw: an id freed meanwhile may be another's.
        if (process_start_time(p.pid) == p.start) ::kill(p.pid, sig);
    }
}

// Targets that have ended are forgotten (their ids may be used again).
void prune(std::map<Key, unsigned long long>& targets) {
    bool scan = false;
    for (auto it = targets.begin(); it != targets.end();) {
        const Key& k = it->first;
        auto st = process_stat(k.second);
        bool gone;
        if (k.first == static_cast<char>(Target::process)) {
            gone = !st || st->start != it->second;
        } else if (st && it->second != 0 && st->start != it->second) {
            gone = true;  // the id is another process's: ours ended
        } else if (st && it->second == 0) {
            gone = true;  // told after its leader ended, and the id is taken again
        } else {
            gone = ::kill(-k.second, 0) != 0 && errno == ESRCH;
            if (gone && k.first == static_cast<char>(Target::session)) {
                scan = true;  // other groups of the session may live on
                gone = false;
            }
        }
        it = gone ? targets.erase(it) : std::next(it);
    }
    if (!scan) return;
    std::vector<Proc> procs = live_processes();
    std::erase_if(targets, [&](const auto& e) {
        if (e.first.first != static_cast<char>(Target::session) || ::kill(-e.first.second, 0) == 0) return false;
        return std::none_of(procs.begin(), procs.end(), [&](const Proc& p) { return p.session == e.first.second; });
    });
}

// Removes a directory tree without following links.
void remove_tree_at(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        for (const auto& n : names) {
            struct stat st {};
            if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                remove_tree_at(fd, n.c_str());
            else
                ::unlinkat(fd, n.c_str(), 0);
        }
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// ---- cgroups of the run ----

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() > (1u << 20)) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool cgroup_populated(const std::string& dir) {
    return read_file(dir + "/cgroup.events").find("populated 1") != std::string::npos;
}

// `spared`: processes signalled already (a second SIGTERM is our programs'
// request to stop at once, skipping their own clean-up).
void signal_cgroup(const std::string& dir, int sig, const std::vector<Proc>& spared = {}, int depth = 0) {
    std::string procs = read_file(dir + "/cgroup.procs");
    for (const char* c = procs.c_str(); *c;) {
        char* end = nullptr;
        long v = std::strtol(c, &end, 10);
        if (end == c) break;
        const auto pid = static_cast<pid_t>(v);
        if (v > 0 && std::none_of(spared.begin(), spared.end(), [&](const Proc& p) { return p.pid == pid; }))
            ::kill(pid, sig);
        c = end;
    }
    if (depth > 8) return;
    if (DIR* d = ::opendir(dir.c_str())) {
        std::vector<std::string> subs;
        while (dirent* e = ::readdir(d))
            if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& sub : subs) signal_cgroup(dir + "/" + sub, sig, spared, depth + 1);
    }
}

void kill_cgroup(const std::string& dir) {
    int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] auto w = ::write(fd, "1", 1);
        ::close(fd);
    }
    for (int i = 0; i < 200 && cgroup_populated(dir); ++i) {
        signal_cgroup(dir, SIGKILL);
        ::usleep(10000);
    }
}

void remove_path(const std::string& path, char how) {
    switch (static_cast<PathRemoval>(how)) {
        case PathRemoval::tree: remove_tree_at(AT_FDCWD, path.c_str()); break;
        case PathRemoval::if_empty: ::rmdir(path.c_str()); break;
        case PathRemoval::file: ::unlink(path.c_str()); break;
        case PathRemoval::cgroup: vxdiag::remove_cgroup_tree(path); break;
    }
}

// The terminal of the program, while it has its modes on.
struct Tty {
    int fd = -1;
    termios cooked{};
    std::string undo;
};
Tty g_tty;

void restore_tty() {
    if (g_tty.fd < 0) return;
    const char* p = g_tty.undo.data();
    size_t n = g_tty.undo.size();
    for (int spins = 0; n > 0 && spins < 100; ++spins) {
        ssize_t w = ::write(g_tty.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            ::usleep(1000);
            continue;
        }
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
    ::tcsetattr(g_tty.fd, TCSANOW, &g_tty.cooked);
    ::close(g_tty.fd);
    g_tty.fd = -1;
}

void finish(const std::map<Key, unsigned long long>& targets, const std::map<std::string, char>& paths) {
    // The user gets the terminal back before anything else.
    restore_tty();
    std::vector<std::string> cgroups;
    for (const auto& [path, how] : paths)
        if (how == static_cast<char>(PathRemoval::cgroup) && cgroup_populated(path)) cgroups.push_back(path);
    auto cgroups_live = [&] {
        return std::any_of(cgroups.begin(), cgroups.end(), [](const std::string& d) { return cgroup_populated(d); });
    };
    // Without a cgroup a child may have ended on its own since the program
    // did (a server at its input's end), and what it started in a session
    // of its own is then below nothing of ours: it carries the run's mark.
    const std::string mark = run_state().outside_cgroup ? run_state().mark : std::string();
    std::vector<Proc> left = victims(targets, {}, mark);
    // Everything seen gets SIGKILL at the end, also what left a target's
    // reach during the grace (a process whose parent ended).
    Seen seen;
    for (const Proc& p : left) seen[p.pid] = p.start;
    auto seen_live = [&] {
        return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return process_start_time(e.first) == e.second; });
    };
    if (!left.empty() || !cgroups.empty()) {
        signal_all(left, SIGTERM);
        for (const auto& d : cgroups) signal_cgroup(d, SIGTERM, left);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
        while ((seen_live() || cgroups_live()) && std::chrono::steady_clock::now() < deadline) {
            ::usleep(50000);
            for (const Proc& p : victims(targets, seen)) seen.emplace(p.pid, p.start);
        }
        // Until a look finds nothing new: what lost its parent during the
        // grace carries the mark, and what a process started just before
        // its kill is found by the next look.
        for (int round = 0; round < 16; ++round) {
            for (const auto& [pid, start] : seen)
                if (process_start_time(pid) == start) ::kill(pid, SIGKILL);
            if (mark.empty()) break;
            bool fresh = false;
            for (const Proc& p : victims(targets, seen, mark)) fresh = seen.emplace(p.pid, p.start).second || fresh;
            if (!fresh) break;
        }
        for (const auto& d : cgroups) kill_cgroup(d);
    }
    for (const auto& [path, how] : paths) remove_path(path, how);
}

void handle(std::string_view r, std::map<Key, unsigned long long>& targets, std::map<std::string, char>& paths) {
    if (r.size() < 2) return;
    switch (r[0]) {
        case 'W': {  // W<kind><id> <start>
            char kind = r[1];
            if (kind != 'G' && kind != 'S' && kind != 'P') return;
            std::string rest(r.substr(2));
            char* end = nullptr;
            long id = std::strtol(rest.c_str(), &end, 10);
            if (id <= 0 || *end != ' ') return;
            unsigned long long start = std::strtoull(end + 1, nullptr, 10);
            targets[{kind, static_cast<pid_t>(id)}] = start;
            run_state().outside_cgroup = true;
            break;
        }
        case 'M':  // M<mark>: the program's
            if (r.size() < 64) run_state().mark = std::string(r.substr(1));
            break;
        case 'A':  // A<how><path>
            if (r.size() > 2 && r[2] == '/' && (r[1] == 'T' || r[1] == 'E' || r[1] == 'F' || r[1] == 'C'))
                paths[std::string(r.substr(2))] = r[1];
            break;
        case 'F':  // F<path>
            paths.erase(std::string(r.substr(1)));
            break;
        case 'X':  // the program left its terminal modes itself
            if (g_tty.fd >= 0) ::close(g_tty.fd);
            g_tty.fd = -1;
            break;
        default: break;
    }
}

// The guardian's entry: this executable started by ensure() runs nothing
// else, not even its own start-up.
[[gnu::constructor(101)]] void guardian_entry(int argc, char** argv, char** envp) {
    if (argc != 2 || !argv || !argv[0] || std::strcmp(argv[0], kRole) != 0) return;
    const size_t len = std::strlen(kRoleVariable);
    for (char** e = envp; e && *e; ++e)
        if (std::strncmp(*e, kRoleVariable, len) == 0 && std::strcmp(*e + len, "3") == 0) run(kFd);
}

}  // namespace

bool ensure() {
    Client& c = client();
    std::lock_guard<std::mutex> start(c.start_mu);
    {
        std::lock_guard<std::mutex> lock(c.send_mu);
        if (c.fd >= 0) return true;
        if (c.failed) return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        std::lock_guard<std::mutex> lock(c.send_mu);
        c.failed = true;
        return false;
    }
    ChildSpec spec;
    spec.argv = {kRole, std::to_string(::getpid())};
    spec.program = "/proc/self/exe";
    spec.env = std::vector<std::string>{std::string(kRoleVariable) + "3"};
    spec.cwd = "/";
    spec.fds = {{sv[1], kFd}};
    spec.group = ChildGroup::session;
    spec.lifetime = ChildLifetime::detached;
    bool ok = true;
    try {
        spawn_child(spec);
    } catch (...) {
        ok = false;
    }
    ::close(sv[1]);
    std::lock_guard<std::mutex> lock(c.send_mu);
    if (!ok) {
        ::close(sv[0]);
        c.failed = true;
        return false;
    }
    c.fd = sv[0];
    send_record(c, "M" + fence_mark());
    for (const auto& [path, how] : c.paths)
        if (c.fd >= 0) send_record(c, path_record('A', how, path));
    if (c.fd >= 0 && c.tty >= 0) send_with_fd(c, c.tty_record, c.tty);
    return c.fd >= 0;
}

void watch(Target kind, pid_t id, unsigned long long start) noexcept try {
    if (id <= 0) return;
    // Never what holds us (and the shell that started us).
    if (kind == Target::group && id == ::getpgrp()) return;
    if (kind == Target::session && id == ::getsid(0)) return;
    if (kind == Target::process && id == ::getpid()) return;
    Client& c = client();
    std::lock_guard<std::mutex> lock(c.send_mu);
    if (c.fd < 0) return;
    send_record(c, std::string("W") + static_cast<char>(kind) + std::to_string(id) + " " + std::to_string(start));
} catch (...) {
}

void add_path(const std::string& path, PathRemoval how) noexcept try {
    if (path.empty() || path[0] != '/' || path.size() > kMaxRecord - 8) return;
    Client& c = client();
    std::lock_guard<std::mutex> lock(c.send_mu);
    c.paths[path] = static_cast<char>(how);
    if (c.fd >= 0) send_record(c, path_record('A', static_cast<char>(how), path));
} catch (...) {
}

void forget_path(const std::string& path) noexcept try {
    Client& c = client();
    std::lock_guard<std::mutex> lock(c.send_mu);
    if (c.paths.erase(path) && c.fd >= 0) send_record(c, path_record('F', 0, path));
} catch (...) {
}

void forget_after_fork() { client(); }

void terminal_watch(bool entered, int fd, const termios& cooked, std::string_view undo) {
    if (entered) ensure();
    Client& c = client();
    std::lock_guard<std::mutex> lock(c.send_mu);
    if (c.tty >= 0) ::close(c.tty);
    c.tty = -1;
    c.tty_record.clear();
    if (!entered) {
        if (c.fd >= 0) send_record(c, "X-");
        return;
    }
    c.tty = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (c.tty < 0) return;
    // R<mode bytes><undo bytes>
    c.tty_record = "R";
    c.tty_record.append(reinterpret_cast<const char*>(&cooked), sizeof cooked);
    c.tty_record.append(undo.substr(0, 512));
    if (c.fd >= 0) send_with_fd(c, c.tty_record, c.tty);
}

void run(int fd) {
    // Signals of the terminal and of the program's group never reach it (a
    // session of its own); these few are ignored should one be sent. SIGTERM
    // too: the guardian of a program that ours started is sent it with that
    // program, and must outlive it to clean up after it; it ends when its
    // program does, and a SIGKILL still ends it.
    for (int sig : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGTERM}) ::signal(sig, SIG_IGN);
    ::prctl(PR_SET_NAME, "vxdiag-guardian");
    std::map<Key, unsigned long long> targets;
    std::map<std::string, char> paths;
    auto pruned = std::chrono::steady_clock::now();
    static char buf[kMaxRecord + 64];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, targets.empty() ? -1 : 2000);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r > 0) {
            msghdr msg{};
            iovec iov{buf, sizeof buf};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;  // the program is gone
            int passed = -1;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len >= CMSG_LEN(sizeof(int)))
                    std::memcpy(&passed, CMSG_DATA(cm), sizeof(int));
            std::string_view rec(buf, static_cast<size_t>(n));
            if (!rec.empty() && rec[0] == 'R' && passed >= 0 && rec.size() >= 1 + sizeof(termios) && ::isatty(passed)) {
                if (g_tty.fd >= 0) ::close(g_tty.fd);
                g_tty.fd = passed;
                std::memcpy(&g_tty.cooked, rec.data() + 1, sizeof(termios));
                g_tty.undo = std::string(rec.substr(1 + sizeof(termios)));
            } else {
                if (passed >= 0) ::close(passed);
                handle(rec, targets, paths);
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now - pruned >= std::chrono::seconds(2)) {
            prune(targets);
            pruned = now;
        }
    }
    finish(targets, paths);
    ::_exit(0);
}

}  // namespace vxdiag::guardian
