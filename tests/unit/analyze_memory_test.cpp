// The tenant memory analysis: version bands, the dump parser on generated
// dumps of every band, the merge of a node's files, the chart rules and the
// pages the chart writer leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/errors.hpp"
#include "handler/analyzer/memory_chart_writer.hpp"
#include "handler/analyzer/memory_dump_parser.hpp"
#include "memory_dump_gen.hpp"
#include "temp_dir.hpp"

namespace analyze_memory_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// Makes n tenants with ids from 1001 upward, each holding hold plus 1 MiB per position and each
// with two contexts of two modules. For example, tenants(2, 2147483648) gives tenant 1002 a hold
// of 2147483648 + 1048576, which ParsesEveryBandAndLayout checks.
std::vector<vxtest::DumpTenant> tenants(int n, int64_t hold = 1073741824) {
    std::vector<vxtest::DumpTenant> out;
    for (int i = 0; i < n; ++i)
        out.push_back({std::to_string(1001 + i), hold + i * 1048576, {"DEFAULT_CTX_ID", "GLIBC"}, {"SqlExec", "Memtable"}});
    return out;
}

// Parses one file with the band chosen for version into a fresh map. The returned count is
// dropped, and exceptions pass through to the caller.
MemoryMap parse(const std::string& version, const std::string& path) {
    MemoryDumpParser p(memory_band(version));
    MemoryMap m;
    p.parse_file(path, m);
    return m;
}

}  // namespace

TEST(AnalyzeMemory, VersionBands) {
    struct Case {
        const char* version;
        char band;
        bool newer;
        bool blocks;
    };
    for (const Case& c : std::vector<Case>{{"4.2.5.3", 'B', true, true},
                                           {"4.2.5.2", 'C', true, true},
                                           {"4.3.0.0", 'A', true, false},
                                           {"4.10.0.0", 'A', true, false},
                                           {"4.2.10.0", 'B', true, true},
                                           {"3.2.4", 'D', false, false},
                                           {"4.0", 'C', false, false},
                                           {"", 'D', false, false},
                                           {"abc", 'D', false, false}}) {
        MemoryBand b = memory_band(c.version);
        EXPECT_EQ(b.name, c.band) << c.version;
        EXPECT_EQ(b.newer_layout, c.newer) << c.version;
        EXPECT_EQ(b.block_counts, c.blocks) << c.version;
    }
}

// For each band and its layout flags, two dumps are parsed. The second sample's tenant 1002 must
// carry the generator's fixed values.
TEST(AnalyzeMemory, ParsesEveryBandAndLayout) {
    struct Case {
        const char* version;
        char band;
        bool newer, blocks;
    };
    for (const Case& c : std::vector<Case>{{"4.3.1.0", 'A', true, false},
                                           {"4.2.5.3", 'B', true, true},
                                           {"4.2.1.0", 'C', true, true},
                                           {"4.0", 'C', false, false},
                                           {"3.2.4", 'D', false, false}}) {
        TempDir dir;
        std::string text = vxtest::memory_dump(c.band, "2024-05-01 10:00:00", tenants(2), c.newer, c.blocks) +
                           vxtest::memory_dump(c.band, "2024-05-01 10:00:10", tenants(2, 2147483648), c.newer, c.blocks);
        MemoryMap m = parse(c.version, dir.write("vxserver.log", text));
        // The sample order follows the order the dumps appear in the file.
        ASSERT_EQ(m.order, (std::vector<std::string>{"2024-05-01 10:00:00", "2024-05-01 10:00:10"})) << c.version;
        const MemTenant& t = m.samples.at("2024-05-01 10:00:10").tenants.at("1002");
        EXPECT_EQ(t.hold, 2147483648 + 1048576) << c.version;
        EXPECT_EQ(t.rpc_hold, 0);
        EXPECT_EQ(t.cache_hold, 8388608);
        EXPECT_EQ(t.cache_item_count, 4);
        ASSERT_EQ(t.ctx_info.size(), 2u) << c.version;
        EXPECT_EQ(t.ctx_info[1].ctx_name, "GLIBC");
        // Each context lists its two declared modules followed by a SUMMARY module, so index 2 is
        // SUMMARY.
        ASSERT_EQ(t.ctx_info[1].mod_info.size(), 3u) << c.version;
        EXPECT_EQ(t.ctx_info[1].mod_info[0].mod_name, "SqlExec");
        EXPECT_EQ(t.ctx_info[1].mod_info[2].mod_name, "SUMMARY");
        EXPECT_EQ(t.ctx_info[0].mod_info[1].mod_hold_bytes, 2097152);
        // washed_size is filled only in the newer layout, and the module block count only in bands
        // that have block counts.
        EXPECT_EQ(t.ctx_info[0].washed_size.has_value(), c.newer);
        EXPECT_EQ(t.ctx_info[0].mod_info[0].mod_block_cnt.has_value(), c.blocks);
    }
}

// Contexts written back to back (no line between a context's modules and the
// next header, nor before the next tenant or the end of the dump) are all
// kept, in every band and layout; the file's last context too.
TEST(AnalyzeMemory, ContextsBackToBackAreAllKept) {
    struct Case {
        const char* version;
        char band;
        bool newer, blocks;
    };
    for (const Case& c : std::vector<Case>{{"4.3.1.0", 'A', true, false},
                                           {"4.2.5.3", 'B', true, true},
                                           {"4.2.1.0", 'C', true, true},
                                           {"4.0", 'C', false, false},
                                           {"3.2.4", 'D', false, false}}) {
        for (int contexts : {1, 3, 30}) {
            SCOPED_TRACE(std::string(c.version) + ", " + std::to_string(contexts) + " contexts");
            std::vector<vxtest::DumpTenant> ts = tenants(2);
            ts[0].ctxs.clear();
            for (int i = 0; i < contexts; ++i) ts[0].ctxs.push_back("CTX" + std::to_string(i));
            ts[1].ctxs = ts[0].ctxs;
            TempDir dir;
            // The sixth argument, true, asks the generator for dumps whose contexts follow one
            // another directly, as the test's heading describes.
            std::string text = vxtest::memory_dump(c.band, "2024-05-01 10:00:00", ts, c.newer, c.blocks, true) +
                               vxtest::memory_dump(c.band, "2024-05-01 10:00:10", ts, c.newer, c.blocks, true);
            // The file ends right after the last module line.
            text = text.substr(0, text.rfind("[MEMORY] hold="));
            // The first cut drops the last "[MEMORY] hold=" line and whatever follows it. Cutting
            // again at the last newline removes the partial line left behind. A single SUMMARY
            // module line is then appended, so the final context runs right to the end of the
            // file.
            text = text.substr(0, text.rfind('\n') + 1) +
                   "[2024-05-01 10:00:10.1] INFO  [MEMORY] hold=5 used=1 count=1 avg_used=1 mod=SUMMARY\n";
            MemoryMap m = parse(c.version, dir.write("vxserver.log", text));
            ASSERT_EQ(m.order.size(), 2u);
            for (const auto& time : m.order)
                for (const char* id : {"1001", "1002"}) {
                    const MemTenant& t = m.samples.at(time).tenants.at(id);
                    // Every tenant of both samples must keep all its contexts, each with its two
                    // modules plus SUMMARY.
                    ASSERT_EQ(t.ctx_info.size(), static_cast<size_t>(contexts)) << time << " " << id;
                    for (int i = 0; i < contexts; ++i) {
                        EXPECT_EQ(t.ctx_info[i].ctx_name, "CTX" + std::to_string(i));
                        EXPECT_EQ(t.ctx_info[i].mod_info.size(), 3u);
                    }
                }
            // Into a node's series the same.
            NodeMemoryMap node;
            // The same file is parsed again and merged into a node series. Each point holds four
            // values per context, and point.layout indexes the node's list of layouts, whose entry
            // must be the same length.
            node.merge(parse(c.version, dir.file("vxserver.log")));
            const auto& point = node.tenants.at("1001").at("2024-05-01 10:00:00");
            EXPECT_EQ(point.bytes.size(), static_cast<size_t>(contexts) * 4);
            EXPECT_EQ(node.layouts[point.layout].size(), static_cast<size_t>(contexts) * 4);
        }
    }
}

// A gzip-compressed log cut short: the dumps before the break count and the
// break is named; a file that gives no text at all is not read.
TEST(AnalyzeMemory, GzipCutShortKeepsTheDumpsBefore) {
    TempDir dir;
    std::string text;
    // Builds 60 band-B dumps with three tenants, at times from 10:00:00 to 10:09:50.
    for (int i = 0; i < 60; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "2024-05-01 10:%02d:%02d", i / 6, (i % 6) * 10);
        text += vxtest::memory_dump('B', t, tenants(3), true, true);
    }
    std::string plain = dir.write("vxserver.log.1", text);
    // gzip -c writes the compressed copy beside the plain file and leaves the plain file in place.
    ASSERT_EQ(std::system(("gzip -c " + plain + " > " + plain + ".gz").c_str()), 0);
    std::string gz = TempDir::read(plain + ".gz");
    // Keeps the first half of the compressed bytes.
    std::string path = dir.write("vxserver.log.2.gz", gz.substr(0, gz.size() / 2));
    MemoryDumpParser p(memory_band("4.2.5.3"));
    NodeMemoryMap node;
    // begin_file is called before the samples of a file are added to the node.
    node.begin_file();
    std::string note;
    // This overload hands each completed sample to the callback, writes any note into note, and
    // returns the number of markers met.
    size_t markers = p.parse_file(path, [&](const std::string& t, MemSample&& s) { node.add(t, std::move(s)); }, &note);
    EXPECT_GT(markers, 5u);
    EXPECT_LT(markers, 60u);
    // The dump after the last marker may be cut off, so the node may hold one sample fewer than
    // the marker count.
    EXPECT_GE(node.tenants.at("1001").size(), markers - 1);
    // rfind with position 0 is a starts-with test: the note must begin with the read-in-part text.
    EXPECT_EQ(note.rfind("Read in part: " + path + ": the gzip data ends early after line ", 0), 0u) << note;
    std::string none = dir.write("vxserver.log.3.gz", gz.substr(0, 12));
    // Twelve bytes of gzip yield no text at all, so the file is refused with an exception. A null
    // note pointer is accepted.
    EXPECT_THROW(p.parse_file(none, [](const std::string&, MemSample&&) {}, nullptr), VXDIAGException);
}

// Parses tenant lines with comma-grouped byte numbers under band D. Tenant 1002's line has no
// rpc_hold field, so that field stays empty rather than zero.
TEST(AnalyzeMemory, TenantLineFieldsAndByteNumbers) {
    TempDir dir;
    std::string text =
        "[2024-05-01 10:00:00.1] INFO Run print tenant memstore usage task\n"
        "[2024-05-01 10:00:00.2] INFO [MEMORY] tenant: 1001, limit: 2,147,483,648 hold: 1,073,741,824 rpc_hold: 0 "
        "cache_hold: 8,388,608 cache_used: 8,388,608 cache_item_count: 4\n"
        "[2024-05-01 10:00:00.3] INFO [MEMORY] tenant: 1002, limit: 1 hold: 5 cache_hold: 6 cache_used: 7 "
        "cache_item_count: 8\n"
        "[2024-05-01 10:00:00.4] INFO [CHUNK_MGR] end\n";
    MemoryMap m = parse("3.2.4", dir.write("vxserver.log", text));
    const MemSample& s = m.samples.at("2024-05-01 10:00:00");
    EXPECT_EQ(s.order, (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(s.tenants.at("1001").hold, 1073741824);
    EXPECT_EQ(s.tenants.at("1001").cache_used, 8388608);
    EXPECT_EQ(s.tenants.at("1002").hold, 5);
    EXPECT_FALSE(s.tenants.at("1002").rpc_hold.has_value());
    // Surrounding spaces and grouping commas are dropped, while a trailing letter is rejected with
    // std::invalid_argument.
    EXPECT_EQ(convert_string_bytes_2_int_bytes(" 2,147,483,648 "), 2147483648);
    EXPECT_THROW(convert_string_bytes_2_int_bytes("12x"), std::invalid_argument);
}

TEST(AnalyzeMemory, FailuresKeepEarlierSamplesAndLaterFilesWin) {
    TempDir dir;
    // A module line before the context's wash line (newer layout) ends the file.
    std::string good = vxtest::memory_dump('C', "2024-05-01 10:00:00", tenants(1), true, true);
    std::string bad = "[2024-05-01 10:00:10.1] INFO runTimerTask x MemDumpTimer\n"
                      "[2024-05-01 10:00:10.2] INFO [MEMORY] tenant: 1001, limit: 1 hold: 1 cache_hold: 1 cache_used: 1 "
                      "cache_item_count: 1\n"
                      "[2024-05-01 10:00:10.3] INFO [MEMORY] hold=1 used=1 count=1 avg_used=1 block_cnt=1 chunk_cnt=1 mod=X\n";
    std::string path = dir.write("vxserver.log", good + bad);
    MemoryDumpParser p(memory_band("4.2.1.0"));
    MemoryMap m;
    // The second dump fails, but the first sample was already written into m, so the caller's map
    // keeps it.
    EXPECT_THROW(p.parse_file(path, m), std::exception);
    EXPECT_EQ(m.samples.count("2024-05-01 10:00:00"), 1u);

    // No marker: nothing.
    EXPECT_TRUE(parse("4.2.1.0", dir.write("plain.log", "[2024-05-01 10:00:00.1] INFO x\n")).order.empty());

    // Two files sharing a sample time: the later file's values win.
    NodeMemoryMap node;
    // Two files carry the same sample time. After both merges, the second file's hold of
    // 5368709120 replaces the first file's value.
    node.merge(parse("4.2.1.0", dir.write("a.log", vxtest::memory_dump('C', "2024-05-01 10:00:00", tenants(1), true, true))));
    node.merge(parse("4.2.1.0", dir.write("b.log", vxtest::memory_dump('C', "2024-05-01 10:00:00",
                                                                          tenants(1, 5368709120), true, true))));
    EXPECT_EQ(node.tenants.at("1001").at("2024-05-01 10:00:00").hold, 5368709120);
}

// Which lines belong to a dump: from a marker to its end-of-dump line; a
// marker met inside a dump keeps the reading going to one more end line;
// dump-like lines outside every dump are never read.
TEST(AnalyzeMemory, OnlyLinesFromAMarkerToItsEndAreRead) {
    // The helpers build log lines with a timestamp and level, a dump marker, a dump end line, and
    // a tenant line holding 1 MiB.
    auto at = [](const char* time, const std::string& text) {
        return std::string("[2024-05-01 ") + time + ".100000] INFO  " + text + "\n";
    };
    auto marker = [&](const char* time) { return at(time, "[COMMON] run [1][MemDumpTimer] Run print tenant memory usage task"); };
    auto end = [&](const char* time) { return at(time, "[COMMON] print_tenant_usage [1][MemDumpTimer] [CHUNK_MGR] done"); };
    auto tenant = [&](const char* time, const char* id) {
        return at(time, std::string("[MEMORY] tenant: ") + id +
                            ", limit: 1 hold: 1,048,576 cache_hold: 0 cache_used: 0 cache_item_count: 0");
    };
    std::string text = tenant("09:59:00", "9999") +                                     // before any marker
                       marker("10:00:00") + tenant("10:00:00", "1001") + end("10:00:01") +
                       tenant("10:00:05", "8888") +                                     // between dumps
                       marker("10:00:10") + tenant("10:00:10", "1001") +
                       marker("10:00:20") + tenant("10:00:20", "1002") + end("10:00:21") +  // the second marker's end
                       tenant("10:00:22", "7777") + end("10:00:23") +                   // read up to this end
                       tenant("10:00:30", "6666");                                      // after the last end
    TempDir dir;
    MemoryDumpParser p(memory_band("4.2.5.3"));
    MemoryMap m;
    // Three markers are counted. The 10:00:10 dump keeps only 1001, because the marker at 10:00:20
    // starts a new sample that gets 1002. After that marker's end line, reading carries on to the
    // next end line, so 7777 joins the 10:00:20 sample. 9999, 8888 and 6666 lie outside every dump
    // and appear nowhere.
    EXPECT_EQ(p.parse_file(dir.write("vxserver.log", text), m), 3u);
    ASSERT_EQ(m.order, (std::vector<std::string>{"2024-05-01 10:00:00", "2024-05-01 10:00:10", "2024-05-01 10:00:20"}));
    EXPECT_EQ(m.samples.at("2024-05-01 10:00:00").order, std::vector<std::string>{"1001"});
    EXPECT_EQ(m.samples.at("2024-05-01 10:00:10").order, std::vector<std::string>{"1001"});
    EXPECT_EQ(m.samples.at("2024-05-01 10:00:20").order, (std::vector<std::string>{"1002", "7777"}));
}

TEST(AnalyzeMemory, ChartRules) {
    // Tick positions by sample count, as fixed by these cases. 13 samples give the first and the
    // 13th, 20 samples add the last, 6 samples give both ends, and 5 or 12 samples give only the
    // last.
    EXPECT_EQ(MemoryChartWriter::tick_positions(13), (std::vector<size_t>{0, 12}));
    EXPECT_EQ(MemoryChartWriter::tick_positions(20), (std::vector<size_t>{0, 12, 19}));
    EXPECT_EQ(MemoryChartWriter::tick_positions(6), (std::vector<size_t>{0, 5}));
    EXPECT_EQ(MemoryChartWriter::tick_positions(5), (std::vector<size_t>{4}));
    EXPECT_EQ(MemoryChartWriter::tick_positions(12), (std::vector<size_t>{11}));
    // to_mib rounds half to even: 1.5 MiB and 2.5 MiB both give 2, and 3.5 MiB gives 4.
    EXPECT_EQ(MemoryChartWriter::to_mib(1572864), 2);
    EXPECT_EQ(MemoryChartWriter::to_mib(2621440), 2);
    EXPECT_EQ(MemoryChartWriter::to_mib(3670016), 4);
    // Colours repeat every 15 indexes, so color(0) is blue and color(3) is red.
    for (size_t i : {15, 16, 17, 18}) EXPECT_STREQ(MemoryChartWriter::color(i), MemoryChartWriter::color(i - 15));
    EXPECT_STREQ(MemoryChartWriter::color(15), "blue");
    EXPECT_STREQ(MemoryChartWriter::color(18), "red");

    // 12 keys, 2 of them "-SUMMARY": the ten others, largest average first.
    std::vector<std::string> keys;
    std::vector<double> avg;
    for (int i = 0; i < 12; ++i) {
        // Positions 5 and 11 are SUMMARY keys with an average of 1e9. Every other key averages its
        // own position, so the ranking runs from 10 down to 0, and the SUMMARY keys are left out
        // despite their size.
        keys.push_back(i % 6 == 5 ? "c-SUMMARY" : "c-m" + std::to_string(i));
        avg.push_back(i == 5 || i == 11 ? 1e9 : i);
    }
    auto top = MemoryChartWriter::top_modules(keys, avg);
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top.front(), 10u);
    EXPECT_EQ(top.back(), 0u);
    // 10 keys, 1 "-SUMMARY": nine in key order.
    keys.resize(10);
    avg.resize(10);
    // With only nine candidates none is dropped, and they come back in key order rather than by
    // average.
    EXPECT_EQ(MemoryChartWriter::top_modules(keys, avg), (std::vector<size_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
}

// The y tick labels of each plot of a tenant page, plot by plot.
std::vector<std::vector<std::string>> y_labels_by_plot(const std::string& page) {
    // Captures the text of right-anchored text elements, which are the y tick labels.
    static const std::regex label(R"re(text-anchor="end">([^<]*)</text>)re");
    // Each plot begins at its background rectangle with this fill. The page is split at every
    // occurrence, and the last part runs to the end of the page.
    const std::string plot_start = "fill=\"#e5ecf6\"/>";
    std::vector<std::vector<std::string>> out;
    for (size_t at = page.find(plot_start); at != std::string::npos;) {
        size_t next = page.find(plot_start, at + 1);
        std::string part = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
        out.emplace_back();
        for (std::sregex_iterator it(part.begin(), part.end(), label), end; it != end; ++it)
            out.back().push_back((*it)[1]);
        at = next;
    }
    return out;
}

// Small values are drawn with whole-number labels ("%.0f"): the steps are
// whole, so no label repeats or misplaces its value (a half step would read
// "0, 0, 1, 2, 2"). A table of small ranges, and larger ones 10x apart.
TEST(AnalyzeMemory, HoldChartTicksAreDistinctWholeValues) {
    // mib gives each sample's hold in MiB, and want gives the exact labels expected, or nothing
    // when only the ordering and range rules apply.
    struct Case {
        std::vector<int64_t> mib;
        std::vector<std::string> want;  // empty: only the rules below
    } cases[] = {
        {{0, 1, 2}, {"0", "1", "2"}},
        {{0, 0, 0}, {"0", "1"}},
        {{1, 1}, {"0", "1"}},
        {{0, 3}, {"0", "1", "2", "3"}},
        {{2, 7}, {"0", "2", "4", "6", "8"}},
        {{0, 12}, {"0", "5", "10", "15"}},
        {{0, 13}, {}},
        {{5, 130}, {}},
        {{50, 1300}, {}},
        {{500, 13000}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.mib));
        NodeMemoryMap node;
        MemoryMap m;
        for (size_t i = 0; i < c.mib.size(); ++i) {
            // reset starts the sample for that time, and put adds tenant 1001 to it, with hold
            // converted from MiB to bytes.
            MemSample& s = m.reset("2024-05-01 10:00:0" + std::to_string(i));
            s.put("1001").hold = c.mib[i] * 1048576;
        }
        node.merge(std::move(m));
        TempDir d;
        MemoryChartWriter::write(node, d.path());
        auto plots = y_labels_by_plot(TempDir::read(d.file("tenant-1001_hold_memory.html")));
        // A tenant page has three plots, and the hold plot is the first. A flat range such as {0,
        // 0, 0} still gets two labels, 0 and 1.
        ASSERT_EQ(plots.size(), 3u);
        const auto& labels = plots[0];
        if (!c.want.empty()) EXPECT_EQ(labels, c.want);
        ASSERT_GE(labels.size(), 2u);
        // Labels must rise strictly, start at or below the smallest value and end at or above the
        // largest.
        for (size_t i = 1; i < labels.size(); ++i) EXPECT_LT(std::stoll(labels[i - 1]), std::stoll(labels[i])) << i;
        EXPECT_LE(std::stoll(labels.front()), *std::min_element(c.mib.begin(), c.mib.end()));
        EXPECT_GE(std::stoll(labels.back()), *std::max_element(c.mib.begin(), c.mib.end()));
    }
}

TEST(AnalyzeMemory, PagesPerTenantCountAndUnsafeIds) {
    // Builds a node with two samples, each listing count tenants that hold 1 MiB times their
    // position plus one.
    auto node_with = [](int count) {
        NodeMemoryMap node;
        MemoryMap m;
        for (const char* t : {"2024-05-01 23:59:50", "2024-05-02 00:00:00"}) {
            MemSample& s = m.reset(t);
            for (int i = 0; i < count; ++i) s.put(std::to_string(1001 + i)).hold = 1048576 * (i + 1);
        }
        node.merge(std::move(m));
        return node;
    };
    TempDir d19;
    MemoryChartWriter::write(node_with(19), d19.path());
    size_t pages = 0;
    for (auto& e : fs::directory_iterator(d19.path())) pages += e.path().extension() == ".html";
    // Nineteen tenants give 19 tenant pages plus the index and the TOP15 page.
    EXPECT_EQ(pages, 21u);
    // Past 19 tenants no page is drawn, and never in silence: the writer
    // says so and why, before it writes anything.
    for (int count : {20, 200}) {
        TempDir d;
        try {
            MemoryChartWriter::write(node_with(count), d.path());
            ADD_FAILURE() << count << " tenants: no refusal";
        } catch (const TooManyTenants& e) {
            EXPECT_EQ(std::string(e.what()),
                      "no chart was drawn: the memory dumps list " + std::to_string(count) +
                          " tenants, more than the 19 that the charts of a node can show");
        }
        // After a refusal, the output directory must still be empty.
        EXPECT_TRUE(fs::is_empty(d.path())) << count;
    }

    TempDir d;
    NodeMemoryMap node;
    MemoryMap m;
    MemSample& s = m.reset("2024-05-01 10:00:00");
    // The ids "../x" and "<b>" get no page of their own. The recursive listing shows exactly three
    // files and no subdirectory.
    s.put("../x").hold = 1;
    s.put("<b>").hold = 2;
    s.put("1001").hold = 3;
    node.merge(std::move(m));
    MemoryChartWriter::write(node, d.path());
    std::vector<std::string> written;
    for (auto& e : fs::recursive_directory_iterator(d.path())) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"TOP15_tenant_hold_memory.html", "index.html",
                                                 "tenant-1001_hold_memory.html"}));
    std::string overview = TempDir::read(d.file("TOP15_tenant_hold_memory.html"));
    EXPECT_EQ(overview.find("<b>"), std::string::npos);
    // In the overview, "<b>" appears only in its escaped form.
    EXPECT_NE(overview.find("tenant-&lt;b&gt;"), std::string::npos);
    std::string index = TempDir::read(d.file("index.html"));
    // The index must hold the exact tenant link and title text.
    EXPECT_NE(index.find("<a href=\"tenant-1001_hold_memory.html\">租户 1001</a>"), std::string::npos);
    EXPECT_NE(index.find("TOP 15 租户 hold 内存曲线图"), std::string::npos);
    EXPECT_NE(index.find("<title>内存分析概览</title>"), std::string::npos);
    std::string page = TempDir::read(d.file("tenant-1001_hold_memory.html"));
    EXPECT_NE(page.find("租户-1001 top10 mod hold内存曲线图"), std::string::npos);
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));  // no remote address but the namespace
    EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace analyze_memory_test
