// Minimal console: printing, levels, colours and a plain trace-log writer.
// Spinner, progress bar, held output and rotation are completed separately.
#include "common/io/io.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>

#include "common/errors.hpp"

namespace vxdiag {

namespace {
std::atomic<int> g_verbose_level{0};
}

struct IO::Root {
    std::recursive_mutex mu;
    FILE* out = stdout;
    FILE* err = stdout;
    bool out_tty = false;
    bool in_tty = false;
    std::string log_path;
    std::string log_name = "default";
    std::string trace_id;
    FILE* log_file = nullptr;
    bool closed = false;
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

IOPtr IO::create_root(int msg_lv, bool, int track_limit, FILE* output, FILE* error, bool silent) {
    IOPtr io(new IO());
    io->root_ = std::make_shared<Root>();
    io->msg_lv_ = msg_lv;
    io->track_limit_ = track_limit;
    io->silent_ = silent;
    io->root_->in_tty = ::isatty(STDIN_FILENO);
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
    if (!fake_ && level_ == 1 && root_ && root_->log_file) {
        fclose(root_->log_file);
        root_->log_file = nullptr;
    }
}

void IO::set_output_stream(FILE* stream) {
    if (level_ != 1 || fake_) return;
    root_->out = stream;
    root_->out_tty = ::isatty(fileno(stream));
}

void IO::set_err_stream(FILE* stream) {
    if (level_ != 1 || fake_) return;
    root_->err = stream;
    root_->out_tty = ::isatty(fileno(stream));
}

void IO::set_err_stream(std::string_view name) {
    std::string n;
    for (char c : name) n.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    auto b = n.find_first_not_of(" \t");
    n = b == std::string::npos ? "" : n.substr(b, n.find_last_not_of(" \t") - b + 1);
    set_err_stream(n == "sys.stderr" ? stderr : stdout);
}

bool IO::isatty() const { return !fake_ && root_->out_tty && root_->in_tty; }

void IO::set_silent(bool silent) { silent_ = silent; }

std::string IO::colored(std::string_view text, int color, bool force) const {
    if (!force && !isatty()) return std::string(text);
    return "\033[" + std::to_string(color) + "m" + std::string(text) + "\033[39m";
}

void IO::emit(int level, std::string_view printed, bool to_error, std::string_view logged, const MsgOptions& opt) {
    if (fake_ || level < msg_lv_) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    if (!silent_) {
        FILE* f = to_error ? root_->err : root_->out;
        fwrite(printed.data(), 1, printed.size(), f);
        fwrite(opt.end.data(), 1, opt.end.size(), f);
        fflush(f);
    }
    if (!opt.disable_log) log(level, logged);
}

void IO::print(std::string_view msg, const MsgOptions& opt) { emit(INFO, msg, false, msg, opt); }

void IO::suggest(std::string_view msg, const MsgOptions& opt) {
    emit(INFO, colored("[SUGGEST]", 32, false) + " " + std::string(msg), false, msg, opt);
}

void IO::warn(std::string_view msg, const MsgOptions& opt) {
    emit(WARNING, colored("[WARN]", 33, false) + " " + std::string(msg), false, msg, opt);
}

void IO::error(std::string_view msg, const MsgOptions& opt) {
    emit(ERROR, colored("[ERROR]", 31, false) + " " + std::string(msg), true, msg, opt);
}

void IO::verbose(std::string_view msg, const MsgOptions& opt) {
    if (fake_ || DEBUG < msg_lv_) return;
    std::string line = std::string(static_cast<size_t>(level_), '-') + " " + std::string(msg);
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    if (!silent_ && level_ <= g_verbose_level) {
        fprintf(root_->out, "%s%s", line.c_str(), opt.end.c_str());
        fflush(root_->out);
    }
    if (!opt.disable_log) log(DEBUG, line);
}

void IO::critical(std::string_view msg, int code, const MsgOptions& opt) {
    if (fake_) return;
    std::string line = colored("[ERROR]", 31, true) + " " + std::string(msg);
    emit(CRITICAL, line, false, line, opt);
    if (level_ == 1) exit(code);
}

void IO::exception(std::string_view msg) {
    if (fake_) return;
    if (!msg.empty()) error(msg);
    std::string text;
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const VXDIAGException& e) {
            text = std::string(e.kind()) + ": " + e.what();
        } catch (const std::exception& e) {
            text = std::string("Exception: ") + e.what();
        } catch (...) {
            text = "unknown failure";
        }
    }
    if (text.empty()) return;
    if (level_ <= g_verbose_level) {
        emit(ERROR, text, true, text, {});
    } else {
        log(ERROR, text);
    }
}

void IO::log(int level, std::string_view msg) {
    if (fake_) return;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    Root& r = *root_;
    if (r.log_path.empty()) return;
    if (!r.log_file) {
        r.log_file = fopen(r.log_path.c_str(), "a");
        if (!r.log_file) return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    std::string text(msg);
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (r.trace_id.empty()) {
            fprintf(r.log_file, "[%s.%03d] [%s] %s\n", stamp, static_cast<int>(tv.tv_usec / 1000),
                    level_name(level), piece.c_str());
        } else {
            fprintf(r.log_file, "[%s.%03d] [%s] [%s] %s\n", stamp, static_cast<int>(tv.tv_usec / 1000),
                    r.trace_id.c_str(), level_name(level), piece.c_str());
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    fflush(r.log_file);
}

bool IO::confirm(std::string_view question) {
    if (fake_) return false;
    if (!isatty() || syncing()) {
        verbose("isatty: " + std::string(isatty() ? "True" : "False") + ", syncing: " +
                (syncing() ? "True" : "False") + ", auto confirm: False");
        return false;
    }
    while (true) {
        print(std::string(question) + " [y/n]: ", {.end = ""});
        std::string line;
        if (!std::getline(std::cin, line)) return false;
        for (auto& c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto b = line.find_first_not_of(" \t\r");
        line = b == std::string::npos ? "" : line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
        if (line == "y") return true;
        if (line == "n") return false;
    }
}

std::string IO::read(std::string_view prompt, bool blocking) {
    if (fake_) return {};
    print(prompt, {.end = ""});
    std::string line;
    if (blocking) std::getline(std::cin, line);
    return line;
}

std::string IO::read_password(std::string_view prompt) { return read(prompt, true); }

void IO::print_list(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& columns,
                    std::string_view title, std::optional<std::string> empty_msg) {
    if (rows.empty()) {
        print(empty_msg ? *empty_msg : std::string(title) + " is empty.");
        return;
    }
    std::string out;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "  " : "") + row[i];
        out += "\n";
    }
    print(out, {.end = ""});
}

bool IO::start_loading(std::string_view text) {
    if (silent_ || fake_) return true;
    print(text, {.end = ""});
    return true;
}

bool IO::stop_loading(std::string_view stop_kind) {
    if (silent_ || fake_) return true;
    if (stop_kind == "succeed") print(" ok");
    else if (stop_kind == "fail") print(" fail");
    else print("");
    return true;
}

void IO::update_loading_text(std::string_view) {}
bool IO::start_progressbar(std::string_view, int64_t, std::string_view) { return true; }
bool IO::update_progressbar(int64_t) { return true; }
bool IO::finish_progressbar() { return true; }
bool IO::interrupt_progressbar() { return true; }
bool IO::syncing() const { return false; }

IOPtr IO::sub_io(std::optional<int> msg_lv) {
    if (fake_) return fake();
    IOPtr io(new IO());
    io->root_ = root_;
    io->level_ = level_ + 1;
    io->msg_lv_ = msg_lv.value_or(msg_lv_);
    io->track_limit_ = track_limit_;
    return io;
}

bool IO::init_trace_logger(const std::string& log_path, const std::string& log_name, const std::string& trace_id,
                           bool recreate) {
    if (fake_ || level_ != 1) return false;
    std::lock_guard<std::recursive_mutex> lock(root_->mu);
    if (root_->log_file && !recreate) return false;
    if (root_->log_file) {
        fclose(root_->log_file);
        root_->log_file = nullptr;
    }
    root_->log_path = log_path;
    if (!log_name.empty()) root_->log_name = log_name;
    if (!trace_id.empty()) root_->trace_id = trace_id;
    return true;
}

std::string IO::trace_id() const { return root_ ? root_->trace_id : std::string(); }
std::string IO::log_path() const { return root_ ? root_->log_path : std::string(); }
void IO::set_cache(bool) {}

void IO::close() {
    if (fake_) return;
    flush();
}

void IO::flush() {
    if (fake_) return;
    fflush(root_->out);
    fflush(root_->err);
}

void IO::exit(int status) {
    close();
    throw ExitRequest(status);
}

}  // namespace vxdiag
