// The analyses' result directories with the built binary: generated hostile
// text (escape sequences, BEL, CR, C1, bidirectional, zero-width and tag
// characters, invalid UTF-8) in the logs and SQL files analysed reaches no
// file a person reads raw. Log copies kept as evidence are the logs
// themselves and are left out of the scan.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../support/cli_result.hpp"
#include "cli_process.hpp"
#include "memory_dump_gen.hpp"
#include "raw_text_scan.hpp"

namespace analysis_reports_raw_text_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kCluster = {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1", "--inner_config",
                                           "vxdiag.logger.silent=true"};

std::vector<std::string> args(std::vector<std::string> a) {
    a.insert(a.end(), kCluster.begin(), kCluster.end());
    return a;
}

// The scan of every file under `dir` but the log copies named by `is_copy`.
std::string scan(const fs::path& dir, const std::function<bool(const fs::path&)>& is_copy, size_t* scanned) {
    std::string out;
    *scanned = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || is_copy(e.path())) continue;
        ++*scanned;
        std::string bytes = cli_test::read_file(e.path().string());
        auto found = vxtest::raw_controls(bytes);
        if (!found.empty()) out += e.path().string() + ":\n" + vxtest::describe(found, bytes);
    }
    return out;
}

fs::path only_entry(const fs::path& dir) {
    fs::path p;
    for (auto& e : fs::directory_iterator(dir)) p = e.path();
    return p;
}

// `text` without the characters that end a field of a log line (a tenant
// name ends at a blank, a comma, ")" or "]").
std::string field_text(std::string text) {
    for (char& c : text)
        if (std::strchr(" ,)]\t\n\v\f\r", c)) c = '_';
    return text;
}

// Hostile pieces without the characters that end a field of a log line.
std::vector<std::string> field_texts() {
    std::vector<std::string> out;
    for (const std::string& p : vxtest::hostile_pieces()) out.push_back(field_text(p));
    return out;
}

}  // namespace

TEST(AnalysisReportsRawText, MemoryPagesAndSummary) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    std::vector<vxtest::DumpTenant> tenants;
    auto texts = field_texts();
    for (size_t i = 0; i < texts.size(); ++i)
        tenants.push_back({std::to_string(1001 + i) + (i % 2 ? texts[i] : ""), 1073741824LL,
                           {"CTX" + texts[i], "DEFAULT_CTX_ID"}, {"Mod" + texts[i], texts[(i + 1) % texts.size()]}});
    std::string text;
    for (const char* t : {"2024-05-01 10:00:00", "2024-05-01 10:00:10"})
        text += vxtest::memory_dump('B', t, tenants, true, true);
    cli_test::write_file((logs / "vxserver.log").string(), text);
    auto r = box.run(args({"analyze", "memory", "--files", logs.string(), "--version", "4.2.5.3", "--store_dir", "out"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    fs::path pack = only_entry(fs::path(box.work) / "out");
    size_t scanned = 0;
    std::string found = scan(pack, [](const fs::path&) { return false; }, &scanned);
    EXPECT_EQ(found, "");
    EXPECT_GT(scanned, 3u) << "the pages and the summary";
    std::string overview = cli_test::read_file((pack / "local/TOP15_tenant_hold_memory.html").string());
    EXPECT_NE(overview.find("\\u202e"), std::string::npos);
    // Escaped, not dropped: every tenant name that carries a piece.
    std::vector<std::string> names;
    for (size_t i = 1; i < texts.size(); i += 2) names.push_back("tenant-" + std::to_string(1001 + i) + texts[i]);
    EXPECT_EQ(vxtest::not_arrived(overview, names), "");
}

TEST(AnalysisReportsRawText, LogDetailsAndSummary) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    std::string text;
    int sec = 0;
    std::vector<std::string> tenants;  // each text as a tenant's name, which the by-tenant table shows
    for (const auto& t : vxtest::hostile_texts()) {
        char time[40];
        std::snprintf(time, sizeof time, "2024-05-01 10:%02d:%02d.000001", sec / 60, sec % 60);
        ++sec;
        tenants.push_back("T" + field_text(t));
        text += std::string("[") + time + "] WARN  [SQL] execute (x.cpp:1) [7][T1][Y0-00A1-0-0] ret=-4012 tname=" +
                tenants.back() + " " + t + "\n";
    }
    cli_test::write_file((logs / "vxserver.log").string(), text);
    auto r = box.run(args({"analyze", "log", "--files", logs.string(), "--store_dir", "out"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    fs::path store = doc["data"]["store_dir"].get<std::string>();
    size_t scanned = 0;
    // The node's directory holds the copies of the logs analysed.
    std::string found = scan(store, [&](const fs::path& p) { return p.parent_path() != store; }, &scanned);
    EXPECT_EQ(found, "");
    EXPECT_GE(scanned, 1u);
    // Escaped, not dropped.
    EXPECT_EQ(vxtest::not_arrived(cli_test::read_file((store / "result_details.txt").string()), tenants), "");
}

TEST(AnalysisReportsRawText, FltTraceReport) {
    CliSandbox box;
    const std::string id = "0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6";
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    std::string text;
    long long ts = 1714528800000000;
    int n = 0;
    for (const auto& t : field_texts()) {
        // The span's name as the server writes text into its JSON: controls as
        // \u escapes, everything else raw.
        std::string name;
        for (unsigned char c : t) {
            char buf[8];
            if (c < 0x20 || c == '"' || c == '\\') {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                name += buf;
            } else {
                name += static_cast<char>(c);
            }
        }
        std::string span_id = "s" + std::to_string(n);
        text += "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"" + id + "\",\"name\":\"" + name +
                "\",\"id\":\"" + span_id + "\",\"start_ts\":" + std::to_string(ts + n) +
                ",\"end_ts\":" + std::to_string(ts + n + 10) + ",\"parent_id\":\"" +
                (n ? "s0" : "00000000-0000-0000-0000-000000000000") + "\",\"tags\":[{\"sql\":\"" + name + "\"}]}\n";
        ++n;
    }
    cli_test::write_file((logs / "trace.log").string(), text);
    auto r = box.run(args({"analyze", "flt_trace", "--files", logs.string(), "--flt_trace_id", id, "--store_dir", "out"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    fs::path pack = only_entry(fs::path(box.work) / "out");
    size_t scanned = 0;
    // The trace's lines as found in the logs are kept under the node's directory.
    std::string found = scan(pack, [&](const fs::path& p) { return p.parent_path() != pack; }, &scanned);
    EXPECT_EQ(found, "");
    EXPECT_GE(scanned, 1u);
    // Escaped, not dropped: each span's name in the report (the two lines
    // that are no UTF-8, a stray byte and "bad\xff...", are skipped and counted).
    std::vector<std::string> spans;
    for (const auto& t : field_texts())
        if (t.find('\xff') == std::string::npos && t.rfind("\x9b", 0) != 0) spans.push_back("- " + t + "  Elapsed");
    EXPECT_EQ(doc["data"]["skipped_lines"], 2) << doc.dump();
    EXPECT_EQ(vxtest::not_arrived(cli_test::read_file((pack / (id + ".txt")).string()), spans), "");
}

TEST(AnalysisReportsRawText, SqlReviewJsonAndHtml) {
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag");
    // The review reads nothing from the database: port 1 refuses.
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                         "  servers:\n    nodes:\n      - ip: 127.0.0.1\n");
    std::string sql;
    for (const auto& t : vxtest::hostile_texts()) {
        std::string quoted;
        for (char c : t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql += "select * from t where a = '" + quoted + "'; /* " + quoted + " */ delete from t" + "\n;\n";
    }
    cli_test::write_file(box.work + "/hostile.sql", sql);
    for (const char* output : {"json", "html"}) {
        SCOPED_TRACE(output);
        auto r = box.run({"analyze", "sql_review", "--files", "hostile.sql", "--output", output, "--inner_config",
                          "vxdiag.logger.silent=true"});
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out << r.err;
        fs::path dir = doc["data"]["store_dir"].get<std::string>();
        size_t scanned = 0;
        std::string found = scan(dir, [](const fs::path&) { return false; }, &scanned);
        EXPECT_EQ(found, "");
        EXPECT_EQ(scanned, 1u);
        // Escaped, not dropped: each statement in the report (but those whose
        // backslash starts an escape of the SQL string).
        std::vector<std::string> statements;
        for (const auto& t : vxtest::hostile_texts())
            if (t.find('\\') == std::string::npos) statements.push_back("from t where a = '" + t + "';");
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(vxtest::not_arrived(cli_test::read_file(e.path().string()), statements), "");
        fs::remove_all(dir);
    }
}

}  // namespace analysis_reports_raw_text_test
