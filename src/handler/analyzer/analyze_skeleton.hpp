#pragma once
// What the log, memory and request-queue analyses share: options read by
// name, the time window, the store and result directories, the choice and
// local copy of offline files (with in-process grep filtering), the fetch of
// log files from a node, the file-list display and the closing hint.
#include <regex.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {
class SshClient;
class HostPathGuard;
class TextFileReader;
}

namespace vxdiag::analyzer {

// Option reading failed; the reason was already reported on the console.
class OptionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An option's value as text; nullopt when absent, null or empty.
std::optional<std::string> option_text(const Value& options, const std::string& name);
// A repeatable option's values (a single text counts as one value).
std::vector<std::string> option_list(const Value& options, const std::string& name);

struct Window {
    std::string from;  // "yyyy-mm-dd hh:mm:ss"
    std::string to;
    bool from_options = false;  // both --from and --to given
};

// The error text for a --from/--to pair that is no window ("" when it is
// one): both strict time text, --to later than --from.
std::string window_error(const std::string& from, const std::string& to);

// The window of --from/--to (both given: strict time text, --to later) or of
// --since ("30m" when absent) ending one minute after now. The two error
// texts are printed and throw OptionFailure; a --since of another form fails
// with the toolbox's duration failure (it reaches the run as code 500).
// `announce` (with --since) prints "analyze <what> from_time: ..., to_time: ...".
Window read_window(const Value& options, const IOPtr& io, const std::string& what, bool announce);

// --store_dir ("./" by default) made absolute; created with a warning when missing.
std::string resolve_store_dir(const Value& options, const IOPtr& io);

// "vxdiag_analyze_pack_<YYYYmmddHHMMSS>" under `store_dir`, created fresh
// ("_1", "_2", ... added when a run of the same second made it already).
std::string make_result_dir(const std::string& store_dir, const IOPtr& io);

// Offline file choice: files as named, directories walked for every regular
// file; names of nothing are passed over. With `base_prefix`, only files
// whose base name begins with it.
std::vector<std::string> choose_offline_files(const std::vector<std::string>& values,
                                              const std::string& base_prefix = "");

// Why `choose_offline_files` found nothing in `values`: "No files found in
// --files: 'a.log' does not exist; 'dir' holds no file" (and, with
// `base_prefix`, "'x.log' is not named vxserver.log*"). Paths are shown as
// given, through the output filter.
std::string no_offline_files_text(const std::vector<std::string>& values, const std::string& base_prefix = "",
                                  const std::string& option = "--files");

// An analysis that read no input at all ends with code 500 naming what was
// missing, shown as an error; never a success with an empty table.
// `data` (null or a map) is kept, say the result directory.
VxdiagResult nothing_read(const IOPtr& io, const std::string& what, Value data = nullptr);

// The copy name of an offline file: the path as given, leading and trailing
// "." removed, every "/" turned into "_".
std::string local_copy_name(const std::string& path);
// `dir`/`name`, or with ".1", ".2", ... when that path is taken.
std::string unique_path(const std::string& dir, const std::string& name);

// --grep patterns compiled as POSIX basic expressions (grep's dialect). A
// pattern that does not compile is reported and throws OptionFailure.
class GrepFilter {
public:
    GrepFilter() = default;
    // `option` names where the patterns came from in the error message.
    GrepFilter(const std::vector<std::string>& patterns, const IOPtr& io, const std::string& option = "--grep");
    GrepFilter(GrepFilter&&) noexcept = default;
    GrepFilter& operator=(GrepFilter&&) noexcept = default;
    bool empty() const { return compiled_.empty(); }
    const std::vector<std::string>& patterns() const { return patterns_; }
    // True when the line (without its line feed) matches every pattern. The
    // line is read as the nodes' grep reads it (-a, LC_ALL=C): every byte a
    // character, NUL bytes and bytes that are no UTF-8 included.
    bool matches(std::string_view line) const;

private:
    struct Compiled {
        regex_t re;
        ~Compiled() { regfree(&re); }
    };
    std::vector<std::string> patterns_;
    std::vector<std::unique_ptr<Compiled>> compiled_;
};

// How every analysis names a file whose compressed data broke after some of
// its text was read: "Read in part: <file>: <where it broke>". What was read
// counts; the file is never reported as complete.
std::string read_in_part(const std::string& file, const std::string& where);
// The note for a reader whose text ended early: read_in_part() when some text
// came, else "cannot read <file>: <where>"; "" when the text is whole.
std::string break_note(const TextFileReader& reader);

// Copies `src` to `dst`: whole, or only the lines that match every pattern.
// Throws VXDIAGException naming the file that cannot be read or written.
// Returns break_note() of the source ("" when it was read whole).
std::string copy_filtered(const std::string& src, const std::string& dst, const GrepFilter& filter);

// Copies the first `size` bytes of `src` to `dst` (fewer when `src` is
// shorter), in the kernel. Throws VXDIAGException naming the file at fault.
void copy_prefix(const std::string& src, const std::string& dst, uint64_t size);

// "\nFileListInfo:\n" and the grid Node | LogList, printed.
void print_file_list(const IOPtr& io, const std::string& node, const std::vector<std::string>& names);

// "For more details, please run cmd ' cat <path> '" with the command in green.
void print_closing_hint(const IOPtr& io, const std::string& path);

// A sink of text pieces.
using TextSink = std::function<void(std::string_view)>;

// Prints a table that `write` hands over in pieces, as they come, and a line
// feed after it; `also` (when set) receives the same pieces. The trace log
// gets the table's size ("<what>: <n> lines, <b> bytes"), not its rows.
void print_table(const IOPtr& io, const std::string& what, const std::function<void(const TextSink&)>& write,
                 const TextSink& also = nullptr);

// A result file appended to piece by piece. Throws VXDIAGException naming
// the file when it cannot be opened or written (a full disk shows at close).
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    void write(std::string_view text);
    TextSink sink() {
        return [this](std::string_view t) { write(t); };
    }
    void close();

private:
    std::string path_;
    int fd_ = -1;
    std::string buf_;
};

// Reads a text file one line at a time in large blocks (a gzip-compressed
// file decompressed, TextFileReader); a line is handed over without its line
// feed. The view is valid during the call only. Throws VXDIAGException naming
// the file that cannot be read. Compressed data that breaks ends the lines
// where it broke: the lines before it are handed over and the break is
// returned (break_note(); "" when the file was read whole).
std::string for_each_line(const std::string& path, const std::function<void(std::string_view)>& on_line);

// The inner configuration's vxdiag.basic.file_number_limit (20 by default).
long long file_number_limit(const HandlerContext& context);

// ---- fetching log files from a node --------------------------------------------

// One node's fetch: the client, the node directory in the result directory
// and a fresh private work directory under the node's temporary directory.
class NodeLogFetch {
public:
    // Builds the client (fails with the client's text) and the node directory.
    NodeLogFetch(const HandlerContext& context, const Value& node, const std::string& result_dir, IOPtr io);
    ~NodeLogFetch();
    NodeLogFetch(const NodeLogFetch&) = delete;
    NodeLogFetch& operator=(const NodeLogFetch&) = delete;

    const std::string& node_name() const { return node_name_; }
    const std::string& node_dir() const { return node_dir_; }
    const std::string& work_dir() const { return work_dir_; }
    const std::string& log_dir() const { return log_dir_; }
    SshClient& client() { return *client_; }

    // Makes "<temp_dir>/vx_log_<node>_<from>_<to>_<6 hex>" with mode 700,
    // never reusing a path. Returns the failure text ("" on success).
    std::string make_work_dir(const std::string& temp_dir, const std::string& from_file_time,
                              const std::string& to_file_time);
    // Names in the node's log directory matching the glob `glob`, one per
    // line as the node's ls prints them ("" when none).
    std::string list_logs(const std::string& glob);
    // Narrowed to the window by the remote helpers (warning when none is kept).
    std::vector<std::string> narrow(const std::vector<std::string>& names, const std::string& from,
                                    const std::string& to);
    // Lines of a log file that contain `fixed` (grep -F) or match the basic
    // expression `pattern` appended to the same name in the work directory,
    // then downloaded into the node directory. "" on success, else the
    // failure text (reported as "Download File Failed error: {0}").
    std::string fetch_grep(const std::string& name, const std::string& pattern, bool fixed);
    // A live file copied into the work directory first, then downloaded; any
    // other file downloaded straight from the log directory.
    std::string fetch_plain(const std::string& name, bool copy_first);
    // Removes the work directory (when made) and closes the client.
    void finish();

private:
    std::string download(const std::string& remote, const std::string& local);

    IOPtr io_;
    std::unique_ptr<SshClient> client_;
    // Removes the work directory should vxdiag be killed before finish().
    std::unique_ptr<HostPathGuard> guard_;
    std::string node_name_;
    std::string node_dir_;
    std::string log_dir_;
    std::string work_dir_;
    bool finished_ = false;
};

// "log" names of a listing: one per line, the part after the last "/", empty
// lines dropped; names containing "wf" dropped when `drop_wf`.
std::vector<std::string> listing_names(const std::string& listing, bool drop_wf);

// The thread count of the analyses: analyze.thread_nums, 3 when absent or 0.
int analyze_thread_nums(const HandlerContext& context);

}  // namespace vxdiag::analyzer
