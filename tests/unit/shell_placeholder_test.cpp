// Task variables filled into shell command lines stay literal text wherever
// the placeholder stands: run through bash, each command prints the value
// exactly, and no value runs anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

TEST(ShellPlaceholders, UnknownNamesAndNonTextValuesStay) {
    Value vars{{"n", 42}, {"ip", "10.0.0.1"}};
    EXPECT_EQ(StringUtils::build_str_on_expr_by_dict("echo #{n} #{ip} #{nope} #{} #x", vars),
              "echo 42 10.0.0.1 #{nope} #{} #x");
}

}  // namespace shell_placeholder_test
