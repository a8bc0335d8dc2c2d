/*
 * Finds the lines tagged with a trace ID in the regular files of the user's log directory and
 * prints them with the tag taken out. `do_leaf` checks that the argument parses as a version-1
 * UUID, then `search_trace_logs` lists the files oldest first, maps each one and scans it with
 * `memmem`. On large logs up to four threads claim files through a shared atomic index. Each
 * file's matches go into that file's own slot, and the slots are joined in listing order, so the
 * output order does not depend on the number of threads. Workers check for an interrupt before
 * each file, and the interrupt is raised only after every thread has joined.
 */
#include "app/display_trace_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/command/run_refusal.hpp"
#include "common/command/trace_id.hpp"
#include "common/signals.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

DisplayTraceCommand::DisplayTraceCommand(IOPtr stdio)
    : VxdiagOriginCommand(std::move(stdio), "display-trace", "display trace_id log.") {
    has_trace_ = false;
}

namespace {

struct LogFile {
    std::string path;
    std::string name;
    struct timespec mtime;
    off_t size;
};

// An unreadable directory gives an empty list. Entries that fail `stat` or are not regular files
// are skipped; `stat` follows symlinks, so a link to a regular file is kept.
std::vector<LogFile> list_oldest_first(const std::string& dir) {
    std::vector<LogFile> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({path, name, st.st_mtim, st.st_size});
    }
    closedir(d);
    // Oldest first; equal times in reverse name order (as a reversed
    // newest-first listing would give).
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        // At an equal time, "b.log" comes before "a.log".
        return a.name > b.name;
    });
    return files;
}

// Appends the matching lines of [base, base + size) to `out`.
void search_buffer(const char* base, size_t size, const std::string& pattern, const std::string& strip,
                   std::string& out) {
    const char* p = base;
    const char* end = base + size;
    // `p` is always a line start, so a hit's line runs from the last newline before it in [p, hit)
    // to the next newline. A line with several hits is appended once, because `p` then moves past
    // it.
    while (p < end) {
        const char* hit = static_cast<const char*>(memmem(p, end - p, pattern.data(), pattern.size()));
        if (!hit) break;
        const char* nl_before = static_cast<const char*>(memrchr(p, '\n', hit - p));
        const char* ls = nl_before ? nl_before + 1 : p;
        const char* le = static_cast<const char*>(memchr(hit, '\n', end - hit));
        if (!le) le = end;
        const char* q = ls;
        // Removes every "[id] " in the line; a "[id]" not followed by a space stays. For example,
        // "x [T] y" becomes "x y".
        while (q < le) {
            const char* s = static_cast<const char*>(memmem(q, le - q, strip.data(), strip.size()));
            if (!s) {
                out.append(q, le - q);
                break;
            }
            out.append(q, s - q);
            q = s + strip.size();
        }
        // Every appended line gets a newline, even a last line that had none.
        out.push_back('\n');
        // When the line ran to `end`, `p` passes `end` and the loop stops.
        p = le + 1;
    }
}

void search_file(const LogFile& f, const std::string& pattern, const std::string& strip, std::string& out) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Empty files are skipped before mapping. The size comes from `fstat` here, not from the
    // listing.
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        ::close(fd);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    // Read-ahead hints only; their results are ignored.
    madvise(map, size, MADV_SEQUENTIAL);
    madvise(map, size, MADV_WILLNEED);
    search_buffer(static_cast<const char*>(map), size, pattern, strip, out);
    munmap(map, size);
}

}  // namespace

std::string search_trace_logs(const std::string& dir, const std::string& trace_id) {
    const std::string pattern = "[" + trace_id + "]";
    const std::string strip = pattern + " ";
    std::vector<LogFile> files = list_oldest_first(dir);
    std::vector<std::string> found(files.size());

    uint64_t total = 0;
    for (const auto& f : files) total += static_cast<uint64_t>(f.size);
    // At most four workers, or one when the hardware count reports 0. Below 16 MiB in total, or
    // with fewer than two files, the search stays on one thread. The worker count is also capped
    // by the file count, so zero files give zero workers and `work()` runs inline and finds
    // nothing.
    unsigned workers = std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency()));
    if (total < (16u << 20) || files.size() < 2) workers = 1;  // threads only pay off on large logs
    workers = std::min<unsigned>(workers, static_cast<unsigned>(files.size()));

    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic post-increment hands each index to exactly one worker.
        for (size_t i = next++; i < files.size(); i = next++) {
            if (interrupted()) return;
            search_file(files[i], pattern, strip, found[i]);
        }
    };
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);
        for (auto& t : threads) t.join();
    }
    // Checked only after every thread has joined, so no worker is still writing into `found`.
    check_interrupt();

    std::string out;
    size_t len = 0;
    for (const auto& s : found) len += s.size();
    // Reserving the summed size lets the concatenation in listing order run without regrowth.
    out.reserve(len);
    for (const auto& s : found) out += s;
    return out;
}

CommandOutcome DisplayTraceCommand::do_leaf(VxdiagHome&) {
    // With no argument, the usage is printed before the refusal.
    if (cmds_.empty()) {
        stdio_->print(mk_usage());
        refuse("display-trace needs a trace ID");
    }
    stdio_->verbose("Get log by trace_id");
    const std::string& word = cmds_.front();
    auto uuid = parse_uuid(word);
    // An unparseable word prints a message and returns false without a refusal.
    if (!uuid) {
        stdio_->print(echoed(word) + " is not trace id");
        return Value(false);
    }
    if (uuid->version() != 1) {
        // Printed in red as a critical message is, then refused.
        try {
            // When `critical` throws `ExitRequest`, it becomes a refusal with exit code 1.
            stdio_->critical(word + " is not trace id");
        } catch (const ExitRequest&) {
            throw RunRefusal(1, word + " is not trace id");
        }
    }
    // Searches for the canonical form of the UUID rather than the word as typed.
    std::string block = search_trace_logs(user_home_dir() + "/.vxdiag/log", uuid->canonical());
    stdio_->print(block);
    return Value(true);
}

}  // namespace vxdiag
