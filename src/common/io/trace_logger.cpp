/*
 * Each record is built in memory, then appended under a shared lock to a descriptor opened with
 * O_APPEND. A cheap test against next_check_ sends the first record, the first after local
 * midnight and the first in a forked child to check_rotation. check_rotation takes the lock
 * exclusively and locks the log directory against other processes. It moves a file last written on
 * an earlier day to its dated name, prunes old ones and reopens the path when it no longer names
 * the open file. Write failures reach standard error once per logger.
 */
#include "common/io/trace_logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/io/io.hpp"
#include "common/io/terminal_text.hpp"

namespace vxdiag {

namespace {

struct tm local_tm(int64_t secs) {
    return fork_safe_localtime(static_cast<time_t>(secs));
}

// Days since the epoch of the local calendar date, for comparing dates.
int64_t local_day(int64_t secs) {
    struct tm tmv = local_tm(secs);
    int y = tmv.tm_year + 1900, m = tmv.tm_mon + 1, d = tmv.tm_mday;
    // Days are counted from March 1 so the leap day ends a year; for 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t next_local_midnight(int64_t secs) {
    struct tm tmv = local_tm(secs);
    // mktime normalizes an overflowing day (Jan 31 + 1 becomes Feb 1), and with tm_isdst -1 it
    // picks the daylight-saving state itself.
    tmv.tm_mday += 1;
    tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
    tmv.tm_isdst = -1;
    return static_cast<int64_t>(fork_safe_mktime(&tmv));
}

std::string date_text(int64_t secs) {
    struct tm tmv = local_tm(secs);
    char buf[16];
    fork_safe_strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    return buf;
}

// "YYYY-MM-DD"
bool is_date_suffix(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Loops over partial writes and retries EINTR; on any other error it returns false, leaving errno
// set for the caller's report.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The stamp text of one second, cached per thread: local time conversion is
// the costly part of a record.
void append_stamp(std::string& out, std::chrono::system_clock::time_point t) {
    thread_local int64_t cached_sec = INT64_MIN;
    thread_local char cached[24];
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Floor division keeps a 0-999 millisecond part before the epoch: us=-1500 gives sec=-1 and
    // ms=998.
    int64_t sec = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
    int ms = static_cast<int>((us - sec * 1000000) / 1000);
    if (sec != cached_sec) {
        struct tm tmv = local_tm(sec);
        fork_safe_strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tmv);
        cached_sec = sec;
    }
    out += '[';
    out += cached;
    char msbuf[8];
    snprintf(msbuf, sizeof msbuf, ".%03d] ", ms);
    out += msbuf;
}

// Serializes rotation among processes through flock on the directory's descriptor; if the
// directory cannot be opened, the work goes on unlocked.
class DirLock {
public:
    explicit DirLock(const std::string& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
            }
        }
    }
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    int fd_ = -1;
};

}  // namespace

TraceLogger::TraceLogger(std::string path, std::string trace_id, int backup_count, Clock clock)
    : path_(std::move(path)), trace_id_(std::move(trace_id)), backup_count_(backup_count), clock_(std::move(clock)) {
    auto slash = path_.rfind('/');
    // "/var/log/t.log" gives "/var/log" and "t.log", "/t.log" gives "/" and "t.log", "t.log" gives
    // "." and "t.log".
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

TraceLogger::~TraceLogger() {
    // Only the process that opened the descriptor closes it; a forked child that never logged
    // leaves its inherited copy alone.
    if (fd_ >= 0 && pid_ == current_pid()) ::close(fd_);
}

std::string TraceLogger::format(std::chrono::system_clock::time_point t, std::string_view trace_id, int level,
                                std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + 96);
    size_t start = 0;
    while (true) {
        size_t nl = msg.find('\n', start);
        std::string_view line = msg.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        append_stamp(out, t);
        if (!trace_id.empty()) {
            out += '[';
            out += trace_id;
            out += "] ";
        }
        out += '[';
        out += level_name(level);
        out += "] ";
        out += line;
        out += '\n';
        // One record per line: "a\nb\n" gives two records, while an empty message or a lone line
        // feed gives one record with empty text.
        if (nl == std::string_view::npos || nl + 1 == msg.size()) break;
        start = nl + 1;
    }
    return out;
}

std::string TraceLogger::capped(std::string_view msg) {
    if (msg.size() <= MAX_MESSAGE) return std::string(msg);
    size_t cut = MAX_MESSAGE;
    // Never inside a character: back to the start of the one at the cut.
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80 && MAX_MESSAGE - cut < 4) --cut;
    std::string out(msg.substr(0, cut));
    out += " (" + std::to_string(msg.size() - cut) + " bytes more)";
    return out;
}

void TraceLogger::write(int level, std::string_view msg) {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    std::string cut;
    if (msg.size() > MAX_MESSAGE) {
        cut = capped(msg);
        msg = cut;
    }
    std::string text = format(now, trace_id_, level, msg);
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Lock-free fast path; check_rotation tests again under its exclusive lock, so only one of
    // several threads passing here acts.
    if (secs >= next_check_.load(std::memory_order_acquire) || pid_ != current_pid()) check_rotation(secs);
    // Shared: appends from many threads run together, O_APPEND placing each at the end, while a
    // reopen waits for them.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (fd_ < 0 || !write_all(fd_, text.data(), text.size())) report(std::strerror(errno));
}

void TraceLogger::report(const std::string& what) {
    // The path comes from the configuration: shown, never obeyed.
    if (!reported_.exchange(true)) fprintf(stderr, "trace log %s: %s\n", terminal_text(path_).c_str(), what.c_str());
}

// Opens the file on the first record, again in a child process, and at each
// local midnight decides, together with the other writers, whether the file
// is rotated now.
void TraceLogger::check_rotation(int64_t now) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (pid_ != current_pid()) {
        // A copy of the writer in a forked child: the descriptor is shared
        // with the parent; the child gets its own.
        if (fd_ >= 0 && pid_ != 0) ::close(fd_);
        fd_ = -1;
        pid_ = current_pid();
        next_check_ = 0;
    }
    // The early return also needs an open fd_, so a first record, or one after a failed open,
    // always goes on.
    if (now < next_check_.load() && fd_ >= 0) return;  // another thread did it
    DirLock dir_lock(dir_);
    struct stat st {};
    bool exists = ::stat(path_.c_str(), &st) == 0;
    // An empty file is never rotated; one last modified on an earlier local day moves aside before
    // this record is written.
    if (exists && st.st_size > 0 && local_day(st.st_mtime) < local_day(now)) {
        rotate_locked(st.st_mtime);
        exists = false;
    }
    struct stat own {};
    // Reopens when the path is missing or names another file than fd_, as after another process
    // rotated it.
    if (fd_ < 0 || !exists || fstat(fd_, &own) != 0 || own.st_ino != st.st_ino || own.st_dev != st.st_dev) {
        open_locked();
    }
    next_check_.store(next_local_midnight(now), std::memory_order_release);
}

void TraceLogger::open_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) report(std::strerror(errno));
}

void TraceLogger::rotate_locked(int64_t mtime) {
    std::string target = path_ + "." + date_text(mtime);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A file for that day exists already (the clock went back, or a
        // writer with a stale clock): append instead of replacing it.
        int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        bool ok = in >= 0 && out >= 0;
        char buf[65536];
        ssize_t n;
        while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = write_all(out, buf, static_cast<size_t>(n));
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        // The live file is removed only after all its bytes were appended to the dated one.
        if (!ok || ::unlink(path_.c_str()) != 0) {
            report("rotation failed: " + std::string(std::strerror(errno)));
            return;
        }
    } else if (::rename(path_.c_str(), target.c_str()) != 0) {
        report("rotation failed: " + std::string(std::strerror(errno)));
        return;
    }
    prune_locked();
}

void TraceLogger::prune_locked() {
    DIR* d = opendir(dir_.c_str());
    if (!d) return;
    std::vector<std::string> rotated;
    std::string prefix = base_ + ".";
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        // Only names made of base_, a dot and a YYYY-MM-DD suffix count; other files in the
        // directory are left alone.
        if (name.size() == prefix.size() + 10 && name.substr(0, prefix.size()) == prefix &&
            is_date_suffix(name.substr(prefix.size()))) {
            rotated.emplace_back(name);
        }
    }
    closedir(d);
    if (rotated.size() <= static_cast<size_t>(std::max(backup_count_, 0))) return;
    // Such dates sort as text in time order, so the first entries are the oldest: 32 files with
    // backup_count_ 30 drop two, and a negative count keeps none.
    std::sort(rotated.begin(), rotated.end());
    size_t drop = rotated.size() - static_cast<size_t>(std::max(backup_count_, 0));
    for (size_t i = 0; i < drop; ++i) ::unlink((dir_ + "/" + rotated[i]).c_str());
}

}  // namespace vxdiag
