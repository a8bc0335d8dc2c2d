#include "common/tool/line_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <iterator>

#include "common/tool/html_escape.hpp"

namespace vxdiag {

namespace {

const char* const PALETTE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string num(double v) { return fmt::format("{:.1f}", v); }

// The i-th colour of a figure: the palette, then hues a golden angle apart
// in three lightness steps, so no two lines of one figure (and its one
// legend) share a colour.
std::string series_color(size_t i) {
    if (i < 10) return PALETTE[i];
    size_t k = i - 10;
    int hue = static_cast<int>((k * 137.508) + 20) % 360;
    int lightness = 35 + static_cast<int>(k % 3) * 12;
    return fmt::format("hsl({0}, 70%, {1}%)", hue, lightness);
}

std::string format_y(const std::string& format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format.c_str(), v);
    return buf;
}

// The finest step a fixed-point y format can tell apart ("%.0f": 1,
// "%.2f": 0.01); 0 for other formats, which show any step.
double format_step(const std::string& format) {
    size_t pct = format.find('%');
    if (pct == std::string::npos) return 0;
    size_t i = pct + 1;
    while (i < format.size() && std::strchr("-+ #0", format[i])) ++i;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
    int precision = 6;
    if (i < format.size() && format[i] == '.') {
        precision = 0;
        for (++i; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); ++i)
            precision = std::min(precision * 10 + (format[i] - '0'), 15);
    }
    if (i >= format.size() || (format[i] != 'f' && format[i] != 'F')) return 0;
    return std::pow(10, -precision);
}

// About five round steps covering [lo, hi]: from the last tick at or below
// `lo` to the first at or above `hi`, so every value lies inside the axis.
// Steps are whole multiples of `min_step` (what the labels' format can
// show), so no two labels read the same and none misstates its place: a
// chart of 0..2 MiB drawn with whole numbers gets 0, 1, 2, never 0, 0.5, 1,
// 1.5, 2 shown as "0, 0, 1, 2, 2".
std::vector<double> nice_ticks(double lo, double hi, double min_step) {
    if (!(hi > lo)) {
        hi = lo + 1;
    }
    double raw = std::max((hi - lo) / 5, min_step);
    double mag = std::pow(10, std::floor(std::log10(raw)));
    double step = 10 * mag;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        double candidate = m * mag;
        if (candidate < raw * (1 - 1e-9)) continue;
        // 2.5 of the format's last digit is no step it can show.
        if (min_step > 0 && std::abs(candidate / min_step - std::round(candidate / min_step)) > 1e-6) continue;
        step = candidate;
        break;
    }
    const double first = std::floor(lo / step + 1e-9);
    const double last = std::ceil(hi / step - 1e-9);
    std::vector<double> out;
    // Multiples of the step, so no rounding error piles up along the axis.
    for (double k = first; k <= last; ++k) out.push_back(k * step);
    return out;
}

// Rough width of a tick text at font size 12: the labels are digits and
// punctuation, which no font draws wider than this.
double text_width(const std::string& text) { return 7.0 * static_cast<double>(text.size()); }

}  // namespace

std::string LineChart::render() const {
    const int legend_width = show_legend ? 260 : 0;
    const double plot_left = margins.left + 20;
    const double plot_right = width - margins.right - legend_width;
    const int title_band = title.empty() ? 0 : 30;
    const double top = margins.top + title_band;
    const double bottom = height - margins.bottom;
    const size_t rows = std::max<size_t>(plots.size(), 1);
    const double gap = rows > 1 ? vertical_spacing * height : 0;
    const double row_h = std::max(10.0, (bottom - top - gap * static_cast<double>(rows - 1)) / static_cast<double>(rows));
    const size_t n = x_labels.size();
    auto x_at = [&](size_t i) {
        if (n <= 1) return (plot_left + plot_right) / 2;
        return plot_left + (plot_right - plot_left) * static_cast<double>(i) / static_cast<double>(n - 1);
    };
    // The x ticks that fit: every k-th one, k as small as keeps the texts
    // apart; the last tick is always shown, in place of the kept tick before
    // it when the two would touch.
    std::vector<size_t> shown;  // indexes into tick_positions
    {
        std::vector<size_t> valid;
        double widest = 0;
        for (size_t k = 0; k < tick_positions.size() && k < tick_texts.size(); ++k)
            if (tick_positions[k] < n) {
                valid.push_back(k);
                widest = std::max(widest, text_width(tick_texts[k]));
            }
        const double min_gap = widest + 12;
        double gap = 0;  // the narrowest distance between neighbouring ticks
        for (size_t i = 1; i < valid.size(); ++i) {
            double d = std::abs(x_at(tick_positions[valid[i]]) - x_at(tick_positions[valid[i - 1]]));
            if (i == 1 || d < gap) gap = d;
        }
        size_t stride = 1;
        if (valid.size() > 1 && gap < min_gap) stride = static_cast<size_t>(std::ceil(min_gap / std::max(gap, 1e-9)));
        for (size_t i = 0; i < valid.size(); i += stride) shown.push_back(valid[i]);
        if (!valid.empty() && shown.back() != valid.back()) {
            double last_x = x_at(tick_positions[valid.back()]);
            if (last_x - x_at(tick_positions[shown.back()]) < min_gap) shown.pop_back();
            shown.push_back(valid.back());
        }
    }

    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
        width, height);
    if (!title.empty())
        svg += fmt::format("<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" font-size=\"18\">{2}</text>\n",
                           num(width / 2.0), num(margins.top / 2.0 + 10), html_escape(title));
    size_t palette_index = 0;
    double legend_y = top;
    for (size_t r = 0; r < plots.size(); ++r) {
        const ChartPlot& p = plots[r];
        double y0 = top + static_cast<double>(r) * (row_h + gap);
        double y1 = y0 + row_h;
        double lo = 0, hi = 0;
        bool any = false;
        for (const auto& s : p.series)
            for (const auto& v : s.y)
                if (v && std::isfinite(*v)) {
                    lo = any ? std::min(lo, *v) : *v;
                    hi = any ? std::max(hi, *v) : *v;
                    any = true;
                }
        lo = std::min(lo, 0.0);
        std::vector<double> ticks = nice_ticks(lo, hi, format_step(y_format));
        double t_lo = ticks.front(), t_hi = std::max(ticks.back(), t_lo + 1);
        auto y_at = [&](double v) { return y1 - (y1 - y0) * (v - t_lo) / (t_hi - t_lo); };

        if (!p.title.empty())
            svg += fmt::format("<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" font-size=\"14\">{2}</text>\n",
                               num((plot_left + plot_right) / 2), num(y0 - 8), html_escape(p.title));
        svg += fmt::format("<rect x=\"{0}\" y=\"{1}\" width=\"{2}\" height=\"{3}\" fill=\"#e5ecf6\"/>\n", num(plot_left),
                           num(y0), num(plot_right - plot_left), num(row_h));
        for (double t : ticks) {
            double y = y_at(t);
            svg += fmt::format(
                "<line x1=\"{0}\" x2=\"{1}\" y1=\"{2}\" y2=\"{2}\" stroke=\"#ffffff\"/>"
                "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>\n",
                num(plot_left), num(plot_right), num(y), num(plot_left - 6), num(y + 4),
                html_escape(format_y(y_format, t)));
        }
        for (size_t k : shown) {
            double x = x_at(tick_positions[k]);
            svg += fmt::format(
                "<line x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#ffffff\"/>"
                "<text x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
                num(x), num(y0), num(y1), num(y1 + 16), html_escape(tick_texts[k]));
        }
        if (!p.x_title.empty())
            svg += fmt::format("<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\">{2}</text>\n",
                               num((plot_left + plot_right) / 2), num(y1 + 36), html_escape(p.x_title));
        if (!p.y_title.empty())
            svg += fmt::format(
                "<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" transform=\"rotate(-90 {0} {1})\">{2}</text>\n",
                num(plot_left - 50), num((y0 + y1) / 2), html_escape(p.y_title));

        for (const auto& s : p.series) {
            std::string color = s.color.empty() ? series_color(palette_index++) : s.color;
            std::string name = html_escape(s.name);
            // A gap ends one polyline; the next value starts another.
            std::string points;
            auto flush = [&] {
                if (!points.empty())
                    svg += "<polyline fill=\"none\" stroke=\"" + html_escape(color) +
                           "\" stroke-width=\"2\" points=\"" + points + "\"><title>" + name + "</title></polyline>\n";
                points.clear();
            };
            size_t count = std::min(s.y.size(), n);
            bool dots = count <= 400;
            std::string marks;
            for (size_t i = 0; i < count; ++i) {
                if (!s.y[i] || !std::isfinite(*s.y[i])) {
                    flush();
                    continue;
                }
                double x = x_at(i), y = y_at(*s.y[i]);
                fmt::format_to(std::back_inserter(points), FMT_COMPILE("{:.1f},{:.1f} "), x, y);
                if (dots)
                    marks += fmt::format("<circle cx=\"{0}\" cy=\"{1}\" r=\"2.5\" fill=\"{2}\"><title>{3} {4}: {5}</title></circle>",
                                         num(x), num(y), html_escape(color), name, html_escape(x_labels[i]),
                                         html_escape(format_y(y_format, *s.y[i])));
            }
            flush();
            if (!marks.empty()) svg += marks + "\n";
            if (show_legend && !s.name.empty()) {
                svg += fmt::format(
                    "<line x1=\"{0}\" x2=\"{1}\" y1=\"{2}\" y2=\"{2}\" stroke=\"{3}\" stroke-width=\"3\"/>"
                    "<text x=\"{4}\" y=\"{5}\">{6}</text>\n",
                    num(plot_right + 20), num(plot_right + 44), num(legend_y), html_escape(color), num(plot_right + 50),
                    num(legend_y + 4), name);
                legend_y += 18;
            }
        }
    }
    svg += "</svg>";
    return "<div class=\"chart\">" + svg + "</div>";
}

}  // namespace vxdiag
