// Reading /proc in tests. A process that ends while its file is read fails
// the read (ESRCH); a stream iterator throws on that, which turned a process
// that ended at the wrong moment into a failed test. Here it reads as gone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vxdiag::testing_util {

// The whole of `path` (a /proc file), or what was read before it vanished.
inline std::string read_proc(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// One process as /proc/<pid>/stat and cmdline show it.
struct ProcEntry {
    pid_t pid = 0;
    char state = '?';  // 'Z' for a zombie
    pid_t ppid = 0, pgrp = 0, session = 0;
    std::string cmdline;  // words joined by blanks, with a trailing blank
};

// The stat fields of `pid`; false when it is gone.
inline bool read_entry(pid_t pid, ProcEntry& e) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The name may hold anything, ")" included: the fields follow the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    e.pid = pid;
    e.state = stat[close + 2];
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 3, " %ld %ld %ld", &ppid, &pgrp, &session) != 3) return false;
    e.ppid = static_cast<pid_t>(ppid);
    e.pgrp = static_cast<pid_t>(pgrp);
    e.session = static_cast<pid_t>(session);
    return true;
}

// Every live process (zombies left out) but this one, from one look at
// /proc, with its command line; `keep` may leave some out early (it sees the
// stat fields only).
inline std::vector<ProcEntry> live_processes(const std::function<bool(const ProcEntry&)>& keep = nullptr) {
    std::vector<ProcEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const pid_t self = ::getpid();
    while (dirent* de = ::readdir(d)) {
        const char* name = de->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
        ProcEntry e;
        const auto pid = static_cast<pid_t>(std::atol(name));
        if (pid == self || !read_entry(pid, e) || e.state == 'Z' || e.state == 'X') continue;
        if (keep && !keep(e)) continue;
        e.cmdline = read_proc("/proc/" + std::string(name) + "/cmdline");
        for (char& c : e.cmdline)
            if (c == '\0') c = ' ';
        out.push_back(std::move(e));
    }
    ::closedir(d);
    return out;
}

// Live processes whose command line or environment holds `tag`, with their
// command lines: what a test started carries its tag, whatever its parent,
// group or session became.
inline std::map<pid_t, std::string> tagged(const std::string& tag) {
    std::map<pid_t, std::string> out;
    for (auto& e : live_processes()) {
        if (e.cmdline.find(tag) == std::string::npos &&
            read_proc("/proc/" + std::to_string(e.pid) + "/environ").find(tag) == std::string::npos)
            continue;
        out[e.pid] = e.cmdline;
    }
    return out;
}

// Live `sleep M` processes, M one of `markers` (sleep lengths a test made
// its own).
inline std::vector<pid_t> sleepers(const std::vector<std::string>& markers) {
    std::vector<pid_t> found;
    for (const auto& p : live_processes())
        for (const auto& m : markers)
            if (p.cmdline == "sleep " + m + " ") found.push_back(p.pid);
    return found;
}

// Live members of process group `pgid`.
inline std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& e : live_processes([pgid](const ProcEntry& p) { return p.pgrp == pgid; })) out.push_back(e.pid);
    return out;
}

// Live processes of session `sid`.
inline std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> out;
    for (const auto& e : live_processes([sid](const ProcEntry& p) { return p.session == sid; })) out.push_back(e.pid);
    return out;
}

// Whether `pid` runs (a zombie does not).
inline bool process_runs(pid_t pid) {
    ProcEntry e;
    return read_entry(pid, e) && e.state != 'Z' && e.state != 'X';
}

}  // namespace vxdiag::testing_util
