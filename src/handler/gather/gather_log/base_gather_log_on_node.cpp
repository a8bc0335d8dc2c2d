#include "handler/gather/gather_log/base_gather_log_on_node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <sstream>

#include "common/command_helpers.hpp"
#include "common/host_script.hpp"
#include "common/node_text_filter.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace vxdiag {

namespace {

bool ends_with(const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_of(const Value& v, const char* key, const std::string& def = "") {
    if (!v.is_object() || !v.contains(key) || v[key].is_null()) return def;
    return v[key].is_string() ? v[key].get<std::string>() : v[key].dump();
}

long long number_of(const Value& v, const char* key, long long def) {
    if (!v.is_object() || !v.contains(key)) return def;
    const Value& x = v[key];
    if (x.is_number_integer()) return x.get<long long>();
    if (x.is_string() && digits(x.get<std::string>())) return std::stoll(x.get<std::string>());
    return def;
}

std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace

// ---- pure rules -----------------------------------------------------------

namespace gather_log_rules {

std::optional<std::pair<std::string, int>> parse_timestamp_from_filename(const std::string& name) {
    for (size_t p = name.find('.'); p != std::string::npos; p = name.find('.', p + 1)) {
        size_t q = p + 1;
        while (q < name.size() && name[q] >= '0' && name[q] <= '9') ++q;
        if (q - p - 1 != 17 || (q < name.size() && name[q] != '.')) continue;
        std::string d = name.substr(p + 1, 17);
        std::string text = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" +
                           d.substr(10, 2) + ":" + d.substr(12, 2);
        if (!TimeUtils::parse_option_time(text)) return std::nullopt;  // the first such place decides
        return std::make_pair(text, std::stoi(d.substr(14, 3)));
    }
    return std::nullopt;
}

bool is_current_log_file(const std::string& name) { return ends_with(name, ".log") || ends_with(name, ".wf"); }

bool is_file_in_time_range(const std::string& name, const std::string& from, const std::string& to) {
    auto ts = parse_timestamp_from_filename(name);
    if (!ts) return is_current_log_file(name);
    if (ts->first < from) return false;
    if (ts->first > to) return false;
    return !(ts->first == to && ts->second > 0);
}

std::string get_log_type(const std::string& name) {
    if (name.size() > 18 && name[name.size() - 18] == '.' && digits(std::string_view(name).substr(name.size() - 17)))
        return name.substr(0, name.size() - 18);
    return name;
}

std::vector<LogFileName> filter_by_time(const std::vector<LogFileName>& names, const std::string& from,
                                        const std::string& to) {
    std::vector<LogFileName> out;
    for (const auto& n : names)
        if (is_file_in_time_range(n.name, from, to)) out.push_back(n);
    return out;
}

std::vector<LogFileName> filter_by_recent_count(const std::vector<LogFileName>& names, int count, bool by_dir) {
    std::vector<std::pair<std::string, std::vector<LogFileName>>> groups;
    for (const auto& n : names) {
        std::string key = get_log_type(n.name) + (by_dir ? "\n" + n.dir : "");
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.push_back({key, {}});
            it = groups.end() - 1;
        }
        it->second.push_back(n);
    }
    std::vector<LogFileName> out;
    for (auto& [key, members] : groups) {
        std::vector<LogFileName> kept;
        std::vector<std::pair<std::pair<std::string, int>, LogFileName>> stamped;
        for (auto& m : members) {
            auto ts = parse_timestamp_from_filename(m.name);
            if (!ts) {
                if (static_cast<int>(kept.size()) < count) kept.push_back(m);
            } else {
                stamped.push_back({*ts, m});
            }
        }
        std::stable_sort(stamped.begin(), stamped.end(), [](auto& a, auto& b) { return a.first > b.first; });
        for (auto& s : stamped)
            if (static_cast<int>(kept.size()) < count) kept.push_back(s.second);
        out.insert(out.end(), kept.begin(), kept.end());
    }
    return out;
}

std::string window_file_time(const std::string& text) {
    return TimeUtils::timestamp_to_filename_time(TimeUtils::datetime_to_timestamp(text));
}

}  // namespace gather_log_rules

// ---- the node run ---------------------------------------------------------

std::string BaseGatherLogOnNode::row_text(const std::string& why) { return GatherPackDir::row_text(why); }

int BaseGatherLogOnNode::_parse_recent_count(const Value& v) {
    constexpr long long kMax = std::numeric_limits<int>::max();
    auto out_of_range = [&] {
        return std::out_of_range(fmt::format("recent_count {0} is out of range, the most is {1}", value_text(v), kMax));
    };
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(kMax))
        throw out_of_range();
    if (v.is_number_integer()) {
        long long n = v.get<long long>();
        // A count at or below 0 switches the newest-count mode off; one past
        // what an int holds must not wrap into another count (or into off).
        if (n > kMax || n < std::numeric_limits<int>::min()) throw out_of_range();
        return static_cast<int>(std::max<long long>(0, n));
    }
    if (v.is_string() && digits(v.get<std::string>())) {
        const std::string& t = v.get<std::string>();
        size_t b = t.find_first_not_of('0');
        if (b != std::string::npos && (t.size() - b > 10 || std::stoll(t.substr(b)) > kMax)) throw out_of_range();
        return b == std::string::npos ? 0 : static_cast<int>(std::stoll(t.substr(b)));
    }
    return 0;
}

BaseGatherLogOnNode::BaseGatherLogOnNode(HandlerContext context, Value node, const Value& config)
    : context_(std::move(context)), stdio_(get_stdio(context_.stdio)), config_(config), node_(std::move(node)) {
    tmp_dir_ = text_of(config_, "tmp_dir", "/tmp");
    from_time_str_ = text_of(config_, "from_time");
    to_time_str_ = text_of(config_, "to_time");
    store_dir_ = text_of(config_, "store_dir", "./");
    if (config_.contains("grep") && config_["grep"].is_array())
        for (auto& g : config_["grep"]) grep_.push_back(g.is_string() ? g.get<std::string>() : g.dump());
    file_number_limit_ = number_of(config_, "file_number_limit", DEFAULT_FILE_NUMBER_LIMIT);
    file_size_limit_ = number_of(config_, "file_size_limit", DEFAULT_FILE_SIZE_LIMIT);
    recent_count_ = _parse_recent_count(config_.value("recent_count", Value(0)));
    gather_tuple_ = Value{{"node", ""}, {"success", "Fail"}, {"info", ""}, {"file_size", 0}, {"file_path", ""}};
}

void BaseGatherLogOnNode::finish_init() {
    log_path_ = _get_log_path();
    const Value scope = config_.value("scope", Value::object());
    if (!scope.is_object()) return;
    for (auto it = scope.begin(); it != scope.end(); ++it) {
        const auto& table = log_scopes();
        auto known = std::find_if(table.begin(), table.end(), [&](auto& e) { return e.first == it.key(); });
        if (known != table.end()) {
            scope_.push_back(*known);
            continue;
        }
        LogScope entry;
        const Value& v = it.value();
        if (v.contains("key")) {
            if (v["key"].is_array())
                for (auto& k : v["key"]) entry.key.push_back(k.get<std::string>());
            else if (v["key"].is_string())
                entry.key.push_back(v["key"].get<std::string>());
        }
        entry.subdir = text_of(v, "subdir");
        entry.component = text_of(v, "component");
        scope_.push_back({it.key(), entry});
    }
}

void BaseGatherLogOnNode::stage(const std::string& s) {
    if (progress_) progress_(node_name_.empty() ? shown_ip() : node_name_, s);
}

std::string BaseGatherLogOnNode::shown_ip() const { return echoed(text_of(node_, "ip")); }

std::vector<std::pair<std::string, std::vector<std::string>>> BaseGatherLogOnNode::get_search_paths() const {
    SearchPaths paths;
    for (const auto& [name, entry] : scope_)
        add_to_paths(paths, entry.subdir.empty() ? log_path_ : join_path(log_path_, entry.subdir), entry.key);
    return paths;
}

void BaseGatherLogOnNode::add_to_paths(SearchPaths& paths, const std::string& dir,
                                       const std::vector<std::string>& patterns) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](auto& p) { return p.first == dir; });
    if (it == paths.end()) {
        paths.push_back({dir, {}});
        it = paths.end() - 1;
    }
    for (auto& k : patterns)
        if (std::find(it->second.begin(), it->second.end(), k) == it->second.end()) it->second.push_back(k);
}

std::string BaseGatherLogOnNode::build_find_pattern(const std::vector<std::string>& patterns) {
    std::string out = "\\(";
    for (size_t i = 0; i < patterns.size(); ++i) out += (i ? " -o -name " : " -name ") + shell_quote(patterns[i]);
    return out + " \\)";
}

std::string BaseGatherLogOnNode::listing_command(const SearchPaths& paths) {
    std::string script;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string dir = paths[i].first;
        if (!dir.empty() && dir[0] == '-') dir = "./" + dir;  // no option for cd
        // A missing directory is skipped silently; one that exists but cannot
        // be entered says why on the error stream (the node's row shows it
        // when nothing was found). -type f keeps the directory itself and
        // sub-directories out of the listing.
        std::string q = shell_quote(dir.empty() ? "." : dir);
        script += fmt::format(
            "( if cd {0} 2>/dev/null; then printf '#%s\\0' {1} && find . -mindepth 1 -maxdepth 1 -type f {2} "
            "-print0 2>/dev/null; elif [ -e {0} ]; then cd {0}; fi ); ",
            q, i, build_find_pattern(paths[i].second));
    }
    return script + "true";
}

std::vector<LogFileName> BaseGatherLogOnNode::parse_listing(std::string_view output, const SearchPaths& paths) {
    std::vector<std::vector<std::string>> names(paths.size());
    long cur = -1;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\0', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view rec = output.substr(pos, end - pos);
        pos = end + 1;
        if (rec.size() > 1 && rec[0] == '#') {
            std::string_view num = rec.substr(1);
            cur = -1;
            if (num.size() <= 9 && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                long idx = std::stol(std::string(num));
                if (idx >= 0 && static_cast<size_t>(idx) < paths.size()) cur = idx;
            }
            continue;
        }
        if (cur < 0 || rec.size() < 3 || rec.substr(0, 2) != "./") continue;
        std::string_view name = rec.substr(2);
        if (name.find('/') != std::string_view::npos || name == "." || name == "..") continue;
        names[static_cast<size_t>(cur)].emplace_back(name);
    }
    std::vector<LogFileName> listed;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::sort(names[i].begin(), names[i].end());
        for (auto& n : names[i]) listed.push_back({std::move(n), paths[i].first});
    }
    return listed;
}

std::vector<LogFileName> BaseGatherLogOnNode::select(const std::vector<LogFileName>& listed) const {
    if (recent_count_ > 0) return gather_log_rules::filter_by_recent_count(listed, recent_count_, true);
    return gather_log_rules::filter_by_time(listed, from_time_str_, to_time_str_);
}

std::string BaseGatherLogOnNode::_build_tmp_dir_name(SshClient& client) {
    return fmt::format("{0}_log_{1}_{2}_{3}_{4}", target_name(), client.get_name(),
                       gather_log_rules::window_file_time(from_time_str_),
                       gather_log_rules::window_file_time(to_time_str_), command::random_hex6());
}

bool BaseGatherLogOnNode::_validate_logs(const std::vector<LogFileName>& logs, SshClient& client) {
    if (logs.empty()) {
        stdio_->warn(fmt::format("gather_log_on_node {0} failed: {1}", client.get_ip(),
                                 listing_error_.empty() ? "no log found" : "no log found: " + listing_error_));
        gather_tuple_["info"] = listing_error_.empty() ? "no log found" : row_text("no log found: " + listing_error_);
        return false;
    }
    if (static_cast<long long>(logs.size()) > file_number_limit_) {
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}], Please adjust the query limit",
                                 client.get_name(), logs.size(), file_number_limit_));
        gather_tuple_["info"] = fmt::format("too many files {0} > {1}", logs.size(), file_number_limit_);
        return false;
    }
    return true;
}

std::vector<std::string> BaseGatherLogOnNode::copy_commands(const std::vector<LogFileName>& logs,
                                                           const std::string& default_dir,
                                                           const std::string& archive_dir,
                                                           const std::vector<std::string>& grep, size_t budget,
                                                           const std::vector<std::string>& pattern_files) {
    // What a text costs once quoted again: each single quote grows by four.
    auto cost = [](const std::string& t) { return t.size() + 4 * static_cast<size_t>(std::count(t.begin(), t.end(), '\'')); };
    std::string dst = shell_quote(archive_dir);
    std::string chain;  // the grep chain of one file "$f"
    auto pattern = [&](size_t i) {
        if (i < pattern_files.size() && !pattern_files[i].empty()) return " -f " + shell_quote(pattern_files[i]);
        return " -e " + shell_quote(grep[i]);
    };
    if (!grep.empty()) {
        chain = node_grep() + pattern(0) + " -- \"$f\"";
        for (size_t i = 1; i < grep.size(); ++i) chain += " | " + node_grep() + pattern(i);
    }
    // Runs of names that share a directory and a kind (copied whole or filtered).
    struct Group {
        std::string dir;
        bool whole;
        std::vector<std::string> names;
    };
    std::vector<Group> groups;
    for (const auto& f : logs) {
        bool whole = grep.empty() || ends_with(f.name, ".gz") || ends_with(f.name, ".zst");
        std::string dir = f.dir.empty() ? default_dir : f.dir;
        if (!dir.empty() && dir[0] == '-') dir = "./" + dir;
        if (groups.empty() || groups.back().dir != dir || groups.back().whole != whole) groups.push_back({dir, whole, {}});
        groups.back().names.push_back(shell_quote(f.name));
    }
    // "cp -a" keeps attributes. A copy or filter that fails takes its
    // partial file away: a file cut short by a full disk or a read error must
    // not pass for the log. Files copied whole go in one cp; when that fails,
    // each is copied again on its own, so exactly the failing ones are left
    // out. Each file left out is reported on standard output as its name and
    // what the node said (grep's status 1 only means no line matched), each
    // NUL-terminated: see parse_not_copied.
    const std::string left_out = "{ rm -f -- " + dst + "/\"$f\"; printf '%s\\0%s\\0' \"$f\" \"$__vx_e\"; }";
    auto piece_of = [&](const Group& g, const std::string& list) {
        if (g.whole)
            return "( cd " + shell_quote(g.dir) + " && { cp -a --" + list + " " + dst + "/ 2>/dev/null || for f in" +
                   list + "; do __vx_e=$(cp -a -- \"$f\" " + dst + "/ 2>&1) || " + left_out + "; done; } ); ";
        return "( cd " + shell_quote(g.dir) + " && for f in" + list + "; do __vx_e=$({ " + chain + " > " + dst +
               "/\"$f\"; } 2>&1) || [ $? -eq 1 ] || " + left_out + "; done ); ";
    };
    std::vector<std::string> out;
    std::string cur;
    size_t cur_cost = 0;
    for (const auto& g : groups) {
        // A name stands once in a filtered group's text, twice in a copied one's.
        const size_t times = g.whole ? 2 : 1;
        const size_t fixed = cost(piece_of(g, ""));
        size_t i = 0;
        while (i < g.names.size()) {
            // Names of this group that fit into the current command.
            std::string list;
            size_t piece_cost = fixed;
            size_t taken = 0;
            while (i + taken < g.names.size()) {
                size_t c = times * (cost(g.names[i + taken]) + 1);
                if (cur_cost + piece_cost + c > budget && (taken > 0 || !cur.empty())) break;
                list += " " + g.names[i + taken];
                piece_cost += c;
                ++taken;
            }
            if (taken == 0) {  // the current command is full
                out.push_back(cur + "true");
                cur.clear();
                cur_cost = 0;
                continue;
            }
            cur += piece_of(g, list);
            cur_cost += piece_cost;
            i += taken;
        }
    }
    if (!cur.empty()) out.push_back(cur + "true");
    return out;
}

std::vector<std::pair<std::string, std::string>> BaseGatherLogOnNode::parse_not_copied(std::string_view out) {
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\0', pos);
        if (end == std::string_view::npos) break;  // a record cut short
        fields.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    for (size_t i = 0; i + 1 < fields.size(); i += 2) records.emplace_back(fields[i], fields[i + 1]);
    return records;
}

std::vector<std::string> BaseGatherLogOnNode::pattern_files(const std::vector<std::string>& grep,
                                                            const std::string& work_dir) {
    std::vector<std::string> files;
    for (size_t i = 0; i < grep.size(); ++i)
        files.push_back(grep[i].size() > INLINE_PATTERN_LIMIT ? join_path(work_dir, fmt::format(".vxdiag_grep_{0}", i))
                                                              : "");
    return files;
}

std::string BaseGatherLogOnNode::write_pattern_files_command(const std::vector<std::string>& grep,
                                                             const std::vector<std::string>& files) {
    // grep -f reads one pattern a line, as -e splits its text at line breaks.
    std::string cmd;
    for (size_t i = 0; i < grep.size() && i < files.size(); ++i)
        if (!files[i].empty())
            cmd += "__vx_p=" + shell_quote(grep[i]) + " && printf '%s\\n' \"$__vx_p\" > " + shell_quote(files[i]) + " && ";
    return cmd.empty() ? "" : cmd + "true";
}

namespace {

// The first line a host command wrote to its error stream that says
// something, as a row shows it; empty when it said nothing.
std::string first_error_line(std::string_view err) {
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        std::string line(StringUtils::trim(err.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
        if (!line.empty()) return GatherPackDir::row_text(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return "";
}

// `text` without every occurrence of `prefix`.
std::string without_prefix(std::string text, const std::string& prefix) {
    if (prefix.size() < 2) return text;
    for (size_t p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p)) text.erase(p, prefix.size());
    return text;
}

// "<what>: <why>", or what alone when the node said nothing.
std::string with_cause(const std::string& what, const std::string& why) {
    return why.empty() ? what : what + ": " + why;
}

}  // namespace

// A node's turn is one session of host commands where the node's kind keeps
// one (over SSH: one login-shell start), else one command per step: make
// the work directory and list; copy, pack and measure; remove. The download
// goes beside them. A selection too long for one command line sends its
// first parts ahead.
void BaseGatherLogOnNode::handle() {
    stage("connecting");
    auto client = std::make_unique<SshClient>(context_, node_);
    node_name_ = client->get_name();
    gather_tuple_["node"] = node_name_;
    HostCommands commands(*client);
    const std::string archive_name = _build_tmp_dir_name(*client);
    const std::string owner_record = client->work_dir_owner_record();
    auto [work_dir, make_work] = command::fresh_remote_dir_command(tmp_dir_, "vxdiag_gather_", owner_record);
    const std::string archive_dir = join_path(work_dir, archive_name);

    // 1. The work directory, the archive directory and the listing.
    stage("listing");
    auto paths = get_search_paths();
    command::HostScript first;
    size_t mk_work = first.add_required(make_work);
    size_t mk_archive = first.add_required("mkdir -p " + shell_quote(archive_dir));
    pattern_files_ = pattern_files(grep_, work_dir);
    if (std::string write = write_pattern_files_command(grep_, pattern_files_); !write.empty()) first.add(write);
    size_t listed = first.add(listing_command(paths), true);
    std::string failure;
    try {
        check_interrupt();
        first.run(commands);
        check_interrupt();
    } catch (const InterruptedError&) {
        // The directory may have been made before the stop: it goes, as
        // far as it is ours (its owner record is still the one it was made with).
        InterruptShield after_ctrl_c_too;
        try {
            commands.run(command::remove_unguarded_work_dir_command(work_dir, owner_record));
        } catch (...) {
        }
        stage("interrupted");
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!first.ran(mk_work) || !first.ok(mk_work)) {
        if (failure.empty())
            failure = fmt::format("mkdir -m 700 {0} failed: {1}", echoed(work_dir), StringUtils::trim(first.text_of(mk_work)));
        stdio_->error(fmt::format("gather_log_on_node {0} mkdir {1}: error:{2}", client->get_ip(), tmp_dir_, failure));
        gather_tuple_["info"] = row_text(failure);
        stage("failed");
        return;
    }
    // The work directory goes in every case: success, failure, a failed or
    // stalled download and Ctrl-C (then over a fresh channel, or a fresh
    // login when the old connection no longer answers). The guard's process
    // on the node removes it too should vxdiag itself be killed.
    struct Cleanup {
        HostCommands& cmds;
        std::string dir;
        std::unique_ptr<HostPathGuard> guard;
        bool done = false;
        // What the removal said on the node's error stream.
        std::string remove() {
            if (done) return "";
            done = true;
            InterruptShield after_ctrl_c_too;
            PendingCleanup named(fmt::format("the removal of {0} on {1}", dir, cmds.client().get_ip()));
            std::string said;
            try {
                ExecResult r = cmds.run("rm -rf -- " + shell_quote(dir));
                if (r.exit_status != 0) said = first_error_line(r.err.empty() ? r.out : r.err);
            } catch (const std::exception& e) {
                said = first_error_line(e.what());
            } catch (...) {
            }
            guard.reset();
            cmds.end();
            try {
                cmds.client().ssh_close();
            } catch (...) {
            }
            return said;
        }
        ~Cleanup() { remove(); }
    } cleanup{commands, work_dir, nullptr};
    // The turn's session guards the directory itself where there is one (no
    // process of its own on the node); elsewhere a guard process does.
    if (!commands.guard(work_dir)) cleanup.guard = client->guard_path(work_dir);
    if (!first.ok(mk_archive)) {
        std::string said(StringUtils::trim(first.text_of(mk_archive)));
        stdio_->error(fmt::format("gather_log_on_node {0} mkdir -p {1}: error:{2}", client->get_ip(), archive_dir, said));
        gather_tuple_["info"] = row_text(with_cause(fmt::format("mkdir -p {0} failed", archive_dir), first_error_line(said)));
        stage("failed");
        return;
    }
    try {
        if (!failure.empty()) throw VXDIAGException(failure);
        listing_error_ = first_error_line(first.err(listed));
        auto logs = select(parse_listing(first.out(listed), paths));
        if (_validate_logs(logs, *client)) {
            check_interrupt();
            stage("copying");
            _copy_pack_and_download(commands, logs, archive_dir, archive_name);
        }
    } catch (const InterruptedError&) {
        stage("interrupted");
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("gather_log_on_node {0} failed: {1}", client->get_ip(), e.what()));
        gather_tuple_["info"] = row_text(e.what());
    }
    // 3. The removal; a work directory left on the node is said in the row.
    std::string left = cleanup.remove();
    if (!left.empty()) {
        stdio_->warn(fmt::format("gather_log_on_node {0}: {1} was not removed: {2}", client->get_ip(), work_dir, left));
        gather_tuple_["info"] =
            row_text(value_text(gather_tuple_["info"]) + fmt::format("; {0} was not removed: {1}", work_dir, left));
    }
    stage(gather_tuple_["success"] == "Success" ? "done" : "failed");
}

void BaseGatherLogOnNode::_copy_pack_and_download(HostCommands& commands, const std::vector<LogFileName>& logs,
                                                  const std::string& archive_dir, const std::string& archive_name) {
    SshClient& client = commands.client();
    std::string work = std::filesystem::path(archive_dir).parent_path().string();
    std::string tar_name = archive_name + ".tar.gz";
    std::string remote_tar = join_path(work, tar_name);

    // 2. Copy (a long selection sends its first parts ahead), pack and measure.
    auto copies = copy_commands(logs, log_path_, archive_dir, grep_, COPY_COMMAND_BUDGET, pattern_files_);
    stdio_->verbose(fmt::format("gather_log_on_node {0} copy {1} files in {2} host command(s)", client.get_name(),
                                logs.size(), copies.size()));
    std::string copy_error;  // the first thing a copy or filter said
    Value not_gathered = Value::array();  // each file left out: its path on the node and why
    auto note_copy = [&](const std::string& out, const std::string& err) {
        for (const auto& [name, said] : parse_not_copied(out)) {
            auto it = std::find_if(logs.begin(), logs.end(), [&](const LogFileName& f) { return f.name == name; });
            std::string dir = it == logs.end() || it->dir.empty() ? log_path_ : it->dir;
            // The row names the archive directory already: its files by their names.
            std::string why = first_error_line(without_prefix(said, archive_dir + "/"));
            if (why.empty()) why = "the copy failed";
            stdio_->verbose(fmt::format("gather_log_on_node {0} not copied: {1}: {2}", client.get_name(), name, why));
            not_gathered.push_back(Value{{"file", join_path(dir, name)}, {"reason", why}});
            if (copy_error.empty()) copy_error = name + ": " + why;
        }
        if (err.empty()) return;
        stdio_->verbose(fmt::format("gather_log_on_node {0} copy: {1}", client.get_name(), GatherPackDir::row_text(err, 2000)));
        if (copy_error.empty()) copy_error = first_error_line(without_prefix(err, archive_dir + "/"));
    };
    for (size_t i = 0; i + 1 < copies.size(); ++i) {
        check_interrupt();
        ExecResult r = commands.run(copies[i]);
        note_copy(r.out, r.err);
    }
    // The packing: the directory's entries matched by "*", members named
    // "<archive name>/<file>"; nothing is packed when it is empty. Entries
    // are counted by the shell itself: on a busy node every program started
    // costs (the turn's steps start as few as they can).
    const std::string dir_q = shell_quote(archive_dir);
    const std::string count_entries = "__vx_n=0; for __vx_e in " + dir_q + "/* " + dir_q + "/.[!.]* " + dir_q +
                                      "/..?*; do { [ -e \"$__vx_e\" ] || [ -h \"$__vx_e\" ]; } && "
                                      "__vx_n=$((__vx_n + 1)); done; ";
    command::HostScript second;
    size_t copy = copies.empty() ? 0 : second.add(copies.back(), true);
    size_t entries = second.add(count_entries + "echo \"$__vx_n\"", true);
    // A few names travel as the shell's "*" (byte order); many go
    // NUL-separated on a pipe, so any number of files fits, in that order.
    const bool few = logs.size() <= 256;
    std::string pack = few ? "cd " + shell_quote(work) + " && LC_ALL=C && export LC_ALL && tar -czf " +
                                 shell_quote(tar_name) + " " + shell_quote(archive_name) + "/*"
                           : "cd " + shell_quote(work) + " && find " + shell_quote(archive_name) +
                                 " -mindepth 1 -maxdepth 1 ! -name '.*' -print0 | LC_ALL=C sort -z | tar -czf " +
                                 shell_quote(tar_name) + " --null -T -";
    size_t tar = second.add(count_entries + "[ \"$__vx_n\" -eq 0 ] || { " + pack + "; }");
    size_t size = second.add("[ ! -e " + shell_quote(remote_tar) + " ] || wc -c < " + shell_quote(remote_tar), true);
    if (std::string hand_over = command::hand_over_command(client, work); !hand_over.empty()) second.add(hand_over);
    check_interrupt();
    second.run(commands);
    check_interrupt();
    if (!copies.empty()) note_copy(second.out(copy), second.err(copy));
    if (!not_gathered.empty()) gather_tuple_["not_gathered"] = not_gathered;
    std::string count_text(StringUtils::trim(second.out(entries)));
    if (count_text.empty() || count_text.find_first_not_of("0123456789") != std::string::npos)
        throw VXDIAGShellCmdException(fmt::format("entry count is not a number: {0}", second.text_of(entries)));
    if (std::stoll(count_text) == 0) {
        stdio_->warn(fmt::format("gather_log_on_node {0} failed: tmp_log_dir({1}) no log found", client.get_name(),
                                 archive_dir));
        gather_tuple_["info"] = row_text(with_cause(fmt::format("tmp_log_dir({0}) no log found", archive_dir), copy_error));
        return;
    }
    stage("packing");
    std::string tar_said(StringUtils::trim(second.out(tar) + second.err(tar)));
    stdio_->verbose(fmt::format("gather_log_on_node {0} tar: {1}", client.get_name(), tar_said));
    // A pack that tar did not finish (a full disk, say) is never fetched:
    // it would pass for the node's logs. The row says what the node said.
    std::string tar_error;
    if (!second.ok(tar)) {
        tar_error = first_error_line(without_prefix(second.err(tar), work + "/"));
        if (tar_error.empty()) tar_error = fmt::format("tar exited with status {0}", second.status(tar));
    }
    std::string size_text(StringUtils::trim(second.out(size)));
    if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string::npos) {
        if (!tar_error.empty()) throw VXDIAGShellCmdException(fmt::format("tar -czf {0} failed: {1}", remote_tar, tar_error));
        throw VXDIAGShellCmdException(fmt::format("can not get size of {0}: {1}", remote_tar,
                                                  StringUtils::trim(second.text_of(size))));
    }
    long long bytes = std::stoll(size_text);
    if (bytes == 0) {
        std::string why = !tar_error.empty() ? tar_error : copy_error;
        stdio_->warn(fmt::format("gather_log_on_node {0} failed: {1}", client.get_ip(), with_cause("tar file size is 0", why)));
        gather_tuple_["info"] = row_text(with_cause("tar file size is 0", why));
        return;
    }
    if (!tar_error.empty()) {
        std::string why = fmt::format("tar -czf {0} failed: {1}", remote_tar, tar_error);
        stdio_->warn(fmt::format("gather_log_on_node {0} failed: {1}", client.get_ip(), why));
        gather_tuple_["info"] = row_text(why);
        return;
    }
    if (bytes > file_size_limit_) {
        stdio_->warn(fmt::format("gather_log_on_node {0} failed: File too large over gather.file_size_limit",
                                 client.get_ip()));
        gather_tuple_["info"] = "File too large over gather.file_size_limit";
        return;
    }
    check_interrupt();
    stage("downloading");
    std::string local = join_path(store_dir_, tar_name);
    try {
        command::download_checked(client, remote_tar, local, stdio_, bytes);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // The logs themselves are still on the node; the pack goes with the
        // work directory (on a node in trouble its temporary space is what runs out).
        stdio_->error(fmt::format("gather_log_on_node {0} failed: {1}", client.get_ip(), e.what()));
        gather_tuple_["info"] = row_text(e.what());
        return;
    }
    gather_tuple_["file_size"] = FileUtil::size_format(static_cast<double>(std::filesystem::file_size(local)));
    // A file that could not be copied is missing from the pack: said beside its place.
    gather_tuple_["info"] = copy_error.empty() ? fmt::format("file save in {0}", local)
                                               : fmt::format("file save in {0}; not gathered: {1}", local, copy_error);
    gather_tuple_["success"] = "Success";
    gather_tuple_["file_path"] = local;
}

// ---- server and proxy variants -------------------------------------------

const LogScopes& VxserverGatherLogOnNode::LOG_SCOPES() {
    static const LogScopes t = {{"vxserver", {{"*vxserver*"}, "", ""}},
                                {"rootservice", {{"*rootservice*"}, "", ""}},
                                {"election", {{"*election*"}, "", ""}},
                                {"alert", {{"*alert*"}, "alert", ""}}};
    return t;
}
const LogScopes& VxserverGatherLogOnNode::log_scopes() const { return LOG_SCOPES(); }

VxserverGatherLogOnNode::VxserverGatherLogOnNode(HandlerContext context, Value node, const Value& config)
    : BaseGatherLogOnNode(std::move(context), std::move(node), config) {
    finish_init();
}

std::string VxserverGatherLogOnNode::_get_log_path() const { return join_path(text_of(node_, "home_path"), "log"); }

std::string VxserverGatherLogOnNode::_build_tmp_dir_name(SshClient& client) {
    std::string name = BaseGatherLogOnNode::_build_tmp_dir_name(client);
    if (client.get_name() == "local") {
        auto pids = command::get_vxserver_pid(client, text_of(node_, "home_path"), IO::fake());
        if (!pids.empty()) name += "_pid_" + pids.front();
    }
    return name;
}

const LogScopes& VxproxyGatherLogOnNode::LOG_SCOPES() {
    static const LogScopes t = {{"vxproxy", {{"*vxproxy*"}, "", ""}},
                                {"vxproxy_diagnosis", {{"*vxproxy_diagnosis*"}, "", ""}},
                                {"vxproxy_digest", {{"*vxproxy_digest*"}, "", ""}},
                                {"vxproxy_stat", {{"*vxproxy_stat*"}, "", ""}},
                                {"vxproxy_slow", {{"*vxproxy_slow*"}, "", ""}},
                                {"vxproxy_limit", {{"*vxproxy_limit*"}, "", ""}}};
    return t;
}
const LogScopes& VxproxyGatherLogOnNode::log_scopes() const { return LOG_SCOPES(); }

VxproxyGatherLogOnNode::VxproxyGatherLogOnNode(HandlerContext context, Value node, const Value& config)
    : BaseGatherLogOnNode(std::move(context), std::move(node), config) {
    finish_init();
}

std::string VxproxyGatherLogOnNode::_get_log_path() const { return join_path(text_of(node_, "home_path"), "log"); }

std::vector<LogFileName> VxproxyGatherLogOnNode::select(const std::vector<LogFileName>& listed) const {
    if (recent_count_ > 0) {
        if (static_cast<int>(listed.size()) <= recent_count_) return listed;
        return gather_log_rules::filter_by_recent_count(listed, recent_count_, false);
    }
    auto kept = gather_log_rules::filter_by_time(listed, from_time_str_, to_time_str_);
    if (kept.empty() && !listed.empty())
        stdio_->warn(fmt::format("No found the qualified log file on Server [{0}]", node_name_));
    return kept;
}

}  // namespace vxdiag
