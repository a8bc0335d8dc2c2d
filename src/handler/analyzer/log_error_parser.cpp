#include "handler/analyzer/log_error_parser.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/tool/find_text.hpp"
#include "common/tool/text_file_reader.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_log_level.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/meta/vx_ret_dict.hpp"

namespace vxdiag {

namespace {

constexpr std::string_view RET_MARK = "ret=-";
constexpr std::string_view CRASH_MARK = "CRASH ERROR";
constexpr std::string_view UNKNOWN_TENANT = "_unknown_";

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

// The rules over views of the line: nothing is copied while a line is read.
std::string_view time_view(std::string_view line) {
    if (line.size() < 28) return {};
    size_t end = line.find(']');
    if (end == std::string_view::npos) end = line.size() - 1;
    if (end <= 1) return {};
    return line.substr(1, end - 1);
}

// The digits after the first "ret=-", or empty.
std::string_view code_digits(std::string_view line) {
    size_t p = line.find(RET_MARK);
    if (p == std::string_view::npos) return {};
    p += RET_MARK.size();
    size_t e = p;
    while (e < line.size() && is_digit(line[e])) ++e;
    return line.substr(p, e - p);
}

std::string_view trace_view(std::string_view line) {
    size_t p = line.find("[Y");
    if (p == std::string_view::npos) return {};
    size_t e = line.find(']', p + 2);
    if (e == std::string_view::npos) return {};
    std::string_view id = line.substr(p + 2, e - p - 2);
    while (!id.empty() && id.front() == '[') id.remove_prefix(1);
    return id;
}

std::string_view crash_thread_view(std::string_view line) {
    for (size_t p = line.find("tname="); p != std::string_view::npos; p = line.find("tname=", p + 1)) {
        size_t b = p + 6, e = b;
        while (e < line.size() && line[e] != ',') ++e;
        if (e > b) return line.substr(b, e - b);
    }
    return {};
}

// The tenant key; a "tenant_id:<n>" key is built in `buf`.
std::string_view tenant_view(std::string_view line, std::string& buf) {
    auto stop = [](char c) { return c == ',' || is_space(c) || c == ')' || c == ']'; };
    for (size_t p = line.find("tname="); p != std::string_view::npos; p = line.find("tname=", p + 1)) {
        size_t b = p + 6, e = b;
        while (e < line.size() && !stop(line[e])) ++e;
        if (e > b) return strip(line.substr(b, e - b));
    }
    // The key's '_' is looked for first: it is far rarer in a line than 't'.
    for (size_t u = line.find('_', 6); u != std::string_view::npos; u = line.find('_', u + 1)) {
        const size_t p = u - 6;
        if (!tenant_id_at(line, p)) continue;
        size_t s = p + 9;
        if (s >= line.size() || (line[s] != '=' && line[s] != ':')) continue;
        size_t b = s + 1, e = b;
        while (e < line.size() && is_digit(line[e])) ++e;
        if (e > b) {
            buf.assign("tenant_id:").append(line.substr(b, e - b));
            return buf;
        }
    }
    return UNKNOWN_TENANT;
}

// "[" then each item in single quotes joined by ", ", then "]"; with more than
// `max` items, the first `max` and " ... and N more".
template <class Item>
void append_quoted_list(std::string& out, size_t n, size_t max, Item&& item) {
    out += '[';
    for (size_t i = 0; i < n && i < max; ++i) {
        if (i) out += ", ";
        out += '\'';
        out += item(i);
        out += '\'';
    }
    if (n > max) out += fmt::format(", ... and {0} more", n - max);
    out += ']';
}

// "crash thread:" and up to `max` names joined by ","; " ... and N more"
// (" ... and up to N more" when `n` may count a name more than once).
template <class Name>
std::string crash_names(size_t n, size_t max, Name&& name, bool at_most = false) {
    if (n == 0) return "";
    std::string out = "crash thread:";
    for (size_t i = 0; i < n && i < max; ++i) {
        if (i) out += ',';
        out += name(i);
    }
    if (n > max) out += fmt::format(" ... and {0}{1} more", at_most ? "up to " : "", n - max);
    return out;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

LogErrorRecord* CodeRecords::find(std::string_view code) {
    for (auto& [c, r] : items_)
        if (c == code) return &r;
    return nullptr;
}

const LogErrorRecord* CodeRecords::find(std::string_view code) const {
    for (const auto& [c, r] : items_)
        if (c == code) return &r;
    return nullptr;
}

size_t CodeRecords::index_of(std::string_view code) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].first == code) return i;
    return SIZE_MAX;
}

LogErrorRecord& CodeRecords::insert(std::string code, LogErrorRecord record) {
    items_.emplace_back(std::move(code), std::move(record));
    return items_.back().second;
}

std::vector<std::string> LogFileResult::trace_ids(const LogErrorRecord& record) const {
    std::vector<std::string> out;
    for (uint32_t id : record.trace_ids) out.emplace_back(text(id));
    return out;
}

std::vector<std::string> LogFileResult::crash_thread_names() const {
    std::vector<std::string> out;
    for (uint32_t id : crash_threads) out.emplace_back(text(id));
    return out;
}

std::string LogFileResult::crash_text(size_t max_names) const {
    return crash_names(crash_threads.size(), max_names, [&](size_t i) { return text(crash_threads[i]); });
}

const TenantRecord* LogFileResult::tenant(std::string_view tenant, std::string_view code) const {
    for (const auto& r : tenants)
        if (text(r.tenant) == tenant && text(r.code) == code) return &r;
    return nullptr;
}

// ---- the rules -------------------------------------------------------------------------

LogErrorParser::LogErrorParser() : pool_(std::make_shared<analyzer::TextPool>()) {}

std::string LogErrorParser::get_time_from_vx_log_line(std::string_view line) { return std::string(time_view(line)); }

int LogErrorParser::get_log_level(std::string_view line) {
    static constexpr std::string_view names[] = {"DEBUG ", "TRACE ", "INFO ", "WDIAG ",
                                                 "WARN ",  "EDIAG ", "ERROR ", "FATAL "};
    std::string_view head = line.substr(0, 38);
    for (auto n : names)
        if (head.find(n) != std::string_view::npos) return VXLogLevel::get_log_level(n.substr(0, n.size() - 1));
    return 0;
}

std::optional<std::string> LogErrorParser::get_vxserver_ret_code(std::string_view line) {
    std::string_view d = code_digits(line);
    if (d.empty()) return std::nullopt;
    return "-" + std::string(d);
}

std::optional<std::string> LogErrorParser::get_trace_id(std::string_view line) {
    std::string_view id = trace_view(line);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> LogErrorParser::crash_thread_name(std::string_view line) {
    std::string_view name = crash_thread_view(line);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string LogErrorParser::get_tenant_from_log_line(std::string_view line) {
    std::string buf;
    return std::string(tenant_view(line, buf));
}

bool LogErrorParser::tenant_matches(std::string_view key, std::string_view filter) {
    if (key == UNKNOWN_TENANT) return false;
    if (key == filter) return true;
    return key.starts_with("tenant_id:") && key.substr(10) == filter;
}

void LogErrorParser::merge_tenant_error(LogFileResult& out, std::string_view tenant, uint32_t code,
                                        std::string_view time) {
    if (tenant_filter && !tenant_matches(tenant, *tenant_filter)) return;
    const uint32_t t = pool_->intern(tenant);
    const uint64_t key = (static_cast<uint64_t>(t) << 32) | code;
    uint32_t at = tenant_at_.find(key);
    if (at == analyzer::FlatIndex::NONE) {
        at = static_cast<uint32_t>(out.tenants.size());
        tenant_at_.insert(key, at);
        TenantRecord& n = out.tenants.emplace_back();
        n.tenant = t;
        n.code = code;
    }
    TenantRecord& r = out.tenants[at];
    ++r.count;
    if (time.empty()) return;
    if (r.times == TenantRecord::NO_TIMES) {
        r.times = static_cast<uint32_t>(out.tenant_times.size());
        out.tenant_times.emplace_back(time, time);
        return;
    }
    auto& [first, last] = out.tenant_times[r.times];
    if (first.empty() || std::string_view(first) > time) first.assign(time);
    if (std::string_view(last) < time) last.assign(time);
}

void LogErrorParser::parse_line(std::string_view raw, LogFileResult& out) {
    if (has_high_byte(raw)) {
        cleaned_ = utf8_drop_invalid(raw);
        raw = cleaned_;
    }
    std::string_view line = strip(raw);
    if (line.empty()) return;
    if (line.find(CRASH_MARK) != std::string_view::npos) {
        std::string_view name = crash_thread_view(line);
        if (!name.empty()) {
            const uint32_t id = pool_->intern(name);
            if (id / 64 >= crash_seen_.size()) crash_seen_.resize(id / 64 + 1 + crash_seen_.size() / 2);
            uint64_t& word = crash_seen_[id / 64];
            const uint64_t bit = uint64_t{1} << (id % 64);
            if (!(word & bit)) {
                word |= bit;
                out.crash_threads.push_back(id);
            }
        }
        if (LogErrorRecord* r = out.codes.find(CRASH_KEY)) {
            ++r->count;
        } else {
            LogErrorRecord n;
            n.file_name = out.file_name;
            n.count = 1;
            out.codes.insert(CRASH_KEY, std::move(n));
        }
        if (by_tenant) merge_tenant_error(out, tenant_view(line, tenant_key_), pool_->intern(CRASH_KEY), "");
        return;
    }
    std::string_view time = time_view(line);
    if (time.empty()) return;
    if (get_log_level(line) < log_level) return;
    std::string_view digits = code_digits(line);
    if (digits.empty()) return;
    std::string_view trace = trace_view(line);
    if (trace.empty()) return;
    char code_buf[64];
    std::string code_text;
    std::string_view code;
    if (digits.size() < sizeof code_buf - 1) {
        code_buf[0] = '-';
        std::memcpy(code_buf + 1, digits.data(), digits.size());
        code = std::string_view(code_buf, digits.size() + 1);
    } else {
        code_text = "-" + std::string(digits);
        code = code_text;
    }
    size_t place = out.codes.index_of(code);
    if (place == SIZE_MAX) {
        place = out.codes.size();
        LogErrorRecord n;
        n.file_name = out.file_name;
        n.first_found_time.assign(time);
        n.last_found_time.assign(time);
        out.codes.insert(std::string(code), std::move(n));
    }
    LogErrorRecord* r = &out.codes.at(place);
    ++r->count;
    if (time < std::string_view(r->first_found_time)) r->first_found_time.assign(time);
    if (time > std::string_view(r->last_found_time)) r->last_found_time.assign(time);
    // The record's place among the file's codes and the ID make the repeat test's key.
    const uint32_t id = pool_->intern(trace);
    if (trace_seen_.insert((static_cast<uint64_t>(place) << 32) | id)) r->trace_ids.push_back(id);
    if (by_tenant) merge_tenant_error(out, tenant_view(line, tenant_key_), pool_->intern(code), time);
}

LogFileResult LogErrorParser::begin(const std::string& name) {
    LogFileResult out;
    out.file_name = name;
    out.pool = pool_;
    trace_seen_.clear();
    tenant_at_.clear();
    crash_seen_ = {};
    return out;
}

void LogErrorParser::end(LogFileResult& out) {
    trace_seen_.clear();
    tenant_at_.clear();
    crash_seen_ = {};
    (void)out;
}

LogFileResult LogErrorParser::parse_file(const std::string& path, const IOPtr& io, uint64_t limit,
                                         const std::string& shown_name) {
    LogFileResult out = begin(shown_name.empty() ? path : shown_name);
    TextFileReader in(path, limit, TextFileReader::OnDamage::stop);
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
            // A line cut by a break in the data is no line: it is left out.
            size_t stop = end;
            if (!in.broken().empty()) {
                const char* nl = static_cast<const char*>(memrchr(buf.data(), '\n', end));
                stop = nl ? static_cast<size_t>(nl - buf.data()) + 1 : 0;
            }
            scan(0, stop);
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
    end(out);
    std::string note = analyzer::break_note(in);
    // Nothing read before the break: the file is not read at all.
    if (!note.empty() && in.text_bytes() == 0) throw VXDIAGException(note);
    out.read_in_part = note;
    // Once per file, each thread named once (a node in a crash loop writes
    // the same few threads thousands of times), the list cut in the message.
    if (!out.crash_threads.empty())
        get_stdio(io)->print(fmt::format("crash_error:{0}", out.crash_text(MAX_LISTED)));
    return out;
}

// ---- summary ---------------------------------------------------------------------------

struct LogSummary::Row {
    std::vector<std::string> cells;  // seven grid cells (lists cut)
    long long count = -1;            // -1: empty cell
    std::string last, cause, solution;
    const LogFileResult* file = nullptr;      // a code row: the file and record its lists come from
    const LogErrorRecord* record = nullptr;
    bool crash = false;
};

// One row of the by-tenant table: the records of every file for one tenant
// and code, merged. Texts are numbers in the summary's pool, times point into
// the records.
struct LogSummary::Merged {
    uint32_t tenant = 0, code = 0;
    uint32_t files = 0;    // crash records: the set of files that counted it (0: none)
    uint32_t message = 0;  // in Built::messages
    long long count = 0;
    std::string_view first, last;
};

struct LogSummary::Built {
    std::vector<LogNodeResult> nodes;
    std::vector<Row> rows;
    std::shared_ptr<const analyzer::TextPool> names;  // of the merged rows
    std::vector<Merged> merged;
    std::vector<uint32_t> order;        // the rows shown, as places in `merged`
    std::deque<std::string> messages;  // the by-tenant messages, each once
};

namespace {

const std::vector<std::string>& grid_columns() {
    static const std::vector<std::string> c = {"Node",      "Status",  "FileName", "First Found Time",
                                               "ErrorCode", "Message", "Count"};
    return c;
}

const std::vector<std::string>& detail_fields() {
    static const std::vector<std::string> d = {"Last Found Time", "Cause", "Solution", "Trace_IDS"};
    return d;
}

// Pieces gathered into blocks before they reach the sink.
class Chunked {
public:
    explicit Chunked(const std::function<void(std::string_view)>& out) : out_(out) {}
    ~Chunked() { flush(); }
    std::string& buf() { return buf_; }
    void maybe_flush() {
        if (buf_.size() >= (1 << 16)) flush();
    }
    void flush() {
        if (!buf_.empty()) out_(buf_);
        buf_.clear();
    }

private:
    const std::function<void(std::string_view)>& out_;
    std::string buf_;
};

}  // namespace

void LogSummary::write_details(const std::function<void(std::string_view)>& out) const {
    if (!built) return;
    Chunked w(out);
    const auto& columns = grid_columns();
    const auto& fields = detail_fields();
    for (const Row& r : built->rows) {
        std::string& b = w.buf();
        for (size_t i = 0; i < columns.size(); ++i) {
            b += columns[i];
            b += ": ";
            if (i == 5 && r.crash) {
                // Every thread, written as the list goes.
                const auto& ids = r.file->crash_threads;
                if (!ids.empty()) b += "crash thread:";
                for (size_t k = 0; k < ids.size(); ++k) {
                    if (k) w.buf() += ',';
                    w.buf() += r.file->text(ids[k]);
                    w.maybe_flush();
                }
            } else if (i == 6 && r.count >= 0) b += std::to_string(r.count);
            else b += r.cells[i];
            b += '\n';
            w.maybe_flush();
        }
        const std::string* extra[] = {&r.last, &r.cause, &r.solution};
        for (size_t i = 0; i < 3; ++i) {
            w.buf() += fields[i] + ": " + *extra[i] + "\n";
        }
        w.buf() += fields[3] + ": ";
        if (r.record) {
            // Every trace ID, written as the list goes.
            const auto& ids = r.record->trace_ids;
            w.buf() += '[';
            for (size_t k = 0; k < ids.size(); ++k) {
                if (k) w.buf() += ", ";
                w.buf() += '\'';
                w.buf() += r.file->text(ids[k]);
                w.buf() += '\'';
                w.maybe_flush();
            }
            w.buf() += ']';
        }
        w.buf() += "\n\n";
        w.maybe_flush();
    }
}

void LogSummary::write_tenant_grid(const std::function<void(std::string_view)>& out) const {
    if (!built || built->order.empty()) return;
    const Built& b = *built;
    char num[32];
    TextTable::Cells cells{b.order.size(), 6, [&](size_t r, size_t c) -> std::string_view {
                               const Merged& t = b.merged[b.order[r]];
                               switch (c) {
                                   case 0: return b.names->at(t.tenant);
                                   case 1: return b.names->at(t.code);
                                   case 2: return b.messages[t.message];
                                   case 3: {
                                       auto res = std::to_chars(num, num + sizeof num, t.count);
                                       return std::string_view(num, static_cast<size_t>(res.ptr - num));
                                   }
                                   case 4: return t.first;
                                   default: return t.last;
                               }
                           }};
    TextTable::write_grid({"Tenant", "ErrorCode", "Message", "Count", "First Found Time", "Last Found Time"}, true,
                          cells, out);
}

std::string LogSummary::details_text() const {
    std::string out;
    write_details([&](std::string_view s) { out += s; });
    return out;
}

std::string LogSummary::tenant_grid() const {
    std::string out;
    write_tenant_grid([&](std::string_view s) { out += s; });
    return out;
}

LogSummary build_log_summary(std::vector<LogNodeResult> nodes, bool online,
                             const std::optional<std::string>& tenant_filter, bool by_tenant) {
    auto built = std::make_shared<LogSummary::Built>();
    built->nodes = std::move(nodes);
    using Row = LogSummary::Row;
    std::vector<Row>& rows = built->rows;
    LogSummary s;
    for (const auto& node : built->nodes) {
        if (!node.error.empty()) {
            Row r;
            r.cells = {node.name, "Error:" + node.error, "", "", "", "", ""};
            rows.push_back(std::move(r));
            continue;
        }
        bool any = false;
        for (const auto& file : node.files) {
            ++s.parsed_files;
            for (const auto& [code, rec] : file.codes.items()) {
                auto entry = VX_RET_DICT.get(code);
                if (!entry) continue;
                Row r;
                r.crash = code == LogErrorParser::CRASH_KEY;
                std::string message = r.crash ? file.crash_text(LogErrorParser::MAX_LISTED)
                                              : entry->message().value_or("");
                r.cells = {node.name, "Completed", rec.file_name, rec.first_found_time, code, std::move(message), ""};
                r.count = rec.count;
                r.last = rec.last_found_time;
                r.cause = entry->cause().value_or("");
                r.solution = entry->solution().value_or("");
                r.file = &file;
                r.record = &rec;
                rows.push_back(std::move(r));
                any = true;
            }
        }
        for (const auto& [file, why] : node.unread) {
            Row r;
            r.cells = {node.name, "Error:" + why, file, "", "", "", ""};
            rows.push_back(std::move(r));
            any = true;
        }
        if (!any) {
            Row r;
            r.cells = {node.name, "PASS", "", "", "", "", ""};
            rows.push_back(std::move(r));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        for (int i : {0, 1, 2, 3})
            if (a.cells[i] != b.cells[i]) return a.cells[i] < b.cells[i];
        return false;
    });

    const auto& columns = grid_columns();
    const auto& fields = detail_fields();
    std::vector<std::vector<std::string>> grid_rows;
    s.result = Value::array();
    s.details = Value::array();
    for (const auto& r : rows) {
        std::vector<std::string> cells = r.cells;
        if (r.count >= 0) cells[6] = std::to_string(r.count);
        Value m = Value::object(), d = Value::object();
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i == 6 && r.count >= 0) m[columns[i]] = r.count;
            else m[columns[i]] = cells[i];
            d[columns[i]] = cells[i];
        }
        std::string ids;
        if (r.record) {
            const auto& list = r.record->trace_ids;
            append_quoted_list(ids, list.size(), LogErrorParser::MAX_LISTED,
                               [&](size_t k) { return r.file->text(list[k]); });
        }
        const std::string extra[] = {r.last, r.cause, r.solution, ids};
        for (size_t i = 0; i < fields.size(); ++i) d[fields[i]] = extra[i];
        grid_rows.push_back(std::move(cells));
        s.result.push_back(std::move(m));
        s.details.push_back(std::move(d));
    }
    s.title = online ? "\nAnalyze Vexora Online Log Summary:\n" : "\nAnalyze Vexora Offline Log Summary:\n";
    s.grid = TextTable::grid(columns, grid_rows);

    // By tenant: every parsed file's tenant records merged under the numbers
    // of one pool (the parser's, shared by the files it read; texts of a file
    // from another pool are added to a pool of the summary's own).
    std::vector<const LogFileResult*> all_files;
    size_t records = 0;
    if (by_tenant)
        for (const auto& node : built->nodes)
            for (const auto& file : node.files) {
                all_files.push_back(&file);
                records += file.tenants.size();
            }
    std::shared_ptr<analyzer::TextPool> own;
    const analyzer::TextPool* names = all_files.empty() ? nullptr : all_files.front()->pool.get();
    for (const LogFileResult* f : all_files)
        if (f->pool.get() != names) {
            own = std::make_shared<analyzer::TextPool>();
            names = own.get();
            break;
        }
    if (own) built->names = own;
    else if (!all_files.empty()) built->names = all_files.front()->pool;
    auto number = [&](const LogFileResult& f, uint32_t id) { return own ? own->intern(f.text(id)) : id; };
    // The sets of files that counted a crash record, as a tree of (set, file)
    // steps: a record holds the number of its set.
    std::vector<std::pair<uint32_t, uint32_t>> file_sets{{0, UINT32_MAX}};  // (parent, file); 0: no file
    analyzer::FlatIndex set_step;
    auto with_file = [&](uint32_t set, uint32_t fi) -> uint32_t {
        if (file_sets[set].second == fi) return set;
        const uint64_t key = (static_cast<uint64_t>(set) << 32) | fi;
        uint32_t next = set_step.find(key);
        if (next != analyzer::FlatIndex::NONE) return next;
        next = static_cast<uint32_t>(file_sets.size());
        file_sets.emplace_back(set, fi);
        set_step.insert(key, next);
        return next;
    };
    std::vector<LogSummary::Merged>& merged = built->merged;
    merged.reserve(records);
    {
        analyzer::FlatIndex at;
        at.reserve(records);
        for (uint32_t fi = 0; fi < all_files.size(); ++fi) {
            const LogFileResult& file = *all_files[fi];
            for (const auto& rec : file.tenants) {
                const uint32_t tenant = number(file, rec.tenant), code = number(file, rec.code);
                const uint64_t key = (static_cast<uint64_t>(tenant) << 32) | code;
                uint32_t place = at.find(key);
                std::string_view f = file.first_time(rec), l = file.last_time(rec);
                if (place == analyzer::FlatIndex::NONE) {
                    place = static_cast<uint32_t>(merged.size());
                    at.insert(key, place);
                    merged.push_back({tenant, code, 0, 0, rec.count, f, l});
                } else {
                    LogSummary::Merged& m = merged[place];
                    m.count += rec.count;
                    if (!f.empty() && (m.first.empty() || f < m.first)) m.first = f;
                    if (!l.empty() && (m.last.empty() || l > m.last)) m.last = l;
                }
                if (file.text(rec.code) == LogErrorParser::CRASH_KEY)
                    merged[place].files = with_file(merged[place].files, fi);
            }
        }
    }
    // Messages, each made once: a code's from the table, a crash record's from
    // the crash threads of the files that counted it (every file set once).
    // A set's message is made from the first names of its files and their
    // counts: the first 2 * MAX_LISTED names of a file always hold the names
    // it adds to those shown (at most MAX_LISTED of them repeat a shown one),
    // so a message costs the same however many names its files hold and
    // however the names are spread over the files. Names past those first
    // ones are counted per file; when two or more files of the set have such
    // names, one name may stand in several files, so they are counted once
    // each by a walk over the set's names, as long as all these walks stay
    // within a few passes over every name read (a set of files is walked
    // once whatever number of rows shares it). Past that budget the count is
    // the sum over the files and the message says "up to".
    std::vector<uint32_t> set_message(file_sets.size(), UINT32_MAX);
    constexpr size_t kLooked = 2 * LogErrorParser::MAX_LISTED;
    size_t walk_budget = 1u << 22;
    for (const LogFileResult* f : all_files) walk_budget += 8 * f->crash_threads.size();
    std::vector<uint32_t> walked_in;  // per name number: the last walk that counted it
    uint32_t walks = 0;
    // The names of `files`, each once; nothing when the walk would pass the budget.
    auto distinct_names = [&](const std::vector<uint32_t>& files) -> std::optional<size_t> {
        size_t cost = 0;
        for (uint32_t fi : files) cost += all_files[fi]->crash_threads.size();
        if (cost > walk_budget) return std::nullopt;
        walk_budget -= cost;
        ++walks;
        size_t n = 0;
        for (uint32_t fi : files) {
            const LogFileResult& f = *all_files[fi];
            for (uint32_t id : f.crash_threads) {
                const uint32_t k = number(f, id);
                if (k >= walked_in.size()) walked_in.resize(k + 1 + walked_in.size() / 2, 0);
                if (walked_in[k] != walks) {
                    walked_in[k] = walks;
                    ++n;
                }
            }
        }
        return n;
    };
    auto crash_message = [&](uint32_t set) -> uint32_t {
        if (set_message[set] != UINT32_MAX) return set_message[set];
        std::vector<uint32_t> files;
        for (uint32_t k = set; k != 0; k = file_sets[k].first) files.push_back(file_sets[k].second);
        std::reverse(files.begin(), files.end());
        std::vector<std::string_view> shown;  // the first names, each once
        std::unordered_set<std::string_view> seen;
        size_t total = 0, files_with_more = 0;
        for (uint32_t fi : files) {
            const LogFileResult& f = *all_files[fi];
            const size_t looked = std::min(f.crash_threads.size(), kLooked);
            for (size_t k = 0; k < looked; ++k) {
                std::string_view name = f.text(f.crash_threads[k]);
                if (files.size() > 1 && !seen.insert(name).second) continue;
                if (shown.size() < LogErrorParser::MAX_LISTED) shown.push_back(name);
                ++total;
            }
            if (f.crash_threads.size() > looked) {
                total += f.crash_threads.size() - looked;
                ++files_with_more;
            }
        }
        bool at_most = files.size() > 1 && files_with_more > 0;
        if (at_most)
            if (auto exact = distinct_names(files)) {
                total = *exact;
                at_most = false;
            }
        std::string text =
            crash_names(total, LogErrorParser::MAX_LISTED, [&](size_t i) { return shown[i]; }, at_most);
        built->messages.emplace_back(text.empty() ? std::string("crash thread") : std::move(text));
        return set_message[set] = static_cast<uint32_t>(built->messages.size() - 1);
    };
    std::unordered_map<std::string_view, uint32_t> code_message;  // UINT32_MAX: a code not in the table
    auto& order = built->order;
    for (uint32_t i = 0; i < merged.size(); ++i) {
        LogSummary::Merged& m = merged[i];
        std::string_view tenant = names->at(m.tenant), code = names->at(m.code);
        if (tenant_filter && !LogErrorParser::tenant_matches(tenant, *tenant_filter)) continue;
        if (code == LogErrorParser::CRASH_KEY) {
            m.message = crash_message(m.files);
        } else {
            auto it = code_message.find(code);
            if (it == code_message.end()) {
                auto entry = VX_RET_DICT.get(code);
                uint32_t p = UINT32_MAX;
                if (entry) {
                    built->messages.emplace_back(entry->message().value_or(""));
                    p = static_cast<uint32_t>(built->messages.size() - 1);
                }
                it = code_message.emplace(code, p).first;
            }
            if (it->second == UINT32_MAX) continue;
            m.message = it->second;
        }
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        const LogSummary::Merged& a = merged[x];
        const LogSummary::Merged& b = merged[y];
        if (a.tenant != b.tenant) {
            std::string_view ta = names->at(a.tenant), tb = names->at(b.tenant);
            if (ta != tb) return ta < tb;
        }
        if (a.code != b.code) {
            std::string_view ca = names->at(a.code), cb = names->at(b.code);
            if (ca != cb) return ca < cb;
        }
        return a.count < b.count;
    });
    s.tenant_rows = order.size();
    s.tenant_title = tenant_filter
                         ? fmt::format("\nAnalyze Vexora Log Summary (By Tenant - Filtered: {0}):\n", *tenant_filter)
                         : std::string("\nAnalyze Vexora Log Summary (By Tenant):\n");
    s.built = std::move(built);
    return s;
}

}  // namespace vxdiag
