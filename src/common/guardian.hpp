#pragma once
// The guardian: a small process of our own (this executable again, in a role
// of its own, in a session of its own, with nothing of ours but one socket)
// that outlives us only to end what we leave behind. We tell it, as we go,
// the process groups, sessions and processes of our children and the private
// paths of the run; when its socket closes (we ended, normally or by any
// signal, SIGKILL and the OOM killer included) it sends SIGTERM to every
// registered target still alive, waits a short grace for them to end, sends
// SIGKILL to what is left, removes the registered paths and exits. A target
// is recognised by its id and start time, so a recycled process id is never
// signalled. Targets that ended meanwhile are forgotten as it goes.
//
// It starts with the first child (child_process.hpp) or when a path asks for
// it; paths registered before wait in this process and go to it when it
// starts.
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>

namespace vxdiag::guardian {

// Starts the guardian unless it runs (false when it could not be started).
bool ensure();

enum class Target : char { group = 'G', session = 'S', process = 'P' };
// Ends `id` (a group, a session or one process) when we are gone; `start` is
// the start time of the process `id` (0 when it has ended: a group or
// session whose leader is gone is then only ended while no process carries
// that id).
void watch(Target kind, pid_t id, unsigned long long start) noexcept;

// `cgroup`: a cgroup of the run, whose processes are ended like the targets
// (SIGTERM, the grace, then all of them killed at once) before it is removed.
enum class PathRemoval : char { tree = 'T', if_empty = 'E', file = 'F', cgroup = 'C' };
// A private path of the run, removed when we are gone; `forget` when it was
// removed or is to stay. Absolute paths only.
void add_path(const std::string& path, PathRemoval how) noexcept;
void forget_path(const std::string& path) noexcept;

// The terminal to put back should we end without doing it ourselves (a
// SIGKILL): `undo` is written to `fd` and its mode set to `cooked`. With
// `entered` false (we left the modes), it is forgotten. The signature is
// termui's terminal watch (set in the programs' main).
void terminal_watch(bool entered, int fd, const termios& cooked, std::string_view undo);

// Between SIGTERM and SIGKILL at the end.
inline constexpr int kGraceMs = 2000;

// In a process just forked (not exec'd): the parent's guardian is not ours.
void forget_after_fork();

// The guardian's own main loop on socket `fd` (exposed for tests).
[[noreturn]] void run(int fd);

}  // namespace vxdiag::guardian
