/*
 * Relays a database client's TCP connection through loopback to an upstream server using the MySQL
 * packet format, rewriting query statements and logging each one. A rule is a named closure that
 * may change a statement's text and reports whether it did; `relay_rules` builds them from regular
 * expressions, canned result sets, name replacement and argument cutting. `Impl` binds a free port
 * and runs an accept thread, and each client gets its own thread and upstream socket. That thread
 * forwards complete packets, rewrites query packets, clears TLS and compression bits in the server
 * greeting, and shifts server sequence numbers when a rewrite changes the packet count. Rules and
 * the log live under `mu_`, connections under `conns_mu_`.
 */
#include "sql_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace vxtest {

namespace {

// A packet this full means the payload continues in the next packet.
constexpr size_t kMaxPayload = 0xffffff;
constexpr unsigned char kComQuery = 0x03;
// Both bits are cleared from the server's greeting, so the client sends plain, uncompressed
// packets the relay can read and rewrite.
constexpr uint32_t kClientCompress = 0x0020;
constexpr uint32_t kClientSsl = 0x0800;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty variable counts as unset.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

bool is_name_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as name characters, so a multibyte UTF-8 identifier is never split.
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// The statement without surrounding blanks and one trailing ";".
std::string core_of(const std::string& sql) {
    // For example "  SELECT 1 ; \n" becomes "SELECT 1"; an all-blank statement gives "".
    size_t b = sql.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = sql.find_last_not_of(" \t\r\n");
    std::string s = sql.substr(b, e - b + 1);
    if (!s.empty() && s.back() == ';') s.pop_back();
    e = s.find_last_not_of(" \t\r\n");
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Calls `fn(begin, end)` for each stretch of `sql` outside quotes and comments.
template <class Fn>
void for_each_code_stretch(const std::string& sql, Fn fn) {
    // `start` opens the current code stretch. For "a 'b' c" the calls are fn(0, 2) and fn(5, 7),
    // so the quoted b is never seen.
    size_t i = 0, start = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            fn(start, i);
            char q = c;
            ++i;
            while (i < sql.size()) {
                // A backslash skips the next character, except inside backticks.
                if (sql[i] == '\\' && q != '`') {
                    i += 2;
                    continue;
                }
                if (sql[i] == q) {
                    // A doubled quote is an escaped quote, not the end.
                    if (i + 1 < sql.size() && sql[i + 1] == q) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            // The min keeps `start` inside the string when a quote is never closed.
            start = i = std::min(i + 1, sql.size());
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            fn(start, i);
            while (i < sql.size() && sql[i] != '\n') ++i;
            // The newline ends the comment and belongs to the next stretch.
            start = i;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            fn(start, i);
            size_t e = sql.find("*/", i + 2);
            // An unclosed block comment swallows the rest of the statement.
            start = i = e == std::string::npos ? sql.size() : e + 2;
        } else {
            ++i;
        }
    }
    // The last stretch may be empty, so `fn` must accept begin equal to end.
    fn(start, sql.size());
}

}  // namespace

// ---------------------------------------------------------------- rules

namespace relay_rules {

std::string vexora_version_text(const std::string& version) { return "5.7.25-Vexora-v" + version; }

// Doubles single quotes and escapes backslash and NUL, so it's becomes 'it''s'.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else if (c == '\\') out += "\\\\";
        else if (c == '\0') out += "\\0";
        else out += c;
    }
    return out + "'";
}

// Substitutes across the whole statement, quoted text included; `icase` adds case-insensitive
// matching.
RelayRule replace(const std::string& pattern, const std::string& replacement, bool icase) {
    auto flags = std::regex::ECMAScript | (icase ? std::regex::icase : std::regex::ECMAScript);
    auto re = std::make_shared<std::regex>(pattern, flags);
    return {"replace " + pattern, [re, replacement](std::string& sql) {
                if (!std::regex_search(sql, *re)) return false;
                std::string out = std::regex_replace(sql, *re, replacement);
                // A substitution that leaves the text as it was reports false, so `applied` lists
                // only rules that changed something.
                if (out == sql) return false;
                sql = std::move(out);
                return true;
            }};
}

// The pattern must match the whole trimmed statement, case-insensitively; `statement` may use $1,
// $2 for captured groups.
RelayRule answer_with(const std::string& pattern, const std::string& statement) {
    auto re = std::make_shared<std::regex>(pattern, std::regex::ECMAScript | std::regex::icase);
    return {"answer " + pattern, [re, statement](std::string& sql) {
                std::string core = core_of(sql);
                std::smatch m;
                if (!std::regex_match(core, m, *re)) return false;
                sql = m.format(statement);
                return true;
            }};
}

namespace {

// Builds a statement that returns the given rows. Columns {"a"} with rows {{"x"}, {nullopt}} give
// SELECT 'x' AS `a` UNION ALL SELECT NULL, and no rows gives SELECT NULL AS `a` FROM DUAL WHERE 1
// = 0.
std::string select_of_rows(const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::optional<std::string>>>& rows) {
    auto label = [](const std::string& c) {
        std::string q = "`";
        // A backtick inside a column name is doubled.
        for (char ch : c) q += ch == '`' ? std::string("``") : std::string(1, ch);
        return q + "`";
    };
    auto cell = [](const std::optional<std::string>& v) { return v ? sql_literal(*v) : std::string("NULL"); };
    std::string sql;
    if (rows.empty()) {
        sql = "SELECT ";
        for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + std::string("NULL AS ") + label(columns[i]);
        return sql + " FROM DUAL WHERE 1 = 0";
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        sql += r ? " UNION ALL SELECT " : "SELECT ";
        for (size_t i = 0; i < columns.size(); ++i) {
            // A short row is padded with NULL; cells past the column count are ignored.
            std::optional<std::string> v = i < rows[r].size() ? rows[r][i] : std::nullopt;
            // Aliases appear only in the first SELECT, since a UNION takes its column names from
            // there.
            sql += (i ? ", " : "") + cell(v) + (r == 0 ? " AS " + label(columns[i]) : std::string());
        }
    }
    return sql;
}

}  // namespace

RelayRule answer(const std::string& pattern, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::optional<std::string>>>& rows) {
    auto re = std::make_shared<std::regex>(pattern, std::regex::ECMAScript | std::regex::icase);
    // The answer statement is built once, when the rule is made.
    std::string select = select_of_rows(columns, rows);
    return {"answer " + pattern, [re, select](std::string& sql) {
                if (!std::regex_match(core_of(sql), *re)) return false;
                sql = select;
                return true;
            }};
}

RelayRule version(const std::string& version_text) {
    // The pattern matches version() calls in any case with blanks inside the parentheses; quoted
    // and commented text is skipped by `for_each_code_stretch`.
    static const std::regex re(R"(\bversion\s*\(\s*\))", std::regex::ECMAScript | std::regex::icase);
    std::string literal = sql_literal(version_text);
    return {"version", [literal](std::string& sql) {
                std::string out;
                bool changed = false;
                size_t done = 0;
                for_each_code_stretch(sql, [&](size_t b, size_t e) {
                    for (std::sregex_iterator it(sql.begin() + b, sql.begin() + e, re), end; it != end; ++it) {
                        // Iterator positions are relative to the stretch start `b`.
                        size_t at = b + it->position();
                        // @@version() and x.version() are other things.
                        if (at > 0 && (sql[at - 1] == '.' || sql[at - 1] == '@')) continue;
                        // Stretches come in order, so matches arrive in increasing positions and
                        // `out` is built front to back from `done`. SELECT version() becomes
                        // SELECT followed by the quoted version text.
                        out.append(sql, done, at - done);
                        out += literal;
                        done = at + it->length();
                        changed = true;
                    }
                });
                if (!changed) return false;
                out.append(sql, done, std::string::npos);
                sql = std::move(out);
                return true;
            }};
}

RelayRule version_comment(const std::string& comment) {
    // Answers SHOW [GLOBAL | SESSION] VARIABLES LIKE 'version_comment' with one
    // Variable_name/Value row.
    RelayRule r = answer(R"(show\s+(global\s+|session\s+)?variables\s+like\s+'version_comment')",
                         {"Variable_name", "Value"}, {{std::string("version_comment"), comment}});
    r.name = "version_comment";
    return r;
}

RelayRule show_parameters(const std::string& view) {
    // Group 2 holds a LIKE literal and group 3 the text of a WHERE clause.
    static const std::regex re(R"(show\s+parameters(\s+like\s+('(?:[^'\\]|\\.|'')*')|\s+where\s+([\s\S]*))?)",
                               std::regex::ECMAScript | std::regex::icase);
    std::string select =
        "SELECT ZONE AS zone, 'vxserver' AS svr_type, SVR_IP AS svr_ip, SVR_PORT AS svr_port, NAME AS name, "
        "DATA_TYPE AS data_type, VALUE AS value, INFO AS info, SECTION AS section, SCOPE AS scope, "
        "'DEFAULT' AS source, EDIT_LEVEL AS edit_level FROM " + view;
    return {"show_parameters", [select](std::string& sql) {
                std::smatch m;
                std::string core = core_of(sql);
                if (!std::regex_match(core, m, re)) return false;
                // For example SHOW PARAMETERS LIKE 'a%' becomes SELECT * FROM (...) AS p WHERE
                // name LIKE 'a%'; with no filter, every row of `view` comes back.
                std::string out = "SELECT * FROM (" + select + ") AS p";
                if (m[2].matched) out += " WHERE name LIKE " + m[2].str();
                else if (m[3].matched) out += " WHERE " + m[3].str();
                sql = out;
                return true;
            }};
}

RelayRule v_version(const std::string& banner) {
    // Matches the name as a whole word in any case, and swaps it for a one-row derived table with
    // the same alias.
    RelayRule r = rename("V$VERSION", "(SELECT " + sql_literal(banner) + " AS BANNER) AS `V$VERSION`");
    r.name = "v_version";
    return r;
}

RelayRule explain_extended(const std::string& plan_text) {
    // Any EXPLAIN EXTENDED statement gets one row holding `plan_text` in the single column Query
    // Plan.
    RelayRule r = answer(R"(explain\s+extended\s+[\s\S]+)", {"Query Plan"}, {{plan_text}});
    r.name = "explain_extended";
    return r;
}

RelayRule named_arguments() {
    return {"named_arguments", [](std::string& sql) {
                std::string core = core_of(sql);
                // Only CALL statements qualify, with a space or tab after CALL; the cut positions
                // are taken in `sql` itself, not in the trimmed copy.
                if (lower(core.substr(0, 5)) != "call " && lower(core.substr(0, 5)) != "call\t") return false;
                // Positions of "name =>" (name bare or in backticks) outside
                // string literals, to be cut.
                std::vector<std::pair<size_t, size_t>> cuts;
                size_t i = 0;
                while (i < sql.size()) {
                    char c = sql[i];
                    // Quoted strings are skipped with backslash and doubled-quote escapes, so a
                    // "=>" inside a literal is kept.
                    if (c == '\'' || c == '"') {
                        char q = c;
                        for (++i; i < sql.size(); ++i) {
                            if (sql[i] == '\\') {
                                ++i;
                            } else if (sql[i] == q) {
                                if (i + 1 < sql.size() && sql[i + 1] == q) ++i;
                                else break;
                            }
                        }
                        ++i;
                        continue;
                    }
                    size_t name_begin = i, name_end = i;
                    if (c == '`') {
                        // A backticked name runs to the next backtick; an unclosed one ends the
                        // scan.
                        size_t close = sql.find('`', i + 1);
                        if (close == std::string::npos) break;
                        name_end = close + 1;
                    } else if (is_name_char(c) && (i == 0 || !is_name_char(sql[i - 1]))) {
                        while (name_end < sql.size() && is_name_char(sql[name_end])) ++name_end;
                    } else {
                        ++i;
                        continue;
                    }
                    size_t k = name_end;
                    while (k < sql.size() && std::isspace(static_cast<unsigned char>(sql[k]))) ++k;
                    if (sql.compare(k, 2, "=>") == 0) {
                        k += 2;
                        while (k < sql.size() && std::isspace(static_cast<unsigned char>(sql[k]))) ++k;
                        // The cut runs from the name through "=>" and the blanks after it, so CALL
                        // p(a => 1, `b` => 2) becomes CALL p(1, 2).
                        cuts.emplace_back(name_begin, k);
                        i = k;
                    } else {
                        // A name not followed by "=>" is kept, and the scan resumes after it.
                        i = name_end;
                    }
                }
                if (cuts.empty()) return false;
                std::string out;
                size_t done = 0;
                // `i` only moves forward, so cuts are ascending and never overlap.
                for (auto [b, e] : cuts) {
                    out.append(sql, done, b - done);
                    done = e;
                }
                out.append(sql, done, std::string::npos);
                sql = std::move(out);
                return true;
            }};
}

RelayRule rename(const std::string& from, const std::string& to) {
    std::string needle = lower(from);
    return {"rename " + from, [needle, to](std::string& sql) {
                // Lowering works byte for byte, so positions in `low` match those in `sql`.
                std::string low = lower(sql);
                std::string out;
                bool changed = false;
                size_t done = 0;
                for_each_code_stretch(sql, [&](size_t b, size_t e) {
                    // The search stops at the stretch end, so names in quotes and comments stay as
                    // they are.
                    for (size_t at = low.find(needle, b); at != std::string::npos && at + needle.size() <= e;
                         at = low.find(needle, at + 1)) {
                        size_t end = at + needle.size();
                        // A match inside a longer name, or qualified by a dot as in x.name, is
                        // left alone.
                        if (at > 0 && (is_name_char(sql[at - 1]) || sql[at - 1] == '.')) continue;
                        if (end < sql.size() && is_name_char(sql[end])) continue;
                        // `find` advances one byte at a time, so a match overlapping a replacement
                        // already made is skipped.
                        if (at < done) continue;
                        out.append(sql, done, at - done);
                        out += to;
                        done = end;
                        changed = true;
                    }
                });
                if (!changed) return false;
                out.append(sql, done, std::string::npos);
                sql = std::move(out);
                return true;
            }};
}

RelayRule session_variables() {
    // For example SET SESSION vx_limit = 5 becomes set @vx_limit = 5.
    RelayRule r = answer_with(R"(set\s+session\s+(vx_\w+)\s*=\s*(\d+))", "set @$1 = $2");
    r.name = "session_variables";
    return r;
}

std::vector<RelayRule> vexora(const std::string& v) {
    // The rules run in this order, each on the previous rule's output.
    return {version(vexora_version_text(v)),
            version_comment("Vexora " + v + " (r100000012026010510-7c2f6a1e) (Built Jan  5 2026 10:00:00)"),
            show_parameters(), named_arguments(), session_variables()};
}

}  // namespace relay_rules

// ---------------------------------------------------------------- relay

SqlRelay::Upstream SqlRelay::Upstream::from_env() {
    // Unset or empty variables fall back to the defaults; a port that is not a number becomes 0.
    return {env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"), std::atoi(env_or("VXDIAG_TEST_DB_PORT", "2881").c_str())};
}

class SqlRelay::Impl {
public:
    Impl(std::vector<RelayRule> rules, Upstream upstream) : rules_(std::move(rules)), upstream_(std::move(upstream)) {
        // The pipe only wakes threads: one byte written in the destructor makes every poll on its
        // read end return.
        if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
        // The port field stays zero, so the kernel picks a free loopback port, which `getsockname`
        // then reads back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            int err = errno;
            close(listen_fd_);
            throw std::runtime_error(std::string("relay: cannot listen: ") + std::strerror(err));
        }
        port_ = ntohs(a.sin_port);
        // The accept thread starts last, after every field it uses is ready.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        char b = 1;
        (void)!write(wake_[1], &b, 1);  // never read: every poller wakes and stays woken
        // Joining the acceptor first guarantees that no connection is added to `conns_` after this
        // point.
        acceptor_.join();
        {
            // A thread blocked in a send to a peer that no longer reads
            // would not see the wake-up: end its sockets under it.
            std::lock_guard<std::mutex> lock(conns_mu_);
            for (auto& c : conns_) {
                if (c.client >= 0) shutdown(c.client, SHUT_RDWR);
                if (c.server >= 0) shutdown(c.server, SHUT_RDWR);
            }
        }
        // Joined without `conns_mu_`, because each thread's `finish` takes that mutex and would
        // otherwise deadlock.
        for (auto& c : conns_) c.thread.join();
        for (auto& c : conns_) c.close_sockets();
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }

    // The rules are copied under `mu_` and applied without it, so `set_rules` from another thread
    // never changes the list mid-rewrite. Each rule sees the previous rule's output, and rules
    // without `apply` are skipped.
    std::string rewrite(const std::string& sql, std::vector<std::string>* applied) const {
        std::vector<RelayRule> rules;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rules = rules_;
        }
        std::string out = sql;
        for (const auto& r : rules) {
            // `applied` may be null when the caller does not need the names.
            if (r.apply && r.apply(out) && applied) applied->push_back(r.name);
        }
        return out;
    }

    void set_rules(std::vector<RelayRule> rules) {
        std::lock_guard<std::mutex> lock(mu_);
        rules_ = std::move(rules);
    }
    void add_rule(RelayRule rule) {
        std::lock_guard<std::mutex> lock(mu_);
        rules_.push_back(std::move(rule));
    }
    std::vector<RelayedStatement> statements() const {
        std::lock_guard<std::mutex> lock(mu_);
        return log_;
    }
    void clear_statements() {
        std::lock_guard<std::mutex> lock(mu_);
        log_.clear();
    }

    const std::string host_ = "127.0.0.1";
    int port_ = 0;
    // Counts every accepted client, including those whose upstream connection then fails.
    std::atomic<size_t> accepted_{0};

private:
    // One client and its upstream connection. Sockets are closed and
    // forgotten under conns_mu_, so the destructor never shuts down a number
    // that was reused.
    struct Connection {
        std::thread thread;
        int client = -1;
        int server = -1;
        // Set by `finish` under `conns_mu_`; `reap` joins only threads that set it.
        std::atomic<bool> done{false};
        void close_sockets() {
            if (client >= 0) close(client);
            if (server >= 0) close(server);
            client = server = -1;
        }
    };

    // Joins and forgets the connections whose threads have ended.
    void reap() {
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it->close_sockets();
            it = conns_.erase(it);
        }
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Waits with no timeout until a client arrives or the wake pipe turns readable.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // Any other poll error ends accepting for good.
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped and the loop waits again.
            if (client < 0) continue;
            ++accepted_;
            std::lock_guard<std::mutex> lock(conns_mu_);
            reap();
            // A std::list keeps `c` valid while other entries are added and erased.
            Connection& c = conns_.emplace_back();
            c.client = client;
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    // Tries each resolved address in turn and returns the first connected socket, or -1 when
    // lookup fails or no address connects.
    int connect_upstream() const {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string port = std::to_string(upstream_.port);
        if (getaddrinfo(upstream_.host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
        int fd = -1;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
            close(fd);
            fd = -1;
        }
        freeaddrinfo(res);
        return fd;
    }

    static bool send_all(int fd, const char* data, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
            ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Reads the 3-byte little-endian length of the packet at `at`; at least 4 bytes must be
    // present there.
    static size_t payload_length(const std::string& buf, size_t at) {
        return static_cast<unsigned char>(buf[at]) | static_cast<unsigned char>(buf[at + 1]) << 8 |
               static_cast<unsigned char>(buf[at + 2]) << 16;
    }

    // Splits `payload` into packets with consecutive sequence numbers. A payload of exactly
    // 0xffffff bytes gives two packets, seq first and first + 1, so `count` is 2.
    static void append_packets(std::string& out, const std::string& payload, unsigned char first_seq,
                               unsigned char* count) {
        size_t at = 0;
        unsigned char seq = first_seq;
        unsigned char n = 0;
        for (;;) {
            size_t len = std::min(kMaxPayload, payload.size() - at);
            out.push_back(static_cast<char>(len & 0xff));
            out.push_back(static_cast<char>((len >> 8) & 0xff));
            out.push_back(static_cast<char>((len >> 16) & 0xff));
            out.push_back(static_cast<char>(seq++));
            out.append(payload, at, len);
            at += len;
            ++n;
            // A payload of exactly the maximum is followed by an empty packet.
            if (len < kMaxPayload) break;
        }
        *count = n;
    }

    // Clears the TLS and compression capabilities of a v10 greeting.
    static void edit_greeting(std::string& buf, size_t at, size_t len) {
        size_t p = at + 4;
        size_t end = p + len;
        // Only protocol version 10 greetings are changed; others pass untouched.
        if (len < 1 || static_cast<unsigned char>(buf[p]) != 10) return;
        size_t nul = buf.find('\0', p + 1);
        if (nul == std::string::npos || nul >= end) return;
        // After the NUL-ended server version come a 4-byte connection id, 8 bytes of auth data and
        // one filler byte; the lower two capability bytes follow.
        size_t caps = nul + 1 + 4 + 8 + 1;
        if (caps + 2 > end) return;
        uint16_t low = static_cast<unsigned char>(buf[caps]) | static_cast<unsigned char>(buf[caps + 1]) << 8;
        // Both flags fit in the lower 16 bits, so only those two bytes are edited.
        low &= static_cast<uint16_t>(~(kClientSsl | kClientCompress));
        buf[caps] = static_cast<char>(low & 0xff);
        buf[caps + 1] = static_cast<char>(low >> 8);
    }

    // Takes the complete client packets off `in` into `out`, rewriting
    // statements; sets `seq_shift` for the server's answer.
    void from_client(std::string& in, std::string& out, int& seq_shift) {
        size_t at = 0;
        // Only whole packets are taken; any partial tail stays in `in` for the next read.
        while (in.size() - at >= 4) {
            size_t len = payload_length(in, at);
            if (in.size() - at < 4 + len) break;
            unsigned char seq = static_cast<unsigned char>(in[at + 3]);
            // A command starts at sequence 0, and a query command's first payload byte is
            // kComQuery.
            bool query = seq == 0 && len >= 1 && static_cast<unsigned char>(in[at + 4]) == kComQuery;
            // Resetting here keeps an earlier rewrite's shift from touching the next command's
            // answer.
            if (seq == 0) seq_shift = 0;  // a new command
            if (!query) {
                // Non-query packets, such as the login reply, pass through byte for byte.
                out.append(in, at, 4 + len);
                at += 4 + len;
                continue;
            }
            // The statement may span several packets: wait until all are here.
            std::string payload;
            size_t p = at;
            unsigned char packets = 0;
            bool complete = false;
            while (in.size() - p >= 4) {
                size_t l = payload_length(in, p);
                if (in.size() - p < 4 + l) break;
                payload.append(in, p + 4, l);
                p += 4 + l;
                ++packets;
                if (l < kMaxPayload) {
                    complete = true;
                    break;
                }
            }
            // The earlier packets are already in `out`, and the unfinished statement stays in `in`
            // from `at` on.
            if (!complete) break;
            // The statement text without the command byte.
            std::string received = payload.substr(1);
            std::vector<std::string> applied;
            std::string sent = rewrite(received, &applied);
            if (applied.empty()) {
                // An unchanged statement is forwarded as its original packets, so the sequence
                // numbers stay as they were.
                out.append(in, at, p - at);
            } else {
                unsigned char count = 0;
                append_packets(out, std::string(1, static_cast<char>(kComQuery)) + sent, 0, &count);
                // Example: two client packets (seq 0, 1) rewritten into one (seq 0) give a shift
                // of 1, so the server's answer starting at seq 1 reaches the client as seq 2,
                // following on from its own packets.
                seq_shift = static_cast<int>(packets) - static_cast<int>(count);
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Every query is logged, rewritten or not.
                log_.push_back({std::move(received), std::move(sent), std::move(applied)});
            }
            at = p;
        }
        in.erase(0, at);
    }

    // Takes the complete server packets off `in` into `out`.
    static void from_server(std::string& in, std::string& out, bool& greeted, int seq_shift) {
        size_t at = 0;
        while (in.size() - at >= 4) {
            size_t len = payload_length(in, at);
            if (in.size() - at < 4 + len) break;
            // The first complete server packet is taken as the greeting.
            if (!greeted) {
                edit_greeting(in, at, len);
                greeted = true;
            }
            // The shift wraps mod 256, and a negative shift works because the sum is computed as
            // an int before masking.
            if (seq_shift != 0) in[at + 3] = static_cast<char>((static_cast<unsigned char>(in[at + 3]) + seq_shift) & 0xff);
            at += 4 + len;
        }
        out.append(in, 0, at);
        in.erase(0, at);
    }

    void serve(Connection& c) {
        int client = c.client;
        // Each client gets its own upstream connection; if that fails, the client is closed at
        // once.
        int server = connect_upstream();
        {
            // Published under `conns_mu_` so the destructor can shut this socket down.
            std::lock_guard<std::mutex> lock(conns_mu_);
            c.server = server;
        }
        if (server < 0) {
            finish(c);
            return;
        }
        int one = 1;
        // Disables Nagle's delay so small protocol packets are forwarded at once.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string from_c, from_s, out;
        bool greeted = false;
        int seq_shift = 0;
        std::vector<char> buf(1 << 16);
        for (;;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The wake pipe ends this connection during destruction.
            if (fds[2].revents) break;
            bool closed = false;
            // Both directions are served in one poll round; end of file or a receive error closes
            // the pair.
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    closed = true;
                    break;
                }
                out.clear();
                if (i == 0) {
                    from_c.append(buf.data(), static_cast<size_t>(n));
                    // Bytes of a partial packet stay in `from_c` until the rest arrives.
                    from_client(from_c, out, seq_shift);
                    if (!out.empty() && !send_all(server, out.data(), out.size())) closed = true;
                } else {
                    from_s.append(buf.data(), static_cast<size_t>(n));
                    from_server(from_s, out, greeted, seq_shift);
                    if (!out.empty() && !send_all(client, out.data(), out.size())) closed = true;
                }
            }
            if (closed) break;
        }
        finish(c);
    }

    void finish(Connection& c) {
        // Closing and marking done under `conns_mu_` keeps the destructor from shutting down a
        // descriptor number that has already been reused.
        std::lock_guard<std::mutex> lock(conns_mu_);
        c.close_sockets();
        c.done = true;
    }

    mutable std::mutex mu_;
    std::vector<RelayRule> rules_;
    std::vector<RelayedStatement> log_;
    Upstream upstream_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex conns_mu_;
    std::list<Connection> conns_;
};

SqlRelay::SqlRelay(std::vector<RelayRule> rules, Upstream upstream)
    : impl_(std::make_unique<Impl>(std::move(rules), std::move(upstream))) {}
SqlRelay::~SqlRelay() = default;

// Always the loopback address the listener was bound to.
const std::string& SqlRelay::host() const { return impl_->host_; }
int SqlRelay::port() const { return impl_->port_; }
void SqlRelay::set_rules(std::vector<RelayRule> rules) { impl_->set_rules(std::move(rules)); }
void SqlRelay::add_rule(RelayRule rule) { impl_->add_rule(std::move(rule)); }
std::string SqlRelay::rewrite(const std::string& statement, std::vector<std::string>* applied) const {
    return impl_->rewrite(statement, applied);
}
std::vector<RelayedStatement> SqlRelay::statements() const { return impl_->statements(); }
// Searches the statements as sent after rewriting, ignoring case.
bool SqlRelay::saw(const std::string& fragment) const {
    std::string needle = lower(fragment);
    for (const auto& s : impl_->statements())
        if (lower(s.sent).find(needle) != std::string::npos) return true;
    return false;
}
void SqlRelay::clear_statements() { impl_->clear_statements(); }
// Counts accepted clients, not open ones.
size_t SqlRelay::connections() const { return impl_->accepted_.load(); }

}  // namespace vxtest
