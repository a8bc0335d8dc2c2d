// vxstack PID: prints the stack of every thread of a running process.
//
// Linked statically, so it runs on any Linux host of its processor kind with
// nothing installed there. Every thread is seized with ptrace and interrupted,
// so the dump is one consistent moment of the process; the stacks are unwound
// with elfutils' libdwfl while the threads stand, then every thread is
// released before the names are looked up and the dump is printed:
//
//   TID <tid>:
//   #<k> 0x<address> <function>+0x<offset>
//   #<k> 0x<address> ?? (<module>+0x<address in the module's file>)
//
// one block per thread, blocks separated by a blank line, on standard output.
// A missing process, a refused attach, a process that ends during the dump
// and an interrupt each give one line on standard error and a non-zero exit
// status; the process is always released (SIGINT, SIGTERM, SIGHUP and SIGQUIT
// are held and acted on between steps; if vxstack itself is killed, the
// kernel releases the seized threads, which seizing, unlike a plain attach,
// never stops with a signal of their own).
#include <cxxabi.h>
#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <errno.h>
#include <signal.h>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int MAX_FRAMES = 256;
// How long the threads of one round may take to stop (a thread in an
// uninterruptible sleep stops only when it leaves it).
constexpr long STOP_WAIT_MS = 3000;
constexpr int MAX_ROUNDS = 50;

const char* prog = "vxstack";
sigset_t held_signals;

[[noreturn]] void fail(int status, const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", prog, line.c_str());
    std::exit(status);
}

std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// A field of /proc/<pid>/status ("Tgid", "TracerPid"), empty when absent.
std::string status_field(pid_t pid, const char* key) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string want = std::string(key) + ":";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, want.size(), want) == 0) {
            size_t b = text.find_first_not_of(" \t", at + want.size());
            return b < end ? text.substr(b, end - b) : "";
        }
        at = end + 1;
    }
    return "";
}

// The state letter of /proc/<pid>/stat ('\0' when the entry is gone).
char task_state(const std::string& stat_path) {
    std::string text = read_file(stat_path);
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '\0';
    return text[close + 2];
}

// Whether a seized thread's registers can still be read. A seized, stopped
// thread loses them only when the whole process is being killed; the unwinder
// cannot go on after that (it keeps the lost thread as attached).
bool registers_readable(pid_t tid) {
    struct user_regs_struct regs;
    struct iovec io = {&regs, sizeof regs};
    return ::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) == 0;
}

bool process_alive(pid_t pid) {
    char s = task_state("/proc/" + std::to_string(pid) + "/stat");
    return s != '\0' && s != 'Z' && s != 'X';
}

std::vector<pid_t> list_threads(pid_t pid) {
    std::vector<pid_t> tids;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return tids;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 0) tids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    std::sort(tids.begin(), tids.end());
    return tids;
}

long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The held termination signal that is pending, or 0.
int pending_stop_signal() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (::sigismember(&pending, sig)) return sig;
    return 0;
}

struct Thread {
    bool stopped = false;
    bool gone = false;
    int resend = 0;  // a signal that arrived while we held the thread, delivered on release
};

// The seized threads of one process. Released in the destructor, so every way
// out of main() releases them.
class Seizure {
public:
    explicit Seizure(pid_t pid) : pid_(pid) {}
    ~Seizure() { release(); }

    std::map<pid_t, Thread>& threads() { return threads_; }
    bool leader_gone() const { return leader_gone_; }

    // Seizes and interrupts every thread, again for threads started meanwhile,
    // and waits for them to stop. Returns 0, or a held signal that arrived.
    int seize_all() {
        for (int round = 0; round < MAX_ROUNDS; ++round) {
            bool added = false;
            for (pid_t tid : list_threads(pid_)) {
                if (threads_.count(tid)) continue;
                if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                    if (errno == ESRCH) continue;  // the thread has ended
                    if (tid == pid_ && errno == EPERM && task_state(thread_stat(tid)) == 'Z' && threads_.empty())
                        continue;  // a leader that ended while its other threads run
                    if (threads_.empty()) refused(errno);
                    continue;
                }
                threads_[tid];
                added = true;
                if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 && errno == ESRCH) threads_[tid].gone = true;
            }
            if (threads_.empty()) {
                if (!process_alive(pid_)) fail(EXIT_FAILED, "process " + std::to_string(pid_) + " has ended");
                fail(EXIT_FAILED, "no thread of process " + std::to_string(pid_) + " could be seized");
            }
            if (int sig = wait_for_stops()) return sig;
            if (leader_gone_) return 0;
            if (!added) return 0;
        }
        return 0;
    }

    // Lets every thread go; a thread that never stopped is let go by the
    // kernel when vxstack ends.
    void release() {
        for (auto& [tid, t] : threads_) {
            if (t.gone) continue;
            if (!t.stopped) {
                int status = 0;
                if (::waitpid(tid, &status, WNOHANG | __WALL) == tid) note_status(tid, status);
            }
            if (t.stopped)
                ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(t.resend)));
            t.gone = true;
        }
    }

private:
    std::string thread_stat(pid_t tid) const {
        return "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/stat";
    }

    [[noreturn]] void refused(int err) {
        std::string who = std::to_string(pid_);
        if (err == ESRCH || !process_alive(pid_)) fail(EXIT_FAILED, "no process " + who);
        std::string tracer = status_field(pid_, "TracerPid");
        if (!tracer.empty() && tracer != "0")
            fail(EXIT_FAILED, "process " + who + " is already traced by process " + tracer);
        if (err != EPERM && err != EACCES)
            fail(EXIT_FAILED, "cannot attach to process " + who + " (" + std::strerror(err) + ")");
        std::string line = "not permitted to attach to process " + who + " (" + std::strerror(err) +
                           "; run vxstack as the process's owner or as root";
        std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
        while (!scope.empty() && (scope.back() == '\n' || scope.back() == ' ')) scope.pop_back();
        if (!scope.empty() && scope != "0") line += "; kernel.yama.ptrace_scope=" + scope;
        fail(EXIT_FAILED, line + ")");
    }

    void note_status(pid_t tid, int status) {
        auto it = threads_.find(tid);
        if (it == threads_.end()) return;
        Thread& t = it->second;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            t.gone = true;
            t.stopped = false;
            if (tid == pid_) leader_gone_ = true;
            return;
        }
        if (!WIFSTOPPED(status)) return;
        t.stopped = true;
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        // Our interrupt and group stops are event stops; any other stop is a
        // signal on its way to the thread, which it gets when released.
        if (event == 0) t.resend = sig;
    }

    // Reaps stop reports until every seized thread stands or has ended, or
    // the time is up. A held termination signal ends the wait.
    int wait_for_stops() {
        long deadline = now_ms() + STOP_WAIT_MS;
        sigset_t wait_set = held_signals;
        sigaddset(&wait_set, SIGCHLD);
        for (;;) {
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(-1, &status, WNOHANG | __WALL)) > 0) note_status(got, status);
            bool all = true;
            for (auto& [tid, t] : threads_)
                if (!t.stopped && !t.gone) all = false;
            if (all) return 0;
            long left = deadline - now_ms();
            if (left <= 0) return 0;
            struct timespec ts = {left / 1000, (left % 1000) * 1000000L};
            int sig = ::sigtimedwait(&wait_set, nullptr, &ts);
            if (sig > 0 && sig != SIGCHLD) return sig;
        }
    }

    pid_t pid_;
    std::map<pid_t, Thread> threads_;
    bool leader_gone_ = false;
};

struct Frame {
    Dwarf_Addr pc = 0;
    bool activation = false;  // the pc is where the thread stands, not a return address
};

struct Unwound {
    std::vector<Frame> frames;
    std::string error;
};

int collect_frame(Dwfl_Frame* state, void* arg) {
    auto* out = static_cast<Unwound*>(arg);
    Frame f;
    if (!dwfl_frame_pc(state, &f.pc, &f.activation)) {
        out->error = dwfl_errmsg(-1);
        return DWARF_CB_ABORT;
    }
    out->frames.push_back(f);
    return out->frames.size() >= static_cast<size_t>(MAX_FRAMES) ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// The readable name: C++ names demangled, symbol versions ("@@GLIBC_2.34")
// dropped.
std::string demangled(const char* symbol) {
    std::string name = symbol;
    size_t at = name.find('@');
    if (at != std::string::npos && at > 0) name.erase(at);
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = -1;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

std::string hex(Dwarf_Addr v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A module's function symbols sorted by address: libdwfl looks a symbol up by
// scanning the whole table, far too slow for thousands of frames.
struct Symbol {
    Dwarf_Addr start = 0;
    Dwarf_Addr size = 0;
    const char* name = nullptr;
    int rank = 0;  // for aliases at one address: global over weak over local
};

const std::vector<Symbol>& symbols_of(Dwfl_Module* mod) {
    static std::map<Dwfl_Module*, std::vector<Symbol>> index;
    auto [it, fresh] = index.try_emplace(mod);
    if (!fresh) return it->second;
    std::vector<Symbol>& out = it->second;
    int n = dwfl_module_getsymtab(mod);
    for (int i = 1; i < n; ++i) {
        GElf_Sym sym;
        GElf_Addr addr = 0;
        GElf_Word shndx = 0;
        const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, &shndx, nullptr, nullptr);
        if (!name || !*name || sym.st_shndx == SHN_UNDEF || addr == 0) continue;
        int type = GELF_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
        int bind = GELF_ST_BIND(sym.st_info);
        out.push_back({addr, sym.st_size, name, bind == STB_GLOBAL ? 2 : bind == STB_WEAK ? 1 : 0});
    }
    std::stable_sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) {
        return a.start != b.start ? a.start < b.start : a.rank > b.rank;
    });
    return out;
}

// The symbol whose range holds `addr`; failing that the nearest symbol of
// unknown size below it with no sized symbol in between; else null.
const Symbol* symbol_at(Dwfl_Module* mod, Dwarf_Addr addr) {
    const std::vector<Symbol>& syms = symbols_of(mod);
    auto ub = std::upper_bound(syms.begin(), syms.end(), addr,
                               [](Dwarf_Addr a, const Symbol& s) { return a < s.start; });
    const Symbol* sizeless = nullptr;
    bool passed_sized = false;
    int budget = 64;
    for (auto it = ub; it != syms.begin() && budget-- > 0;) {
        --it;
        if (it->size > 0) {
            if (addr < it->start + it->size) {
                // Among aliases at this address the first has the best rank.
                while (it != syms.begin() && std::prev(it)->start == it->start) --it;
                while (it->size == 0 || addr >= it->start + it->size) ++it;
                return &*it;
            }
            passed_sized = true;
        } else if (!sizeless && !passed_sized) {
            sizeless = &*it;
        }
    }
    return sizeless;
}

std::string describe(Dwfl* dwfl, const Frame& f) {
    // A return address points after the call: look the caller up by the
    // call instruction, so a call at the very end of a function stays in it.
    Dwarf_Addr look = f.activation || f.pc == 0 ? f.pc : f.pc - 1;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl, look);
    if (!mod) return "??";
    if (const Symbol* sym = symbol_at(mod, look)) return demangled(sym->name) + "+" + hex(f.pc - sym->start);
    const char* mod_name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string base = mod_name ? mod_name : "?";
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    GElf_Addr bias = 0;
    if (!dwfl_module_getelf(mod, &bias)) bias = 0;
    return "?? (" + base + "+" + hex(f.pc - bias) + ")";
}

int preload_module(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void*) {
    Dwarf_Addr bias = 0;
    if (dwfl_module_getelf(mod, &bias)) dwfl_module_eh_cfi(mod, &bias);
    return DWARF_CB_OK;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: %s PID\n", prog);
    std::exit(EXIT_USAGE);
}

}  // namespace

// A static program must never load a shared library of the host: libdw's
// optional debuginfod client would dlopen one (linked against another C
// library) when a symbol file is missing. Without it, lookups stay local.
extern "C" void* dlopen(const char*, int) { return nullptr; }

int main(int argc, char** argv) {
    if (argc != 2) usage();
    const char* arg = argv[1];
    if (!*arg || std::strspn(arg, "0123456789") != std::strlen(arg) || std::strlen(arg) > 9)
        fail(EXIT_USAGE, std::string("not a process id: ") + arg);
    pid_t pid = static_cast<pid_t>(std::atol(arg));
    if (pid <= 0) fail(EXIT_USAGE, std::string("not a process id: ") + arg);
    std::string who = std::to_string(pid);

    // Symbol files are read from the host only, never fetched.
    ::unsetenv("DEBUGINFOD_URLS");
    ::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&held_signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held_signals, sig);
    sigset_t block = held_signals;
    sigaddset(&block, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &block, nullptr);

    if (task_state("/proc/" + who + "/stat") == '\0') fail(EXIT_FAILED, "no process " + who);
    std::string tgid = status_field(pid, "Tgid");
    if (!tgid.empty() && tgid != who)
        fail(EXIT_USAGE, who + " is a thread of process " + tgid + "; give the process id");
    if (!process_alive(pid)) fail(EXIT_FAILED, "process " + who + " has ended");

    char* debuginfo_path = nullptr;
    Dwfl_Callbacks callbacks = {};
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;

    std::vector<std::pair<pid_t, Unwound>> dumps;
    Dwfl* dwfl = nullptr;
    int interrupted = 0;
    bool leader_gone = false;
    bool killed = false;  // a seized thread vanished: the process is being killed
    std::string failure;
    // The modules' files and unwind tables are read while the process still
    // runs, so its threads stand only for the unwinding itself.
    dwfl = dwfl_begin(&callbacks);
    if (dwfl && dwfl_linux_proc_report(dwfl, pid) == 0 && dwfl_report_end(dwfl, nullptr, nullptr) == 0)
        dwfl_getmodules(dwfl, preload_module, nullptr, 0);
    {
        Seizure seizure(pid);
        interrupted = seizure.seize_all();
        leader_gone = seizure.leader_gone();
        if (!interrupted && !leader_gone) {
            // The module layout is read again while the threads stand, so it
            // is the one their stacks refer to; modules still mapped where
            // they were are kept with what was read of them.
            int rc = -1;
            if (dwfl) {
                dwfl_report_begin(dwfl);
                rc = dwfl_linux_proc_report(dwfl, pid);
            }
            if (!dwfl) {
                failure = std::string("cannot start the unwinder: ") + dwfl_errmsg(-1);
            } else if (dwfl_report_end(dwfl, nullptr, nullptr) != 0 || rc != 0 ||
                       dwfl_linux_proc_attach(dwfl, pid, true) != 0) {
                failure = "cannot read the memory layout of process " + who + ": " +
                          (rc > 0 ? std::strerror(rc) : dwfl_errmsg(-1));
            }
            for (auto& [tid, t] : seizure.threads()) {
                if (!failure.empty() || (interrupted = pending_stop_signal())) break;
                if (t.gone) continue;
                Unwound u;
                if (!t.stopped) {
                    std::string stat = "/proc/" + who + "/task/" + std::to_string(tid) + "/stat";
                    u.error = "the thread did not stop (state " + std::string(1, task_state(stat)) + ")";
                } else if (!registers_readable(tid)) {
                    killed = true;
                    break;
                } else if (dwfl_getthread_frames(dwfl, tid, collect_frame, &u) != 0 && u.frames.empty()) {
                    if (!registers_readable(tid)) {
                        killed = true;
                        break;
                    }
                    if (u.error.empty()) u.error = dwfl_errmsg(-1);
                }
                dumps.emplace_back(tid, std::move(u));
            }
        }
        seizure.release();
        if (!interrupted) interrupted = pending_stop_signal();
        leader_gone = leader_gone || seizure.leader_gone();
    }
    if (interrupted) {
        if (dwfl) dwfl_end(dwfl);
        std::fprintf(stderr, "%s: interrupted by signal %d; process %s released\n", prog, interrupted, who.c_str());
        return 128 + interrupted;
    }
    if (leader_gone || killed || !process_alive(pid)) {
        if (dwfl) dwfl_end(dwfl);
        fail(EXIT_FAILED, "process " + who + " ended during the dump");
    }
    if (!failure.empty()) {
        if (dwfl) dwfl_end(dwfl);
        fail(EXIT_FAILED, failure);
    }

    std::string out;
    for (const auto& [tid, u] : dumps) {
        if (!out.empty()) out += "\n";
        out += "TID " + std::to_string(tid) + ":\n";
        int k = 0;
        for (const Frame& f : u.frames) out += "#" + std::to_string(k++) + " " + hex(f.pc) + " " + describe(dwfl, f) + "\n";
        if (u.frames.empty()) out += "(no stack: " + u.error + ")\n";
        else if (u.frames.size() >= static_cast<size_t>(MAX_FRAMES)) out += "(cut after " + std::to_string(MAX_FRAMES) + " frames)\n";
    }
    dwfl_end(dwfl);
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        fail(EXIT_FAILED, std::string("cannot write the dump: ") + std::strerror(errno));
    return 0;
}
