/*
 * Turns unified diff text into themed line widgets and a panel that holds them. split_lines cuts
 * the text into views, and hunk_header gives each hunk's starting old and new numbers.
 * compose_diff_lines advances those numbers line by line as it builds one DiffLine per shown line.
 * count_diff_lines supplies the "+N -M" figures, taken either from a cut-count trailer or by
 * counting. Each DiffLine holds a builder that captures copies of its text and applies theme
 * colours when it is called. EnhancedDiff mounts a title row, the composed lines and a summary row
 * in a bordered column.
 */
#include "handler/agent/tui/widgets/diff.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/tui/app_themes.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Style;
using termui::StyleRules;

namespace {

// Returns views into `text`, so they are valid only while the text lives. A final line feed adds
// no empty line, "\r\n" endings lose the "\r", and empty text gives no lines; e.g. "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// A prefix longer than `s` never matches, since substr clamps to the shorter length.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lines that begin like the file headers "+++" or "---" are left out, which also covers a changed
// line whose own text starts with "++" or "--".
bool is_added(std::string_view l) { return starts(l, "+") && !starts(l, "+++"); }
bool is_removed(std::string_view l) { return starts(l, "-") && !starts(l, "---"); }

// A number of decimal digits at `pos`, moving `pos` past them.
std::optional<long long> number_at(std::string_view s, size_t& pos) {
    // At most 18 digits are read, so `v` stays within long long, and a 19th digit is left at
    // `pos`. E.g. "12,3" read from 0 gives 12 and leaves `pos` at 2.
    size_t begin = pos;
    long long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - begin < 18) v = v * 10 + (s[pos++] - '0');
    if (pos == begin) return std::nullopt;
    return v;
}

// "@@ -OLD[,N] +NEW..." gives (OLD, NEW).
std::optional<std::pair<long long, long long>> hunk_header(std::string_view l) {
    // E.g. "@@ -12,5 +14,6 @@" gives (12, 14) and "@@ -3 +4 @@" gives (3, 4); the old count is
    // checked but dropped, and the new count is not read.
    if (!starts(l, "@@ -")) return std::nullopt;
    size_t pos = 4;
    auto old_start = number_at(l, pos);
    if (!old_start) return std::nullopt;
    if (pos < l.size() && l[pos] == ',') {
        ++pos;
        if (!number_at(l, pos)) return std::nullopt;
    }
    if (l.substr(pos, 2) != " +") return std::nullopt;
    pos += 2;
    auto new_start = number_at(l, pos);
    if (!new_start) return std::nullopt;
    return std::make_pair(*old_start, *new_start);
}

// Copies `s` without its surrounding whitespace; an all-whitespace string gives an empty one.
std::string trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

Style fg(const std::string& color, uint16_t attrs = 0) {
    Style s;
    s.fg = hex(color);
    s.attrs = attrs;
    return s;
}

Style dim() {
    Style s;
    s.attrs = termui::kDim;
    return s;
}

// "+3 -1", each part only when not zero.
Line counts_line(const DiffCounts& counts, const ThemeColors& c) {
    Line line;
    if (counts.added) line.push_back({"+" + std::to_string(counts.added), fg(c.success())});
    // The space appears only when both parts are present; both zero gives an empty line, which
    // callers avoid by testing the counts first.
    if (counts.added && counts.removed) line.push_back({" ", {}});
    if (counts.removed) line.push_back({"-" + std::to_string(counts.removed), fg(c.error())});
    return line;
}

// `classes` picks the background rules added in DiffLine::default_styles; a line without a class
// gets neither.
std::unique_ptr<DiffLine> make_line(ThemedText::Builder builder, std::string classes = {}) {
    return std::make_unique<DiffLine>(std::move(builder), termui::Widget::Props{.classes = std::move(classes)});
}

// The builder owns its text, so the widget does not depend on the caller's string.
std::unique_ptr<DiffLine> dim_line(std::string text) {
    return make_line([text = std::move(text)](const ThemeColors&, bool) {
        return std::vector<Line>{Line{{text, dim()}}};
    });
}

}  // namespace

DiffCounts count_diff_lines(std::string_view diff) {
    DiffCounts counts;
    // A diff cut short ends with the counts of the whole change.
    if (size_t nl = diff.rfind('\n'); nl != std::string_view::npos)
        if (auto whole = diff_cut_counts(diff.substr(nl + 1))) {
            // The trailer is looked for only after the last line feed, so it must be the final
            // line. Its long long figures are narrowed to the int fields.
            counts.added = static_cast<decltype(counts.added)>(whole->first);
            counts.removed = static_cast<decltype(counts.removed)>(whole->second);
            return counts;
        }
    // Otherwise each added and each removed line is counted; a diff without any line feed is
    // counted this way too.
    for (std::string_view l : split_lines(diff)) {
        if (is_added(l)) ++counts.added;
        else if (is_removed(l)) ++counts.removed;
    }
    return counts;
}

void DiffLine::default_styles(termui::StyleSheet& sheet) const {
    // The base rules are added first, so these two class rules join them.
    ThemedText::default_styles(sheet);
    // The application's own rules for these classes win.
    sheet.add_default("DiffLine.diff-line-removed", StyleRules().background("$error-muted"));
    sheet.add_default("DiffLine.diff-line-added", StyleRules().background("$success-muted"));
}

std::vector<std::unique_ptr<DiffLine>> compose_diff_lines(std::string_view diff, std::optional<int> max_lines,
                                                          const Glyphs* glyphs) {
    std::vector<std::unique_ptr<DiffLine>> out;
    if (diff.empty()) {
        out.push_back(dim_line("No changes detected"));
        return out;
    }
    // A null `glyphs` means the set that get_glyphs returns.
    const Glyphs& g = glyphs ? *glyphs : get_glyphs();
    const std::vector<std::string_view> lines = split_lines(diff);
    // Counted on the whole text, so a cut-count trailer gives the full change's figures even when
    // fewer lines are shown.
    const DiffCounts counts = count_diff_lines(diff);
    if (counts.added || counts.removed)
        out.push_back(make_line([counts](const ThemeColors& c, bool) { return std::vector<Line>{counts_line(counts, c)}; }));

    long long highest = 0;
    for (std::string_view l : lines)
        if (auto h = hunk_header(l)) highest = std::max({highest, h->first, h->second});
    // Line numbers climb past a hunk's start by at most the number of lines, so the digits of the
    // highest start plus the line count set the width, with a minimum of 3. E.g. a hunk at 1200 in
    // a 40-line diff gives 1240 and width 4, so 7 prints as "   7".
    const int width = std::max<int>(3, static_cast<int>(std::to_string(highest + static_cast<long long>(lines.size())).size()));
    auto number = [width](long long n) { return fmt::format("{:>{}}", n, width); };

    // An absent, zero or negative `max_lines` shows every line.
    const int limit = max_lines.value_or(0);
    // Lines before any hunk header are numbered from 0.
    long long old_no = 0, new_no = 0;
    int shown = 0;
    for (std::string_view l : lines) {
        // The test runs before each line, so at most `limit` lines show, and the trailer appears
        // only when a line is left over. E.g. 12 lines with two leading headers and a limit of 5
        // end with "(7 more lines)".
        if (limit > 0 && shown >= limit) {
            // File and hunk headers count among the text's lines.
            out.push_back(dim_line("\n... (" + std::to_string(static_cast<long long>(lines.size()) - shown) + " more lines)"));
            break;
        }
        // File headers are skipped and do not count toward `shown`.
        if (starts(l, "---") || starts(l, "+++")) continue;
        // A hunk header only resets both numbers and is not shown.
        if (auto h = hunk_header(l)) {
            old_no = h->first;
            new_no = h->second;
            continue;
        }
        // A removed line carries the old number and an added line the new one; a context line
        // shows the old number while both advance. E.g. after "@@ -10,2 +12,3 @@", the lines " a",
        // "-b", "+c", "+d" show 10, 11, 13 and 14.
        if (is_removed(l)) {
            out.push_back(make_line(
                [gutter = g.gutter_bar, num = number(old_no), text = std::string(l.substr(1))](const ThemeColors& c, bool) {
                    return std::vector<Line>{Line{{gutter, fg(c.error(), termui::kBold)}, {num, dim()}, {" " + text, {}}}};
                },
                "diff-line-removed"));
            ++old_no;
        } else if (is_added(l)) {
            out.push_back(make_line(
                [gutter = g.gutter_bar, num = number(new_no), text = std::string(l.substr(1))](const ThemeColors& c, bool) {
                    return std::vector<Line>{Line{{gutter, fg(c.success(), termui::kBold)}, {num, dim()}, {" " + text, {}}}};
                },
                "diff-line-added"));
            ++new_no;
        } else if (starts(l, " ")) {
            out.push_back(make_line([bar = g.box_vertical + number(old_no), text = std::string(l.substr(1))](
                                        const ThemeColors&, bool) {
                return std::vector<Line>{Line{{bar, dim()}, {"  " + text, {}}}};
            }));
            ++old_no;
            ++new_no;
        } else if (trimmed(l) == "...") {
            out.push_back(dim_line("..."));
        } else if (diff_cut_counts(l)) {
            out.push_back(dim_line(std::string(l)));
        } else {
            out.push_back(dim_line(std::string(l)));
        }
        // Every line that reaches here, dim ones included, uses up the limit.
        ++shown;
    }
    return out;
}

// counts_ is read from diff_, which works because diff_ is declared before counts_ and so is set
// first.
EnhancedDiff::EnhancedDiff(std::string diff, std::string title, std::optional<int> max_lines, const Glyphs* glyphs,
                           Props props)
    : termui::Vertical(std::move(props)), diff_(std::move(diff)), title_(std::move(title)), max_lines_(max_lines),
      counts_(count_diff_lines(diff_)) {
    const Glyphs& g = glyphs ? *glyphs : get_glyphs();
    // The ASCII border is chosen only when the set is ASCII_GLYPHS itself, compared by address.
    set_styles(StyleRules().border(&g == &ASCII_GLYPHS ? termui::BorderKind::Ascii : termui::BorderKind::Round, "$primary"));
    std::string rule = g.box_double_horizontal + g.box_double_horizontal + g.box_double_horizontal;
    mount(std::make_unique<ThemedText>(
        [line = rule + " " + title_ + " " + rule](const ThemeColors& c, bool) {
            return std::vector<Line>{Line{{line, fg(c.primary(), termui::kBold)}}};
        },
        Props{.classes = "diff-title"}));
    // The same glyph set and limit are passed on. When anything changed, the counts appear both as
    // the first composed line and in the summary row.
    for (auto& l : compose_diff_lines(diff_, max_lines_, &g)) mount(std::move(l));
    if (counts_.added || counts_.removed)
        mount(std::make_unique<ThemedText>(
            [counts = counts_](const ThemeColors& c, bool) { return std::vector<Line>{counts_line(counts, c)}; },
            Props{.classes = "diff-summary"}));
}

void EnhancedDiff::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default("EnhancedDiff", StyleRules().height(termui::kAuto).padding(1).background("$surface-darken-1"));
    sheet.add_default("EnhancedDiff .diff-summary", StyleRules().margin({1, 0, 0, 0}).color("$text-muted"));
}

}  // namespace vxdiag::agent
