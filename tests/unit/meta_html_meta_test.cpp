/*
 * Tests the global HTML fragment dictionary and the escaping helpers on GlobalHtmlMeta. The first
 * test checks that each of the eight registered fragments is present, refers to no outside
 * address, and holds its fixed markers. The second test checks that escape, js_literal and render
 * turn markup in values into text, and that the help address set on the class reaches the
 * version-4 footer escaped. A browser fixture builds a plan-monitor page from header, body and
 * footer in a temporary directory, links the repository's web assets beside it, and dumps the DOM
 * that headless Chromium produced. The last test therefore checks what the page's scripts actually
 * drew, not just the source text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "handler/meta/html_meta.hpp"
#include "headless_chromium.hpp"

namespace vxdiag::meta_html_meta_test {
namespace {

namespace fs = std::filesystem;
using H = GlobalHtmlMeta;

// The keys whose fragments are checked. The first test also requires the dictionary to hold
// exactly eight keys, so a new fragment needs an entry here as well.
const char* kKeys[] = {"sql_plan_monitor_report_header",     "sql_plan_monitor_report_header_vxversion4",
                       "sql_plan_monitor_report_footer",     "sql_plan_monitor_report_footer_vxversion4",
                       "sql_review_html_head_template",      "analyze_sql_html_head_template",
                       "html_footer_temple",                 "html_script_templete"};

// An unknown key yields the empty string, which the first test rejects through its ASSERT_FALSE on
// empty text.
std::string frag(const char* key) { return html_dict.get_value(key).value_or(""); }

TEST(MetaHtmlMeta, FragmentsAreRegisteredAndOffline) {
    EXPECT_EQ(html_dict.keys().size(), 8u);
    for (const char* key : kKeys) {
        SCOPED_TRACE(key);
        std::string text = frag(key);
        ASSERT_FALSE(text.empty());
        // Nothing is fetched from outside: no absolute or protocol-relative address.
        EXPECT_EQ(text.find("http:"), std::string::npos);
        EXPECT_EQ(text.find("https:"), std::string::npos);
        // A protocol-relative "//" address takes the page's scheme, so it would fetch from the
        // network even though it contains neither "http:" nor "https:".
        EXPECT_EQ(text.find("src=\"//"), std::string::npos);
        EXPECT_EQ(text.find("href=\"//"), std::string::npos);
    }
    // Both plan-monitor headers must name every web asset by the relative, double-quoted path
    // "./resources/web/<asset>". That path only resolves when the report sits next to a resources
    // directory.
    for (const char* key : {"sql_plan_monitor_report_header", "sql_plan_monitor_report_header_vxversion4"}) {
        std::string head = frag(key);
        for (const std::string& asset : H::web_assets())
            EXPECT_NE(head.find("\"./resources/web/" + asset + "\""), std::string::npos) << key << " " << asset;
        // rfind with start position 0 can only match at offset 0, so this checks that the header
        // begins with a lowercase doctype.
        EXPECT_EQ(head.rfind("<!doctype html>", 0), 0u);
        EXPECT_NE(head.find("<div class=\"help\"><h2>SQL Monitor Report</h2></div>"), std::string::npos);
        EXPECT_NE(head.find("请将 sql_plan_monitor_report.html 文件放到 resources 相同目录后再访问。否则无法显示可视化图表。"),
                  std::string::npos);
    }
    // The audit report's sections open with a plain script: its head loads none.
    EXPECT_EQ(frag("analyze_sql_html_head_template").find("<script"), std::string::npos);
    EXPECT_EQ(frag("html_script_templete").find("jQuery"), std::string::npos);
    EXPECT_NE(frag("analyze_sql_html_head_template").find("<title>Tenant SQL Diagnostic Report</title>"),
              std::string::npos);
    EXPECT_NE(frag("sql_review_html_head_template").find("<h1>SQL Review Report</h1>"), std::string::npos);
    // The footer is compared whole, trailing newline included, because it is appended verbatim
    // after every report body.
    EXPECT_EQ(frag("html_footer_temple"), "</body>\n</html>\n");

    // A separately constructed instance answers an unknown key with an empty result and prints a
    // message to stdout. The exact text, ending in "\r\n", is compared, so rewording the message
    // breaks this check.
    GlobalHtmlMeta other;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(other.get_value("no_such_fragment"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getno_such_fragmentfailed\r\n");
}

TEST(MetaHtmlMeta, EscapingOfValues) {
    // escape replaces &, <, >, double quote and single quote. The single quote becomes the numeric
    // form &#39;.
    EXPECT_EQ(H::escape("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    // The bytes E2 80 A8 are the UTF-8 form of U+2028, a character that some JavaScript parsers
    // treat as a line break inside a string.
    Value v = {{"op", "</script><script>alert(1)</script>"}, {"sep", "a\xE2\x80\xA8" "b"}, {"n", 3}};
    std::string js = H::js_literal(v);
    EXPECT_EQ(js.find("</"), std::string::npos) << js;
    EXPECT_EQ(js.find('<'), std::string::npos);
    EXPECT_NE(js.find("\\u003c/script\\u003e"), std::string::npos);
    EXPECT_NE(js.find("a\\u2028b"), std::string::npos);
    EXPECT_NE(js.find("\"n\": 3"), std::string::npos);

    // render fills #{name} placeholders. Values from the first map are HTML-escaped, which also
    // keeps them inside the title attribute. Values from the second map go in raw, and a
    // placeholder found in neither map is left as written. For example, t closes no quote because
    // its '"' becomes &quot;.
    std::string out = H::render("<td title=\"#{t}\">#{v}</td>#{inner}#{missing}",
                                {{"t", "\"><img src=x onerror=alert(1)>"}, {"v", "<b>x</b>"}},
                                {{"inner", "<br>"}});
    EXPECT_EQ(out, "<td title=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\">&lt;b&gt;x&lt;/b&gt;</td><br>#{missing}");

    // The help address is escaped before it goes into the footer's href, so a quote in it cannot
    // end the attribute.
    H::set_help_address("https://docs.example/\"><script>");
    std::string footer = frag("sql_plan_monitor_report_footer_vxversion4");
    EXPECT_NE(footer.find("href=\"https://docs.example/&quot;&gt;&lt;script&gt;\""), std::string::npos);
    // The address is global state, so it is cleared here. With an empty address the footer keeps
    // the link text but drops the href, and later reads of the footer see that.
    H::set_help_address("");
    EXPECT_EQ(frag("sql_plan_monitor_report_footer_vxversion4").find("href="), std::string::npos);
    EXPECT_NE(frag("sql_plan_monitor_report_footer_vxversion4").find("帮助文档"), std::string::npos);
}

// A plan-monitor page with hostile values from the "database", opened in
// headless Chromium with every network address unreachable.
class MetaHtmlBrowser : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // char array. Each test gets its own fresh directory.
        char tmpl[] = "/tmp/vxdiag_meta_html_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reports any missing asset without stopping, so the page still loads and the failure shows
    // alongside what rendered. It symlinks the source tree's resources/web so the header's
    // relative paths resolve on disk. It writes the page under the file name the header's notice
    // uses, and keeps the browser profile inside the temporary directory so TearDown removes it
    // too.
    std::string dump_dom(const std::string& html) {
        fs::path web = fs::path(VXDIAG_SOURCE_DIR) / "resources" / "web";
        for (const std::string& asset : H::web_assets())
            if (!fs::exists(web / asset)) ADD_FAILURE() << "missing " << (web / asset) << ": run scripts/install-deps";
        fs::create_directories(dir / "resources");
        fs::create_directory_symlink(web, dir / "resources" / "web");
        std::ofstream(dir / "sql_plan_monitor_report.html") << html;
        auto dump = testing_util::dump_dom((dir / "sql_plan_monitor_report.html").string(), (dir / "profile").string());
        browser_timed_out = dump.timed_out;
        return dump.dom;
    }

    fs::path dir;
    bool browser_timed_out = false;
};

// Counts matches that may overlap, because the search resumes one past each hit. For example,
// "aaa" contains "aa" twice.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST_F(MetaHtmlBrowser, HostileValuesShowAsTextAndAssetsLoadOffline) {
    // When require_chromium reports false, the test returns before any check and so passes without
    // running the browser.
    if (!testing_util::require_chromium()) return;
    // Combines a script element, an attribute break-out and an img onerror handler; any of these
    // that ran would change document.title.
    const std::string evil = "<script>document.title='pwned'</script>\"'><img src=x onerror=\"document.title='pwned'\">";
    Value serial = Value::array();
    // The first row carries the hostile string raw in op and svr_ip, so only js_literal and the
    // page's own drawing keep it as text. The second row's otherstat is escaped beforehand and
    // carries a literal <br>. The third row, named end, has no diff or figures.
    serial.push_back({{"tid", "1"}, {"op", evil}, {"opid", 0}, {"depth", 0}, {"rows", 10}, {"start", 100.0},
                      {"end", 100.5}, {"diff", 0.5}, {"svr_ip", evil}, {"tag", "op"}, {"otherstat", "-"},
                      {"rescan", 1}, {"cpu", 0.1}, {"io", 0.2}});
    serial.push_back({{"tid", "2"}, {"op", "TABLE SCAN"}, {"opid", 1}, {"depth", 1}, {"rows", 5}, {"start", 0},
                      {"end", 0}, {"diff", 0}, {"svr_ip", "127.0.0.1"}, {"tag", "op"},
                      {"otherstat", H::escape(evil) + "<br>io=3"}, {"rescan", 0}, {"cpu", 0}, {"io", 0}});
    serial.push_back({{"tid", ""}, {"op", "end"}, {"opid", 2}, {"depth", 0}, {"rows", 0}, {"start", 0}, {"end", 0}});
    // A 51-character statement and its 50-character prefix sit on either side of the length at
    // which the long-text controls must appear.
    std::string sql51 = "SELECT c1 FROM t1 WHERE c2 = 1 AND c3 = 2 AND c4=33";
    std::string sql50 = sql51.substr(0, 50);
    ASSERT_EQ(sql51.size(), 51u);
    // The two bar divs have the same ids as the two script variables that hold the rows. The ready
    // callback writes typeof $.fn.popover and two getSafeColor results onto body attributes, so
    // the dumped DOM shows whether the libraries loaded and ran.
    std::string body = "<div class=\"v\"><table><tr><td id=\"long\">" + H::escape(sql51) + "</td><td id=\"short\">" +
                       H::escape(sql50) + "</td><td id=\"evil\">" + H::escape(evil) + "</td></tr></table></div>\n" +
                       "<div class=\"bar\" id=\"detail_serial_v1\"></div><div class=\"bar\" id=\"detail_serial_v2\"></div>\n"
                       "<script>var detail_serial_v1 = " + H::js_literal(serial) + ";\nvar detail_serial_v2 = " +
                       H::js_literal(serial) + ";\n"
                       "$(function () { document.body.setAttribute('data-popover', typeof $.fn.popover);\n"
                       "document.body.setAttribute('data-colors', getSafeColor(0) + ' ' + getSafeColor(1)); });\n"
                       "</script>\n";
    std::string dom = dump_dom(frag("sql_plan_monitor_report_header_vxversion4") + body +
                               frag("sql_plan_monitor_report_footer_vxversion4"));
    // A page whose scripts never finish is a fault of the page.
    ASSERT_FALSE(browser_timed_out) << "headless chromium did not finish within 120 s";
    ASSERT_NE(dom.find("</html>"), std::string::npos) << "no page dumped";
    // Bootstrap and jQuery came from resources/web: the popover plug-in exists
    // and both detail graphs were drawn.
    EXPECT_NE(dom.find("data-popover=\"function\""), std::string::npos);
    // Both graphs are drawn from the same rows, so the matching row is expected exactly twice,
    // once per graph.
    EXPECT_EQ(count(dom, "<td>总时间</td><td>0s</td><td>0.5s</td>"), 2u);
    EXPECT_NE(dom.find("data-colors=\"#006633 #00FF00\""), std::string::npos);
    // Hostile values stay text: the title is untouched and no element came from them.
    EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
    // DOM serialisation quotes attribute values, so an img element parsed from the hostile value
    // would appear as <img src="x".
    EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos);
    EXPECT_EQ(dom.find("<script>document.title"), std::string::npos);
    EXPECT_NE(dom.find("&lt;script&gt;document.title="), std::string::npos);
    // The terminator is not drawn; the element without a start has an empty bar.
    EXPECT_EQ(dom.find(">end(2)<"), std::string::npos);
    EXPECT_NE(dom.find("class=\"empty\""), std::string::npos);
    // Long statements get the expand and copy controls; 50 characters do not.
    auto cell = [&](const std::string& id) {
        auto at = dom.find("id=\"" + id + "\"");
        return at == std::string::npos ? std::string() : dom.substr(at, dom.find("</td>", at) - at);
    };
    EXPECT_NE(cell("long").find("long-text-container"), std::string::npos);
    EXPECT_NE(cell("long").find(">展开<"), std::string::npos);
    EXPECT_NE(cell("long").find(">复制<"), std::string::npos);
    EXPECT_EQ(cell("short").find("long-text-container"), std::string::npos);
}

}  // namespace
}  // namespace vxdiag::meta_html_meta_test
