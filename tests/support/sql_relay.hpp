#pragma once
// A MySQL-protocol relay for database tests: it stands between the program
// under test and the local MariaDB service and rewrites statement texts, so
// a test chooses the server version the program sees and answers statements
// that MariaDB does not know (SHOW PARAMETERS, V$VERSION, named call
// arguments, ...).
//
// Use:
//
//     vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
//     // point the cluster's db_port at relay.port() (see test_db.hpp)
//     ... run the program ...
//     EXPECT_TRUE(relay.saw("from vexora.cdb_tables"));
//
// What it does to the traffic:
// - It listens on a free port of 127.0.0.1 and opens one upstream connection
//   (the MariaDB service of scripts/services by default) per client.
// - The server's greeting is passed with the TLS and compression
//   capabilities cleared, so every later packet is readable plain text.
// - Every packet passes unchanged, except COM_QUERY texts: each goes through
//   the rule table in order, every rule seeing the previous rule's output.
//   A statement no rule changes reaches the server byte for byte as sent.
// - Packet sequence numbers are kept consistent when a rewritten statement
//   needs another number of protocol packets than the original.
// - Every COM_QUERY is recorded (as received, as sent, names of the rules
//   that changed it) for the test to inspect.
//
// Rules are plain functions over the statement text; relay_rules holds the
// ready-made ones. Rules may be replaced while the relay runs; each
// statement sees one consistent table. Literals that rules write are quoted
// for the server's default SQL mode (quotes doubled, backslashes escaped).
//
// Tests run in parallel: each test makes its own relay (its own port), and
// the destructor ends every connection and thread it started.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// One rewriting step: changes the statement in place and returns whether it did.
struct RelayRule {
    std::string name;
    std::function<bool(std::string& statement)> apply;
};

namespace relay_rules {

// The version() text a Vexora server of `version` (four dotted numbers)
// reports: "5.7.25-Vexora-v" followed by the version.
std::string vexora_version_text(const std::string& version);

// A SQL string literal for the server's default mode.
std::string sql_literal(const std::string& text);

// Every match of `pattern` (ECMAScript regular expression, case-insensitive
// unless `icase` is false) replaced by `replacement` ($1... for groups, $& the
// match, $$ a dollar sign).
RelayRule replace(const std::string& pattern, const std::string& replacement, bool icase = true);

// A statement matching `pattern` as a whole (case-insensitive; blanks around
// it and one trailing ";" ignored) becomes `statement` ($1... for groups).
RelayRule answer_with(const std::string& pattern, const std::string& statement);

// A statement matching `pattern` as a whole is answered by fixed rows: a
// SELECT of literals under the given column labels (NULL for nullopt; no row
// at all when `rows` is empty).
RelayRule answer(const std::string& pattern, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::optional<std::string>>>& rows);

// Every call of version() (any case, blanks inside the parentheses allowed,
// also inside larger expressions) becomes the literal `version_text`.
RelayRule version(const std::string& version_text);

// "show variables like 'version_comment'" answered with one row
// (Variable_name, Value) = ('version_comment', `comment`).
RelayRule version_comment(const std::string& comment);

// "show parameters [like 'pattern' | where condition]" answered from the
// fixture view `view` (columns zone, svr_type, svr_ip, svr_port, name,
// data_type, value, info, section, scope, source, edit_level).
RelayRule show_parameters(const std::string& view = "vexora.GV$VX_PARAMETERS");

// The bare name V$VERSION (not a qualified one) becomes a one-row derived
// table whose column BANNER holds `banner`.
RelayRule v_version(const std::string& banner);

// "explain extended <statement>" answered with one row: column "Query Plan"
// holding `plan_text`.
RelayRule explain_extended(const std::string& plan_text);

// In a CALL statement, named arguments (name=>value, `name`=>value) lose
// their names: CALL p(a=>1, `b`=>'x=>y') becomes CALL p(1, 'x=>y').
RelayRule named_arguments();

// The name `from` (a qualified name such as dbms_xplan.display_cursor or
// vexora.cdb_tables; any case) becomes `to` wherever it stands as a whole
// name: not part of a longer name, not behind a "." and not in quotes.
RelayRule rename(const std::string& from, const std::string& to);

// "SET SESSION vx_<name> = <number>" (the connector's session time-outs,
// which MariaDB does not know) becomes a user variable assignment.
RelayRule session_variables();

// What most database tests need: version() reporting `version` and
// version_comment naming it, SHOW PARAMETERS, named arguments and the
// session time-outs.
std::vector<RelayRule> vexora(const std::string& version);

}  // namespace relay_rules

// One statement the relay saw.
struct RelayedStatement {
    std::string received;            // as the client sent it
    std::string sent;                // as the server got it
    std::vector<std::string> rules;  // names of the rules that changed it, in order
};

class SqlRelay {
public:
    struct Upstream {
        std::string host;
        int port = 0;
        // VXDIAG_TEST_DB_HOST / VXDIAG_TEST_DB_PORT, defaults 127.0.0.1:2881.
        static Upstream from_env();
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit SqlRelay(std::vector<RelayRule> rules = {}, Upstream upstream = Upstream::from_env());
    ~SqlRelay();
    SqlRelay(const SqlRelay&) = delete;
    SqlRelay& operator=(const SqlRelay&) = delete;

    const std::string& host() const;  // "127.0.0.1"
    int port() const;

    void set_rules(std::vector<RelayRule> rules);
    void add_rule(RelayRule rule);
    // The text a statement would be sent as; `applied` receives the names of
    // the rules that changed it.
    std::string rewrite(const std::string& statement, std::vector<std::string>* applied = nullptr) const;

    std::vector<RelayedStatement> statements() const;
    // True when some statement as sent contains `fragment` (case-insensitive).
    bool saw(const std::string& fragment) const;
    void clear_statements();
    // Client connections accepted so far.
    size_t connections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vxtest
