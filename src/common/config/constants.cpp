/*
 * Keeps the program's named constants in a mutex-guarded, write-once map that is created and
 * filled on the first call to CONST(). It also resolves paths under the work directory, which is
 * $VXDIAG_HOME or ~/.vxdiag. set rejects a name that is already present or not all upper case, so
 * each constant keeps its first value, and get throws for unknown names. The path helpers rewrite
 * the default work-directory prefix so that files land under the chosen workspace.
 */
#include "common/config/constants.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

namespace {
// A name passes when it has no lowercase letter and at least one uppercase one, so digits and
// underscores are allowed: "FLT_TRACE_WORKER" and "A1" pass, while "_1" and "Ab" fail.
bool all_upper(const std::string& name) {
    bool cased = false;
    for (unsigned char c : name) {
        if (std::islower(c)) return false;
        if (std::isupper(c)) cased = true;
    }
    return cased;
}

// Each name here must be new and all upper case, or set throws while CONST() is initialising.
// DEFAULT_CONFIG_PATH and the telemetry file name have "~" expanded here, but RCA_WORK_PATH is
// stored as written.
void fill(ConstTable& t) {
    t.set("VX_INSTALL_DIR_DEFAULT", "/root/vxserver");
    t.set("VX_LOG_DIR_DEFAULT", "/root/vxserver/log");
    t.set("VXPROXY_INSTALL_DIR_DEFAULT", "/root/vxproxy");
    t.set("VXPROXY_LOG_DIR_DEFAULT", "/root/vxproxy/log");
    t.set("GATHER_LOG_TEMPORARY_DIR_DEFAULT", "/tmp");
    t.set("VXSTACK2_DEFAULT_INSTALL_PATH", "/tmp/vxstack");
    t.set("VXSTACK2_LOCAL_STORED_PATH_AARCH64", "./dependencies/bin/vxstack_aarch64");
    t.set("VXSTACK2_LOCAL_STORED_PATH_X86_64", "./dependencies/bin/vxstack_x86_64");
    t.set("FLAMEGRAPH_STACKCOLLAPSE_PL", "./dependencies/bin/stackcollapse-perf.pl");
    t.set("FLAMEGRAPH_FLAMEGRAPH_PL", "./dependencies/bin/flamegraph.pl");
    t.set("GATHER_THREADS_LIMIT", 10);
    t.set("GATHER_THREAD_TIMEOUT", 900);
    t.set("MIN_VX_VERSION_SUPPORT_GATHER_VXSTACK", "2.0.0");
    t.set("MAX_VX_VERSION_SUPPORT_GATHER_VXADMIN", "4.0.0");
    t.set("DEFAULT_CONFIG_PATH", FileUtil::expand_user("~/.vxdiag/config.yml"));
    t.set("FLT_TRACE_TREE_MAX_RECURSION", 5);
    t.set("FLT_TRACE_TREE_TOP_LEAF", 5);
    t.set("FLT_TRACE_WORKER", 4);
    t.set("FLT_TRACE_OUTPUT", 50);
    t.set("VXDIAG_TELEMETRY_FILE_NAME", FileUtil::expand_user("~/.vxdiag/.vxdiag_telemetry.txt"));
    t.set("TELEMETRY_CONTENT_REPORTER", "vxdiag");
    t.set("TELEMETRY_URL", "");
    t.set("TELEMETRY_PATH", "/api/web/vexora/report");
    t.set("UPDATE_REMOTE_SERVER", "");
    t.set("UPDATE_REMOTE_VERSION_FILE_NAME", "");
    t.set("UPDATE_REMOTE_UPDATE_FILE_NAME", "");
    t.set("RCA_WORK_PATH", "~/.vxdiag/rca");
}
}  // namespace

void ConstTable::set(const std::string& name, Value value) {
    std::lock_guard<std::mutex> lock(mu_);
    // The duplicate check runs first, so setting an existing name always raises ConstError, even
    // when the name would also fail the case check.
    if (values_.count(name)) throw ConstError(fmt::format("can't change const {}", name));
    if (!all_upper(name)) throw ConstCaseError(fmt::format("const name \"{}\" is not all uppercase", name));
    values_.emplace(name, std::move(value));
}

const Value& ConstTable::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) throw VXDIAGException(fmt::format("no const named {}", name));
    // The reference stays valid after the lock is released, because entries are only ever added
    // and std::map insertion does not move existing elements.
    return it->second;
}

bool ConstTable::contains(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return values_.count(name) > 0;
}

ConstTable& CONST() {
    // The table is allocated once and never deleted, so it stays usable during static destruction.
    // The function-local static makes creation and fill happen once, even when the first calls are
    // concurrent.
    static ConstTable* table = [] {
        auto* t = new ConstTable();
        fill(*t);
        return t;
    }();
    return *table;
}

std::string get_vxdiag_workspace() {
    const char* env = std::getenv(VXDIAG_HOME_ENV);
    std::string dir = FileUtil::expand_user(env ? env : VXDIAG_WORKSPACE_DEFAULT);
    // An expansion that yields an empty string falls back to the current directory.
    if (dir.empty()) return fs::current_path().string();
    return fs::absolute(dir).lexically_normal().string();
}

std::string vxdiag_path(std::initializer_list<std::string> parts) {
    fs::path p(get_vxdiag_workspace());
    // With std::filesystem's /=, an absolute part replaces everything before it.
    for (const auto& part : parts) p /= part;
    return p.string();
}

std::string expand_vxdiag_path(const std::string& path) {
    if (path.empty()) return path;
    const std::string prefix = VXDIAG_WORKSPACE_DEFAULT;
    if (path == prefix) return get_vxdiag_workspace();
    // Only "~/.vxdiag" followed by "/" matches here, so "~/.vxdiagX" takes the general branch.
    // "~/.vxdiag//logs" becomes <workspace>/logs: the leading slashes are stripped so the join
    // does not treat "logs" as absolute.
    if (path.rfind(prefix + "/", 0) == 0) {
        std::string rest = path.substr(prefix.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        return rest.empty() ? get_vxdiag_workspace() : (fs::path(get_vxdiag_workspace()) / rest).string();
    }
    return fs::absolute(FileUtil::expand_user(path)).lexically_normal().string();
}

}  // namespace vxdiag
