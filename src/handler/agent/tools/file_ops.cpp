/*
 * Records what the agent's file tools do and builds previews of proposed writes and edits. Paths
 * are shown shortened and resolved to disk locations, with "/memories/" mapped under the
 * assistant's directory. Diffs are capped in length and carry the whole change's counts in a
 * marker line. FileOpTracker records each read_file, write_file or edit_file call: start_operation
 * queues a read of the file's "before" text on the Reader thread, and complete_with_message waits
 * for that read, judges success from the tool message, then fills line metrics or reads the
 * "after" text and diffs it. Calls for one tool_call_id must go start_operation first, then
 * complete_with_message.
 */
#include "handler/agent/tools/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/sequence_matcher.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& logger() { return agent_logger("agent.file_ops"); }

// Dropping invalid sequences shortens the text, so an unchanged length means every byte belongs to
// valid UTF-8.
bool valid_utf8(std::string_view bytes) { return utf8_drop_invalid(bytes).size() == bytes.size(); }

// A file past this size (64 MiB) fails the read and yields nullopt, the same as an unreadable
// file.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

// The UTF-8 text of a local file; nullopt when it cannot be had or the read
// is cancelled, which ends it within one piece.
std::optional<std::string> read_local_text(const std::string& path, const std::atomic<bool>* cancelled = nullptr) {
    // The cancel flag is checked once per loop, so a cancelled read stops after at most one 1 MiB
    // piece.
    constexpr size_t kPiece = 1 << 20;
    std::string text;
    try {
        const int fd = FileUtil::open_regular_file(path);
        // Closes the descriptor on every way out: end of file, a throw, or the cancelled return.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        // One byte beyond the cap is reserved so an oversized file reaches the size check without
        // the buffer growing. Example: a 100-byte file reserves 100, the first read fills them,
        // room becomes 0, and the probe read returns 0 and ends the loop.
        if (::fstat(fd, &st) == 0 && st.st_size > 0)
            text.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxFileBytes + 1));
        for (;;) {
            if (cancelled && cancelled->load()) return std::nullopt;
            // Into the room reserved for the size the file had; the end (or
            // a file that grew) is found with a small read, so the text is
            // never moved to a larger buffer for nothing.
            const size_t have = text.size();
            const size_t room = std::min(kPiece, text.capacity() - have);
            char probe[4096];
            ssize_t n;
            if (room > 0) {
                text.resize(have + room);
                n = ::read(fd, text.data() + have, room);
                // Shrinks back to what was really read; a failed read (n < 0) adds nothing before
                // the errno check below.
                text.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            } else {
                n = ::read(fd, probe, sizeof probe);
                if (n > 0) text.append(probe, static_cast<size_t>(n));
            }
            // An interrupted read is retried; the buffer was already trimmed back, so no bytes are
            // lost or doubled.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::strerror(errno));
            if (n == 0) break;
            if (text.size() > kMaxFileBytes)
                throw std::runtime_error(fmt::format("more than {} bytes", kMaxFileBytes));
        }
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Cannot read {}: {}", path, e.what()));
        return std::nullopt;
    }
    // Binary or otherwise non-UTF-8 files count as unreadable.
    if (!valid_utf8(text)) {
        logger().debug(fmt::format("{} is not UTF-8 text", path));
        return std::nullopt;
    }
    return text;
}

int64_t line_count(std::string_view text) { return static_cast<int64_t>(split_text_lines(text).size()); }

// Only JSON integers count; a float, a numeric string or a missing key gives nullopt.
std::optional<int64_t> int_arg(const Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// A missing key or null gives "", and any other value goes through value_text, so a number becomes
// its text.
std::string text_arg(const Value& args, const char* key) {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return "";
    return value_text(*it);
}

// The answer text of a tool message: list content as its parts' texts
// joined by line feeds.
std::string answer_text(const Message& message) {
    // Example: content ["a", {"text": "b"}, 3] gives "a\nb\n" followed by the JSON dump of 3.
    const Value& c = message.content;
    if (c.is_null()) return "";
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& part : c) {
            if (!first) out += "\n";
            first = false;
            if (part.is_string())
                out += part.get<std::string>();
            else if (part.is_object() && part.contains("text") && part["text"].is_string())
                out += part["text"].get<std::string>();
            else
                out += json_dumps(part);
        }
        return out;
    }
    return value_text(c);
}

// Case-insensitive test of the first five bytes: "Error: x" and "ERROR" match, while "err" is too
// short.
bool starts_with_error(std::string_view text) {
    if (text.size() < 5) return false;
    std::string head(text.substr(0, 5));
    for (char& ch : head)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return head == "error";
}

}  // namespace

std::string_view to_string(FileOpStatus status) {
    switch (status) {
        case FileOpStatus::Pending: return "pending";
        case FileOpStatus::Success: return "success";
        case FileOpStatus::Error: return "error";
    }
    // Reached only for a value outside the three named statuses.
    return "pending";
}

// Returns nullopt when the texts have no difference.
std::optional<std::string> compute_unified_diff(std::string_view before, std::string_view after,
                                                std::string_view display_path, std::optional<size_t> max_lines,
                                                size_t context_lines) {
    auto lines = unified_diff_lines(split_text_lines(before), split_text_lines(after),
                                    fmt::format("{} (before)", display_path), fmt::format("{} (after)", display_path),
                                    context_lines);
    if (lines.empty()) return std::nullopt;
    if (max_lines && lines.size() > *max_lines) {
        // Counted over the whole diff before cutting, skipping the "+++"/"---" header lines, so
        // the marker reports the full change.
        int64_t added = 0, removed = 0;
        for (const auto& l : lines) {
            if (l.starts_with("+") && !l.starts_with("+++")) ++added;
            if (l.starts_with("-") && !l.starts_with("---")) ++removed;
        }
        // One line is given up for the marker, so the result has exactly max_lines lines. Example:
        // 500 lines with max 200 keeps 199 and hides 301. A max of 0 keeps only the marker.
        const size_t kept = *max_lines > 0 ? *max_lines - 1 : 0;
        const size_t hidden = lines.size() - kept;
        lines.resize(kept);
        lines.push_back(diff_cut_marker(hidden, added, removed));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// An absolute path shows only its last part and a relative one drops empty and "." parts.
// Examples: "/var/log/app.log" gives "app.log", "./a//b" gives "a/b", "/" stays "/", and "." stays
// ".". ".." parts are kept.
std::string format_display_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return "(unknown)";
    const std::string& p = *path;
    std::vector<std::string_view> parts;
    std::string_view rest = p;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (p.front() == '/') return parts.empty() ? std::string("/") : std::string(parts.back());
    if (parts.empty()) return ".";
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::optional<std::string> resolve_physical_path(const std::optional<std::string>& path,
                                                 const std::optional<std::string>& assistant_id) {
    if (!path || path->empty()) return std::nullopt;
    // A path with a NUL byte cannot name a file, so it resolves to nothing.
    if (path->find('\0') != std::string::npos) return std::nullopt;
    try {
        const std::string prefix = "/memories/";
        if (assistant_id && path->rfind(prefix, 0) == 0) {
            std::string rel = path->substr(prefix.size());
            // Leading slashes are stripped because joining an absolute part would replace the
            // agent directory. Example: "/memories//notes.md" becomes "notes.md" under that
            // directory.
            rel.erase(0, rel.find_first_not_of('/'));
            fs::path dir = settings().get_agent_dir(*assistant_id);
            return fs::weakly_canonical(fs::absolute(dir / rel)).string();
        }
        // Other absolute paths are returned exactly as given; only relative ones are made
        // canonical against the current directory.
        if (path->front() == '/') return *path;
        return fs::weakly_canonical(fs::current_path() / *path).string();
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Cannot resolve {}: {}", *path, e.what()));
        return std::nullopt;
    }
}

// "file_path" wins and "path" is the fallback; with neither, the result is "".
std::string file_tool_path(const Value& args) {
    std::string p = text_arg(args, "file_path");
    return p.empty() ? text_arg(args, "path") : p;
}

// The format here and the parser in diff_cut_counts must stay in step, since counts are read back
// from this line.
std::string diff_cut_marker(size_t hidden, int64_t added, int64_t removed) {
    return fmt::format("... ({} more lines not shown; whole change +{} -{})", hidden, added, removed);
}

std::optional<std::pair<int64_t, int64_t>> diff_cut_counts(std::string_view line) {
    constexpr std::string_view head = "... (", mid = " more lines not shown; whole change +";
    if (!line.starts_with(head) || !line.ends_with(")")) return std::nullopt;
    line.remove_prefix(head.size());
    line.remove_suffix(1);
    auto digits = [](std::string_view& s) -> std::optional<int64_t> {
        size_t n = 0;
        while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') ++n;
        if (n == 0) return std::nullopt;
        int64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
        s.remove_prefix(n);
        return v;
    };
    // Example: "... (301 more lines not shown; whole change +12 -4)" yields (12, 4). Any extra
    // text, a missing number or trailing characters gives nullopt.
    if (!digits(line) || !line.starts_with(mid)) return std::nullopt;
    line.remove_prefix(mid.size());
    auto added = digits(line);
    if (!added || !line.starts_with(" -")) return std::nullopt;
    line.remove_prefix(2);
    auto removed = digits(line);
    if (!removed || !line.empty()) return std::nullopt;
    return std::pair{*added, *removed};
}

std::pair<int64_t, int64_t> count_diff_changes(std::string_view diff) {
    // For a cut diff the marker holds the whole change; counting the visible lines would give too
    // few.
    if (size_t nl = diff.rfind('\n'); nl != std::string_view::npos)
        if (auto whole = diff_cut_counts(diff.substr(nl + 1))) return *whole;
    int64_t added = 0, removed = 0;
    for (auto line : split_text_lines(diff)) {
        if (line.starts_with("+") && !line.starts_with("+++")) ++added;
        if (line.starts_with("-") && !line.starts_with("---")) ++removed;
    }
    return {added, removed};
}

std::optional<ApprovalPreview> build_approval_preview(const std::string& tool_name, const Value& args,
                                                      const std::optional<std::string>& assistant_id) {
    // Only write_file and edit_file get a preview; other tools get nullopt.
    if (tool_name != "write_file" && tool_name != "edit_file") return std::nullopt;
    const std::string path_str = file_tool_path(args);
    const std::string display = format_display_path(path_str);
    const auto physical = resolve_physical_path(path_str, assistant_id);
    ApprovalPreview preview;
    if (tool_name == "write_file") {
        const std::string content = text_arg(args, "content");
        std::string before;
        std::error_code ec;
        // An existing but unreadable file previews as empty, the same as a new file.
        if (physical && fs::exists(*physical, ec)) before = read_local_text(*physical).value_or("");
        preview.diff = compute_unified_diff(before, content, display, FILE_OP_DIFF_MAX_LINES);
        auto [added, removed] = count_diff_changes(preview.diff.value_or(""));
        preview.title = "Write " + display;
        preview.details = {"File: " + path_str,
                           std::string("Action: Create new file") + (before.empty() ? "" : " (overwrites existing content)"),
                           fmt::format("Lines to write: {}", added ? added : line_count(content))};
        preview.diff_title = "Diff " + display;
        return preview;
    }
    preview.title = "Update " + display;
    preview.details = {"File: " + path_str, "Action: Replace text"};
    // Edits need the current text, so an unresolved path or a failed read stops the preview at an
    // error.
    if (!physical) {
        preview.error = "Unable to resolve file path.";
        return preview;
    }
    auto current = read_local_text(*physical);
    if (!current) {
        preview.error = "Unable to read current file contents.";
        return preview;
    }
    const bool replace_all = args.is_object() && args.contains("replace_all") && value_truthy(args["replace_all"]);
    Replacement r = replace_text(*current, text_arg(args, "old_string"), text_arg(args, "new_string"), replace_all);
    if (!r.error.empty()) {
        preview.error = r.error;
        return preview;
    }
    // The edit preview's diff is not capped in length, unlike the write preview's.
    preview.diff = compute_unified_diff(*current, r.text, display, std::nullopt);
    auto [added, removed] = count_diff_changes(preview.diff.value_or(""));
    preview.details = {"File: " + path_str,
                       fmt::format("Action: Replace text ({})", replace_all ? "all occurrences" : "single occurrence"),
                       fmt::format("Occurrences matched: {}", r.occurrences),
                       fmt::format("Lines changed: +{} / -{}", added, removed)};
    preview.diff_title = "Diff " + display;
    return preview;
}

// ---- the tracker ---------------------------------------------------------------

// A "before" text on its way: filled by the reading thread.
struct FileOpTracker::Slot {
    // The reading thread sets text before done, and both happen under the mutex, so a waiter that
    // sees done also sees the text.
    bool done = false;  // under Reader::mu
    std::optional<std::string> text;
};

// The thread that reads "before" texts, one after another in the order asked
// (started with the first, joined with the tracker), and the reads of both
// texts, which a cancel ends.
struct FileOpTracker::Reader {
    struct Job {
        std::shared_ptr<Slot> slot;
        std::string path;
        std::optional<std::string> physical;
    };

    explicit Reader(BackendPtr b) : backend(std::move(b)) {}
    // Cancelling first marks queued jobs done and stops a local read within one piece; only then
    // is the thread woken to end and joined.
    ~Reader() {
        cancel();
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    // The file's text: nullopt when it cannot be had.
    std::optional<std::string> read(const std::string& path, const std::optional<std::string>& physical) {
        // With a backend, the file comes from its download and the cancel flag is checked only
        // before the call. Without one, the local file is read piece by piece under the flag.
        if (cancelled.load()) return std::nullopt;
        if (backend) {
            if (path.empty()) return std::nullopt;
            try {
                auto responses = backend->download({path});
                if (responses.empty() || !responses.front().error.empty()) return std::nullopt;
                if (!valid_utf8(responses.front().content)) {
                    logger().debug(fmt::format("{} is not UTF-8 text", path));
                    return std::nullopt;
                }
                return std::move(responses.front().content);
            } catch (const std::exception& e) {
                logger().debug(fmt::format("Cannot read {} through the backend: {}", path, e.what()));
                return std::nullopt;
            }
        }
        if (!physical) return std::nullopt;
        return read_local_text(*physical, &cancelled);
    }

    // The thread starts on the first submit. After a cancel, the slot comes back already done and
    // empty, so waiting on it returns nullopt at once.
    std::shared_ptr<Slot> submit(std::string path, std::optional<std::string> physical) {
        auto slot = std::make_shared<Slot>();
        std::unique_lock<std::mutex> lock(mu);
        if (cancelled.load()) {
            slot->done = true;
            return slot;
        }
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                // No thread to be had: read here, as the caller would have.
                lock.unlock();
                logger().debug(fmt::format("No reading thread ({}); reading {} in place", e.what(), path));
                auto text = read(path, physical);
                lock.lock();
                slot->text = std::move(text);
                slot->done = true;
                return slot;
            }
        }
        jobs.push_back(Job{slot, std::move(path), std::move(physical)});
        cv.notify_all();
        return slot;
    }

    // Moves the text out of the slot; settle erases the slot from pending_ right after, so each
    // slot is waited on once.
    std::optional<std::string> wait(const std::shared_ptr<Slot>& slot) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return slot->done; });
        return std::move(slot->text);
    }

    void cancel() {
        // The flag is never reset. After a cancel every later read yields nullopt, and write
        // operations then complete with the "Could not read updated file content" error.
        cancelled.store(true);
        std::lock_guard<std::mutex> lock(mu);
        for (auto& job : jobs) job.slot->done = true;
        jobs.clear();
        cv.notify_all();
    }

    // Each read runs with the lock released. The loop ends only on stopping with an empty queue,
    // and the destructor's cancel empties the queue first.
    void run() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::optional<std::string> text;
            try {
                text = read(job.path, job.physical);
            } catch (...) {
                // Out of memory: the text is unreadable, the thread goes on.
            }
            lock.lock();
            job.slot->text = std::move(text);
            job.slot->done = true;
            cv.notify_all();
        }
    }

    const BackendPtr backend;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;  // a job queued, a text read, the end
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread thread;
};

// backend_ keeps a copy for start_operation's check, while the reader takes the moved original.
FileOpTracker::FileOpTracker(std::optional<std::string> assistant_id, BackendPtr backend)
    : assistant_id_(std::move(assistant_id)), backend_(backend), reader_(std::make_unique<Reader>(std::move(backend))) {}

FileOpTracker::~FileOpTracker() = default;

void FileOpTracker::cancel() { reader_->cancel(); }

// With no pending read, before_content is left as it is; a read that found nothing stores "".
void FileOpTracker::settle(const std::string& tool_call_id, FileOperationRecord& record) {
    auto it = pending_.find(tool_call_id);
    if (it == pending_.end()) return;
    record.before_content = reader_->wait(it->second).value_or("");
    pending_.erase(it);
}

void FileOpTracker::wait_for_reads() {
    for (auto& [id, record] : active_) settle(id, record);
}

// Waits for all pending "before" reads first, so every returned record carries its before_content.
const std::map<std::string, FileOperationRecord>& FileOpTracker::active() {
    wait_for_reads();
    return active_;
}

namespace {
bool is_file_tool(const std::string& name) { return name == "read_file" || name == "write_file" || name == "edit_file"; }
}  // namespace

void FileOpTracker::start_operation(const std::string& tool_name, const Value& args, const std::string& tool_call_id) {
    if (!is_file_tool(tool_name)) return;
    // Non-object arguments are stored as an empty object.
    start_operation(tool_name, std::make_shared<const Value>(args.is_object() ? args : Value::object()), tool_call_id);
}

void FileOpTracker::start_operation(const std::string& tool_name, std::shared_ptr<const Value> args,
                                    const std::string& tool_call_id) {
    if (!is_file_tool(tool_name)) return;
    FileOperationRecord record;
    record.tool_name = tool_name;
    if (args && args->is_object()) record.args = std::move(args);
    std::string path = file_tool_path(*record.args);
    record.display_path = format_display_path(path);
    record.physical_path = resolve_physical_path(path, assistant_id_);
    record.tool_call_id = tool_call_id;
    // Starting the same id again drops the earlier pending read.
    pending_.erase(tool_call_id);
    // read_file needs no "before" text. Without a backend or a resolved path no read is queued,
    // and before_content stays unset.
    if (tool_name != "read_file" && (backend_ || record.physical_path))
        pending_[tool_call_id] = reader_->submit(std::move(path), record.physical_path);
    active_[tool_call_id] = std::move(record);
}

std::optional<FileOperationRecord> FileOpTracker::complete_with_message(const Message& message) {
    // A message for an unknown or already completed id gives nullopt and changes nothing.
    auto it = active_.find(message.tool_call_id);
    if (it == active_.end()) return std::nullopt;
    FileOperationRecord& record = it->second;
    settle(message.tool_call_id, record);
    const std::string text = answer_text(message);
    // Moves the record out, erases it from active_, keeps a copy in completed_ and returns it;
    // record must not be used after this.
    auto finish = [&]() {
        FileOperationRecord done = std::move(record);
        active_.erase(it);
        completed_.push_back(done);
        return done;
    };
    // A status other than "success", or answer text starting with "error", marks the operation
    // failed.
    if ((!message.status.empty() && message.status != "success") || starts_with_error(text)) {
        record.status = FileOpStatus::Error;
        record.error = text;
        return finish();
    }
    record.status = FileOpStatus::Success;
    if (record.tool_name == "read_file") {
        record.read_output = text;
        const int64_t lines = line_count(text);
        record.metrics.lines_read = lines;
        if (auto offset = int_arg(*record.args, "offset")) {
            int64_t off = *offset > lines ? 0 : *offset;
            record.metrics.start_line = off + 1;
            if (lines != 0) record.metrics.end_line = off + lines;
        } else if (lines != 0) {
            record.metrics.start_line = 1;
            record.metrics.end_line = lines;
        }
        if (auto limit = int_arg(*record.args, "limit"); limit && lines > *limit)
            record.metrics.end_line = record.metrics.start_line.value_or(1) + *limit - 1;
        return finish();
    }
    // The "after" text is read on the calling thread through the same path as the queued reads.
    record.after_content = reader_->read(file_tool_path(*record.args), record.physical_path);
    if (!record.after_content) {
        record.status = FileOpStatus::Error;
        record.error = "Could not read updated file content.";
        return finish();
    }
    const std::string& after = *record.after_content;
    record.metrics.lines_written = line_count(after);
    // The diff is capped, and the counts below come from its marker when it was cut.
    record.diff = compute_unified_diff(record.before_content.value_or(""), after, record.display_path,
                                       FILE_OP_DIFF_MAX_LINES);
    auto [added, removed] = count_diff_changes(record.diff.value_or(""));
    record.metrics.lines_added = added;
    record.metrics.lines_removed = removed;
    record.metrics.bytes_written = static_cast<int64_t>(after.size());
    return finish();
}

void FileOpTracker::mark_hitl_approved(const std::string& tool_name, const Value& args) {
    // Records match on tool name and the path text as given, not the resolved path, and every
    // matching active record is marked.
    const std::string path = file_tool_path(args);
    if (path.empty()) return;
    for (auto& [id, record] : active_)
        if (record.tool_name == tool_name && file_tool_path(*record.args) == path) record.hitl_approved = true;
}

}  // namespace vxdiag::agent
