#pragma once
// The trace-log file writer. One record per message line:
//   "[%Y-%m-%d %H:%M:%S.mmm] [trace-id] [LEVEL] text"   (the id field only when set)
// All lines of one message reach the file in one append, so records of other
// threads and processes never tear or interleave them. At the first record of
// a new local day the file is moved to "<name>.YYYY-MM-DD" (the day it was last
// written) and only the newest `backup_count` moved files are kept. Processes
// that share the file agree on rotation through a lock on the log directory and
// by checking, under that lock, the file's own date and identity.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/io/fork_safe.hpp"

namespace vxdiag {

class TraceLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The most of one message that is logged: a longer one is cut (at a
    // character boundary) and ends in " (<n> bytes more)", so no message (a
    // result document, a long listing) can fill the log or slow the runs of
    // `display-trace` that scan it.
    static constexpr size_t MAX_MESSAGE = 64 * 1024;

    // The file is opened (and created) on the first record.
    TraceLogger(std::string path, std::string trace_id, int backup_count = 30, Clock clock = {});
    ~TraceLogger();
    TraceLogger(const TraceLogger&) = delete;
    TraceLogger& operator=(const TraceLogger&) = delete;

    // Writes one record per line of `msg` (cut to MAX_MESSAGE bytes first); a
    // final line feed adds no empty record. Failures to write are reported
    // once on standard error; the run goes on.
    void write(int level, std::string_view msg);

    const std::string& path() const { return path_; }
    const std::string& trace_id() const { return trace_id_; }

    // The record text for one message, as written (exposed for tests).
    static std::string format(std::chrono::system_clock::time_point t, std::string_view trace_id, int level,
                              std::string_view msg);
    // `msg` as it is logged: whole, or its first MAX_MESSAGE bytes (fewer at a
    // character boundary) and " (<n> bytes more)".
    static std::string capped(std::string_view msg);

private:
    void check_rotation(int64_t now);
    void open_locked();
    void rotate_locked(int64_t mtime);
    void prune_locked();
    void report(const std::string& what);

    std::string path_;
    std::string dir_;
    std::string base_;
    std::string trace_id_;
    int backup_count_;
    Clock clock_;

    ForkSafeSharedMutex mu_;  // shared while appending, exclusive while reopening
    int fd_ = -1;
    std::atomic<pid_t> pid_{0};
    std::atomic<int64_t> next_check_{0};  // epoch seconds of the next local midnight
    std::atomic<bool> reported_{false};
};

}  // namespace vxdiag
