/*
 * Gives the agent's file tools a filesystem seen through a root directory. FileBackend turns each
 * caller path into a real path with resolve (in virtual mode confined to the root, with ".." and
 * outward links refused) and turns results back with to_caller_path. Every operation reports
 * failure as an error string in its result struct rather than by throwing. grep runs ripgrep from
 * PATH unless the process-wide engine is "own" or rg is absent, and otherwise uses a literal line
 * search of its own. LocalShellBackend adds bash commands run in the root, and CompositeBackend
 * sends each path to the backend with the longest matching prefix, then adds that prefix back to
 * the paths it returns.
 */
#include "handler/agent/backends/backends.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/ssh_client/shell_process.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/find_program.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/agent/backends/child_env.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// Guards g_engine, which is shared by every FileBackend in the process: set_grep_engine writes it
// and grep_engine reads it.
std::mutex g_engine_mutex;
// Both "" and "rg" make grep look for rg on PATH; only "own" skips it.
std::string g_engine;  // "", "rg" or "own"

// Bytes kept of ripgrep's output; a search that finds more is cut there.
constexpr size_t kGrepOutputCap = 256u << 20;
// Largest binary file read whole (as base64).
constexpr uintmax_t kMaxBinaryRead = 10u << 20;

// Compares whole path components, so with root "/a/b" the path "/a/b/c" is inside but "/a/bc" is
// not, unlike a plain string prefix test.
bool is_under(const fs::path& p, const fs::path& root) {
    auto r = root.begin();
    auto i = p.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;  // the trailing separator of a directory
        if (i == p.end() || *i != *r) return false;
    }
    return true;
}

// Largest file read whole (memory files, skills, downloads).
constexpr size_t kMaxWholeRead = 10u << 20;

// Only regular files are read (a FIFO, device or directory named by a
// project or the model would hang or never end), and at most kMaxWholeRead bytes.
bool read_whole(const std::string& path, std::string& out, std::string& error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling terminal; the fstat below then turns away anything
    // that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Cleared so a caller that inspects errno, as download does for ENOENT, never sees a stale
        // value from an earlier call.
        errno = 0;
        // When fstat itself fails, st is still zero-filled, so the message is "not a regular
        // file".
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return false;
    }
    out.clear();
    // st_size is only a hint, because the file can grow while it is read, so the reservation is
    // capped at the limit.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxWholeRead)));
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
        // The check comes after the append, so a file of exactly kMaxWholeRead bytes is read whole
        // and one more byte fails; at most one extra 64 KiB chunk is read past the limit.
        if (out.size() > kMaxWholeRead) {
            ::close(fd);
            errno = 0;
            error = "larger than " + std::to_string(kMaxWholeRead) + " bytes";
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Returns "" on success or the reason for failure. Parent directories are created first, and an
// error there only shows up when the open fails. An existing file is truncated and overwritten.
std::string write_whole(const std::string& path, const std::string& content) {
    std::error_code ec;
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    // An ofstream on a directory would fail with a less clear errno message.
    if (fs::is_directory(p, ec)) return "is a directory";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return std::strerror(errno);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    f.close();
    // Checked after close, so an error while flushing also counts as a failure.
    if (!f) return "write failed";
    return "";
}

// fnmatch runs with no flags, so '*' also matches a leading dot. Segments never hold '/', which
// keeps every wildcard inside one path component.
bool segment_match(const std::string& pat, const std::string& name) {
    return ::fnmatch(pat.c_str(), name.c_str(), 0) == 0;
}

// Empty segments are dropped, so "/a//b/" and "a/b" both give {"a","b"}. The loop runs while start
// <= size so the segment after the last '/' is taken too.
std::vector<std::string> split_segments(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool match_segments(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& text, size_t ti) {
    while (pi < pat.size()) {
        if (pat[pi] == "**") {
            for (size_t k = ti; k <= text.size(); ++k)
                if (match_segments(pat, pi + 1, text, k)) return true;
            return false;
        }
        if (ti >= text.size() || !segment_match(pat[pi], text[ti])) return false;
        ++pi;
        ++ti;
    }
    // The whole pattern is used; the match holds only if the text is used up too, so "a" does not
    // match "a/b".
    return ti == text.size();
}

// The filter of grep's `glob`: a pattern without "/" is matched against the
// file name at any depth, one with "/" against the path below the search root.
bool grep_glob_match(const std::string& glob, const std::string& rel) {
    // An empty glob lets every file through.
    if (glob.empty()) return true;
    // Example: "*.log" against "x/y/a.log" compares only "a.log", so it matches at any depth.
    if (glob.find('/') == std::string::npos) {
        size_t slash = rel.rfind('/');
        return segment_match(glob, slash == std::string::npos ? rel : rel.substr(slash + 1));
    }
    return glob_match(glob, rel);
}

// Our own search: literal text, line by line, files with a NUL byte skipped
// as binary.
void own_search(const std::string& file, const std::string& pattern, std::string& buf, std::vector<GrepMatch>& out,
                const std::string& shown) {
    // buf is reused from file to file, so its storage is kept across a directory walk.
    std::string error;
    // Unreadable files, non-regular files and files over kMaxWholeRead are skipped without an
    // error.
    if (!read_whole(file, buf, error)) return;
    if (std::memchr(buf.data(), 0, buf.size())) return;
    const char* data = buf.data();
    const size_t n = buf.size();
    size_t pos = 0;
    // Newlines are counted only from counted_to up to each hit, so over the whole file every byte
    // is counted once.
    size_t counted_to = 0;  // line numbers are counted up to here
    int64_t line = 1;
    while (pos <= n) {
        // pattern is never empty here because grep refuses an empty one first.
        const void* hit = ::memmem(data + pos, n - pos, pattern.data(), pattern.size());
        if (!hit) break;
        size_t at = static_cast<const char*>(hit) - data;
        for (const char* q = data + counted_to; (q = static_cast<const char*>(std::memchr(q, '\n', at - (q - data))));
             ++q)
            ++line;
        // Walks back to the start of the line that holds the hit, so the whole line becomes the
        // match text.
        size_t ls = at;
        while (ls > 0 && data[ls - 1] != '\n') --ls;
        const char* le = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        size_t end = le ? static_cast<size_t>(le - data) : n;
        out.push_back(GrepMatch{shown, line, std::string(data + ls, end - ls)});
        // The search goes on from the next line, so a line with several hits gives one match.
        // counted_to sits on that line's '\n', so the next count includes it.
        counted_to = end;
        pos = end + 1;
        // A hit on a last line with no '\n' ends the search.
        if (!le) break;
    }
}

// Returns a copy taken under the lock, so a concurrent set_grep_engine cannot change it mid-read.
std::string grep_engine() {
    std::lock_guard lock(g_engine_mutex);
    return g_engine;
}

}  // namespace

// ---------------------------------------------------------------- replacement

Replacement replace_text(const std::string& content, const std::string& old_text, const std::string& new_text,
                         bool replace_all) {
    // Occurrences are counted without overlap, because each search resumes after the previous
    // match: "aa" in "aaa" counts 1.
    Replacement r;
    if (old_text.empty()) {
        r.error = "Error: old_string is empty; give the exact text to replace";
        return r;
    }
    int count = 0;
    for (size_t p = content.find(old_text); p != std::string::npos; p = content.find(old_text, p + old_text.size()))
        ++count;
    if (count == 0) {
        r.error = "Error: old_string was not found in the file";
        return r;
    }
    // An ambiguous edit is refused unless replace_all is set, so only the one intended spot is
    // changed.
    if (count > 1 && !replace_all) {
        r.error = "Error: old_string occurs " + std::to_string(count) +
                  " times in the file; give more surrounding text to make it unique, or set replace_all to true";
        return r;
    }
    std::string out;
    // Reserves extra room only when the replacement is longer than the text it replaces.
    out.reserve(content.size() + count * (new_text.size() > old_text.size() ? new_text.size() - old_text.size() : 0));
    size_t from = 0;
    // Second pass that builds the result. Without replace_all there is exactly one occurrence at
    // this point, and the loop stops after it.
    for (size_t p = content.find(old_text); p != std::string::npos; p = content.find(old_text, from)) {
        out.append(content, from, p - from);
        out += new_text;
        from = p + old_text.size();
        if (!replace_all) break;
    }
    out.append(content, from, std::string::npos);
    r.text = std::move(out);
    r.occurrences = replace_all ? count : 1;
    return r;
}

// Both sides are split into segments, so leading or doubled slashes make no difference to the
// match.
bool glob_match(const std::string& pattern, const std::string& text) {
    return match_segments(split_segments(pattern), 0, split_segments(text), 0);
}

// The default for backends with no shell: the failure is reported in the output text, and the
// command is ignored.
ExecuteResponse Backend::execute(const std::string&, std::optional<double>, std::stop_token) {
    ExecuteResponse r;
    r.output = "Error: this backend cannot run commands";
    return r;
}

// ---------------------------------------------------------------- file backend

FileBackend::FileBackend(std::string root, bool virtual_mode) : virtual_(virtual_mode) {
    std::error_code ec;
    // A relative or empty root is taken against the current working directory, once, at
    // construction.
    fs::path p = fs::absolute(root.empty() ? fs::path(".") : fs::path(root), ec);
    // Resolves links in the existing part of the path; on error the root falls back to the
    // lexically normalized absolute path.
    fs::path c = fs::weakly_canonical(p, ec);
    root_ = (ec ? p.lexically_normal() : c).string();
    // The trailing '/' is dropped, except for "/" itself, so the joins in resolve and
    // lexically_relative in to_caller_path see one form.
    if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Process-wide: it affects every FileBackend, including ones already built.
void FileBackend::set_grep_engine(std::string engine) {
    std::lock_guard lock(g_engine_mutex);
    g_engine = std::move(engine);
}

// Returns {real path, ""} or {"", error message}.
std::pair<std::string, std::string> FileBackend::resolve(const std::string& path) const {
    // C calls would cut the path at the NUL and act on a different file.
    if (path.find('\0') != std::string::npos) return {"", "Error: Path holds a NUL character"};
    // Non-virtual mode: relative paths go under the root, absolute paths are kept, and ".." is
    // only folded lexically, so it may leave the root.
    if (!virtual_) {
        fs::path p(path.empty() ? "." : path);
        if (p.is_relative()) p = fs::path(root_) / p;
        std::string s = p.lexically_normal().string();
        if (s.size() > 1 && s.back() == '/') s.pop_back();
        return {s, ""};
    }
    // Virtual mode: split_segments drops the leading '/', so "/etc/x" means root/etc/x, and every
    // path starts from the root.
    const fs::path root(root_);
    fs::path cur = root;
    for (const auto& part : split_segments(path)) {
        if (part == ".") continue;
        // ".." is refused outright, even where it would stay inside the root.
        if (part == "..") return {"", "Error: Path '" + path + "' is not allowed: '..' would leave the root"};
        cur /= part;
        std::error_code ec;
        // Each component is checked as it is appended, so a link in the middle of the path is
        // resolved before later parts join it, and its target must stay under the root.
        if (fs::is_symlink(fs::symlink_status(cur, ec))) {
            fs::path target = fs::read_symlink(cur, ec);
            if (ec) return {"", "Error: Path '" + path + "' cannot be resolved"};
            // A relative link target counts from the directory that holds the link.
            if (target.is_relative()) target = cur.parent_path() / target;
            fs::path resolved = fs::weakly_canonical(target, ec);
            if (ec || !is_under(resolved, root))
                return {"", "Error: Path '" + path + "' is not allowed: a link leads out of the root"};
            cur = resolved;
        }
    }
    return {cur.string(), ""};
}

// In virtual mode, gives the root-relative path with a leading '/', and the root itself becomes
// "/". In non-virtual mode the real path is returned unchanged.
std::string FileBackend::to_caller_path(const std::string& real) const {
    if (!virtual_) return real;
    fs::path rel = fs::path(real).lexically_relative(root_);
    std::string s = rel.generic_string();
    if (s.empty() || s == ".") return "/";
    return "/" + s;
}

// A path to a file lists that file alone. Entries are sorted by path; if iteration fails partway,
// the entries found so far come back along with the error.
LsResult FileBackend::ls(const std::string& path) {
    LsResult r;
    auto [real, err] = resolve(path);
    if (!err.empty()) return r.error = err, r;
    std::error_code ec;
    auto st = fs::status(real, ec);
    if (ec || !fs::exists(st)) return r.error = "Error: Path '" + path + "' not found", r;
    if (!fs::is_directory(st)) {
        r.entries.push_back(FileInfo{to_caller_path(real), false, static_cast<int64_t>(fs::file_size(real, ec))});
        return r;
    }
    for (fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        FileInfo fi;
        fi.path = to_caller_path(it->path().string());
        std::error_code e2;
        fi.is_dir = it->is_directory(e2);
        if (!fi.is_dir) fi.size = static_cast<int64_t>(it->file_size(e2));
        // A size that cannot be read is reported as 0; directories keep the default size of
        // FileInfo.
        if (e2) fi.size = 0;
        r.entries.push_back(std::move(fi));
    }
    if (ec) r.error = "Error: Cannot list '" + path + "': " + ec.message();
    std::sort(r.entries.begin(), r.entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return r;
}

// offset is a zero-based line index and limit is a count of lines.
ReadResult FileBackend::read(const std::string& path, size_t offset, size_t limit) {
    ReadResult r;
    auto [real, err] = resolve(path);
    if (!err.empty()) return r.error = err, r;
    std::error_code ec;
    if (!fs::exists(real, ec)) return r.error = "Error: File '" + path + "' not found", r;
    if (fs::is_directory(real, ec)) return r.error = "Error: '" + path + "' is a directory; use ls", r;
    int fd = -1;
    try {
        fd = FileUtil::open_regular_file(real);
    } catch (const std::exception& e) {
        return r.error = "Error: Cannot read '" + path + "': " + e.what(), r;
    }
    // The FILE takes the descriptor and fclose closes it; only when fdopen fails is it closed by
    // hand.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        ::close(fd);
        return r.error = "Error: Cannot read '" + path + "': " + std::strerror(errno), r;
    }
    char head[8192];
    // Only the first 8 KiB are sniffed: a NUL there marks the file as binary, and it is returned
    // whole as base64, read again by path.
    size_t got = std::fread(head, 1, sizeof head, file.get());
    if (std::memchr(head, 0, static_cast<size_t>(got))) {
        r.encoding = "base64";
        const auto size = fs::file_size(real, ec);
        // When the size cannot be read, read_whole's own cap of kMaxWholeRead still applies.
        if (!ec && size > kMaxBinaryRead)
            return r.error = "Error: '" + path + "' is a binary file of " + std::to_string(size) + " bytes", r;
        std::string bytes, e;
        if (!read_whole(real, bytes, e)) return r.error = "Error: Cannot read '" + path + "': " + e, r;
        r.content = base64_encode(bytes);
        return r;
    }
    // Goes back over the sniffed bytes so the line reading starts at the top of the file.
    std::rewind(file.get());
    std::string line;
    size_t n = 0;
    std::string out;
    char* buf = nullptr;
    size_t cap = 0;
    // getline allocates buf with malloc and grows it; this guard frees it on every return path.
    std::unique_ptr<char*, void (*)(char**)> free_buf(&buf, [](char** b) { std::free(*b); });
    auto next_line = [&](std::string& into) {
        ssize_t len = ::getline(&buf, &cap, file.get());
        if (len < 0) return false;
        // Only '\n' is stripped; a '\r' before it stays in the line.
        if (len > 0 && buf[len - 1] == '\n') --len;
        into.assign(buf, static_cast<size_t>(len));
        return true;
    };
    while (next_line(line)) {
        if (n >= offset && n < offset + limit) {
            if (n > offset) out += '\n';
            out += line;
        }
        ++n;
        // Reading stops once the window is full, so total_lines is the file's line count only when
        // the file ends before offset + limit.
        if (n >= offset + limit) break;
    }
    // Offset 0 on an empty file returns empty content with no error; a larger offset that reaches
    // no line is an error.
    if (offset > 0 && n <= offset) {
        r.error = "Error: Line offset " + std::to_string(offset) + " is past the end of '" + path + "' (" +
                  std::to_string(n) + " lines)";
        return r;
    }
    r.total_lines = n;
    r.content = std::move(out);
    return r;
}

// Creates missing parent directories and replaces any existing content.
WriteResult FileBackend::write(const std::string& path, const std::string& content) {
    WriteResult r;
    auto [real, err] = resolve(path);
    if (!err.empty()) return r.error = err, r;
    std::string e = write_whole(real, content);
    if (!e.empty()) return r.error = "Error: Cannot write '" + path + "': " + e, r;
    r.path = to_caller_path(real);
    return r;
}

EditResult FileBackend::edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                             bool replace_all) {
    EditResult r;
    auto [real, err] = resolve(path);
    if (!err.empty()) return r.error = err, r;
    std::error_code ec;
    // Gives a not-found message before read_whole, whose error would otherwise be the system's
    // text.
    if (!fs::exists(real, ec)) return r.error = "Error: File '" + path + "' not found", r;
    std::string content, e;
    // Editing goes through read_whole, so only regular files up to kMaxWholeRead bytes can be
    // edited; the file is then rewritten whole.
    if (!read_whole(real, content, e)) return r.error = "Error: Cannot read '" + path + "': " + e, r;
    Replacement rep = replace_text(content, old_text, new_text, replace_all);
    if (!rep.error.empty()) return r.error = rep.error, r;
    e = write_whole(real, rep.text);
    if (!e.empty()) return r.error = "Error: Cannot write '" + path + "': " + e, r;
    r.path = to_caller_path(real);
    r.occurrences = rep.occurrences;
    return r;
}

GlobResult FileBackend::glob(const std::string& pattern, const std::string& path) {
    GlobResult r;
    // With no path, the search starts at the root ("/" in virtual mode, the real root otherwise).
    auto [real, err] = resolve(path.empty() ? (virtual_ ? "/" : root_) : path);
    if (!err.empty()) return r.error = err, r;
    std::error_code ec;
    if (!fs::is_directory(real, ec)) return r.error = "Error: '" + (path.empty() ? root_ : path) + "' is not a directory", r;
    std::string pat = pattern;
    while (!pat.empty() && pat.front() == '/') pat.erase(0, 1);
    const auto pat_segments = split_segments(pat);
    for (fs::recursive_directory_iterator it(real, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        std::string rel = it->path().lexically_relative(real).generic_string();
        // The pattern is matched against the whole relative path, so "*.c" finds only files
        // directly in the search directory, unlike grep's glob.
        if (!match_segments(pat_segments, 0, split_segments(rel), 0)) continue;
        FileInfo fi{to_caller_path(it->path().string()), false, static_cast<int64_t>(it->file_size(e2))};
        if (e2) fi.size = 0;
        r.files.push_back(std::move(fi));
    }
    std::sort(r.files.begin(), r.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return r;
}

// Both engines search for literal text, never a regular expression.
GrepResult FileBackend::grep(const std::string& pattern, const std::string& path, const std::string& glob) {
    GrepResult r;
    auto [real, err] = resolve(path.empty() ? (virtual_ ? "/" : root_) : path);
    if (!err.empty()) return r.error = err, r;
    if (pattern.empty()) return r.error = "Error: pattern is empty", r;
    // Refused because both engines match line by line and the rg output is split on '\n'.
    if (pattern.find('\n') != std::string::npos) return r.error = "Error: pattern must not hold a line feed", r;
    std::error_code ec;
    if (!fs::exists(real, ec)) return r.error = "Error: Path '" + path + "' not found", r;

    std::string engine = grep_engine();
    std::optional<std::string> rg;
    // rg is looked up on PATH on every call.
    if (engine != "own") rg = find_on_path("rg");
    if (rg) {
        // --no-config keeps user settings from changing the output format, --hidden and
        // --no-ignore search every file, --null ends each file name with a NUL so names holding
        // ':' still parse, and --encoding none searches raw bytes.
        std::vector<std::string> argv = {*rg,     "--no-config", "--hidden",      "--no-ignore", "--no-messages",
                                         "--fixed-strings", "--line-number", "--with-filename", "--null",
                                         "--no-heading",    "--color",       "never",           "--encoding", "none"};
        if (!glob.empty()) argv.insert(argv.end(), {"--glob", glob});
        // --regexp and "--" keep a pattern or path that starts with '-' from being read as an
        // option.
        argv.insert(argv.end(), {"--regexp", pattern, "--", real});
        ProcessOptions o;
        o.output_cap = kGrepOutputCap;
        o.env = child_environment();
        ProcessResult p;
        try {
            p = run_process(argv, o);
        } catch (const std::exception& e) {
            return r.error = std::string("Error: cannot run rg: ") + e.what(), r;
        }
        // rg exits with 1 for no match and 2 for errors; when errors come with some output, the
        // matches found are still used.
        if (p.exit_status >= 2 && p.out.empty()) {
            std::string msg = p.err.empty() ? "exit status " + std::to_string(p.exit_status) : p.err;
            while (!msg.empty() && msg.back() == '\n') msg.pop_back();
            return r.error = "Error: search failed: " + msg, r;
        }
        const std::string& out = p.out;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            size_t nul = out.find('\0', pos);
            if (nul != std::string::npos && nul < nl) {
                size_t colon = out.find(':', nul + 1);
                if (colon != std::string::npos && colon < nl && colon > nul + 1 &&
                    std::all_of(out.begin() + nul + 1, out.begin() + colon, [](char c) { return c >= '0' && c <= '9'; })) {
                    r.matches.push_back(GrepMatch{to_caller_path(out.substr(pos, nul - pos)),
                                                  std::stoll(out.substr(nul + 1, colon - nul - 1)),
                                                  out.substr(colon + 1, nl - colon - 1)});
                }
            }
            pos = nl + 1;
        }
    } else {
        std::string buf;
        // A single file is searched directly, and the glob is ignored.
        if (!fs::is_directory(real, ec)) {
            own_search(real, pattern, buf, r.matches, to_caller_path(real));
        } else {
            for (fs::recursive_directory_iterator it(real, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                std::error_code e2;
                // Symlinked files are skipped, and the recursive iterator does not follow
                // directory links by default.
                if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
                const std::string file = it->path().string();
                if (!glob.empty() && !grep_glob_match(glob, it->path().lexically_relative(real).generic_string()))
                    continue;
                own_search(file, pattern, buf, r.matches, to_caller_path(file));
            }
        }
    }
    // Sorted by path and then line, so both engines give results in the same order.
    std::stable_sort(r.matches.begin(), r.matches.end(), [](const GrepMatch& a, const GrepMatch& b) {
        return a.path != b.path ? a.path < b.path : a.line < b.line;
    });
    return r;
}

// Each path gets one entry, in order, with either content or an error.
std::vector<FileDownload> FileBackend::download(const std::vector<std::string>& paths) {
    std::vector<FileDownload> out;
    for (const auto& path : paths) {
        FileDownload d;
        d.path = path;
        auto [real, err] = resolve(path);
        std::string e;
        if (!err.empty())
            d.error = err;
        else if (!read_whole(real, d.content, e))
            d.error = errno == ENOENT ? "Error: File '" + path + "' not found" : "Error: Cannot read '" + path + "': " + e;
        out.push_back(std::move(d));
    }
    return out;
}

// Each file goes through write, so parents are created and the entry's error is empty on success.
std::vector<FileUpload> FileBackend::upload(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<FileUpload> out;
    for (const auto& [path, bytes] : files) {
        WriteResult w = write(path, bytes);
        out.push_back(FileUpload{path, w.error});
    }
    return out;
}

// ---------------------------------------------------------------- local shell

LocalShellBackend::LocalShellBackend(std::string root, std::map<std::string, std::string> extra_env)
    : FileBackend(std::move(root), false), extra_env_(std::move(extra_env)) {}

// Runs the command with bash -c in the root, with stderr merged into stdout, a default timeout of
// kDefaultTimeout and output capped at kOutputCap. The stop token and kill_group_on_exit reach the
// process group, and a failure to start is reported in the output.
ExecuteResponse LocalShellBackend::execute(const std::string& command, std::optional<double> timeout_seconds,
                                           std::stop_token stop) {
    ExecuteResponse r;
    ProcessOptions o;
    o.env = child_environment(extra_env_);
    o.timeout = timeout_seconds.value_or(kDefaultTimeout);
    o.merge_err = true;
    o.cwd = root();
    o.output_cap = kOutputCap;
    o.stop = stop;
    o.kill_group_on_exit = true;
    ProcessResult p;
    try {
        p = run_process({"/bin/bash", "-c", command}, o);
    } catch (const std::exception& e) {
        r.output = std::string("Error: cannot start bash: ") + e.what();
        return r;
    }
    r.output = std::move(p.out);
    r.exit_code = p.exit_status;
    r.truncated = p.truncated;
    r.timed_out = p.timed_out;
    return r;
}

// ---------------------------------------------------------------- composite

CompositeBackend::CompositeBackend(BackendPtr default_backend, std::vector<std::pair<std::string, BackendPtr>> routes)
    : default_(std::move(default_backend)), routes_(std::move(routes)) {
    // Longest prefixes come first, so a nested route wins over its parent; stable_sort keeps the
    // given order among prefixes of equal length.
    std::stable_sort(routes_.begin(), routes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// The trailing '/' is stripped, so "/mem/" matches "/mem" and "/mem/x" but not "/memo". Example:
// "/mem/a.md" sends "/a.md" with prefix "/mem"; an unmatched path goes to the default backend
// unchanged, with an empty prefix.
CompositeBackend::Route CompositeBackend::route(const std::string& path) const {
    for (const auto& [prefix, backend] : routes_) {
        std::string bare = prefix;
        if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        if (path == bare || path.rfind(bare + "/", 0) == 0) {
            std::string rest = path.substr(bare.size());
            if (rest.empty()) rest = "/";
            return Route{backend.get(), rest, bare};
        }
    }
    return Route{default_.get(), path, ""};
}

namespace {
// Puts the route prefix back on a path from the backend. Examples with "/mem": "/a.md" gives
// "/mem/a.md", "/" gives "/mem", and "a.md" gives "/mem/a.md".
std::string with_prefix(const std::string& prefix, const std::string& path) {
    if (prefix.empty()) return path;
    if (path == "/") return prefix;
    return prefix + (path.empty() || path.front() != '/' ? "/" : "") + path;
}
}  // namespace

LsResult CompositeBackend::ls(const std::string& path) {
    Route rt = route(path);
    LsResult r = rt.backend->ls(rt.path);
    for (auto& e : r.entries) e.path = with_prefix(rt.prefix, e.path);
    return r;
}

// The result holds no path, so nothing is re-prefixed.
ReadResult CompositeBackend::read(const std::string& path, size_t offset, size_t limit) {
    Route rt = route(path);
    return rt.backend->read(rt.path, offset, limit);
}

WriteResult CompositeBackend::write(const std::string& path, const std::string& content) {
    Route rt = route(path);
    WriteResult r = rt.backend->write(rt.path, content);
    // Only on success, since a failed write returns no path.
    if (r.error.empty()) r.path = with_prefix(rt.prefix, r.path);
    return r;
}

EditResult CompositeBackend::edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                                  bool replace_all) {
    Route rt = route(path);
    EditResult r = rt.backend->edit(rt.path, old_text, new_text, replace_all);
    if (r.error.empty()) r.path = with_prefix(rt.prefix, r.path);
    return r;
}

GlobResult CompositeBackend::glob(const std::string& pattern, const std::string& path) {
    Route rt = route(path);
    GlobResult r = rt.backend->glob(pattern, rt.path);
    for (auto& f : r.files) f.path = with_prefix(rt.prefix, f.path);
    return r;
}

GrepResult CompositeBackend::grep(const std::string& pattern, const std::string& path, const std::string& glob) {
    Route rt = route(path);
    GrepResult r = rt.backend->grep(pattern, rt.path, glob);
    for (auto& m : r.matches) m.path = with_prefix(rt.prefix, m.path);
    return r;
}

// Each path is routed and fetched on its own, and the entry's path is set back to the caller's
// path; an empty answer becomes an error entry.
std::vector<FileDownload> CompositeBackend::download(const std::vector<std::string>& paths) {
    std::vector<FileDownload> out;
    for (const auto& p : paths) {
        Route rt = route(p);
        auto d = rt.backend->download({rt.path});
        out.push_back(d.empty() ? FileDownload{p, "", "Error: no answer"} : std::move(d.front()));
        out.back().path = p;
    }
    return out;
}

std::vector<FileUpload> CompositeBackend::upload(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<FileUpload> out;
    for (const auto& [p, bytes] : files) {
        Route rt = route(p);
        auto u = rt.backend->upload({{rt.path, bytes}});
        out.push_back(u.empty() ? FileUpload{p, "Error: no answer"} : std::move(u.front()));
        out.back().path = p;
    }
    return out;
}

// Running commands belongs only to the default backend; routed backends never run them.
bool CompositeBackend::can_execute() const { return default_->can_execute(); }

ExecuteResponse CompositeBackend::execute(const std::string& command, std::optional<double> timeout_seconds,
                                          std::stop_token stop) {
    return default_->execute(command, timeout_seconds, stop);
}

}  // namespace vxdiag::agent
