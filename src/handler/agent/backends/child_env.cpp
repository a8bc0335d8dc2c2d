/*
 * Keeps one process-wide set of variable names, guarded by a mutex, and builds child environments
 * from `environ` minus those names plus the caller's extras. It also turns the set into a
 * comma-joined list and reads such a list back, so a server child can hide the same names. Every
 * access to the set takes the mutex, and child_environment copies the set so the `environ` scan
 * runs without holding it.
 */
#include "handler/agent/backends/child_env.hpp"

#include <mutex>
#include <set>

extern char** environ;

namespace vxdiag::agent {

namespace {

// Function-local statics are built on first use, so the mutex and set exist even when a name is
// hidden during another file's static initialisation.
std::mutex& hidden_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& hidden_names() {
    static std::set<std::string> names;
    return names;
}

}  // namespace

bool is_environment_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void hide_from_children(const std::string& name) {
    std::lock_guard lock(hidden_mutex());
    hidden_names().insert(name);
}

bool hidden_from_children(const std::string& name) {
    std::lock_guard lock(hidden_mutex());
    return hidden_names().count(name) > 0;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::set<std::string> hidden;
    {
        std::lock_guard lock(hidden_mutex());
        // The set is copied under the lock, so the scan of `environ` below runs without holding
        // it.
        hidden = hidden_names();
    }
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // An entry without "=" has find return npos, so the whole entry becomes its name.
        std::string name = entry.substr(0, entry.find('='));
        // Extra names are skipped here so that their values replace inherited ones instead of
        // appearing twice.
        if (hidden.count(name) || extra.count(name)) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

std::string hidden_names_for_server() {
    std::lock_guard lock(hidden_mutex());
    std::string out;
    // The std::set iterates in sorted order, so hiding "B" and then "A" gives "A,B".
    for (const auto& name : hidden_names()) out += (out.empty() ? "" : ",") + name;
    return out;
}

void adopt_hidden_names(const std::string& list) {
    size_t start = 0;
    // Empty segments are skipped: "A,,B," hides only A and B.
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) hide_from_children(list.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace vxdiag::agent
