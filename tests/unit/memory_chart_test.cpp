// The memory charts as drawn: every point of every line inside its plot box
// (the y axis reaches past the largest value), x labels that do not overlap
// with 1,000 samples, and the same page as headless Chromium paints it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "common/tool/line_chart.hpp"
#include "handler/analyzer/memory_chart_writer.hpp"
#include "headless_chromium.hpp"
#include "temp_dir.hpp"

namespace memory_chart_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// 1,000 samples 10 s apart for three tenants whose largest values lie well
// above the last round tick below them (1,237 MiB against a tick of 1,000).
NodeMemoryMap busy_node() {
    NodeMemoryMap node;
    MemoryMap m;
    // Samples start at 36,000 s (10:00:00) and step 10 s; the last, i=999, is 45,990 s, i.e.
    // 12:46:30.
    for (int i = 0; i < 1000; ++i) {
        int sec = 36000 + i * 10;
        char t[32];
        // Minutes come from sec / 60 % 60: 36,610 s gives 10:10:10.
        std::snprintf(t, sizeof t, "2024-05-01 %02d:%02d:%02d", sec / 3600, sec / 60 % 60, sec % 60);
        MemSample& s = m.reset(t);
        for (int k = 0; k < 3; ++k) {
            MemTenant& rec = s.put(std::to_string(1001 + k));
            // wave runs from 0 to 1; each tenant is shifted k radians, so the three curves differ.
            double wave = 0.5 + 0.5 * std::sin(i / 40.0 + k);
            // Hold ranges over 600..1237 MiB, its top well above the 1,000 tick below it, so a y
            // axis ending at that tick would leave points outside.
            rec.hold = static_cast<int64_t>((600 + 637 * wave) * 1048576);
            for (int c = 0; c < 2; ++c) {
                MemContext ctx;
                ctx.ctx_name = "CTX" + std::to_string(c);
                ctx.hold_bytes = static_cast<int64_t>((300 + 37 * wave + c) * 1048576);
                for (int mod = 0; mod < 6; ++mod)
                    ctx.mod_info.push_back({"Mod" + std::to_string(mod), static_cast<int64_t>((mod * 3 + 1.3 * wave) * 1048576)});
                rec.ctx_info.push_back(ctx);
            }
        }
    }
    node.merge(std::move(m));
    return node;
}

// A rectangle in SVG user units: top-left corner, width and height.
struct Box {
    double x, y, w, h;
};

// Each plot box of an SVG page with the points of the lines and dots drawn in it.
struct Plot {
    Box box;
    std::vector<std::pair<double, double>> points;
};

// Each background rect opens a plot, and the lines and dots up to the next rect are taken as drawn
// in it.
std::vector<Plot> plots_of(const std::string& svg) {
    // Plot boxes are the rects filled with the plot background #e5ecf6.
    static const std::regex box_re(
        R"re(<rect x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)" fill="#e5ecf6"/>)re");
    static const std::regex line_re(R"re(points="([^"]*)")re");
    // The minus sign is allowed so dots drawn off the page to the left or above are still read and
    // counted as outside.
    static const std::regex dot_re(R"re(<circle cx="([-\d.]+)" cy="([-\d.]+)")re");
    // Splits a points attribute into its "x,y" pairs.
    static const std::regex pair_re(R"(([-\d.]+),([-\d.]+))");
    std::vector<Plot> plots;
    std::vector<size_t> starts;
    for (std::sregex_iterator it(svg.begin(), svg.end(), box_re), end; it != end; ++it) {
        plots.push_back({{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])}, {}});
        starts.push_back(static_cast<size_t>(it->position()));
    }
    for (size_t p = 0; p < plots.size(); ++p) {
        // The last plot's part runs to the end of the page.
        std::string part = svg.substr(starts[p], p + 1 < starts.size() ? starts[p + 1] - starts[p] : std::string::npos);
        for (std::sregex_iterator it(part.begin(), part.end(), line_re), end; it != end; ++it) {
            std::string pts = (*it)[1];
            for (std::sregex_iterator q(pts.begin(), pts.end(), pair_re); q != std::sregex_iterator(); ++q)
                plots[p].points.emplace_back(std::stod((*q)[1]), std::stod((*q)[2]));
        }
        for (std::sregex_iterator it(part.begin(), part.end(), dot_re), end; it != end; ++it)
            plots[p].points.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    }
    return plots;
}

// The x tick texts of the page: (x, text) of the labels under the plots.
std::vector<std::pair<double, std::string>> x_labels_of(const std::string& svg) {
    // X tick labels are the centred texts holding an hh:mm:ss time.
    static const std::regex re(R"re(<text x="([\d.]+)" y="[\d.]+" text-anchor="middle">(\d\d:\d\d:\d\d)</text>)re");
    std::vector<std::pair<double, std::string>> out;
    for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]), (*it)[2]);
    return out;
}

// ---- a PNG reader for the screenshot (8-bit RGB or RGBA, not interlaced) ----

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel
    // Row-major, three bytes a pixel; returns a pointer to the red byte.
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

bool read_png(const std::string& bytes, Image& img, std::string& why) {
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    // The comma operator sets the reason and then returns false.
    if (bytes.size() < 8 || std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0) return why = "not a PNG", false;
    std::string idat;
    int channels = 0;
    // Each chunk is a 4-byte length, 4-byte type, body and 4-byte CRC, hence 12 + len; the CRC is
    // not checked.
    for (size_t pos = 8; pos + 12 <= bytes.size();) {
        uint32_t len = be32(d + pos);
        std::string type(bytes.data() + pos + 4, 4);
        const uint8_t* body = d + pos + 8;
        if (pos + 12 + len > bytes.size()) return why = "cut short", false;
        if (type == "IHDR") {
            img.width = static_cast<int>(be32(body));
            img.height = static_cast<int>(be32(body + 4));
            // body[8] is the bit depth, body[12] the interlace method, body[9] the colour type: 2
            // for RGB, 6 for RGBA.
            if (body[8] != 8 || body[12] != 0) return why = "not 8-bit or interlaced", false;
            channels = body[9] == 2 ? 3 : body[9] == 6 ? 4 : 0;
            if (!channels) return why = "colour type " + std::to_string(body[9]), false;
        } else if (type == "IDAT") {
            idat.append(reinterpret_cast<const char*>(body), len);
        }
        pos += 12 + len;
    }
    size_t stride = static_cast<size_t>(img.width) * channels;
    // Each row is one filter byte then stride bytes: a 1400-pixel RGBA row takes 5,601.
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf raw_len = raw.size();
    // The inflated data must fill the expected size exactly, or the dimensions and data disagree.
    if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_len != raw.size())
        return why = "bad image data", false;
    // prev starts as zeros, the prior row PNG assumes above the first.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* row = &raw[y * (stride + 1)];
        uint8_t filter = row[0];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel left, b the byte above, c above-left; left
            // neighbours are zero at the row start.
            int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
            int b = prev[i];
            int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
            int pred = 0;
            if (filter == 1) pred = a;
            else if (filter == 2) pred = b;
            else if (filter == 3) pred = (a + b) / 2;
            else if (filter == 4) {
                // Paeth predictor: picks whichever of a, b, c is closest to a + b - c, ties going
                // to a and then b.
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The cast wraps the sum modulo 256, as PNG filtering requires.
            cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
        }
        for (int x = 0; x < img.width; ++x)
            std::memcpy(&img.rgb[(static_cast<size_t>(y) * img.width + x) * 3], &cur[x * channels], 3);
        // The decoded row becomes the prior row for the next one.
        std::swap(prev, cur);
    }
    return true;
}

}  // namespace

TEST(MemoryCharts, EveryPointInsideItsPlotAndXLabelsApart) {
    TempDir dir;
    MemoryChartWriter::write(busy_node(), dir.path());
    size_t pages = 0;
    for (const char* name : {"tenant-1001_hold_memory.html", "tenant-1002_hold_memory.html",
                             "tenant-1003_hold_memory.html", "TOP15_tenant_hold_memory.html"}) {
        SCOPED_TRACE(name);
        std::string page = TempDir::read(dir.file(name));
        ASSERT_FALSE(page.empty());
        ++pages;
        std::vector<Plot> plots = plots_of(page);
        // Tenant pages hold three plots and the TOP15 page one.
        ASSERT_EQ(plots.size(), std::string(name).rfind("TOP15", 0) == 0 ? 1u : 3u);
        for (size_t p = 0; p < plots.size(); ++p) {
            const Box& b = plots[p].box;
            // At least one point per sample in every plot.
            ASSERT_GE(plots[p].points.size(), 1000u) << "plot " << p;
            size_t outside = 0;
            for (const auto& [x, y] : plots[p].points)
                if (x < b.x - 0.05 || x > b.x + b.w + 0.05 || y < b.y - 0.05 || y > b.y + b.h + 0.05) ++outside;
            EXPECT_EQ(outside, 0u) << "plot " << p << " box y " << b.y << ".." << b.y + b.h;
        }
        // 1,000 labels at most; as many as fit drawn, none overlapping, the last time among them.
        auto labels = x_labels_of(page);
        ASSERT_FALSE(labels.empty());
        // Labels are taken as split evenly across plots, and the first per_plot entries as the
        // first plot's.
        size_t per_plot = labels.size() / plots.size();
        EXPECT_LE(per_plot, 20u);
        EXPECT_GE(per_plot, 5u);
        for (size_t i = 1; i < per_plot; ++i)
            EXPECT_GE(labels[i].first - labels[i - 1].first, 7.0 * 8) << labels[i - 1].second << " " << labels[i].second;
        // The first plot's last label is the last sample, 45,990 s.
        EXPECT_EQ(labels[per_plot - 1].second, "12:46:30");
        EXPECT_EQ(labels[0].second, "10:00:00");
    }
    EXPECT_EQ(pages, 4u);

    // A series of one value, and one of zeros only, stay inside too.
    LineChart c;
    c.x_labels = {"a"};
    // Edge cases for the y range: one plot whose only value is 1234, one whose only value is 0.
    c.plots = {{"t", {{"one", {1234.0}, ""}}, "", ""}, {"z", {{"zero", {0.0}, ""}}, "", ""}};
    for (const auto& p : plots_of(c.render()))
        for (const auto& [x, y] : p.points) EXPECT_TRUE(y >= p.box.y - 0.05 && y <= p.box.y + p.box.h + 0.05) << y;
}

// A tenant page's one legend covers its three plots: an entry for the hold
// line, one per context and module line, and no colour twice (also past the
// ten colours of the palette).
TEST(MemoryCharts, OneLegendDistinctColoursAndTheHoldLine) {
    TempDir dir;
    MemoryChartWriter::write(busy_node(), dir.path());
    std::string page = TempDir::read(dir.file("tenant-1001_hold_memory.html"));
    // A legend entry is a swatch with stroke width 3 followed by its text; captures the colour and
    // the name.
    std::regex entry(R"re(stroke="([^"]+)" stroke-width="3"/><text x="[^"]+" y="[^"]+">([^<]*)</text>)re");
    std::map<std::string, std::string> by_colour;
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[2]);
        // emplace fails on a colour already seen, and the message names both entries using it.
        auto [at, fresh] = by_colour.emplace((*it)[1], (*it)[2]);
        EXPECT_TRUE(fresh) << (*it)[1] << " used by " << at->second << " and " << (*it)[2];
    }
    ASSERT_FALSE(names.empty());
    // The tenant's hold line heads the legend.
    EXPECT_EQ(names[0], "tenant-1001 hold");
    EXPECT_GE(names.size(), 3u);

    LineChart c;
    c.x_labels = {"a"};
    ChartPlot a{"a", {}, "", ""}, b{"b", {}, "", ""};
    // Forty series alternate between the two plots (odd i to a, even to b), four times the
    // palette's ten colours.
    for (int i = 0; i < 40; ++i) (i % 2 ? a : b).series.push_back({"s" + std::to_string(i), {1.0 * i}, ""});
    c.plots = {a, b};
    std::string svg = c.render();
    std::set<std::string> colours;
    size_t entries = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), entry); it != std::sregex_iterator(); ++it, ++entries)
        colours.insert((*it)[1]);
    EXPECT_EQ(entries, 40u);
    // One legend covers both plots: 40 entries, all in different colours.
    EXPECT_EQ(colours.size(), 40u);
}

// The same page as a browser paints it: the pixels of the first plot's line
// colour that lie in the plots' column lie inside a plot box.
TEST(MemoryCharts, BrowserPaintsLinesInsideThePlots) {
    // Returns early when Chromium is not available.
    if (!testing_util::require_chromium()) return;
    TempDir dir;
    MemoryChartWriter::write(busy_node(), dir.path());
    std::string png = dir.file("page.png");
    auto shot = testing_util::screenshot(dir.file("tenant-1001_hold_memory.html"), dir.file("profile"), png, 1400, 1200);
    ASSERT_FALSE(shot.timed_out) << "headless Chromium did not finish within 120 s";
    ASSERT_TRUE(shot.made) << "headless Chromium made no screenshot";
    Image img;
    std::string why;
    ASSERT_TRUE(read_png(TempDir::read(png), img, why)) << why;

    // The plot boxes: bands of rows holding the plot background (#e5ecf6).
    auto is = [&](int x, int y, int r, int g, int b, int tol) {
        const uint8_t* p = img.at(x, y);
        return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol;
    };
    struct Band {
        int y0, y1, x0, x1;
    };
    std::vector<Band> bands;
    for (int y = 0; y < img.height; ++y) {
        int x0 = -1, x1 = -1;
        for (int x = 0; x < img.width; ++x)
            if (is(x, y, 0xe5, 0xec, 0xf6, 0)) {
                if (x0 < 0) x0 = x;
                x1 = x;
            }
        // Rows with no background run of at least 200 px are not plot rows.
        if (x0 < 0 || x1 - x0 < 200) continue;
        // A row within 3 of the last band's end joins it, so lines crossing a box do not split it
        // into bands.
        if (!bands.empty() && bands.back().y1 >= y - 3) {
            bands.back().y1 = y;
            bands.back().x0 = std::min(bands.back().x0, x0);
            bands.back().x1 = std::max(bands.back().x1, x1);
        } else {
            bands.push_back({y, y, x0, x1});
        }
    }
    ASSERT_EQ(bands.size(), 3u) << "the three plots of a tenant page";
    const int tol = 4;  // half the stroke and antialiasing
    // The search column is the first plot's horizontal extent widened by tol.
    int left = bands[0].x0 - tol, right = bands[0].x1 + tol;
    size_t inside = 0, outside = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = std::max(left, 0); x <= std::min(right, img.width - 1); ++x) {
            // Pixels within 6 per channel of #1f77b4 count as the first plot's line.
            if (!is(x, y, 0x1f, 0x77, 0xb4, 6)) continue;  // the first plot's line
            bool in = false;
            // A line pixel counts as inside when its row lies in any band widened by tol.
            for (const auto& b : bands) in = in || (y >= b.y0 - tol && y <= b.y1 + tol);
            (in ? inside : outside) += 1;
        }
    // More than 500 such pixels shows the line was painted at all.
    EXPECT_GT(inside, 500u) << "the line is painted";
    EXPECT_EQ(outside, 0u) << "line pixels above or below the plots";
}

}  // namespace memory_chart_test
