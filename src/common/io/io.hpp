#pragma once
// The console and trace-log object: every part of the program talks to the user
// and writes the trace log through one of these.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

enum MsgLevel : int {
    NOTSET = 0,
    DEBUG = 10,
    VERBOSE = 10,
    INFO = 20,
    WARNING = 30,
    WARN = 30,
    ERROR = 40,
    CRITICAL = 50,
    FATAL = 50,
};

// Name of a level in the trace log: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(int level);

struct MsgOptions {
    std::string end = "\n";     // what follows the printed text
    bool disable_log = false;   // print, but leave the trace log unwritten
    bool on_exit = false;       // hold the text (once) and print it when the console closes
};

class TraceLogger;
class ConsoleSync;
class StyledText;  // a running spinner or progress bar

class IO : public std::enable_shared_from_this<IO> {
public:
    // Settings shared by every console of the process.
    static constexpr int VERBOSE_ALL = 0xFFFFFFF;
    static void set_verbose_level(int level);
    static int verbose_level();

    // A root console at `level` 1. Output and error streams are FILE* targets.
    static std::shared_ptr<IO> create_root(int msg_lv = DEBUG, bool use_cache = false, int track_limit = 0,
                                           FILE* output = stdout, FILE* error = stdout, bool silent = false);
    // The console that accepts every operation and does nothing.
    static std::shared_ptr<IO> fake();

    ~IO();
    IO(const IO&) = delete;
    IO& operator=(const IO&) = delete;

    // Message operations (already formatted text). Every message passes the
    // output filter (terminal_text): an escape sequence inside it shows as
    // visible text. The console's colours (prefixes, the coloured parts of a
    // StyledText) are added after the filter, on a terminal only.
    void print(std::string_view msg, const MsgOptions& opt = {});
    void print(const StyledText& msg, const MsgOptions& opt = {});
    void suggest(std::string_view msg, const MsgOptions& opt = {});
    void warn(std::string_view msg, const MsgOptions& opt = {});
    void error(std::string_view msg, const MsgOptions& opt = {});
    void verbose(std::string_view msg, const MsgOptions& opt = {});
    // Prints "[ERROR] msg" (always coloured) and logs it. On a root console it
    // then closes and throws ExitRequest(code); a nested console only prints.
    void critical(std::string_view msg, int code = 255, const MsgOptions& opt = {});
    // Call inside a catch block: prints `msg` as an error when non-empty, then
    // renders the current exception (kind, message, causes) and prints it at
    // verbose level or logs it.
    void exception(std::string_view msg = {});
    // Trace log only.
    void log(int level, std::string_view msg);

    // Terminal input. Every wait for typed input goes through ask(): one
    // question at a time (threads take turns); a running spinner or progress
    // bar stops drawing and its line is cleared, the question is shown, and
    // every message printed meanwhile is held and shown after the answer;
    // then the spinner or bar goes on. A secret is asked and read on the
    // controlling terminal, whatever standard input, output and error are,
    // without echo ("*" per character); without such a terminal it is read
    // from standard input. Any other answer is read from standard input, its
    // question shown on the controlling terminal when standard input is a
    // terminal (else on the output, or on standard error in silent mode or
    // when only it is a terminal). The question is logged, never the answer.
    // Nothing (no answer) at the end of input, from the fake console and in a
    // forked copy. Ctrl-C throws InterruptedError.
    std::optional<std::string> ask(std::string_view question, bool secret = false);
    // ask() for questions a script may answer (the configuration wizard):
    // a secret too is read from standard input when that is no terminal, and
    // the question's colours show where it is asked on a terminal only.
    std::optional<std::string> ask_scripted(const StyledText& question, bool secret = false);
    // True when a person can answer a secret ask(): the process has a
    // controlling terminal and this console is neither silent, fake nor a
    // forked copy.
    bool can_ask() const;
    // `confirm` asks only when standard input and the error stream are
    // terminals and no spinner or bar runs; otherwise it answers false.
    // `read` returns one line without its line feed; it waits only when
    // `blocking` and no spinner or bar runs.
    bool confirm(std::string_view question);
    std::string read(std::string_view prompt, bool blocking = false);
    // ask() for a secret; "" when there is no answer.
    std::string read_password(std::string_view prompt);

    // Table of rows; prints empty_msg (default "{title} is empty.") for none.
    void print_list(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& columns,
                    std::string_view title = "", std::optional<std::string> empty_msg = std::nullopt);

    // Spinner and progress bar (output is held while one runs).
    bool start_loading(std::string_view text);
    bool stop_loading(std::string_view stop_kind = "succeed");
    void update_loading_text(std::string_view text);
    bool start_progressbar(std::string_view label, int64_t max_value, std::string_view widget = "download");
    bool update_progressbar(int64_t value);
    bool finish_progressbar();
    bool interrupt_progressbar();
    bool syncing() const;

    std::shared_ptr<IO> sub_io(std::optional<int> msg_lv = std::nullopt);

    void set_silent(bool silent);
    bool silent() const { return silent_; }
    bool is_fake() const { return fake_; }
    int level() const { return level_; }
    int track_limit() const { return track_limit_; }
    void set_track_limit(int n) { track_limit_ = n; }
    bool isatty() const;
    // "sys.stderr" selects standard error, anything else standard output.
    void set_err_stream(std::string_view name);
    void set_err_stream(FILE* stream);
    void set_output_stream(FILE* stream);

    // Trace log (kept by the root; nested consoles use their root's).
    bool init_trace_logger(const std::string& log_path, const std::string& log_name,
                           const std::string& trace_id, bool recreate = false);
    std::string trace_id() const;
    std::string log_path() const;
    std::string log_name() const;
    void set_cache(bool on);
    // True in a process forked from the one that made the console: such a copy
    // prints nothing and writes the trace log through a writer of its own.
    bool in_child() const;

    // Closes the console and throws ExitRequest(status).
    [[noreturn]] void exit(int status);
    // Runs the close steps (spinner before-close action, exit buffer, cached log records).
    void close();
    void flush();

    // Internal: shared state of a root and its nested consoles.
    struct Root;

private:
    friend class ErrorNotes;
    IO() = default;
    // `printed` is filtered already (with our colours in it); `logged` is
    // raw text for log(), or, with `logged_filtered`, filtered already.
    void emit(int level, std::string_view printed, bool to_error, std::string_view logged, const MsgOptions& opt,
              bool logged_filtered = false);
    void write_log(int level, std::string_view filtered);
    std::string colored(std::string_view text, int color, bool force) const;
    bool start_holding(bool spinner, std::string_view label, int64_t max_value, std::string_view widget);
    void end_holding();
    void print_held(std::string out, std::string err);
    FILE* prompt_stream() const;
    // ask(); `secret_on_terminal`: a secret is read on the controlling
    // terminal even when standard input is no terminal.
    std::optional<std::string> ask_where(const StyledText& question, bool secret, bool secret_on_terminal);

    std::shared_ptr<Root> root_;
    bool fake_ = false;
    bool silent_ = false;
    int level_ = 1;
    int msg_lv_ = DEBUG;
    int track_limit_ = 0;
};

using IOPtr = std::shared_ptr<IO>;

// A missing console becomes the fake console.
inline IOPtr get_stdio(const IOPtr& io) { return io ? io : IO::fake(); }

// The error messages printed through a console and the consoles nested in
// it while this lives, as printed (filtered): what a step reported before it
// failed, for a result that must carry the reason where nothing is printed
// (silent mode). The text is bounded; a fake console records nothing.
class ErrorNotes {
public:
    static constexpr size_t MAX_BYTES = 4096;
    explicit ErrorNotes(const IOPtr& io);
    ~ErrorNotes();
    ErrorNotes(const ErrorNotes&) = delete;
    ErrorNotes& operator=(const ErrorNotes&) = delete;
    // The messages in order, joined by "; " ("" when there was none).
    std::string text() const;

private:
    friend class IO;
    void add(std::string_view msg);  // under the root's lock
    std::shared_ptr<IO::Root> root_;
    std::string text_;
};

// Base of every class that keeps a console: its `stdio` is never null.
class SafeStdio {
public:
    explicit SafeStdio(IOPtr io = nullptr) : stdio(get_stdio(io)) {}
    void set_stdio(IOPtr io) { stdio = get_stdio(io); }

protected:
    IOPtr stdio;
};

}  // namespace vxdiag
