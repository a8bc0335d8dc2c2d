#include "handler/agent/tui/history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/tool/unicode_text.hpp"
#include "common/value.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.history"); }

// A failed system call with its errno text.
struct SysError {
    std::string what;
};

std::string sys_text(const std::string& call, const std::string& path) {
    return call + " " + path + ": " + std::strerror(errno);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// How long a lock held by another program is waited for: an instance
// compacting holds it for milliseconds; a program that holds it for longer
// must not keep our writes (nor our end) waiting.
constexpr auto kWriteLockWait = std::chrono::seconds(5);
constexpr auto kLoadLockWait = std::chrono::seconds(60);

// Takes the lock, waiting at most `wait`, and no longer once `stop` is set.
void lock(int fd, int operation, const std::string& path, std::chrono::steady_clock::duration wait,
          const std::atomic<bool>* stop) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw SysError{sys_text("flock", path)};
        if (stop && stop->load()) throw SysError{"gave up waiting for the lock of " + path};
        if (std::chrono::steady_clock::now() >= deadline) throw SysError{path + " stayed locked by another program"};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Opens `path` and locks it. A compaction may have renamed a new file over
// the one we opened while we waited for its lock: then the lock is taken on
// the file the name now leads to, so no line goes into a file nobody reads.
void open_locked(Fd& fd, const std::string& path, int flags, int operation,
                 std::chrono::steady_clock::duration wait = kWriteLockWait, const std::atomic<bool>* stop = nullptr) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Non-blocking, so that a pipe put in the file's place cannot hang us.
        fd.reset(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600));
        if (fd.get() < 0) throw SysError{sys_text("open", path)};
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) throw SysError{sys_text("fstat", path)};
        if (!S_ISREG(held.st_mode)) throw SysError{path + " is not a regular file"};
        lock(fd.get(), operation, path, wait, stop);
        if (::stat(path.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return;
        } else if (errno != ENOENT) {
            throw SysError{sys_text("stat", path)};
        }
    }
    throw SysError{"the file " + path + " keeps being replaced"};
}

// The directory and its missing parents; the last one, when new, with 0700.
void make_parent_dir(const std::string& path) {
    fs::path dir = fs::path(path).parent_path();
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) throw SysError{"cannot create " + dir.parent_path().string() + ": " + ec.message()};
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw SysError{sys_text("mkdir", dir.string())};
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SysError{sys_text("write", path)};
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads the whole file forward and checks that it is UTF-8. Lines written by
// us are ASCII, so eight bytes at a time are checked for a high bit first.
bool is_utf8_file(int fd, const std::string& path, const std::atomic<bool>* stop) {
    constexpr size_t kChunk = 1 << 16;
    std::vector<unsigned char> buf(kChunk);
    int need = 0;  // continuation bytes still expected
    unsigned char lo = 0x80, hi = 0xBF;
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SysError{sys_text("read", path)};
        }
        if (got == 0) return need == 0;
        // A history that ends does not wait for the rest of a large file.
        if (stop && stop->load()) throw SysError{"stopped reading " + path};
        const unsigned char* p = buf.data();
        size_t n = static_cast<size_t>(got), i = 0;
        while (i < n) {
            if (need == 0) {
                while (i + 8 <= n) {
                    uint64_t word;
                    std::memcpy(&word, p + i, 8);
                    if (word & 0x8080808080808080ULL) break;
                    i += 8;
                }
                if (i >= n) break;
                unsigned char b = p[i++];
                if (b < 0x80) continue;
                lo = 0x80, hi = 0xBF;
                if (b >= 0xC2 && b <= 0xDF) need = 1;
                else if (b == 0xE0) need = 2, lo = 0xA0;
                else if (b == 0xED) need = 2, hi = 0x9F;  // no surrogates
                else if (b >= 0xE1 && b <= 0xEF) need = 2;
                else if (b == 0xF0) need = 3, lo = 0x90;
                else if (b >= 0xF1 && b <= 0xF3) need = 3;
                else if (b == 0xF4) need = 3, hi = 0x8F;
                else return false;
            } else {
                unsigned char b = p[i++];
                if (b < lo || b > hi) return false;
                --need;
                lo = 0x80, hi = 0xBF;
            }
        }
    }
}

// The longest line an entry the history writes can take (every byte of it
// escaped as \u00XX at worst, and the quotes): longer lines are passed over
// unread when a file is read.
constexpr size_t kMaxLineBytes = 6 * HistoryManager::MAX_FILE_ENTRY_BYTES + 2;

void read_exactly(int fd, char* out, size_t size, off_t at, const std::string& path) {
    size_t have = 0;
    while (have < size) {
        ssize_t n = ::pread(fd, out + have, size - have, at + static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SysError{sys_text("read", path)};
        if (n == 0) throw SysError{path + " shrank while it was read"};
        have += static_cast<size_t>(n);
    }
}

// The newest `count` non-empty lines of the file (trailing carriage returns
// removed), oldest first. Line ends are found backwards from the end of the
// file a block at a time; only the lines kept are read, and a line longer
// than kMaxLineBytes is passed over: what is held is bounded by `count`
// lines of that size, whatever the file holds.
std::vector<std::string> read_tail_lines(int fd, size_t count, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SysError{sys_text("fstat", path)};
    if (count == 0 || st.st_size <= 0) return {};
    std::vector<std::string> newest_first;
    auto take = [&](off_t begin, off_t end) {
        if (end <= begin || static_cast<size_t>(end - begin) > kMaxLineBytes) return;
        std::string line(static_cast<size_t>(end - begin), '\0');
        read_exactly(fd, line.data(), line.size(), begin, path);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) newest_first.push_back(std::move(line));
    };
    constexpr off_t kBlock = 1 << 16;
    std::vector<char> block(static_cast<size_t>(kBlock));
    off_t line_end = st.st_size;  // the end of the line being looked at
    for (off_t pos = st.st_size; pos > 0 && newest_first.size() < count;) {
        const off_t start = pos > kBlock ? pos - kBlock : 0;
        read_exactly(fd, block.data(), static_cast<size_t>(pos - start), start, path);
        for (off_t i = pos - start; i-- > 0 && newest_first.size() < count;) {
            if (block[static_cast<size_t>(i)] != '\n') continue;
            take(start + i + 1, line_end);
            line_end = start + i;
        }
        pos = start;
        if (pos == 0 && newest_first.size() < count) take(0, line_end);
    }
    return std::vector<std::string>(newest_first.rbegin(), newest_first.rend());
}

}  // namespace

std::string default_history_path() { return default_config_dir() + "/history.jsonl"; }

std::string encode_history_line(std::string_view entry) { return json_dumps(Value(std::string(entry)), true); }

std::string decode_history_line(std::string_view line) {
    Value v = Value::parse(line.begin(), line.end(), nullptr, false);
    if (v.is_discarded()) return std::string(line);
    if (v.is_string()) return v.get<std::string>();
    return json_dumps(v);
}

HistoryManager::HistoryManager(std::string history_file, size_t max_entries, Load load)
    : history_file_(std::move(history_file)), max_entries_(max_entries), load_later_(load == Load::Later) {
    if (load == Load::Now) entries_ = read_file(history_file_, max_entries_, nullptr);
}

std::vector<HistoryManager::Entry> HistoryManager::read_file(const std::string& file, size_t max_entries,
                                                             const std::atomic<bool>* stop) {
    std::vector<Entry> out;
    struct stat st {};
    // A path that cannot exist (a file where a directory should be) is no history yet.
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return out;
    try {
        Fd fd;
        // Shared lock: no half-written line of another instance is read.
        open_locked(fd, file, O_RDONLY, LOCK_SH, kLoadLockWait, stop);
        if (!is_utf8_file(fd.get(), file, stop)) throw SysError{file + " is not valid UTF-8"};
        for (const auto& line : read_tail_lines(fd.get(), max_entries, file)) {
            std::string entry = decode_history_line(line);
            // Written by an older version, or by hand: kept out as a new one is.
            if (entry.size() > MAX_FILE_ENTRY_BYTES) continue;
            out.push_back(std::make_shared<const std::string>(std::move(entry)));
        }
    } catch (const SysError& e) {
        out.clear();
        if (stop && stop->load()) return out;  // the history ended meanwhile: nobody to tell
        log().warning("Failed to load history from " + file + "; starting with empty history");
        log().debug(e.what);
    }
    return out;
}

namespace {

void append_entry(const std::string& file, const std::string& entry) {
    try {
        make_parent_dir(file);
        Fd fd;
        open_locked(fd, file, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
        std::string line = encode_history_line(entry);
        line += '\n';
        write_all(fd.get(), line, file);
    } catch (const SysError& e) {
        log().warning("Failed to append history entry to " + file);
        log().debug(e.what);
    }
}

void compact_file(const std::string& file, size_t max_entries) {
    std::string tmp;
    try {
        make_parent_dir(file);
        Fd fd;
        open_locked(fd, file, O_RDONLY | O_CREAT, LOCK_EX);
        // The file's own newest lines: other instances' lines stay.
        std::string content;
        for (const auto& line : read_tail_lines(fd.get(), max_entries, file)) content += line + "\n";
        fs::path target(file);
        tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        Fd out(::mkstemp(tmp.data()));
        if (out.get() < 0) {
            tmp.clear();
            throw SysError{sys_text("mkstemp", file)};
        }
        write_all(out.get(), content, tmp);
        if (::fsync(out.get()) != 0) throw SysError{sys_text("fsync", tmp)};
        out.reset();
        // Renamed while the lock is held: a waiting instance then finds
        // the name leading to a new file and locks that one.
        if (::rename(tmp.c_str(), file.c_str()) != 0) throw SysError{sys_text("rename", tmp)};
        tmp.clear();
    } catch (const SysError& e) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        log().warning("Failed to compact history file " + file);
        log().debug(e.what);
    }
}

}  // namespace

// One thread that does the file's work in the order given; it ends once
// what was given is done.
class HistoryManager::Writer {
public:
    Writer() : thread_([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void give(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(std::move(job));
            ++pending_;
        }
        cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // closing, and all done
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();  // failures of the file are logged inside
            } catch (const std::exception& e) {
                log().warning(std::string("Failed to write the history file: ") + e.what());
            }
            job = nullptr;
            lock.lock();
            --pending_;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t pending_ = 0;
    bool closing_ = false;
    std::thread thread_;
};

HistoryManager::~HistoryManager() {
    stop_->store(true);
    // Never read: what was added is still written.
    for (auto& job : before_loading_) {
        try {
            job();
        } catch (const std::exception& e) {
            log().warning(std::string("Failed to write the history file: ") + e.what());
        }
    }
}

void HistoryManager::flush() {
    if (writer_) writer_->wait_idle();
}

void HistoryManager::start_loading(std::function<void()> ready) {
    if (loaded_) return;
    auto loaded = std::make_shared<Loaded>();
    auto job = [loaded, ready = std::move(ready), file = history_file_, max = max_entries_, stop = stop_] {
        std::vector<Entry> entries;
        if (!stop->load()) entries = read_file(file, max, stop.get());
        {
            std::lock_guard<std::mutex> lock(loaded->mu);
            loaded->entries = std::move(entries);
            loaded->done = true;
        }
        if (ready) ready();
    };
    loaded_ = loaded;
    loading_ = true;
    std::vector<std::function<void()>> waiting = std::move(before_loading_);
    before_loading_.clear();
    try {
        if (!writer_) writer_ = std::make_unique<Writer>();
    } catch (const std::system_error& e) {
        // No thread to be had: read here, late rather than never.
        log().debug(std::string("No history thread: ") + e.what());
        job();
        for (auto& w : waiting) w();
        return;
    }
    writer_->give(std::move(job));
    for (auto& w : waiting) writer_->give(std::move(w));
}

bool HistoryManager::finish_loading() {
    if (!loading_ || !loaded_) return false;
    std::vector<Entry> read;
    {
        std::lock_guard<std::mutex> lock(loaded_->mu);
        if (!loaded_->done) return false;
        read = std::move(loaded_->entries);
    }
    loading_ = false;
    if (read.empty()) return true;
    // A walk under way keeps its place among the entries it knew.
    if (current_index_ >= 0) current_index_ += static_cast<long>(read.size());
    read.insert(read.end(), entries_.begin(), entries_.end());
    entries_ = std::move(read);
    if (entries_.size() > 2 * max_entries_) {
        const long drop = static_cast<long>(entries_.size() - max_entries_);
        entries_.erase(entries_.begin(), entries_.begin() + drop);
        if (current_index_ >= 0) current_index_ = std::max<long>(0, current_index_ - drop);
    }
    return true;
}

bool HistoryManager::storable(std::string_view entry) const {
    return !entry.empty() && entry.front() != '/' && (entries_.empty() || *entries_.back() != entry);
}

HistoryManager::Added HistoryManager::add(std::string_view text) {
    Added added = Added::NotStored;
    const std::string_view entry = unicode_strip(text);
    if (storable(entry)) added = store(std::make_shared<const std::string>(entry));
    reset_navigation();
    return added;
}

HistoryManager::Added HistoryManager::add(Entry text) {
    Added added = Added::NotStored;
    if (text) {
        const std::string_view entry = unicode_strip(*text);
        if (storable(entry))
            added = store(entry.size() == text->size() ? std::move(text) : std::make_shared<const std::string>(entry));
    }
    reset_navigation();
    return added;
}

HistoryManager::Added HistoryManager::store(Entry stored) {
    entries_.push_back(stored);
    const bool compact = entries_.size() > 2 * max_entries_;
    if (compact) entries_.erase(entries_.begin(), entries_.end() - static_cast<long>(max_entries_));
    const bool to_file = stored->size() <= MAX_FILE_ENTRY_BYTES;
    const Added added = to_file ? Added::Stored : Added::MemoryOnly;
    if (!to_file && !compact) return added;
    auto job = [file = history_file_, line = to_file ? stored : nullptr, compact, max = max_entries_] {
        if (line) append_entry(file, *line);
        if (compact) compact_file(file, max);
    };
    // Added before the file was read (keys typed ahead of the first frame):
    // written after the reading.
    if (load_later_ && !loaded_) {
        before_loading_.push_back(std::move(job));
        return added;
    }
    // Once the history has a thread of its own (it reads the file there),
    // the file's work goes there too, in order.
    if (writer_) {
        writer_->give(std::move(job));
        return added;
    }
    try {
        job();
    } catch (const std::exception& e) {
        log().warning(std::string("Failed to write the history file: ") + e.what());
    }
    return added;
}

bool HistoryManager::matches(const std::string& entry) const {
    if (query_.empty()) return true;
    // Lowered a piece at a time (the lower form is made character by
    // character), so a large entry is never copied whole; the window keeps
    // the piece's end where a match may begin.
    constexpr size_t kPiece = 64 * 1024;
    std::string window;
    for (size_t at = 0; at < entry.size();) {
        size_t end = std::min(entry.size(), at + kPiece);
        while (end < entry.size() && (static_cast<unsigned char>(entry[end]) & 0xC0) == 0x80) ++end;
        window += utf8_lower(std::string_view(entry).substr(at, end - at));
        if (window.find(query_) != std::string::npos) return true;
        if (window.size() >= query_.size()) window.erase(0, window.size() - (query_.size() - 1));
        at = end;
    }
    return false;
}

std::vector<std::string> HistoryManager::entries() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(*e);
    return out;
}

HistoryManager::Entry HistoryManager::get_previous(std::string_view current_input, std::string_view query) {
    if (entries_.empty()) return nullptr;
    if (current_index_ < 0) {
        temp_input_ = std::make_shared<const std::string>(current_input);
        current_index_ = static_cast<long>(entries_.size());
        query_ = utf8_lower(unicode_strip(query));
    }
    for (long i = current_index_ - 1; i >= 0; --i) {
        if (matches(*entries_[static_cast<size_t>(i)])) {
            current_index_ = i;
            return entries_[static_cast<size_t>(i)];
        }
    }
    return nullptr;
}

HistoryManager::Entry HistoryManager::get_next() {
    if (current_index_ < 0) return nullptr;
    for (size_t i = static_cast<size_t>(current_index_) + 1; i < entries_.size(); ++i) {
        if (matches(*entries_[i])) {
            current_index_ = static_cast<long>(i);
            return entries_[i];
        }
    }
    Entry saved = std::move(temp_input_);
    reset_navigation();
    return saved ? saved : std::make_shared<const std::string>();
}

void HistoryManager::reset_navigation() {
    current_index_ = -1;
    temp_input_.reset();
    query_.clear();
}

}  // namespace vxdiag::agent
