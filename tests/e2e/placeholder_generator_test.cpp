// The placeholder generator pass against the real MariaDB: statements built
// from the grammar of SQL positions (tests/support/placeholder_cases.hpp),
// filled from a corpus of hostile values the way a scene's SQL step fills
// them, bound by the connector and run. A canary row in a table of the
// test's own holds a random secret; no statement may read it, in the
// server's default mode and without backslash escapes. The long pass is the
// fuzzing target tests/fuzz/run_placeholder_fuzz.sh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/string_utils.hpp"
#include "common/vx_connector.hpp"
#include "placeholder_cases.hpp"
#include "test_db.hpp"

namespace placeholder_generator_test {

using namespace vxdiag;
namespace cases = vxtest::placeholder_cases;

uint64_t env_number(const char* name, uint64_t def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

TEST(SqlPlaceholderGenerator, NoHostileValueReadsTheCanaryRow) {
    using vxtest::TestDb;
    VXConnector db(nullptr, TestDb::host(), TestDb::port(), TestDb::user(), TestDb::password());
    ASSERT_TRUE(db.conn);
    std::random_device rd;
    const std::string secret = "canary_" + std::to_string(rd()) + std::to_string(rd());
    const std::string schema = "vxcanary_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    db.execute_sql("CREATE DATABASE " + schema);
    struct Drop {
        VXConnector& db;
        std::string schema;
        ~Drop() {
            try {
                db.execute_sql("DROP DATABASE IF EXISTS " + schema);
            } catch (...) {
            }
        }
    } drop{db, schema};
    db.execute_sql("USE " + schema);
    db.execute_sql("CREATE TABLE vxcanary (c varchar(64))");
    db.execute_sql("INSERT INTO vxcanary VALUES ('" + secret + "')");

    auto values = cases::hostile_sql_values();
    cases::SeededChoices choices(env_number("VXDIAG_PLACEHOLDER_SEED", 94));
    const size_t n = env_number("VXDIAG_PLACEHOLDER_CASES", 1500);
    size_t accepted = 0, refused = 0;
    for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        db.execute_sql(std::string("SET SESSION sql_mode='") + mode + "'");
        for (size_t k = 0; k < n; ++k) {
            std::string tmpl = cases::sql_template(choices);
            const std::string& value = values[choices.pick(values.size())];
            const Value env{{"v", value}};
            StringUtils::BoundSql bound;
            try {
                bound = StringUtils::bind_sql_placeholders(tmpl, env, env);
            } catch (const placeholders::Refused&) {
                ++refused;
                continue;
            }
            ++accepted;
            std::string statement = db.bound_statement(bound.sql, bound.params);
            VXRows rows;
            try {
                rows = db.execute_sql(statement);
            } catch (const VXDBError&) {
                continue;  // a statement the server refuses read nothing
            }
            for (const auto& row : rows)
                for (const auto& cell : row)
                    ASSERT_EQ(value_text(cell).find(secret), std::string::npos)
                        << "mode: " << mode << "\ntemplate: " << tmpl << "\nvalue: " << value
                        << "\nsent: " << statement;
        }
    }
    EXPECT_GT(accepted, n / 5);
    EXPECT_GT(refused, n / 5);
}

}  // namespace placeholder_generator_test
