/*
 * Builds the inspection and root-cause HTML reports as plain strings that the caller concatenates
 * in order: head(), then any info and table sections, then foot(). Text arguments pass through
 * GlobalHtmlMeta::escape, so these pages escape text the same way as the other reports. Table
 * cells are the exception: table_section inserts them unchanged, and callers are expected to
 * prepare them with cell_text. The style sheet and logo are embedded in the page, so it needs no
 * outside file.
 */
#include "handler/meta/report_page.hpp"

#include "handler/meta/html_meta.hpp"

namespace vxdiag {

namespace {

// The body's 60px top padding matches the header's -60px top margin, which places the logo header
// on the blue gradient band. The "td + td" rule sets every cell after a row's first in monospace.
constexpr std::string_view kStyle = R"HTML(<style>
body {
  padding-top: 60px;
  font: 16px/1.8 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  background: #f4f6fa linear-gradient(#006aff, transparent) no-repeat top left / 100% 120px;
}
section { background: #fff; padding: 2em; margin: 0 auto 2em; max-width: 1280px; }
header { padding: 1em; margin: -60px auto 0; max-width: 1280px; }
.line { border-bottom: 1px solid #e8e8e8; }
.titleClass {
  display: block; white-space: nowrap; margin-bottom: 1em; font-weight: 500; font-size: 1.25em;
  text-align: left; background: transparent;
}
table { border-collapse: collapse; }
th, td { border: 1px solid #f0f0f0; padding: 8px; text-align: left; }
td + td { font-family: 'Courier New', 'Consolas', monospace; }
th { background: #fafafa; }
</style>
)HTML";

// The product's mark: a "V" of two strokes and the name, drawn in white.
constexpr std::string_view kLogo =
    R"HTML(<svg xmlns="http://www.w3.org/2000/svg" width="160" viewBox="0 0 160 40" style="margin-left: -2em" role="img" aria-label="Vexora"><g fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"><path d="M6 8 L18 32 L30 8"/><path d="M13 8 L18 18 L23 8" stroke-width="2.5"/></g><text x="40" y="29" fill="#fff" font-family="Arial, sans-serif" font-size="22" font-weight="bold" letter-spacing="2">VEXORA</text></svg>)HTML";

// Forwards to the shared escaper so that every fragment on the page escapes text the same way.
std::string escape(std::string_view s) { return GlobalHtmlMeta::escape(s); }

// Each header is escaped; an empty list yields "<tr></tr>".
std::string header_row(const std::vector<std::string>& headers) {
    std::string out = "<tr>";
    for (const auto& h : headers) out += "<th>" + escape(h) + "</th>";
    return out + "</tr>";
}

}  // namespace

// The body and html tags are left open here; foot() must be appended after the last section to
// close them.
std::string ReportPage::head(std::string_view title) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
    out += escape(title);
    out += "</title>\n";
    out += kStyle;
    out += "</head>\n<body>\n<header>";
    out += kLogo;
    out += "</header>";
    return out;
}

std::string ReportPage::info_section(std::string_view title, const std::vector<std::string>& headers,
                                     const std::vector<std::string>& values) {
    std::string out = "<section>\n<div style=\"font-weight: bold; font-size: 24px\">" + escape(title) +
                      "</div>\n<p class=\"line\"></p>\n<table>\n" + header_row(headers) + "\n<tr>";
    // One cell is written per value in order, so the row's length follows values, not headers.
    for (const auto& v : values) out += "<td>" + escape(v) + "</td>";
    return out + "</tr>\n</table>\n</section>";
}

std::string ReportPage::table_section(std::string_view caption, const std::vector<std::string>& headers,
                                      const std::vector<std::vector<std::string>>& rows) {
    std::string out = "<section>\n<table>\n<caption class=\"titleClass\">" + escape(caption) + "</caption>\n" +
                      header_row(headers) + "\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row ids come from the position in rows; the third row gets id "row-2".
        out += "<tr id=\"row-" + std::to_string(i) + "\">";
        // Cells are inserted verbatim; any text in them must already be escaped, for example by
        // cell_text.
        for (const auto& cell : rows[i]) out += "<td>" + cell + "</td>";
        out += "</tr>\n";
    }
    return out + "</table>\n</section>";
}

std::string ReportPage::foot() { return "</body>\n</html>\n"; }

std::string ReportPage::cell_text(std::string_view text) {
    // Escaping happens before the scan, so the <br> tags added below stay markup instead of being
    // escaped themselves.
    std::string escaped = escape(text);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        // The bounds check leaves a trailing lone backslash as it is; ++i skips the 'n' just
        // replaced.
        if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
            out += "<br>";
            ++i;
        } else if (escaped[i] == '\n') {
            out += "<br>";
        } else {
            out += escaped[i];
        }
    }
    return out;
}

}  // namespace vxdiag
