/*
 * Checks shell_quote by its exact output and by its effect: each word is quoted, passed through
 * popen to /bin/sh with printf %s, and must come back byte for byte, so nothing in it was
 * expanded, split or globbed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/tool/shell_quote.hpp"

namespace shell_quote_test {

using namespace vxdiag;

namespace {
// Runs `printf %s <quoted>` through /bin/sh and returns what the shell saw.
std::string through_shell(const std::string& word) {
    std::string cmd = "printf %s " + shell_quote(word);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
}  // namespace

TEST(ShellQuote, PlainWordsStayAndOthersAreSingleQuoted) {
    EXPECT_EQ(shell_quote("/home/admin/log/vxserver.log"), "/home/admin/log/vxserver.log");
    EXPECT_EQ(shell_quote("a=b,c:d@e%f+g-h_i"), "a=b,c:d@e%f+g-h_i");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // A single quote cannot stand inside single quotes, so the word is closed, the quote is given
    // in double quotes, and the word reopens.
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
}

TEST(ShellQuote, HostileValuesReachTheShellLiterally) {
    for (std::string v : {"$(touch /tmp/x)", "`id`", "a;rm -rf /", "it's \"q\" \\ $HOME", "line1\nline2",
                          "*", "~root", "a|b&c>d<e", "--help", "'", "''\\'"}) {
        EXPECT_EQ(through_shell(v), v) << v;
    }
}

}  // namespace shell_quote_test
