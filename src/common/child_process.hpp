#pragma once
// The one way this program starts a process. Every child gets the same
// treatment: the descriptors it is given and no other of ours, a working
// directory, its environment, default signal dispositions and an empty mask,
// a process group (or session) of its own, and a lifetime bound to ours:
//
// - where the host lets us make cgroups, it is born in a cgroup of its own
//   under one cgroup of the run: nothing it starts can leave it, and ending
//   the cgroup ends all of it at once;
// - elsewhere (the fallback), it is the subreaper of its own descendants,
//   so what it starts stays below it by parent links while it runs; when it
//   ends, what it left becomes ours (we are the subreaper of the program's
//   descendants), is recorded as its leftovers at that moment (we watch each
//   such child for its end) and is ended with it;
// - it is told to the guardian (guardian.hpp), a small process that ends
//   what is left (TERM, a short grace, KILL) once we are gone, however we
//   end; a child gets SIGTERM from the kernel when we end only where the
//   guardian could not be started, or with a cgroup (without one the child
//   must outlive us for a moment, so that the guardian finds its tree whole).
//
// Nothing of this costs anything before the first child: the spawning
// thread, the guardian and the subreaper start with it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxdiag {

// One standard stream of a child.
struct ChildStream {
    enum class Kind { null, inherit, fd };
    Kind kind = Kind::null;
    int fd = -1;

    static ChildStream null() { return {}; }               // /dev/null
    static ChildStream inherit() { return {Kind::inherit, -1}; }  // ours
    static ChildStream from(int fd) { return {Kind::fd, fd}; }     // one of our descriptors
};

enum class ChildGroup {
    own,      // a process group of its own: a stop ends the whole group
    session,  // a session of its own: no controlling terminal, ended by session
    ours,     // our own group, for a program on our terminal (an editor)
};

enum class ChildLifetime {
    bound,     // ends with this program, however it ends
    detached,  // outlives it by design (a browser opened from a link)
};

struct ChildSpec {
    // argv[0] is what the child sees as its name.
    std::vector<std::string> argv;
    // The file run: a path as it stands, or a bare name looked up on our PATH.
    // Empty: argv[0] taken the same way.
    std::string program;
    // "NAME=value" items replacing the environment; absent: ours.
    std::optional<std::vector<std::string>> env;
    std::optional<std::string> cwd;
    ChildStream in, out, err;
    // Further descriptors: (ours, its number in the child, 3 or above).
    std::vector<std::pair<int, int>> fds;
    // A session by default: no child of ours gets our terminal unless it asks.
    ChildGroup group = ChildGroup::session;
    ChildLifetime lifetime = ChildLifetime::bound;
};

// Starts the child and returns its process id (also its group or session id
// with ChildGroup::own or ::session). Fails with std::system_error carrying
// the cause (ENOENT: no such program on PATH; the exec's own error). The
// caller reaps the child (waitpid).
pid_t spawn_child(const ChildSpec& spec);

// Forks a copy of this process in a process group of its own, bound like a
// spawned child, that runs `body` and ends with _exit(its result) (an
// exception: 2). For work of our own that must be killable: it must touch no
// handle of the parent's and run no thread it did not start.
pid_t fork_child(const std::function<int()>& body);

// fork() for work that needs a plain copy of this process, whose child the
// caller reaps itself (waitpid): the one way to fork outside the two above.
// The child is not bound to us and is never taken for an orphan that became
// ours (as the subreaper), so it is neither ended nor reaped here.
pid_t fork_caller_reaped();

// In the programs (vxdiag, zorvane): become the subreaper of our descendants
// at the first child. Test programs that fork on their own do not call it
// (the reaping of adopted orphans would race with their own waitpid).
void enable_child_subreaper();

// Looks at once for orphans that became ours (otherwise done every second
// once a child was started): reaps the ended ones and has the guardian end
// the others with us.
void look_for_orphans();

// Ends, with SIGKILL, every process that child `pid` started, whatever
// group or session it made and whether or not its parent still runs; the
// child itself too if it runs. With a cgroup, the child's cgroup is ended as
// a whole (the process table is not read); without one, what descends from
// the child and what it left when it ended (see above) are ended, from one
// look at the process table. Call it before reaping the child, so that its
// id still names it. What the child's leftovers start later is ended as it
// is seen.
void end_child_tree(pid_t pid) noexcept;

// Sends `sig` to every process of child `pid`'s tree, as end_child_tree
// finds them (the child too while it runs), without waiting.
void signal_child_tree(pid_t pid, int sig) noexcept;

// Removes cgroup `dir` and the cgroups below it (8 levels at most), deepest
// first; each must be empty of processes by then. For the program and its
// guardian alike.
void remove_cgroup_tree(const std::string& dir) noexcept;

// How children are held: "cgroup <its directory>" or "subreaper".
// VXDIAG_NO_CGROUP=1 forces the fallback.
std::string child_tree_mode();

// The variable through which every bound child carries the marks of the
// runs it belongs to: ours and those of the runs that started us, each
// "<pid>.<start time>", separated by ':'. What it starts inherits it, so the
// guardian of a run without a cgroup still finds a process whose parent
// ended after the program did (a stdio server ending at its input's end
// orphans what it started before the guardian could look). Whatever a
// child's description sets it to is replaced; a detached child gets none.
inline constexpr const char* kFenceVariable = "VXDIAG_FENCE";
// This process's own mark.
std::string fence_mark();
// Whether the text of `kFenceVariable` holds `mark` as one of its items.
bool fence_value_holds(const std::string& value, const std::string& mark);

// What /proc/<pid>/stat says of a process; nullopt when it is gone.
struct ProcessStat {
    char state = '?';  // 'Z' for a zombie
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    // Clock ticks after boot: with the id, it names one process for good.
    unsigned long long start = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);
// The start time of a process, 0 when it is gone.
unsigned long long process_start_time(pid_t pid);

// How many files under /proc this code has opened so far, and how many of
// those were whole reads of the process table (the tests of what ending a
// child costs count them).
unsigned long long proc_files_opened();
unsigned long long proc_table_reads();

}  // namespace vxdiag
