#pragma once
// A thin layer over the SQLite C interface for the checkpoint database:
// connections opened private to the user, prepared statements with bound
// parameters, and errors that name the database file.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vxdiag::agent {

// A failed SQLite call; the text names the file and SQLite's message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SqliteStmt;

// One connection. The database file (created when missing), its "-wal" and
// "-shm" companions are kept at mode 0600 and a new parent directory is made
// 0700: the database holds whole conversations.
class SqliteDb {
public:
    // Opens (creating when missing) the file with the given busy time-out.
    explicit SqliteDb(const std::string& path, int busy_timeout_ms = 30000);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Runs statements without results (may be several, separated by ";").
    void exec(const std::string& sql);
    // Whether a table of that name exists (asks sqlite_master).
    bool table_exists(const std::string& name);
    // Rows changed by the last statement.
    int changes() const;

    // Observes the text of every statement this connection starts
    // (sqlite3_trace_v2); an empty function removes it.
    void on_statement(std::function<void(const char* sql)> observer);

    bool is_open() const { return db_ != nullptr; }
    void close();
    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    [[noreturn]] void fail(const std::string& doing, int rc) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    std::function<void(const char*)> observer_;
};

class SqliteStmt {
public:
    SqliteStmt(SqliteDb& db, std::string_view sql);
    ~SqliteStmt();
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;

    // Parameters are numbered from 1.
    SqliteStmt& bind(int index, std::string_view text);
    SqliteStmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    SqliteStmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SqliteStmt& bind(int index, const std::optional<std::string>& text);  // nullopt binds NULL
    SqliteStmt& bind(int index, int64_t number);
    SqliteStmt& bind_blob(int index, std::string_view bytes);

    // True while a row is ready; false when done.
    bool step();
    // Runs a statement without rows to its end.
    void run();
    void reset();

    bool is_null(int col) const;
    std::string text(int col) const;  // the column's bytes ("" for NULL)
    std::optional<std::string> opt_text(int col) const;
    int64_t integer(int col) const;

private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDb& db);
    ~SqliteTransaction();
    void commit();

private:
    SqliteDb& db_;
    bool done_ = false;
};

}  // namespace vxdiag::agent
