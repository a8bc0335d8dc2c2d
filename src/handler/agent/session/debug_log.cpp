/*
 * Masks secrets in agent log messages, writes them to a shared debug file, and passes
 * INFO-and-above messages to one process-wide sink. configure_debug_logging opens or reuses the
 * file named by the environment and attaches it to a logger. AgentLogger::log then masks the
 * message, appends a timestamped line to that file and hands the masked text to the sink set by
 * set_agent_log_sink. Loggers and open files sit in heap-allocated maps that are never destroyed,
 * and nothing here erases from them, so the raw pointers handed out stay valid. Masking runs in
 * three passes: keyword pairs and bearer tokens, then mask_secrets_in_text, then the literal
 * values of secret-named environment variables.
 */
#include "handler/agent/session/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/tool/secret_mask.hpp"
#include "handler/agent/session/env_vars.hpp"

// Declared by hand for secret_env_values, which walks the whole process environment.
extern char** environ;

namespace vxdiag::agent {

// One instance per path, kept in open_files() and shared by every logger attached to that path.
class DebugLogFile {
public:
    DebugLogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    // One write(2) per line: O_APPEND keeps lines of other processes whole, the
    // mutex those of other threads (a short write is finished under it).
    void write_line(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        const char* p = line.data();
        size_t left = line.size();
        // A short write moves p forward and writes the rest; EINTR retries the same chunk.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a full disk must not stop the agent
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_;
    std::mutex mu_;
};

namespace {

std::mutex g_sink_mu;
AgentLogSink g_sink;

std::string env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

// Opens the debug file for appending; -1 with `reason` set when it may not be used.
int open_debug_file(const std::string& path, std::string& reason) {
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path, which the S_ISREG check then
    // rejects; the flag is cleared before returning so writes block normally. O_NOFOLLOW makes a
    // symbolic link fail with ELOOP.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int err = errno;
        reason = err == ELOOP ? "refusing to follow a symbolic link" : std::strerror(err);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        reason = "the file belongs to another user";
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);  // it holds prompts and tool arguments
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::mutex g_files_mu;
// Entries are keyed by the path text as given, so two spellings of one file get two descriptors.
std::map<std::string, std::unique_ptr<DebugLogFile>>& open_files() {
    static auto* files = new std::map<std::string, std::unique_ptr<DebugLogFile>>();  // never closed
    return *files;
}

// Only `text` is lowered, so `word` must already be lowercase; a match that would run past the end
// is false.
bool ieq_at(std::string_view text, size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
    return true;
}

bool ends_value(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == '}' ||
           c == ']' || c == '&' || c == ';' || c == ')';
}

// Masks the value that starts at `pos` (after separators); returns where scanning goes on.
size_t mask_value_at(std::string& out, std::string_view text, size_t pos, bool allow_scheme) {
    size_t i = pos;
    size_t seps = 0;
    bool assigns = false;
    while (i < text.size() && seps < 4 && (text[i] == '"' || text[i] == '\'' || text[i] == ':' || text[i] == '=' ||
                                           text[i] == ' ' || text[i] == '\t')) {
        assigns = assigns || text[i] == ':' || text[i] == '=';
        ++i;
        ++seps;
    }
    if (!assigns) return pos;  // "api_keys_total", "OPENAI_API_KEY is unset": not a key/value pair
    if (allow_scheme) {
        for (std::string_view scheme : {"bearer ", "basic ", "token "}) {
            if (ieq_at(text, i, scheme)) {
                i += scheme.size();
                break;
            }
        }
    }
    out.append(text.substr(pos, i - pos));
    size_t end = i;
    while (end < text.size() && !ends_value(text[end])) ++end;
    if (end > i) out += "***";
    return end;
}

std::vector<std::string> secret_env_values() {
    std::vector<std::string> values;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        std::string_view value = entry.substr(eq + 1);
        if (value.size() < 8) continue;  // too short to mask without hiding ordinary words
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
        // Names are uppercased first, so `openai_api_key` matches `_API_KEY`.
        if (ends("_API_KEY") || ends("_APIKEY") || ends("_TOKEN") || ends("_SECRET") ||
            name.find("PASSWORD") != std::string::npos)
            values.emplace_back(value);
    }
    return values;
}

}  // namespace

// Returns the previous sink so a caller can put it back.
AgentLogSink set_agent_log_sink(AgentLogSink sink) {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    std::swap(g_sink, sink);
    return sink;
}

AgentLogSink trace_log_sink(const IOPtr& io) {
    std::weak_ptr<IO> weak = io;
    // Holds the IO weakly: the sink does not keep it alive, and messages logged after it is gone
    // are dropped.
    return [weak](int level, std::string_view component, std::string_view message) {
        if (auto io = weak.lock()) io->log(level, fmt::format("[{}] {}", component, message));
    };
}

AgentLogger::AgentLogger(std::string name) : name_(std::move(name)) {}

// The acquire load pairs with the release store in attach, so a thread that sees the pointer also
// sees the finished DebugLogFile.
bool AgentLogger::debug_enabled() const { return file_.load(std::memory_order_acquire) != nullptr; }

void AgentLogger::attach(DebugLogFile* file) { file_.store(file, std::memory_order_release); }

void AgentLogger::log(int level, std::string_view message) {
    DebugLogFile* file = file_.load(std::memory_order_acquire);
    // Without a file, debug-level messages are dropped before any masking work is done.
    if (level < INFO && !file) return;
    std::string masked = mask_log_secrets(message);
    if (file) file->write_line(format_debug_line(name_, masked) + "\n");
    if (level >= INFO) {
        // The sink is copied under the lock and called after it is released, so a sink may itself
        // log or replace the sink without deadlocking on g_sink_mu.
        AgentLogSink sink;
        {
            std::lock_guard<std::mutex> lock(g_sink_mu);
            sink = g_sink;
        }
        if (sink) sink(level, name_, masked);
    }
}

AgentLogger& agent_logger(std::string_view name) {
    static std::mutex mu;
    // std::less<> lets find take the string_view without building a std::string.
    static auto* loggers = new std::map<std::string, std::unique_ptr<AgentLogger>, std::less<>>();
    std::lock_guard<std::mutex> lock(mu);
    auto it = loggers->find(name);
    if (it == loggers->end()) it = loggers->emplace(std::string(name), std::make_unique<AgentLogger>(std::string(name))).first;
    return *it->second;
}

bool configure_debug_logging(AgentLogger& log) {
    // An unset or empty DEBUG variable leaves the logger without a file, so only INFO and above
    // reach the sink.
    if (env_text(env_vars::DEBUG).empty()) return false;
    const char* file_env = std::getenv(std::string(env_vars::DEBUG_FILE).c_str());
    std::string path = file_env ? std::string(file_env) : std::string(env_vars::DEFAULT_DEBUG_FILE);
    DebugLogFile* file = nullptr;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(g_files_mu);
        auto& files = open_files();
        auto it = files.find(path);
        if (it != files.end()) {
            file = it->second.get();
        } else {
            int fd = open_debug_file(path, reason);
            if (fd >= 0) file = files.emplace(path, std::make_unique<DebugLogFile>(path, fd)).first->second.get();
        }
    }
    if (!file) {
        std::string warning = fmt::format("Warning: could not open debug log file {}: {}\n", terminal_text(path), reason);
        std::fputs(warning.c_str(), stderr);
        std::fflush(stderr);
        return false;
    }
    log.attach(file);
    return true;
}

std::string format_debug_line(std::string_view component, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Only the millisecond remainder is kept: 1234567 ms since the epoch gives 567, printed as
    // ",567"; 5 prints as ",005".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm {};
    ::localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d} {} {}", stamp, static_cast<int>(ms), component, message);
}

std::string mask_log_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A cheap first-letter test before the case-insensitive keyword comparisons.
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (c == 'a' && ieq_at(text, i, "authorization")) {
            // The keyword keeps its own spelling and case; only the value after it is masked.
            out.append(text.substr(i, 13));
            i = mask_value_at(out, text, i + 13, true);
            continue;
        }
        if (c == 'a' && (ieq_at(text, i, "api_key") || ieq_at(text, i, "api-key"))) {
            out.append(text.substr(i, 7));
            i = mask_value_at(out, text, i + 7, false);
            continue;
        }
        if (c == 'a' && ieq_at(text, i, "apikey")) {
            out.append(text.substr(i, 6));
            i = mask_value_at(out, text, i + 6, false);
            continue;
        }
        // The preceding character must not be a letter or digit, so "xbearer abc" is left alone
        // while "Bearer abc" becomes "Bearer ***".
        if (c == 'b' && ieq_at(text, i, "bearer ") && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            out.append(text.substr(i, 7));
            size_t end = i + 7;
            while (end < text.size() && !ends_value(text[end])) ++end;
            if (end > i + 7) out += "***";
            i = end;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    // And every secret that the program's one masking finds in a text
    // (keys by shape, pairs, URLs, options); the line is not rewritten.
    out = mask_secrets_in_text(out);
    for (const auto& secret : secret_env_values()) {
        // The search resumes just past the inserted "***", so the replacement is not scanned
        // again.
        for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3))
            out.replace(pos, secret.size(), "***");
    }
    return out;
}

}  // namespace vxdiag::agent
