/*
 * Runs one log gathering for a root-cause scene: settings collect in conf_map and keywords in
 * greps_key, then execute confines and creates the store directory, keeps the target's node
 * records that the filter matches, maps the non-null settings onto the component log gatherer's
 * arguments, runs it and returns the unpacked files. After a successful execute the settings and
 * keywords go back to their defaults, while the last store directory stays the default for the
 * next one.
 */
#include "handler/rca/plugins/gather.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"

namespace vxdiag::rca {

namespace fs = std::filesystem;

namespace {

// Prints items as a bracketed list of single-quoted texts: {"a", "b"} gives ['a', 'b'], and no
// items give [].
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

std::string key_text(const Value& key) { return key.is_null() ? "None" : value_text(key); }

}  // namespace

const std::vector<std::string>& Gather_log::targets() {
    static const std::vector<std::string> t = {"vxserver", "vxproxy", "wqm"};
    return t;
}

Gather_log::Gather_log(std::shared_ptr<HandlerContext> ctx, std::string run_dir)
    : context(std::move(ctx)), stdio(get_stdio(context ? context->stdio : nullptr)), root(std::move(run_dir)) {
    if (root.empty()) {
        Value store = context ? context->get_variable("store_dir") : Value();
        // A store_dir that is absent or not text makes the current directory the root.
        root = store.is_string() ? store.get<std::string>() : std::string(".");
    }
    work_path = root + "/gather_log";
    init_parameters();
}

void Gather_log::init_parameters() {
    conf_map = Value::object();
    // Null marks a setting as unset, because execute passes only non-null settings on; the empty
    // gather_scope text is not null and is always passed.
    conf_map["gather_from"] = nullptr;
    conf_map["gather_to"] = nullptr;
    conf_map["gather_since"] = nullptr;
    conf_map["gather_scope"] = "";
    conf_map["gather_target"] = "vxserver";
    conf_map["gather_wqm_component_id"] = nullptr;
    conf_map["filter_nodes_list"] = Value::array();
    // After an execute, work_path is the directory that execute used, so a reset keeps gathering
    // there.
    conf_map["store_dir"] = work_path;
    greps_key.clear();
}

void Gather_log::grep(const Value& key) {
    if (!key.is_string() || key.get<std::string>().empty())
        throw VXDIAGException(fmt::format("The keyword {0} cannot be empty!", key.is_string() ? "" : key_text(key)));
    greps_key.push_back(key.get<std::string>());
}

bool Gather_log::set_parameters(const std::string& name, const Value& value) {
    // Only keys already in conf_map are set, and the value is not checked:
    // set_parameters("target", "wqm") stores gather_target, while "nodes" gives false and changes
    // nothing.
    std::string key = "gather_" + name;
    if (!conf_map.contains(key)) return false;
    conf_map[key] = value;
    return true;
}

Value Gather_log::target_nodes(const std::string& target) const {
    // The configuration's views, never the context variables: a scene may
    // rewrite those, and must not name hosts of its own.
    Value nodes;
    const Value& view = target == "vxserver" ? context->cluster_config
                        : target == "vxproxy" ? context->vxproxy_config
                                              : context->wqm_config;
    // Any other target leaves nodes unset, which the next check turns into an empty array.
    if (target == "vxserver" || target == "vxproxy" || target == "wqm")
        if (const Value* s = find_path(view, {"servers"})) nodes = *s;
    if (!nodes.is_array()) return Value::array();
    // nodes is a copy, so dropping each record's host client leaves the configuration untouched.
    for (auto& n : nodes)
        if (n.is_object()) n.erase("ssher");
    return nodes;
}

std::vector<std::string> Gather_log::execute(const std::string& save_path) {
    try {
        stdio->verbose(fmt::format("Gather_log execute, greps_key: {0}", list_text(greps_key)));
        std::string dir =
            plugin_confinement::local_path(root, save_path.empty() ? work_path : save_path, "the run directory", ".");
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec) throw VXDIAGException(fmt::format("cannot create {0}: {1}", dir, ec.message()));
            stdio->verbose(fmt::format("{0} does not exist, created it.", dir));
        }
        work_path = dir;
        conf_map["store_dir"] = dir;
        const Value conf = conf_map;
        // The node filter holds whole node records, passwords included.
        stdio->verbose(fmt::format("Gather_log execute, conf_map: {0}", json_dumps(echoed_texts(StringUtils::mask_secret_map(conf)))));

        std::string target = conf["gather_target"].is_string() ? conf["gather_target"].get<std::string>()
                                                                 : value_text(conf["gather_target"]);
        const auto& all = targets();
        if (std::find(all.begin(), all.end(), target) == all.end())
            throw VXDIAGException(fmt::format("Unsupported target: {0}. Supported targets: {1}", target, list_text(all)));
        Value nodes = Value::array();
        const Value& filter = conf["filter_nodes_list"];
        // Nodes are taken only through a non-empty filter, and a node counts only when its whole
        // record matches the content of a filter entry; without a filter the gatherer gets an
        // empty node list.
        if (filter.is_array() && !filter.empty()) {
            for (const auto& node : target_nodes(target)) {
                std::string ip = node.is_object() && node.contains("ip") ? value_text(node["ip"]) : "";
                bool in = std::any_of(filter.begin(), filter.end(), [&](const Value& f) { return same_content(f, node); });
                stdio->verbose(in ? fmt::format("{0} is in the filter nodes list", ip)
                                  : fmt::format("{0} is not in the filter nodes list, skipping", ip));
                if (in) nodes.push_back(node);
            }
        }

        Value kwargs = Value::object();
        kwargs["target"] = target;
        kwargs["nodes"] = nodes;
        auto pass = [&](const char* from, const char* to) {
            if (!conf[from].is_null()) kwargs[to] = conf[from];
        };
        pass("gather_from", "from_option");
        pass("gather_to", "to_option");
        pass("gather_since", "since");
        pass("gather_scope", "scope");
        pass("gather_wqm_component_id", "wqm_component_id");
        Value greps = Value::array();
        for (const auto& g : greps_key) greps.push_back(g);
        kwargs["grep"] = greps;
        kwargs["store_dir"] = dir;

        GatherComponentLogHandler gatherer;
        gatherer.init(*context, kwargs);
        gatherer.handle();
        std::vector<std::string> out;
        // Each archive's unpacked files are appended in the order the map gives its archives.
        for (const auto& [archive, files] : gatherer.open_all_file()) out.insert(out.end(), files.begin(), files.end());

        // Resets only on success: a failed execute keeps its settings and keywords.
        reset();
        return out;
    } catch (const InterruptedError&) {
        // Interruption passes through as it is; every other failure, the unsupported-target check
        // included, becomes a VXDIAGException with the execute error prefix.
        throw;
    } catch (const std::exception& e) {
        throw VXDIAGException(fmt::format("rca plugins Gather_log execute error: {0}", e.what()));
    }
}

}  // namespace vxdiag::rca
