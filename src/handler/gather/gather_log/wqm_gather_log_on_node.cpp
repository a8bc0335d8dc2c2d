/*
 * Decides, for one node, where its logs are searched and which of the listed files are kept. The
 * wqm_log_rules functions read a time out of a file name in one of several trailing or leading
 * forms, strip those forms to get a log type, and filter listed files either by a day range or by
 * a per-type count of the newest. The constructor reads the component id and store path before
 * finish_init runs _get_log_path. get_search_paths joins each chosen scope's subdirectory onto
 * that log directory and sends the cdc scopes to a store directory instead, and select applies one
 * of the two filters.
 */
#include "handler/gather/gather_log/wqm_gather_log_on_node.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/errors.hpp"

namespace vxdiag {

namespace {

bool ends_with(std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
    int v = 0;
    // Callers check the text is all digits first; it is only ever given slices of 2 or 4 digits,
    // so a 17-digit stamp is never converted whole and int cannot overflow.
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// "DDDD-DD-DD"
bool is_day(std::string_view s) {
    // Checks the shape only, so "9999-99-99" passes; make_time decides whether the day exists.
    return s.size() == 10 && all_digits(s.substr(0, 4)) && s[4] == '-' && all_digits(s.substr(5, 2)) && s[7] == '-' &&
           all_digits(s.substr(8, 2));
}

// A time the reader refuses, such as month 13 or second 61, gives nullopt, which makes
// parse_wqm_log_timestamp try its next form.
std::optional<DateTime> make_time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateTime dt{y, mo, d, h, mi, s, 0};
    // The strict reader refuses impossible dates and times.
    if (!TimeUtils::parse_option_time(TimeUtils::format_datetime(dt))) return std::nullopt;
    return dt;
}

std::optional<DateTime> day_time(std::string_view day, int h = 0, int mi = 0, int s = 0) {
    return make_time(num(day.substr(0, 4)), num(day.substr(5, 2)), num(day.substr(8, 2)), h, mi, s);
}

// Each trailing form as the length of its suffix (with its leading "."), or 0.
size_t compressed_daily_suffix(std::string_view n) {  // .YYYY-MM-DD.gz
    // In ".<day>.gz" the dot sits 14 characters from the end: 1 for the dot, 10 for the day and 3
    // for ".gz".
    return n.size() >= 14 && ends_with(n, ".gz") && n[n.size() - 14] == '.' && is_day(n.substr(n.size() - 13, 10)) ? 14
                                                                                                                     : 0;
}
size_t daily_suffix(std::string_view n) {  // .YYYY-MM-DD
    return n.size() >= 11 && n[n.size() - 11] == '.' && is_day(n.substr(n.size() - 10)) ? 11 : 0;
}
size_t hourly_suffix(std::string_view n) {  // .YYYY-MM-DD_HH
    return n.size() >= 14 && n[n.size() - 14] == '.' && is_day(n.substr(n.size() - 13, 10)) &&
                   n[n.size() - 3] == '_' && all_digits(n.substr(n.size() - 2))
               ? 14
               : 0;
}
// 20 characters: a dot, the 10-character day, a second dot and the 8-character "HH:MM:SS".
size_t datetime_suffix(std::string_view n) {  // .YYYY-MM-DD.HH:MM:SS
    if (n.size() < 20 || n[n.size() - 20] != '.' || !is_day(n.substr(n.size() - 19, 10)) || n[n.size() - 9] != '.')
        return 0;
    std::string_view t = n.substr(n.size() - 8);
    return all_digits(t.substr(0, 2)) && t[2] == ':' && all_digits(t.substr(3, 2)) && t[5] == ':' &&
                   all_digits(t.substr(6, 2))
               ? 20
               : 0;
}
// 18 characters: the dot plus 17 digits.
size_t cdc_suffix(std::string_view n) {  // trailing .<17 digits>
    return n.size() >= 18 && n[n.size() - 18] == '.' && all_digits(n.substr(n.size() - 17)) ? 18 : 0;
}
// get_log_type removes these 9 characters: eight digits and the dot.
bool has_date_prefix(std::string_view n) { return n.size() >= 9 && all_digits(n.substr(0, 8)) && n[8] == '.'; }

// The first "." followed by exactly 17 digits and then "." or the end.
std::optional<std::string_view> first_cdc_stamp(std::string_view n) {
    // A run of 18 or more digits is skipped rather than cut to 17, and a run followed by another
    // character such as "_" does not count.
    for (size_t p = n.find('.'); p != std::string_view::npos; p = n.find('.', p + 1)) {
        size_t q = p + 1;
        while (q < n.size() && n[q] >= '0' && n[q] <= '9') ++q;
        if (q - p - 1 == 17 && (q == n.size() || n[q] == '.')) return n.substr(p + 1, 17);
    }
    return std::nullopt;
}

std::string day_text(const DateTime& dt) { return fmt::format("{:04}-{:02}-{:02}", dt.year, dt.month, dt.day); }

// A missing or null key gives an empty string; a non-string value comes back as its JSON text, so
// the number 7 becomes "7".
std::string text_of(const Value& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || v[key].is_null()) return "";
    return v[key].is_string() ? v[key].get<std::string>() : v[key].dump();
}

std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace

namespace wqm_log_rules {

// The forms are tried in a fixed order and the first that yields a real time wins. A compressed
// daily name always reports gz as true. A 17-digit stamp may stand anywhere, its first 14 digits
// giving year to second and the last 3 being ignored. When no form fits, only the gz flag is set
// and time stays empty.
WqmStamp parse_wqm_log_timestamp(const std::string& name) {
    std::string_view n = name;
    WqmStamp out;
    out.gz = ends_with(n, ".gz");
    if (compressed_daily_suffix(n)) {
        if (auto t = day_time(n.substr(n.size() - 13, 10))) return {t, true};
    }
    if (auto d = first_cdc_stamp(n)) {
        if (auto t = make_time(num(d->substr(0, 4)), num(d->substr(4, 2)), num(d->substr(6, 2)), num(d->substr(8, 2)),
                               num(d->substr(10, 2)), num(d->substr(12, 2))))
            return {t, out.gz};
    }
    if (daily_suffix(n)) {
        if (auto t = day_time(n.substr(n.size() - 10))) return {t, out.gz};
    }
    if (hourly_suffix(n)) {
        if (auto t = day_time(n.substr(n.size() - 13, 10), num(n.substr(n.size() - 2)))) return {t, out.gz};
    }
    if (has_date_prefix(n)) {
        if (auto t = make_time(num(n.substr(0, 4)), num(n.substr(4, 2)), num(n.substr(6, 2)))) return {t, out.gz};
    }
    if (datetime_suffix(n)) {
        std::string_view tm = n.substr(n.size() - 8);
        if (auto t = day_time(n.substr(n.size() - 19, 10), num(tm.substr(0, 2)), num(tm.substr(3, 2)),
                              num(tm.substr(6, 2))))
            return {t, out.gz};
    }
    return out;
}

// Each form is stripped at most once and in this order. For example "<8 digits>.app.log.<17
// digits>.gz" loses ".gz", then the 18-character stamp, then the 9-character prefix, leaving
// "app.log". Unlike the parser, only a stamp at the very end is removed.
std::string get_log_type(const std::string& name) {
    std::string_view n = name;
    if (ends_with(n, ".gz")) n.remove_suffix(3);
    n.remove_suffix(cdc_suffix(n));
    n.remove_suffix(daily_suffix(n));
    n.remove_suffix(hourly_suffix(n));
    n.remove_suffix(datetime_suffix(n));
    if (has_date_prefix(n)) n.remove_prefix(9);
    return std::string(n);
}

std::vector<LogFileName> filter_by_time(const std::vector<LogFileName>& names, const std::string& from,
                                        const std::string& to, int64_t now_us) {
    // Days compare as zero-padded "YYYY-MM-DD" text, so string order is date order and both ends
    // are inclusive.
    const std::string start_day = from.substr(0, 10), end_day = to.substr(0, 10);
    const DateTime now = TimeUtils::timestamp_to_datetime(now_us);
    // The current hour's text ("%Y-%m-%d_%H") begins with today's date, so
    // today's date alone decides.
    const std::string today = day_text(now);
    std::vector<LogFileName> out;
    for (const auto& f : names) {
        WqmStamp s = parse_wqm_log_timestamp(f.name);
        bool keep;
        if (s.time) {
            std::string day = day_text(*s.time);
            keep = start_day <= day && day <= end_day;
        } else if (s.gz) {
            keep = f.name.find(today) != std::string::npos;
        } else {
            keep = true;  // still being written
        }
        if (keep) out.push_back(f);
    }
    return out;
}

// Files are grouped by log type and directory, in the order the groups are first seen. Undated
// uncompressed files are always kept, even beyond count. Undated .gz files follow in listing
// order, then dated files newest first, until the group holds count files. With count 2, one
// current file, no undated .gz and three dated files, the current file and the newest dated file
// are kept.
std::vector<LogFileName> filter_by_recent_count(const std::vector<LogFileName>& names, int count) {
    struct Group {
        std::string type, dir;
        std::vector<LogFileName> current, old_gz;
        std::vector<std::pair<int64_t, LogFileName>> dated;
    };
    std::vector<Group> groups;
    for (const auto& f : names) {
        std::string type = get_log_type(f.name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.type == type && g.dir == f.dir; });
        if (it == groups.end()) {
            groups.push_back({type, f.dir, {}, {}, {}});
            it = groups.end() - 1;
        }
        WqmStamp s = parse_wqm_log_timestamp(f.name);
        if (s.time)
            it->dated.push_back({TimeUtils::datetime_to_us(*s.time), f});
        else if (ends_with(f.name, ".gz"))
            it->old_gz.push_back(f);
        else
            it->current.push_back(f);
    }
    std::vector<LogFileName> out;
    for (auto& g : groups) {
        // stable_sort keeps listing order among files that carry the same time.
        std::stable_sort(g.dated.begin(), g.dated.end(), [](auto& a, auto& b) { return a.first > b.first; });
        std::vector<LogFileName> kept = g.current;
        for (auto& f : g.old_gz)
            if (static_cast<int>(kept.size()) < count) kept.push_back(f);
        for (auto& [t, f] : g.dated)
            if (static_cast<int>(kept.size()) < count) kept.push_back(f);
        out.insert(out.end(), kept.begin(), kept.end());
    }
    return out;
}

std::string extract_vxcdc_id(const std::string& id) {
    // Four dot-separated numbers, "-", a number: the first place that fits.
    for (size_t i = 0; i < id.size(); ++i) {
        if (!(id[i] >= '0' && id[i] <= '9') || (i > 0 && id[i - 1] >= '0' && id[i - 1] <= '9')) continue;
        size_t p = i;
        bool ok = true;
        for (int part = 0; part < 4 && ok; ++part) {
            size_t b = p;
            while (p < id.size() && id[p] >= '0' && id[p] <= '9') ++p;
            ok = p > b && (part == 3 || (p < id.size() && id[p++] == '.'));
        }
        if (!ok || p >= id.size() || id[p] != '-') continue;
        size_t b = ++p;
        while (p < id.size() && id[p] >= '0' && id[p] <= '9') ++p;
        if (p > b) return id.substr(b, p - b);
    }
    return "";
}

}  // namespace wqm_log_rules

const LogScopes& WqmGatherLogOnNode::LOG_SCOPES() {
    // Each scope gives name patterns, a subdirectory under the log directory and a component.
    // Scopes whose component is "cdc" are searched in the store directory instead.
    static const LogScopes t = {
        {"console", {{"wqm_console_*", "docker_init*"}, "", ""}},
        {"nginx", {{"nginx-*", "wqm_nginx_*"}, "", ""}},
        {"supervisord", {{"supervisord.log*"}, "", ""}},
        {"kavel", {{"wqm_kavel_*"}, "", ""}},
        {"tovik", {{"wqm-*.log*", "common-*.log*", "meta-db.log*", "database.log*"}, "tovik/Tovik", ""}},
        {"scheduler", {{"wqm-scheduler.log*"}, "tovik/Tovik", ""}},
        {"web", {{"wqm-web.log*"}, "tovik/Tovik", ""}},
        {"alarm", {{"wqm-alarm.log*"}, "tovik/Tovik", ""}},
        {"api", {{"wqm-api.log*"}, "tovik/Tovik", ""}},
        {"gc", {{"gc.log*"}, "tovik", ""}},
        {"cm", {{"*.cm-api.log*", "cm-web.log*"}, "cm/log", ""}},
        {"supervisor",
         {{"supervisor.log*", "command.log*", "error.log*", "monitor.log*", "routine.log*", "legacy.log*"},
          "supervisor",
          ""}},
        {"cdc", {{"*libvxcdc.log*", "store.log*", "*vxlogproxy*"}, "", "cdc"}},
        {"libvxcdc", {{"*libvxcdc.log*"}, "", "cdc"}},
        {"store", {{"store.log*"}, "", "cdc"}},
    };
    return t;
}
const LogScopes& WqmGatherLogOnNode::log_scopes() const { return LOG_SCOPES(); }

WqmGatherLogOnNode::WqmGatherLogOnNode(HandlerContext context, Value node, const Value& config)
    : BaseGatherLogOnNode(std::move(context), std::move(node), config) {
    wqm_component_id_ = text_of(config_, "wqm_component_id");
    // With no component id, vxcdc_id_ stays empty and CDC collection is later skipped with a
    // warning.
    if (!wqm_component_id_.empty()) vxcdc_id_ = wqm_log_rules::extract_vxcdc_id(wqm_component_id_);
    store_path_ = text_of(node_, "store_path");
    finish_init();  // asks for the log directory: fails the run when there is none
}

std::string WqmGatherLogOnNode::_get_log_path() const {
    // log_path wins. Otherwise "<home_path>/logs" is used, and with neither set the node cannot be
    // gathered.
    std::string log_path = text_of(node_, "log_path");
    if (!log_path.empty()) return log_path;
    std::string home = text_of(node_, "home_path");
    if (!home.empty()) return join_path(home, "logs");
    throw VXDIAGException("gather log on wqm, but log_path is None. please check your config");
}

std::optional<std::string> WqmGatherLogOnNode::_get_cdc_log_path() const {
    if (vxcdc_id_.empty()) {
        stdio_->warn("CDC logs require wqm_component_id parameter, skipping CDC log collection");
        return std::nullopt;
    }
    if (store_path_.empty()) {
        stdio_->warn("store_path is not configured, skipping CDC log collection");
        return std::nullopt;
    }
    // With store_path "/data" and id "7" this gives "/data/store7/log"; join_path adds no second
    // "/" when store_path already ends in one.
    return join_path(join_path(store_path_, "store" + vxcdc_id_), "log");
}

std::vector<std::pair<std::string, std::vector<std::string>>> WqmGatherLogOnNode::get_search_paths() const {
    SearchPaths paths;
    std::vector<std::string> cdc_patterns;
    // The patterns of every chosen cdc scope are merged into one search of the store directory.
    // The store path is looked up, and a missing id or store path warned about, only when at least
    // one such scope was chosen.
    for (const auto& [name, entry] : scope_) {
        if (entry.component == "cdc") {
            cdc_patterns.insert(cdc_patterns.end(), entry.key.begin(), entry.key.end());
            continue;
        }
        add_to_paths(paths, entry.subdir.empty() ? log_path_ : join_path(log_path_, entry.subdir), entry.key);
    }
    if (!cdc_patterns.empty())
        if (auto dir = _get_cdc_log_path()) add_to_paths(paths, *dir, cdc_patterns);
    return paths;
}

std::vector<LogFileName> WqmGatherLogOnNode::select(const std::vector<LogFileName>& listed) const {
    // A positive recent count overrides the time range. Otherwise the current time is read at each
    // call, so an undated .gz is judged against the day select runs.
    if (recent_count_ > 0) return wqm_log_rules::filter_by_recent_count(listed, recent_count_);
    return wqm_log_rules::filter_by_time(listed, from_time_str_, to_time_str_, TimeUtils::get_current_us_timestamp());
}

}  // namespace vxdiag
