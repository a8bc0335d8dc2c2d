// The eight review rules and the rule engine: each rule's verdict over the
// edge cases, texts byte for byte, the engine's level filter and registry.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "captured_io.hpp"
#include "common/tool/sql_util.hpp"
#include "handler/analyzer/sql/parser/sql_parser.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "handler/analyzer/sql/rules/review/arithmetic.hpp"
#include "handler/analyzer/sql/rules/review/full_scan.hpp"
#include "handler/analyzer/sql/rules/review/is_null.hpp"
#include "handler/analyzer/sql/rules/review/large_in_clause.hpp"
#include "handler/analyzer/sql/rules/review/multi_table_join.hpp"
#include "handler/analyzer/sql/rules/review/select_all.hpp"
#include "handler/analyzer/sql/rules/review/update_delete_multi_table.hpp"
#include "handler/analyzer/sql/rules/review/update_delete_without_where_or_true_condition.hpp"

namespace sql_review_rules_test {

using namespace vxdiag;
using namespace vxdiag::sql;

namespace {

// Parses the text after remove_sql_text_affects_parser has prepared it; the returned pointer owns
// the root, which must outlive any rule call on it.
std::unique_ptr<Statement> tree(const std::string& sql) { return parse(SQLUtil().remove_sql_text_affects_parser(sql)); }

// One letter per rule whose match() holds, in registry order:
// S select *, A arithmetic, F full scan, N null comparison, I large IN,
// J joins, M multi-table UPDATE/DELETE, W UPDATE/DELETE without a real WHERE.
std::string verdicts(const std::string& sql) {
    // A fresh rule object per check keeps state from carrying over between rules; letters are
    // appended in a fixed order, so an expected string must list them in that order, such as "SF"
    // and never "FS".
    auto root = tree(sql);
    std::string out;
    if (SelectAllRule().match(*root)) out += 'S';
    if (ArithmeticRule().match(*root)) out += 'A';
    if (FullScanRule().match(*root)) out += 'F';
    if (IsNullRule().match(*root)) out += 'N';
    if (LargeInClauseAdjustedRule().match(*root)) out += 'I';
    if (MultiTableJoinRule().match(*root)) out += 'J';
    if (UpdateDeleteMultiTableRule().match(*root)) out += 'M';
    if (UpdateDeleteWithoutWhereOrTrueConditionRule().match(*root)) out += 'W';
    return out;
}

// An IN list of n numbers from 0: in_list(3) is "select 1 from t where a in (0, 1, 2)", so
// in_list(200) sits at the limit and in_list(201) passes it.
std::string in_list(int n) {
    std::string s = "select 1 from t where a in (";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
    return s + ")";
}

std::string joins(int n) {
    std::string s = "select 1 from t0";
    for (int i = 1; i <= n; ++i) s += " join t" + std::to_string(i) + " on t0.id = t" + std::to_string(i) + ".id";
    return s;
}

// One statement and the letters verdicts() must return for it, empty when no rule matches.
struct VerdictCase {
    std::string sql;
    std::string expected;
};

// Test names show the statement.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << (c.sql.size() <= 70 ? c.sql : c.sql.substr(0, 60) + "... (" + std::to_string(c.sql.size()) + " chars)");
}

// Fed by both the EdgeCases and MySql8Forms suites.
class RuleVerdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(RuleVerdicts, EachRuleGivesItsVerdict) {
    // The statement is streamed again because PrintTo may have shortened it in the test name.
    EXPECT_EQ(verdicts(GetParam().sql), GetParam().expected) << GetParam().sql;
}

// The cases pin down: count(*) is no select *; a select * in an IN subquery counts but one in a
// scalar subquery of the select list does not; arithmetic on constants only, or nested under
// another operator as in (a + 1) * 2, is not flagged; "b = 1 and not (c = 2)" scans while the
// reverse order does not, so the last predicate decides; "1 <> 1" and "(id) = id" give W because
// comparing an expression with itself counts whatever the operator.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RuleVerdicts,
    testing::Values(
        // select *
        VerdictCase{"select * from t", "SF"}, VerdictCase{"select t.* from t", "SF"},
        VerdictCase{"select count(*) from t", "F"},
        VerdictCase{"select * from t where id in (select * from u) and id = 1", "S"},
        VerdictCase{"select (select * from u limit 1) from t where id = 1", ""},
        // arithmetic
        VerdictCase{"select a + 1 from t", "AF"}, VerdictCase{"select 1 from t where a + 1 > 2", "A"},
        VerdictCase{"select 1 from t where 1 + 1 > a", ""},
        VerdictCase{"select 1 from t where (a + 1) * 2 > 4", ""},
        VerdictCase{"select 1 from t where id = 1 order by a * 2", "A"},
        // full scan
        VerdictCase{"select 1 from a", "F"}, VerdictCase{"select 1 from a where b != 1", "F"},
        VerdictCase{"select 1 from a where b <> 1", "F"}, VerdictCase{"select 1 from a where b not like 'x%'", "F"},
        VerdictCase{"select 1 from a where b like '%x'", "F"}, VerdictCase{"select 1 from a where b not in (1, 2)", "F"},
        VerdictCase{"select 1 from a where not exists (select 1 from c)", "F"},
        VerdictCase{"select 1 from a where b like 'x%'", ""}, VerdictCase{"select 1 from a where b between 1 and 5", ""},
        VerdictCase{"select * from a left join b on (a.id = b.id) and a.c = 1", "S"},
        VerdictCase{"select 1 from a where b not between 1 and 5", "F"},
        VerdictCase{"select 1 from a where b in (1, 2)", "F"},
        VerdictCase{"select 1 from a where b = 1 and not (c = 2)", "F"},
        VerdictCase{"select 1 from a where not (c = 2) and b = 1", ""},
        VerdictCase{"insert into t values (1, now())", "F"},
        VerdictCase{"insert into t select * from u where id = 3", "S"},
        VerdictCase{"select 1 from a where b like 'abc'", "F"},
        VerdictCase{"select 1 from a where exists (select 1 from c where c.id = 1)", ""},
        // is null
        VerdictCase{"select 1 from t where a = null", "N"}, VerdictCase{"select 1 from t where null = a", "N"},
        VerdictCase{"select 1 from t where a <> null", "FN"}, VerdictCase{"select 1 from t where a != null", "FN"},
        VerdictCase{"select 1 from t where a is null", "F"}, VerdictCase{"select 1 from t where a is not null", "F"},
        VerdictCase{"select 1 from t where a = (select null from u)", ""},
        // large IN
        VerdictCase{in_list(200), "F"}, VerdictCase{in_list(201), "FI"},
        VerdictCase{"select 1 from t where a not" + in_list(201).substr(23), "FI"},
        VerdictCase{"select 1 from t where a in (select b from u)", "F"},
        // joins: matched from five on
        VerdictCase{joins(4), ""}, VerdictCase{joins(5), "J"}, VerdictCase{joins(6), "J"},
        VerdictCase{"select * from a, b, c, d, e, f where a.id = 1", "SJ"},
        // multi-table UPDATE / DELETE
        VerdictCase{"update a join b on a.id = b.id set a.x = 1 where b.y = 2", "M"},
        VerdictCase{"update a, b set a.x = b.y where a.id = b.id", "M"},
        VerdictCase{"delete t1 from t1 join t2 on t1.id = t2.id where t2.x = 1", "M"},
        VerdictCase{"update a set x = 1 where id = 2", ""},
        // UPDATE / DELETE without a real WHERE
        VerdictCase{"delete from t", "FW"}, VerdictCase{"update t set a = 1", "FW"},
        VerdictCase{"delete from t where 1 = 1", "W"}, VerdictCase{"delete from t where 1 <> 1", "FW"},
        VerdictCase{"delete from t where (id) = id", "W"}, VerdictCase{"delete from t where id = 5", ""},
        VerdictCase{"delete from t where id <> 5", "F"}, VerdictCase{"delete from t where 1 = 1 and id = 5", ""},
        VerdictCase{"delete from t where true", "FW"}));

// Conditions that hold on every row whatever the data, and near-misses that
// look alike but limit the rows (or match none). Each goes through both a
// DELETE and an UPDATE.
struct ConditionCase {
    // The text placed after each statement prefix.
    const char* where;
    // Whether the rule must name the statement.
    bool always_true;
};

class AlwaysTrueCondition : public testing::TestWithParam<ConditionCase> {};

TEST_P(AlwaysTrueCondition, FoldsConstantsOnBothStatements) {
    const auto& c = GetParam();
    // Each case runs as a DELETE and as an UPDATE, so the verdict may not depend on the statement
    // kind.
    for (const std::string prefix : {"delete from t1 where ", "update t1 set a = 2 where "}) {
        auto root = tree(prefix + c.where);
        EXPECT_EQ(UpdateDeleteWithoutWhereOrTrueConditionRule().match(*root), c.always_true) << prefix << c.where;
    }
}

// A text in a boolean place is read as a number, so '1' holds while 'a' and '0' do not; a NULL in
// an IN list or range keeps the result from being true, as in 1 NOT IN (2, NULL); a column, a user
// variable or a subquery leaves the condition undecided, which never counts as always true.
INSTANTIATE_TEST_SUITE_P(
    Conditions, AlwaysTrueCondition,
    testing::Values(
        // always true
        ConditionCase{"TRUE", true}, ConditionCase{"1", true}, ConditionCase{"-1", true},
        ConditionCase{"2.5", true}, ConditionCase{"1e3", true}, ConditionCase{"0x1f", true},
        ConditionCase{"'1'", true}, ConditionCase{"'a' = 'a'", true}, ConditionCase{"2 > 1", true},
        ConditionCase{"1 = '1'", true}, ConditionCase{"'a' <> 'b'", true}, ConditionCase{"NOT FALSE", true},
        ConditionCase{"NOT 0", true}, ConditionCase{"NOT NOT TRUE", true}, ConditionCase{"(TRUE)", true},
        ConditionCase{"id = 5 OR 1 = 1", true}, ConditionCase{"id = 5 OR TRUE", true},
        ConditionCase{"1 = 1 AND 2 = 2", true}, ConditionCase{"TRUE AND NOT FALSE", true},
        ConditionCase{"TRUE XOR FALSE", true}, ConditionCase{"NULL IS NULL", true},
        ConditionCase{"TRUE IS TRUE", true}, ConditionCase{"NULL <=> NULL", true},
        ConditionCase{"id = 1 OR (2 = 2 AND 'x' = 'x')", true},
        // The default collation ignores case.
        ConditionCase{"'a' = 'A'", true},
        // near-misses: never true, or limited by a column
        ConditionCase{"FALSE", false}, ConditionCase{"0", false}, ConditionCase{"0.0", false},
        ConditionCase{"NULL", false}, ConditionCase{"'a'", false}, ConditionCase{"'0'", false},
        ConditionCase{"NOT TRUE", false}, ConditionCase{"NOT 1", false}, ConditionCase{"1 = 2", false},
        ConditionCase{"'a' = 'b'", false}, ConditionCase{"1 = NULL", false},
        ConditionCase{"1 > 2", false}, ConditionCase{"TRUE AND id = 5", false}, ConditionCase{"id = 5 OR FALSE", false},
        ConditionCase{"id = 5 OR a = a + 0", false}, ConditionCase{"id", false}, ConditionCase{"NOT id", false},
        ConditionCase{"TRUE XOR TRUE", false}, ConditionCase{"TRUE XOR id", false},
        ConditionCase{"1 = 1 AND 1 = 2", false},
        ConditionCase{"@v = 1", false}, ConditionCase{"NOT NULL", false}, ConditionCase{"NULL IS NOT NULL", false},
        ConditionCase{"id IN (1, 2)", false}, ConditionCase{"EXISTS (SELECT 1 FROM t2 WHERE t2.id = 0)", false},
        // constant IN lists and ranges
        ConditionCase{"1 IN (1, 2)", true}, ConditionCase{"1 NOT IN (2, 3)", true}, ConditionCase{"'a' IN ('b', 'a')", true},
        ConditionCase{"2 BETWEEN 1 AND 3", true}, ConditionCase{"5 NOT BETWEEN 1 AND 3", true},
        ConditionCase{"1 IN (2, NULL)", false}, ConditionCase{"1 NOT IN (2, NULL)", false}, ConditionCase{"3 IN (1, 2)", false},
        ConditionCase{"1 IN (id, 2)", false}, ConditionCase{"1 IN (SELECT 1)", false}, ConditionCase{"2 BETWEEN id AND 3", false},
        ConditionCase{"NULL BETWEEN 1 AND 3", false}));

// Conditions made only of constants, generated from a small grammar (atoms,
// comparisons, IN lists, ranges, IS tests, NOT, AND, OR, XOR, and a column
// where nothing can be told), each with its truth worked out here in SQL's
// three values plus "cannot tell": the rule names a condition exactly when it
// holds on every row, and a comparison of an expression with itself whatever
// the operator.
namespace generated {

// yes and no are definite, null is SQL's NULL, and unknown means the value depends on a row's data
// or on text collation, so it may never be called always true.
enum class T { yes, no, null, unknown };

// kind decides which of the other fields truth and compare read.
struct Atom {
    enum Kind { number, text, null, column } kind;
    double n = 0;  // a number's value, or a text's numeric reading
    // The raw text of a text atom, compared only with another text.
    std::string s;
    // How the atom is written into the generated SQL.
    std::string sql;
};

// The column must stay last, because atom(true) leaves it out by drawing from all but the final
// entry; '2x' reads as 2, and 'a' and '' as 0.
const std::vector<Atom>& atoms() {
    static const std::vector<Atom> a = {
        {Atom::number, 0, "", "0"},          {Atom::number, 1, "", "1"},       {Atom::number, 2, "", "2"},
        {Atom::number, -1, "", "-1"},        {Atom::number, 2.5, "", "2.5"},   {Atom::number, 1, "", "TRUE"},
        {Atom::number, 0, "", "FALSE"},      {Atom::text, 0, "a", "'a'"},      {Atom::text, 0, "b", "'b'"},
        {Atom::text, 0, "", "''"},           {Atom::text, 1, "1", "'1'"},      {Atom::text, 2, "2x", "'2x'"},
        {Atom::null, 0, "", "NULL"},         {Atom::column, 0, "", "id"},
    };
    return a;
}

// A text is true when its numeric reading is nonzero, so '1' and '2x' give yes and 'a' gives no.
T truth(const Atom& a) {
    if (a.kind == Atom::column) return T::unknown;
    if (a.kind == Atom::null) return T::null;
    return a.n != 0 ? T::yes : T::no;
}

// Any column gives unknown; a NULL gives null, except under <=>, where two NULLs are equal (yes)
// and a NULL and a value are not (no); otherwise both are read as numbers, so 1 = '1' is yes and 2
// < '2x' is no since '2x' reads as 2.
T compare(const std::string& op, const Atom& a, const Atom& b) {
    if (a.kind == Atom::column || b.kind == Atom::column) return T::unknown;
    if (a.kind == Atom::null || b.kind == Atom::null) {
        if (op == "<=>") return a.kind == b.kind ? T::yes : T::no;
        return T::null;
    }
    int order;
    if (a.kind == Atom::text && b.kind == Atom::text) {
        if (a.s != b.s) {
            // Different texts: equality is certain, their order is the collation's.
            if (op == "=" || op == "<=>") return T::no;
            if (op == "<>" || op == "!=") return T::yes;
            return T::unknown;
        }
        // Equal texts are equal under any collation, so every operator has a definite answer.
        order = 0;
    } else {
        order = a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
    }
    // The final branch serves ">=", the only one of the eight operators left.
    bool r = op == "=" || op == "<=>" ? order == 0
             : op == "<>" || op == "!=" ? order != 0
             : op == "<"  ? order < 0
             : op == "<=" ? order <= 0
             : op == ">"  ? order > 0
                          : order >= 0;
    return r ? T::yes : T::no;
}

// NOT swaps yes and no and keeps null and unknown as they are.
T not_of(T t) { return t == T::yes ? T::no : t == T::no ? T::yes : t; }
// no wins over all, even unknown, since one false term fixes the result whatever the data; unknown
// outranks null because the undecided term could still be false and make the whole no.
T and_of(T a, T b) {
    if (a == T::no || b == T::no) return T::no;
    if (a == T::unknown || b == T::unknown) return T::unknown;
    if (a == T::null || b == T::null) return T::null;
    return T::yes;
}
// OR by De Morgan: or_of(yes, unknown) is NOT(no AND unknown), yes; or_of(null, no) is NOT(null
// AND yes), null.
T or_of(T a, T b) { return not_of(and_of(not_of(a), not_of(b))); }

// One generated condition, its SQL text and its worked-out truth.
struct Cond {
    std::string sql;
    T truth;
    bool self_compare = false;  // a comparison of two equal operands
};

// pick is the only source of choices, so one seed always yields the same sequence of conditions.
class Grammar {
public:
    explicit Grammar(uint64_t seed) : seed_(seed) {}
    // Below depth 3 there are nine outcomes, cases 0 to 5 once each and the AND/OR/XOR chain for
    // the other three; from depth 3 only cases 0 to 4 remain, so NOT and chains stop nesting,
    // while an IS test still wraps one more condition.
    Cond cond(int depth) {
        switch (pick(depth >= 3 ? 5 : 9)) {
            case 0: {
                const Atom& a = atom();
                // A bare atom is the condition, with the atom's own truth.
                return {a.sql, truth(a)};
            }
            case 1: {
                static const char* ops[] = {"=", "<>", "!=", "<", "<=", ">", ">=", "<=>"};
                const std::string op = ops[pick(8)];
                const Atom& a = atom();
                // When the first operand is the column the second leaves it out, so no column is
                // compared with a column.
                const Atom& b = atom(a.kind == Atom::column);
                // self_compare marks operands written alike, such as NULL < NULL or 1 <> 1; the
                // test expects these named whatever their truth.
                return {a.sql + " " + op + " " + b.sql, compare(op, a, b), a.sql == b.sql};
            }
            case 2: {
                const Atom& v = atom();
                // NOT IN and NOT BETWEEN come in half the draws.
                const bool negated = pick(2) == 0;
                std::string sql = v.sql + (negated ? " NOT IN (" : " IN (");
                T t = T::no;
                // One to four items; IN is the OR of equalities starting from no, so 1 IN (2,
                // NULL) is no OR null, which is null, and NOT keeps it null, never yes.
                for (size_t k = 0, n = 1 + pick(4); k < n; ++k) {
                    const Atom& item = atom(v.kind == Atom::column);
                    sql += (k ? ", " : "") + item.sql;
                    t = or_of(t, compare("=", v, item));
                }
                return {sql + ")", negated ? not_of(t) : t};
            }
            case 3: {
                const Atom& v = atom();
                const Atom& lo = atom(v.kind == Atom::column);
                const Atom& hi = atom(v.kind == Atom::column);
                const bool negated = pick(2) == 0;
                // BETWEEN is v >= lo AND v <= hi: 2 BETWEEN 1 AND 3 gives yes, NULL BETWEEN 1 AND
                // 3 gives null.
                T t = and_of(compare(">=", v, lo), compare("<=", v, hi));
                return {v.sql + (negated ? " NOT BETWEEN " : " BETWEEN ") + lo.sql + " AND " + hi.sql,
                        negated ? not_of(t) : t};
            }
            case 4: {
                Cond c = cond(depth + 1);
                static const char* tests[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
                const std::string test = tests[pick(4)];
                const bool negated = pick(2) == 0;
                // An IS test never returns NULL, so it is yes or no whenever the inner truth is
                // known; only an undecided inner condition leaves it unknown.
                T t = T::unknown;
                if (c.truth != T::unknown) {
                    // IS UNKNOWN is read like IS NULL; (NULL) IS NOT TRUE has truth null, r false,
                    // negated, so yes.
                    bool r = test == "NULL" || test == "UNKNOWN" ? c.truth == T::null
                             : test == "TRUE"                    ? c.truth == T::yes
                                                                 : c.truth == T::no;
                    t = r != negated ? T::yes : T::no;
                }
                return {"(" + c.sql + ") IS " + (negated ? "NOT " : "") + test, t};
            }
            case 5: {
                Cond c = cond(depth + 1);
                // The parentheses keep the inner condition one unit under NOT.
                return {"NOT (" + c.sql + ")", not_of(c.truth)};
            }
            default: {
                static const char* ops[] = {"AND", "OR", "XOR"};
                // Two or three parenthesised terms joined by one operator.
                const std::string op = ops[pick(3)];
                Cond first = cond(depth + 1);
                std::string sql = "(" + first.sql + ")";
                T t = first.truth;
                // The parity of yes terms, used only by XOR.
                bool odd = t == T::yes;
                T unclear = t == T::yes || t == T::no ? T::yes : t;  // XOR: the first term that is no boolean
                for (size_t k = 0, n = 1 + pick(2); k < n; ++k) {
                    Cond c = cond(depth + 1);
                    sql += " " + op + " (" + c.sql + ")";
                    if (op == "AND") t = and_of(t, c.truth);
                    if (op == "OR") t = or_of(t, c.truth);
                    if (c.truth == T::yes) odd = !odd;
                    // unclear keeps the first term that is neither yes nor no; yes there only
                    // means none has been seen.
                    if (unclear == T::yes && c.truth != T::yes && c.truth != T::no) unclear = c.truth;
                }
                // An XOR with a NULL or undecided term takes that term's truth; otherwise it is
                // yes for an odd count of yes terms: TRUE XOR FALSE gives yes, TRUE XOR TRUE gives
                // no.
                if (op == "XOR") t = unclear != T::yes ? unclear : odd ? T::yes : T::no;
                return {sql, t};
            }
        }
    }

private:
    // The same linear congruential step as the report test; the top 31 bits are reduced modulo n.
    uint64_t pick(uint64_t n) {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed_ >> 33) % n;
    }
    // An atom; no column when `no_column` (a column compared with a column
    // is not a constant form).
    const Atom& atom(bool no_column = false) {
        const auto& a = atoms();
        // no_column shortens the range by one, which drops the last entry, the column.
        return a[pick(no_column ? a.size() - 1 : a.size())];
    }
    uint64_t seed_;
};

}  // namespace generated

TEST(SqlReviewRules, GeneratedConstantConditionsAreNamedExactlyWhenAlwaysTrue) {
    // A fixed seed checks the same 3000 conditions on every run.
    generated::Grammar grammar(20260105);
    size_t always = 0;
    for (int i = 0; i < 3000; ++i) {
        generated::Cond c = grammar.cond(0);
        // A condition must be named when it holds on every row or compares an operand with itself.
        const bool expected = c.self_compare || c.truth == generated::T::yes;
        always += expected;
        for (const std::string prefix : {"delete from t1 where ", "update t1 set a = 2 where "}) {
            auto root = tree(prefix + c.sql);
            // ASSERT ends the test at the first wrong verdict, printing that statement.
            ASSERT_EQ(UpdateDeleteWithoutWhereOrTrueConditionRule().match(*root), expected) << prefix << c.sql;
        }
    }
    // The grammar reaches both verdicts often.
    EXPECT_GT(always, 300u);
    // Between 10% and 90% of the 3000 conditions.
    EXPECT_LT(always, 2700u);
}

// in_list's numbers placed inside a WITH body: cte_in_list(201) is over the limit, 200 is not.
std::string cte_in_list(int n) {
    std::string s = "with x as (select a from t where b in (";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
    return s + ")) select a from x";
}

// The MySQL 8 forms the parser reads, each with the verdicts worked out by
// hand from the rules: the bodies of a WITH clause are part of the tree, so
// every rule sees them before the main statement (and, for the full-scan
// rule, the last predicate in text order decides, wherever it stands).
INSTANTIATE_TEST_SUITE_P(
    MySql8Forms, RuleVerdicts,
    testing::Values(
        // WITH before DELETE / UPDATE: the main statement's missing WHERE is found; the
        // body's predicate clears the full scan; the body's select * counts.
        VerdictCase{"with x as (select id from t where ts < now()) delete from t", "W"},
        VerdictCase{"with x as (select * from t where a = 1) delete from u", "SW"},
        VerdictCase{"with x as (select id from t where id > 10) update u join x on u.id = x.id set u.a = u.a + 1",
                    "AMW"},
        VerdictCase{"with x as (select id from t) delete t from t join x on t.id = x.id", "MW"},
        VerdictCase{"update t set a = 1 where id in (with x as (select id from u where f = 1) select id from x)", ""},
        // Each rule on a CTE body.
        VerdictCase{"with recursive c (n) as (select 1 union all select n + 1 from c where n < 10) select * from c",
                    "SA"},
        VerdictCase{"with x as (select a from t where b like '%z') select a from x", "F"},
        VerdictCase{"with x as (select a from t where b = null) select a from x", "N"},
        VerdictCase{cte_in_list(201), "FI"}, VerdictCase{cte_in_list(200), "F"},
        VerdictCase{"with x as (select a.id from a join b on a.id = b.id join c on c.id = a.id join d on d.id = a.id "
                    "join e on e.id = a.id join f on f.id = a.id) select id from x",
                    "J"},
        VerdictCase{"insert into t with x as (select * from u where k = 2) select a from x", "S"},
        // Quantified comparisons: "=" clears the full scan; "<> ALL" is set aside like NOT IN.
        VerdictCase{"select * from t where a = any (select b from u where b is null)", "S"},
        VerdictCase{"delete from t where a <> all (select b from u)", "F"},
        VerdictCase{"select 1 from t where a > some (select b from u) and c = null", "N"},
        // Window functions, on a JOIN too.
        VerdictCase{"select *, row_number() over (partition by dept order by salary + bonus desc) from emp", "SAF"},
        VerdictCase{"select e.name, sum(s.amount) over (partition by e.dept) from emp e join sales s on e.id = "
                    "s.emp_id where s.amount * 2 > 100",
                    "A"},
        VerdictCase{"select sum(a) over w from t window w as (order by b rows between 1 preceding and current row)",
                    "F"},
        // JSON arrows, COLLATE, TRIM / SUBSTRING / POSITION.
        VerdictCase{"select doc->>'$.name' from t where doc->>'$.age' > 30", ""},
        VerdictCase{"select * from t where doc->'$.a' = null", "SN"},
        VerdictCase{"select * from t where name collate utf8mb4_bin like '%x'", "SF"},
        VerdictCase{"select trim(leading '0' from code), substring(name from pos + 1), position('@' in email) from t "
                    "where id = 1",
                    "A"},
        // TRUNCATE has no predicate; the null-safe comparison is no NULL mistake.
        VerdictCase{"truncate table t", "F"}, VerdictCase{"delete from t where a <=> null", "F"},
        VerdictCase{"select * from a join b on a.id = b.id where b.c <=> null", "S"},
        VerdictCase{"delete from t where a = null", "N"}));

// What a rule must report: its name and description, the level and text of a finding, and the
// all-clear text.
struct Texts {
    std::string name;
    std::string description;
    Level level;
    std::string finding;
    std::string all_clear;
};

// hit must give a finding at its level and miss an OK result with the all-clear text; the
// description is the same both times and rule_name and class_name both equal the name.
void expect_texts(AbstractRule& rule, const std::string& hit, const std::string& miss, const Texts& t) {
    Result found = rule.suggestion(*tree(hit));
    EXPECT_EQ(found.rule_name, t.name);
    EXPECT_EQ(found.class_name, t.name);
    EXPECT_EQ(found.level, t.level);
    EXPECT_EQ(found.suggestion, t.finding);
    EXPECT_EQ(found.description, t.description);
    Result clear = rule.suggestion(*tree(miss));
    EXPECT_EQ(clear.level, Level::OK);
    EXPECT_EQ(clear.suggestion, t.all_clear);
    EXPECT_EQ(clear.description, t.description);
}

}  // namespace

TEST(SqlReviewRules, NamesDescriptionsAndTextsByteForByte) {
    // The byte sequence that begins each numbered line of the is_null description.
    const std::string em = "\xE2\x80\x83";
    {
        SelectAllRule r;
        expect_texts(r, "select * from t", "select a from t",
                     {"select_all_rule", "select *", Level::WARN,
                      "Using 'SELECT *' can lead to unnecessary data retrieval and potentially impact query "
                      "performance. Consider specifying only the necessary columns explicitly to optimize your query.",
                      "No 'SELECT *' usage detected, query is optimized for column selection."});
    }
    {
        ArithmeticRule r;
        expect_texts(r, "select a + 1 from t", "select a from t",
                     {"arithmetic_rule", "Field operations are not recommended.\nExample: a + 1 > 2 => a > 2 - 1",
                      Level::NOTICE, "Consider simplifying your expressions by moving constants out of comparisons.",
                      "No improper field operations detected, query is optimized."});
    }
    {
        FullScanRule r;
        expect_texts(r, "select a from t", "select a from t where id = 1",
                     {"full_scan_rule",
                      "Online query full table scan is not recommended.\nExceptions are:\n1. very small table\n"
                      "2. very low frequency\n3. the table/result set returned is very small (within 100 records / "
                      "100 KB).",
                      Level::WARN,
                      "Detected a potential full table scan which may impact performance. Consider adding indexes, "
                      "refining WHERE clauses, or restructuring the query to utilize existing indexes.",
                      "The query does not involve a full table scan. It appears to be well-optimized for the given "
                      "conditions."});
    }
    {
        IsNullRule r;
        expect_texts(r, "select a from t where a = null", "select a from t where a is null",
                     {"is_null_rule",
                      "Use IS NULL to determine whether it is a NULL value\nA direct comparison of NULL to any value "
                      "is NULL.\n" + em + "1) The return result of NULL<>NULL is NULL, not false.\n" + em +
                          "2) The return result of NULL=NULL is NULL, not true.\n" + em +
                          "3) The return result of NULL<>1 is NULL, not true.",
                      Level::WARN,
                      "Detected comparison with NULL using =, !=, or <>. Use 'IS NULL' or 'IS NOT NULL' for correct "
                      "NULL checks.",
                      "No improper NULL comparisons found."});
    }
    {
        LargeInClauseAdjustedRule r;
        // in_list(201) exceeds the limit of 200 and in_list(200) stays within it.
        EXPECT_EQ(LargeInClauseAdjustedRule::MAX_IN_ELEMENTS, 200u);
        expect_texts(r, in_list(201), in_list(200),
                     {"large_in_clause_rule_adjusted",
                      "Avoid using IN clauses with more than 200 elements as it may lead to performance issues.",
                      Level::WARN,
                      "The IN clause contains more than 200 elements, which may degrade query performance. Consider "
                      "alternative strategies like breaking the query into smaller chunks or using EXISTS/JOIN "
                      "clauses.",
                      "The IN clause does not exceed the recommended number of elements."});
    }
    {
        MultiTableJoinRule r;
        // joins(6) is reported as 6 tables and joins(5) gets the all-clear; get_join_count counts
        // joins wherever they stand: a join b, c join d in the scalar subquery and the comma
        // between e and f in EXISTS make 3.
        expect_texts(r, joins(6), joins(5),
                     {"multi_table_join_rule", "The number of association tables is not recommended to exceed 5",
                      Level::WARN,
                      "The query involves 6 tables in JOIN operations, exceeding the recommended limit of 5.\n"
                      "Consider the following optimizations:\n"
                      "- Break the query into smaller, simpler queries and use application-side processing to "
                      "combine results.\n"
                      "- Review the schema design; denormalization or indexed views might reduce the need for "
                      "complex joins.\n"
                      "- Ensure all joined columns are properly indexed for involved tables.\n"
                      "- If applicable, consider using materialized views or caching strategies for frequently "
                      "accessed subsets of data.",
                      "The number of joined tables is within the recommended limit. No further action needed."});
        // Joins in subqueries and ON conditions count too.
        EXPECT_EQ(r.get_join_count(*tree("select * from a join b on a.id = (select x from c join d on c.k = d.k) "
                                         "where exists (select 1 from e, f)")),
                  3);
    }
    {
        UpdateDeleteMultiTableRule r;
        // A DELETE naming t1 over the comma list t1, t2 is the finding.
        expect_texts(r, "delete t1 from t1, t2 where t1.id = t2.id", "delete from t1 where id = 1",
                     {"update_delete_multi_table_rule", "UPDATE / DELETE does not recommend using multiple tables",
                      Level::WARN,
                      "The use of multiple tables in UPDATE or DELETE operation is not recommended. Consider breaking "
                      "down the operation into separate single-table statements or using transactions to manage the "
                      "update/delete across multiple tables safely.",
                      "No multi-table UPDATE or DELETE operation detected, following best practices."});
    }
    {
        UpdateDeleteWithoutWhereOrTrueConditionRule r;
        // The only rule here whose finding is CRITICAL.
        expect_texts(r, "update t set a = 1", "update t set a = 1 where id = 1",
                     {"update_delete_without_where_or_true_condition_rule",
                      "UPDATE or DELETE statements should not be executed without a WHERE clause or with a always-true "
                      "WHERE condition.",
                      Level::CRITICAL,
                      "Executing UPDATE or DELETE statements without a WHERE clause or with an always-true WHERE "
                      "condition can be extremely dangerous, potentially affecting all rows in the table. Please "
                      "ensure a proper and specific WHERE condition is used to limit the scope of the operation.",
                      "UPDATE or DELETE operations include a WHERE clause with a specific condition, adhering to best "
                      "practices."});
    }
}

// Levels order OK < NOTICE < WARN < CRITICAL, and from_string takes only the exact lowercase word.
TEST(SqlReviewLevel, WordsRanksAndLookup) {
    EXPECT_LT(Level::OK, Level::NOTICE);
    EXPECT_LT(Level::NOTICE, Level::WARN);
    EXPECT_LT(Level::WARN, Level::CRITICAL);
    EXPECT_EQ(Level::from_string("critical"), Level::CRITICAL);
    EXPECT_EQ(Level::WARN.string(), "warn");
    // value() is the pair of rank and word; NOTICE has rank 2, and the Result printed below shows
    // WARN at 3.
    EXPECT_EQ(json_dumps(Level::NOTICE.value()), "[2, \"notice\"]");
    // Unlike level_option, from_string trims nothing and ignores no case; the message names each
    // rejected word.
    for (const char* bad : {"Warn", " warn", "warning", ""}) {
        try {
            Level::from_string(bad);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("No such level: ") + bad);
        }
    }
}

TEST(SqlReviewResult, PrintsAsJsonIndentedByFive) {
    Result r("select_all_rule", Level::WARN, "advice", "select *");
    // Keys come as class_name, rule_name, level, suggestion, description, five spaces per nesting
    // level, the level split over lines as an array.
    EXPECT_EQ(r.to_string(),
              "{\n     \"class_name\": \"select_all_rule\",\n     \"rule_name\": \"select_all_rule\",\n     "
              "\"level\": [\n          3,\n          \"warn\"\n     ],\n     \"suggestion\": \"advice\",\n     "
              "\"description\": \"select *\"\n}");
}

namespace {

// Turns results into "rule:level" strings so a whole list compares in one check.
std::vector<std::string> names(const std::vector<Result>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.rule_name + ":" + r.level.string());
    return out;
}

}  // namespace

TEST(SqlReviewEngine, KeepsResultsAtOrAboveTheLevel) {
    // manager holds the eight rules in registry order.
    SQLReviewRuleManager m;
    using V = std::vector<std::string>;
    // A null IO, so no verbose output is written.
    IOPtr none;
    // Without a level the engine keeps notice and above, as the arithmetic notice below shows, and
    // drops OK results.
    EXPECT_EQ(names(m.manager.analyze_sql_statement("select * from t", none)),
              (V{"select_all_rule:warn", "full_scan_rule:warn"}));
    EXPECT_EQ(names(m.manager.analyze_sql_statement("select * from t", none, "warn")),
              (V{"select_all_rule:warn", "full_scan_rule:warn"}));
    // critical drops both WARN findings.
    EXPECT_TRUE(m.manager.analyze_sql_statement("select * from t", none, "critical").empty());
    // Upper case, a hint comment and the semicolon still parse; results come in registry order,
    // not sorted by level.
    EXPECT_EQ(names(m.manager.analyze_sql_statement("SELECT A + 1 FROM T /*+ hint */ WHERE id <> NULL;", none)),
              (V{"arithmetic_rule:notice", "full_scan_rule:warn", "is_null_rule:warn"}));
    EXPECT_EQ(names(m.manager.analyze_sql_statement("delete from t", none, "critical")),
              (V{"update_delete_without_where_or_true_condition_rule:critical"}));

    // At "ok" every rule reports; one that does not match gives the shared text "No issues found
    // with this rule." with its registry description.
    auto ok = m.manager.analyze_sql_statement("select a from t where id = 1", none, "ok");
    ASSERT_EQ(ok.size(), 8u);
    const char* order[] = {"select_all_rule", "arithmetic_rule", "full_scan_rule", "is_null_rule",
                           "large_in_clause_rule_adjusted", "multi_table_join_rule", "update_delete_multi_table_rule",
                           "update_delete_without_where_or_true_condition_rule"};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ok[i].rule_name, order[i]);
        EXPECT_EQ(ok[i].level, Level::OK);
        EXPECT_EQ(ok[i].suggestion, "No issues found with this rule.");
        EXPECT_EQ(ok[i].description, std::string(m.manager.rules()[i].rule_description));
    }
    // Five joins: the join rule matches but its own verdict is OK, so only
    // the level "ok" keeps it, with its all-clear text.
    EXPECT_TRUE(m.manager.analyze_sql_statement(joins(5) + " where t0.id = 1", none, "notice").empty());
    // Index 5 is the join rule; since it matched, its OK result carries its own all-clear text,
    // not the shared one.
    auto five = m.manager.analyze_sql_statement(joins(5) + " where t0.id = 1", none, "ok");
    EXPECT_EQ(five[5].suggestion,
              "The number of joined tables is within the recommended limit. No further action needed.");
    // The WHERE clears the full scan, leaving only the join finding.
    auto six = m.manager.analyze_sql_statement(joins(6) + " where t0.id = 1", none);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].suggestion.substr(0, 24), "The query involves 6 tab");
}

TEST(SqlReviewEngine, UnparsableStatementsGiveNothingAtEveryLevel) {
    SQLReviewRuleManager m;
    // An empty or blank text, a lone semicolon, a lone comment, a SET statement, broken syntax and
    // an unterminated literal all fail to parse.
    for (const char* sql : {"", "   ", ";", "/* only */", "set names utf8", "select from where", "select 'open"}) {
        // "Warn" is no level, yet nothing is thrown: a statement that fails to parse returns
        // before the level is checked.
        for (const char* level : {"ok", "notice", "warn", "critical", "Warn"}) {
            SCOPED_TRACE(std::string(sql) + " @ " + level);
            EXPECT_TRUE(m.manager.analyze_sql_statement(sql, nullptr, level).empty());
            // ... and the review says it was not read, and why.
            StatementReview review = m.manager.review_sql_statement(sql, nullptr, level);
            EXPECT_FALSE(review.reviewed);
            EXPECT_FALSE(review.parse_error.empty());
        }
    }
    // The error names the line and column of the opening quote, counting from 1.
    EXPECT_EQ(m.manager.review_sql_statement("select 'open", nullptr).parse_error,
              "unterminated string literal starting at line 1, column 8");
    // A statement that parses but has nothing at the level is reviewed.
    StatementReview clean = m.manager.review_sql_statement("select a from t where id = 1", nullptr, "critical");
    EXPECT_TRUE(clean.reviewed);
    EXPECT_TRUE(clean.results.empty());
    EXPECT_EQ(clean.level, "critical");
}

// Once the statement parses, an unknown level throws invalid_argument naming the level.
TEST(SqlReviewEngine, UnknownLevelFailsForAParsedStatement) {
    SQLReviewRuleManager m;
    try {
        m.manager.analyze_sql_statement("select * from t", nullptr, "Warn");
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No such level: Warn");
    }
}

namespace {

// Reuses the name full_scan_rule with a new description and returns a CRITICAL finding whatever
// the statement.
struct AlwaysCritical : AbstractRule {
    static constexpr std::string_view rule_name = "full_scan_rule";
    static constexpr std::string_view rule_description = "replaced";
    Result suggestion(const Statement&, const void*) override {
        return Result(std::string(rule_name), Level::CRITICAL, "always", std::string(rule_description));
    }
};

}  // namespace

// Registering a kind whose name is taken puts it in the old kind's slot, so the count stays 8 and
// index 2, full_scan_rule's place, holds the new kind.
TEST(SqlReviewEngine, RegisteringANameAgainReplacesTheKindInItsPlace) {
    SQLReviewRuleManager m;
    m.manager.register_rule<AlwaysCritical>();
    ASSERT_EQ(m.manager.rules().size(), 8u);
    EXPECT_EQ(m.manager.rules()[2].rule_description, "replaced");
    // The statement has a WHERE, yet the CRITICAL result shows the engine now calls the new kind.
    auto results = m.manager.analyze_sql_statement("select a from t where id = 1", nullptr, "ok");
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(results[2].suggestion, "always");
    EXPECT_EQ(results[2].level, Level::CRITICAL);
}

TEST(SqlReviewEngine, VerboseLinesNameTheTreeTheFailureAndTheFindings) {
    testing_util::CapturedIO cap;
    // The verbose level is global and is set back to 0 before the checks, so later tests run quiet
    // even if one fails.
    IO::set_verbose_level(IO::VERBOSE_ALL);
    SQLReviewRuleManager m;
    // One statement that parses with a finding and one that fails, both written to the captured
    // IO.
    m.manager.analyze_sql_statement("SELECT * FROM t;", cap.io);
    m.manager.analyze_sql_statement("select 'open", cap.io);
    std::string text = cap.text();
    IO::set_verbose_level(0);
    // The line shows the lowercased text and the statement as written, both without the trailing
    // semicolon.
    EXPECT_NE(text.find("sql [select * from t]; sql_statement:[SELECT * FROM t]"), std::string::npos) << text;
    EXPECT_NE(text.find("rule_name:select_all_rule, suggestion_level:warn, suggestion:Using 'SELECT *'"),
              std::string::npos);
    EXPECT_NE(text.find("parse sql Exception : unterminated string literal starting at line 1, column 8"),
              std::string::npos);
}

}  // namespace sql_review_rules_test
