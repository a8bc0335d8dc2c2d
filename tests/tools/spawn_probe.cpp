// Starts children of every kind through the program's one spawn routine,
// and private paths of every kind, prints what it made ("pid KIND PID",
// "path KIND PATH", then "ready"), and then ends as the test asks: `wait`
// until a signal ends it, or `exit` when its standard input ends (returning
// from main with everything still running and registered). The lifetime tests check that
// nothing of it outlives it but the detached child.
//
//   spawn_probe wait|exit KIND...
//   KIND: group session ours stubborn orphan fork dir empty file detached
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/private_temp.hpp"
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
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
                if (pid <= 0) continue;
                auto st = process_stat(pid);
                if (st && st->ppid == getpid() && st->state != 'Z' && cmdline(pid) == word + " ") {
                    closedir(d);
                    return pid;
                }
            }
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    enable_child_subreaper();
    if (argc < 2) return 2;
    const std::string how = argv[1];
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
        } else if (kind == "fork") {
            std::printf("pid fork %d\n", fork_child([] {
                            start({"sleep", "318"}, ChildGroup::own);
                            for (;;) pause();
                            return 0;
                        }));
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
    std::printf("ready\n");
    std::fflush(stdout);
    if (how == "exit") {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        return 0;
    }
    for (;;) pause();
}
