// The console: levels, prefixes and colours, held output while a spinner or
// progress bar draws, terminal input and the trace-log side.
#include "common/io/io.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/io/buffer_io.hpp"
#include "common/io/fork_safe.hpp"
#include "common/io/format_text.hpp"
#include "common/io/io_halo.hpp"
#include "common/io/io_progress_bar.hpp"
#include "common/io/io_table.hpp"
#include "common/io/prompt.hpp"
#include "common/io/sys_stdin.hpp"
#include "common/io/terminal_text.hpp"
#include "common/io/trace_logger.hpp"
#include "common/signals.hpp"

namespace vxdiag {

namespace {

std::atomic<int> g_verbose_level{0};

std::string trim(std::string_view s, const char* blanks = " \t\r\n") {
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string type_name(const std::type_info& t) {
    int status = 0;
    char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : t.name();
    free(name);
    return out;
}

// Kind and message of the failure, then of each failure it was raised from.
std::string render_failure(std::exception_ptr ep) {
    std::string out;
    int depth = 0;
    while (ep && depth < 32) {
        std::exception_ptr next;
        std::string line;
        try {
            std::rethrow_exception(ep);
        } catch (const VXDIAGException& e) {
            line = std::string(e.kind()) + ": " + e.what();
            if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) next = n->nested_ptr();
        } catch (const std::exception& e) {
            line = type_name(typeid(e)) + ": " + e.what();
            if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) next = n->nested_ptr();
        } catch (...) {
            line = "unknown failure";
        }
        out += (depth ? "\nCaused by: " : "") + line;
        ep = next;
        ++depth;
    }
    return out;
}

}  // namespace

struct IO::Root {
    std::recursive_mutex mu;  // console state and printing
    pid_t pid = current_pid();
    FILE* out = stdout;
    FILE* err = stdout;
    // The stream set last (output or error) decides whether colours are
    // written; asked at each message, so a stream pointed elsewhere for a
    // while (a full-screen program holding the terminal) gets none.
    FILE* tty_stream = nullptr;
    bool in_tty = false;
    // While a spinner or bar runs, output and error messages are held here.
    std::unique_ptr<BufferIO> held_out;
    std::unique_ptr<BufferIO> held_err;
    std::unique_ptr<IOHalo> halo;
    std::unique_ptr<IOProgressBar> bar;
    std::function<void()> before_close;
    // One question on the terminal at a time (taken before `mu`, never while
    // holding it). While one is asked (`asking`), the spinner or bar is
    // paused and messages are held: in the spinner's buffers, or in buffers
    // made for the question (`ask_holds`); what a spinner or bar stopped
    // meanwhile would have drawn waits in `after_question`.
    std::mutex ask_mu;
    bool asking = false;
    bool ask_holds = false;
    std::string after_question;
    SetBufferIO exit_buffer;
    std::string exit_message;

    ForkSafeMutex log_mu;  // the trace-log side below
    std::string log_path;
    std::string log_name = "default";
    std::string trace_id;
    std::shared_ptr<TraceLogger> logger;
    bool caching = false;
    std::vector<std::pair<int, std::string>> cache;
    std::vector<ErrorNotes*> notes;  // under `mu`

    bool holding() const { return held_out != nullptr; }
    // `text` and then `end`, without joining them first (a printed grid can
    // be megabytes).
    void write(bool to_error, std::string_view text, std::string_view end = {}) {
        BufferIO* held = to_error ? held_err.get() : held_out.get();
        if (held) {
            held->write(std::string(text) + std::string(end));
            return;
        }
        FILE* f = to_error ? err : out;
        fwrite(text.data(), 1, text.size(), f);
        fwrite(end.data(), 1, end.size(), f);
        fflush(f);
    }
};

const char* level_name(int level) {
    switch (level) {
        case 10: return "DEBUG";
        case 20: return "INFO";
        case 30: return "WARNING";
        case 40: return "ERROR";
        case 50: return "CRITICAL";
        default: return "NOTSET";
    }
}

void IO::set_verbose_level(int level) { g_verbose_level = level; }
int IO::verbose_level() { return g_verbose_level; }

IOPtr IO::create_root(int msg_lv, bool use_cache, int track_limit, FILE* output, FILE* error, bool silent) {
    IOPtr io(new IO());
    io->root_ = std::make_shared<Root>();
    io->msg_lv_ = msg_lv;
    io->track_limit_ = track_limit;
    io->silent_ = silent;
    io->root_->caching = use_cache;
    io->root_->in_tty = SysStdin::isatty();
    io->set_output_stream(output);
    io->set_err_stream(error);
    return io;
}

IOPtr IO::fake() {
    static IOPtr fake = [] {
        IOPtr io(new IO());
        io->fake_ = true;
        io->root_ = std::make_shared<Root>();
        return io;
    }();
    return fake;
}

IO::~IO() {
    if (fake_ || level_ != 1 || !root_) return;
    try {
        close();
    } catch (...) {
    }
}

bool IO::in_child() const { return root_ && root_->pid != current_pid(); }

void IO::set_output_stream(FILE* stream) {
    if (level_ != 1 || fake_ || !stream) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    root_->out = stream;
    root_->tty_stream = stream;
}

void IO::set_err_stream(FILE* stream) {
    if (level_ != 1 || fake_ || !stream) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    root_->err = stream;
    root_->tty_stream = stream;
}

void IO::set_err_stream(std::string_view name) {
    set_err_stream(lower(trim(name, " \t\r\n")) == "sys.stderr" ? stderr : stdout);
}

bool IO::isatty() const {
    return !fake_ && root_->in_tty && root_->tty_stream && ::isatty(fileno(root_->tty_stream));
}

void IO::set_silent(bool silent) {
    if (!fake_) silent_ = silent;  // the shared fake console stays as it is
}

std::string IO::colored(std::string_view text, int color, bool force) const {
    return FormtatText(std::string(text), color).format(force || isatty());
}

// The filtered form of a message: a plain text is passed on without a copy.
namespace {
struct Filtered {
    std::string copy;
    std::string_view text;
    explicit Filtered(std::string_view raw) {
        if (is_plain_terminal_text(raw)) {
            text = raw;
        } else {
            copy = terminal_text(raw);
            text = copy;
        }
    }
};
}  // namespace

void IO::emit(int level, std::string_view printed, bool to_error, std::string_view logged, const MsgOptions& opt,
              bool logged_filtered) {
    if (fake_ || level < msg_lv_) return;
    if (!in_child() && !silent_) {
        std::lock_guard<std::recursive_mutex> lock(root_->mu);
        if (opt.on_exit) {
            root_->exit_buffer.write(std::string(printed) + opt.end);
        } else {
            root_->write(to_error, printed, opt.end);
        }
    }
    if (opt.disable_log) return;
    if (logged_filtered) write_log(level, logged);
    else log(level, logged);
}

void IO::print(std::string_view msg, const MsgOptions& opt) {
    if (fake_ || INFO < msg_lv_) return;
    Filtered f(msg);
    emit(INFO, f.text, false, f.text, opt, true);
}

void IO::print(const StyledText& msg, const MsgOptions& opt) {
    if (fake_ || INFO < msg_lv_) return;
    emit(INFO, msg.render(isatty()), false, msg.render(false), opt, true);
}

void IO::suggest(std::string_view msg, const MsgOptions& opt) {
    if (fake_ || INFO < msg_lv_) return;
    Filtered f(msg);
    emit(INFO, colored("[SUGGEST]", FormtatText::GREEN, false) + " " + std::string(f.text), false, f.text, opt, true);
}

void IO::warn(std::string_view msg, const MsgOptions& opt) {
    if (fake_ || WARNING < msg_lv_) return;
    Filtered f(msg);
    emit(WARNING, colored("[WARN]", FormtatText::YELLOW, false) + " " + std::string(f.text), false, f.text, opt, true);
}

void IO::error(std::string_view msg, const MsgOptions& opt) {
    if (fake_) return;
    Filtered f(msg);
    // A forked copy takes no lock its parent may have held.
    if (!in_child()) {
        std::lock_guard<std::recursive_mutex> lock(root_->mu);
        for (ErrorNotes* n : root_->notes) n->add(f.text);
    }
    if (ERROR < msg_lv_) return;
    emit(ERROR, colored("[ERROR]", FormtatText::RED, false) + " " + std::string(f.text), true, f.text, opt, true);
}

ErrorNotes::ErrorNotes(const IOPtr& io) {
    if (!io || io->fake_ || !io->root_) return;
    root_ = io->root_;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    root_->notes.push_back(this);
}

ErrorNotes::~ErrorNotes() {
    if (!root_) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    std::erase(root_->notes, this);
}

void ErrorNotes::add(std::string_view msg) {
    if (msg.empty() || text_.size() >= MAX_BYTES) return;
    std::string piece = (text_.empty() ? "" : "; ") + std::string(msg);
    if (text_.size() + piece.size() > MAX_BYTES) {
        size_t cut = MAX_BYTES - text_.size();
        while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
        piece = piece.substr(0, cut) + " ...";
    }
    text_ += piece;
}

std::string ErrorNotes::text() const {
    if (!root_) return text_;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    return text_;
}

void IO::verbose(std::string_view msg, const MsgOptions& opt) {
    if (fake_ || DEBUG < msg_lv_) return;
    Filtered f(msg);
    std::string line = std::string(static_cast<size_t>(level_), '-') + " " + std::string(f.text);
    if (level_ <= g_verbose_level) {
        emit(DEBUG, line, false, line, opt, true);
    } else if (!opt.disable_log) {
        write_log(DEBUG, line);
    }
}

void IO::critical(std::string_view msg, int code, const MsgOptions& opt) {
    if (fake_) return;
    // Logged as printed, with the colour codes of the prefix.
    std::string line = colored("[ERROR]", FormtatText::RED, true) + " " + terminal_text(msg);
    emit(CRITICAL, line, false, line, opt, true);
    if (level_ == 1 && !in_child()) exit(code);
}

void IO::exception(std::string_view msg) {
    if (fake_) return;
    if (!msg.empty()) error(msg);
    auto ep = std::current_exception();
    if (!ep) return;
    std::string text = terminal_text(render_failure(ep));
    if (level_ <= g_verbose_level) {
        emit(ERROR, text, true, text, {}, true);
    } else {
        write_log(ERROR, text);
    }
}

void IO::log(int level, std::string_view raw) {
    if (fake_ || !root_) return;
    // One message is logged up to its first part (TraceLogger::capped), cut
    // before the filter so a large text is never copied whole.
    std::string cut;
    if (raw.size() > TraceLogger::MAX_MESSAGE) {
        cut = TraceLogger::capped(raw);
        raw = cut;
    }
    // The trace log is read with cat and display-trace: the same filter.
    write_log(level, Filtered(raw).text);
}

void IO::write_log(int level, std::string_view msg) {
    if (fake_ || !root_) return;
    Root& r = *root_;
    std::shared_ptr<TraceLogger> logger, fresh;
    std::string path, trace_id;
    {
        std::lock_guard<ForkSafeMutex> lock(r.log_mu);
        if (r.caching) {
            r.cache.emplace_back(level, std::string(msg));
            return;
        }
        if (r.log_path.empty()) return;
        logger = r.logger;
        path = r.log_path;
        trace_id = r.trace_id;
    }
    if (!logger) {
        // Made outside the lock: a writer registers its own lock for fork(),
        // which must not happen while another registered lock is held.
        fresh = std::make_shared<TraceLogger>(path, trace_id);
        std::lock_guard<ForkSafeMutex> lock(r.log_mu);
        if (!r.logger && r.log_path == path) r.logger = fresh;
        logger = r.logger ? r.logger : fresh;
    }
    logger->write(level, msg);
}

FILE* IO::prompt_stream() const {
    // Standard output carries the result document in silent mode.
    if (silent_) return stderr;
    FILE* out = root_->out;
    // No controlling terminal, but output sent to a file while a person
    // types at the terminal: the question goes where that person can read it.
    if (!::isatty(fileno(out)) && SysStdin::isatty() && ::isatty(STDERR_FILENO)) return stderr;
    return out;
}

bool IO::can_ask() const { return !fake_ && !silent_ && !in_child() && ControllingTerminal::available(); }

std::optional<std::string> IO::ask(std::string_view question, bool secret) {
    return ask_where(StyledText(std::string(question)), secret, true);
}

std::optional<std::string> IO::ask_scripted(const StyledText& question, bool secret) {
    return ask_where(question, secret, false);
}

std::optional<std::string> IO::ask_where(const StyledText& question, bool secret, bool secret_on_terminal) {
    if (fake_ || in_child()) return std::nullopt;
    Root& r = *root_;
    // A stop under way asks nobody, also not a clean-up shielded from it.
    check_interrupt();
    if (interrupt_pending()) return std::nullopt;
    std::unique_lock<std::mutex> turn(r.ask_mu);
    check_interrupt();
    if (interrupt_pending()) return std::nullopt;
    // A secret is asked on the controlling terminal whatever the standard
    // streams are: a run whose output goes to a file or a pipe still asks the
    // person who started it, and nothing of the question reaches that file.
    // A plain answer comes from standard input (a script may feed it); typed
    // at the terminal, its question shows there too.
    std::optional<ControllingTerminal> tty;
    if ((secret && secret_on_terminal) || SysStdin::isatty()) {
        tty.emplace();
        if (!tty->is_open()) tty.reset();
    }
    FILE* stream = tty ? tty->stream() : prompt_stream();
    // Outside text (a user or host name from the configuration) is shown, never obeyed.
    const std::string shown = question.render(::isatty(fileno(stream)) != 0);
    {
        std::lock_guard<std::recursive_mutex> lock(r.mu);
        r.asking = true;
        if (r.halo) r.halo->pause(stream == r.out);
        if (r.bar) r.bar->pause(stream == r.out);
        if (!r.holding()) {
            r.held_out = std::make_unique<BufferIO>();
            r.held_err = std::make_unique<BufferIO>();
            r.ask_holds = true;
        }
    }
    // After the answer (or Ctrl-C): what waited is written, the spinner or
    // bar goes on, and the messages held only for the question are shown.
    struct Answered {
        IO& io;
        Root& r;
        ~Answered() {
            std::string out, err;
            {
                std::lock_guard<std::recursive_mutex> lock(r.mu);
                r.asking = false;
                if (!r.after_question.empty()) {
                    fputs(r.after_question.c_str(), r.out);
                    fflush(r.out);
                    r.after_question.clear();
                }
                try {
                    if (r.halo) r.halo->resume();
                    if (r.bar) r.bar->resume();
                } catch (...) {
                    // No thread for the spinner's frames: its stop still writes its line.
                }
                if (r.ask_holds) {
                    out = r.held_out->read();
                    err = r.held_err->read();
                    r.held_out.reset();
                    r.held_err.reset();
                    r.ask_holds = false;
                }
            }
            try {
                io.print_held(std::move(out), std::move(err));
            } catch (...) {
            }
        }
    } answered{*this, r};
    log(INFO, question.render(false));
    if (secret) return tty ? Prompt::read_secret(shown, *tty) : Prompt::read_secret(shown, stream);
    return Prompt::read_line(shown, stream);
}

bool IO::confirm(std::string_view question) {
    if (fake_) return false;
    const std::string shown = std::string(question) + " [y/n]: ";
    bool tty = isatty();
    bool sync = syncing();
    if (!tty || sync || in_child()) {
        print(shown, {.end = ""});
        verbose(std::string("isatty: ") + (tty ? "True" : "False") + ", syncing: " + (sync ? "True" : "False") +
                ", auto confirm: False");
        return false;
    }
    while (true) {
        std::optional<std::string> line = ask(shown);
        if (!line) return false;  // end of input: nobody can answer
        std::string answer = lower(trim(*line));
        if (answer == "y") return true;
        if (answer == "n") return false;
    }
}

std::string IO::read(std::string_view prompt, bool blocking) {
    if (fake_ || in_child()) return {};
    bool sync = syncing();
    if (blocking && !sync) return ask(prompt).value_or("");
    if (sync) {
        verbose(prompt);
    } else {
        print(prompt, {.end = ""});
    }
    std::string line = SysStdin::readline(false);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string IO::read_password(std::string_view prompt) { return ask(prompt, true).value_or(""); }

void IO::print_list(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& columns,
                    std::string_view title, std::optional<std::string> empty_msg) {
    if (fake_) return;
    if (rows.empty()) {
        print(empty_msg ? *empty_msg : std::string(title) + " is empty.");
        return;
    }
    IOTable table(columns);
    table.add_rows(rows);
    print(table.render());
}

bool IO::start_holding(bool spinner, std::string_view label, int64_t max_value, std::string_view widget) {
    Root& r = *root_;
    {
        std::lock_guard<std::recursive_mutex> lock(r.mu);
        if (r.halo || r.bar || (r.holding() && !r.ask_holds)) return false;
        // Messages held for a question stay held, now for the spinner or bar.
        if (!r.ask_holds) {
            r.held_out = std::make_unique<BufferIO>();
            r.held_err = std::make_unique<BufferIO>();
        }
        r.ask_holds = false;
        try {
            if (spinner) {
                r.halo = std::make_unique<IOHalo>(r.out);
                r.before_close = [&r] { r.halo->fail(); };
            } else {
                r.bar = std::make_unique<IOProgressBar>(r.out, max_value, terminal_text(label), std::string(widget));
                r.before_close = [&r] { r.bar->finish(); };
            }
        } catch (...) {
            end_holding();
            throw;
        }
    }
    log(INFO, label);
    std::lock_guard<std::recursive_mutex> lock(r.mu);
    // Started under a question: drawn once it is answered.
    if (spinner) {
        if (r.asking) r.halo->pause();
        r.halo->start(terminal_text(label));
    } else {
        if (r.asking) r.bar->pause();
        r.bar->start();
    }
    return true;
}

// Back to the real streams; what was held is printed as it was written. The
// held lines already carry their prefixes and are already in the trace log.
void IO::end_holding() {
    Root& r = *root_;
    std::string out, err;
    {
        std::lock_guard<std::recursive_mutex> lock(r.mu);
        if (r.halo) r.after_question += r.halo->take_deferred();
        if (r.bar) r.after_question += r.bar->take_deferred();
        r.halo.reset();
        r.bar.reset();
        r.before_close = nullptr;
        if (r.asking) {
            // A question is on the terminal: the messages wait for its answer.
            r.ask_holds = r.holding();
            return;
        }
        if (r.held_out) out = r.held_out->read();
        if (r.held_err) err = r.held_err->read();
        r.held_out.reset();
        r.held_err.reset();
    }
    print_held(std::move(out), std::move(err));
}

void IO::print_held(std::string out, std::string err) {
    // Printed through this console's gate (level, silent mode), never logged
    // again; the held lines are filtered already.
    MsgOptions unlogged;
    unlogged.disable_log = true;
    if (!out.empty()) emit(INFO, out, false, {}, unlogged);
    if (!err.empty()) emit(ERROR, err, true, {}, unlogged);
}

bool IO::start_loading(std::string_view text) {
    if (silent_ || fake_) return true;
    if (in_child()) return false;
    return start_holding(true, text, 0, "");
}

bool IO::stop_loading(std::string_view stop_kind) {
    if (silent_ || fake_) return true;
    if (in_child()) return false;
    std::unique_lock<std::recursive_mutex> lock(root_->mu);
    if (!root_->halo) return false;
    try {
        root_->halo->stop_by_name(stop_kind);
    } catch (...) {
        lock.unlock();
        end_holding();
        throw;
    }
    lock.unlock();
    end_holding();
    return true;
}

void IO::update_loading_text(std::string_view text) {
    if (fake_ || in_child()) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    if (!root_->halo) return;
    log(DEBUG, std::string(static_cast<size_t>(level_), '-') + " " + std::string(text));
    root_->halo->set_text(terminal_text(text));
}

bool IO::start_progressbar(std::string_view label, int64_t max_value, std::string_view widget) {
    if (fake_ || in_child()) return false;
    // Standard output carries the result document in silent mode: no bar, as with the spinner.
    if (silent_) {
        log(INFO, label);
        return true;
    }
    return start_holding(false, label, max_value, widget);
}

bool IO::update_progressbar(int64_t value) {
    if (fake_ || in_child()) return false;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    if (!root_->bar) return false;
    root_->bar->update(value);
    return true;
}

bool IO::finish_progressbar() {
    if (fake_ || in_child()) return false;
    std::unique_lock<std::recursive_mutex> lock(root_->mu);
    if (!root_->bar) return false;
    try {
        root_->bar->finish();
    } catch (...) {
        lock.unlock();
        end_holding();
        throw;
    }
    lock.unlock();
    end_holding();
    return true;
}

bool IO::interrupt_progressbar() {
    if (fake_ || in_child()) return false;
    std::unique_lock<std::recursive_mutex> lock(root_->mu);
    if (!root_->bar) return false;
    try {
        root_->bar->interrupt();
    } catch (...) {
        lock.unlock();
        end_holding();
        throw;
    }
    lock.unlock();
    end_holding();
    return true;
}

bool IO::syncing() const {
    if (fake_ || !root_ || in_child()) return false;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    return root_->halo || root_->bar;
}

IOPtr IO::sub_io(std::optional<int> msg_lv) {
    if (fake_) return fake();
    IOPtr io(new IO());
    io->root_ = root_;
    io->level_ = level_ + 1;
    io->msg_lv_ = msg_lv.value_or(msg_lv_);
    io->track_limit_ = track_limit_;
    // A nested console keeps its parent's silence: in silent mode standard output
    // must carry the result document alone, also while per-node workers report.
    io->silent_ = silent_;
    return io;
}

bool IO::init_trace_logger(const std::string& log_path, const std::string& log_name, const std::string& trace_id,
                           bool recreate) {
    if (fake_ || level_ != 1) return false;
    std::shared_ptr<TraceLogger> old;  // released after the lock (see IO::log)
    std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
    Root& r = *root_;
    if (r.logger && !recreate) return false;
    r.log_path = log_path;
    if (!log_name.empty()) r.log_name = log_name;
    if (!trace_id.empty()) r.trace_id = trace_id;
    old.swap(r.logger);
    return true;
}

std::string IO::trace_id() const {
    if (!root_ || fake_) return {};
    std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
    return root_->trace_id;
}

std::string IO::log_path() const {
    if (!root_ || fake_) return {};
    std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
    return root_->log_path;
}

std::string IO::log_name() const {
    if (!root_ || fake_) return {};
    std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
    return root_->log_name;
}

void IO::set_cache(bool on) {
    if (fake_ || level_ != 1) return;
    std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
    if (on && !root_->caching) root_->cache.clear();
    root_->caching = on;
}

// Closing is the root's business: the spinner or bar, the exit buffer and
// cached records belong to the root and outlive nested consoles.
void IO::close() {
    if (fake_ || !root_ || in_child()) return;
    if (level_ != 1) {
        flush();
        return;
    }
    std::function<void()> before;
    {
        std::lock_guard<std::recursive_mutex> lock(root_->mu);
        before = root_->before_close;
    }
    if (before) {
        try {
            before();
        } catch (...) {
        }
        end_holding();
    }
    std::string exit_text = root_->exit_buffer.read();
    if (!exit_text.empty()) print(exit_text, {.end = "", .disable_log = true});
    if (!root_->exit_message.empty()) {
        print(root_->exit_message);
        root_->exit_message.clear();
    }
    std::vector<std::pair<int, std::string>> cached;
    {
        std::lock_guard<ForkSafeMutex> lock(root_->log_mu);
        cached.swap(root_->cache);
        root_->caching = false;
    }
    for (const auto& [level, msg] : cached) log(level, msg);
    flush();
}

void IO::flush() {
    if (fake_ || in_child()) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    fflush(root_->out);
    fflush(root_->err);
}

void IO::exit(int status) {
    close();
    throw ExitRequest(status);
}

}  // namespace vxdiag
