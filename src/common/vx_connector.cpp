/*
 * Runs SQL against a MySQL-protocol server through the C client library's non-blocking calls, so
 * that every wait can watch Ctrl-C and a per-statement deadline. VXConnector shares one
 * VXConnection. Every public statement method first calls prepare, which checks for an interrupt,
 * drops a broken connection, pings, and reconnects unless keep_session is set. It then calls run
 * or the streaming loop: send_query, read rows unbuffered with mysql_use_result, free the result,
 * and drain further result sets. All waits go through drive. On an interrupt or an expired
 * deadline, drive issues KILL QUERY from a second connection, shuts the socket, and marks the
 * connection broken, so the next prepare connects afresh. Parameters are spliced into the text by
 * bind_params with escaping.
 */
#include "common/vx_connector.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "common/context.hpp"
#include "common/signals.hpp"
#include "common/tool/checked_number.hpp"

namespace vxdiag {

namespace {

// 3,216,672,000 seconds (102 years of 365 days) in microseconds.
constexpr const char* kSessionTimeout = "3216672000000000";
// Passed to MYSQL_OPT_CONNECT_TIMEOUT. The interruptible connect reads the limit back through
// mysql_get_timeout_value_ms when the library asks to wait with a time-out.
constexpr unsigned kConnectTimeoutSeconds = 30;

// Formats an error as "(<code>, \"<message>\")". This text is what VXDBError carries and what
// last_connect_error stores.
std::string error_text(unsigned errcode, const std::string& message) {
    return fmt::format("({}, \"{}\")", errcode, message);
}

// Reads the error state of the last call on `m`, so it must run before `m` is used again or
// closed.
VXDBError client_error(MYSQL* m) {
    return VXDBError(mysql_errno(m), mysql_error(m), mysql_sqlstate(m));
}


// Rejects a null port, and a text port that is not a whole number, before checked_port validates
// the range.
int parse_port(const Value& port) {
    if (port.is_null())
        throw VXDIAGInvalidArgs("the database port is not configured: give db_port (--config db_port=<port>, or "
                                "vxcluster.db_port in the configuration file)");
    // Checked, never wrapped: a port of 4294970677 must not send the password to port 3381.
    if (port.is_string() && !parse_whole_number(port.get<std::string>()))
        throw VXDIAGInvalidArgs(fmt::format("invalid literal for port: '{}'", port.get<std::string>()));
    return checked_port(port, "the database port");
}

// A column value as the text protocol delivered it, turned into a Value by
// the column's type.
Value convert(const MYSQL_FIELD& f, const char* data, unsigned long len) {
    // The text protocol signals SQL NULL with a null pointer, which becomes a null Value. An empty
    // string keeps a non-null pointer and stays "".
    if (!data) return nullptr;
    std::string_view text(data, len);
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: {
            // The unsigned flag selects uint64_t, so a BIGINT UNSIGNED such as
            // 18446744073709551615 still converts to a number.
            if (f.flags & UNSIGNED_FLAG) {
                uint64_t u = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
                if (ec == std::errc() && p == text.data() + text.size()) return u;
            } else {
                int64_t i = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
                if (ec == std::errc() && p == text.data() + text.size()) return i;
            }
            // Text that from_chars does not consume completely, or that overflows, is kept as text
            // rather than truncated.
            return std::string(text);
        }
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
            // Sums and counts come back as decimals without a fraction: keep
            // them whole numbers while they fit.
            if (f.decimals == 0) {
                int64_t i = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
                // For example, "123" becomes the integer 123, while "99999999999999999999"
                // overflows int64_t and falls through to the double parse.
                if (ec == std::errc() && p == text.data() + text.size()) return i;
            }
            // Decimals with a fraction, and whole decimals too large for int64_t, are parsed as
            // doubles below.
            [[fallthrough]];
        }
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: {
            std::string s(text);
            char* end = nullptr;
            // strtod runs on a copy because the library's buffer is not guaranteed to end at `len`
            // with a NUL.
            double d = std::strtod(s.c_str(), &end);
            // A value counts as a double only when the whole text was consumed: "1.5" becomes 1.5,
            // while "1.5x" or "" stays text.
            if (end && *end == '\0' && !s.empty()) return d;
            return s;
        }
        default:
            // Dates, times, strings and blobs are all kept as their text.
            return std::string(text);
    }
}

// One wait of a non-blocking client call: polls the connection's socket as
// the library asked (`status`), at most `slice_ms`, and returns the events
// for the call's _cont function (0: nothing yet). `deadline` carries the
// library's own time-out across waits.
int wait_for_socket(MYSQL* m, int status, std::optional<std::chrono::steady_clock::time_point>& deadline,
                    int slice_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline is set only at the first wait that asks for a time-out and kept for later
    // waits. This stops the 100 ms slices from restarting the library's timer. Any wait without
    // the flag clears it.
    if (status & MYSQL_WAIT_TIMEOUT) {
        if (!deadline) deadline = clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    } else {
        deadline.reset();
    }
    pollfd p{mysql_get_socket(m), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    int wait_ms = slice_ms;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        // A slice never outlasts the remaining time and is never negative. With 40 ms left and a
        // 100 ms slice, poll waits 40 ms.
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, slice_ms));
    }
    int rc = ::poll(&p, 1, wait_ms);
    int event = 0;
    if (rc > 0) {
        // A hang-up or socket error is reported as both readable and writable. The library's _cont
        // call then meets the error instead of being handed nothing and waiting again.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) event |= MYSQL_WAIT_READ;
        if (p.revents & (POLLOUT | POLLHUP | POLLERR)) event |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) event |= MYSQL_WAIT_EXCEPT;
    } else if (deadline && clock::now() >= *deadline) {
        event = MYSQL_WAIT_TIMEOUT;
    }
    return event;
}

// mysql_real_connect through the library's non-blocking interface, waited for
// in short slices: Ctrl-C closes the half-open connection and unwinds at once
// instead of after the connect time-out.
bool connect_interruptible(MYSQL* m, const std::string& host, const std::string& user, const std::string& password,
                           const std::optional<std::string>& database, int port) {
    // The non-blocking mode has to be switched on before any _start call on `m`.
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    MYSQL* ret = nullptr;
    // CLIENT_MULTI_RESULTS lets CALL statements answer with several result sets, which
    // drain_results reads.
    int status = mysql_real_connect_start(&ret, m, host.c_str(), user.c_str(), password.c_str(),
                                          database ? database->c_str() : nullptr, static_cast<unsigned>(port),
                                          nullptr, CLIENT_MULTI_RESULTS);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A status of 0 means the connect has finished, with `ret` set to `m` on success or null on
    // failure.
    while (status) {
        if (interrupted()) {
            // The handle is closed here because the thrown InterruptedError bypasses the caller's
            // own mysql_close.
            mysql_close(m);
            throw InterruptedError();
        }
        int event = wait_for_socket(m, status, deadline, 100);
        // Nothing is ready yet, so the loop goes back to the interrupt check instead of calling
        // _cont.
        if (event == 0) continue;
        status = mysql_real_connect_cont(&ret, m, event);
    }
    return ret != nullptr;
}

void library_init() {
    static std::once_flag once;
    // The library is initialised once per process, however many connectors are created and on
    // whichever threads.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Identifiers pasted into a statement: letters, digits, _ $ #, dot-separated.
bool valid_routine_name(const std::string& name) {
    // regex_match needs the whole name to match. "dbms_xplan.display" passes; anything with
    // blanks, quotes, parentheses or semicolons fails, since callproc pastes the name straight
    // into a CALL statement.
    static const std::regex re(R"([A-Za-z0-9_$#]+(\.[A-Za-z0-9_$#]+)*)");
    return std::regex_match(name, re);
}

// SQL NULL prints as NULL in text tables instead of as an empty cell.
std::string cell_text(const Value& v) { return v.is_null() ? std::string("NULL") : value_text(v); }

}  // namespace

// Owns one client handle, closed in the destructor. It is not copyable and is held by shared_ptr,
// so a running statement keeps the handle alive even if the connector drops its pointer.
class VXConnection {
public:
    explicit VXConnection(MYSQL* m) : m(m) {}
    ~VXConnection() { mysql_close(m); }
    VXConnection(const VXConnection&) = delete;
    VXConnection& operator=(const VXConnection&) = delete;
    MYSQL* m;
    // Shut down after a stopped statement: the next statement opens a new one.
    bool broken = false;
};

// has_result tells "no result set" (INSERT, SET) apart from an empty result set. columns always
// holds the raw column names, even in dictionary mode.
struct VXConnector::Result {
    bool has_result = false;
    std::vector<std::string> columns;
    VXRows rows;
};

namespace {

// Stops the statement running on `conn` at an interrupt: KILL QUERY from a
// second connection (made here with a short limit of its own, not through
// the interruptible connect, since the flag is already raised), then the
// connection's socket is shut down, so the waiting call returns at once and
// the next statement opens a new connection.
void stop_statement(VXConnector& c, VXConnection& conn, bool statement) noexcept {
    // A ping (statement false) only shuts the socket: there is nothing to kill on the server.
    if (statement) {
        // The server's id for the stuck session, which the KILL QUERY names.
        unsigned long id = mysql_thread_id(conn.m);
        if (MYSQL* k = mysql_init(nullptr)) {
            // A three-second limit on connect, read and write keeps a stop from hanging as long as
            // the statement it is stopping.
            unsigned limit = 3;
            unsigned protocol = MYSQL_PROTOCOL_TCP;
            unsigned local_infile = 0;
            mysql_optionsv(k, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
            mysql_optionsv(k, MYSQL_OPT_READ_TIMEOUT, &limit);
            mysql_optionsv(k, MYSQL_OPT_WRITE_TIMEOUT, &limit);
            mysql_optionsv(k, MYSQL_OPT_PROTOCOL, &protocol);
            mysql_optionsv(k, MYSQL_OPT_LOCAL_INFILE, &local_infile);
            std::string why;
            // The second connection uses the connector's own host, port and credentials, with no
            // default database.
            if (mysql_real_connect(k, c.ip.c_str(), c.username.c_str(), c.password.c_str(), nullptr,
                                   static_cast<unsigned>(c.port), nullptr, 0)) {
                std::string kill = "KILL QUERY " + std::to_string(id);
                if (mysql_real_query(k, kill.data(), kill.size()) != 0) why = error_text(mysql_errno(k), mysql_error(k));
            } else {
                why = error_text(mysql_errno(k), mysql_error(k));
            }
            mysql_close(k);
            // The function is noexcept, so a failure while logging is swallowed here instead of
            // terminating the program.
            try {
                if (!why.empty())
                    c.stdio->log(WARNING, fmt::format("could not stop session {} on {}:{}: {}", id, c.ip, c.port, why));
                else
                    c.stdio->log(INFO, fmt::format("stopped the statement of session {} on {}:{}", id, c.ip, c.port));
            } catch (...) {
            }
        }
    }
    ::shutdown(mysql_get_socket(conn.m), SHUT_RDWR);
    // prepare discards a broken connection, and ResultGuard frees results on it without waiting
    // for rows.
    conn.broken = true;
}

// Drives one non-blocking call (`status` from its _start) to its end, in
// short waits that watch the interrupt. An interrupt stops the statement
// (stop_statement) and, once the call has returned, throws InterruptedError.
// A statement deadline of the connector (statement_deadline) reached while
// waiting stops the statement the same way and throws VXDBTimeoutError.
void drive(VXConnector& c, VXConnection& conn, int status, const std::function<int(int)>& cont, bool statement) {
    // This deadline is for the library's own time-outs only; the connector's statement deadline is
    // checked separately below.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool stopped = false, timed_out = false;
    while (status) {
        // The statement is stopped only once. The loop still runs until the library finishes the
        // call, which the socket shutdown makes happen quickly.
        if (!stopped && interrupted()) {
            stopped = true;
            stop_statement(c, conn, statement);
        }
        // The statement deadline is checked on every turn, so it can also expire in the middle of
        // fetching rows.
        if (!stopped && c.statement_deadline && std::chrono::steady_clock::now() >= *c.statement_deadline) {
            stopped = timed_out = true;
            stop_statement(c, conn, statement);
        }
        int slice = 100;
        if (!stopped && c.statement_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c.statement_deadline -
                                                                              std::chrono::steady_clock::now());
            // The slice shrinks to the time left, with a floor of 1 ms so that a deadline less
            // than a millisecond away does not turn into a 0 ms poll. With 30 ms left, the slice
            // is 30 ms.
            slice = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 100));
        }
        int event = wait_for_socket(conn.m, status, deadline, slice);
        if (event == 0) continue;
        status = cont(event);
    }
    // When both a time-out and an interrupt happened, the time-out is what the caller sees.
    if (timed_out) throw VXDBTimeoutError();
    if (stopped) throw InterruptedError();
}

void send_query(VXConnector& c, VXConnection& conn, const std::string& text) {
    int ret = 0;
    MYSQL* m = conn.m;
    int status = mysql_real_query_start(&ret, m, text.data(), text.size());
    drive(c, conn, status, [&](int ev) { return mysql_real_query_cont(&ret, m, ev); }, true);
    // A server error on the statement, such as a syntax error, comes back as a VXDBError carrying
    // the code and SQLSTATE.
    if (ret != 0) throw client_error(m);
}

MYSQL_ROW fetch_row(VXConnector& c, VXConnection& conn, MYSQL_RES* res) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res);
    // A status of 0 means the row was ready without waiting. A null row means either the end of
    // the rows or an error; callers tell them apart with mysql_errno.
    if (status) drive(c, conn, status, [&](int ev) { return mysql_fetch_row_cont(&row, res, ev); }, true);
    return row;
}

// True when the server still answers on `conn`.
bool ping(VXConnector& c, VXConnection& conn) {
    int ret = 0;
    MYSQL* m = conn.m;
    int status = mysql_ping_start(&ret, m);
    // Passing false means an interrupt during the ping only shuts the socket and sends no KILL
    // QUERY.
    drive(c, conn, status, [&](int ev) { return mysql_ping_cont(&ret, m, ev); }, false);
    return ret == 0;
}

// A CALL answers with more result sets (the last one is the call's status);
// read them all so the connection is ready for the next statement.
void drain_results(VXConnector& c, VXConnection& conn) {
    MYSQL* m = conn.m;
    // next_result returns >0 on error and <0 when no set is left; each further set is read and
    // freed so the protocol stays in step.
    while (mysql_more_results(m)) {
        int ret = 0;
        int status = mysql_next_result_start(&ret, m);
        drive(c, conn, status, [&](int ev) { return mysql_next_result_cont(&ret, m, ev); }, true);
        if (ret > 0) throw client_error(m);
        if (ret < 0) break;
        if (MYSQL_RES* extra = mysql_use_result(m)) {
            status = mysql_free_result_start(extra);
            drive(c, conn, status, [&](int ev) { return mysql_free_result_cont(extra, ev); }, true);
        }
    }
}

// Frees a result when its scope ends. Freeing an unfinished result reads
// its remaining rows: watched like any wait, and after an interrupt (or on a
// connection already shut down) the statement is stopped instead. Never throws.
class ResultGuard {
public:
    ResultGuard(VXConnector& c, VXConnection& conn, MYSQL_RES* res) : c_(c), conn_(conn), res_(res) {}
    ~ResultGuard() { reset(); }
    ResultGuard(const ResultGuard&) = delete;
    ResultGuard& operator=(const ResultGuard&) = delete;
    void reset() noexcept {
        if (!res_) return;
        MYSQL_RES* res = std::exchange(res_, nullptr);
        // On an interrupt, the statement is stopped rather than reading a possibly large remainder
        // of rows.
        if (!conn_.broken && interrupted()) stop_statement(c_, conn_, true);
        if (conn_.broken) {
            // With the socket shut down, the plain free does not wait on the server.
            mysql_free_result(res);
            return;
        }
        try {
            int status = mysql_free_result_start(res);
            // drive may throw InterruptedError or VXDBTimeoutError here. reset is noexcept, so
            // those are caught and dropped.
            drive(c_, conn_, status, [&](int ev) { return mysql_free_result_cont(res, ev); }, true);
        } catch (...) {
            // Stopped while the rest was read: the connection is shut down.
        }
    }

private:
    VXConnector& c_;
    VXConnection& conn_;
    MYSQL_RES* res_;
};

}  // namespace

// what() carries the error_text form, while the raw code, message and SQLSTATE stay available, for
// example for the ER_BAD_DB_ERROR check in execute_enable_opt_trace.
VXDBError::VXDBError(unsigned errcode, std::string message, std::string sqlstate)
    : VXDIAGException(error_text(errcode, message)),
      errcode_(errcode),
      message_(std::move(message)),
      sqlstate_(std::move(sqlstate)) {}

// ---------------------------------------------------------------- cursor

VXCursor::VXCursor(std::vector<std::string> columns, VXRows rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

std::optional<Value> VXCursor::fetchone() {
    // Each row is moved out as it is returned, so a row can be read only once; a closed or
    // exhausted cursor gives nullopt.
    if (closed_ || pos_ >= rows_.size()) return std::nullopt;
    return std::move(rows_[pos_++]);
}

VXRows VXCursor::fetchmany(size_t size) {
    VXRows out;
    if (closed_) return out;
    // A size beyond the remaining rows is cut down to what is left; a size of 0 gives an empty
    // list.
    size_t end = std::min(rows_.size(), pos_ + size);
    out.reserve(end - pos_);
    for (; pos_ < end; ++pos_) out.push_back(std::move(rows_[pos_]));
    return out;
}

VXRows VXCursor::fetchall() {
    if (closed_) return {};
    // An unread cursor hands over its whole vector without moving row by row. pos_ is set so that
    // fetchone afterwards returns nothing.
    if (pos_ == 0) {
        pos_ = rows_.size();
        return std::move(rows_);
    }
    return fetchmany(rows_.size() - pos_);
}

// Releases the rows' memory. A closed cursor answers every fetch with nothing.
void VXCursor::close() {
    closed_ = true;
    rows_.clear();
    rows_.shrink_to_fit();
    pos_ = 0;
}

// ---------------------------------------------------------------- connector

const std::vector<std::string> VXConnector::filter_sql_list = {};
// filter_sql matches these against the trimmed, upper-cased text, anchored at its start. "delete
// from t" and "create index i ..." are rejected; a DELETE that appears later in the text is not
// checked.
const std::vector<std::string> VXConnector::filter_sql_re_list = {
    R"(\bDELETE\b)",
    R"(CREATE\s+(TABLE|INDEX|SEQUENCE|VIEW|TRIGGER)\b)",
};

// The port is validated before anything else, and the constructor connects at once. A failed
// connect is logged and stored in last_connect_error rather than thrown, so conn may still be null
// afterwards.
VXConnector::VXConnector(std::shared_ptr<HandlerContext> context_, std::string ip_, const Value& port_,
                         std::string username_, std::optional<std::string> password_,
                         std::optional<std::string> database_, Value timeout_)
    : context(std::move(context_)),
      ip(std::move(ip_)),
      port(parse_port(port_)),
      username(std::move(username_)),
      password(password_.value_or("")),
      timeout(std::move(timeout_)),
      stdio(context ? get_stdio(context->stdio) : IO::fake()),
      database(std::move(database_)) {
    connect();
}

VXConnector::~VXConnector() = default;

void VXConnector::connect() {
    library_init();
    // mysql_init returns null only when it cannot allocate the handle.
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        stdio->error(fmt::format("connect VX: {}:{} with user {} failed, error:{}", ip, port, username,
                                 "out of memory"));
        last_connect_error = "out of memory";
        return;
    }
    unsigned connect_timeout = kConnectTimeoutSeconds;
    // The connector notices lost connections itself (ping before every
    // statement) so that a new connection always gets the session settings.
    my_bool reconnect = 0;
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" is a host, not the local socket
    // With local infile off, the server cannot ask the client to upload its files through LOAD
    // DATA LOCAL.
    unsigned local_infile = 0;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    // utf8mb4 lets four-byte characters pass both ways unchanged. The escaping in bind_params also
    // follows this character set.
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // On failure the handle is closed here. On an interrupt, connect_interruptible has already
    // closed it and throws.
    if (!connect_interruptible(m, ip, username, password, database, port)) {
        std::string err = error_text(mysql_errno(m), mysql_error(m));
        mysql_close(m);
        stdio->error(fmt::format("connect VX: {}:{} with user {} failed, error:{}", ip, port, username, err));
        last_connect_error = err;
        return;
    }
    last_connect_error.clear();
    // conn is set before the SET statements because run works on conn.
    conn = std::make_shared<VXConnection>(m);
    stdio->verbose("connect databse ...");
    try {
        // run is used instead of execute_sql: prepare would ping again. A server that rejects
        // these settings still leaves a usable connection, so a failure only warns.
        run(fmt::format("SET SESSION vx_trx_timeout={};", kSessionTimeout), false);
    } catch (const std::exception& e) {
        stdio->warn(fmt::format("set vx_trx_timeout failed, error:{}", e.what()));
    }
    try {
        run(fmt::format("SET SESSION vx_query_timeout={};", kSessionTimeout), false);
    } catch (const std::exception& e) {
        stdio->warn(fmt::format("set vx_query_timeout failed, error:{}", e.what()));
    }
}

VXConnector::StatementLimit::StatementLimit(VXConnector& connector, std::chrono::steady_clock::time_point deadline)
    : connector_(connector), before_(connector.statement_deadline) {
    // Limits only ever tighten. With an outer deadline 10 s away, an inner limit of 30 s leaves
    // the deadline at 10 s.
    if (!before_ || deadline < *before_) connector_.statement_deadline = deadline;
}

VXConnector::StatementLimit::StatementLimit(VXConnector& connector, std::chrono::milliseconds left)
    : connector_(connector), before_(connector.statement_deadline) {
    // Beyond a year is "no limit" (a host's NO_TIME_LIMIT would overflow the clock).
    if (left > std::chrono::hours(24 * 366)) return;
    // Any limit of up to a year becomes an absolute deadline from now.
    auto deadline = std::chrono::steady_clock::now() + left;
    if (!before_ || deadline < *before_) connector_.statement_deadline = deadline;
}

// The previous deadline is restored even when this limit changed nothing, so limits must end in
// the reverse order of their creation.
VXConnector::StatementLimit::~StatementLimit() { connector_.statement_deadline = before_; }

void VXConnector::prepare() {
    // Checking the interrupt first means no new statement starts after Ctrl-C.
    check_interrupt();
    // A connection that stop_statement shut down is dropped here.
    if (conn && conn->broken) conn.reset();
    // With automatic reconnect switched off, this ping is the only way a lost connection is
    // noticed.
    if (conn && !ping(*this, *conn)) {
        std::string why = error_text(mysql_errno(conn->m), mysql_error(conn->m));
        conn.reset();
        // With keep_session set, a new connection would be a different session, so the loss fails
        // instead of reconnecting.
        if (keep_session)
            throw VXDIAGDBConnException(fmt::format("connection to {}:{} lost ({})", ip, port, why));
        stdio->verbose(fmt::format("connection to {}:{} lost ({}), connecting again", ip, port, why));
    }
    if (!conn && keep_session)
        throw VXDIAGDBConnException(fmt::format("no connection to {}:{} with user {}", ip, port, username));
    // connect may leave conn null after logging its failure; the next line then throws.
    if (!conn) connect();
    if (!conn) throw VXDIAGDBConnException(fmt::format("no connection to {}:{} with user {}", ip, port, username));
}

VXConnector::Result VXConnector::run(const std::string& sql, bool dictionary) {
    // The caller must have made conn non-null, either through prepare or just after connecting.
    std::shared_ptr<VXConnection> held = conn;  // kept open while the statement runs
    MYSQL* m = held->m;
    send_query(*this, *held, sql);
    Result out;
    // Rows are streamed unbuffered, so every row fetch may wait on the socket and goes through
    // drive. The result must be freed before the next statement.
    MYSQL_RES* res = mysql_use_result(m);
    if (!res) {
        // A null result with a non-zero field count means the result set could not be fetched. A
        // field count of 0 means the statement has no result set.
        if (mysql_field_count(m) != 0) throw client_error(m);
    } else {
        // The guard frees the result when convert, a fetch or an allocation throws. It also frees
        // it at the end of this block, before drain_results.
        ResultGuard guard(*this, *held, res);
        out.has_result = true;
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        out.columns.reserve(n);
        std::vector<std::string> labels;
        for (unsigned i = 0; i < n; ++i) {
            out.columns.emplace_back(fields[i].name, fields[i].name_length);
            if (!dictionary) continue;
            // A label seen before (a join selecting svr_ip twice) is qualified
            // by its table so that no value is lost.
            std::string label = out.columns.back();
            for (const auto& seen : labels) {
                // A repeated label is qualified only when the field has a table name, so a second
                // svr_ip from table t becomes t.svr_ip. A repeated expression with no table name
                // keeps its label and overwrites the earlier value in the map.
                if (seen == label && fields[i].table_length) {
                    label = std::string(fields[i].table, fields[i].table_length) + "." + label;
                    break;
                }
            }
            labels.push_back(std::move(label));
        }
        while (MYSQL_ROW row = fetch_row(*this, *held, res)) {
            unsigned long* lengths = mysql_fetch_lengths(res);
            if (dictionary) {
                Value obj = Value::object();
                for (unsigned i = 0; i < n; ++i) obj[labels[i]] = convert(fields[i], row[i], lengths[i]);
                out.rows.push_back(std::move(obj));
            } else {
                Value arr = Value::array();
                arr.get_ref<Value::array_t&>().reserve(n);
                for (unsigned i = 0; i < n; ++i) arr.push_back(convert(fields[i], row[i], lengths[i]));
                out.rows.push_back(std::move(arr));
            }
        }
        // fetch_row returns null both at the end of the rows and on a read error; mysql_errno
        // tells the two apart.
        if (mysql_errno(m) != 0) throw client_error(m);
    }
    drain_results(*this, *held);
    return out;
}

VXRows VXConnector::execute_sql(const std::string& sql) {
    prepare();
    // Rows come back as arrays in column order. A statement with no result set gives an empty
    // list.
    return run(sql, false).rows;
}

namespace {

// The statement text with every "%s" replaced by a literal of the next
// parameter; "%%" stands for one "%".
std::string bind_params(MYSQL* m, const std::string& sql, const std::vector<Value>& params) {
    std::string out;
    out.reserve(sql.size() + 16 * params.size());
    size_t next = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        // "%%" writes a single "%", so a pattern such as LIKE 'a%%' survives binding. A "%"
        // followed by any other character is copied unchanged.
        if (c == '%' && i + 1 < sql.size() && sql[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
            if (next >= params.size()) throw VXDIAGInvalidArgs("not enough parameters for the statement's %s markers");
            const Value& p = params[next++];
            if (p.is_null()) {
                out += "NULL";
            } else if (p.is_boolean()) {
                // Booleans become 1 and 0; numbers are written as their JSON text.
                out += p.get<bool>() ? "1" : "0";
            } else if (p.is_number()) {
                out += p.dump();
            } else if (p.is_string()) {
                const auto& s = p.get_ref<const std::string&>();
                // The escaping function needs room for every character escaped plus a NUL, that is
                // 2n+1 bytes. It escapes by the connection's character set, which is why a live
                // handle is required.
                std::string buf(2 * s.size() + 1, '\0');
                unsigned long n = mysql_real_escape_string(m, buf.data(), s.data(), s.size());
                out += '\'';
                out.append(buf.data(), n);
                out += '\'';
            } else {
                throw VXDIAGInvalidArgs(fmt::format("a statement parameter must be null, a boolean, a number or text: {}",
                                                    json_dumps(p)));
            }
            ++i;
        } else {
            out += c;
        }
    }
    if (next != params.size()) throw VXDIAGInvalidArgs("more parameters than %s markers in the statement");
    return out;
}

}  // namespace

std::pair<std::vector<std::string>, VXRows> VXConnector::execute_sql_return_columns_and_data(
    const std::string& sql, const std::vector<Value>& params) {
    prepare();
    // Without parameters the text is not scanned at all, so "%%" is only needed when parameters
    // are given.
    Result r = params.empty() ? run(sql, false) : run(bind_params(conn->m, sql, params), false);
    // Statements without a result set are rejected here, after they have already run.
    if (!r.has_result) throw VXDIAGException("the statement returned no result set: " + sql);
    return {std::move(r.columns), std::move(r.rows)};
}

// Returns the text that would be sent, without running it. Binding still needs a live connection
// for the charset-aware escaping.
std::string VXConnector::bound_statement(const std::string& sql, const std::vector<Value>& params) {
    if (params.empty()) return sql;
    prepare();
    return bind_params(conn->m, sql, params);
}

namespace {

// Column kinds for streaming callers, which receive every value as raw text and need the kind to
// interpret it.
VXColumn::Kind column_kind(const MYSQL_FIELD& f) {
    using K = VXColumn::Kind;
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: return K::integer;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return K::decimal;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: return K::floating;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return K::datetime;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return K::date;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return K::time;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VARCHAR: return f.charsetnr == 63 ? K::binary : K::text;  // 63: the binary set
        default: return K::text;
    }
}

}  // namespace

// Each row is passed as views into the library's buffer, and the same VXTextRow is reused. The
// views are valid only during that on_row call; on_row must copy whatever it keeps.
size_t VXConnector::execute_sql_stream(const std::string& sql, const std::vector<Value>& params,
                                       const std::function<void(const std::vector<VXColumn>&)>& on_columns,
                                       const std::function<void(const VXTextRow&)>& on_row, bool allow_no_result) {
    prepare();
    std::shared_ptr<VXConnection> held = conn;  // kept open while the statement runs
    MYSQL* m = held->m;
    std::string text = params.empty() ? sql : bind_params(m, sql, params);
    send_query(*this, *held, text);
    MYSQL_RES* res = mysql_use_result(m);
    if (!res) {
        if (mysql_field_count(m) != 0) throw client_error(m);
        // When allowed, a statement without a result set reports an empty column list and a count
        // of 0.
        if (!allow_no_result) throw VXDIAGException("the statement returned no result set: " + sql);
        on_columns({});
        return 0;
    }
    // Freeing an unfinished result reads and drops its remaining rows, so
    // the connection is ready for the next statement whatever happens here.
    ResultGuard guard(*this, *held, res);
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<VXColumn> columns(n);
    for (unsigned i = 0; i < n; ++i) {
        columns[i].name.assign(fields[i].name, fields[i].name_length);
        columns[i].kind = column_kind(fields[i]);
    }
    on_columns(columns);
    size_t count = 0;
    VXTextRow row(n);
    while (MYSQL_ROW r = fetch_row(*this, *held, res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < n; ++i)
            row[i] = r[i] ? std::optional<std::string_view>(std::string_view(r[i], lengths[i])) : std::nullopt;
        on_row(row);
        ++count;
    }
    if (mysql_errno(m) != 0) throw client_error(m);
    // The result has to be freed before next_result. Without this reset, the guard would only be
    // destroyed after drain_results.
    guard.reset();
    drain_results(*this, *held);
    return count;
}

unsigned long VXConnector::session_id() {
    prepare();
    // The server's id for the current session; it changes whenever prepare reconnects.
    return mysql_thread_id(conn->m);
}

VXCursor VXConnector::execute_sql_return_cursor_dictionary(const std::string& sql) {
    prepare();
    // Rows are maps keyed by the qualified labels, while the cursor's columns keep the raw names.
    Result r = run(sql, true);
    return VXCursor(std::move(r.columns), std::move(r.rows));
}

VXCursor VXConnector::execute_sql_return_cursor(const std::string& sql) {
    prepare();
    Result r = run(sql, false);
    return VXCursor(std::move(r.columns), std::move(r.rows));
}

std::optional<TextTable> VXConnector::execute_sql_pretty(const std::string& sql) {
    prepare();
    Result r = run(sql, false);
    // A statement with no result set gives nullopt; an empty result set still gives a table with
    // its header.
    if (r.columns.empty()) return std::nullopt;
    TextTable table(r.columns);
    for (const auto& row : r.rows) {
        std::vector<std::string> cells;
        cells.reserve(row.size());
        for (const auto& v : row) cells.push_back(cell_text(v));
        table.add_row(std::move(cells));
    }
    return table;
}

void VXConnector::execute_enable_opt_trace(const std::string& trace_identifier, const std::string& sql) {
    // Every failure is reported through stdio->exception and never rethrown to the caller.
    try {
        prepare();
        stdio->print("execute dbms_xplan.enable_opt_trace start ...");
        const std::vector<std::string> steps = {
            "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
            "call dbms_xplan.enable_opt_trace();",
            // The identifier is bound like any parameter, never pasted.
            bind_params(conn->m, "call dbms_xplan.set_opt_trace_parameter(identifier=>%s, `level`=>3);",
                        {trace_identifier}),
            "explain " + sql,
            "call dbms_xplan.disable_opt_trace();",
        };
        // The steps run in order on one connection with no prepare between them, so the trace
        // switched on by the first calls covers the explain.
        for (const auto& step : steps) {
            stdio->print(step);
            run(step, false);
        }
        stdio->print("execute dbms_xplan.enable_opt_trace end");
    } catch (const VXDBError& e) {
        // A bad-database error is read as the server lacking the dbms_xplan routines.
        if (e.errcode() == ER_BAD_DB_ERROR) {
            stdio->exception("execution failed: call dbms_xplan.enable_opt_trace() not supported");
        } else {
            stdio->exception(std::string("error occurred during execution: ") + e.what());
        }
    } catch (const std::exception& e) {
        stdio->exception(std::string("error occurred during execution: ") + e.what());
    }
}

VXRows VXConnector::callproc(const std::string& procname, const std::vector<Value>& params) {
    // The name is checked because it is pasted into the statement; only the parameters are
    // escaped.
    if (!valid_routine_name(procname)) throw VXDIAGInvalidArgs("invalid procedure name: " + procname);
    std::string sql = "CALL " + procname + "(";
    // One marker per parameter: two parameters give "CALL p(%s,%s)", then for example "CALL
    // p(1,'a')". Only the first result set's rows are returned; the rest are drained.
    for (size_t i = 0; i < params.size(); ++i) sql += i ? ",%s" : "%s";
    sql += ")";
    prepare();
    return run(params.empty() ? sql : bind_params(conn->m, sql, params), false).rows;
}

std::optional<TextTable> VXConnector::execute_display_cursor(const std::string& sql) {
    try {
        prepare();
        run("SET TRANSACTION ISOLATION LEVEL READ COMMITTED", false);
        // The statement's own rows are read and dropped; only the display_cursor output is kept.
        run(sql, false);
        Result r = run("select dbms_xplan.display_cursor(0, 'all')", false);
        TextTable table(r.columns);
        for (const auto& row : r.rows) {
            std::vector<std::string> cells;
            for (const auto& v : row) cells.push_back(cell_text(v));
            table.add_row(std::move(cells));
        }
        table.set_align(TextTable::Align::left);
        return table;
    } catch (const std::exception& e) {
        // Any failure, including a missing connection, is logged verbosely and gives nullopt.
        stdio->verbose(std::string("display_cursor failed: ") + e.what());
        return std::nullopt;
    }
}

void VXConnector::filter_sql(const std::string& sql) {
    std::string text = sql;
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    // The text is upper-cased so the upper-case patterns also match lower-case SQL: "  delete from
    // t" is checked as "DELETE FROM T". The regex is rebuilt on every call.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& pattern : filter_sql_re_list) {
        if (std::regex_search(text, std::regex(pattern), std::regex_constants::match_continuous)) {
            throw VXDIAGException(fmt::format("sql is not safe ,not support. sql: {}", sql));
        }
    }
}

VXConnector::Scope::Scope(VXConnector& connector) : connector_(connector) {
    // Connects only when there is no connection; a failed connect leaves conn null until the next
    // prepare.
    if (!connector_.conn) connector_.connect();
}

// Drops the connector's connection, which closes it unless a running statement still holds it; the
// next statement reconnects.
VXConnector::Scope::~Scope() { connector_.conn.reset(); }

}  // namespace vxdiag
