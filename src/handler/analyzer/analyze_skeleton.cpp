/*
 * Shared helpers for the analyzers. They read the time window and other options, make a fresh
 * result directory for each run, pick offline files and explain an empty pick, filter lines with
 * POSIX regexes in the C locale, stream files line by line, copy and append output, read limits
 * from the inner configuration, and parse remote listings. NodeLogFetch drives one node over SSH.
 * After construction, make_work_dir must succeed before fetch_grep or fetch_plain, because both
 * write into or download from work_dir_. list_logs and narrow choose the names to fetch. finish,
 * which the destructor also calls, removes the remote work dir and closes the connection.
 */
#include "handler/analyzer/analyze_skeleton.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/signals.hpp"
#include "common/tool/checked_number.hpp"
#include "common/io/terminal_text.hpp"
#include "common/node_text_filter.hpp"
#include "common/io/format_text.hpp"
#include "common/io/table_printer.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_file_reader.hpp"
#include "common/tool/time_utils.hpp"

namespace fs = std::filesystem;

namespace vxdiag::analyzer {

using StringUtils::parse_int;
using StringUtils::trim;

// Gives the last element of an array option, so a repeated flag keeps its final value; for
// ["a","b"] it gives "b". An absent, null, empty-array, false or empty-text option gives nullopt,
// and true gives "true".
std::optional<std::string> option_text(const Value& options, const std::string& name) {
    if (!options.is_object() || !options.contains(name)) return std::nullopt;
    const Value& v = options[name];
    if (v.is_null()) return std::nullopt;
    if (v.is_array()) {
        if (v.empty()) return std::nullopt;
        return value_text(v.back());
    }
    if (v.is_boolean()) return v.get<bool>() ? std::optional<std::string>("true") : std::nullopt;
    std::string s = value_text(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// Keeps every element of an array that is not null or boolean, in order. A lone string or number
// becomes one item, and any other kind gives an empty list.
std::vector<std::string> option_list(const Value& options, const std::string& name) {
    std::vector<std::string> out;
    if (!options.is_object() || !options.contains(name)) return out;
    const Value& v = options[name];
    if (v.is_array()) {
        for (const auto& x : v)
            if (!x.is_null() && !x.is_boolean()) out.push_back(value_text(x));
    } else if (v.is_string() || v.is_number()) {
        out.push_back(value_text(v));
    }
    return out;
}

// Returns an empty string when both times parse and to is later than from. Since the test is <=,
// equal times are refused too.
std::string window_error(const std::string& from, const std::string& to) {
    auto f = TimeUtils::parse_option_time(from), t = TimeUtils::parse_option_time(to);
    if (!f || !t)
        return fmt::format("Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
                           "from_datetime={0}, to_datetime={1}",
                           echoed(from), echoed(to));
    if (TimeUtils::datetime_to_us(*t) <= TimeUtils::datetime_to_us(*f))
        return "Error: from datetime is larger than to datetime, please check.";
    return "";
}

// Explicit bounds are used only when both --from and --to are set; if just one is given, the
// window falls back to --since. On a bad window the error is printed before OptionFailure is
// thrown.
Window read_window(const Value& options, const IOPtr& io, const std::string& what, bool announce) {
    Window w;
    auto from = option_text(options, "from"), to = option_text(options, "to");
    if (from && to) {
        if (std::string why = window_error(*from, *to); !why.empty()) {
            io->error(why);
            throw OptionFailure("invalid window");
        }
        // Both values parsed in window_error just above, so dereferencing f and t here is sound.
        auto f = TimeUtils::parse_option_time(*from), t = TimeUtils::parse_option_time(*to);
        w.from = TimeUtils::format_datetime(*f);
        w.to = TimeUtils::format_datetime(*t);
        // On the explicit-bounds path the announce line is never printed.
        w.from_options = true;
        return w;
    }
    std::string since = option_text(options, "since").value_or("30m");
    int64_t seconds = 0;
    // A window reaching back before 1970 holds no log line and its start is
    // no date we can write: refused before any arithmetic can overflow.
    try {
        seconds = TimeUtils::since_to_sec(since);
    } catch (const VXDIAGInvalidArgs& e) {
        io->error(fmt::format("Error: {0}", e.message().value_or(e.what())));
        throw OptionFailure("--since invalid");
    }
    int64_t now = TimeUtils::get_current_us_timestamp();
    // The window reaches one minute past now. With a --since of N seconds, from lies N seconds
    // before now.
    w.to = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
    w.from = TimeUtils::timestamp_to_text(now - seconds * 1000000LL);
    if (announce) io->print(fmt::format("analyze {0} from_time: {1}, to_time: {2}", what, w.from, w.to));
    return w;
}

// Defaults to "./", expands a leading user part and makes the path absolute and normalized. A
// trailing slash is dropped unless the path is only "/", so "/work/" becomes "/work". A missing
// directory is created with the throwing overload, so a failed creation raises an exception.
std::string resolve_store_dir(const Value& options, const IOPtr& io) {
    std::string dir = FileUtil::expand_user(option_text(options, "store_dir").value_or("./"));
    std::string abs = fs::absolute(dir).lexically_normal().string();
    if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    std::error_code ec;
    // With the error_code overload, a failed stat counts as not a directory and leads to the
    // creation attempt.
    if (!fs::is_directory(abs, ec)) {
        io->warn(fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it", echoed(abs)));
        fs::create_directories(abs);
    }
    return abs;
}

std::string make_result_dir(const std::string& store_dir, const IOPtr& io) {
    // Each run has a directory of its own, so a partial download that a
    // killed run left in its directory would stay for good: the next run
    // removes those no live process holds.
    for (const auto& path : sweep_part_files(store_dir))
        io->warn(terminal_text(fmt::format("removed {0}: a partial download left by an earlier run", path)));
    std::string dir = (fs::path(store_dir) /
                       ("vxdiag_analyze_pack_" +
                        TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp())))
                          .string();
    // A second run in the same second gets a directory of its own, so no run
    // reads another's packs or appends to its files.
    std::string chosen = dir;
    // create_directory returns false when the path already exists, so a clash tries base_1, base_2
    // and so on. Other failures throw from this overload instead of looping.
    for (int i = 1; !fs::create_directory(chosen); ++i) chosen = dir + "_" + std::to_string(i);
    io->verbose(fmt::format("Use {0} as pack dir.", chosen));
    return chosen;
}

// Regular files are kept under the path as given. Directories are walked recursively, skipping
// denied subdirectories, and their files are kept under their full paths. Anything else adds
// nothing. An iteration error silently ends the walk of that directory only.
std::vector<std::string> choose_offline_files(const std::vector<std::string>& values, const std::string& base_prefix) {
    std::vector<std::string> out;
    auto take = [&](const fs::path& p, const std::string& as_named) {
        // rfind(prefix, 0) == 0 is a starts-with test; an empty prefix accepts every file.
        if (!base_prefix.empty() && p.filename().string().rfind(base_prefix, 0) != 0) return;
        out.push_back(as_named);
    };
    for (const auto& v : values) {
        std::error_code ec;
        fs::path p(v);
        if (fs::is_regular_file(p, ec)) {
            take(p, v);
        } else if (fs::is_directory(p, ec)) {
            for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code e2;
                if (it->is_regular_file(e2)) take(it->path(), it->path().string());
            }
        }
    }
    return out;
}

// Builds one reason per given value, using the same tests as choose_offline_files, and joins them
// with "; ". For a file x.log and prefix vxserver the reason reads "'x.log' is not named
// vxserver*".
std::string no_offline_files_text(const std::vector<std::string>& values, const std::string& base_prefix,
                                  const std::string& option) {
    std::vector<std::string> why;
    for (const auto& v : values) {
        std::error_code ec;
        fs::path p(v);
        std::string shown = "'" + terminal_text(echoed(v)) + "'";
        if (fs::is_regular_file(p, ec)) {
            if (!base_prefix.empty() && p.filename().string().rfind(base_prefix, 0) != 0)
                why.push_back(shown + " is not named " + base_prefix + "*");
        } else if (fs::is_directory(p, ec)) {
            why.push_back(shown + (base_prefix.empty() ? " holds no file" : " holds no " + base_prefix + "* file"));
        } else if (fs::exists(fs::symlink_status(p, ec))) {
            why.push_back(shown + " is no regular file");
        } else {
            why.push_back(shown + " does not exist");
        }
    }
    if (why.empty()) why.push_back("no path was given");
    std::string out = fmt::format("No files found in {0}: ", option);
    for (size_t i = 0; i < why.size(); ++i) out += (i ? "; " : "") + why[i];
    return out;
}

// Prints the message as an error and also returns it in a SERVER_ERROR_CODE result carrying the
// given data.
VxdiagResult nothing_read(const IOPtr& io, const std::string& what, Value data) {
    io->error(what);
    return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, std::move(data), what);
}

// Strips leading and trailing dots and turns each slash into an underscore. For example,
// "./log/a.log" becomes "_log_a.log", and a name made only of dots becomes "".
std::string local_copy_name(const std::string& path) {
    size_t b = path.find_first_not_of('.');
    if (b == std::string::npos) return "";
    size_t e = path.find_last_not_of('.');
    std::string name = path.substr(b, e - b + 1);
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Tries name, then name.1, name.2 and so on, returning the first path that does not exist. An
// error from exists counts as not existing.
std::string unique_path(const std::string& dir, const std::string& name) {
    fs::path base = fs::path(dir) / name;
    std::error_code ec;
    if (!fs::exists(base, ec)) return base.string();
    for (int i = 1;; ++i) {
        fs::path p = fs::path(dir) / (name + "." + std::to_string(i));
        if (!fs::exists(p, ec)) return p.string();
    }
}

namespace {

// The C locale of the --grep filters, made once: patterns compile and run in
// it, so a byte is a character as for the nodes' "LC_ALL=C grep -a".
locale_t c_locale() {
    // Made once in a thread-safe static. If newlocale fails it yields 0, and ThreadLocale then
    // switches nothing.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Switches the calling thread to a locale for the scope.
class ThreadLocale {
public:
    // uselocale returns the thread's previous locale, which the destructor puts back.
    explicit ThreadLocale(locale_t loc) : old_(loc ? uselocale(loc) : static_cast<locale_t>(0)) {}
    ~ThreadLocale() {
        if (old_) uselocale(old_);
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    locale_t old_;
};

}  // namespace

// Patterns are compiled as POSIX basic regexes with REG_NOSUB, since only match or no-match is
// needed. The first bad pattern prints regerror's text and throws. Patterns compiled before it are
// freed by their holders in compiled_.
GrepFilter::GrepFilter(const std::vector<std::string>& patterns, const IOPtr& io, const std::string& option)
    : patterns_(patterns) {
    ThreadLocale in_c(c_locale());
    for (const auto& p : patterns) {
        // Compiled into a plain regex_t first: regfree (the holder's
        // destructor) is safe only on an expression that compiled.
        regex_t re;
        int rc = regcomp(&re, p.c_str(), REG_NOSUB);
        if (rc != 0) {
            // regerror cuts a longer message to fit the 256 bytes.
            char buf[256];
            regerror(rc, &re, buf, sizeof buf);
            io->error(fmt::format("invalid {0} pattern '{1}': {2}", option, terminal_text(p), buf));
            throw OptionFailure("invalid grep pattern");
        }
        auto c = std::make_unique<Compiled>();
        c->re = re;
        compiled_.push_back(std::move(c));
    }
}

// Every pattern must match, so the patterns combine as AND, and a filter with no patterns matches
// every line. With "ERROR" and "tenant", a line needs both.
bool GrepFilter::matches(std::string_view line) const {
    ThreadLocale in_c(c_locale());
    for (const auto& c : compiled_) {
        // REG_STARTEND: the line is its bytes, a NUL among them included.
        regmatch_t span[1];
        // With REG_STARTEND, regexec reads only the span [rm_so, rm_eo). The string_view, which
        // has no terminating NUL, can therefore be passed as it is.
        span[0].rm_so = 0;
        span[0].rm_eo = static_cast<regoff_t>(line.size());
        if (regexec(&c->re, line.data(), 1, span, REG_STARTEND) != 0) return false;
    }
    return true;
}

std::string read_in_part(const std::string& file, const std::string& where) {
    return fmt::format("Read in part: {0}: {1}", file, where);
}

// Returns "" when the reader met no break. It says "cannot read" when no text byte came before the
// break, and "Read in part" otherwise.
std::string break_note(const TextFileReader& reader) {
    if (reader.broken().empty()) return "";
    if (reader.text_bytes() == 0) return fmt::format("cannot read {0}: {1}", reader.path(), reader.broken());
    return read_in_part(reader.path(), reader.broken());
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops over short writes and retries EINTR. Any other write error throws with strerror's text.
void write_all(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot write {0}: {1}", path, std::strerror(errno)));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

// Calls on_line once per line, without its newline, from a buffer of 1 MiB blocks. Each view is
// valid only during its call, because the buffer is reused and moved. The return value is
// break_note's text.
std::string for_each_line(const std::string& path, const std::function<void(std::string_view)>& on_line) {
    TextFileReader in(path, UINT64_MAX, TextFileReader::OnDamage::stop);
    std::vector<char> buf(1 << 20);
    size_t have = 0;
    for (;;) {
        // Doubling happens only when the buffer holds a partial line and no newline, so a 3 MiB
        // line grows the buffer from 1 to 2 to 4 MiB.
        if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the block
        size_t n = in.read(buf.data() + have, buf.size() - have);
        if (n == 0) break;
        size_t end = have + n;
        size_t start = 0;
        while (const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start))) {
            size_t pos = static_cast<size_t>(nl - buf.data());
            on_line(std::string_view(buf.data() + start, pos - start));
            start = pos + 1;
        }
        // The unfinished tail is moved to the front so the next read continues it.
        have = end - start;
        if (start > 0 && have > 0) std::memmove(buf.data(), buf.data() + start, have);
    }
    // A last line cut by a break in the data is no line: it is left out.
    if (have > 0 && in.broken().empty()) on_line(std::string_view(buf.data(), have));
    return break_note(in);
}

// Copies at most size bytes with sendfile, in chunks of up to 1 GiB. A null offset advances the
// source's own file offset between calls. If the source has shrunk, the copy ends early and the
// destination is shorter.
void copy_prefix(const std::string& src, const std::string& dst, uint64_t size) {
    Fd in{FileUtil::open_regular_file(src)};
    Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) throw VXDIAGException(fmt::format("cannot write {0}: {1}", dst, std::strerror(errno)));
    while (size > 0) {
        const auto chunk = static_cast<size_t>(std::min<uint64_t>(size, 1u << 30));
        ssize_t n = ::sendfile(out.fd, in.fd, nullptr, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot copy {0} to {1}: {2}", src, dst, std::strerror(errno)));
        }
        if (n == 0) break;  // the source is shorter than it was
        size -= static_cast<uint64_t>(n);
    }
    // close is checked because it can report a deferred write error. The fd is set to -1 either
    // way so Fd's destructor does not close it a second time.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        throw VXDIAGException(fmt::format("cannot write {0}: {1}", dst, std::strerror(errno)));
    }
    out.fd = -1;
}

// With no patterns, the file is copied whole, overwriting dst, and the note is empty. Otherwise
// only matching lines are written, each ending in a newline, and the note from for_each_line
// reports a partial read.
std::string copy_filtered(const std::string& src, const std::string& dst, const GrepFilter& filter) {
    if (filter.empty()) {
        std::error_code ec;
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) throw VXDIAGException(fmt::format("cannot copy {0} to {1}: {2}", src, dst, ec.message()));
        return "";
    }
    Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) throw VXDIAGException(fmt::format("cannot write {0}: {1}", dst, std::strerror(errno)));
    std::string pending;
    std::string note = for_each_line(src, [&](std::string_view l) {
        if (!filter.matches(l)) return;
        pending.append(l).push_back('\n');
        // Output is buffered and flushed at 1 MiB so large files do not sit in memory.
        if (pending.size() >= (1 << 20)) {
            write_all(out.fd, pending.data(), pending.size(), dst);
            pending.clear();
        }
    });
    write_all(out.fd, pending.data(), pending.size(), dst);
    return note;
}

void print_file_list(const IOPtr& io, const std::string& node, const std::vector<std::string>& names) {
    io->print(FileUtil::show_file_list_tabulate(node, names, io));
}

// The path is shell-quoted so the printed cat command can be pasted as it is.
void print_closing_hint(const IOPtr& io, const std::string& path) {
    io->print("For more details, please run cmd " + FormtatText::success("' cat " + shell_quote(path) + " '") + "\n");
}

// Each piece goes to also first, when it is set, then to the table printer. finish runs after the
// writer returns.
void print_table(const IOPtr& io, const std::string& what, const std::function<void(const TextSink&)>& write,
                 const TextSink& also) {
    TablePrinter printer(io, what);
    write([&](std::string_view piece) {
        if (also) also(piece);
        printer.write(piece);
    });
    printer.finish();
}

// Opens with O_APPEND, creating the file with mode 0644 when needed, and throws when opening
// fails.
AppendFile::AppendFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw VXDIAGException(fmt::format("cannot open {0}: {1}", path, std::strerror(errno)));
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Text is buffered and written in 64 KiB batches. Only close writes the last batch, since the
// destructor just closes the descriptor.
void AppendFile::write(std::string_view text) {
    // Read back with cat: outside text in it passes the terminal filter.
    if (is_plain_terminal_text(text)) buf_.append(text);
    else buf_.append(terminal_text(text));
    if (buf_.size() >= (1 << 16)) {
        write_all(fd_, buf_.data(), buf_.size(), path_);
        buf_.clear();
    }
}

// fd_ is cleared before close, so a second close or the destructor does nothing even when close
// fails. A close error is thrown.
void AppendFile::close() {
    if (fd_ < 0) return;
    write_all(fd_, buf_.data(), buf_.size(), path_);
    buf_.clear();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw VXDIAGException(fmt::format("cannot write {0}: {1}", path_, std::strerror(errno)));
}

// Accepts an integer or a string holding one, so " 30 " gives 30. Anything else, or a missing key,
// gives 20.
long long file_number_limit(const HandlerContext& context) {
    const Value* n = find_path(context.inner_config, {"vxdiag", "basic", "file_number_limit"});
    if (n && n->is_number_integer()) return n->get<long long>();
    if (n && n->is_string())
        if (auto v = parse_int(trim(n->get<std::string>()))) return *v;
    return 20;
}

// A configured value above zero is capped at 64, so 100 becomes 64; zero or a missing value gives
// 3.
int analyze_thread_nums(const HandlerContext& context) {
    long long v = checked_whole(find_path(context.inner_config, {"analyze", "thread_nums"}),
                                "inner configuration analyze.thread_nums", 0, 1024)
                      .value_or(0);
    return v > 0 ? static_cast<int>(std::min<long long>(v, 64)) : 3;
}

// Each non-empty trimmed line is cut to the part after its last slash. With drop_wf, names
// containing "wf" are dropped, so "log/vxserver.log.wf" yields nothing.
std::vector<std::string> listing_names(const std::string& listing, bool drop_wf) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The <= bound lets a last line without a newline be read; after a trailing newline, the empty
    // remainder is skipped.
    while (pos <= listing.size()) {
        size_t nl = listing.find('\n', pos);
        std::string line(trim(listing.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos)));
        if (!line.empty()) {
            size_t slash = line.rfind('/');
            if (slash != std::string::npos) line = line.substr(slash + 1);
            if (!line.empty() && !(drop_wf && line.find("wf") != std::string::npos)) out.push_back(line);
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// ---- NodeLogFetch ----------------------------------------------------------------------

NodeLogFetch::NodeLogFetch(const HandlerContext& context, const Value& node, const std::string& result_dir, IOPtr io)
    : io_(get_stdio(io)) {
    client_ = std::make_unique<SshClient>(context, node);
    node_name_ = client_->get_name();
    // Colons become underscores in the local directory name, so "host:2222" becomes "host_2222".
    std::string dir_name = node_name_;
    for (char& c : dir_name)
        if (c == ':') c = '_';
    node_dir_ = (fs::path(result_dir) / dir_name).string();
    fs::create_directories(node_dir_);
    // Without a text home_path, logs are read under /root/vxserver/log. Trailing slashes are
    // trimmed, so "/data/vx/" gives "/data/vx/log".
    std::string home = node.contains("home_path") && node["home_path"].is_string()
                           ? node["home_path"].get<std::string>()
                           : std::string("/root/vxserver");
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    log_dir_ = home + "/log";
}

// finish may throw, and a destructor must not, so any exception is swallowed.
NodeLogFetch::~NodeLogFetch() {
    try {
        finish();
    } catch (...) {
    }
}

// Returns "" on success and the error text otherwise. InterruptedError is rethrown so an interrupt
// still stops the run. The remote directory is made under /tmp when no temp_dir is given.
std::string NodeLogFetch::make_work_dir(const std::string& temp_dir, const std::string& from_file_time,
                                        const std::string& to_file_time) {
    std::string prefix = fmt::format("vx_log_{0}_{1}_{2}_", node_name_, from_file_time, to_file_time);
    try {
        work_dir_ = command::make_fresh_remote_dir(*client_, temp_dir.empty() ? "/tmp" : temp_dir, prefix);
        guard_ = client_->guard_path(work_dir_);
        return "";
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// stderr is discarded, so an unmatched glob gives empty output rather than an error text.
std::string NodeLogFetch::list_logs(const std::string& glob) {
    // The glob stays outside the quotes so the node's shell expands it.
    return client_->exec_cmd("ls -1 " + shell_quote(log_dir_) + "/" + glob + " 2>/dev/null");
}

// Joins the names into a newline listing for get_logfile_name_list, which picks by the from and to
// times.
std::vector<std::string> NodeLogFetch::narrow(const std::vector<std::string>& names, const std::string& from,
                                              const std::string& to) {
    std::string listing;
    for (const auto& n : names) listing += n + "\n";
    return command::get_logfile_name_list(*client_, from, to, log_dir_, listing, io_);
}

// Returns "" on success and the error text after printing it. InterruptedError is rethrown rather
// than turned into a text.
std::string NodeLogFetch::download(const std::string& remote, const std::string& local) {
    try {
        command::download_from_work_dir(*client_, work_dir_, remote, local, io_);
        return "";
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        io_->error(fmt::format("Download File Failed error: {0}", e.what()));
        return e.what();
    }
}

// Runs grep on the node, appending matches into work_dir_, then downloads that file to
// node_dir_/name. The "--" keeps a file name starting with '-' from being read as an option.
std::string NodeLogFetch::fetch_grep(const std::string& name, const std::string& pattern, bool fixed) {
    std::string src = log_dir_ + "/" + name, dst = work_dir_ + "/" + name;
    std::string cmd = node_grep(fixed) + " -e " + shell_quote(pattern) + " -- " + shell_quote(src) + " >> " +
                      shell_quote(dst);
    io_->verbose(fmt::format("grep files, run cmd = [{0}]", cmd));
    ExecResult r = client_->exec_cmd_result(cmd);
    // grep answers 1 when no line matched: the empty file is still fetched.
    if (r.exit_status > 1) {
        std::string why(trim(r.err.empty() ? r.out : r.err));
        io_->error(fmt::format("Download File Failed error: {0}", why));
        return why;
    }
    return download(dst, (fs::path(node_dir_) / name).string());
}

// With copy_first, the log is first copied into work_dir_, and the download reads that copy
// instead of the file in log_dir_.
std::string NodeLogFetch::fetch_plain(const std::string& name, bool copy_first) {
    std::string src = log_dir_ + "/" + name;
    if (copy_first) {
        std::string dst = work_dir_ + "/" + name;
        ExecResult r = client_->exec_cmd_result("cp " + shell_quote(src) + " " + shell_quote(dst));
        if (r.exit_status != 0) {
            std::string why(trim(r.err.empty() ? r.out : r.err));
            io_->error(fmt::format("Download File Failed error: {0}", why));
            return why;
        }
        src = dst;
    }
    return download(src, (fs::path(node_dir_) / name).string());
}

// The finished_ flag makes a second call, such as the destructor's, do nothing. The work dir is
// removed under InterruptShield, then guard_ is released and the SSH session closed.
void NodeLogFetch::finish() {
    if (finished_) return;
    finished_ = true;
    if (!work_dir_.empty()) {
        InterruptShield after_ctrl_c_too;
        command::rm_rf_file(*client_, work_dir_, io_);
    }
    guard_.reset();
    client_->ssh_close();
}

}  // namespace vxdiag::analyzer
