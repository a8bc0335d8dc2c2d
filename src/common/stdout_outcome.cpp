#include "common/stdout_outcome.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace vxdiag {

namespace {

std::atomic<bool> g_loss_told{false};
std::atomic<bool> g_answer_whole{false};

}  // namespace

void note_stdout_loss_told() { g_loss_told = true; }
bool stdout_loss_told() { return g_loss_told.load(); }

void note_stdout_answer_whole() { g_answer_whole = true; }
bool stdout_answer_whole() { return g_answer_whole.load(); }

bool stdout_reader_gone() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    // The writing end of a pipe without a reader polls as an error.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace vxdiag
