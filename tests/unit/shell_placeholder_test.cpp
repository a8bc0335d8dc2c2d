// Task variables filled into shell command lines stay literal text wherever
// the placeholder stands: run through bash, each command prints the value
// exactly, and no value runs anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/errors.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "temp_dir.hpp"

namespace shell_placeholder_test {

using namespace vxdiag;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

std::string run_bash(const std::string& cmd) {
    std::string line = "bash -c " + shell_quote(cmd) + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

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
            EXPECT_EQ(run_bash(cmd), "|" + expected + "|") << "template: " << templates[t] << "\ncommand: " << cmd;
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
            EXPECT_EQ(run_bash(cmd), want) << "template: " << c.tmpl << "\ncommand: " << cmd;
        }
    }
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(ShellPlaceholders, LineFeedsThatWouldEndABodyOrACommentAreRefused) {
    const Value v{{"v", "x\nEOF\ntouch /tmp/never"}, {"n", "4"}};
    for (const char* tmpl : {"cat <<EOF\n#{v}\nEOF", "cat <<'EOF'\na #{v}\nEOF", "cat <<-EOF\n\t#{v}\n\tEOF",
                             "echo a # #{v}", "echo a #{nope} #{v}", "echo \"$(true # #{v}\n)\""})
        EXPECT_THROW(StringUtils::build_str_on_expr_by_dict(tmpl, v), VXDIAGInvalidArgs) << tmpl;
    // The same value is one word where quoting can hold it.
    EXPECT_EQ(StringUtils::build_str_on_expr_by_dict("echo #{v} $'#{v}'", v),
              "echo 'x\nEOF\ntouch /tmp/never' $'x\nEOF\ntouch /tmp/never'");
    // Inside $((...)) a number stays a number ("<<" there is a shift, not a here-document).
    EXPECT_EQ(run_bash(StringUtils::build_str_on_expr_by_dict("echo $((#{n} << 1)) #{n}", v)), "8 4\n");
}

TEST(ShellPlaceholders, UnknownNamesAndNonTextValuesStay) {
    Value vars{{"n", 42}, {"ip", "10.0.0.1"}};
    EXPECT_EQ(StringUtils::build_str_on_expr_by_dict("echo #{n} #{ip} #{nope} #{} #x", vars),
              "echo 42 10.0.0.1 #{nope} #{} #x");
}

}  // namespace shell_placeholder_test
