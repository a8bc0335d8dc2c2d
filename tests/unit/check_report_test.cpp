// Inspection reports: the task report's levels, the check report map and the
// five report files, compared with golden files and opened in their usual
// tools (xmllint, the YAML reader, headless Chromium).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "captured_io.hpp"
#include "common/json_report.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/check/check_report.hpp"
#include "headless_chromium.hpp"
#include "raw_text_scan.hpp"
#include "telemetry/telemetry.hpp"
#include "temp_dir.hpp"

namespace vxdiag::check_report_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_util::CapturedIO;
using testing_util::TempDir;

// Fixed time written over each occurrence of a run's report time, so golden files do not depend on
// the clock.
constexpr const char* kGoldenTime = "2026-12-13 16:40:05";

// VXDIAG_FIXTURES is a path macro given at build time; the golden reports sit in its check_report
// subdirectory.
std::string golden_dir() { return std::string(VXDIAG_FIXTURES) + "/check_report"; }

// A server home whose bin/vxserver prints a banner with a revision, so the
// commit id comes from the local node (the database address refuses).
void write_server(const std::string& home) {
    fs::create_directories(home + "/bin");
    std::ofstream(home + "/bin/vxserver") << "#!/bin/sh\necho 'vxserver (Vexora_CE 4.2.1.0)'\necho 'REVISION: 7-c0ffee'\n";
    // Mode 0755 so the report code can execute the banner script.
    fs::permissions(home + "/bin/vxserver", fs::perms(0755));
}

std::shared_ptr<HandlerContext> make_context(const IOPtr& io, const std::string& home, Value options = Value::object()) {
    auto ctx = std::make_shared<HandlerContext>("check", "check");
    ctx->stdio = io;
    ctx->options = std::move(options);
    ctx->cluster_config = Value{{"db_host", "127.0.0.1"},
                                {"db_port", 1},
                                {"tenant_sys", {{"user", "root@sys"}, {"password", ""}}},
                                {"servers", Value::array({Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}, {"home_path", home}},
                                                          Value{{"ip", "127.0.0.2"}, {"home_path", home}}})}};
    return ctx;
}

// Entries at every level with a duplicate, a non-ASCII entry, one holding
// markup, "&", a backslash-n pair and a line break, one holding control,
// bidirectional and zero-width characters (every file shows them escaped),
// and a task without entries.
void fill(CheckReport& report, const IOPtr& io) {
    TaskReport disk(io, "disk.data_disk_full");
    disk.add_fail("data disk 96% used on 127.0.0.1");
    disk.add_critical("inode usage 91%");
    disk.add_warning("clog disk grows 2G/h");
    // The repeated warning is expected once in every report form.
    disk.add_warning("clog disk grows 2G/h");
    disk.add_normal("redo disk fine");
    report.add_task_report(disk);
    TaskReport locale(io, "system.locale");
    locale.add_warning("时区不是 Asia/Shanghai");
    // A text with a literal backslash-n pair and a real line break; the HTML test expects both to
    // become line breaks.
    locale.add("a <b>bold</b> & c\\nsecond\nthird", "normal");
    locale.add_critical("zone file \x1b]0;owned\x07\xe2\x80\xae" "gpj.exe\xe2\x80\x8b ends");
    report.add_task_report(locale);
    // A task without entries, which the reports show under "all" as "all pass".
    report.add_task_report(TaskReport(io, "system.clean"));
}

// Replaces every occurrence of report_time with kGoldenTime, searching again from the start after
// each replacement.
std::string normalised(std::string text, const std::string& report_time) {
    for (size_t p; (p = text.find(report_time)) != std::string::npos;) text.replace(p, report_time.size(), kGoldenTime);
    return text;
}

std::string read(const std::string& p) { return TempDir::read(p); }

TEST(TaskReport, LevelsPrefixesDuplicatesAndWarnings) {
    CapturedIO cap;
    TaskReport r(cap.io, "disk.full");
    // A duplicate warning is stored once but announced on the console each time, so two
    // announcements are counted below.
    r.add_warning("w1");
    r.add_warning("w1");
    r.add("n1");
    // "info" is no supported level: the entry lands with the normal ones and the console says the
    // level is not supported.
    r.add("i1", "info");
    r.add("c1", "critical");
    r.add_fail("f1");
    EXPECT_EQ(r.all_warning(), std::vector<std::string>{"[warning] w1"});
    EXPECT_EQ(r.all_normal(), (std::vector<std::string>{"[normal] n1", "[normal] i1"}));
    // all() orders entries fail, critical, warning, normal, and keeps recording order within a
    // level.
    EXPECT_EQ(r.all(), (std::vector<std::string>{"[fail] f1", "[critical] c1", "[warning] w1", "[normal] n1",
                                                 "[normal] i1"}));
    std::string out = cap.text();
    size_t n = 0;
    for (size_t p = out.find("report warning: w1"); p != std::string::npos; p = out.find("report warning: w1", p + 1)) ++n;
    EXPECT_EQ(n, 2u);
    EXPECT_THAT(out, HasSubstr("report level is not support: info"));
    EXPECT_THAT(out, HasSubstr("report critical: c1"));
    EXPECT_THAT(out, HasSubstr("report fail: f1"));
    // Normal entries are stored but never announced.
    EXPECT_THAT(out, Not(HasSubstr("report normal")));
}

// Many findings with repeats, moved between reports: each kept once, in the order of its first
// recording, at every level; past the announcement limit findings are only counted.
TEST(TaskReport, ManyFindingsKeepFirstOrderOnceAndAnnouncementsAreBounded) {
    CapturedIO cap;
    TaskReport r(cap.io, "partitions.size");
    // After three announcements further findings are only counted by unannounced().
    r.limit_announcements(3);
    const int n = 20000;
    for (int i = 0; i < 2 * n; ++i) {
        // Every finding twice, the second pass in reverse order; hashes of similar texts collide rarely,
        // equal ones always.
        int k = i < n ? i : 2 * n - 1 - i;
        r.add_warning("partition p" + std::to_string(k) + " holds too many rows");
        // k % 7 gives only seven distinct normal texts, which should keep the order p0..p6 of
        // first recording.
        r.add_normal("p" + std::to_string(k % 7));
    }
    // The moved-to report keeps the recorded texts and the announcement count: the later p0
    // warning is no new entry and "late" is not announced.
    TaskReport moved = std::move(r);
    moved.add_warning("partition p0 holds too many rows");
    moved.add_fail("late");
    ASSERT_EQ(moved.all_warning().size(), static_cast<size_t>(n));
    for (int k : {0, 1, 9999, n - 1})
        EXPECT_EQ(moved.all_warning()[k], "[warning] partition p" + std::to_string(k) + " holds too many rows");
    EXPECT_EQ(moved.all_normal(), (std::vector<std::string>{"[normal] p0", "[normal] p1", "[normal] p2", "[normal] p3",
                                                            "[normal] p4", "[normal] p5", "[normal] p6"}));
    EXPECT_EQ(moved.all_fail(), std::vector<std::string>{"[fail] late"});
    // Normal entries are not announced, so the announceable calls are 2n warnings plus one warning
    // and one fail; with n = 20000 that is 40002, minus the 3 shown, 39999.
    EXPECT_EQ(moved.unannounced(), static_cast<size_t>(2 * n + 2 - 3));
    std::string out = cap.text();
    size_t shown = 0;
    for (size_t p = out.find("report warning: "); p != std::string::npos; p = out.find("report warning: ", p + 1))
        ++shown;
    EXPECT_EQ(shown, 3u);
    EXPECT_THAT(out, Not(HasSubstr("report fail: ")));
}

TEST(CheckReport, MapFileNameAndUsageSummary) {
    TempDir dir;
    CapturedIO cap;
    write_server(dir.file("home"));
    auto ctx = make_context(cap.io, dir.file("home"));
    // The output directory out/deeper is not created by the test, yet the report path lies in it
    // and the export succeeds.
    CheckReport report(ctx, "vxserver", dir.file("out/deeper"), "json");
    fill(report, cap.io);
    Value map = report.report_tobeMap();
    EXPECT_EQ(json_dumps(map),
              R"({"fail": {"disk.data_disk_full": ["[fail] data disk 96% used on 127.0.0.1"]}, )"
              R"("critical": {"disk.data_disk_full": ["[critical] inode usage 91%"], )"
              "\"system.locale\": [\"[critical] zone file \\u001b]0;owned\\u0007\xe2\x80\xae" "gpj.exe\xe2\x80\x8b ends\"]}, "
              R"("warning": {"disk.data_disk_full": ["[warning] clog disk grows 2G/h"], "system.locale": ["[warning] 时区不是 Asia/Shanghai"]}, )"
              R"("all": {"disk.data_disk_full": ["[fail] data disk 96% used on 127.0.0.1", "[critical] inode usage 91%", "[warning] clog disk grows 2G/h", "[normal] redo disk fine"], )"
              "\"system.locale\": [\"[critical] zone file \\u001b]0;owned\\u0007\xe2\x80\xae" "gpj.exe\xe2\x80\x8b ends\", "
              R"("[warning] 时区不是 Asia/Shanghai", "[normal] a <b>bold</b> & c\\nsecond\nthird"], "system.clean": ["all pass"]}})");
    // The file name carries the target and a timestamp with dashes between its parts, plus the
    // type as extension.
    EXPECT_TRUE(std::regex_match(fs::path(report.get_report_path()).filename().string(),
                                 std::regex(R"(vxdiag_check_report_vxserver_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.json)")));
    EXPECT_EQ(fs::path(report.get_report_path()).parent_path(), fs::path(dir.file("out/deeper")));
    report.export_report();
    // The file a person reads shows the invisible characters as escapes.
    EXPECT_EQ(read(report.get_report_path()), json_report_dumps(map));
    EXPECT_THAT(read(report.get_report_path()), HasSubstr("\\u0007\\u202egpj.exe\\u200b ends"));
    // After a successful export the usage summary lists, per level, the tasks with entries at that
    // level.
    EXPECT_EQ(telemetry().check_info()["vxserver"],
              Value::parse(R"({"fail_cases": ["disk.data_disk_full"], "critical_cases": ["disk.data_disk_full", "system.locale"],
                              "warning_cases": ["disk.data_disk_full", "system.locale"]})"));
}

TEST(CheckReport, FiveTypesMatchTheGoldenFiles) {
    TempDir dir;
    write_server(dir.file("home"));
    // With VXDIAG_UPDATE_GOLDEN set each golden file is rewritten from this run instead of
    // compared.
    bool update = std::getenv("VXDIAG_UPDATE_GOLDEN") != nullptr;
    for (const char* type : {"table", "json", "xml", "yaml", "html"}) {
        CapturedIO cap;
        auto ctx = make_context(cap.io, dir.file("home"));
        CheckReport report(ctx, "vxserver", dir.file(type), type);
        // A fixed server version so the golden files do not depend on what the banner script
        // reports.
        report.set_version("4.2.1.0");
        fill(report, cap.io);
        report.export_report();
        std::string got = normalised(read(report.get_report_path()), report.report_time());
        std::string golden = golden_dir() + "/report." + type;
        if (update) {
            // Rewritten, never compared with itself: the run fails until it is
            // repeated without the variable, after the diff was read.
            std::ofstream(golden, std::ios::binary) << got;
            ADD_FAILURE() << "VXDIAG_UPDATE_GOLDEN is set: rewrote " << golden
                          << "; review the change and run again without it";
            continue;
        }
        EXPECT_EQ(got, read(golden)) << type;
        // The report file must not be writable by other users.
        EXPECT_EQ(fs::status(report.get_report_path()).permissions() & fs::perms::others_write, fs::perms::none);
        // Only the report file is left: the temporary file was renamed over it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.file(type)), fs::directory_iterator()), 1) << type;
    }
}

// Generated hostile text (escape sequences, BEL, CR, C1, bidirectional,
// zero-width and tag characters, invalid UTF-8) at every level and in task
// names, through every report type: the file holds none of it raw.
TEST(CheckReport, NoReportTypeHoldsARawControlCharacter) {
    TempDir dir;
    write_server(dir.file("home"));
    // Generated hostile texts; each one goes through every level below and into a task name.
    const auto texts = vxtest::hostile_texts();
    for (const char* type : {"table", "json", "xml", "yaml", "html"}) {
        SCOPED_TRACE(type);
        CapturedIO cap;
        CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file(type), type);
        // The version string carries an escape sequence too, so the header is checked as well.
        report.set_version("4.2.1.0\x1b[2J");
        for (size_t i = 0; i < texts.size(); ++i) {
            // An XML report names its elements by task: those names stay XML names.
            std::string name = std::string(type) == "xml" ? "task" + std::to_string(i) : "task" + texts[i];
            TaskReport t(cap.io, name);
            t.add_fail(texts[i]);
            t.add_critical(texts[i] + " critical");
            t.add_warning(texts[i] + " warning");
            t.add_normal(texts[i] + " normal");
            report.add_task_report(t);
        }
        report.export_report();
        std::string got = read(report.get_report_path());
        // raw_controls lists control characters left unescaped in the file; describe formats them
        // with their context for the failure message.
        auto found = vxtest::raw_controls(got);
        EXPECT_TRUE(found.empty()) << vxtest::describe(found, got);
        EXPECT_THAT(got, Not(HasSubstr("\x1b"))) << "ESC";
        // Escaped, not dropped: each failure text arrives in the form's own escapes.
        std::vector<std::string> fails;
        // not_arrived returns an empty string only when each critical text is found in the file in
        // that form's escaped spelling.
        for (const auto& t : texts) fails.push_back("[critical] " + t + " critical");
        EXPECT_EQ(vxtest::not_arrived(got, fails), "");
    }
}

TEST(CheckReport, EmptyReportInEveryType) {
    TempDir dir;
    write_server(dir.file("home"));
    struct Case {
        const char* type;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    // Per type, substrings an empty report must contain and must not contain: the table form keeps
    // its header and the empty all-tasks table but no fail table, the HTML form has no caption.
    const Case cases[] = {
        {"json", {}, {}},
        {"table",
         {"vxdiag version: 5.0.0\nreport time: ", "\n\nvxserver version: 4.2.1.0\nvxserver commit id: 7-c0ffee\n",
          "+--------------------+\n|  all-tasks-report  |\n+------+-------------+\n| task | task_report |\n+------+-------------+\n"},
         {"fail-tasks-report"}},
        {"xml", {"<report><fail></fail><critical></critical><warning></warning><all></all></report>"}, {}},
        {"yaml", {"all: {}\ncritical: {}\nfail: {}\nwarning: {}\n"}, {}},
        {"html", {"<td>127.0.0.1;127.0.0.2;</td><td>4.2.1.0</td><td>7-c0ffee</td>"}, {"<caption"}},
    };
    for (const auto& c : cases) {
        CapturedIO cap;
        CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file(c.type), c.type);
        report.set_version("4.2.1.0");
        report.export_report();
        std::string got = read(report.get_report_path());
        // An empty JSON report is exactly the four empty level objects.
        if (std::string(c.type) == "json") EXPECT_EQ(got, R"({"fail": {}, "critical": {}, "warning": {}, "all": {}})");
        for (const auto& s : c.has) EXPECT_THAT(got, HasSubstr(s)) << c.type << "\n" << got;
        for (const auto& s : c.lacks) EXPECT_THAT(got, Not(HasSubstr(s))) << c.type;
    }
}

TEST(CheckReport, VersionLinesLeftOutWhenUnreadableOrBuildBefore) {
    TempDir dir;
    {
        // No server program on the node and the database refuses: the report is
        // still written, without the two lines, and the console says why.
        CapturedIO cap;
        // The home has no bin/vxserver and the database port refuses, so neither version nor
        // commit id can be read.
        CheckReport report(make_context(cap.io, dir.file("nowhere")), "vxserver", dir.file("a"), "table");
        report.export_report();
        std::string got = read(report.get_report_path());
        EXPECT_THAT(got, Not(HasSubstr("vxserver version:")));
        EXPECT_THAT(got, Not(HasSubstr("commit id")));
        EXPECT_THAT(got, HasSubstr("all-tasks-report"));
        EXPECT_THAT(cap.text(), HasSubstr("the report leaves out the vxserver version"));
        EXPECT_THAT(cap.text(), HasSubstr("the report leaves out the vxserver commit id"));
    }
    write_server(dir.file("home"));
    for (const char* type : {"table", "html"}) {
        CapturedIO cap;
        // With cases=build_before and no version set, neither the commit id nor the server list is
        // expected in the report.
        CheckReport report(make_context(cap.io, dir.file("home"), Value{{"cases", "build_before"}}), "vxserver",
                           dir.file(std::string("b") + type), type);
        report.set_version(std::nullopt);
        report.export_report();
        std::string got = read(report.get_report_path());
        EXPECT_THAT(got, Not(HasSubstr("7-c0ffee"))) << type;
        EXPECT_THAT(got, Not(HasSubstr("127.0.0.1;"))) << type;
    }
}

TEST(CheckReport, XmlIsWellFormedAndRefusesTaskNamesThatAreNoXmlNames) {
    // Skipped when xmllint is not installed.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    TempDir dir;
    write_server(dir.file("home"));
    CapturedIO cap;
    CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file("x"), "xml");
    report.set_version("4.2.1.0");
    fill(report, cap.io);
    report.export_report();
    // xmllint exits 0 only for a well-formed document.
    EXPECT_EQ(std::system(("xmllint --noout " + report.get_report_path()).c_str()), 0);

    // A name starting with a digit and one holding a space are not XML names.
    for (const char* bad : {"1st.task", "a task"}) {
        CapturedIO cap2;
        CheckReport r2(make_context(cap2.io, dir.file("home")), "vxserver", dir.file(std::string("bad") + bad), "xml");
        TaskReport t(cap2.io, bad);
        t.add_normal("x");
        r2.add_task_report(t);
        // A marker summary that shows whether a failed export replaces it.
        telemetry().push_check_info("vxserver", Value("before"));
        try {
            r2.export_report();
            ADD_FAILURE() << bad;
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("export report"));
            EXPECT_THAT(e.what(), HasSubstr(bad));
        }
        // A refused export leaves no report file behind.
        EXPECT_FALSE(fs::exists(r2.get_report_path()));
        EXPECT_THAT(cap2.text(), HasSubstr("export_report Exception : export report"));
        // No usage summary after a failed export.
        EXPECT_EQ(telemetry().check_info()["vxserver"], "before");
    }
}

TEST(CheckReport, YamlReadsBackToTheMapAndIsAscii) {
    TempDir dir;
    CapturedIO cap;
    CheckReport report(make_context(cap.io, dir.file("home"), Value{{"cases", "build_before"}}), "vxserver",
                       dir.file("y"), "yaml");
    // Names a YAML reader could otherwise take as a boolean, a number, a list item, null, a
    // non-ASCII key or a mapping; they must read back as the same strings.
    for (const char* name : {"yes", "1e3", "- x", "null", "时区", "a: b"}) {
        TaskReport t(cap.io, name);
        t.add_warning(std::string(name) + "\nline two");
        report.add_task_report(t);
    }
    // "off" is another word a YAML reader may take as a boolean, here on a task with no entries.
    report.add_task_report(TaskReport(cap.io, "off"));
    report.export_report();
    std::string text = read(report.get_report_path());
    // Every byte must be below 0x80, so the Chinese name has to appear in escaped form.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
    Value back = YamlUtils::load(text);
    Value map = report.report_tobeMap();
    // The same map, its keys sorted at every level.
    EXPECT_EQ(nlohmann::json::parse(back.dump()), nlohmann::json::parse(map.dump()));
    // The expected quoting: double quotes with \n escapes for "- x" and its entry, single quotes
    // for 1e3, keys sorted.
    EXPECT_THAT(text, HasSubstr("all:\n  \"- x\":\n    - \"[warning] - x\\nline two\"\n  '1e3':"));
}

TEST(CheckReport, HtmlShowsMarkupAsTextAndLineBreaksInChromium) {
    // Returns early when headless Chromium is not available.
    if (!testing_util::require_chromium()) return;
    TempDir dir;
    write_server(dir.file("home"));
    CapturedIO cap;
    CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file("h"), "html");
    report.set_version("4.2.1.0");
    fill(report, cap.io);
    report.export_report();
    // Renders the report in headless Chromium with its own profile directory and returns the
    // resulting DOM or a timeout flag.
    auto dump = testing_util::dump_dom(report.get_report_path(), dir.file("profile"));
    ASSERT_FALSE(dump.timed_out) << "headless chromium did not finish within 120 s";
    const std::string& dom = dump.dom;
    ASSERT_THAT(dom, HasSubstr("</html>"));
    EXPECT_THAT(dom, HasSubstr("<title>vxdiag vxserver Check Report</title>"));
    // The markup arrives as escaped text, and the backslash-n pair and the real line break both
    // become br elements.
    EXPECT_THAT(dom, HasSubstr("[normal] a &lt;b&gt;bold&lt;/b&gt; &amp; c<br>second<br>third"));
    EXPECT_THAT(dom, Not(HasSubstr("<b>bold</b>")));
    // Rows are numbered from 0 in task order, so the third task, system.clean, is row-2.
    EXPECT_THAT(dom, HasSubstr("<tr id=\"row-2\"><td>2</td><td>system.clean</td><td>all pass</td></tr>"));
    EXPECT_THAT(dom, HasSubstr("[warning] 时区不是 Asia/Shanghai"));
}

TEST(CheckReport, UnknownTypeAndDirectoriesThatCannotBeUsed) {
    TempDir dir;
    {
        CapturedIO cap;
        // csv is no report type; export must throw with this exact message, log it and leave the
        // summary unchanged.
        CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file("u"), "csv");
        telemetry().push_check_info("vxserver", Value("before"));
        EXPECT_THROW(
            try { report.export_report(); } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "export_report_type: csv is not support");
                throw;
            },
            std::exception);
        EXPECT_THAT(cap.text(), HasSubstr("export_report Exception : export_report_type: csv is not support"));
        EXPECT_EQ(telemetry().check_info()["vxserver"], "before");
    }
    {
        CapturedIO cap;
        // A regular file where a directory is needed makes the constructor throw "init
        // check_report".
        dir.write("file", "x");
        try {
            CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file("file/sub"), "json");
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("init check_report "));
        }
        EXPECT_THAT(cap.text(), HasSubstr("init check_report "));
    }
    // Skipped as root, since root writes past directory permissions.
    if (::geteuid() != 0) {
        CapturedIO cap;
        fs::create_directories(dir.file("ro"));
        CheckReport report(make_context(cap.io, dir.file("home")), "vxserver", dir.file("ro"), "json");
        // Write access is taken away only after construction, so the constructor succeeds and the
        // export fails.
        fs::permissions(dir.file("ro"), fs::perms(0500));
        EXPECT_ANY_THROW(report.export_report());
        EXPECT_THAT(cap.text(), HasSubstr("export_report Exception : "));
    }
}

}  // namespace
}  // namespace vxdiag::check_report_test
