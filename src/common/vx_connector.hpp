#pragma once
// The one way the program talks SQL to a cluster: one client connection over
// the MySQL protocol, opened when the connector is made. The client library's
// headers stay in vx_connector.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/tool/text_table.hpp"
#include "common/value.hpp"

namespace vxdiag {

class HandlerContext;

// A failure reported by the server or the client library. The error number
// comes first, as the server gave it; the text form is (errno, "message").
class VXDBError : public VXDIAGException {
public:
    VXDBError(unsigned errcode, std::string message, std::string sqlstate = {});
    unsigned errcode() const { return errcode_; }
    const std::string& message() const { return message_; }
    const std::string& sqlstate() const { return sqlstate_; }
    const char* kind() const override { return "VXDBError"; }

private:
    unsigned errcode_;
    std::string message_;
    std::string sqlstate_;
};

// A statement still running at the connector's statement deadline: it was
// stopped on the server (KILL QUERY) and its connection dropped.
class VXDBTimeoutError : public VXDBError {
public:
    VXDBTimeoutError() : VXDBError(0, "the statement was stopped at its time limit") {}
    const char* kind() const override { return "VXDBTimeoutError"; }
};

// Result rows: a plain row is a Value array in select order, a dictionary row
// a Value object from column label to value in select order. Values are
// null, whole numbers, floating numbers or text (dates and times as the
// server writes them).
using VXRows = std::vector<Value>;

// A result column as the text protocol describes it, for callers that keep
// values as the server wrote them (snapshot files, report tables).
struct VXColumn {
    enum class Kind { text, integer, decimal, floating, datetime, date, time, binary };
    std::string name;  // label as aliased
    Kind kind = Kind::text;
};
// One streamed row: each value's text as sent, nullopt for NULL. The views
// stay valid only during the callback that receives the row.
using VXTextRow = std::vector<std::optional<std::string_view>>;

// An executed statement whose rows the caller fetches. The rows are read off
// the connection when the statement runs, so the connection is free for the
// next statement while a cursor is still open.
class VXCursor {
public:
    VXCursor() = default;
    VXCursor(std::vector<std::string> columns, VXRows rows);

    // Column labels in select order; empty for a statement without a result set.
    const std::vector<std::string>& column_names() const { return columns_; }
    size_t rowcount() const { return rows_.size(); }
    std::optional<Value> fetchone();
    VXRows fetchmany(size_t size);
    VXRows fetchall();  // the rows not fetched yet
    void close();
    bool closed() const { return closed_; }

private:
    std::vector<std::string> columns_;
    VXRows rows_;
    size_t pos_ = 0;
    bool closed_ = false;
};

// The open client connection; defined in vx_connector.cpp. Dropping the last
// reference closes it.
class VXConnection;

class VXConnector {
public:
    // Statements filter_sql refuses: none by text, and by leading pattern.
    static const std::vector<std::string> filter_sql_list;
    static const std::vector<std::string> filter_sql_re_list;

    // Connects at once. An unreachable server or a refused login is reported
    // on the context's console and leaves `conn` empty; only a port that is
    // not a whole number (or text holding one) fails construction.
    VXConnector(std::shared_ptr<HandlerContext> context, std::string ip, const Value& port, std::string username,
                std::optional<std::string> password = std::nullopt,
                std::optional<std::string> database = std::nullopt, Value timeout = 30);
    ~VXConnector();
    VXConnector(const VXConnector&) = delete;
    VXConnector& operator=(const VXConnector&) = delete;

    std::shared_ptr<HandlerContext> context;
    std::string ip;
    int port = 0;
    std::string username;
    std::string password;
    // Kept as given; connecting gives up after 30 seconds whatever it is.
    Value timeout;
    // Empty while no connection is open. Callers test it after construction
    // and may close the connection with conn.reset().
    std::shared_ptr<VXConnection> conn;
    IOPtr stdio;
    std::optional<std::string> database;
    // Why the last attempt to connect failed, as the client library said it
    // ("(1045, "Access denied ...")"); empty after a successful one.
    std::string last_connect_error;
    // While set, a lost connection is not replaced: statements fail with
    // VXDIAGDBConnException instead of running on a new session that lacks
    // what earlier statements set up (a transaction, session limits).
    bool keep_session = false;
    // While set, a statement (or the reading of its rows) still running at
    // this time is stopped on the server with KILL QUERY from a second
    // connection and fails with VXDBTimeoutError: a caller's time limit
    // holds on the database too, not only in this process.
    std::optional<std::chrono::steady_clock::time_point> statement_deadline;

    // Every statement operation first opens the connection when it is empty,
    // or pings it and opens a new one when the server dropped it; a new
    // connection gets the session time-outs again. Statement failures reach
    // the caller as VXDBError; a connection that cannot be opened as
    // VXDIAGDBConnException, before anything is sent.
    VXRows execute_sql(const std::string& sql);
    // "%s" markers are replaced by the parameters, each escaped by the client
    // library for this connection ("%%" stands for one "%"); without
    // parameters the text is sent unchanged. Fails for a statement without a
    // result set.
    std::pair<std::vector<std::string>, VXRows> execute_sql_return_columns_and_data(
        const std::string& sql, const std::vector<Value>& params = {});
    // The text a statement is sent as: each "%s" replaced by the next
    // parameter as this connection escapes it ("%%" stands for one "%");
    // without parameters the text unchanged. Connects when needed. For
    // callers that show or record the statement exactly as it ran.
    std::string bound_statement(const std::string& sql, const std::vector<Value>& params);
    // The rows handed over one at a time as the text protocol delivered
    // them, never all held in memory: for results written straight to a
    // file. `on_columns` runs once before the first row; "%s" markers are
    // bound as above. A callback that throws ends the statement (the rest of
    // the result is read and dropped) and its failure reaches the caller.
    // Returns the number of rows. A statement without a result set (an
    // INSERT, a SET) fails unless `allow_no_result`: then it counts as no
    // columns and no rows.
    size_t execute_sql_stream(const std::string& sql, const std::vector<Value>& params,
                              const std::function<void(const std::vector<VXColumn>&)>& on_columns,
                              const std::function<void(const VXTextRow&)>& on_row, bool allow_no_result = false);
    VXCursor execute_sql_return_cursor_dictionary(const std::string& sql);
    VXCursor execute_sql_return_cursor(const std::string& sql);
    // Column labels as header, rows in order; empty when the statement has no
    // result columns.
    std::optional<TextTable> execute_sql_pretty(const std::string& sql);
    // EXPLAIN of `sql` inside the server's optimizer-trace switch, tagged with
    // `trace_identifier`. Failures are reported on the console, not raised.
    void execute_enable_opt_trace(const std::string& trace_identifier, const std::string& sql);
    // CALL of a procedure ("name" or "package.name") with bound parameters;
    // the rows of its first result set.
    VXRows callproc(const std::string& procname, const std::vector<Value>& params = {});
    // The cursor plan of `sql` as a left-aligned table; empty on any failure.
    std::optional<TextTable> execute_display_cursor(const std::string& sql);
    // Refuses (VXDIAGException) DELETE and CREATE TABLE/INDEX/SEQUENCE/VIEW/TRIGGER.
    void filter_sql(const std::string& sql);
    // The server's id of this session (what KILL QUERY takes from another
    // connection), after connecting or pinging as a statement would.
    unsigned long session_id();

    // Scoped use: connects when `conn` is empty; closes it when the scope ends.
    class Scope {
    public:
        explicit Scope(VXConnector& connector);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        VXConnector& operator*() const { return connector_; }
        VXConnector* operator->() const { return &connector_; }

    private:
        VXConnector& connector_;
    };
    Scope scope() { return Scope(*this); }

    // Sets statement_deadline for a scope (a caller's time limit: a task, a
    // plug-in call) and clears it when the scope ends. A limit too large to
    // be a time (a host without one) sets nothing.
    class StatementLimit {
    public:
        StatementLimit(VXConnector& connector, std::chrono::steady_clock::time_point deadline);
        StatementLimit(VXConnector& connector, std::chrono::milliseconds left);
        ~StatementLimit();
        StatementLimit(const StatementLimit&) = delete;
        StatementLimit& operator=(const StatementLimit&) = delete;

    private:
        VXConnector& connector_;
        std::optional<std::chrono::steady_clock::time_point> before_;
    };

    // Internal result of one statement.
    struct Result;

private:
    void connect();
    void prepare();
    Result run(const std::string& sql, bool dictionary);
};

}  // namespace vxdiag
