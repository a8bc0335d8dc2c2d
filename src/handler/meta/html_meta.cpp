/*
 * Builds the HTML fragments that report writers fetch by key, plus helpers that escape text for
 * HTML and script. load assembles plan-monitor heads and footers for two page variants from shared
 * style and script pieces, together with the SQL review and SQL diagnostic heads, a closing tag
 * and a collapsible-section script. It stores them all in a MetaRegistry, a function-local static
 * that load fills on first use and to which GlobalHtmlMeta's set, get, remove and keys calls go.
 * set_help_address rebuilds the v4 footer with a link, and escape, js_literal, js_string and
 * render prepare database text for these pages.
 */
#include "handler/meta/html_meta.hpp"

#include "common/tool/html_escape.hpp"

#include <mutex>

#include "common/tool/string_utils.hpp"
#include "handler/meta/meta_registry.hpp"

namespace vxdiag {

namespace {

// ---- plan-monitor heads ------------------------------------------------------

constexpr std::string_view kPmDocHead = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">
<title>SQL Monitor Report</title>
<link rel="stylesheet" href="./resources/web/bootstrap.min.css">
<script src="./resources/web/jquery-3.2.1.min.js"></script>
<script src="./resources/web/popper.min.js"></script>
<script src="./resources/web/bootstrap.min.js"></script>
<script>
if (typeof window.jQuery === 'undefined') {
  alert('请将 sql_plan_monitor_report.html 文件放到 resources 相同目录后再访问。否则无法显示可视化图表。');
}
</script>
)HTML";

// The shared stylesheet is left open: load closes it with kPmStyleEnd, placing kPmStyleV4Extra in
// between for the version 4 head. The .diff bubbles start hidden and are shown by the hover wiring
// in kPmFooterWiring; the .long-text classes serve setupLongText.
constexpr std::string_view kPmStyle = R"HTML(<style>
.fixed { position: fixed; right: 0; bottom: 0; width: 200px; height: 50px; background: #fef8e9; padding: 4px 8px; }
.diff { display: none; position: absolute; z-index: 10; background: #fff; border: 1px solid #999; padding: 0 2px; white-space: nowrap; }
.graph-table { font-size: 10px; width: 1000px; }
.graph-table tr { line-height: 0.4em; }
.graph-table tr:last-child { line-height: 1.4em; }
.graph-table td { padding: 1px 2px; vertical-align: middle; white-space: nowrap; }
.b { height: 14px; position: relative; display: block; }
.c { background: #ffcc66; }
.empty { height: 14px; background: #e0e0e0; }
.bar { margin: 8px 0; overflow-x: auto; }
.help { border-left: 6px solid orange; background: #fff8ee; padding: 8px 16px; margin: 8px 0; }
.shortcut { margin: 4px 0; }
.shortcut a { margin-right: 12px; cursor: pointer; }
.statsWarning { background: #ffe0b2; border-left: 6px solid orange; padding: 6px 12px; margin: 6px 0; }
.long-text-container { display: flex; align-items: flex-start; gap: 6px; }
.long-text { max-width: 300px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; cursor: pointer; }
.long-text.expanded { max-width: none; white-space: pre-wrap; word-break: break-all; }
.text-controls { display: flex; gap: 4px; flex-shrink: 0; }
.text-btn { font-size: 11px; padding: 0 6px; border: 1px solid #999; border-radius: 3px; background: #f5f5f5; cursor: pointer; }
.copy-btn { }
.copy-success::after { content: " \2714"; color: green; }
)HTML";

// Classes that only the v4 graph and footer use: .dbtime bars in generate_graph, and
// .load_detail_graph, whose click draws a large detail graph.
constexpr std::string_view kPmStyleV4Extra = R"HTML(.load_detail_graph { color: blue; text-decoration: underline; cursor: pointer; }
.dbtime { display: inline-block; height: 14px; vertical-align: middle; }
)HTML";

// Closes the style element that kPmStyle opened.
constexpr std::string_view kPmStyleEnd = "</style>\n";

// Shared page scripts: colours, escaping, wiring and the long-text feature.
constexpr std::string_view kPmCommonScript = R"HTML(<script>
var safeColors = [];
(function () {
  var h = ['00', '33', '66', '99', 'CC', 'FF'];
  for (var r = 0; r < 6; r++) for (var g = 0; g < 6; g++) for (var b = 0; b < 6; b++) safeColors.push('#' + h[r] + h[g] + h[b]);
})();
function getSafeColor(n) { return safeColors[Math.ceil((n * 17) % 200 + 13)]; }
var colors = [];
for (var ci = 0; ci < 1000; ci++) colors.push(getSafeColor(ci));

// Every value of a graph element is text from the database: escape it
// before it becomes markup.
function esc(v) {
  return String(v === undefined || v === null ? '' : v).replace(/&/g, '&amp;').replace(/</g, '&lt;')
    .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
function round6(v) { return Math.round(v * 1000000) / 1000000; }
function opColor(opid) { var c = colors[num(opid)]; return c === undefined ? '#999999' : c; }
// The element's fields as popover text, one per line (each comma a break).
function fieldsText(e) {
  var parts = [];
  for (var k in e) if (Object.prototype.hasOwnProperty.call(e, k) && k !== 'otherstat') parts.push(esc(k + ':' + e[k]));
  return parts.join(',').replace(/,/g, '<br>');
}
function span(serial) {
  var s = { min: null, max: null, total: 0 };
  for (var i = 0; i < serial.length; i++) {
    var e = serial[i];
    if (num(e.start) <= 0) continue;
    if (s.min === null || num(e.start) < s.min) s.min = num(e.start);
    if (s.max === null || num(e.end) > s.max) s.max = num(e.end);
  }
  if (s.min !== null) s.total = s.max - s.min;
  return s;
}
// Position and width (percent) of a bar; a zero total draws a thin bar at 0.
function barGeometry(e, s) {
  var len = num(e.end) - num(e.start);
  if (!(s.total > 0)) return { a: 0, b: 0.1, c: 100, len: len };
  var a = Math.round((num(e.start) - s.min) * 100 / s.total);
  var b = Math.max(0.1, Math.round(len * 100 / s.total));
  return { a: a, b: b, c: Math.round(100 - a - b), len: len };
}
function threadHeader(serial) { return (!serial[0] || serial[0].tag === 'op') ? '线程ID' : '线程数'; }
function opCell(e) {
  var pad = '';
  for (var d = 0; d < num(e.depth); d++) pad += '&nbsp;';
  return '<td width="10%">' + pad + esc(e.op) + '(' + esc(e.opid) + ')</td>';
}
function timelineBar(e, s) {
  if (num(e.start) <= 0) return '<div class="empty"></div>';
  var g = barGeometry(e, s);
  return '<div class="b graphrow" tabindex="0" data-toggle="popover" data-trigger="focus" data-html="true"' +
    ' data-content="' + esc(fieldsText(e)) + '" title="' + esc(e.op + '(' + e.diff + ' s, ' + e.svr_ip + ')') + '"' +
    ' style="margin-left:' + g.a + '%;width:' + g.b + '%;background-color:' + opColor(e.opid) + '">' +
    '<span class="diff">' + esc(e.op) + '(' + esc(e.opid) + ') ' + esc(e.diff) + ' s</span></div>';
}
function otherstatCell(e) {
  if (!e.otherstat || String(e.otherstat).length <= 1) return '<td></td>';
  return '<td width="500px"><div class="b graphrow c" tabindex="0" data-toggle="popover" data-trigger="focus"' +
    ' data-html="true" data-content="' + esc(e.otherstat) + '"></div></td>';
}
function target(topnode) { return typeof topnode === 'string' ? $('#' + topnode) : $(topnode); }

function setupLongText() {
  $('td').each(function () {
    var cell = $(this);
    var text = $.trim(cell.text());
    if (text.length <= 50 || !/select|insert|update|delete/i.test(text)) return;
    var markup = cell.html();
    var hasBreaks = /<br\s*\/?>/i.test(markup);
    var line = $('<div class="long-text" title="点击展开/收缩"></div>').text(text);
    var expand = $('<button type="button" class="text-btn">展开</button>');
    var copy = $('<button type="button" class="text-btn copy-btn">复制</button>');
    function toggle() {
      if (line.hasClass('expanded')) {
        line.removeClass('expanded').text(text);
        expand.text('展开');
      } else {
        line.addClass('expanded');
        if (hasBreaks) line.html(markup);
        expand.text('收缩');
      }
    }
    function flash(label, cls) {
      copy.text(label).addClass(cls);
      setTimeout(function () { copy.text('复制').removeClass(cls); }, 2000);
    }
    expand.on('click', toggle);
    line.on('click', toggle);
    copy.on('click', function () {
      var plain = text;
      if (hasBreaks) plain = $('<div></div>').html(markup.replace(/<br\s*\/?>/gi, '\n').replace(/&nbsp;/g, ' ')).text();
      var done = function () { flash('已复制', 'copy-success'); };
      var fail = function (err) { console.log('复制失败:', err); flash('复制失败', ''); };
      try {
        if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(plain).then(done, fail);
        else fail(new Error('clipboard unavailable'));
      } catch (err) { fail(err); }
    });
    var controls = $('<div class="text-controls"></div>').append(expand).append(copy);
    cell.empty().append($('<div class="long-text-container"></div>').append(line).append(controls));
  });
}

function wirePage(anchors) {
  $('table').addClass('table-bordered');
  $('.v table').addClass('table table-bordered table-striped');
  $.each(anchors, function (i, id) {
    $('#' + id + '_anchor').on('click', function () { $('#' + id).toggle(); });
  });
  setTimeout(function () { $('#debug').hide(); }, 30000);
  setupLongText();
}
</script>
)HTML";

// The version 3 graph builder draws one row per element of serial except the last, then a total
// row with the span. span counts only elements with a positive start, and its total is the latest
// end minus the earliest start. Example: starts 10 and 12 with ends 14 and 20 give a total of 10,
// so an element from 12 to 14 is drawn at margin 20% and width 20%. On page load wirePage binds
// toggles for five table anchors.
constexpr std::string_view kPmGraphV3 = R"HTML(<script>
function generate_graph(type, serial, topnode) {
  var s = span(serial);
  var html = '<table class="graph-table"><tr><th width="4%">' + threadHeader(serial) + '</th><th width="10%">算子</th>';
  if (type === 'dfo') html += '<th>估行</th>';
  if (type === 'detail') html += '<th>RESCAN</th>';
  html += '<th width="4%">吐行</th><th width="80%">执行吐行时间线</th><th>Ext</th></tr>';
  for (var i = 0; i < serial.length - 1; i++) {
    var e = serial[i];
    html += '<tr><td width="4%">' + esc(e.tid) + '</td>' + opCell(e);
    if (e.est_rows !== undefined) html += '<td>' + esc(e.est_rows) + '</td>';
    if (e.rescan !== undefined) html += '<td>' + esc(e.rescan) + '</td>';
    html += '<td width="4%" align="right">' + esc(e.rows) + '</td><td width="80%">' + timelineBar(e, s) + '</td>' +
      otherstatCell(e) + '</tr>';
  }
  html += '<tr><td><button type="button" class="enlarge">缩放</button></td><td>总时间</td><td>' + round6(s.total) +
    's</td></tr></table>';
  target(topnode).html(html);
}
if (window.jQuery) $(function () {
  wirePage(['schema', 'agg_table', 'svr_agg_table', 'detail_table', 'sql_audit_table']);
});
</script>
)HTML";

// The version 4 builder adds skew and DBTime columns. cpuSpan returns the largest minus the
// smallest cpu+io among elements with a positive start, so a single such element gives 0 and
// DBTime bars of width 0. Skew turns red when an element's length is over a fifth of the span and
// its skewness is over 0.3, for example length 3 of total 10 with skewness 0.5.
// generate_db_time_graph scales my_cpu_time and my_io_time by the timeline span instead, and the
// anchor list adds 'ash'.
constexpr std::string_view kPmGraphV4 = R"HTML(<script>
function cpuSpan(serial) {
  var lo = null, hi = null;
  for (var i = 0; i < serial.length; i++) {
    var e = serial[i];
    if (num(e.start) <= 0) continue;
    var v = num(e.cpu) + num(e.io);
    if (lo === null || v < lo) lo = v;
    if (hi === null || v > hi) hi = v;
  }
  return lo === null ? 0 : hi - lo;
}
function generate_graph(type, serial, topnode) {
  var s = span(serial);
  var cpuTotal = cpuSpan(serial);
  var dbTimeGraph = serial[0] && serial[0].tag === 'db_time';
  var html = '<table class="graph-table"><tr><th width="4%">' + threadHeader(serial) + '</th><th width="10%">算子</th>';
  if (type === 'dfo') html += '<th width="4%">估行</th><th>吐行</th><th width="4%" title="(最大耗时-最小耗时)/最大耗时">倾斜度</th>';
  else if (type === 'sqc') html += '<th>吐行</th><th width="4%" title="(最大耗时-最小耗时)/最大耗时">倾斜度</th>';
  else if (type === 'detail') html += '<th>RESCAN</th><th>吐行</th>';
  else html += '<th>吐行</th>';
  html += '<th width="16%">DBTime</th><th width="64%">' + (dbTimeGraph ? '耗时' : '执行吐行时间线') + '</th><th>Ext</th></tr>';
  for (var i = 0; i < serial.length - 1; i++) {
    var e = serial[i];
    var g = barGeometry(e, s);
    html += '<tr><td width="4%">' + esc(e.tid) + '</td>' + opCell(e);
    if (type === 'dfo') html += '<td width="4%">' + esc(e.est_rows) + '</td>';
    if (type === 'detail') html += '<td>' + esc(e.rescan) + '</td>';
    html += '<td align="right">' + esc(e.rows) + '</td>';
    if (type === 'dfo' || type === 'sqc') {
      var red = s.total > 0 && g.len / s.total > 0.2 && num(e.skewness) > 0.3;
      html += '<td width="4%"' + (red ? ' style="color:red"' : '') + '>' + esc(e.skewness) + '</td>';
    }
    var cpu = num(e.cpu), io = num(e.io);
    html += '<td width="16%">';
    if (cpu + io > 0) {
      var cp = cpuTotal > 0 ? cpu * 100 / cpuTotal : 0, ip = cpuTotal > 0 ? io * 100 / cpuTotal : 0;
      html += '<div class="b graphrow dbtime" style="width:' + cp + '%;background-color:#339933"><span class="diff">' +
        esc(e.cpu) + 's</span></div><div class="b graphrow dbtime" style="width:' + ip +
        '%;background-color:red"><span class="diff">' + esc(e.io) + 's</span></div>';
    } else {
      html += '<div class="empty"></div>';
    }
    html += '</td><td width="64%">' + timelineBar(e, s) + '</td>' + otherstatCell(e) + '</tr>';
  }
  html += '<tr><td><button type="button" class="enlarge">缩放</button></td><td>总时间</td><td>' + round6(cpuTotal) +
    's</td><td>' + round6(s.total) + 's</td></tr></table>';
  target(topnode).html(html);
}
function generate_db_time_graph(type, serial, topnode) {
  var s = span(serial);
  var html = '<table class="graph-table"><tr><th width="4%">' + threadHeader(serial) + '</th><th width="10%">算子</th>';
  if (type === 'dfo') html += '<th>估行</th>';
  if (type === 'detail') html += '<th>RESCAN</th>';
  html += '<th width="4%">吐行</th><th width="80%">耗时</th><th>Ext</th></tr>';
  for (var i = 0; i < serial.length - 1; i++) {
    var e = serial[i];
    html += '<tr><td width="4%">' + esc(e.tid) + '</td>' + opCell(e);
    if (e.est_rows !== undefined) html += '<td>' + esc(e.est_rows) + '</td>';
    if (e.rescan !== undefined) html += '<td>' + esc(e.rescan) + '</td>';
    html += '<td width="4%" align="right">' + esc(e.rows) + '</td><td width="80%">';
    if (num(e.diff) > 0 && s.total > 0) {
      var a = Math.round(num(e.my_cpu_time) * 100 / s.total), b = Math.round(num(e.my_io_time) * 100 / s.total);
      html += '<div class="b graphrow dbtime" style="width:' + a + '%;background-color:#339933" title="' +
        esc(e.op + '(cpu_time=' + e.my_cpu_time + ' s)') + '"><span class="diff">cpu_time=' + esc(e.my_cpu_time) +
        '</span></div><div class="b graphrow dbtime" style="width:' + b + '%;background-color:red" title="' +
        esc(e.op + '(io_wait=' + e.my_io_time + ' s)') + '"><span class="diff">io_wait_time=' + esc(e.my_io_time) +
        '</span></div>';
    } else {
      html += '<div class="empty"></div>';
    }
    html += '</td>' + otherstatCell(e) + '</tr>';
  }
  html += '<tr><td><button type="button" class="enlarge">缩放</button></td><td>总时间</td><td>' + round6(s.total) +
    's</td></tr></table>';
  target(topnode).html(html);
}
if (window.jQuery) $(function () {
  wirePage(['schema', 'agg_table', 'svr_agg_table', 'detail_table', 'sql_audit_table', 'ash']);
});
</script>
)HTML";

// Closes the head; the scripts above only define functions, and the footers call them once the
// page is ready.
constexpr std::string_view kPmBodyStart = R"HTML(</head>
<body>
<div class="help"><h2>SQL Monitor Report</h2></div>
)HTML";

// Wiring after the body: popovers, hover bubbles and the enlarge buttons.
constexpr std::string_view kPmFooterWiring = R"HTML(function wireGraphs() {
  if ($.fn.popover) $('.b').popover({ trigger: 'focus', html: true });
  $('.graphrow').off('.bubble').on('mouseenter.bubble', function () { $(this).children('.diff').show(); })
    .on('mouseleave.bubble', function () { $(this).children('.diff').hide(); });
  $('.enlarge').off('.enlarge').on('click.enlarge', function () {
    var table = $(this).closest('table');
    var wide = table.width() >= 3000;
    table.css('width', wide ? '1000px' : '3000px');
    $('body').css('min-width', wide ? '100%' : '4000px');
  });
}
)HTML";

// The v3 footer draws detail_serial_v1 and detail_serial_v2 into elements of the same ids when the
// report body defined them, then wires the graphs. wireGraphs unbinds its own namespaced handlers
// before binding, so a second call does not double them. Each enlarge click switches its table
// between 1000px and 3000px.
std::string pm_footer() {
    return "<script>\n" + std::string(kPmFooterWiring) + R"HTML(if (window.jQuery) $(function () {
  if (typeof detail_serial_v1 !== 'undefined') generate_graph('detail', detail_serial_v1, 'detail_serial_v1');
  if (typeof detail_serial_v2 !== 'undefined') generate_graph('detail', detail_serial_v2, 'detail_serial_v2');
  wireGraphs();
});
</script>
</body>
</html>
)HTML";
}

// Serializes set_help_address, so two calls cannot interleave storing the address and rebuilding
// the footer.
std::mutex help_mutex;
std::string help_address;  // guarded by help_mutex

// An empty help gives plain text with no link; otherwise the address is HTML-escaped into an href
// that opens in a new tab without opener access. Detail graphs are drawn at once when
// detail_serial_v1 is absent or has at most 4000 elements. A larger one waits for the first click
// on .load_detail_graph, and drawn keeps it to a single drawing. wirePage hides the #debug box
// after 30 seconds.
std::string pm_footer_v4(const std::string& help) {
    std::string link = help.empty() ? "帮助文档"
                                    : "<a href=\"" + GlobalHtmlMeta::escape(help) +
                                          "\" target=\"_blank\" rel=\"noopener noreferrer\">帮助文档</a>";
    return "<div id=\"debug\" class=\"fixed\">" + link + "</div>\n<script>\n" + std::string(kPmFooterWiring) +
           R"HTML(if (window.jQuery) $(function () {
  var drawn = false;
  function drawDetails() {
    if (drawn) return;
    drawn = true;
    if (typeof detail_serial_v1 !== 'undefined') generate_graph('detail', detail_serial_v1, 'detail_serial_v1');
    if (typeof detail_serial_v2 !== 'undefined') generate_graph('detail', detail_serial_v2, 'detail_serial_v2');
    wireGraphs();
  }
  if (typeof detail_serial_v1 === 'undefined' || detail_serial_v1.length <= 4000) drawDetails();
  else $('.load_detail_graph').one('click', drawDetails);
  wireGraphs();
});
</script>
</body>
</html>
)HTML";
}

// ---- SQL analysis pages --------------------------------------------------------

constexpr std::string_view kAnalysisStyle = R"HTML(table { width: 100%; border-collapse: collapse; }
th, td { border: 1px solid black; padding: 8px; text-align: left; }
th { background-color: #f2f2f2; font-weight: bold; }
.merge { background-color: #f9f9f9; }
.critical { color: red; }
.warn { color: orange; }
.notice { color: goldenrod; }
.ok { color: green; }
.not_reviewed { color: #8b0000; }
)HTML";

// The review page head: the shared analysis style, title and heading, with the body left open for
// the report rows and kHtmlFooter.
std::string review_head() {
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>SQL Review Report</title>
<style>
)HTML" + std::string(kAnalysisStyle) +
           R"HTML(</style>
</head>
<body>
<h1>SQL Review Report</h1>
)HTML";
}

// Adds to the shared style code-block boxes and column rules counted from the row end, leaving the
// last three cells unwrapped and capping the fifth from last at 300px. It also adds the
// collapsible-section rules that kCollapseScript toggles through the expanded class.
std::string analyze_head() {
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Tenant SQL Diagnostic Report</title>
<style>
)HTML" + std::string(kAnalysisStyle) +
           R"HTML(.markdown-code-block { background-color: #f8f8f8; border: 1px solid #ddd; padding: 16px; font-family: monospace; font-size: 0.9em; max-height: 500px; overflow: auto; white-space: pre; }
td:nth-last-child(-n+3) { white-space: nowrap; }
td:nth-last-child(5) { max-width: 300px; width: 300px; overflow: auto; }
td:nth-last-child(5) > div { max-width: 300px; max-height: 300px; overflow: auto; }
#collapsibleSection .header { color: blue; cursor: pointer; }
#collapsibleSection .header:hover { text-decoration: underline; }
#collapsibleSection .header.active { color: white; background-color: blue; }
#collapsibleSection .content { height: 0; max-height: 0; overflow: hidden; transition: max-height 0.5s ease, height 0.5s ease; }
#collapsibleSection.expanded .content { height: auto; max-height: 500px; overflow: auto; }
</style>
</head>
<body>
<h1>SQL Diagnostic Result</h1>
)HTML";
}

// Closes the body and document that review_head and analyze_head leave open.
constexpr std::string_view kHtmlFooter = "</body>\n</html>\n";

// Plain script, so the sections open offline with nothing beside the page.
constexpr std::string_view kCollapseScript = R"HTML(<script>
document.addEventListener('DOMContentLoaded', function () {
  document.querySelectorAll('[id="collapsibleSection"] > h3.header').forEach(function (header) {
    header.addEventListener('click', function () {
      header.classList.toggle('active');
      header.parentElement.classList.toggle('expanded');
    });
  });
});
</script>
)HTML";

// Run once by the registry in registry() to fill its defaults. Each plan-monitor head is built in
// order from the doc head, the style, the common script, its graph script and the body start. The
// scripts use the jQuery and Bootstrap files the doc head loads from ./resources/web, and the
// footers call functions the head defines.
void load(MetaRegistry& r) {
    // The common script's esc escapes the five HTML-special characters of every database value
    // before it joins markup. Colours come from 216 web-safe shades at index ceil((n*17) mod 200 +
    // 13), so operator 0 gets entry 13, and an opid with no entry falls back to grey.
    // setupLongText gives any cell over 50 characters that mentions select, insert, update or
    // delete an expand toggle and a copy button.
    std::string head = std::string(kPmDocHead) + std::string(kPmStyle) + std::string(kPmStyleEnd) +
                       std::string(kPmCommonScript);
    // The v4 head differs only in the extra style before the close and in its graph script.
    std::string head_v4 = std::string(kPmDocHead) + std::string(kPmStyle) + std::string(kPmStyleV4Extra) +
                          std::string(kPmStyleEnd) + std::string(kPmCommonScript);
    r.set_value("sql_plan_monitor_report_header", head + std::string(kPmGraphV3) + std::string(kPmBodyStart));
    r.set_value("sql_plan_monitor_report_header_vxversion4",
                head_v4 + std::string(kPmGraphV4) + std::string(kPmBodyStart));
    r.set_value("sql_plan_monitor_report_footer", pm_footer());
    // Stored with no help link; set_help_address replaces this entry.
    r.set_value("sql_plan_monitor_report_footer_vxversion4", pm_footer_v4(""));
    r.set_value("sql_review_html_head_template", review_head());
    r.set_value("analyze_sql_html_head_template", analyze_head());
    r.set_value("html_footer_temple", std::string(kHtmlFooter));
    r.set_value("html_script_templete", std::string(kCollapseScript));
}

}  // namespace

// The language initializes this static once, even when first calls race, and load fills it then;
// every GlobalHtmlMeta instance shares it.
MetaRegistry& GlobalHtmlMeta::registry() {
    static MetaRegistry r(&load);
    return r;
}

// Changes go to the shared registry, so every instance and later caller sees them.
void GlobalHtmlMeta::set_value(std::string_view key, std::string value) { registry().set_value(key, std::move(value)); }
std::optional<std::string> GlobalHtmlMeta::get_value(std::string_view key) const { return registry().get_value(key); }
std::optional<std::string> GlobalHtmlMeta::rm_value(std::string_view key) { return registry().rm_value(key); }
std::vector<std::string> GlobalHtmlMeta::keys() const { return registry().keys(); }

// The files the doc head loads from ./resources/web, in the order it lists them.
const std::vector<std::string>& GlobalHtmlMeta::web_assets() {
    static const std::vector<std::string> assets = {"bootstrap.min.css", "jquery-3.2.1.min.js", "popper.min.js",
                                                    "bootstrap.min.js"};
    return assets;
}

// Keeps the address and rebuilds the v4 footer around it; an empty url restores the plain-text
// footer.
void GlobalHtmlMeta::set_help_address(std::string_view url) {
    std::lock_guard lock(help_mutex);
    help_address = url;
    registry().set_value("sql_plan_monitor_report_footer_vxversion4", pm_footer_v4(help_address));
}

std::string GlobalHtmlMeta::escape(std::string_view text) { return html_escape(text); }

std::string GlobalHtmlMeta::js_literal(const Value& value) {
    std::string json = json_dumps(value);
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        // U+2028 and U+2029 end a line inside an older script's string.
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // The three bytes are replaced by one escape, and i skips the two continuation bytes.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += c;
    }
    return out;
}

// Escapes text for the inside of a single- or double-quoted script string, adding no quotes
// itself. The backslash and both quotes are escaped, newline, return and tab use letter escapes,
// and <, > and & become hex so markup cannot end the script. Example: "a'b" becomes a\'b. Bytes
// 0x80 and above pass through, except the two separators.
std::string GlobalHtmlMeta::js_string(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\x3c"; break;
            case '>': out += "\\x3e"; break;
            case '&': out += "\\x26"; break;
            default:
                // Other control bytes and DEL become \xNN, high nibble first, so 0x1b gives \x1b.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Fills a template from two objects: values are HTML-escaped, while markup is inserted as given
// and wins on a shared key because it is written last. Non-object arguments add nothing. Example:
// values {"n":"<i>"} fills n with the escaped text, while markup {"n":"<i>"} puts the tag itself.
std::string GlobalHtmlMeta::render(std::string_view tmpl, const Value& values, const Value& markup) {
    Value filled = Value::object();
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) filled[it.key()] = escape(value_text(it.value()));
    if (markup.is_object())
        for (auto it = markup.begin(); it != markup.end(); ++it) filled[it.key()] = value_text(it.value());
    return StringUtils::fill_placeholders(tmpl, filled, StringUtils::FillContext::Text);
}

}  // namespace vxdiag
