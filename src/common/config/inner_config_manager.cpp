/*
 * Produces the tool's tuning map in three layers. The built-in defaults come first, then the
 * Manager base merges the inner_config.yml file over them, and the command-line change map is
 * deep-merged last so it wins. The file is found by probing locations relative to the running
 * executable. parse_items turns dotted "key=value" items into the nested change map the
 * constructor takes.
 */
#include "common/config/inner_config_manager.hpp"

#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

// Parsed once on the first call; every caller shares the same const map.
const Value& DEFAULT_INNER_CONFIG() {
    // Parsed from JSON text so that key order is exactly as written.
    static const Value defaults = Value::parse(R"({
  "vxdiag": {
    "basic": {
      "config_path": "~/.vxdiag/config.yml",
      "config_backup_dir": "~/.vxdiag/backup_conf",
      "file_number_limit": 20,
      "file_size_limit": "2G",
      "dis_rsa_algorithms": 0,
      "strict_host_key_checking": 0
    },
    "logger": {
      "log_dir": "~/.vxdiag/log",
      "log_filename": "vxdiag.log",
      "file_handler_log_level": "DEBUG",
      "log_level": "INFO",
      "mode": "vxdiag",
      "stdout_handler_log_level": "INFO",
      "error_stream": "sys.stdout",
      "silent": false
    },
    "ssh_client": {
      "remote_client_sudo": false
    },
    "file_encryption": {
      "salt": "kelmar",
      "skill_passphrase": "iwtdfpvp"
    },
    "services": {
      "ca_file": "",
      "update_server": "",
      "release_server": "",
      "release_referer": "",
      "telemetry_server": "",
      "telemetry_secret": "",
      "knowledge_gateway": "",
      "tracing_endpoint": "",
      "docs_url": "",
      "changelog_url": "",
      "feedback_url": ""
    }
  },
  "analyze": {
    "thread_nums": 3
  },
  "check": {
    "work_path": "~/.vxdiag/check",
    "max_workers": 6,
    "task_log_max_lines": 10000,
    "task_log_max_bytes": 1048576,
    "report": {
      "report_path": "./check_report/",
      "export_type": "table"
    },
    "package_file": "~/.vxdiag/check/check_package.yaml",
    "tasks_base_path": "~/.vxdiag/check/tasks/"
  },
  "gather": {
    "scenes_base_path": "~/.vxdiag/gather/tasks",
    "redact_processing_num": 3,
    "thread_nums": 3
  },
  "rca": {
    "result_path": "./vxdiag_rca/"
  },
  "agent": {
    "db_query_timeout_seconds": 60
  }
})");
    return defaults;
}

std::string executable_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept free for it. On failure the current
    // directory stands in.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::current_path().string();
    buf[n] = '\0';
    return fs::path(buf).parent_path().string();
}

std::string InnerConfigManager::default_path() {
    fs::path dir(executable_dir());
    const fs::path candidates[] = {dir / "conf/inner_config.yml", dir / "../../conf/inner_config.yml",
                                   dir / "../conf/inner_config.yml"};
    // When no candidate exists, the last one is returned so the caller still gets a definite path.
    // fs::exists with an error_code makes a location it cannot check count as absent instead of
    // throwing.
    fs::path chosen = candidates[2];
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) {
            chosen = c;
            break;
        }
    }
    return fs::absolute(chosen).lexically_normal().string();
}

InnerConfigManager::InnerConfigManager(IOPtr stdio, const Value& change_map, std::optional<std::string> config_path)
    : Manager(config_path ? fs::absolute(*config_path).lexically_normal().string() : default_path(), std::move(stdio)) {
    config_ = load_config_with_defaults(DEFAULT_INNER_CONFIG());
    // Because the change map is applied last with deep_merge, {gather: {thread_nums: "5"}}
    // replaces only that one key.
    if (change_map.is_object() && !change_map.empty()) deep_merge(config_, change_map);
}

Value InnerConfigManager::parse_items(const std::vector<std::string>& items) {
    Value change = Value::object();
    auto refuse = [](const std::string& item, const std::string& reason) {
        // The item may carry a secret: it is shown masked like every command-line word.
        throw VXDIAGInvalidArgs(
            fmt::format("Key or val ({}) is illegal: {}", echoed(StringUtils::mask_argv({item}).front()), reason));
    };
    // "gather.thread_nums=5" gives {gather: {thread_nums: "5"}}. Values stay strings, and a later
    // item overrides an earlier one.
    for (const auto& item : items) {
        auto eq = item.find('=');
        // Both "a" and "a=b=c" are refused here.
        if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos)
            refuse(item, "the item must hold exactly one \"=\"");
        std::string key = item.substr(0, eq);
        std::string val = item.substr(eq + 1);
        // An item such as "=x" is skipped before the value check.
        if (key.empty()) continue;
        if (val.empty()) refuse(item, "val is None");
        if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
            refuse(item, "Key starts or ends '.'");
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            auto dot = key.find('.', start);
            // When no dot is left, the count passed to substr is huge, so the last part runs to
            // the end of the key.
            parts.push_back(key.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        Value* cur = &change;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            Value& next = (*cur)[parts[i]];
            // A scalar set by an earlier item becomes a map when a later item goes deeper: "a=1"
            // then "a.b=2" leaves {a: {b: "2"}}.
            if (!next.is_object()) next = Value::object();
            cur = &next;
        }
        (*cur)[parts.back()] = val;
    }
    return change;
}

}  // namespace vxdiag
