// Starts children of every kind through the program's one spawn routine,
// and private paths of every kind, prints what it made ("pid KIND PID",
// "path KIND PATH", "mode MODE", then "ready"), and then ends as the test
// asks: `wait` until a signal ends it, or `exit` when its standard input
// ends (returning from main with everything still running and registered).
// The lifetime tests check that nothing of it outlives it but the detached
// child. `cost N` runs N commands through the model's shell tool and prints
// how many /proc files the fence opened for them, and how many whole reads
// of the process table were among them ("opens N", "reads N"). `idle N`
// makes N idle processes (sharing its memory, so that thousands are made in
// a moment), says "ready" and waits to be killed with its group.
//
//   spawn_probe wait|exit KIND...
//   KIND: group session ours stubborn orphan leftover escape fork dir empty file detached reaped
//   spawn_probe cost N
//   spawn_probe idle N
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/private_temp.hpp"
#include "handler/agent/backends/backends.hpp"
#include "../unit/proc_text.hpp"

namespace {

using namespace vxdiag;

pid_t start(std::vector<std::string> argv, ChildGroup group, ChildLifetime lifetime = ChildLifetime::bound) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.group = group;
    spec.lifetime = lifetime;
    return spawn_child(spec);
}

std::string cmdline(pid_t pid) {
    std::string s = vxdiag::testing_util::read_proc("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

// Waits until a process whose command line is `word` is our child (an orphan
// we adopted; the shell that started it also names it, but in its script).
pid_t adopted(const std::string& word) {
    for (int i = 0; i < 3000; ++i) {
        const pid_t self = getpid();
        for (const auto& e : vxdiag::testing_util::live_processes(
                 [self](const vxdiag::testing_util::ProcEntry& p) { return p.ppid == self; }))
            if (e.cmdline == word + " ") return e.pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Runs `count` commands as the model's shell tool does and prints how many
// /proc files ending them cost (after one to start the guardian and the
// run's cgroup).
int cost(int count) {
    agent::LocalShellBackend shell("/");
    shell.execute("true", 60, {});
    const unsigned long long before = proc_files_opened();
    const unsigned long long reads_before = proc_table_reads();
    for (int i = 0; i < count; ++i) {
        auto r = shell.execute("true", 60, {});
        if (r.exit_code != 0) {
            std::fprintf(stderr, "command %d failed: %s\n", i, r.output.c_str());
            return 1;
        }
    }
    std::printf("mode %s\nopens %llu\nreads %llu\n", child_tree_mode().c_str(), proc_files_opened() - before,
                proc_table_reads() - reads_before);
    return 0;
}

// A child made with a plain fork for its maker to reap, beside a bound child
// that ends (its end is handled, and the zombies that are ours reaped, while
// the forked one has ended and is not reaped yet): prints the status its
// maker reaps, "reaped 7"; "reaped lost" when something else reaped it,
// "reaped signal N" when it was ended.
void reaped() {
    const pid_t shell = start({"/bin/sh", "-c", "sleep 0.2"}, ChildGroup::session);
    const pid_t pid = fork_caller_reaped();
    if (pid == 0) {
        usleep(500000);
        _exit(7);
    }
    siginfo_t info{};
    while (waitid(P_PID, shell, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    end_child_tree(shell);
    waitpid(shell, nullptr, 0);
    for (;;) {
        auto st = process_stat(pid);
        if (!st || st->state == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    look_for_orphans();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) std::printf("reaped lost\n");
    else if (WIFSIGNALED(status)) std::printf("reaped signal %d\n", WTERMSIG(status));
    else std::printf("reaped %d\n", WEXITSTATUS(status));
}

int idle(int count) {
    constexpr size_t kStack = 16 * 1024;
    void* area = mmap(nullptr, kStack * static_cast<size_t>(count), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) return 3;
    char* stacks = static_cast<char*>(area);
    for (int i = 0; i < count; ++i) {
        // Each only waits for its SIGKILL, by system calls alone.
        pid_t p = clone([](void*) -> int {
            for (;;) syscall(SYS_pause);
        }, stacks + kStack * static_cast<size_t>(i + 1), CLONE_VM | CLONE_FS | CLONE_FILES | SIGCHLD, nullptr);
        if (p < 0) return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string how = argv[1];
    if (how == "idle") return argc == 3 ? idle(std::atoi(argv[2])) : 2;
    enable_child_subreaper();
    if (how == "cost") return argc == 3 ? cost(std::atoi(argv[2])) : 2;
    for (int i = 2; i < argc; ++i) {
        const std::string kind = argv[i];
        if (kind == "group") {
            std::printf("pid group %d\n", start({"/bin/sh", "-c", "sleep 311 & exec sleep 312"}, ChildGroup::own));
        } else if (kind == "session") {
            // Job control puts each background job in a group of its own.
            std::printf("pid session %d\n",
                        start({"/bin/sh", "-c", "set -m; sleep 313 & sleep 314 & wait"}, ChildGroup::session));
        } else if (kind == "ours") {
            std::printf("pid ours %d\n", start({"sleep", "315"}, ChildGroup::ours));
        } else if (kind == "stubborn") {
            std::printf("pid stubborn %d\n", start({"/bin/sh", "-c", "trap '' TERM; sleep 316"}, ChildGroup::own));
        } else if (kind == "orphan") {
            start({"/bin/sh", "-c", "setsid sleep 317 & exit 0"}, ChildGroup::own);
            pid_t pid = adopted("sleep 317");
            look_for_orphans();
            std::printf("pid orphan %d\n", pid);
        } else if (kind == "leftover") {
            // As above, but the program's own watch must find it: nothing
            // here asks it to look.
            start({"/bin/sh", "-c", "setsid sleep 320 & exit 0"}, ChildGroup::session);
            std::printf("pid leftover %d\n", adopted("sleep 320"));
        } else if (kind == "escape") {
            // A session of its own whose parent runs on.
            std::printf("pid escape %d\n", start({"/bin/sh", "-c", "setsid sleep 321 & exec sleep 322"}, ChildGroup::session));
        } else if (kind == "fork") {
            std::printf("pid fork %d\n", fork_child([] {
                            start({"sleep", "318"}, ChildGroup::own);
                            for (;;) pause();
                            return 0;
                        }));
        } else if (kind == "reaped") {
            reaped();
        } else if (kind == "detached") {
            std::printf("pid detached %d\n", start({"sleep", "319"}, ChildGroup::session, ChildLifetime::detached));
        } else if (kind == "dir") {
            auto* dir = new PrivateDir("spawn_probe_tree_");
            std::ofstream(dir->path() + "/inside.txt") << "x";
            std::printf("path dir %s\n", dir->path().c_str());
        } else if (kind == "empty") {
            auto* dir = new PrivateDir("spawn_probe_empty_", PrivateDir::Leftover::if_empty);
            std::printf("path empty %s\n", dir->path().c_str());
        } else if (kind == "file") {
            auto* file = new PrivateFile("spawn_probe_file_", ".txt");
            std::printf("path file %s\n", file->path().c_str());
        } else {
            std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 2;
        }
    }
    std::printf("mode %s\nready\n", child_tree_mode().c_str());
    std::fflush(stdout);
    if (how == "exit") {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        return 0;
    }
    for (;;) pause();
}
