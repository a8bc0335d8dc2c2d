/*
 * Runs a separate driver program as a child process for each case, giving it its own HOME and its
 * own ZORVANE_CLI_DEBUG and ZORVANE_CLI_DEBUG_FILE settings, then reads the log file and the
 * child's stdout and stderr. The cases check several behaviours: logging stays off unless it is
 * switched on, runs append private lines of one fixed shape, and each unusable target gives a
 * warning and leaves files untouched. They also check that concurrent writers never interleave
 * within a line. Secret masking and the in-process log sink are called directly, without the
 * driver.
 */
#include "handler/agent/session/debug_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/ssh_client/shell_process.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

// The process environment, copied into each child's so that only the variables set in drive
// differ.
extern char** environ;

namespace agent_debug_log_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the driver with the debug variables given (nullopt: unset).
ProcessResult drive(const TempDir& home, const std::optional<std::string>& debug, const std::optional<std::string>& file,
                    const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Drops the inherited HOME and every variable starting with ZORVANE_CLI_DEBUG, the _FILE
        // one included, so a variable left unset here is really unset in the child; rfind(x, 0) ==
        // 0 is a prefix test.
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("ZORVANE_CLI_DEBUG", 0) == 0) continue;
        env.push_back(kv);
    }
    env.push_back("HOME=" + home.path());
    if (debug) env.push_back("ZORVANE_CLI_DEBUG=" + *debug);
    if (file) env.push_back("ZORVANE_CLI_DEBUG_FILE=" + *file);
    std::vector<std::string> argv{VXDIAG_AGENT_DEBUG_LOG_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, 120.0);
}

// Splits on newlines; a final newline adds no empty last entry, so the count equals the number of
// lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(AgentDebugLog, SwitchedOffWhenUnsetOrEmpty) {
    TempDir home;
    std::string file = home.file("debug.log");
    // Unset and empty are both off: the run succeeds, prints nothing on stderr and never creates
    // the file.
    for (const auto& debug : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ProcessResult r = drive(home, debug, file, {"2", "1", "5"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST(AgentDebugLog, AppendsPrivateLinesAcrossRuns) {
    TempDir home;
    std::string file = home.file("debug.log");
    // Two runs into one file, switched on with 1 and with yes, each writing two lines.
    ProcessResult first = drive(home, "1", file, {"1", "1", "2", "first"});
    ProcessResult second = drive(home, "yes", file, {"1", "1", "2", "second"});
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(second.exit_status, 0);
    auto lines = lines_of(TempDir::read(file));
    ASSERT_EQ(lines.size(), 4u);
    // A timestamp with comma-separated milliseconds, the logger name, the message, then the
    // driver's t and n fields.
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} zorvane_cli\.component0 (first|second) t0 n\d)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
    EXPECT_NE(lines[1].find("first t0 n1"), std::string::npos);
    EXPECT_NE(lines[2].find("second t0 n0"), std::string::npos) << "the second run appends after the first";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared, masking off the file-type bits; the log must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AgentDebugLog, MissingDirectoryWarnsOncePerComponent) {
    TempDir home;
    std::string file = home.file("missing/dir/debug.log");
    // The parent directories do not exist and are not created; the run still finishes and prints
    // done.
    ProcessResult r = drive(home, "1", file, {"3", "3", "4"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "done\n");
    auto warnings = lines_of(r.err);
    ASSERT_EQ(warnings.size(), 3u) << r.err;
    for (const auto& w : warnings)
        EXPECT_EQ(w, "Warning: could not open debug log file " + file + ": No such file or directory");
}

TEST(AgentDebugLog, RefusesLinksAndOtherFiles) {
    TempDir home;
    std::string target = home.write("target.txt", "keep me\n");
    std::string link = home.file("debug.log");
    // The log path is a symlink to a file with known content, which must stay unchanged after the
    // warning.
    fs::create_symlink(target, link);
    ProcessResult r = drive(home, "1", link, {"1", "1", "3"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Warning: could not open debug log file " + link + ": "), std::string::npos) << r.err;
    EXPECT_EQ(TempDir::read(target), "keep me\n");

    // A directory and a FIFO given as the log path must each produce the same warning.
    ProcessResult dir = drive(home, "1", home.path(), {"1", "1", "1"});
    EXPECT_NE(dir.err.find("Warning: could not open debug log file " + home.path()), std::string::npos) << dir.err;
    ::mkfifo(home.file("fifo").c_str(), 0600);
    ProcessResult fifo = drive(home, "1", home.file("fifo"), {"1", "1", "1"});
    EXPECT_NE(fifo.err.find("Warning: could not open debug log file " + home.file("fifo") + ": "), std::string::npos)
        << fifo.err;
}

TEST(AgentDebugLog, ConcurrentLinesNeverTear) {
    TempDir home;
    std::string file = home.file("debug.log");
    // The 80000 expected lines are 8 × 10000, the second and third arguments; every line must
    // match the whole shape with all 200 x's, so a line broken by another writer is counted as
    // bad.
    ProcessResult r = drive(home, "1", file, {"4", "8", "10000", std::string(200, 'x')});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto lines = lines_of(TempDir::read(file));
    ASSERT_EQ(lines.size(), 80000u);
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} zorvane_cli\.component\d x{200} t\d n\d+)");
    size_t bad = 0;
    for (const auto& l : lines)
        if (!std::regex_match(l, shape)) ++bad;
    EXPECT_EQ(bad, 0u);
}

TEST(AgentDebugLog, SecretsAreMasked) {
    EnvGuard env({"MY_SERVICE_API_KEY"});
    EnvGuard::set("MY_SERVICE_API_KEY", "sk-very-secret-value");
    // A secret after the bearer or basic scheme word, or after the api_key, api-key and apiKey
    // keys, becomes *** while the word, quotes and separators stay; the value of the variable set
    // above is masked wherever it appears, but names such as api_keys_total and OPENAI_API_KEY are
    // left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
        {R"({"authorization": "Basic dXNlcjpwdw==", "x": 1})", R"({"authorization": "Basic ***", "x": 1})"},
        {"api_key=sk-123&model=x", "api_key=***&model=x"},
        {R"("api-key": "k1")", R"("api-key": "***")"},
        {"headers {'apiKey': 'zz'}", "headers {'apiKey': '***'}"},
        {"sending bearer tok123 now", "sending bearer *** now"},
        {"key sk-very-secret-value used", "key *** used"},
        {"api_keys_total 3", "api_keys_total 3"},
        {"nothing to hide", "nothing to hide"},
        {"Both OPENAI_API_KEY and X are set", "Both OPENAI_API_KEY and X are set"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(mask_log_secrets(in), want) << in;
}

TEST(AgentDebugLog, InfoLinesReachTheSink) {
    std::vector<std::string> got;
    // The sink gets the level, component name and message; the lambda holds got by reference, so
    // the previous sink is restored before any assertion can end the test early.
    auto previous = set_agent_log_sink([&](int level, std::string_view c, std::string_view m) {
        got.push_back(std::to_string(level) + " " + std::string(c) + " " + std::string(m));
    });
    AgentLogger& log = agent_logger("agent.test_sink");
    log.debug("not shown");
    log.warning("Authorization: Bearer abc");
    set_agent_log_sink(previous);
    // Only the warning arrives, as level 30 and masked; the debug line never reaches the sink.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "30 agent.test_sink Authorization: Bearer ***");
    // agent_logger hands back the same logger object for the same name.
    EXPECT_EQ(&agent_logger("agent.test_sink"), &log);
}

}  // namespace agent_debug_log_test
