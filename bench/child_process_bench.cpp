// What binding a child's lifetime to ours costs. Two paired comparisons
// (vxbench::PairedRatio: alternately, median of the per-pair ratios):
// - one child: spawn_child of /bin/true and its reaping, against a plain
//   posix_spawn of the same, in a process that has started children before
//   (the spawning thread and the guardian run);
// - the first child: a whole process that starts one child through
//   spawn_child (starting the spawning thread and the guardian), against one
//   that starts it with posix_spawn.
// A program that starts no child pays nothing: none of this runs before the
// first child (`bench/startup.sh` measures `vxdiag --version`).
// CHILD_BENCH_PAIRS sets the pairs (200; a tenth of them for whole processes).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/paired.hpp"
#include "common/child_process.hpp"

extern char** environ;

namespace {

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
}

void bound_true() {
    vxdiag::ChildSpec spec;
    spec.argv = {"/bin/true"};
    reap(vxdiag::spawn_child(spec));
}

void plain_true() {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) reap(pid);
}

// Runs this program in the role `role` and waits for it.
void run_self(const char* self, const char* role) {
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(role), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) reap(pid);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--first-bound") == 0) {
        bound_true();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--first-plain") == 0) {
        plain_true();
        return 0;
    }
    const char* env = std::getenv("CHILD_BENCH_PAIRS");
    const int pairs = vxbench::pairs(env ? std::max(2, std::atoi(env)) : 200);

    bound_true();  // the spawning thread and the guardian start here
    vxbench::PairedRatio one;
    for (int i = 0; i < pairs; ++i) one.run(bound_true, plain_true);
    one.print("one child: spawn_child / posix_spawn");

    const std::string self = "/proc/self/exe";
    char path[4096];
    ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return 1;
    path[n] = '\0';
    vxbench::PairedRatio first;
    for (int i = 0; i < vxbench::pairs(pairs / 10); ++i)
        first.run([&] { run_self(path, "--first-bound"); }, [&] { run_self(path, "--first-plain"); });
    first.print("first child, whole process: bound / plain");
    return 0;
}
