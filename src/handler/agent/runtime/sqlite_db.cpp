/*
 * Wraps the SQLite C interface for one connection. SqliteDb makes the file and any missing
 * directories with owner-only permissions before opening. SqliteStmt prepares, binds and steps
 * statements on a SqliteDb it borrows, and SqliteTransaction brackets a block with BEGIN
 * IMMEDIATE, rolling back unless committed. Failures become SqliteError through SqliteDb::fail or
 * exec, carrying the path, what was being done, SQLite's message and code. Statements and
 * transactions hold references to their SqliteDb, so they must be destroyed before it.
 */
#include "handler/agent/runtime/sqlite_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// New directories on the way to the file are private to the user.
void make_private_dirs(const fs::path& dir) {
    // Recursion stops at an empty path (the parent of a bare file name) or at the first existing
    // directory, then creates the missing ones top down. For a/b/c with only a present, b is made
    // and then c.
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    make_private_dirs(dir.parent_path());
    // EEXIST is accepted because another process may create the directory between the check and
    // mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw SqliteError("cannot create directory " + dir.string() + ": " + std::strerror(errno), SQLITE_CANTOPEN);
    }
}

// The file (and companions that exist) at 0600 before SQLite opens it;
// SQLite gives the "-wal" and "-shm" files it makes the database's mode. An
// existing file is never opened here: closing a descriptor of a file drops
// every POSIX lock this process holds on it, also those of SQLite's other
// connections.
void prepare_private_file(const std::string& path) {
    make_private_dirs(fs::path(path).parent_path());
    struct stat st{};
    // The file is created only when lstat finds nothing at the path, so an existing file is never
    // opened. O_EXCL with O_NOFOLLOW does not follow a symlink at the path, and EEXIST from a
    // process that created it first is accepted.
    if (::lstat(path.c_str(), &st) != 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            throw SqliteError("cannot create " + path + ": " + std::strerror(errno), SQLITE_CANTOPEN);
        }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string file = path + suffix;
        // Only regular files owned by this user that grant some group or other permission are
        // narrowed; the owner bits are kept, so 0644 becomes 0600.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 0077) != 0) {
            ::chmod(file.c_str(), st.st_mode & 0700);
        }
    }
}

// SQLite calls this for each traced statement. ctx is the address of the connection's observer_
// registered by on_statement, so it always sees the currently stored function. sqlite3_sql gives
// the statement's text with parameters unexpanded.
int trace_callback(unsigned type, void* ctx, void* p, void* x) {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto* observer = static_cast<std::function<void(const char*)>*>(ctx);
    const char* sql = static_cast<const char*>(x);
    // Statements run from inside a trigger or a virtual table come as "--" lines.
    if (sql && std::strncmp(sql, "--", 2) == 0) return 0;
    if (*observer) (*observer)(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
    return 0;
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path, int busy_timeout_ms) : path_(path) {
    prepare_private_file(path);
    // NOMUTEX leaves serialising calls to the caller, such as the checkpoint store's mutex.
    // NOFOLLOW makes SQLite refuse a database path that is a symlink.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // open_v2 can return a handle even when it fails. Its message is read first, then the
        // handle is closed to free it.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError("cannot open " + path + ": " + msg, rc);
    }
    // Extended codes make SqliteError::code() finer than the primary result code, for example
    // SQLITE_BUSY_SNAPSHOT instead of SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

SqliteDb::~SqliteDb() { close(); }

// close_v2 defers the real close while statements are still unfinalized. Nulling db_ makes later
// exec, prepare and changes calls see a closed connection.
void SqliteDb::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void SqliteDb::fail(const std::string& doing, int rc) const {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    throw SqliteError(path_ + ": " + doing + ": " + msg, rc);
}

// Several statements run in order and stop at the first error. SQLite allocates err, and it is
// freed after its text has been copied into the exception.
void SqliteDb::exec(const std::string& sql) {
    if (!db_) throw SqliteError(path_ + ": the connection is closed", SQLITE_MISUSE);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqliteError(path_ + ": " + msg, rc);
    }
}

bool SqliteDb::table_exists(const std::string& name) {
    SqliteStmt st(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, name);
    return st.step();
}

int SqliteDb::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// The function is stored in the member before registering, because SQLite keeps only the pointer
// &observer_. On a closed connection the observer is stored but not registered.
void SqliteDb::on_statement(std::function<void(const char*)> observer) {
    observer_ = std::move(observer);
    if (!db_) return;
    if (observer_) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, trace_callback, &observer_);
    } else {
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    }
}

SqliteStmt::SqliteStmt(SqliteDb& db, std::string_view sql) : db_(db) {
    if (!db.handle()) throw SqliteError(db.path() + ": the connection is closed", SQLITE_MISUSE);
    // The length is passed explicitly, so the view need not be null-terminated.
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) db.fail("preparing a statement", rc);
}

SqliteStmt::~SqliteStmt() { sqlite3_finalize(stmt_); }

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away right after
    // the call.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) db_.fail("binding a parameter", rc);
    return *this;
}

SqliteStmt& SqliteStmt::bind(int index, const std::optional<std::string>& text) {
    if (!text) {
        int rc = sqlite3_bind_null(stmt_, index);
        if (rc != SQLITE_OK) db_.fail("binding a parameter", rc);
        return *this;
    }
    return bind(index, std::string_view(*text));
}

SqliteStmt& SqliteStmt::bind(int index, int64_t number) {
    int rc = sqlite3_bind_int64(stmt_, index, number);
    if (rc != SQLITE_OK) db_.fail("binding a parameter", rc);
    return *this;
}

SqliteStmt& SqliteStmt::bind_blob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.fail("binding a parameter", rc);
    return *this;
}

// Any other code, including BUSY after the busy time-out has run out, throws through fail(), which
// never returns.
bool SqliteStmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.fail("running a statement", rc);
}

void SqliteStmt::run() {
    while (step()) {
    }
}

// reset() rewinds the statement for another run and clear_bindings() sets every parameter to NULL,
// so callers must bind again before the next step.
void SqliteStmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string SqliteStmt::text(int col) const {
    // Reading through column_blob keeps embedded zero bytes, and a NULL column yields an empty
    // string. The pointer is fetched before the byte count.
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> SqliteStmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

int64_t SqliteStmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

// IMMEDIATE takes the write lock at BEGIN, so a busy database waits or fails here, before any read
// inside the transaction.
SqliteTransaction::SqliteTransaction(SqliteDb& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

// Rollback errors are swallowed because this destructor may run while another exception is
// unwinding the stack.
SqliteTransaction::~SqliteTransaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

// done_ is set only after COMMIT succeeds, so a failed commit still gets rolled back by the
// destructor.
void SqliteTransaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace vxdiag::agent
