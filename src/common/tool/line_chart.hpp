#pragma once
// Line charts drawn as inline SVG: one figure of one or more stacked
// sub-plots sharing x positions, each with its title, several named series,
// the caller's x ticks (thinned to what fits), y ticks in a printf-style
// format up to the first tick at or above the largest value, a legend and
// margins. A figure renders as one HTML fragment that needs nothing else (no
// script, no remote file), so pages open offline; hovering a line or a point
// shows its name and value through the picture's own titles.
#include <optional>
#include <string>
#include <vector>

namespace vxdiag {

struct ChartSeries {
    std::string name;                     // "" for an unnamed line (no legend entry)
    std::vector<std::optional<double>> y;  // one per x position; nullopt is a gap
    std::string color;                    // any CSS colour; "" picks from the palette
};

struct ChartPlot {
    std::string title;
    std::vector<ChartSeries> series;
    std::string x_title;
    std::string y_title;
};

struct ChartMargins {
    int top = 60, bottom = 80, left = 60, right = 60;
};

struct LineChart {
    std::string title;                   // above the whole figure
    std::vector<std::string> x_labels;   // hover text of each x position
    // X positions that may get a tick, and their texts (same length). Only
    // as many are drawn as fit side by side: every k-th, and the last.
    std::vector<size_t> tick_positions;
    std::vector<std::string> tick_texts;
    std::vector<ChartPlot> plots;        // stacked top to bottom
    int width = 1200;
    int height = 600;
    double vertical_spacing = 0.15;      // gap between plots, share of the height
    ChartMargins margins;
    bool show_legend = true;
    std::string y_format = "%.0f";       // printf format of y tick labels

    // The figure as an HTML fragment (a <div> holding an <svg>).
    std::string render() const;
};

}  // namespace vxdiag
