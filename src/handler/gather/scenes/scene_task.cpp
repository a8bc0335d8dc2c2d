/*
 * Prepares a scene run before any step runs, holding no state of its own. The naming and walk
 * helpers turn a tasks directory into sorted task files and scene names. The --scene text is split
 * into requested names, and put_task keeps the resolved scenes in first-seen order. The time
 * window comes from the options and feeds scene_task_variables together with the node lists.
 * scene_version pulls the dotted version that picks a scene's step group.
 */
#include "handler/gather/scenes/scene_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/version_filter.hpp"

namespace vxdiag::scene {

namespace fs = std::filesystem;

// Only the text before the first dot counts: dir/vxserver/perf.v2.yaml gives "vxserver.perf".
std::string scene_name_of(const fs::path& file) {
    std::string base = file.filename().string();
    return file.parent_path().filename().string() + "." + base.substr(0, base.find('.'));
}

bool is_task_file(const fs::path& file) {
    std::string name = file.filename().string();
    // The match is case-sensitive, so ".yml" and ".YAML" files are not task files.
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0;
}

std::vector<fs::path> task_files(const std::string& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return files;
    // The error_code forms stop the walk at the first iteration error and keep what was found. An
    // entry whose check fails counts as not a file. Directory symlinks are not followed, because
    // the option to follow them is not set.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// "{a,b};c" gives ["a", "b", "c"]. Empty text gives [""], and "a,,b" keeps the empty middle piece.
std::vector<std::string> split_scene_names(const std::string& text) {
    std::string bare;
    for (char c : text)
        if (c != '{' && c != '}') bare.push_back(c);
    std::vector<std::string> names;
    std::string cur;
    for (char c : bare) {
        if (c == ';' || c == ',') {
            names.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    names.push_back(std::move(cur));
    return names;
}

std::string scene_type_of(const std::string& name) {
    std::string t(StringUtils::trim(name));
    // " vxproxy.x " gives "vxproxy". A name without a dot gives the whole trimmed name.
    return t.substr(0, t.find('.'));
}

std::optional<std::string> dotted_version(const std::string& text) {
    auto digit = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
    for (size_t start = 0; start < text.size(); ++start) {
        // A match may only start at the first digit of a number, so "12.3.4" is never read from
        // its "2".
        if (!digit(start) || (start > 0 && digit(start - 1))) continue;
        // Numbers separated by single dots, as many as follow.
        size_t i = start, numbers = 0, end = start;
        while (digit(i)) {
            while (digit(i)) ++i;
            ++numbers;
            end = i;
            // The chain stops at four numbers, at the end of the text, or at a dot with no digit
            // after it, so "1.2.3." gives "1.2.3". Two numbers, as in "v2.0", is no match, and the
            // scan goes on.
            if (numbers == 4 || i >= text.size() || text[i] != '.' || !digit(i + 1)) break;
            ++i;
        }
        if (numbers >= 3) return text.substr(start, end - start);
    }
    return std::nullopt;
}

// The replacement keeps the old position: putting a' into [a, b] gives [a', b].
void put_task(TaskList& tasks, SceneTask task) {
    for (auto& t : tasks) {
        if (t.name == task.name) {
            t = std::move(task);
            return;
        }
    }
    tasks.push_back(std::move(task));
}

bool has_task(const TaskList& tasks, const std::string& name) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.name == name; });
}

namespace {

std::optional<std::string> option_text(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : value_text(v);
}

}  // namespace

std::optional<SceneWindow> scene_window(const Value& options, const IOPtr& io_in, bool print_since_window) {
    IOPtr io = get_stdio(io_in);
    auto from = option_text(options, "from");
    auto to = option_text(options, "to");
    SceneWindow w;
    // Both ends are needed. A lone --from or --to is ignored, and the window falls to --since or
    // the default.
    if (from && to) {
        try {
            auto f = TimeUtils::parse_option_time(*from);
            auto t = TimeUtils::parse_option_time(*to);
            if (!f || !t)
                throw std::invalid_argument(fmt::format(
                    "Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. from_datetime={0}, "
                    "to_datetime={1}",
                    echoed(*from), echoed(*to)));
            // Equal ends are rejected as well.
            if (TimeUtils::datetime_to_us(*t) <= TimeUtils::datetime_to_us(*f))
                throw std::invalid_argument("Error: from datetime is larger than to datetime, please check.");
        } catch (const std::invalid_argument& e) {
            io->exception(e.what());
            return std::nullopt;
        }
        // The ends are kept as written, not in their parsed form.
        w.from_time = *from;
        w.to_time = *to;
        return w;
    }
    auto since = option_text(options, "since");
    // Truncated to whole seconds: 1700000000123456 us becomes 1700000000000000.
    int64_t now = TimeUtils::get_current_us_timestamp() / 1000000 * 1000000;
    if (since) {
        int64_t secs = TimeUtils::since_to_sec(*since);
        // With secs = 3600, the window runs from an hour before now to one minute after now.
        w.from_time = TimeUtils::timestamp_to_text(now - secs * 1000000);
        w.to_time = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
        if (print_since_window) io->print(fmt::format("gather from_time: {0}, to_time: {1}", w.from_time, w.to_time));
        return w;
    }
    // The default window is printed whatever print_since_window says.
    io->print("No time option provided, default processing is based on the last 30 minutes");
    w.from_time = TimeUtils::timestamp_to_text(now - 30 * 60 * 1000000LL);
    w.to_time = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
    io->print(fmt::format("gather from_time: {0}, to_time: {1}", w.from_time, w.to_time));
    return w;
}

Value scene_env(const Value& options) {
    Value items = Util::get_option(options, "env");
    std::vector<std::string> list;
    // Non-string items are rendered as text. A lone string becomes a one-item list, and any other
    // value gives an empty list.
    if (items.is_array()) {
        for (const auto& i : items) list.push_back(i.is_string() ? i.get<std::string>() : value_text(i));
    } else if (items.is_string()) {
        list.push_back(items.get<std::string>());
    }
    return StringUtils::parse_env_display(list);
}

Value servers_of(const Value& view) {
    if (view.is_object() && view.contains("servers") && view["servers"].is_array()) return view["servers"];
    return Value::array();
}

std::string text_at(const Value& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
    return value_text(map[key]);
}

std::optional<std::string> scene_version(const HandlerContext& context, const std::string& type, const IOPtr& io,
                                         std::string& failure) {
    // An absent version and an empty one both count as "can't get version". `failure` is only
    // written on the two error paths.
    std::string text = get_version_by_type(context, type, io).value_or("");
    if (text.empty()) failure = "can't get version";
    else if (auto v = dotted_version(text)) return v;
    else failure = "get cluster.version failed";
    get_stdio(io)->error(failure);
    return std::nullopt;
}

Value scene_task_variables(const Value& servers, const Value& proxies, const SceneWindow& window) {
    auto first_home = [](const Value& nodes) -> std::string {
        // Only the first node counts. A missing list, an empty list or a non-map first entry gives
        // "".
        if (!nodes.is_array() || nodes.empty() || !nodes[0].is_object()) return "";
        const Value& n = nodes[0];
        if (!n.contains("home_path") || n["home_path"].is_null()) return "";
        return value_text(n["home_path"]);
    };
    return Value{{"vxserver_data_dir", first_home(servers)},
                 {"vxproxy_data_dir", first_home(proxies)},
                 {"from_time", window.from_time},
                 {"to_time", window.to_time}};
}

}  // namespace vxdiag::scene
