#include "handler/analyzer/log_error_parser.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/find_text.hpp"
#include "common/tool/text_file_reader.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_log_level.hpp"
#include "handler/meta/vx_ret_dict.hpp"

namespace vxdiag {

namespace {

constexpr std::string_view RET_MARK = "ret=-";
constexpr std::string_view CRASH_MARK = "CRASH ERROR";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_high_byte(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// "tenant_id" in any case at `at`, without copying the line.
bool tenant_id_at(std::string_view line, size_t at) {
    constexpr std::string_view key = "tenant_id";
    if (at + key.size() > line.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(line[at + i]))) != key[i]) return false;
    return true;
}

std::string join_trace_ids(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", '" : "'") + ids[i] + "'";
    return out + "]";
}

}  // namespace

void LogErrorRecord::add_trace_id(const std::string& id) {
    if (id.empty()) return;
    if (trace_ids_seen.insert(id).second) trace_id_list.push_back(id);
}

void LogErrorRecord::add_crash_thread(const std::string& name) {
    if (crash_seen.insert(name).second) crash_threads.push_back(name);
}

LogErrorRecord* CodeRecords::find(const std::string& code) {
    auto it = index_.find(code);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

LogErrorRecord& CodeRecords::insert(const std::string& code, LogErrorRecord record) {
    index_[code] = items_.size();
    items_.emplace_back(code, std::move(record));
    return items_.back().second;
}

std::string LogFileResult::crash_text() const {
    if (crash_threads.empty()) return "";
    std::string out = "crash thread:";
    for (size_t i = 0; i < crash_threads.size(); ++i) out += (i ? "," : "") + crash_threads[i];
    return out;
}

// ---- the rules -------------------------------------------------------------------------

std::string LogErrorParser::get_time_from_vx_log_line(std::string_view line) {
    if (line.size() < 28) return "";
    size_t end = line.find(']');
    if (end == std::string_view::npos) end = line.size() - 1;
    if (end <= 1) return "";
    return std::string(line.substr(1, end - 1));
}

int LogErrorParser::get_log_level(std::string_view line) {
    static constexpr std::string_view names[] = {"DEBUG ", "TRACE ", "INFO ", "WDIAG ",
                                                 "WARN ",  "EDIAG ", "ERROR ", "FATAL "};
    std::string_view head = line.substr(0, 38);
    for (auto n : names)
        if (head.find(n) != std::string_view::npos) return VXLogLevel::get_log_level(n.substr(0, n.size() - 1));
    return 0;
}

std::optional<std::string> LogErrorParser::get_vxserver_ret_code(std::string_view line) {
    size_t p = line.find(RET_MARK);
    if (p == std::string_view::npos) return std::nullopt;
    p += RET_MARK.size();
    size_t e = p;
    while (e < line.size() && is_digit(line[e])) ++e;
    if (e == p) return std::nullopt;
    return "-" + std::string(line.substr(p, e - p));
}

std::optional<std::string> LogErrorParser::get_trace_id(std::string_view line) {
    size_t p = line.find("[Y");
    if (p == std::string_view::npos) return std::nullopt;
    size_t e = line.find(']', p + 2);
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view id = line.substr(p + 2, e - p - 2);
    while (!id.empty() && id.front() == '[') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> LogErrorParser::crash_thread_name(std::string_view line) {
    for (size_t p = line.find("tname="); p != std::string_view::npos; p = line.find("tname=", p + 1)) {
        size_t b = p + 6, e = b;
        while (e < line.size() && line[e] != ',') ++e;
        if (e > b) return std::string(line.substr(b, e - b));
    }
    return std::nullopt;
}

std::string LogErrorParser::get_tenant_from_log_line(std::string_view line) {
    auto stop = [](char c) { return c == ',' || is_space(c) || c == ')' || c == ']'; };
    for (size_t p = line.find("tname="); p != std::string_view::npos; p = line.find("tname=", p + 1)) {
        size_t b = p + 6, e = b;
        while (e < line.size() && !stop(line[e])) ++e;
        if (e > b) return std::string(strip(line.substr(b, e - b)));
    }
    // The key's '_' is looked for first: it is far rarer in a line than 't'.
    for (size_t u = line.find('_', 6); u != std::string_view::npos; u = line.find('_', u + 1)) {
        const size_t p = u - 6;
        if (!tenant_id_at(line, p)) continue;
        size_t s = p + 9;
        if (s >= line.size() || (line[s] != '=' && line[s] != ':')) continue;
        size_t b = s + 1, e = b;
        while (e < line.size() && is_digit(line[e])) ++e;
        if (e > b) return "tenant_id:" + std::string(line.substr(b, e - b));
    }
    return "_unknown_";
}

bool LogErrorParser::tenant_matches(const std::string& key, const std::string& filter) {
    if (key == "_unknown_") return false;
    if (key == filter) return true;
    return key.rfind("tenant_id:", 0) == 0 && key.substr(10) == filter;
}

void LogErrorParser::merge_tenant_error(LogFileResult& out, const std::string& tenant, const std::string& code,
                                        const std::string& time, const std::string& trace_id) const {
    if (tenant_filter && !tenant_matches(tenant, *tenant_filter)) return;
    auto& codes = out.tenants[tenant];
    auto it = codes.find(code);
    if (it == codes.end()) {
        LogErrorRecord r;
        r.file_name = out.file_name;
        r.first_found_time = time;
        r.last_found_time = time;
        it = codes.emplace(code, std::move(r)).first;
    }
    LogErrorRecord& r = it->second;
    ++r.count;
    if (r.first_found_time.empty() || r.first_found_time > time) r.first_found_time = time;
    if (r.last_found_time < time) r.last_found_time = time;
    r.add_trace_id(trace_id);
}

void LogErrorParser::parse_line(std::string_view raw, LogFileResult& out) const {
    std::string cleaned;
    if (has_high_byte(raw)) {
        cleaned = utf8_drop_invalid(raw);
        raw = cleaned;
    }
    std::string_view line = strip(raw);
    if (line.empty()) return;
    if (line.find(CRASH_MARK) != std::string_view::npos) {
        if (auto name = crash_thread_name(line))
            if (out.crash_seen.insert(*name).second) out.crash_threads.push_back(*name);
        if (LogErrorRecord* r = out.codes.find(CRASH_KEY)) {
            ++r->count;
        } else {
            LogErrorRecord n;
            n.file_name = out.file_name;
            n.count = 1;
            out.codes.insert(CRASH_KEY, std::move(n));
        }
        if (by_tenant) merge_tenant_error(out, get_tenant_from_log_line(line), CRASH_KEY, "", "");
        return;
    }
    std::string time = get_time_from_vx_log_line(line);
    if (time.empty()) return;
    if (get_log_level(line) < log_level) return;
    auto code = get_vxserver_ret_code(line);
    if (!code) return;
    auto trace = get_trace_id(line);
    if (!trace) return;
    if (LogErrorRecord* r = out.codes.find(*code)) {
        ++r->count;
        if (time < r->first_found_time) r->first_found_time = time;
        if (time > r->last_found_time) r->last_found_time = time;
        r->add_trace_id(*trace);
    } else {
        LogErrorRecord n;
        n.file_name = out.file_name;
        n.count = 1;
        n.first_found_time = time;
        n.last_found_time = time;
        n.add_trace_id(*trace);
        out.codes.insert(*code, std::move(n));
    }
    if (by_tenant) merge_tenant_error(out, get_tenant_from_log_line(line), *code, time, *trace);
}

LogFileResult LogErrorParser::parse_file(const std::string& path, const IOPtr& io, uint64_t limit,
                                         const std::string& shown_name) const {
    LogFileResult out;
    out.file_name = shown_name.empty() ? path : shown_name;
    TextFileReader in(path, limit);
    // Only lines holding one of the two marks can count: the marks are looked
    // for across each block and a line is cut out around each hit, so the
    // many lines without one are never examined one by one.
    std::vector<char> buf(4 << 20);
    size_t have = 0;
    auto scan = [&](size_t begin, size_t end) {  // [begin, end) holds whole lines
        const char* base = buf.data();
        size_t cur = begin;
        // Each mark's next place is searched again only once the scan passed
        // it, so a mark absent from the block costs one search, not one per hit.
        const char* r = nullptr;
        const char* c = nullptr;
        bool r_done = false, c_done = false;
        while (cur < end) {
            if (!r_done && (!r || r < base + cur)) {
                r = find_text(base + cur, end - cur, RET_MARK);
                r_done = !r;
            }
            if (!c_done && (!c || c < base + cur)) {
                c = find_text(base + cur, end - cur, CRASH_MARK);
                c_done = !c;
            }
            const char* hit = !r ? c : !c ? r : std::min(r, c);
            if (!hit) return;
            size_t h = static_cast<size_t>(hit - base);
            const char* nl_before = static_cast<const char*>(memrchr(base + cur, '\n', h - cur));
            size_t ls = nl_before ? static_cast<size_t>(nl_before - base) + 1 : cur;
            const char* nl_after = static_cast<const char*>(std::memchr(hit, '\n', end - h));
            size_t le = nl_after ? static_cast<size_t>(nl_after - base) : end;
            parse_line(std::string_view(base + ls, le - ls), out);
            cur = le + 1;
        }
    };
    for (;;) {
        if (have == buf.size()) buf.resize(buf.size() * 2);  // one line longer than the block
        size_t n = in.read(buf.data() + have, buf.size() - have);
        size_t end = have + n;
        if (n == 0) {
            scan(0, end);
            break;
        }
        const char* last_nl = static_cast<const char*>(memrchr(buf.data(), '\n', end));
        if (!last_nl) {
            have = end;
            continue;
        }
        size_t whole = static_cast<size_t>(last_nl - buf.data()) + 1;
        scan(0, whole);
        have = end - whole;
        if (have) std::memmove(buf.data(), buf.data() + whole, have);
    }
    out.crash_seen.clear();
    // Once per file, each thread named once: a node in a crash loop writes
    // the same few threads thousands of times.
    if (!out.crash_threads.empty()) get_stdio(io)->print(fmt::format("crash_error:{0}", out.crash_text()));
    // A tenant's crash record carries the threads of the file that counted it.
    for (auto& [tenant, codes] : out.tenants)
        if (auto it = codes.find(CRASH_KEY); it != codes.end()) it->second.crash_threads = out.crash_threads;
    return out;
}

// ---- summary ---------------------------------------------------------------------------

LogSummary build_log_summary(const std::vector<LogNodeResult>& nodes, bool online,
                             const std::optional<std::string>& tenant_filter, bool by_tenant) {
    struct Row {
        std::vector<std::string> cells;  // seven grid cells
        long long count = -1;            // -1: empty cell
        std::vector<std::string> extra;  // last time, cause, solution, trace ids
    };
    std::vector<Row> rows;
    LogSummary s;
    for (const auto& node : nodes) {
        if (!node.error.empty()) {
            rows.push_back({{node.name, "Error:" + node.error, "", "", "", "", ""}, -1, {"", "", "", ""}});
            continue;
        }
        bool any = false;
        for (const auto& file : node.files) {
            ++s.parsed_files;
            for (const auto& [code, rec] : file.codes.items()) {
                auto entry = VX_RET_DICT.get(code);
                if (!entry) continue;
                std::string message = code == LogErrorParser::CRASH_KEY ? file.crash_text()
                                                                         : entry->message().value_or("");
                rows.push_back({{node.name, "Completed", rec.file_name, rec.first_found_time, code, message, ""},
                                rec.count,
                                {rec.last_found_time, entry->cause().value_or(""), entry->solution().value_or(""),
                                 join_trace_ids(rec.trace_id_list)}});
                any = true;
            }
        }
        for (const auto& [file, why] : node.unread) {
            rows.push_back({{node.name, "Error:" + why, file, "", "", "", ""}, -1, {"", "", "", ""}});
            any = true;
        }
        if (!any) rows.push_back({{node.name, "PASS", "", "", "", "", ""}, -1, {"", "", "", ""}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        for (int i : {0, 1, 2, 3})
            if (a.cells[i] != b.cells[i]) return a.cells[i] < b.cells[i];
        return false;
    });

    static const std::vector<std::string> columns = {"Node",       "Status",  "FileName", "First Found Time",
                                                     "ErrorCode",  "Message", "Count"};
    static const std::vector<std::string> detail_fields = {"Last Found Time", "Cause", "Solution", "Trace_IDS"};
    std::vector<std::vector<std::string>> grid_rows;
    s.result = Value::array();
    s.details = Value::array();
    for (const auto& r : rows) {
        std::vector<std::string> cells = r.cells;
        if (r.count >= 0) cells[6] = std::to_string(r.count);
        grid_rows.push_back(cells);
        Value m = Value::object(), d = Value::object();
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i == 6 && r.count >= 0) m[columns[i]] = r.count;
            else m[columns[i]] = cells[i];
            d[columns[i]] = cells[i];
        }
        for (size_t i = 0; i < detail_fields.size(); ++i) d[detail_fields[i]] = r.extra[i];
        s.result.push_back(std::move(m));
        s.details.push_back(std::move(d));
    }
    s.title = online ? "\nAnalyze Vexora Online Log Summary:\n" : "\nAnalyze Vexora Offline Log Summary:\n";
    s.grid = TextTable::grid(columns, grid_rows);
    for (const auto& d : s.details) {
        for (auto it = d.begin(); it != d.end(); ++it) s.details_text += it.key() + ": " + value_text(*it) + "\n";
        s.details_text += "\n";
    }

    // By tenant: every parsed file's tenant results merged.
    std::map<std::string, std::map<std::string, LogErrorRecord>> merged;
    if (by_tenant) {
        for (const auto& node : nodes)
            for (const auto& file : node.files)
                for (const auto& [tenant, codes] : file.tenants)
                    for (const auto& [code, rec] : codes) {
                        auto& tcodes = merged[tenant];
                        auto it = tcodes.find(code);
                        if (it == tcodes.end()) {
                            LogErrorRecord& m = tcodes.emplace(code, rec).first->second;
                            m.crash_seen.insert(m.crash_threads.begin(), m.crash_threads.end());
                            continue;
                        }
                        LogErrorRecord& m = it->second;
                        m.count += rec.count;
                        if (!rec.first_found_time.empty() &&
                            (m.first_found_time.empty() || rec.first_found_time < m.first_found_time))
                            m.first_found_time = rec.first_found_time;
                        if (!rec.last_found_time.empty() &&
                            (m.last_found_time.empty() || rec.last_found_time > m.last_found_time))
                            m.last_found_time = rec.last_found_time;
                        for (const auto& t : rec.trace_id_list) m.add_trace_id(t);
                        for (const auto& t : rec.crash_threads) m.add_crash_thread(t);
                    }
    }
    struct TenantRow {
        std::string tenant, code, message;
        long long count;
        std::string first, last;
    };
    std::vector<TenantRow> trows;
    for (const auto& [tenant, codes] : merged) {
        if (tenant_filter && !LogErrorParser::tenant_matches(tenant, *tenant_filter)) continue;
        for (const auto& [code, rec] : codes) {
            std::string message;
            if (code == LogErrorParser::CRASH_KEY) {
                message = "crash thread";
                if (!rec.crash_threads.empty()) {
                    message += ":";
                    for (size_t i = 0; i < rec.crash_threads.size(); ++i)
                        message += (i ? "," : "") + rec.crash_threads[i];
                }
            } else {
                auto entry = VX_RET_DICT.get(code);
                if (!entry) continue;
                message = entry->message().value_or("");
            }
            trows.push_back({tenant, code, message, rec.count, rec.first_found_time, rec.last_found_time});
        }
    }
    std::stable_sort(trows.begin(), trows.end(), [](const TenantRow& a, const TenantRow& b) {
        if (a.tenant != b.tenant) return a.tenant < b.tenant;
        if (a.code != b.code) return a.code < b.code;
        return a.count < b.count;
    });
    s.tenant_rows = trows.size();
    s.tenant_title = tenant_filter
                         ? fmt::format("\nAnalyze Vexora Log Summary (By Tenant - Filtered: {0}):\n", *tenant_filter)
                         : std::string("\nAnalyze Vexora Log Summary (By Tenant):\n");
    if (!trows.empty()) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& r : trows)
            cells.push_back({r.tenant, r.code, r.message, std::to_string(r.count), r.first, r.last});
        s.tenant_grid = TextTable::grid(
            {"Tenant", "ErrorCode", "Message", "Count", "First Found Time", "Last Found Time"}, cells);
    }
    return s;
}

}  // namespace vxdiag
