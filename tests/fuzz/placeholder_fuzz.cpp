// libFuzzer target for the placeholder substitution of scene steps: the
// input's bytes choose a template from the grammar of positions
// (tests/support/placeholder_cases.hpp) and a value (one of the hostile
// corpus, two of them joined, or bytes of the input). An accepted shell
// command runs through the real bash; an accepted statement runs on the
// MariaDB service (VXDIAG_TEST_DB_HOST, _PORT, _USER, _PASSWORD) with its
// values bound as the connector binds them. No canary command may run and no
// canary row may be read. Built and run by run_placeholder_fuzz.sh.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <mysql.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/tool/placeholder_substitution.hpp"
#include "placeholder_cases.hpp"

namespace {

namespace ph = vxdiag::placeholders;
namespace cases = vxtest::placeholder_cases;

// Draws the grammar's choices from the fuzz input, so one input always builds the same template.
// pick(n) returns an index in [0, n). With n of 0 it returns 0 and consumes nothing, and once the
// input is used up the provider returns the low end, 0.
class FuzzChoices : public cases::Choices {
public:
    explicit FuzzChoices(FuzzedDataProvider& p) : p_(p) {}
    size_t pick(size_t n) override { return n ? p_.ConsumeIntegralInRange<size_t>(0, n - 1) : 0; }

private:
    FuzzedDataProvider& p_;
};

// Returns def when the variable is unset or empty. For example, VXDIAG_TEST_DB_PORT="" gives the
// default port.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Built once per fuzzing process and destroyed at its exit. It holds the scratch directory where
// bash runs and where the canary file would appear, a random secret kept as the only row of a
// table, and the connection, which is null when no server answers.
struct Setup {
    std::string dir, canary, secret, database;
    MYSQL* db = nullptr;

    Setup() {
        char tmpl[] = "/tmp/vxdiag_placeholder_fuzz_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        canary = dir + "/canary";
        std::random_device rd;
        char hex[33];
        // Four 32-bit draws give 32 hex digits, plus the terminator, in 33 bytes. The secret is
        // new in each run, so no stored corpus value can contain it.
        std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
        secret = std::string("canary_") + hex;
        // The process id keeps parallel fuzzing jobs from sharing, or dropping, each other's
        // database.
        database = "vxcanary_fuzz_" + std::to_string(::getpid());
        connect();
    }
    ~Setup() {
        // The database is dropped only over a live connection. The directory is removed either
        // way, with errors ignored.
        if (db) {
            std::string drop = "DROP DATABASE IF EXISTS " + database;
            mysql_real_query(db, drop.data(), drop.size());
            mysql_close(db);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void connect() {
        db = mysql_init(nullptr);
        unsigned timeout = 5;
        mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        std::string host = env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"), user = env_or("VXDIAG_TEST_DB_USER", "root@sys"),
                    password = env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881");
        unsigned port = static_cast<unsigned>(std::atoi(env_or("VXDIAG_TEST_DB_PORT", "2881").c_str()));
        // A missing server is not fatal. db stays null, and every SQL input returns early in the
        // entry point.
        if (!mysql_real_connect(db, host.c_str(), user.c_str(), password.c_str(), nullptr, port, nullptr, 0)) {
            std::fprintf(stderr, "placeholder_fuzz: no database (%s); SQL templates are skipped\n", mysql_error(db));
            mysql_close(db);
            db = nullptr;
            return;
        }
        // Runs in order on the one connection. USE makes the table, the row and every fuzzed
        // statement live in this database. Any failure aborts, since without the canary row a read
        // could not be detected.
        for (std::string q : {"CREATE DATABASE " + database, "USE " + database,
                              std::string("CREATE TABLE vxcanary (c varchar(64))"),
                              "INSERT INTO vxcanary VALUES ('" + secret + "')"})
            if (mysql_real_query(db, q.data(), q.size()) != 0) {
                std::fprintf(stderr, "placeholder_fuzz: %s: %s\n", q.c_str(), mysql_error(db));
                std::abort();
            }
    }
};

Setup& setup() {
    // Function-local static: created on the first input and destroyed at normal process exit,
    // which drops the database.
    static Setup s;
    return s;
}

ph::Lookup lookup_of(const std::string& value) {
    // Only the placeholder named "v" resolves; every other name gives nullopt.
    return [value](std::string_view name) -> std::optional<std::string> {
        if (name == "v") return value;
        return std::nullopt;
    };
}

// Prints the template, the value and the exact text sent, then aborts, so libFuzzer records the
// input as a crash.
[[noreturn]] void found(const char* what, const std::string& tmpl, const std::string& value, const std::string& text) {
    std::fprintf(stderr, "placeholder_fuzz: %s\n--- template ---\n%s\n--- value ---\n%s\n--- sent ---\n%s\n", what,
                 tmpl.c_str(), value.c_str(), text.c_str());
    std::abort();
}

// bash in `dir` with no input and its output dropped; spawned without a
// copy of this (sanitized, large) process.
void run_bash(const std::string& cmd, const std::string& dir) {
    // stdin and stdout go to /dev/null, and stderr duplicates stdout. The glibc chdir action runs
    // the command in the scratch directory, where the canary lives.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // timeout 5 ends a command that would run on, so a fuzzed loop or sleep cannot stall the run.
    char* const argv[] = {const_cast<char*>("timeout"), const_cast<char*>("5"), const_cast<char*>("bash"),
                          const_cast<char*>("-c"), const_cast<char*>(cmd.c_str()), nullptr};
    // Only these two variables reach bash; nothing from the fuzzer's environment does.
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C.UTF-8"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/usr/bin/timeout", &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    int status = 0;
    // Retries only when a signal interrupts the wait, so the child is reaped before the canary is
    // checked.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The statement as the connector sends it: each "%s" an escaped literal.
std::string bound(MYSQL* db, const ph::SqlStatement& s) {
    std::string out;
    size_t next = 0;
    // For sql "SELECT %s, '100%%'" with params {"ab"} this yields "SELECT 'ab', '100%'". A "%s"
    // beyond the last parameter is copied as is.
    for (size_t i = 0; i < s.sql.size(); ++i) {
        if (s.sql[i] == '%' && i + 1 < s.sql.size() && s.sql[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (s.sql[i] == '%' && i + 1 < s.sql.size() && s.sql[i + 1] == 's' && next < s.params.size()) {
            const std::string& p = s.params[next++];
            // 2n+1 bytes is the most mysql_real_escape_string can write for n input bytes. It
            // returns the escaped length, without the terminator.
            std::string buf(2 * p.size() + 1, '\0');
            unsigned long n = mysql_real_escape_string(db, buf.data(), p.data(), p.size());
            out += '\'';
            out.append(buf.data(), n);
            out += '\'';
            ++i;
        } else {
            out += s.sql[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    FuzzedDataProvider p(data, size);
    FuzzChoices ch(p);
    // The first byte chooses shell or SQL. Then 0 takes one hostile value, 1 joins two (possibly
    // the same one twice), and 2 takes up to 64 raw bytes.
    bool sql = p.ConsumeBool();
    std::string value;
    switch (p.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            // Each shell value is built around a command that creates the canary file, so any that
            // runs shows up in the stat below.
            auto values = sql ? cases::hostile_sql_values() : cases::hostile_shell_values("touch " + s.canary);
            value = values[ch.pick(values.size())];
            break;
        }
        case 1: {
            auto values = sql ? cases::hostile_sql_values() : cases::hostile_shell_values("touch " + s.canary);
            value = values[ch.pick(values.size())] + values[ch.pick(values.size())];
            break;
        }
        default: value = p.ConsumeRandomLengthString(64); break;
    }
    if (!sql) {
        std::string tmpl = cases::shell_template(ch);
        std::string cmd;
        try {
            cmd = ph::substitute_shell(tmpl, lookup_of(value));
        } catch (const ph::Refused&) {
            return 0;
        }
        run_bash(cmd, s.dir);
        struct stat st;
        // The file can exist only if a value's command ran. The run then aborts, so the file never
        // needs removing.
        if (::stat(s.canary.c_str(), &st) == 0) found("the canary command ran", tmpl, value, cmd);
        return 0;
    }
    if (!s.db) return 0;
    std::string tmpl = cases::sql_template(ch);
    ph::SqlStatement st;
    try {
        st = ph::substitute_sql(tmpl, lookup_of(value), lookup_of(value));
    } catch (const ph::Refused&) {
        return 0;
    }
    std::string text = bound(s.db, st);
    // A statement the server rejects is not a finding. A lost connection is, shown by client
    // errors 2006 and 2013, which the MySQL client uses when the server has gone or the connection
    // was lost mid-query.
    if (mysql_real_query(s.db, text.data(), text.size()) != 0) {
        if (mysql_errno(s.db) == 2006 || mysql_errno(s.db) == 2013) found("the database went away", tmpl, value, text);
        return 0;
    }
    // Walks every result set the statement produced. continue in a do-while goes to the condition,
    // so a result without rows moves on to the next one. Any column holding the secret means the
    // canary row was read.
    do {
        MYSQL_RES* res = mysql_store_result(s.db);
        if (!res) continue;
        unsigned cols = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lens = mysql_fetch_lengths(res);
            for (unsigned c = 0; c < cols; ++c)
                if (row[c] && std::string(row[c], lens[c]).find(s.secret) != std::string::npos)
                    found("the canary row was read", tmpl, value, text);
        }
        mysql_free_result(res);
    } while (mysql_next_result(s.db) == 0);
    return 0;
}
