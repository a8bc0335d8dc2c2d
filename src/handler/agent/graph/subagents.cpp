/*
 * Finds subagent definitions. Each immediate subdirectory of a user agents directory and of a
 * project agents directory may hold an AGENTS.md. Its YAML front matter gives the name, the
 * description and an optional model, and its body becomes the system prompt. The user directory is
 * read first, then the project one. A later definition with the same name replaces the earlier one
 * in its position, so a project definition overrides a user one. Malformed files are skipped
 * silently; only read failures are logged.
 */
#include "handler/agent/graph/subagents.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {
namespace fs = std::filesystem;
namespace {

AgentLogger& logger() { return agent_logger("agent.subagents"); }

// Largest subagent definition file read.
constexpr size_t kMaxSubagentFileBytes = 10 * 1024 * 1024;

std::string trim(std::string_view s) { return std::string(StringUtils::trim(s)); }

// A line of "---" with optional trailing blanks (and a carriage return).
bool is_fence(std::string_view line) {
    // The line must start with exactly three dashes followed only by blanks: "--- \r" is a fence,
    // "----" is not.
    if (line.substr(0, 3) != "---") return false;
    return line.substr(3).find_first_not_of(" \t\r") == std::string_view::npos;
}

// Front matter text and body, or nullopt when the text does not begin with one.
std::optional<std::pair<std::string, std::string>> split(const std::string& text) {
    // The first line must be a fence, and the front matter runs until the next fence line. For
    // example, "---\nname: a\n---\nhi" gives the YAML "name: a\n" and the body "hi". A closing
    // fence on the last line with no newline gives an empty body, and no closing fence at all
    // gives nullopt.
    size_t eol = text.find('\n');
    if (eol == std::string::npos || !is_fence(std::string_view(text).substr(0, eol))) return std::nullopt;
    size_t pos = eol + 1;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (is_fence(line)) {
            std::string yaml = text.substr(eol + 1, pos - eol - 1);
            std::string body = end == std::string::npos ? std::string() : text.substr(end + 1);
            return std::make_pair(yaml, body);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

// A missing or non-directory path adds nothing. An iteration error ends the scan quietly and keeps
// what was gathered. Subdirectories are sorted by path, so the result does not depend on the order
// of the directory listing.
void load_dir(std::vector<SubagentMetadata>& out, const std::optional<std::string>& dir, const std::string& source) {
    if (!dir) return;
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return;
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_directory(ec)) subdirs.push_back(it->path());
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& sub : subdirs) {
        fs::path file = sub / "AGENTS.md";
        if (!fs::is_regular_file(file, ec)) continue;
        auto rec = parse_subagent_file(file.string(), source);
        if (!rec) continue;
        // A name already present is replaced in place: the later file wins, but it keeps the
        // earlier entry's position.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& r) { return r.name == rec->name; });
        if (same == out.end())
            out.push_back(std::move(*rec));
        else
            *same = std::move(*rec);
    }
}

}  // namespace

std::optional<SubagentMetadata> parse_subagent_file(const std::string& path, const std::string& source) {
    std::string text;
    try {
        text = FileUtil::read_file(path, kMaxSubagentFileBytes);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not read subagent file {}: {}", path, e.what()));
        return std::nullopt;
    }
    // A file with any invalid UTF-8 is rejected whole. This is detected by a length change after
    // the invalid bytes are dropped.
    if (utf8_drop_invalid(text).size() != text.size()) return std::nullopt;
    auto parts = split(text);
    if (!parts) return std::nullopt;
    Value doc;
    try {
        doc = YamlUtils::load(parts->first, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    auto name = doc.find("name");
    auto description = doc.find("description");
    // Both name and description must be non-empty strings, otherwise the file is rejected.
    if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    if (description == doc.end() || !description->is_string() || description->get_ref<const std::string&>().empty())
        return std::nullopt;
    SubagentMetadata r;
    // A missing, null or empty model leaves r.model unset. A model of any other non-string type
    // rejects the whole file.
    if (auto model = doc.find("model"); model != doc.end() && !model->is_null()) {
        if (!model->is_string()) return std::nullopt;
        if (!model->get_ref<const std::string&>().empty()) r.model = model->get<std::string>();
    }
    r.name = name->get<std::string>();
    r.description = description->get<std::string>();
    // The body is trimmed of surrounding blanks before it becomes the subagent's system prompt.
    r.system_prompt = trim(parts->second);
    r.source = source;
    r.path = path;
    return r;
}

std::vector<SubagentMetadata> list_subagents(const std::optional<std::string>& user_agents_dir,
                                             const std::optional<std::string>& project_agents_dir) {
    std::vector<SubagentMetadata> out;
    load_dir(out, user_agents_dir, "user");
    load_dir(out, project_agents_dir, "project");
    return out;
}

// Only the name, description, system prompt and model carry over; source and path are not copied
// into the spec.
SubAgentSpec to_subagent_spec(const SubagentMetadata& record) {
    SubAgentSpec s;
    s.name = record.name;
    s.description = record.description;
    s.system_prompt = record.system_prompt;
    s.model = record.model;
    return s;
}

}  // namespace vxdiag::agent
