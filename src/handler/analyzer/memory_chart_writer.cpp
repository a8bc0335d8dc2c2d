/*
 * Writes one node's memory charts as HTML pages: one page per tenant with its hold line, its
 * context lines and its top modules, an overview page with every tenant's hold line, and an index
 * linking the tenant pages. write() takes the first tenant's sample times as x labels and builds
 * each tenant's page and overview line on a few threads. It then writes the tenant pages in tenant
 * order, then the index, then the overview. A tenant whose id fails safe_tenant_id still gets an
 * overview line but no page, only a warning.
 */
#include "handler/analyzer/memory_chart_writer.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <unordered_map>
#include <numeric>

#include "common/errors.hpp"
#include "common/tool/html_escape.hpp"
#include "common/tool/line_chart.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

namespace {

// Fifteen colours, picked by color() from the tenant's position modulo 15, so the sixteenth tenant
// repeats the first tenant's colour.
const char* const COLORS[] = {"blue", "orange", "green", "red",  "purple", "cyan", "magenta", "yellow",
                              "black", "brown", "pink", "gray", "lime", "teal", "navy"};

// Shared by every page; INDEX_STYLE below is appended only for the index page.
const char* const STYLE = R"(body {
  padding-top: 60px;
  font: 16px/1.8 -apple-system, blinkmacsystemfont, "Helvetica Neue", helvetica, segoe ui, arial, roboto,
    "PingFang SC", "miui", "Hiragino Sans GB", "Microsoft Yahei", sans-serif;
  background: #f4f6fa linear-gradient(180deg, #006aff 0%, #006aff00 100%) no-repeat;
  background-size: 100% 120px;
}
.header {
  padding: 1em;
  margin: -60px auto 0;
  max-width: 1280px;
}
.header img, .header svg {
  margin-left: -2em;
}
)";

const char* const INDEX_STYLE = R"(.tenant-list {
  margin: 2em;
  max-width: 600px;
}
.tenant-list h2 {
  margin-bottom: 1em;
}
.tenant-list ul {
  list-style: none;
  padding: 0;
}
.tenant-list li {
  margin-bottom: 0.5em;
}
.tenant-list a {
  color: #006aff;
  text-decoration: none;
}
.tenant-list a:hover {
  text-decoration: underline;
}
)";

// Our own header picture: a small memory-bar mark and the tool's name.
const char* const HEADER_IMAGE =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"40\" viewBox=\"0 0 160 40\">"
    "<rect x=\"2\" y=\"22\" width=\"8\" height=\"14\" fill=\"#ffffff\"/>"
    "<rect x=\"14\" y=\"14\" width=\"8\" height=\"22\" fill=\"#ffffff\"/>"
    "<rect x=\"26\" y=\"6\" width=\"8\" height=\"30\" fill=\"#ffffff\"/>"
    "<text x=\"42\" y=\"29\" font-family=\"sans-serif\" font-size=\"20\" font-weight=\"bold\" "
    "fill=\"#ffffff\">vxdiag</text></svg>";

// Only the title is escaped here; `content` goes in as given, so callers escape their own texts
// before passing markup.
std::string page(const std::string& title, const std::string& content, bool index) {
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + html_escape(title) +
           "</title>\n<style>\n" + STYLE + (index ? INDEX_STYLE : "") + "</style>\n</head>\n<body>\n" +
           "<div class=\"header\">" + HEADER_IMAGE + "</div>\n<hr>\n" + content + "\n</body>\n</html>\n";
}

// The stream state is checked after close(), so a failed open, write or final flush all end in the
// same exception naming the path.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw VXDIAGException("cannot write " + path);
}

// Keeps the part after the first blank, e.g. "<day> 12:00:05" gives "12:00:05"; a text without a
// blank is kept whole.
std::string time_of_day(const std::string& t) {
    size_t sp = t.find(' ');
    return sp == std::string::npos ? t : t.substr(sp + 1);
}

}  // namespace

int64_t MemoryChartWriter::to_mib(int64_t bytes) {
    return static_cast<int64_t>(std::nearbyint(static_cast<double>(bytes) / 1048576.0));
}

// One tick every 12 labels, and the last label always gets one: a short remainder moves the last
// tick there, a longer one adds a tick. For n = 30 the ticks are 0, 12, 24 and 29 (remainder 6);
// for n = 28 they are 0, 12 and 27 (remainder 4).
std::vector<size_t> MemoryChartWriter::tick_positions(size_t n) {
    std::vector<size_t> ticks;
    if (n == 0) return ticks;
    for (size_t i = 0; i < n; i += 12) ticks.push_back(i);
    if (n % 12 < 6) {
        ticks.back() = n - 1;
    } else if (ticks.back() != n - 1) {
        ticks.push_back(n - 1);
    }
    return ticks;
}

const char* MemoryChartWriter::color(size_t i) { return COLORS[i % 15]; }

// Module keys containing "-SUMMARY" are never drawn. Sorting only happens when there are more than
// ten keys, summary keys counted: then the rest are ordered by average, highest first, and cut to
// ten. The sort is stable, so equal averages keep first-met order.
std::vector<size_t> MemoryChartWriter::top_modules(const std::vector<std::string>& keys,
                                                   const std::vector<double>& averages) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i].find("-SUMMARY") == std::string::npos) idx.push_back(i);
    if (keys.size() > 10) {
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return averages[a] > averages[b]; });
        if (idx.size() > 10) idx.resize(10);
    }
    return idx;
}

TooManyTenants::TooManyTenants(size_t count, size_t limit)
    : VXDIAGException(fmt::format("no chart was drawn: the memory dumps list {0} tenants, more than the {1} "
                                  "that the charts of a node can show",
                                  count, limit)) {}

// The id becomes part of a file name, so only letters, digits, '_', '-' and '.' pass, and "." and
// ".." are refused; the cast keeps isalnum defined for bytes above 0x7f.
bool MemoryChartWriter::safe_tenant_id(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// Nothing is written when there are no tenants, and the tenant limit is checked before any drawing
// starts.
void MemoryChartWriter::write(const NodeMemoryMap& node, const std::string& dir, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    size_t count = node.tenant_order.size();
    if (count == 0) return;
    if (count > MAX_TENANTS) throw TooManyTenants(count, MAX_TENANTS);

    // Labels: the first tenant's sample times, in date-time order.
    std::vector<std::string> times;
    // Other tenants' samples at times missing from these labels get no point drawn, but still
    // count toward their module averages.
    for (const auto& [t, rec] : node.tenants.at(node.tenant_order.front())) times.push_back(t);
    std::vector<std::string> labels;
    for (const auto& t : times) labels.push_back(time_of_day(t));
    std::vector<size_t> ticks = tick_positions(labels.size());
    std::vector<std::string> tick_texts;
    for (size_t p : ticks) tick_texts.push_back(labels[p]);

    auto base_chart = [&](int height) {
        LineChart c;
        c.x_labels = labels;
        c.tick_positions = ticks;
        c.tick_texts = tick_texts;
        c.height = height;
        c.y_format = "%.0f";
        return c;
    };

    LineChart overview = base_chart(600);
    overview.title = "TOP 15租户hold内存曲线图";
    overview.margins = {80, 80, 60, 60};
    ChartPlot overview_plot;
    overview_plot.x_title = "时间";
    overview_plot.y_title = "值(MB)";

    // Sample time -> label position, for times that are labels.
    std::unordered_map<std::string, size_t> label_at;
    label_at.reserve(times.size());
    // emplace keeps the first position if a time repeats.
    for (size_t k = 0; k < times.size(); ++k) label_at.emplace(times[k], k);

    // One context or module key of a tenant: its values at the labels and
    // the sum and count of every sample it has (the module average).
    struct Keyed {
        std::string name;
        std::vector<std::optional<double>> y;
        double sum = 0;
        size_t count = 0;
        size_t last_sample = SIZE_MAX;  // a key met twice in one sample: the later value counts
        int64_t last_bytes = 0;
        // A second value for the same key in one sample replaces the first in both the average and
        // the drawn point: putting 100 then 40 in sample 3 leaves sum 40 and count 1.
        void put(size_t sample, size_t label, int64_t bytes) {
            if (sample == last_sample) {
                sum -= static_cast<double>(last_bytes);
            } else {
                ++count;
                last_sample = sample;
            }
            sum += static_cast<double>(bytes);
            last_bytes = bytes;
            if (label != SIZE_MAX) y[label] = static_cast<double>(to_mib(bytes));
        }
    };
    // One tenant's page and overview line; built apart from the others.
    struct TenantPage {
        ChartSeries line;
        std::string html;  // "" when the id cannot name a file
        std::exception_ptr failure;
    };
    // Reads node, times, labels and label_at but writes only its own locals and the returned page,
    // which lets several threads run it on different tenants at once.
    auto build = [&](size_t i) {
        TenantPage out;
        const std::string& id = node.tenant_order[i];
        const auto& samples = node.tenants.at(id);
        ChartSeries hold;
        hold.y.assign(times.size(), std::nullopt);
        // Contexts and modules in the order first met over the tenant's
        // samples, found by their numbers in the node's names.
        std::vector<Keyed> ctxs, mods;
        analyzer::FlatIndex ctx_index, mod_index;
        // The name is made only the first time a key is met; later samples find the key's place in
        // `list` through `index`.
        auto keyed_id = [&](std::vector<Keyed>& list, analyzer::FlatIndex& index, uint64_t key,
                            auto&& name) -> Keyed& {
            uint32_t at = index.find(key);
            if (at == analyzer::FlatIndex::NONE) {
                at = static_cast<uint32_t>(list.size());
                index.insert(key, at);
                list.push_back({name(), std::vector<std::optional<double>>(times.size()), 0, 0, SIZE_MAX, 0});
            }
            return list[at];
        };
        size_t sample = 0;
        for (const auto& [t, rec] : samples) {
            auto at = label_at.find(t);
            size_t label = at == label_at.end() ? SIZE_MAX : at->second;
            if (label != SIZE_MAX) hold.y[label] = static_cast<double>(to_mib(rec.hold));
            const auto& keys = node.layouts[rec.layout];
            // Reads only as far as the shorter of the layout and the record's byte values.
            for (size_t k = 0; k < keys.size() && k < rec.bytes.size(); ++k) {
                const NodeMemoryMap::Key& e = keys[k];
                if (e.mod == NodeMemoryMap::NO_MODULE) {
                    keyed_id(ctxs, ctx_index, e.ctx, [&] { return std::string(node.names.at(e.ctx)); })
                        .put(sample, label, rec.bytes[k]);
                } else {
                    // The context sits in the high 32 bits and the module in the low, so one
                    // module under two contexts gives two lines.
                    keyed_id(mods, mod_index, (static_cast<uint64_t>(e.ctx) << 32) | e.mod, [&] {
                        return std::string(node.names.at(e.ctx)) + "-" + std::string(node.names.at(e.mod));
                    }).put(sample, label, rec.bytes[k]);
                }
            }
            ++sample;
        }
        // Moves the values out of the Keyed, so each key can become a series only once.
        auto series_of = [&](Keyed& k) {
            ChartSeries s;
            s.name = k.name;
            s.y = std::move(k.y);
            return s;
        };
        LineChart fig = base_chart(900);
        fig.vertical_spacing = 0.15;
        fig.margins = {60, 80, 60, 60};
        // Copied before the rename below, so the overview line is "tenant-<id>" while the tenant's
        // own figure shows "tenant-<id> hold".
        out.line = hold;
        out.line.name = fmt::format("tenant-{0}", id);
        out.line.color = color(i);
        // Named, so the figure's one legend has an entry for the hold line too.
        hold.name = fmt::format("tenant-{0} hold", id);
        ChartPlot p1{fmt::format("租户-{0} hold内存曲线图", id), {std::move(hold)}, "", ""};
        ChartPlot p2{fmt::format("租户-{0} ctx hold内存曲线图", id), {}, "", ""};
        for (auto& c : ctxs) p2.series.push_back(series_of(c));
        ChartPlot p3{fmt::format("租户-{0} top10 mod hold内存曲线图", id), {}, "", ""};
        std::vector<std::string> mod_keys;
        std::vector<double> averages;
        for (const auto& k : mods) {
            mod_keys.push_back(k.name);
            // The zero guard covers a key never put, though every listed key has at least one
            // sample.
            averages.push_back(k.count ? k.sum / static_cast<double>(k.count) : 0);
        }
        for (size_t k : top_modules(mod_keys, averages)) p3.series.push_back(series_of(mods[k]));
        fig.plots = {std::move(p1), std::move(p2), std::move(p3)};
        // An unsafe id leaves html empty, which write() reads as "no page".
        if (safe_tenant_id(id)) out.html = page(fmt::format("tenant-{0}_hold_memory", id), fig.render(), false);
        return out;
    };
    // Pages are drawn on a few threads (drawing is most of the work) and
    // written in tenant order, so a failure leaves the earlier pages only.
    std::vector<TenantPage> pages(count);
    {
        std::atomic<size_t> next{0};
        auto work = [&] {
            // The shared counter hands out each tenant index once, so each pages[i] is filled by
            // exactly one thread; a failure is stored with its page instead of ending the thread.
            for (size_t i; (i = next.fetch_add(1)) < count;) {
                try {
                    pages[i] = build(i);
                } catch (...) {
                    pages[i].failure = std::current_exception();
                }
            }
        };
        // At most four threads, one per tenant at most; hardware_concurrency() may report 0, hence
        // the floor of 1. The calling thread works too, so two tenants on eight cores start one
        // extra thread.
        size_t threads = std::min<size_t>({count, 4, std::max(1u, std::thread::hardware_concurrency())});
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
    }
    std::string list_items;
    for (size_t i = 0; i < count; ++i) {
        // Failures surface only after every thread has joined, in tenant order: earlier pages are
        // already on disk, while the index and overview are not written.
        if (pages[i].failure) std::rethrow_exception(pages[i].failure);
        const std::string& id = node.tenant_order[i];
        overview_plot.series.push_back(std::move(pages[i].line));
        if (pages[i].html.empty()) {
            io->warn(fmt::format("tenant id '{0}' cannot name a file: no page is written for it", id));
            continue;
        }
        std::string file = fmt::format("tenant-{0}_hold_memory.html", id);
        write_file((fs::path(dir) / file).string(), pages[i].html);
        // Frees the page's text once it is on disk.
        pages[i].html = std::string();
        list_items += "<li><a href=\"" + html_escape(file) + "\">" + html_escape(fmt::format("租户 {0}", id)) +
                      "</a></li>\n";
    }
    // The link must match the overview file name written below.
    std::string index_body = "<div class=\"tenant-list\">\n<h2>内存分析概览</h2>\n<p>租户列表（点击查看详情）：</p>\n<ul>\n" +
                             list_items +
                             "</ul>\n<p><a href=\"TOP15_tenant_hold_memory.html\">TOP 15 租户 hold 内存曲线图</a></p>\n</div>";
    write_file((fs::path(dir) / "index.html").string(), page("内存分析概览", index_body, true));
    overview.plots = {overview_plot};
    write_file((fs::path(dir) / "TOP15_tenant_hold_memory.html").string(),
               page("TOP 15租户hold内存曲线图", overview.render(), false));
}

}  // namespace vxdiag
