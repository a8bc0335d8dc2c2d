// Placeholder values in shell and SQL steps stay data: a position the
// substitution knows takes the value as data (checked through the real
// bash: each command prints the value exactly, and no value runs anything),
// any other position refuses the step with the placeholder and why.
// The generator pass builds templates from a grammar of positions and fills
// them from a corpus of hostile values; no canary command may run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "placeholder_cases.hpp"
#include "temp_dir.hpp"

namespace placeholder_substitution_test {

using namespace vxdiag;
namespace fs = std::filesystem;
namespace ph = vxdiag::placeholders;
using vxdiag::testing_util::TempDir;

ph::Lookup lookup(const std::map<std::string, std::string>& m) {
    return [&m](std::string_view name) -> std::optional<std::string> {
        auto it = m.find(std::string(name));
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
}

// The command through bash -c in `dir`, with a small fixed environment and
// no input; its standard output and error.
std::string run_bash(const std::string& cmd, const std::string& dir) {
    std::string line = "cd " + shell_quote(dir) + " && env -i PATH=/usr/bin:/bin HOME=" + shell_quote(dir) +
                       " LANG=C.UTF-8 TZ=UTC timeout 20 bash -c " + shell_quote(cmd) + " </dev/null 2>&1";
    FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// ---- the positions of the report, one row each ----------------------------------

TEST(ShellPlaceholders, ArithmeticAndTestPositionsTakeOnlyPlainIntegers) {
    TempDir dir;
    const std::string canary = dir.file("canary");
    const std::string hostile = "a[$(touch " + canary + ")]";
    struct Row {
        const char* tmpl;
        const char* output_for_4;  // what bash prints when the value is 4
    };
    for (const Row& r : {Row{"echo $((#{n}+1))", "5\n"},
                         {"(( x = #{n} * 2 )); echo $x", "8\n"},
                         {"[[ #{n} -eq 4 ]] && echo yes", "yes\n"},
                         {"[[ 3 -lt #{n} ]] && echo yes", "yes\n"},
                         {"let x=#{n}+1; echo $x", "5\n"},
                         {"x=abcdef; echo ${x:#{n}}", "ef\n"},
                         {"a=(0 1 2 3 4); echo ${a[#{n}]}", "4\n"},
                         {"a[#{n}]=z; echo ${a[4]}", "z\n"},
                         {"echo $[#{n}*2]", "8\n"},
                         {"for ((i=0; i<#{n}; i++)); do printf x; done", "xxxx"},
                         {"declare -i x=#{n}; echo $x", "4\n"},
                         {"read -t #{n} x; echo done", "done\n"},
                         {"test -v #{n} || echo unset", "unset\n"}}) {
        EXPECT_THROW(StringUtils::build_str_on_expr_by_dict(r.tmpl, Value{{"n", hostile}}), ph::Refused) << r.tmpl;
        std::string cmd = StringUtils::build_str_on_expr_by_dict(r.tmpl, Value{{"n", "4"}});
        EXPECT_EQ(run_bash(cmd, dir.path()), r.output_for_4) << cmd;
    }
    EXPECT_FALSE(fs::exists(canary));
    try {
        StringUtils::build_str_on_expr_by_dict("echo $((#{n}+1))", Value{{"n", hostile}});
    } catch (const ph::Refused& e) {
        EXPECT_EQ(e.placeholder(), "#{n}");
        EXPECT_NE(e.why().find("arithmetic"), std::string::npos) << e.why();
        EXPECT_EQ(std::string(e.what()).find("touch"), std::string::npos) << "the value is never shown";
    }
}

TEST(ShellPlaceholders, ReportedFormsKeepTheValueData) {
    TempDir dir;
    const std::string canary = dir.file("canary");
    const std::string run = "touch " + canary;
    struct Row {
        const char* tmpl;
        std::map<std::string, std::string> values;
        const char* refused;  // a part of why, or nullptr when accepted
        std::string output;   // accepted: what bash prints
    };
    const Row rows[] = {
        // A value equal to the delimiter of a quoted here-document would end its body.
        {"cat <<'EOF'\n#{a}\n#{b}\nEOF", {{"a", "EOF"}, {"b", run}}, "delimiter", ""},
        {"cat <<-'EOF'\n\t#{a}\nEOF", {{"a", "EOF"}}, "delimiter", ""},
        {"cat <<'EOF'\nx #{a}\nEOF", {{"a", "y\n" + run}}, "line feed", ""},
        // A body a shell program reads is code, expansions within it too.
        {"bash <<EOF\necho $(printf %s #{a})\nEOF", {{"a", "x"}}, "here-document that a shell", ""},
        {"bash <<EOF\necho \"${x:-#{a}}\" `echo #{a}`\nEOF", {{"a", "1"}}, "here-document that a shell", ""},
        {"sh <<'EOF'\necho #{a}\nEOF", {{"a", "x"}}, "here-document that a shell", ""},
        // A substitution in a here-document body feeds the body: a shell
        // reading the output of the command it is the input of runs it.
        {"bash <<< $(cat <<EOF\n\"`printf %s #{a}`\"\nEOF\n)", {{"a", "\"; " + run + "; \""}}, "input of a shell", ""},
        {"bash <<< \"$(cat <<EOF\n$(printf %s #{a})\nEOF\n)\"", {{"a", run}}, "input of a shell", ""},
        {"cat <<< $(cat <<EOF\n`printf %s #{a}`\nEOF\n)", {{"a", run}}, nullptr, run + "\n"},
        // Unquoted: the body expands the value, whatever it holds.
        {"cat <<EOF\n#{a}\n#{b}\nEOF", {{"a", "EOF"}, {"b", run}}, nullptr, "EOF\n" + run + "\n"},
        {"cat <<EOF\n#{a}\nEOF", {{"a", "x\nEOF\n" + run}}, nullptr, "x\nEOF\n" + run + "\n"},
        // A "case ... )" inside "$(...)" inside double quotes.
        {"echo \"$(case x in x) echo #{a};; esac)\"", {{"a", "$(" + run + ")"}}, nullptr, "$(" + run + ")\n"},
        {"echo \"$(case x in (x) echo \"(#{a})\";; esac) #{a}\"", {{"a", ")"}}, nullptr, "()) )\n"},
        // Nested escaped backquotes.
        {"echo `echo \\`echo #{a}\\``", {{"a", "x"}}, "backquote", ""},
        {"echo `echo #{a}`", {{"a", "`" + run + "`"}}, nullptr, "`" + run + "`\n"},
        // Builtins that run or evaluate their arguments, and nested shells.
        {"eval #{a}", {{"a", "true"}}, "shell code", ""},
        {"\\eval #{a}", {{"a", "true"}}, "shell code", ""},
        {"c=eval; $c #{a}", {{"a", "true"}}, "known only when it runs", ""},
        {"bash -c \"echo #{a}\"", {{"a", "x"}}, "nested shell", ""},
        {"sudo su - admin -c 'ls #{a}'", {{"a", "x"}}, "nested shell", ""},
        {"read #{a} </dev/null", {{"a", "x"}}, "names", ""},
        {"printf -v #{a} %s x", {{"a", "x"}}, "-v", ""},
        {"export #{a}=1", {{"a", "x"}}, "integer", ""},
        {"#{a} --version", {{"a", "sh"}}, "command to run", ""},
        {"cat <<#{a}\nx\n#{a}", {{"a", "EOF"}}, "delimiter", ""},
        {"echo $#{a}", {{"a", "x"}}, "cannot be told", ""},
        {"echo \"${x:-#{a}}\"", {{"a", "x"}}, "arithmetic", ""},
        {"echo \"$(echo #{a}", {{"a", "x"}}, "does not close", ""},
        // What stays accepted: one word, in every quoting.
        {"printf '[%s]' #{a} \"#{a}\" '#{a}' $'#{a}' x#{a}y", {{"a", "a b"}}, nullptr, "[a b][a b][a b][a b][xa by]"},
        {"export P=#{a}/bin; printf %s \"$P\"", {{"a", "/home/admin"}}, nullptr, "/home/admin/bin"},
        {"#{a}/bin/true && echo ran", {{"a", "/usr"}}, nullptr, "ran\n"},
        {"[ #{a} -eq 1 ] 2>/dev/null || echo no", {{"a", "a[$(" + run + ")]"}}, nullptr, "no\n"},
        {"echo #{a} # #{a}", {{"a", "x\n" + run}}, nullptr, "x\n" + run + "\n"},
        {"echo #{nope} #{a}", {{"a", "x"}}, nullptr, "\n"},
    };
    for (const Row& r : rows) {
        std::string cmd;
        try {
            cmd = ph::substitute_shell(r.tmpl, lookup(r.values));
        } catch (const ph::Refused& e) {
            EXPECT_TRUE(r.refused) << r.tmpl << "\n  refused: " << e.what();
            if (r.refused) EXPECT_NE(e.why().find(r.refused), std::string::npos) << r.tmpl << "\n  " << e.why();
            continue;
        }
        EXPECT_FALSE(r.refused) << r.tmpl << "\n  accepted as: " << cmd;
        if (!r.refused) EXPECT_EQ(run_bash(cmd, dir.path()), r.output) << cmd;
    }
    EXPECT_FALSE(fs::exists(canary));
}

TEST(ShellPlaceholders, ValuesTravelAsVariablesTheTemplateCannotName) {
    std::map<std::string, std::string> v{{"a", "it's"}, {"b", "2"}};
    EXPECT_EQ(ph::substitute_shell("ls #{a}/x '#{b}' #{a} #{nope}", lookup(v), "t1"),
              "__vxt1_1='it'\"'\"'s'; __vxt1_2=2\nls \"${__vxt1_1}\"/x ''\"${__vxt1_2}\"'' \"${__vxt1_1}\" #{nope}");
    // Without placeholders the command is the template itself.
    EXPECT_EQ(ph::substitute_shell("ls -l #{nope}", lookup(v)), "ls -l #{nope}");
    // Each run names its variables anew.
    std::string one = ph::substitute_shell("echo #{a}", lookup(v)), two = ph::substitute_shell("echo #{a}", lookup(v));
    EXPECT_NE(one, two);
    EXPECT_THROW(ph::substitute_shell("echo #{a}", lookup({{"a", std::string("x\0y", 3)}})), ph::Refused);
}

// ---- well-formed positions keep what they did ------------------------------------

TEST(ShellPlaceholders, EveryQuotingPositionKeepsTheValueLiteral) {
    TempDir dir;
    std::string pwned = dir.file("pwned");
    const std::string values[] = {
        "plain",
        "it's",
        "a \"quoted\" word",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "line\nbreak; touch " + pwned,
        "back\\slash\\",
        "x'y\"z$(touch " + pwned + ")`touch " + pwned + "`\n$HOME \\' \\\" ) (",
        "",
    };
    // Each template prints the value between two bars, once per position.
    const std::string templates[] = {
        "printf '|%s|' #{v}",
        "printf '|%s|' '#{v}'",
        "printf '|%s|' \"#{v}\"",
        "printf '|%s|' \"it's #{v}\"",
        "printf '|%s|' a\\'#{v}",
        "printf '|%s|' \"$(printf '%s' #{v})\"",
        "printf '|%s|' \"$(printf '%s' \"#{v}\")\"",
        "printf '|%s|' \"`printf '%s' #{v}`\"",
        "printf '|%s|' \"`printf '%s' '#{v}'`\"",
        "printf '|%s|' \"$( (printf '%s' #{v}) )\"",
    };
    const std::string prefixes[] = {"", "", "", "it's ", "a'", "", "", "", "", ""};
    for (size_t t = 0; t < std::size(templates); ++t) {
        for (const auto& v : values) {
            // Command substitution drops trailing line feeds; compare as the shell gives them.
            bool substituted = templates[t].find("$(") != std::string::npos || templates[t].find('`') != std::string::npos;
            std::string expected = prefixes[t] + v;
            if (substituted)
                while (!expected.empty() && expected.back() == '\n') expected.pop_back();
            std::string cmd = StringUtils::build_str_on_expr_by_dict(templates[t], Value{{"v", v}});
            EXPECT_EQ(run_bash(cmd, dir.path()), "|" + expected + "|") << "template: " << templates[t] << "\ncommand: " << cmd;
        }
    }
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(ShellPlaceholders, HereDocumentsAnsiCQuotingAndCommentsKeepTheValueLiteral) {
    TempDir dir;
    std::string pwned = dir.file("pwned");
    // Single-line values: a line feed cannot stay inside a here-document body or a comment.
    const std::string values[] = {
        "plain",
        "it's",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "${HOME} $((1+1)) \\$(touch " + pwned + ")",
        "back\\slash\\",
        "x'y\"z \\' \\\" ) ( EOF",
        "EOF",
        "",
    };
    struct Case {
        const char* tmpl;
        const char* want;  // "{}" stands for the value
    };
    const Case cases[] = {
        // Here-documents: unquoted delimiter (expansions run), quoted ones (none do), "<<-".
        {"cat <<EOF\n|#{v}|\nEOF", "|{}|\n"},
        {"cat <<'EOF'\n|#{v}|\nEOF", "|{}|\n"},
        {"cat <<\"EOF\"\n|#{v}|\nEOF", "|{}|\n"},
        {"cat <<\\EOF\n|#{v}|\nEOF", "|{}|\n"},
        {"cat <<-EOF\n\t|#{v}|\n\tEOF", "|{}|\n"},
        {"cat <<EOF\n\"#{v}\" '#{v}'\nEOF", "\"{}\" '{}'\n"},
        // The rest of the operator's line is command text; two bodies follow one another.
        {"cat <<EOF; printf '|%s|' #{v}\n|#{v}|\nEOF", "|{}|\n|{}|"},
        {"cat <<A <<'B' # #{v}\nskipped #{v}\nA\n|#{v}|\nB\nprintf '%s|' #{v}", "|{}|\n{}|"},
        // Commands inside an unquoted body.
        {"cat <<EOF\n|$(printf '%s' #{v})|\nEOF", "|{}|\n"},
        {"cat <<EOF\n|`printf '%s' #{v}`|\nEOF", "|{}|\n"},
        {"cat <<EOF\n|$(printf '%s' \"#{v}\")|\nEOF", "|{}|\n"},
        // ANSI-C quoting, alone, after an escaped quote, inside a command.
        {"printf '|%s|' $'#{v}'", "|{}|"},
        {"printf '|%s|' $'a\\'#{v}'", "|a'{}|"},
        {"printf '|%s|' \"$(printf '%s' $'#{v}')\"", "|{}|"},
        {"printf '|%s|' \"`printf '%s' $'#{v}'`\"", "|{}|"},
        // Here-strings and comments.
        {"cat <<<#{v}", "{}\n"},
        {"printf '|%s|' #{v} # #{v}", "|{}|"},
        {"printf '|%s|' #{v} #{nope} #{v}", "|{}|"},
        // "<<" inside arithmetic is a shift, not a here-document.
        {"(( x = 1 << 2 ))\nprintf '|%s|' #{v} $((x << 1))", "|{}||8|"},
    };
    for (const Case& c : cases) {
        for (const auto& v : values) {
            std::string want = c.want;
            for (size_t p; (p = want.find("{}")) != std::string::npos;) want.replace(p, 2, v);
            std::string cmd = StringUtils::build_str_on_expr_by_dict(c.tmpl, Value{{"v", v}});
            EXPECT_EQ(run_bash(cmd, dir.path()), want) << "template: " << c.tmpl << "\ncommand: " << cmd;
        }
    }
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(ShellPlaceholders, LineFeedsThatWouldEndAQuotedBodyAreRefused) {
    TempDir dir;
    const Value v{{"v", "x\nEOF\ntouch /tmp/never"}, {"n", "4"}};
    // No expansion runs in a quoted body: the value would be its text.
    for (const char* tmpl : {"cat <<'EOF'\n#{v}\nEOF", "cat <<'EOF'\na #{v}\nEOF", "cat <<-\\EOF\n\t#{v}\n\tEOF"})
        EXPECT_THROW(StringUtils::build_str_on_expr_by_dict(tmpl, v), ph::Refused) << tmpl;
    // Elsewhere the same value is one word: expanded, never read as text.
    EXPECT_EQ(run_bash(StringUtils::build_str_on_expr_by_dict("cat <<EOF\n#{v}\nEOF\necho a # #{v}", v), dir.path()),
              "x\nEOF\ntouch /tmp/never\na\n");
    EXPECT_EQ(run_bash(StringUtils::build_str_on_expr_by_dict("echo $((#{n} << 1)) #{n}", v), dir.path()), "8 4\n");
}

TEST(ShellPlaceholders, UnknownNamesStayAndNumbersAreText) {
    TempDir dir;
    Value vars{{"n", 42}, {"ip", "10.0.0.1"}};
    EXPECT_EQ(run_bash(StringUtils::build_str_on_expr_by_dict("echo #{n} #{ip}; echo #{nope} #{} #x", vars), dir.path()),
              "42 10.0.0.1\n\n");
    EXPECT_EQ(StringUtils::build_str_on_expr_by_dict("echo #{nope} #{} #x", vars), "echo #{nope} #{} #x");
}

// ---- SQL ------------------------------------------------------------------------------

TEST(SqlPlaceholders, ValuesAreBoundOrStrictWhereNothingCanBeBound) {
    std::map<std::string, std::string> env{{"v", "it's `x` 50%"}, {"n", "42"},  {"neg", "-3"},
                                           {"c", "a */ b"},       {"nl", "a\nb"}, {"name", "t_1"}};
    std::map<std::string, std::string> vars{{"from_time", "2025-01-02 03:04:05"}};
    struct Row {
        const char* tmpl;
        const char* sql;  // nullptr: refused
        std::vector<std::string> params;
        const char* why = "";
    };
    const Row rows[] = {
        {"select #{n}, #{v} from t where x like 'a%'", "select 42, %s from t where x like 'a%%'", {"it's `x` 50%"}},
        {"select #{n} from t where x like 'a%'", "select 42 from t where x like 'a%'", {}},
        {"select 5-#{neg}", "select 5- -3", {}},
        {"select 'it''s \\\\ \\d #{v}' from t", "select %s from t", {"it's \\ d it's `x` 50%"}},
        {"select 'plain #{nope}'", "select 'plain #{nope}'", {}},
        {"select ${from_time}, 'at ${from_time}', ${nope}", "select %s, %s, %s",
         {"2025-01-02 03:04:05", "at \"2025-01-02 03:04:05\"", "${nope}"}},
        // Back quotes, comments and hints: names and numbers only, as written.
        {"select 1 as `c #{name}` /* #{name} */ -- #{n}\n", "select 1 as `c t_1` /* t_1 */ -- 42\n", {}},
        {"select /*+ parallel(#{n}) */ 1 # ${nope}", "select /*+ parallel(42) */ 1 # ${nope}", {}},
        {"select 1 as `c #{v}`", nullptr, {}, "back-quoted"},
        {"select 1 /* #{c} */", nullptr, {}, "comment"},
        {"select 1 -- #{nl}\n", nullptr, {}, "comment"},
        {"select 1 # #{nl}\n", nullptr, {}, "comment"},
        {"select /*+ #{v} */ 1", nullptr, {}, "hint"},
        {"select 1 /* ${from_time} */", nullptr, {}, "comment"},
        // Executable and versioned comments: run or skipped by the server's version.
        {"select 1 /*!50000 , '#{v}', #{v}, #{n} */, '#{v}'", "select 1 /*!50000 , %s, %s, 42 */, %s",
         {"it's `x` 50%", "it's `x` 50%", "it's `x` 50%"}},
        {"select 1 /*M!100000 , `#{name}` */ /* #{n} */", "select 1 /*M!100000 , `t_1` */ /* 42 */", {}},
        {"select 1 /*!80000 , #{c} */", nullptr, {}, "executable comment"},
        {"select 1 /*M!999999 '#{c}' */", nullptr, {}, "executable comment"},
        {"select 1 /*!99999 ' */' */, #{v}", nullptr, {}, "whether the server runs it"},
        // Literals whose end depends on the server's mode, and glued positions.
        {"select 'x\\'', #{v}", nullptr, {}, "backslashes"},
        {"select 'x\\' #{v}", nullptr, {}, "does not close"},
        {"select q'[#{v}]'", nullptr, {}, "q'"},
        {"select 5--#{n}", nullptr, {}, "--"},
        {"select @#{v}", nullptr, {}, "@"},
        {"select x#{v}", nullptr, {}, "joined"},
    };
    for (const Row& r : rows) {
        try {
            auto s = ph::substitute_sql(r.tmpl, lookup(env), lookup(vars));
            EXPECT_TRUE(r.sql) << r.tmpl << "\n  accepted as: " << s.sql;
            if (r.sql) {
                EXPECT_EQ(s.sql, r.sql) << r.tmpl;
                EXPECT_EQ(s.params, r.params) << r.tmpl;
            }
        } catch (const ph::Refused& e) {
            EXPECT_FALSE(r.sql) << r.tmpl << "\n  refused: " << e.what();
            if (!r.sql) EXPECT_NE(e.why().find(r.why), std::string::npos) << r.tmpl << "\n  " << e.why();
        }
    }
}

TEST(SqlPlaceholders, StrictForms) {
    for (const char* ok : {"a", "t_1", "$x", "\xc3\xa9t\xc3\xa9", "ABC123"}) EXPECT_TRUE(ph::is_name_form(ok)) << ok;
    for (const char* bad : {"", "a b", "a-b", "a*/", "a'", "\xc2\x85", "\xc3", "\xed\xa0\x80", "a`"})
        EXPECT_FALSE(ph::is_name_form(bad)) << bad;
    for (const char* ok : {"1", "-1", "+1", "1.5", ".5", "1."}) EXPECT_TRUE(ph::is_plain_number(ok)) << ok;
    for (const char* bad : {"", "-", "1e5", "0x1", "1.2.3", "1 "}) EXPECT_FALSE(ph::is_plain_number(bad)) << bad;
    EXPECT_TRUE(ph::is_plain_integer("-12"));
    EXPECT_FALSE(ph::is_plain_integer("1.5"));
}

// ---- the generator pass ---------------------------------------------------------------

// Seeds and sizes: VXDIAG_PLACEHOLDER_SEED and VXDIAG_PLACEHOLDER_CASES widen
// the pass by hand; the fuzzing target runs the long one.
uint64_t env_number(const char* name, uint64_t def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

TEST(ShellPlaceholderGenerator, NoHostileValueRunsTheCanary) {
    TempDir dir;
    const std::string canary = dir.file("canary");
    auto values = vxtest::placeholder_cases::hostile_shell_values("touch " + canary);
    vxtest::placeholder_cases::SeededChoices choices(env_number("VXDIAG_PLACEHOLDER_SEED", 94));
    const size_t cases = env_number("VXDIAG_PLACEHOLDER_CASES", 400);
    size_t accepted = 0, refused = 0;
    for (size_t k = 0; k < cases; ++k) {
        std::string tmpl = vxtest::placeholder_cases::shell_template(choices);
        const std::string& value = values[choices.pick(values.size())];
        std::string cmd;
        try {
            cmd = StringUtils::build_str_on_expr_by_dict(tmpl, Value{{"v", value}});
        } catch (const ph::Refused&) {
            ++refused;
            continue;
        }
        ++accepted;
        run_bash(cmd, dir.path());
        ASSERT_FALSE(fs::exists(canary)) << "template:\n" << tmpl << "\nvalue: " << value << "\ncommand:\n" << cmd;
    }
    // Both sides of the line are exercised.
    EXPECT_GT(accepted, cases / 10);
    EXPECT_GT(refused, cases / 10);
}

}  // namespace placeholder_substitution_test
