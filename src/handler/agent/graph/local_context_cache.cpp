/*
 * Keeps the detection programs' answers in a JSON file, one entry per key built from the
 * directory, the shown text, the effective user and an environment digest, and hands an answer
 * back only while its sources still look as they did when it was stored. A snapshot digests each
 * source's stat identity: get recomputes it against the stored digest, and put keeps an answer
 * only if its sources did not change during the run or within RACY_WINDOW of the store's start.
 * put only stages pieces in memory; save merges them over the loaded ones and writes a temporary
 * file renamed over the cache.
 */
#include "handler/agent/graph/local_context_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/tool/secret_mask.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent::context_cache {

namespace {

AgentLogger& logger() { return agent_logger("agent.local_context"); }

// A file of another version is ignored whole on load and replaced by the next save.
constexpr int kVersion = 1;

// Two 64-bit FNV-1a lanes with different starts, each finished by a mixer:
// a digest no accident repeats (the file is the user's own; no one is
// expected to forge it, and whoever can write it can write any answer).
class Digest {
public:
    // The length prefix keeps boundaries apart: "ab" then "c" feeds "2:ab1:c", while "a" then "bc"
    // feeds "1:a2:bc".
    void add(std::string_view s) {
        add_raw(std::to_string(s.size()));
        add_raw(":");
        add_raw(s);
    }
    // 32 hex digits, 16 from each lane.
    std::string hex() const { return fmt::format("{:016x}{:016x}", mix(a_), mix(b_)); }

private:
    void add_raw(std::string_view s) {
        for (unsigned char c : s) {
            // Both lanes take the same bytes and multiplier; only their starting values differ.
            a_ = (a_ ^ c) * 0x100000001b3ULL;
            b_ = (b_ ^ c) * 0x100000001b3ULL;
        }
    }
    // Spreads every input bit over the whole word before it is printed.
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    uint64_t a_ = 0xcbf29ce484222325ULL;
    uint64_t b_ = 0x84222325cbf29ce4ULL;
};

// Nanoseconds since the epoch; an int64_t holds these until about the year 2262.
int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// One source as it is now; `newest` gets its latest change time (files and
// directories looked at in full only).
std::string identity(const Source& s, int64_t& newest) {
    struct stat st {};
    // full and kind follow a symlink to its target; the other looks describe the link itself.
    const bool follow = s.look == Look::full || s.look == Look::kind;
    int rc = follow ? ::stat(s.path.c_str(), &st) : ::lstat(s.path.c_str(), &st);
    // A missing path gives "-", so a file appearing later changes the digest; other errors keep
    // their number and count as a state too.
    if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? "-" : fmt::format("E{}", errno);
    std::string id = fmt::format("{:x}.{:x}.{:o}.{}", static_cast<uint64_t>(st.st_dev),
                                 static_cast<uint64_t>(st.st_ino), static_cast<unsigned>(st.st_mode & S_IFMT),
                                 static_cast<unsigned>(st.st_uid));
    // node and kind stop at device, inode, type and owner, so a content change leaves them alone
    // and does not move `newest`.
    if (s.look == Look::node || s.look == Look::kind) return id;
    // Both times count: a chmod or a link change moves only the ctime.
    const int64_t m = nanos(st.st_mtim), c = nanos(st.st_ctim);
    newest = std::max({newest, m, c});
    return id + fmt::format(".{:o}.{}.{}.{}", static_cast<unsigned>(st.st_mode & 07777), static_cast<int64_t>(st.st_size),
                            m, c);
}

// Variables a shell sets anew for each command or terminal, which none of
// the detection's programs reads for its answer.
bool volatile_name(std::string_view name) {
    // Dropped before digesting, so a new terminal or SSH login does not invalidate stored answers.
    static constexpr std::string_view names[] = {"_",          "OLDPWD",        "SHLVL",          "WINDOWID",
                                                 "TMUX_PANE",  "TERM_SESSION_ID", "ITERM_SESSION_ID", "SSH_CLIENT",
                                                 "SSH_CONNECTION", "SSH_TTY",    "XDG_SESSION_ID", "COLUMNS",
                                                 "LINES"};
    for (auto n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

// Each source adds its look letter and path before its identity, so reordering sources or changing
// a look changes the digest. racy is set when the newest change is at or after since minus
// RACY_WINDOW; with no sources beyond node or kind, newest stays INT64_MIN and racy is false.
Snapshot snapshot(const std::vector<Source>& sources, std::chrono::system_clock::time_point since) {
    Digest d;
    int64_t newest = INT64_MIN;
    for (const auto& s : sources) {
        d.add(std::string(1, static_cast<char>(s.look)) + s.path);
        d.add(identity(s, newest));
    }
    const int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>((since - RACY_WINDOW).time_since_epoch()).count();
    return Snapshot{d.hex(), newest >= limit, sources.size()};
}

std::string environment_digest(const std::vector<std::string>& env) {
    std::vector<std::string_view> kept;
    for (const auto& e : env) {
        // Without '=' the whole entry is the name.
        std::string_view name = std::string_view(e).substr(0, e.find('='));
        // Secret values are left out, so changing one never invalidates an answer.
        if (volatile_name(name) || is_secret_name(name)) continue;
        kept.push_back(e);
    }
    // Sorted so the order of the environment does not matter.
    std::sort(kept.begin(), kept.end());
    Digest d;
    for (auto e : kept) d.add(e);
    return d.hex();
}

std::string cache_path() { return default_config_dir() + "/local_context_cache.json"; }

// Any difference in these four parts gives a separate entry in the same file.
Store::Store(std::string path, const std::string& dir, const std::string& shown, const std::string& env_digest)
    : path_(std::move(path)), started_(std::chrono::system_clock::now()) {
    Digest k;
    k.add(dir);
    k.add(shown);
    k.add(std::to_string(::geteuid()));
    k.add(env_digest);
    key_ = k.hex();
    pieces_ = Value::object();
    changed_ = Value::object();
    doc_ = Value{{"version", kVersion}, {"entries", Value::array()}};
    // O_NOFOLLOW makes a symlink at the path fail the open; O_NONBLOCK keeps a FIFO there from
    // blocking it.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    std::string text;
    struct stat st {};
    // Read only from a regular file owned by the effective user and no larger than MAX_FILE_BYTES.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<size_t>(st.st_size) <= MAX_FILE_BYTES) {
        char buf[65536];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            text.append(buf, static_cast<size_t>(r));
            // The file may have grown after fstat; reading stops once past the limit.
            if (text.size() > MAX_FILE_BYTES) break;
        }
    }
    ::close(fd);
    if (text.empty() || text.size() > MAX_FILE_BYTES) return;
    // Parses without throwing: bad JSON yields a discarded value, which fails is_object.
    Value doc = Value::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || doc["version"] != kVersion || !doc.contains("entries") ||
        !doc["entries"].is_array())
        return;
    doc_ = std::move(doc);
    // The first entry with this key wins.
    for (const auto& e : doc_["entries"])
        if (e.is_object() && e.contains("key") && e["key"] == key_ && e.contains("pieces") && e["pieces"].is_object()) {
            pieces_ = e["pieces"];
            break;
        }
}

std::optional<Value> Store::get(const std::string& piece, const std::string& bound) {
    std::lock_guard lock(mutex_);
    if (!pieces_.contains(piece)) return std::nullopt;
    const Value& p = pieces_[piece];
    if (!p.is_object() || !p.contains("bound") || p["bound"] != bound || !p.contains("sources") ||
        !p["sources"].is_array() || !p.contains("digest") || !p["digest"].is_string() || !p.contains("answer"))
        return std::nullopt;
    std::vector<Source> sources;
    for (const auto& s : p["sources"]) {
        if (!s.is_string()) return std::nullopt;
        const std::string& text = s.get_ref<const std::string&>();
        // A source is its look letter followed by a non-empty path.
        if (text.size() < 2 || std::string_view("FLNK").find(text[0]) == std::string_view::npos) return std::nullopt;
        sources.push_back(Source{static_cast<Look>(text[0]), text.substr(1)});
    }
    // Compared against the state at the store's start, so an answer stored in this process is
    // rechecked with the same racy limit.
    if (snapshot(sources, started_).digest != p["digest"].get<std::string>()) return std::nullopt;
    used_.push_back(piece);
    return p["answer"];
}

void Store::put(const std::string& piece, const std::string& bound, std::vector<Source> sources,
                const Snapshot& before, Value answer) {
    // The first before.count sources were snapshotted before the program ran; any after them were
    // found by the run itself.
    if (sources.size() > MAX_SOURCES || before.count > sources.size()) return;
    if (json_dumps(answer).size() > MAX_ANSWER_BYTES) return;
    // Changed while the program ran, or just before it: its answer may
    // already be out of date, or may become so without a trace.
    const std::vector<Source> looked(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(before.count));
    // The sources looked at first must still match what they were before the run.
    if (before.racy || snapshot(looked, started_).digest != before.digest) return;
    Snapshot now = snapshot(sources, started_);
    if (now.racy) return;
    std::lock_guard lock(mutex_);
    Value list = Value::array();
    for (const auto& s : sources) list.push_back(std::string(1, static_cast<char>(s.look)) + s.path);
    // A second put for the same piece replaces the first; changed_ overrides pieces_ at save.
    changed_[piece] = Value{{"bound", bound}, {"sources", std::move(list)}, {"digest", now.digest},
                            {"answer", std::move(answer)}};
}

void Store::save() noexcept {
    try {
        std::lock_guard lock(mutex_);
        // With nothing new the file is left untouched.
        if (changed_.empty()) return;
        Value pieces = pieces_;
        for (auto& [k, v] : changed_.items()) pieces[k] = v;
        // This key first; the oldest ones beyond the bound go.
        Value entries = Value::array();
        entries.push_back(Value{{"key", key_}, {"pieces", std::move(pieces)}});
        for (const auto& e : doc_["entries"]) {
            // The bound counts this key's entry; since each save puts its own key first, the
            // entries dropped are those saved longest ago.
            if (entries.size() >= MAX_ENTRIES) break;
            if (e.is_object() && e.contains("key") && e["key"] != key_) entries.push_back(e);
        }
        std::string text = json_dumps(Value{{"version", kVersion}, {"entries", std::move(entries)}}) + "\n";
        if (text.size() > MAX_FILE_BYTES) return;
        // The directory (and those above it) as the settings file makes it.
        const std::string dir = path_.substr(0, path_.rfind('/'));
        // Creates each prefix in turn: "/home/u/.cfg" gives "/home", "/home/u", then the whole
        // path; existing ones fail with EEXIST and are passed over.
        for (size_t slash = 1; slash != std::string::npos;) {
            slash = dir.find('/', slash + 1);
            const std::string part = dir.substr(0, slash);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
        // Never into another user's directory (a HOME kept across sudo, say).
        struct stat owner {};
        if (::lstat(dir.c_str(), &owner) != 0 || !S_ISDIR(owner.st_mode) || owner.st_uid != ::geteuid()) return;
        // Beside it, then renamed over it: a reader sees the old file or the
        // new one. No flush to the disk: a lost or torn file only costs the
        // programs one more run (its answers are checked before any use).
        static std::atomic<unsigned> serial{0};
        std::string tmp;
        int fd = -1;
        // pid and serial keep names apart across processes and threads; any error but EEXIST ends
        // the attempts.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            tmp = fmt::format("{}.{}.{}.tmp", path_, ::getpid(), serial++);
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) return;
        size_t done = 0;
        // Sets exactly 0600, whatever bits the umask removed at creation.
        bool ok = ::fchmod(fd, 0600) == 0;
        while (ok && done < text.size()) {
            ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += static_cast<size_t>(w);
        }
        // A failing close counts, as a write error may only be reported there.
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
            ::unlink(tmp.c_str());
            logger().debug("Local context answers not kept: " + std::string(std::strerror(errno)));
        }
    } catch (const std::exception& e) {
        // Logging may throw as well; swallowed to keep save noexcept.
        try {
            logger().debug(std::string("Local context answers not kept: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace vxdiag::agent::context_cache
