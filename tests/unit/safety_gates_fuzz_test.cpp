// Generated inputs against the gates that decide what is safe, each checked
// by a property that does not restate the gate: the shell allow-list (a real
// bash runs an allowed line and only allowed programs start), the read-only
// SQL gate (a write word hidden in an executable comment never passes), URL
// safety (a hidden character or a look-alike letter anywhere makes the link
// unsafe) and the terminal-text filter (what comes out carries no control
// but its own colours, and passes unchanged a second time).
// A short seeded run is part of the suite; tests/fuzz/run_gate_fuzz.sh runs
// long ones (VXDIAG_FUZZ_CASES, VXDIAG_FUZZ_SEED).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/io/terminal_text.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/safety/unicode_security.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "temp_dir.hpp"

namespace safety_gates_fuzz_test {

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

size_t cases(size_t normal) {
    const char* v = std::getenv("VXDIAG_FUZZ_CASES");
    return v && *v ? std::strtoull(v, nullptr, 10) : normal;
}
unsigned seed() {
    const char* v = std::getenv("VXDIAG_FUZZ_SEED");
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 20261215u;
}

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
    return from[rng() % from.size()];
}

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

// A command line the allow-list passes runs, in a real bash, only programs of
// the list. The shell has no builtins (all disabled) and a PATH holding only
// stubs of the allowed programs, so every command it starts is either a stub
// (which logs its name) or a word it cannot find (logged by its
// not-found handler); a redirection would leave a file behind. No generated
// text holds a "/", so nothing outside the stubs' directory can start.
TEST(SafetyGatesFuzz, ShellAllowListRunsOnlyAllowedWords) {
    if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
    const std::vector<std::string> allowed = {"ls", "cat", "grep", "wc"};
    const std::optional<ShellAllowList> list = ShellAllowList{allowed};
    testing_util::TempDir root;
    const std::string bin = root.file("bin"), work = root.file("work"), log = root.file("log");
    fs::create_directories(bin);
    for (const auto& name : allowed) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\nprintf 'RAN %s\\n' \"${0##*/}\" >> \"$GATE_LOG\"\n";
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    std::string builtins = run("bash --norc --noprofile -c 'compgen -b'");
    std::string disable = "enable -n";
    std::istringstream names(builtins);
    for (std::string b; names >> b;) disable += " " + b;
    ASSERT_NE(disable, "enable -n");
    const std::string prelude =
        "command_not_found_handle() { /usr/bin/printf 'MISSING %s\\n' \"$1\" >> \"$GATE_LOG\"; }\n" + disable + "\n";

    const std::vector<std::string> words = {"ls", "cat", "grep", "wc", "rm", "sh", "eval", "exec", "echo", "env",
                                            "ls=1", "xargs", "command", "builtin", "source", ".", "LS"};
    const std::vector<std::string> args = {"-l", "a", "'x y'", "\"q\"", "x\\ y", "$X", "${X}", "$(rm)", "`rm`",
                                           "> out", ">> out", "< in", "2>&1", "*", "?", "~", "'a;rm'",
                                           "\"$(rm)\"", "\\;rm", "--", "#c rm", "<(rm)", "$'\\x72m'"};
    const std::vector<std::string> joins = {" && ", " || ", "; ", " | ", "\n", " & ", " |& ", " ;; ", " "};
    std::mt19937 rng(seed());
    const size_t n = cases(400);
    size_t ran = 0;
    for (size_t i = 0; i < n; ++i) {
        // Half of the lines use allowed words and plain arguments only, so
        // many pass the gate and reach the shell.
        bool benign = rng() % 2 == 0;
        std::string line;
        int commands = 1 + static_cast<int>(rng() % 3);
        for (int c = 0; c < commands; ++c) {
            if (c) line += benign ? pick(rng, std::vector<std::string>{" && ", " | ", "; ", " || "}) : pick(rng, joins);
            if (!benign && rng() % 8 == 0) line += pick(rng, std::vector<std::string>{"( ", "{ ", "! ", "if "});
            line += benign ? pick(rng, allowed) : pick(rng, words);
            int nargs = static_cast<int>(rng() % 3);
            for (int a = 0; a < nargs; ++a)
                line += " " + (benign ? pick(rng, std::vector<std::string>{"-l", "a", "'x y'", "\"q\"", "--"})
                                      : pick(rng, args));
        }
        ASSERT_EQ(line.find('/'), std::string::npos);
        if (!is_shell_command_allowed(line, list)) continue;
        ++ran;
        fs::remove_all(work);
        fs::create_directories(work);
        fs::remove(log);
        std::ofstream(log).close();
        std::string script = root.file("script");
        std::ofstream(script) << prelude << line << "\n";
        std::string cmd = "cd " + shell_quote(work) + " && env -i PATH=" + shell_quote(bin) +
                          " HOME=" + shell_quote(work) + " GATE_LOG=" + shell_quote(log) +
                          " /bin/bash --norc --noprofile " + shell_quote(script) + " </dev/null >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        std::ifstream in(log);
        for (std::string entry; std::getline(in, entry);)
            ASSERT_EQ(entry.rfind("RAN ", 0), 0u) << "allowed: " << line << "\nbut the shell tried " << entry;
        ASSERT_TRUE(fs::is_empty(work)) << "allowed: " << line << "\nbut it wrote into the directory";
    }
    EXPECT_GT(ran, n / 10) << "too few generated lines passed the gate to say anything";
}

// A write word hidden in a MariaDB executable comment (any version digits,
// any case, with or without spaces) never passes the read-only gate.
TEST(SafetyGatesFuzz, SqlGateSeesWritesInExecutableComments) {
    const std::vector<std::string> reads = {"SELECT 1", "SELECT a FROM t", "SELECT * FROM t WHERE x = 1",
                                            "WITH q AS (SELECT 1) SELECT * FROM q", "SELECT 1 UNION ALL SELECT 2"};
    const std::vector<std::string> hidden = {"INTO OUTFILE '/tmp/x'", "INTO DUMPFILE '/tmp/x'", "FOR UPDATE",
                                             "LOCK IN SHARE MODE"};
    std::mt19937 rng(seed());
    auto casing = [&](std::string s) {
        for (auto& ch : s)
            if (rng() % 2) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (size_t i = 0, n = cases(3000); i < n; ++i) {
        std::string words = casing(pick(rng, hidden));
        std::string marker = pick(rng, std::vector<std::string>{"/*!", "/*M!", "/*m!"});
        std::string version = rng() % 3 ? std::to_string(10000 + rng() % 100000) : "";
        std::string gap = pick(rng, std::vector<std::string>{"", " ", "\n", "  "});
        // The whole clause in the comment, or its first word outside it.
        std::string sql = casing(pick(rng, reads)) + " ";
        size_t space = words.find(' ');
        if (rng() % 2 || space == std::string::npos)
            sql += marker + version + gap + words + gap + "*/";
        else
            sql += words.substr(0, space) + " " + marker + version + gap + words.substr(space + 1) + gap + "*/";
        auto [ok, why] = validate_sql(sql);
        ASSERT_FALSE(ok) << sql;
    }
}

// The hidden characters and look-alike letters of the link check, written out
// here rather than asked of the code under test: a lost or added table entry
// shows. Besides the soft hyphen, joiners, marks and direction controls: the
// Arabic letter mark, the Mongolian vowel separator, the invisible operators
// U+2061-2064, the deprecated format controls U+206A-206F, the interlinear
// annotation controls U+FFF9-FFFB and the tag characters U+E0001 and
// U+E0020-E007F.
const std::vector<char32_t> kHidden = [] {
    std::vector<char32_t> v = {0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x180E, 0x200B, 0x200C, 0x200D,
                               0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061,
                               0x2062, 0x2063, 0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0x206A, 0x206B,
                               0x206C, 0x206D, 0x206E, 0x206F, 0xFEFF, 0xFFF9, 0xFFFA, 0xFFFB, 0xE0001};
    for (char32_t cp = 0xE0020; cp <= 0xE007F; ++cp) v.push_back(cp);
    return v;
}();
const std::vector<char32_t> kLookAlikes = {0x0430, 0x0435, 0x043E, 0x0440, 0x0441, 0x0443, 0x0445, 0x043D, 0x0456,
                                           0x0458, 0x043A, 0x0455, 0x03B1, 0x03B5, 0x03BF, 0x03C1, 0x03C7, 0x03BA,
                                           0x03BD, 0x03C4, 0x0570, 0x0578, 0x057D, 0xFF41, 0xFF45, 0xFF4F};

// Exactly the listed characters are hidden ones: each is found in a text,
// and no other code point is, the unassigned U+E0000 and U+E0002-E001F and
// the rest of the planes included (membership is the whole test).
TEST(SafetyGatesFuzz, HiddenCharactersAreExactlyTheListedOnes) {
    const std::set<char32_t> listed(kHidden.begin(), kHidden.end());
    std::vector<char32_t> others;
    for (char32_t cp = 0x80; cp < 0x30000; ++cp)
        if (!(cp >= 0xD800 && cp < 0xE000) && !listed.count(cp)) others.push_back(cp);
    for (char32_t cp = 0xE0000; cp <= 0xE007F; ++cp)
        if (!listed.count(cp)) others.push_back(cp);
    for (char32_t cp = 0xE0100; cp < 0x110000; cp += 0x101) others.push_back(cp);
    for (char32_t cp : kHidden) {
        auto issues = detect_dangerous_unicode("a" + utf8(cp) + "b");
        ASSERT_EQ(issues.size(), 1u) << std::hex << static_cast<uint32_t>(cp);
        EXPECT_EQ(issues[0].position, 1);
    }
    // Many per text: a miss names its code point.
    std::string text;
    for (char32_t cp : others) text += utf8(cp);
    for (const auto& issue : detect_dangerous_unicode(text)) ADD_FAILURE() << "flagged " << issue.codepoint;
}

// A hidden character anywhere in a link, or a look-alike letter in its host,
// makes the link unsafe.
TEST(SafetyGatesFuzz, UrlSafetyCatchesHiddenAndLookAlikeCharacters) {
    const std::vector<std::string> urls = {"https://example.com/", "http://docs.vexora.test/a/b?c=d#e",
                                           "https://user@host.example:8443/p", "https://abc.def.example/x%20y"};
    std::mt19937 rng(seed());
    for (size_t i = 0, n = cases(3000); i < n; ++i) {
        std::string url = pick(rng, urls);
        // Every listed character is used within the first cases.
        if (i % 2 == 0) {
            // A hidden character at any position after the scheme.
            size_t at = 8 + rng() % (url.size() - 8);
            std::string with = url.substr(0, at) + utf8(kHidden[(i / 2) % kHidden.size()]) + url.substr(at);
            ASSERT_FALSE(check_url_safety(with).safe) << with;
        } else {
            // One letter of the host's name swapped for a look-alike.
            size_t host = url.find("://") + 3;
            if (size_t at = url.find('@', host); at != std::string::npos) host = at + 1;
            size_t end = url.find_first_of(".:/", host);
            size_t at = host + rng() % (end - host);
            std::string with = url.substr(0, at) + utf8(kLookAlikes[(i / 2) % kLookAlikes.size()]) + url.substr(at + 1);
            ASSERT_FALSE(check_url_safety(with).safe) << with;
        }
    }
}

// What the terminal-text filter gives back holds no control byte but line
// feed and tab (no escape at all, colours included), no C1 control in
// any encoding, and passes the filter unchanged a second time.
TEST(SafetyGatesFuzz, TerminalTextLeavesNoControls) {
    const std::vector<std::string> pieces = {"\x1b", "[", "]", "0;", "31", "m", "2J", "H", "\x07", "\x1b\\",
                                             "\x9b", "\xc2\x9b", "\xc2\x85", "\x7f", "\r", "\b", "\n", "\t", "a",
                                             "é", "中", "\xe2\x80", "\xf0\x9f\x98\x80", "\xff", "\x80", std::string(1, '\0'), "52;c;",
                                             "1337;", "P", "\x1bP", "\x1b]8;;", "?1049h", ";"};
    std::mt19937 rng(seed());
    for (size_t i = 0, n = cases(20000); i < n; ++i) {
        std::string text;
        for (int k = static_cast<int>(rng() % 24); k > 0; --k) text += pick(rng, pieces);
        {
            std::string out = terminal_text(text);
            ASSERT_EQ(terminal_text(out), out) << testing::PrintToString(text);
            for (size_t p = 0; p < out.size(); ++p) {
                unsigned char c = static_cast<unsigned char>(out[p]);
                // No escape sequence of the text passes, colours included.
                ASSERT_NE(c, 0x1b) << testing::PrintToString(out);
                ASSERT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) << testing::PrintToString(out);
                // C1 as UTF-8 (C2 80..9F) or as a byte of its own.
                ASSERT_FALSE(c == 0xc2 && p + 1 < out.size() &&
                             static_cast<unsigned char>(out[p + 1]) >= 0x80 &&
                             static_cast<unsigned char>(out[p + 1]) <= 0x9f)
                    << testing::PrintToString(out);
                if (c >= 0x80 && c <= 0x9f) {
                    // Allowed only as a continuation byte of a multi-byte character.
                    size_t lead = p;
                    while (lead > 0 && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80 && p - lead < 3) --lead;
                    unsigned char l = static_cast<unsigned char>(out[lead]);
                    ASSERT_TRUE(lead < p && l >= 0xC2 && l <= 0xF4) << testing::PrintToString(out);
                }
            }
        }
    }
}

}  // namespace safety_gates_fuzz_test
