// The flame-graph layer: the two perl scripts on `perf script` text, the SVG
// in a real browser (titles, click to zoom), and the step that puts the
// picture into a downloaded pack or leaves the pack as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "common/ssh_client/shell_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/gather/flame_graph_maker.hpp"
#include "temp_dir.hpp"

namespace flame_graph_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// The checkout root is two levels above the fixtures directory, and both perl scripts are found
// under it. The same root goes to FlameGraphMaker, so the direct script runs and the maker use the
// same scripts.
const fs::path kSource = fs::path(VXDIAG_FIXTURES).parent_path().parent_path();
const std::string kCollapse = (kSource / "dependencies/bin/stackcollapse-perf.pl").string();
const std::string kGraph = (kSource / "dependencies/bin/flamegraph.pl").string();
const std::string kViz = std::string(VXDIAG_FIXTURES) + "/perf/flame.viz";

// Commands go through /bin/sh -c so that pipes, redirections and "cd ... &&" work inside one
// string.
ProcessResult sh(const std::string& cmd) { return run_process({"/bin/sh", "-c", cmd}, std::nullopt, 60.0); }

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search restarts one byte past each hit, so overlapping hits count: "aa" in "aaa" gives
    // 2.
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

std::vector<std::string> tar_list(const std::string& archive) {
    // Piping through sort makes the listing independent of member order in the archive, so the
    // tests compare against vectors written in sorted order.
    ProcessResult r = sh("tar -tzf " + shell_quote(archive) + " | sort");
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
        // Only text ended by a newline becomes an entry; each line sort prints ends with one.
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// A pack as the node makes it: one directory holding the files.
std::string make_pack(const TempDir& t, const std::string& name, const std::vector<std::string>& files) {
    for (const auto& f : files) {
        fs::path p = fs::path(t.path()) / "node" / name / f;
        fs::create_directories(p.parent_path());
        // Every file named flame.viz gets the real `perf script` fixture, so the maker has samples
        // to draw; other files get the placeholder "x\n".
        if (p.filename() == "flame.viz") fs::copy_file(kViz, p);
        else t.write("node/" + name + "/" + f, "x\n");
    }
    fs::create_directories(t.file("pack"));
    std::string archive = t.file("pack/" + name + ".tar.gz");
    // tar runs inside "node", so the archive holds one top-level directory named after the pack.
    // The maker tests expect listings without that prefix, so the maker writes the directory's
    // contents back at the archive's top level.
    EXPECT_EQ(sh("cd " + shell_quote(t.file("node")) + " && tar -czf " + shell_quote(archive) + " " + name).exit_status, 0);
    return archive;
}

}  // namespace

TEST(FlameGraphScripts, CollapseFoldsPerfScriptSamples) {
    // The collapse script reads the fixture on stdin and prints folded "frame;frame count" lines.
    ProcessResult r = sh("perl " + shell_quote(kCollapse) + " < " + shell_quote(kViz));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Outermost frame first, offsets dropped, unknown symbols named by their
    // object, blanks and parentheses of C++ names kept, ";" inside names and
    // commands made ":", the last sample counted without a closing blank line.
    EXPECT_EQ(r.out,
              "log io;worker(void*);write_log<a:b> 1\n"
              "vxserver;[libc.so.6];worker(void*);std::vector<int, std::allocator<int> >::push_back(int const&) 1\n"
              "vxserver;[unknown];worker(void*);__x64_sys_read 1\n"
              "vxserver;__libc_start_call_main;main 1\n"
              "vxserver;__libc_start_call_main;main;busy_work 2\n");
}

TEST(FlameGraphScripts, GraphRefusesInputWithoutSamples) {
    for (const char* input : {"", "not a folded line\n", "# only a comment\n\n"}) {
        // printf '%s' feeds each input byte for byte, so the empty case really gives an empty
        // stdin rather than a newline.
        ProcessResult r = sh("printf '%s' " + shell_quote(input) + " | perl " + shell_quote(kGraph));
        EXPECT_EQ(r.exit_status, 1) << input;
        EXPECT_NE(r.err.find("no stack samples in input"), std::string::npos) << input;
        EXPECT_EQ(r.out, "") << input;
    }
}

TEST(FlameGraphScripts, FramesMergeByPathWithTitlesAndEscapedNames) {
    TempDir t;
    // "a;b!x" sorts between "a;b" and "a;b;c" as text; b must still be one frame.
    std::string folded = "a;b 1\na;b!x 1\na;b;c 2\nevil;</title><script>alert(1)</script>&\"' 1\na;b 1\n";
    std::string in = t.write("in.folded", folded);
    ProcessResult r = sh("perl " + shell_quote(kGraph) + " < " + shell_quote(in));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string& svg = r.out;
    EXPECT_EQ(count(svg, "<g class=\"f\""), 7u);  // all, a, b, b!x, c, evil and its callee
    EXPECT_EQ(count(svg, "data-n=\"b\""), 1u);
    EXPECT_NE(svg.find("<title>all (6 samples, 100.00%)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>b (4 samples, 66.67%)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>c (2 samples, 33.33%)</title>"), std::string::npos);
    // The injected markup must never appear raw: every one of < > & " ' is written as an entity
    // inside titles.
    EXPECT_EQ(svg.find("<script>alert"), std::string::npos);
    EXPECT_NE(svg.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&apos;"), std::string::npos);
}

// Clicking a frame in a browser zooms to it: its callers stay as full-width
// faded bars, frames beside it are hidden, its callees widen with it.
TEST(FlameGraphScripts, ClickZoomsInBrowser) {
    // A missing browser fails the test instead of skipping it, so the zoom check cannot silently
    // drop out.
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_FAIL() << "chromium not installed";
    TempDir t;
    ProcessResult r = sh("perl " + shell_quote(kCollapse) + " < " + shell_quote(kViz) + " | perl " + shell_quote(kGraph));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A probe clicks "main" once the picture's own script has set itself up.
    std::string probe =
        "<script><![CDATA[window.addEventListener('load', function () {"
        " var gs = document.getElementById('frames').getElementsByTagName('g');"
        " for (var i = 0; i < gs.length; i++) if (gs[i].getAttribute('data-n') == 'main')"
        "   gs[i].getElementsByTagName('rect')[0].dispatchEvent(new MouseEvent('click', {bubbles: true}));"
        "});]]></script></svg>";
    std::string svg = r.out;
    // rfind takes the last closing tag. The probe ends with its own "</svg>", so the document
    // stays closed.
    svg.replace(svg.rfind("</svg>"), 6, probe);
    t.write("g.svg", svg);
    // timeout exits 124 when the 120 s run out, which is checked below. The dead proxy and the
    // resolver rule keep the browser off the network. --virtual-time-budget gives the load handler
    // time to run before --dump-dom prints the DOM.
    std::string cmd = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                      "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                      "--proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" +
                      shell_quote(t.file("profile")) + " --virtual-time-budget=2000 --dump-dom " +
                      shell_quote("file://" + t.file("g.svg")) + " 2>/dev/null";
    ProcessResult b = sh(cmd);
    ASSERT_NE(b.exit_status, 124) << "headless chromium did not finish within 120 s";
    const std::string& dom = b.out;
    ASSERT_NE(dom.find("</svg>"), std::string::npos) << "no picture dumped";
    // The text of a frame runs from its data-n attribute back to the enclosing "<g " and forward
    // to "</g>". An unknown name gives "", so every find on it fails its check.
    auto frame = [&](const std::string& name) {
        auto at = dom.find("data-n=\"" + name + "\"");
        if (at == std::string::npos) return std::string();
        auto start = dom.rfind("<g ", at);
        return dom.substr(start, dom.find("</g>", at) - start);
    };
    EXPECT_NE(frame("main").find("class=\"f\""), std::string::npos) << frame("main");
    // The zoomed frame takes the full 1180 width. main has 3 samples (1 own, 2 in busy_work), so
    // busy_work widens to 1180 × 2/3 = 786.67.
    EXPECT_NE(frame("main").find("width=\"1180.00\""), std::string::npos) << frame("main");
    EXPECT_NE(frame("busy_work").find("width=\"786.67\""), std::string::npos) << frame("busy_work");
    // Callers of the clicked frame get class "f p", frames beside it get "f hide", and the unzoom
    // text loses its hiding class.
    EXPECT_NE(frame("vxserver").find("class=\"f p\""), std::string::npos) << frame("vxserver");
    EXPECT_NE(frame("all").find("class=\"f p\""), std::string::npos) << frame("all");
    EXPECT_NE(frame("__x64_sys_read").find("class=\"f hide\""), std::string::npos);
    EXPECT_NE(frame("log io").find("class=\"f hide\""), std::string::npos);
    EXPECT_NE(dom.find("<text id=\"unzoom\" class=\"\""), std::string::npos);
}

TEST(FlameGraphMaker, PictureJoinsThePackAtItsTopLevel) {
    TempDir t;
    std::string archive = make_pack(t, "perf_127.0.0.2_20261214120000", {"flame.viz", "flame.data", "top.txt"});
    FlameGraphMaker maker(IO::fake(), kSource.string());
    ASSERT_TRUE(maker.add_to_pack(archive, t.file("pack")));
    EXPECT_EQ(tar_list(archive), (std::vector<std::string>{"flame.data", "flame.svg", "flame.viz", "top.txt"}));
    // Only the archive is left in the pack directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.file("pack")), fs::directory_iterator()), 1);
    ProcessResult svg = sh("tar -xzOf " + shell_quote(archive) + " flame.svg");
    // busy_work has 2 of the fixture's 6 samples: 2/6 = 33.33%.
    EXPECT_NE(svg.out.find("<title>busy_work (2 samples, 33.33%)</title>"), std::string::npos);
}

TEST(FlameGraphMaker, EveryProcessDirectoryGetsItsPicture) {
    TempDir t;
    // Each process directory with a flame.viz gets its own flame.svg; 33 has none, so its listing
    // gains no picture.
    std::string archive = make_pack(t, "perf_n", {"11/flame.viz", "11/top.txt", "22/flame.viz", "22/top.txt", "33/top.txt"});
    FlameGraphMaker maker(IO::fake(), kSource.string());
    ASSERT_TRUE(maker.add_to_pack(archive, t.file("pack")));
    EXPECT_EQ(tar_list(archive), (std::vector<std::string>{"11/", "11/flame.svg", "11/flame.viz", "11/top.txt", "22/",
                                                           "22/flame.svg", "22/flame.viz", "22/top.txt", "33/",
                                                           "33/top.txt"}));
}

// Missing scripts, a pack without call-graph text, a graph script that fails,
// one that hangs, an unreadable archive: the pack stays byte for byte as downloaded.
TEST(FlameGraphMaker, FailuresLeaveThePackAsDownloaded) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // nullptr keeps the checkout's scripts. "" makes an empty dependencies/bin with no
        // scripts. Any other text replaces flamegraph.pl, next to a copy of the real collapse
        // script.
        const char* graph_script;  // nullptr: the real scripts
        bool corrupt = false;
    };
    const Case cases[] = {
        {"no scripts", {"flame.viz"}, ""},
        {"no flame.viz", {"top.txt", "sample.viz"}, nullptr},
        {"graph fails", {"flame.viz", "top.txt"}, "print STDERR \"bad \\xff input\\n\"; exit 3;\n"},
        {"graph hangs", {"flame.viz"}, "sleep 30; exit 0;\n"},
        {"corrupt archive", {"flame.viz"}, nullptr, true},
    };
    for (const Case& c : cases) {
        TempDir t;
        std::string archive = make_pack(t, "perf_n", c.files);
        // The archive is overwritten after make_pack, so the bytes saved as "before" are already
        // the corrupt ones.
        if (c.corrupt) t.write("pack/perf_n.tar.gz", "this is not a gzip tar");
        std::string before = TempDir::read(archive);
        std::string base = kSource.string();
        if (c.graph_script) {
            base = t.file("scripts");
            fs::create_directories(base + "/dependencies/bin");
            if (*c.graph_script) {
                fs::copy_file(kCollapse, base + "/dependencies/bin/stackcollapse-perf.pl");
                t.write("scripts/dependencies/bin/flamegraph.pl", c.graph_script);
            }
        }
        // With 2.0 passed here, the hanging script (sleep 30) must still give up within the 20 s
        // checked below.
        FlameGraphMaker maker(IO::fake(), base, 2.0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(maker.add_to_pack(archive, t.file("pack"))) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
        // Every failure returns false, leaves the archive byte-identical and leaves only the
        // archive in the pack directory.
        EXPECT_EQ(TempDir::read(archive), before) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(t.file("pack")), fs::directory_iterator()), 1) << c.name;
    }
}

}  // namespace flame_graph_test
