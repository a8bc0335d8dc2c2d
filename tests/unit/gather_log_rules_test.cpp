// The selection rules of log gathering (rotation stamps, windows, newest
// counts, the migration service's six date forms) and the option checks of
// the component log gatherer. No host is contacted.
#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include <filesystem>

#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/gather/gather_pack_dir.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/base_gather_log_on_node.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "handler/gather/gather_log/wqm_gather_log_on_node.hpp"
#include "temp_dir.hpp"

namespace gather_log_rules_test {

using namespace vxdiag;
namespace fs = std::filesystem;
namespace rules = gather_log_rules;

namespace {

std::vector<LogFileName> in_dir(const std::vector<std::string>& names, const std::string& dir = "/l") {
    std::vector<LogFileName> out;
    for (auto& n : names) out.push_back({n, dir});
    return out;
}

std::vector<std::string> names_of(const std::vector<LogFileName>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f.name);
    return out;
}

HandlerContext quiet_context() {
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    return ctx;
}

int64_t at(const char* text) { return TimeUtils::datetime_to_timestamp(text); }

}  // namespace

// ---- server and proxy nodes -------------------------------------------------

TEST(GatherLogRules, RotationStamp) {
    struct Case {
        const char* name;
        const char* time;  // "" = no stamp
        int ms;
    } cases[] = {
        {"vxserver.log.20250108120000000", "2025-01-08 12:00:00", 0},
        {"vxserver.log.20250108120000000.zst", "2025-01-08 12:00:00", 0},
        {"vxserver.log.20250108123000500", "2025-01-08 12:30:00", 500},
        {"vxserver.log.20251308120000000", "", 0},   // month 13
        {"vxserver.log.20250230120000000", "", 0},   // 30 February
        {"vxserver.log.2025010812000000", "", 0},    // 16 digits
        {"vxserver.log.202501081200000000", "", 0},  // 18 digits
        {"vxserver.log.20250108120000000x", "", 0},  // not followed by "." or the end
        {"vxserver.log", "", 0},
    };
    for (const auto& c : cases) {
        auto ts = rules::parse_timestamp_from_filename(c.name);
        if (!*c.time) {
            EXPECT_FALSE(ts.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(ts.has_value()) << c.name;
        EXPECT_EQ(ts->first, c.time) << c.name;
        EXPECT_EQ(ts->second, c.ms) << c.name;
    }
}

TEST(GatherLogRules, WindowIncludesBothEndsAndLiveFiles) {
    const std::string from = "2025-01-08 11:00:00", to = "2025-01-08 12:30:00";
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"vxserver.log.20250108120000000", true},
        {"vxserver.log.20250108110000000", true},   // exactly the start
        {"vxserver.log.20250108105959999", false},  // just before it
        {"vxserver.log.20250108123000000", true},   // exactly the end
        {"vxserver.log.20250108123000001", false},  // a millisecond after it
        {"vxserver.log.20250108123001000", false},
        {"vxserver.log", true},  // still being written
        {"vxserver.log.wf", true},
        {"vxserver.log.20251308120000000", false},  // no valid stamp and no live ending
        {"vxserver.log.20251308120000000.log", true},
        {"vxserver.log.20250108120000000.zst", true},
        {"vxserver.log.20250108130000000.zst", false},
        {"vxserver.log.bak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::is_file_in_time_range(c.name, from, to), c.kept) << c.name;
    auto kept = rules::filter_by_time(in_dir({"b.log", "vxserver.log.20250108120000000", "vxserver.log.bak"}), from, to);
    EXPECT_EQ(names_of(kept), (std::vector<std::string>{"b.log", "vxserver.log.20250108120000000"}));
}

TEST(GatherLogRules, LogTypeAndRecentCount) {
    EXPECT_EQ(rules::get_log_type("vxserver.log.20250108120000000"), "vxserver.log");
    EXPECT_EQ(rules::get_log_type("vxserver.log.20250108120000000.zst"), "vxserver.log.20250108120000000.zst");
    EXPECT_EQ(rules::get_log_type("vxserver.log"), "vxserver.log");

    auto listed = in_dir({"vxserver.log", "vxserver.log.20250108100000000", "vxserver.log.20250108120000000",
                          "vxserver.log.20250108110000000", "election.log", "election.log.20250108090000000"});
    struct Case {
        int count;
        std::vector<std::string> kept;
    } cases[] = {
        {1, {"vxserver.log", "election.log"}},
        {2, {"vxserver.log", "vxserver.log.20250108120000000", "election.log", "election.log.20250108090000000"}},
        {3,
         {"vxserver.log", "vxserver.log.20250108120000000", "vxserver.log.20250108110000000", "election.log",
          "election.log.20250108090000000"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_of(rules::filter_by_recent_count(listed, c.count, false)), c.kept) << c.count;

    // Compressed rotations are each a type of their own.
    auto zst = in_dir({"vxserver.log.20250108100000000.zst", "vxserver.log.20250108110000000.zst",
                       "vxserver.log.20250108120000000.zst"});
    EXPECT_EQ(rules::filter_by_recent_count(zst, 1, false).size(), 3u);

    // Server nodes group by directory as well.
    auto two_dirs = in_dir({"vxserver.log", "vxserver.log.20250108120000000"}, "/a");
    auto more = in_dir({"vxserver.log.20250108110000000"}, "/b");
    two_dirs.insert(two_dirs.end(), more.begin(), more.end());
    EXPECT_EQ(rules::filter_by_recent_count(two_dirs, 1, true),
              (std::vector<LogFileName>{{"vxserver.log", "/a"}, {"vxserver.log.20250108110000000", "/b"}}));
    EXPECT_EQ(rules::filter_by_recent_count(two_dirs, 1, false), (std::vector<LogFileName>{{"vxserver.log", "/a"}}));
}

TEST(GatherLogRules, ServerSearchPathsAndFindPattern) {
    HandlerContext ctx = quiet_context();
    Value scope = Value::object();
    for (const char* s : {"vxserver", "rootservice", "election", "alert"}) scope[s] = Value::object();
    VxserverGatherLogOnNode all(ctx, Value{{"ip", "10.0.0.1"}, {"home_path", "/h"}}, Value{{"scope", scope}});
    auto paths = all.get_search_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].first, "/h/log");
    EXPECT_EQ(paths[0].second, (std::vector<std::string>{"*vxserver*", "*rootservice*", "*election*"}));
    EXPECT_EQ(paths[1].first, "/h/log/alert");
    EXPECT_EQ(paths[1].second, (std::vector<std::string>{"*alert*"}));
    // Patterns reach find as single words.
    EXPECT_EQ(BaseGatherLogOnNode::build_find_pattern({"*a*", "it's"}), "\\( -name '*a*' -o -name 'it'\"'\"'s' \\)");
}

// The listing is NUL-separated: markers are "#<index>" records, names "./<name>"
// records, so no name is read as a marker and every index is checked.
TEST(GatherLogRules, ListingRecordsAndCheckedIndexes) {
    BaseGatherLogOnNode::SearchPaths paths = {{"/h/log", {"*vxserver*"}}, {"/h/log/alert", {"*alert*"}}};
    using namespace std::string_literals;
    struct Case {
        std::string out;
        std::vector<LogFileName> want;
    } cases[] = {
        {"#0\0./b.log\0./a.log\0#1\0./alert.log\0"s, {{"a.log", "/h/log"}, {"b.log", "/h/log"}, {"alert.log", "/h/log/alert"}}},
        // Marker-like names stay names; a name with line breaks is one name.
        {"#0\0./#1\0./@@vxdiag_dir 99999 x\0./v.log\n#1\n.x\0"s,
         {{"#1", "/h/log"}, {"@@vxdiag_dir 99999 x", "/h/log"}, {"v.log\n#1\n.x", "/h/log"}}},
        // Indexes past the list, negative or not numbers select nothing.
        {"#2\0./x\0#99999999999\0./y\0#-1\0./z\0#1a\0./w\0"s, {}},
        // Names before any marker, with a slash, or "." and ".." are dropped.
        {"./early\0#0\0./a/b\0./.\0./..\0./\0"s, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(BaseGatherLogOnNode::parse_listing(c.out, paths), c.want) << c.out;
    // Each directory is entered as one word and only regular files are listed.
    std::string cmd = BaseGatherLogOnNode::listing_command({{"/h/it's log", {"*a*"}}, {"-d", {"*b*"}}});
    EXPECT_NE(cmd.find("if cd '/h/it'\"'\"'s log' 2>/dev/null; then printf '#%s\\0' 0 && find . -mindepth 1 -maxdepth 1 "
                       "-type f"),
              std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find("if cd ./-d "), std::string::npos) << cmd;
}

// The copy text groups names by directory and is split so that no command
// passes the budget, also once quoted again; nothing is lost or repeated.
TEST(GatherLogRules, CopyCommandsStayWithinTheBudget) {
    std::vector<LogFileName> logs;
    for (int i = 0; i < 300; ++i) logs.push_back({"vx'server_" + std::to_string(i) + ".log", i < 150 ? "" : "/a"});
    logs.push_back({"old.log.gz", "/a"});
    for (std::vector<std::string> grep : {std::vector<std::string>{}, std::vector<std::string>{"ERR", "-v"}}) {
        auto one = BaseGatherLogOnNode::copy_commands(logs, "/h/log", "/tmp/w/arch", grep);
        EXPECT_EQ(one.size(), 1u);
        auto many = BaseGatherLogOnNode::copy_commands(logs, "/h/log", "/tmp/w/arch", grep, 2000);
        EXPECT_GT(many.size(), 5u);
        size_t names = 0;
        for (const auto& c : many) {
            EXPECT_LE(shell_quote(c).size(), 2000u + 40) << c;  // at most one group frame over
            for (int i = 0; i < 300; ++i) names += c.find(shell_quote("vx'server_" + std::to_string(i) + ".log") + " ") != std::string::npos ||
                                                  c.find(shell_quote("vx'server_" + std::to_string(i) + ".log") + ";") != std::string::npos;
        }
        EXPECT_EQ(names, 300u);
        // Compressed files are copied whole, the others go through the chain.
        EXPECT_NE(many.back().find(" old.log.gz /tmp/w/arch/ 2>/dev/null || for f in"), std::string::npos) << many.back();
        EXPECT_NE(many.back().find(" old.log.gz; do __vx_e=$(cp -a -- \"$f\" /tmp/w/arch/ 2>&1) || { rm -f -- "
                                   "/tmp/w/arch/\"$f\"; printf '%s\\0%s\\0' \"$f\" \"$__vx_e\"; }; done; } )"),
                  std::string::npos)
            << many.back();
        if (!grep.empty())
            EXPECT_NE(many.front().find("do __vx_e=$({ LC_ALL=C grep -a -e ERR -- \"$f\" | LC_ALL=C grep -a -e -v > "
                                        "/tmp/w/arch/\"$f\"; } 2>&1) || [ $? -eq 1 ] || { rm -f -- /tmp/w/arch/\"$f\"; "),
                      std::string::npos) << many.front();
    }
}

// The copy commands run by a real shell: a file that cannot be copied (here
// one that is gone) is left out of the archive directory and reported with
// the node's words, whole and filtered alike; a file without a matching line
// is no failure.
TEST(GatherLogRules, FilesLeftOutAreReportedByNameWithTheReason) {
    vxdiag::testing_util::TempDir d;
    d.write("log/a.log", "ERR one\nok\n");
    d.write("log/it's b.log", "nothing\n");
    std::vector<LogFileName> logs = {{"a.log", ""}, {"gone.log", ""}, {"it's b.log", ""}};
    for (std::vector<std::string> grep : {std::vector<std::string>{}, std::vector<std::string>{"ERR"}}) {
        SCOPED_TRACE(grep.size());
        fs::remove_all(d.file("arch"));
        fs::create_directories(d.file("arch"));
        auto cmds = BaseGatherLogOnNode::copy_commands(logs, d.file("log"), d.file("arch"), grep);
        ASSERT_EQ(cmds.size(), 1u);
        std::string out;
        FILE* p = ::popen(("/bin/sh -c " + shell_quote(cmds[0]) + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ASSERT_EQ(::pclose(p), 0);
        auto left_out = BaseGatherLogOnNode::parse_not_copied(out);
        ASSERT_EQ(left_out.size(), 1u) << out;
        EXPECT_EQ(left_out[0].first, "gone.log");
        EXPECT_NE(left_out[0].second.find("No such file or directory"), std::string::npos) << left_out[0].second;
        EXPECT_TRUE(fs::exists(d.file("arch/a.log")));
        EXPECT_TRUE(fs::exists(d.file("arch/it's b.log")));
        EXPECT_FALSE(fs::exists(d.file("arch/gone.log")));
    }
    // Records are pairs of NUL-terminated fields; a record cut short is dropped.
    using namespace std::string_literals;
    EXPECT_EQ(BaseGatherLogOnNode::parse_not_copied("a\0why\nmore\0b\0\0c\0cut"s),
              (std::vector<std::pair<std::string, std::string>>{{"a", "why\nmore"}, {"b", ""}}));
    EXPECT_TRUE(BaseGatherLogOnNode::parse_not_copied("").empty());
}

// A node's row keeps the reason whatever the length of the paths or the
// echoed script before it: a reason that the row's cut (or its first line)
// would drop leads the row instead. Generated: the system's reasons and the
// SSH library's for a lost session, in the message forms of a local failure,
// a download, tar, a host command (its script echoed as commands are), a
// login and the local kind, with paths 10x apart in length.
TEST(GatherLogRules, RowsKeepTheSystemReasonAheadOfLongPaths) {
    const std::vector<std::string> reasons = {"No space left on device", "Permission denied", "File too large",
                                              "Input/output error", "Socket error: disconnected",
                                              "Socket error: Connection reset by peer"};
    for (const std::string& reason : reasons)
        for (size_t len : {10u, 100u, 1000u}) {
            const std::string path = "/" + std::string(len, 'p') + "/x.tar.gz";
            const std::string script =
                shown_command("( ( cd '" + path + "' && { cp -a -- 'vxserver.log' /tmp/w/ 2>/dev/null || for f in "
                              "'vxserver.log'; do :; done; } ); true )\n[ -e " + path + " ] || wc -c < " + path);
            for (const std::string& text :
                 {"cannot write " + path + ".part: " + reason,
                  "download of " + path + " from node remote_1 failed: cannot write " + path + ".part: " + reason,
                  "tar -czf " + path + " failed\n" + path + ": " + reason,
                  "Execute Shell command on server 127.0.0.2 failed, command=[" + script + "], exception:" + reason,
                  "init ssh client error: ssh 10.0." + std::string(len, '1') + " port 22 failed, exception:" + reason,
                  "[localhost] Execute Shell command failed, command=[" + script + "]  Exception = [" + reason + "]",
                  "download of " + path + " from node remote_1 failed: the SSH connection was closed: " + reason}) {
                SCOPED_TRACE(text.substr(0, 60));
                std::string row = GatherPackDir::row_text(text);
                EXPECT_LE(row.size(), 240u + 4);
                if (text.size() <= 240 && text.find('\n') == std::string::npos) EXPECT_EQ(row, text);
                else EXPECT_EQ(row.find(reason + ": "), 0u) << row;
            }
        }
    // The words of an echoed script are no reason: the one after it leads.
    const std::string script_words = "Execute Shell command on server h failed, command=[grep -e 'x, exception:y' ";
    EXPECT_EQ(GatherPackDir::row_text(script_words + std::string(300, 'a') + "], exception:Socket error: disconnected"),
              "Socket error: disconnected: " + script_words + std::string(240 - 28 - script_words.size(), 'a') + " ...");
    // A library reason longer than half the row is cut itself.
    std::string long_reason = GatherPackDir::row_text("ssh h port 1 failed, exception:" + std::string(1000, 'r'));
    EXPECT_EQ(long_reason.rfind(std::string(120, 'r') + " ...: ssh h port 1 failed, exception:", 0), 0u) << long_reason;
    // Nothing to bring forward: the plain cut, never inside a character.
    EXPECT_EQ(GatherPackDir::row_text(std::string(300, 'a')), std::string(240, 'a') + " ...");
    EXPECT_EQ(GatherPackDir::row_text(std::string(239, 'a') + "\xe4\xb8\xad" + std::string(10, 'b')),
              std::string(239, 'a') + " ...");
    // A reason the cut keeps stays where it is.
    std::string kept = "cannot read /x: Permission denied; " + std::string(300, 'z');
    EXPECT_EQ(GatherPackDir::row_text(kept), kept.substr(0, 240) + " ...");
}

// ---- migration-service nodes ------------------------------------------------

TEST(WqmLogRules, SixDateForms) {
    struct Case {
        const char* name;
        const char* time;  // "" = no time
        bool gz;
    } cases[] = {
        {"wqm-web.log.2026-01-06.gz", "2026-01-06 00:00:00", true},           // compressed daily
        {"libvxcdc.log.20250108120000123", "2025-01-08 12:00:00", false},     // 17 digits
        {"libvxcdc.log.20250108120000123.gz", "2025-01-08 12:00:00", true},   // 17 digits, compressed
        {"wqm-web.log.2026-01-07", "2026-01-07 00:00:00", false},             // daily
        {"cm-web.log.2026-01-07_10", "2026-01-07 10:00:00", false},           // hourly
        {"20260108.cm-api.log", "2026-01-08 00:00:00", false},                // date prefix
        {"docker_init.log.2026-01-04.10:42:11", "2026-01-04 10:42:11", false}, // date and time
        {"cm-web.log.2026-01-06_17.gz", "", true},                            // no form
        {"wqm-web.log", "", false},
        {"wqm-web.log.2026-13-07", "", false},                     // invalid month: no other form fits
        {"store.log.20251308120000000.2026-01-07", "2026-01-07 00:00:00", false},  // invalid stamp, then daily
        {"cm-web.log.2026-01-07_25", "", false},                   // hour 25
        {"20261301.cm-api.log", "", false},
        {"x.log.2026-01-04.25:00:00", "", false},
        {"wqm-web.log.2026-1-07", "", false},
    };
    for (const auto& c : cases) {
        auto s = wqm_log_rules::parse_wqm_log_timestamp(c.name);
        EXPECT_EQ(s.gz, c.gz) << c.name;
        if (!*c.time) {
            EXPECT_FALSE(s.time.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(s.time.has_value()) << c.name;
        EXPECT_EQ(TimeUtils::format_datetime(*s.time), c.time) << c.name;
    }
}

TEST(WqmLogRules, LogType) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"wqm-web.log", "wqm-web.log"},
        {"wqm-web.log.2026-01-07", "wqm-web.log"},
        {"wqm-web.log.2026-01-06.gz", "wqm-web.log"},
        {"libvxcdc.log.20250108120000000", "libvxcdc.log"},
        {"libvxcdc.log.20250108120000000.gz", "libvxcdc.log"},
        {"cm-web.log.2026-01-06_17.gz", "cm-web.log"},
        {"docker_init.log.2026-01-04.10:42:11", "docker_init.log"},
        {"20260108.cm-api.log", "cm-api.log"},
        {"supervisord.log.1", "supervisord.log.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(wqm_log_rules::get_log_type(c.name), c.type) << c.name;
}

TEST(WqmLogRules, WindowByCalendarDay) {
    const std::string from = "2026-01-07 23:00:00", to = "2026-01-08 01:00:00";
    const int64_t now = at("2026-01-08 00:30:00");
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"wqm-web.log.2026-01-07", true},
        {"20260108.cm-api.log", true},
        {"cm-web.log.2026-01-07_10", true},  // by its day, not its hour
        {"wqm-web.log.2026-01-07.gz", true},
        {"wqm-web.log.2026-01-06", false},
        {"wqm-web.log.2026-01-09", false},
        {"libvxcdc.log.20260107080000000", true},  // 08:00 on the start day
        {"docker_init.log.2026-01-04.10:42:11", false},
        {"wqm-web.log", true},                       // being written
        {"cm-web.log.2026-01-06_17.gz", false},      // undated, not today's
        {"cm-web.log.2026-01-08_00.gz", true},       // undated, carries today's date
        {"store.log.20261308120000000.gz", false},   // no valid date, compressed
    };
    for (const auto& c : cases) {
        auto kept = wqm_log_rules::filter_by_time(in_dir({c.name}), from, to, now);
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
    }
    // An undated compressed file is judged by today, whatever the window.
    auto kept = wqm_log_rules::filter_by_time(in_dir({"cm-web.log.2026-01-06_17.gz"}), "2025-01-01 00:00:00",
                                              "2025-01-02 00:00:00", at("2026-01-06 09:00:00"));
    EXPECT_EQ(kept.size(), 1u);
}

TEST(WqmLogRules, RecentCount) {
    struct Case {
        std::vector<std::string> listed;
        int count;
        std::vector<std::string> kept;
    } cases[] = {
        {{"wqm-web.log", "wqm-web.log.2026-01-06.gz", "wqm-web.log.2026-01-07"},
         2,
         {"wqm-web.log", "wqm-web.log.2026-01-07"}},
        {{"libvxcdc.log", "libvxcdc.log.20250108120000000", "libvxcdc.log.20250108130000000"}, 1, {"libvxcdc.log"}},
        {{"libvxcdc.log", "libvxcdc.log.20250108120000000", "libvxcdc.log.20250108130000000"},
         2,
         {"libvxcdc.log", "libvxcdc.log.20250108130000000"}},
        // Undated compressed files come before dated ones.
        {{"cm-web.log.2026-01-07_10", "cm-web.log.2026-01-06_17.gz", "cm-web.log"},
         2,
         {"cm-web.log", "cm-web.log.2026-01-06_17.gz"}},
        // Every current file stays, even beyond the count.
        {{"a.log", "a.log.2026-01-07"}, 1, {"a.log"}},
        // Groups in order of first appearance.
        {{"b.log.2026-01-05", "a.log.2026-01-06", "b.log.2026-01-07", "a.log.2026-01-07"},
         1,
         {"b.log.2026-01-07", "a.log.2026-01-07"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_of(wqm_log_rules::filter_by_recent_count(in_dir(c.listed), c.count)), c.kept) << c.count;
    // Same type in two directories: two groups.
    auto files = in_dir({"gc.log.2026-01-06"}, "/a");
    files.push_back({"gc.log.2026-01-07", "/b"});
    EXPECT_EQ(wqm_log_rules::filter_by_recent_count(files, 1).size(), 2u);
}

TEST(WqmLogRules, StoreNumberFromComponentId) {
    struct Case {
        const char* id;
        const char* store;
    } cases[] = {{"10.0.0.1-123", "123"}, {"cdc_10.0.0.1-7_x", "7"}, {"10.0.0-123", ""},
                 {"10.0.0.1.2-5", "5"},  // the first place that fits starts at "0"
                 {"10.0.0.1", ""},       {"", ""},
                 {"a-1 10.0.0.1-42", "42"}};
    for (const auto& c : cases) EXPECT_EQ(wqm_log_rules::extract_vxcdc_id(c.id), c.store) << c.id;
}

TEST(WqmGatherLogOnNode, SearchPathsAndStoreDirectory) {
    HandlerContext ctx = quiet_context();
    auto scopes = [](std::initializer_list<const char*> names) {
        Value s = Value::object();
        for (auto* n : names) s[n] = Value::object();
        return s;
    };
    Value node{{"ip", "10.0.0.1"}, {"log_path", "/l"}, {"store_path", "/s"}};
    WqmGatherLogOnNode all(ctx, node,
                           Value{{"scope", scopes({"console", "tovik", "web", "gc", "cdc", "store"})},
                                 {"wqm_component_id", "10.0.0.1-123"}});
    auto paths = all.get_search_paths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0].first, "/l");
    EXPECT_EQ(paths[1].first, "/l/tovik/Tovik");
    EXPECT_EQ(paths[1].second, (std::vector<std::string>{"wqm-*.log*", "common-*.log*", "meta-db.log*",
                                                         "database.log*", "wqm-web.log*"}));
    EXPECT_EQ(paths[2].first, "/l/tovik");
    EXPECT_EQ(paths[3].first, "/s/store123/log");
    EXPECT_EQ(paths[3].second, (std::vector<std::string>{"*libvxcdc.log*", "store.log*", "*vxlogproxy*"}));

    // Without a component id or a store path the change-data-capture logs are skipped.
    WqmGatherLogOnNode no_id(ctx, node, Value{{"scope", scopes({"cdc"})}});
    EXPECT_TRUE(no_id.get_search_paths().empty());
    WqmGatherLogOnNode no_store(ctx, Value{{"ip", "10.0.0.1"}, {"log_path", "/l"}},
                                Value{{"scope", scopes({"libvxcdc"})}, {"wqm_component_id", "10.0.0.1-5"}});
    EXPECT_TRUE(no_store.get_search_paths().empty());

    // The log directory: log_path, else home_path/logs, else the run fails.
    EXPECT_EQ(WqmGatherLogOnNode(ctx, Value{{"ip", "x"}, {"home_path", "/h"}}, Value::object()).log_path(), "/h/logs");
    try {
        WqmGatherLogOnNode(ctx, Value{{"ip", "x"}, {"log_path", ""}}, Value::object());
        FAIL() << "a node without a log directory was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "gather log on wqm, but log_path is None. please check your config");
    }
}

// ---- option checks of the engine --------------------------------------------

class GatherLogInit : public ::testing::Test {
protected:
    testing_util::TempDir dir;
    Value nodes = Value::array({Value{{"ip", "10.0.0.1"}, {"home_path", "/h"}}});

    Value kw(Value extra) {
        Value k{{"nodes", nodes}, {"store_dir", dir.path()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) k[it.key()] = it.value();
        return k;
    }
    GatherComponentLogHandler run(Value extra, HandlerContext ctx = quiet_context()) {
        GatherComponentLogHandler h;
        h.init(ctx, kw(std::move(extra)));
        return h;
    }
};

TEST_F(GatherLogInit, FailedChecksBecomeInputErrors) {
    struct Case {
        Value extra;
        std::string message;
    } cases[] = {
        {Value{{"target", "mysql"}}, "Invalid target option: 'mysql'. Allowed values are: vxserver, vxproxy, wqm"},
        {Value{{"target", "vxproxy"}, {"scope", "alert"}},
         "scope option can only be alert, the vxproxy just support ['vxproxy', 'vxproxy_diagnosis', "
         "'vxproxy_digest', 'vxproxy_stat', 'vxproxy_slow', 'vxproxy_limit']"},
        {Value{{"target", "wqm"}, {"scope", "vxserver"}},
         "scope option can only be vxserver, the wqm just support ['console', 'nginx', 'supervisord', 'kavel', "
         "'tovik', 'scheduler', 'web', 'alarm', 'api', 'gc', 'cm', 'supervisor', 'cdc', 'libvxcdc', 'store']"},
        {Value{{"scope", 3}}, "scope option can only be string"},
        {Value{{"from_option", "2025-01-08 11:00:00"}, {"to_option", "2025-01-08 11:00:00"}},
         "Error: from datetime is larger than to datetime, please check."},
        {Value{{"from_option", "2025-01-08"}, {"to_option", "2025-01-08 11:00:00"}},
         "Error: Datetime is invalid. Must be in format \"yyyy-mm-dd hh:mm:ss\". from_datetime=2025-01-08, "
         "to_datetime=2025-01-08 11:00:00"},
        {Value{{"since", "5s"}}, "--since 5s: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d"},
        {Value{{"nodes", Value::array()}}, "can not get nodes by target: vxserver, nodes is empty."},
        // Past what an int holds: neither wrapped into another count nor into window mode.
        {Value{{"recent_count", 4294967297LL}}, "recent_count 4294967297 is out of range, the most is 2147483647"},
        {Value{{"recent_count", 2147483648LL}}, "recent_count 2147483648 is out of range, the most is 2147483647"},
        {Value{{"recent_count", "99999999999999999999"}},
         "recent_count 99999999999999999999 is out of range, the most is 2147483647"},
    };
    for (const auto& c : cases) {
        auto h = run(c.extra);
        EXPECT_EQ(h.result().code, 400) << c.message;
        EXPECT_EQ(h.result().error_data, "init GatherComponentLogHandler failed, error: " + c.message);
        EXPECT_EQ(h.handle().code, 400);  // handle returns the held result untouched
    }
}

TEST_F(GatherLogInit, AcceptedOptions) {
    // Target in capitals with blanks, one scope, a grep text, a recent count as text.
    auto h = run(Value{{"target", "  VXPROXY "}, {"scope", "vxproxy_slow"}, {"grep", " ERROR "}, {"recent_count", "3"}});
    ASSERT_TRUE(h.result().is_success()) << h.result().error_data;
    const Value& c = h.gather_log_conf_dict();
    EXPECT_EQ(c["target"], "vxproxy");
    EXPECT_EQ(c["scope"].size(), 1u);
    EXPECT_TRUE(c["scope"].contains("vxproxy_slow"));
    EXPECT_EQ(c["grep"], Value::array({"ERROR"}));
    EXPECT_EQ(c["recent_count"], 3);
    EXPECT_EQ(c["tmp_dir"], "/tmp");
    EXPECT_EQ(c["file_number_limit"], 20);
    EXPECT_EQ(c["file_size_limit"], 2147483648LL);
    EXPECT_EQ(h.thread_nums(), 3);

    // A recent count that is not a number means window mode; a grep list is kept in order.
    auto w = run(Value{{"recent_count", "many"}, {"grep", Value::array({"a", "b"})}, {"scope", true}});
    EXPECT_EQ(w.gather_log_conf_dict()["recent_count"], 0);
    EXPECT_EQ(run(Value{{"recent_count", 2147483647}}).gather_log_conf_dict()["recent_count"], 2147483647);
    EXPECT_EQ(run(Value{{"recent_count", -7}}).gather_log_conf_dict()["recent_count"], 0);
    EXPECT_EQ(w.gather_log_conf_dict()["grep"], Value::array({"a", "b"}));
    EXPECT_EQ(w.gather_log_conf_dict()["scope"].size(), 4u);

    // Only one bound given: ignored, the window is the default one ending a minute from now.
    auto one = run(Value{{"from_option", "2020-01-01 00:00:00"}});
    int64_t now = TimeUtils::get_current_us_timestamp();
    int64_t from = TimeUtils::datetime_to_timestamp(one.from_time_str());
    int64_t to = TimeUtils::datetime_to_timestamp(one.to_time_str());
    EXPECT_NEAR(static_cast<double>(to - from), 31 * 60 * 1e6, 2e6);
    EXPECT_NEAR(static_cast<double>(to - now), 60e6, 2e6);

    // Both bounds given (blanks stripped): taken as they are.
    auto both = run(Value{{"from_option", " 2025-01-08 11:00:00"}, {"to_option", "2025-01-08 12:30:00 "}});
    EXPECT_EQ(both.from_time_str(), "2025-01-08 11:00:00");
    EXPECT_EQ(both.to_time_str(), "2025-01-08 12:30:00");
    // Short fields are accepted and written back zero-padded, so the text
    // comparison with rotation stamps keeps the files inside the window.
    auto short_fields = run(Value{{"from_option", "2025-1-8 9:00:00"}, {"to_option", "2025-01-08  12:30:00"}});
    ASSERT_TRUE(short_fields.result().is_success()) << short_fields.result().error_data;
    EXPECT_EQ(short_fields.from_time_str(), "2025-01-08 09:00:00");
    EXPECT_EQ(short_fields.to_time_str(), "2025-01-08 12:30:00");
    EXPECT_EQ(gather_log_rules::filter_by_time({{"vxserver.log.20250108100000000", "/l"}},
                                               short_fields.from_time_str(), short_fields.to_time_str())
                  .size(),
              1u);

    // The migration service carries its component id.
    auto wqm = run(Value{{"target", "wqm"}, {"wqm_component_id", "10.0.0.1-123"}});
    EXPECT_EQ(wqm.gather_log_conf_dict()["wqm_component_id"], "10.0.0.1-123");
    EXPECT_EQ(wqm.gather_log_conf_dict()["scope"].size(), 15u);
}

TEST_F(GatherLogInit, LimitsAndThreadsFromInnerConfiguration) {
    HandlerContext ctx = quiet_context();
    ctx.inner_config = Value{{"vxdiag", {{"basic", {{"file_number_limit", 5}, {"file_size_limit", "10M"}}}}},
                             {"gather", {{"thread_nums", 7}}}};
    auto h = run(Value::object(), ctx);
    EXPECT_EQ(h.gather_log_conf_dict()["file_number_limit"], 5);
    EXPECT_EQ(h.gather_log_conf_dict()["file_size_limit"], 10LL * 1024 * 1024);
    EXPECT_EQ(h.thread_nums(), 7);
    auto given = run(Value{{"thread_nums", 2}}, ctx);
    EXPECT_EQ(given.thread_nums(), 2);

    // Unusable limits (as text from --inner_config) are input errors naming the key.
    for (auto [key, value, message] :
         {std::tuple{"file_number_limit", "abc", "vxdiag.basic.file_number_limit must be a whole number, got: abc"},
          std::tuple{"file_number_limit", "12abc", "vxdiag.basic.file_number_limit must be a whole number, got: 12abc"},
          std::tuple{"file_size_limit", "2X", "vxdiag.basic.file_size_limit 2X: unit X not in"}}) {
        HandlerContext bad = quiet_context();
        bad.inner_config = Value{{"vxdiag", {{"basic", {{key, value}}}}}};
        auto h2 = run(Value::object(), bad);
        EXPECT_EQ(h2.result().code, 400);
        EXPECT_NE(h2.result().error_data.get<std::string>().find(message), std::string::npos) << h2.result().error_data;
    }
    HandlerContext text = quiet_context();
    text.inner_config = Value{{"vxdiag", {{"basic", {{"file_number_limit", " 7 "}}}}}};
    EXPECT_EQ(run(Value::object(), text).gather_log_conf_dict()["file_number_limit"], 7);
}

TEST_F(GatherLogInit, StoreAndPackDirectories) {
    std::string missing = dir.file("new/deeper");
    auto h = run(Value{{"store_dir", missing}});
    ASSERT_TRUE(h.result().is_success());
    fs::path pack = h.store_dir();
    EXPECT_EQ(pack.parent_path(), fs::path(missing));
    EXPECT_EQ(pack.filename().string().rfind("vxdiag_gather_pack_", 0), 0u);
    EXPECT_EQ(pack.filename().string().size(), std::string("vxdiag_gather_pack_").size() + 14);
    EXPECT_TRUE(fs::is_directory(pack));
    // Scene mode writes straight into the given directory.
    auto scene = run(Value{{"store_dir", dir.path()}, {"is_scene", true}});
    EXPECT_EQ(scene.store_dir(), dir.path());
}

TEST_F(GatherLogInit, OpenAllFileBeforeHandleFails) {
    auto h = run(Value::object());
    ASSERT_TRUE(h.result().is_success());
    try {
        h.open_all_file();
        FAIL() << "open_all_file ran before handle";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "summary_tuples is None. can't open all file");
    }
}

// A migration-service node without any log directory fails the whole run.
TEST_F(GatherLogInit, WqmNodeWithoutLogDirectoryFailsTheRun) {
    GatherComponentLogHandler h;
    h.init(quiet_context(),
           Value{{"target", "wqm"}, {"nodes", Value::array({Value{{"ip", "10.0.0.1"}}})}, {"store_dir", dir.path()}});
    ASSERT_TRUE(h.result().is_success());
    auto r = h.handle();
    EXPECT_EQ(r.code, 500);
    EXPECT_NE(r.error_data.get<std::string>().find("gather log on wqm, but log_path is None. please check your config"),
              std::string::npos);
}

// The spinner line while nodes are gathered: one entry per node position (two
// nodes of one host stay apart), finished nodes counted, never wider than the terminal.
TEST(GatherLogProgress, ActiveNodesCountsAndWidth) {
    std::vector<std::pair<std::string, std::string>> stages = {
        {"local", "done"}, {"remote_10_0_0_2", "packing"}, {"remote_10_0_0_2", "listing"},
        {"10.0.0.9", "failed"}, {"", "waiting"}};
    EXPECT_EQ(GatherComponentLogHandler::progress_text(stages, 200),
              "gather start: 1/5 nodes done, 1 failed | remote_10_0_0_2: packing | remote_10_0_0_2: listing");
    std::string cut = GatherComponentLogHandler::progress_text(stages, 40);
    EXPECT_EQ(cut.size(), 36u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    EXPECT_EQ(GatherComponentLogHandler::progress_text({{"", "waiting"}, {"", "waiting"}}, 80),
              "gather start: 0/2 nodes done");
}

}  // namespace gather_log_rules_test
