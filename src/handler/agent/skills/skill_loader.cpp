/*
 * Finds skills, loads one and builds the prompt that invokes it. add_directory_skills lists one
 * configured directory through a FileBackend and list_skills_from_backend, which parses each
 * SKILL.md front matter with parse_skill_metadata. list_skills merges seven directories in a fixed
 * order, so a later one overrides an earlier skill of the same name. discover_skills_and_roots
 * pairs that list with the resolved roots a skill file may live under, and load_skill_content
 * checks a path against those roots before reading and decrypting it. prepare_skill_invocation
 * chains the name lookup, the checked read and build_skill_invocation_envelope.
 */
#include "handler/agent/skills/skill_loader.hpp"

#include <cxxabi.h>
#include <utf8proc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <typeinfo>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/skills/skill_crypto.hpp"

namespace vxdiag::agent {
namespace fs = std::filesystem;
namespace {

AgentLogger& logger() { return agent_logger("agent.skills"); }

std::string trim(std::string_view s) { return std::string(StringUtils::trim(s)); }

// A scalar as text; nullopt for null, maps and lists.
std::optional<std::string> scalar_text(const Value* v) {
    // Strings, numbers and booleans become text through value_text. The callers treat nullopt as
    // an absent field, so `name: [a]` counts as a missing name.
    if (!v || v->is_null() || v->is_object() || v->is_array()) return std::nullopt;
    return value_text(*v);
}

// Unicode lower case (the requested skill name).
std::string lower_utf8(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        // Each valid code point is lower-cased and re-encoded, and utf8proc_encode_char writes at
        // most four bytes, hence buf[4]. An invalid byte is copied alone and the scan resumes at
        // the next byte, so broken input never ends the loop early.
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte as it is
            out += static_cast<char>(*p);
            ++p, --left;
            continue;
        }
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(m));
        p += n, left -= n;
    }
    return out;
}

// Makes the path absolute and resolves links in its existing part; weakly_canonical also accepts a
// tail that does not exist. On error it falls back to the absolute path, or the given one,
// normalised only lexically, so inside() still sees no '.' or '..' parts.
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = fs::path(path);
    fs::path r = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : r).string();
}

// Tests whether a resolved path lies under a resolved root, component by component. With root
// /a/b, the paths /a/b and /a/b/c are inside but /a/bc is not, because the byte after the prefix
// must be '/'. Root "/" needs its own case: otherwise "/x" would fail, since its byte after the
// prefix is 'x'.
bool inside(const std::string& path, const std::string& root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

// True when the path or one of its parents is a symbolic link.
bool passes_through_link(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return false;
    // Walks from the absolute path up through its parents and stops at the root. is_symlink does
    // not follow links, so a link anywhere on the way is seen, and an error there counts as no
    // link.
    for (fs::path cur = p; !cur.empty() && cur != cur.root_path(); cur = cur.parent_path())
        if (fs::is_symlink(cur, ec)) return true;
    return false;
}

// Appends the skills of one directory to `out`, tagged with `source`. `index` maps a name to its
// position in `out` and is shared across calls. A skill from a later directory therefore
// overwrites the earlier entry in place: a built-in `review` at position 0 that a project
// directory also defines stays at 0 but holds the project copy.
void add_directory_skills(std::vector<ExtendedSkillMetadata>& out, std::map<std::string, size_t>& index,
                          const std::optional<std::string>& dir, const std::string& source, bool experimental,
                          std::vector<SkippedSkill>* skipped) {
    if (!dir || dir->empty()) return;
    std::error_code ec;
    // A missing path, or one that is not a directory, adds nothing and logs nothing.
    if (!fs::is_directory(*dir, ec)) return;
    std::string abs = fs::absolute(*dir, ec).string();
    FileBackend backend(abs);
    std::string error;
    std::vector<SkillMetadata> found;
    try {
        // The top-level listing is checked here so that an unlistable directory is logged as a
        // warning. list_skills_from_backend alone would just return no skills for it.
        LsResult top = backend.ls(abs);
        if (!top.error.empty()) throw std::runtime_error(top.error);
        found = list_skills_from_backend(backend, abs, skipped);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not load skills from {}: {}", abs, e.what()));
        return;
    }
    if (experimental && !found.empty())
        logger().info(fmt::format("Discovered {} skill(s) from experimental Claude path: {}", found.size(), abs));
    for (auto& s : found) {
        ExtendedSkillMetadata e;
        // The parsed fields move into the base part; the source, and for built-in skills the CLI
        // version key, are added after.
        static_cast<SkillMetadata&>(e) = std::move(s);
        e.source = source;
        if (source == "built-in") e.metadata["zorvane-cli-version"] = std::string(CLI_VERSION);
        auto it = index.find(e.name);
        if (it == index.end()) {
            index.emplace(e.name, out.size());
            out.push_back(std::move(e));
        } else {
            out[it->second] = std::move(e);
        }
    }
}

// The kind of a failure for a message: the exception's class name.
std::string error_kind(const std::exception& e) {
    // Uses the error's own kind() when it has one, for example PermissionError for
    // SkillPermissionError. Otherwise it demangles the RTTI name and keeps the mangled form if
    // that fails. __cxa_demangle returns a malloc'ed buffer, hence std::free, which also accepts
    // null.
    if (auto* v = dynamic_cast<const VXDIAGException*>(&e)) return v->kind();
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return out;
}

}  // namespace

Value SkillMetadata::to_json() const {
    Value v = Value::object();
    v["name"] = name;
    v["description"] = description;
    v["path"] = path;
    v["metadata"] = metadata;
    // An absent license or compatibility becomes JSON null rather than being left out, so every
    // record has the same keys.
    v["license"] = license ? Value(*license) : Value();
    v["compatibility"] = compatibility ? Value(*compatibility) : Value();
    v["allowed_tools"] = allowed_tools;
    return v;
}

Value ExtendedSkillMetadata::to_json() const {
    Value v = SkillMetadata::to_json();
    v["source"] = source;
    return v;
}

std::optional<SkillMetadata> parse_skill_metadata(const std::string& content, const std::string& path,
                                                  std::string* why) {
    // A caller that asks why tells the user itself.
    auto refuse = [&](std::string reason) -> std::optional<SkillMetadata> {
        logger().log(why ? INFO : WARNING, fmt::format("Skipping {}: {}", path, reason));
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    auto parts = split_skill_frontmatter(content);
    size_t first_break = parts.frontmatter.find('\n');
    // The first line of the front matter must be exactly '---' after trimming. Otherwise the text
    // is refused before any YAML is parsed.
    if (parts.frontmatter.empty() || trim(std::string_view(parts.frontmatter).substr(0, first_break)) != "---")
        return refuse("no YAML front matter between two '---' lines");
    // The YAML runs from after the first line up to the last line that starts with '---'. For
    // "---\nname: a\n---", first_break is 3 and closing is 11, so the YAML is the 7 bytes "name:
    // a".
    size_t closing = parts.frontmatter.rfind("\n---");
    std::string yaml = closing > first_break ? parts.frontmatter.substr(first_break + 1, closing - first_break - 1)
                                             : std::string();
    Value doc;
    try {
        doc = YamlUtils::load(yaml, path);
    } catch (const std::exception& e) {
        return refuse(std::string("invalid YAML front matter: ") + e.what());
    }
    // A top-level scalar or list is refused; field() below relies on doc being a map.
    if (!doc.is_object()) return refuse("the front matter is not a map");
    auto field = [&](const char* key) -> const Value* {
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    auto name = scalar_text(field("name"));
    auto description = scalar_text(field("description"));
    // The test runs on the trimmed values, so a name of only spaces counts as missing; the trimmed
    // values are the ones stored.
    if (!name || trim(*name).empty() || !description || trim(*description).empty())
        return refuse("the front matter needs a 'name' and a 'description'");
    SkillMetadata s;
    s.name = trim(*name);
    s.description = trim(*description);
    s.path = path;
    // Only a map under `metadata` is kept, with each value turned to text. Metadata of any other
    // kind is ignored, and the skill is still accepted.
    if (const Value* m = field("metadata"); m && m->is_object())
        for (auto it = m->begin(); it != m->end(); ++it) s.metadata[it.key()] = value_text(it.value());
    s.license = scalar_text(field("license"));
    s.compatibility = scalar_text(field("compatibility"));
    // allowed-tools may be a whitespace-separated string, so "Read  Bash" gives [Read, Bash]. It
    // may also be a list, whose non-scalar items are dropped; any other kind leaves the list
    // empty.
    if (const Value* t = field("allowed-tools")) {
        if (t->is_string()) {
            std::istringstream words(t->get<std::string>());
            for (std::string w; words >> w;) s.allowed_tools.push_back(w);
        } else if (t->is_array()) {
            for (const auto& item : *t)
                if (auto w = scalar_text(&item)) s.allowed_tools.push_back(*w);
        }
    }
    return s;
}

std::vector<std::string> skipped_skill_warnings(const std::vector<SkippedSkill>& skipped, size_t limit) {
    std::vector<std::string> out;
    // With 7 skipped files and the default limit of 5, this gives five warnings and then "2 more
    // skill(s) skipped". With 5 or fewer, there is no summary line.
    for (size_t i = 0; i < skipped.size() && i < limit; ++i) out.push_back(skipped[i].warning());
    if (skipped.size() > limit) out.push_back(fmt::format("{} more skill(s) skipped", skipped.size() - limit));
    return out;
}

std::vector<SkillMetadata> list_skills_from_backend(Backend& backend, const std::string& source_path,
                                                    std::vector<SkippedSkill>* skipped) {
    std::vector<SkillMetadata> out;
    LsResult top = backend.ls(source_path);
    if (!top.error.empty()) return out;
    // Told once: by the caller that collects the skipped files, else as a
    // warning of the log.
    auto skip = [&](const std::string& path, std::string reason) {
        logger().log(skipped ? INFO : WARNING, fmt::format("Skipping {}: {}", path, reason));
        if (skipped) skipped->push_back(SkippedSkill{path, std::move(reason)});
    };
    // Only direct sub-directories of source_path are examined; a SKILL.md at source_path itself or
    // deeper down is not found.
    for (const auto& entry : top.entries) {
        if (!entry.is_dir) continue;
        // The separator is added only when missing, so entry paths "a/" and "a" both give
        // "a/SKILL.md".
        std::string skill_md = entry.path + (entry.path.ends_with("/") ? "" : "/") + "SKILL.md";
        LsResult st = backend.ls(skill_md);
        if (!st.error.empty()) continue;  // no SKILL.md: not a skill directory
        // Known to be too large: never read. What is no regular file (a FIFO,
        // a device, a directory) the download refuses without opening it for
        // reading, and it stops at the limit should the file grow meanwhile.
        if (st.entries.size() == 1 && !st.entries[0].is_dir && st.entries[0].size > MAX_SKILL_FILE_SIZE) {
            skip(skill_md,
                 fmt::format("larger than the {} MB limit: {} bytes", MAX_SKILL_FILE_SIZE >> 20, st.entries[0].size));
            continue;
        }
        auto files = backend.download({skill_md});
        if (files.size() != 1 || !files[0].error.empty()) {
            std::string why = files.size() == 1 ? files[0].error : "cannot be read";
            // The backend's "Error: Cannot read '<path>': <reason>": the reason.
            const std::string prefix = "Error: Cannot read '" + skill_md + "': ";
            // "Error: Cannot read '/s/x/SKILL.md': Permission denied" keeps only "Permission
            // denied". Any other message starting "Error: " loses just that prefix.
            if (why.starts_with(prefix)) why.erase(0, prefix.size());
            else if (why.starts_with("Error: ")) why.erase(0, 7);
            skip(skill_md, why);
            continue;
        }
        std::string why;
        // When `skipped` is given, the parse reason comes back through `why` and is recorded here,
        // while the parse logs it only at info level. Without it, the parse logs a warning and
        // nothing is recorded.
        if (auto s = parse_skill_metadata(files[0].content, skill_md, skipped ? &why : nullptr))
            out.push_back(std::move(*s));
        else if (skipped)
            skipped->push_back(SkippedSkill{skill_md, why});
    }
    return out;
}

// Copies each directory from the settings; any may be nullopt, and list_skills and
// discover_skills_and_roots then skip it.
SkillDirectories SkillDirectories::from_settings(const Settings& s, const std::string& assistant_id) {
    SkillDirectories d;
    d.built_in_skills_dir = s.get_built_in_skills_dir();
    d.user_skills_dir = s.get_user_skills_dir(assistant_id);
    d.user_agent_skills_dir = s.get_user_agent_skills_dir();
    d.project_skills_dir = s.get_project_skills_dir();
    d.project_agent_skills_dir = s.get_project_agent_skills_dir();
    d.user_claude_skills_dir = s.get_user_claude_skills_dir();
    d.project_claude_skills_dir = s.get_project_claude_skills_dir();
    return d;
}

std::vector<ExtendedSkillMetadata> list_skills(const SkillDirectories& dirs, std::vector<SkippedSkill>* skipped) {
    std::vector<ExtendedSkillMetadata> out;
    std::map<std::string, size_t> index;
    // The call order is the precedence, lowest first. A project skill overrides a user or built-in
    // one of the same name, and one from an experimental directory overrides all of them.
    add_directory_skills(out, index, dirs.built_in_skills_dir, "built-in", false, skipped);
    add_directory_skills(out, index, dirs.user_skills_dir, "user", false, skipped);
    add_directory_skills(out, index, dirs.user_agent_skills_dir, "user", false, skipped);
    add_directory_skills(out, index, dirs.project_skills_dir, "project", false, skipped);
    add_directory_skills(out, index, dirs.project_agent_skills_dir, "project", false, skipped);
    add_directory_skills(out, index, dirs.user_claude_skills_dir, "claude (experimental)", true, skipped);
    add_directory_skills(out, index, dirs.project_claude_skills_dir, "claude (experimental)", true, skipped);
    return out;
}

SkillDiscovery discover_skills_and_roots(const std::string& assistant_id) {
    return discover_skills_and_roots(assistant_id, settings());
}

SkillDiscovery discover_skills_and_roots(const std::string& assistant_id, const Settings& s) {
    SkillDirectories dirs = SkillDirectories::from_settings(s, assistant_id);
    SkillDiscovery d;
    d.skills = list_skills(dirs, &d.skipped);
    // Every configured non-empty directory becomes a root even if it does not exist or holds no
    // skills.
    for (const auto* dir : {&dirs.built_in_skills_dir, &dirs.user_skills_dir, &dirs.user_agent_skills_dir,
                            &dirs.project_skills_dir, &dirs.project_agent_skills_dir, &dirs.user_claude_skills_dir,
                            &dirs.project_claude_skills_dir})
        if (*dir && !(*dir)->empty()) d.roots.push_back(resolved(**dir));
    // Extra allowed directories only add roots; no skills are listed from them.
    for (const auto& extra : s.get_extra_skills_dirs()) d.roots.push_back(resolved(extra));
    return d;
}

std::optional<std::string> load_skill_content(const std::string& skill_path,
                                              const std::vector<std::string>& allowed_roots) {
    // Containment is tested on the link-resolved path. A SKILL.md that is a link pointing out of
    // every root is refused, even though its own path lies inside one.
    std::string real = resolved(skill_path);
    // An empty root list turns the containment check off.
    if (!allowed_roots.empty()) {
        bool ok = false;
        // Each root is resolved too, so a root given through a link still matches files below its
        // target.
        for (const auto& root : allowed_roots) ok = ok || inside(real, resolved(root));
        if (!ok) {
            logger().warning(fmt::format("Skill path {} is outside all allowed roots, refusing to read", skill_path));
            std::string text = fmt::format("Skill path '{}' resolves to '{}', outside all allowed skill directories.",
                                           skill_path, real);
            // The hint about configuring extra directories is added only when the given path
            // really runs through a link.
            if (passes_through_link(skill_path))
                text += fmt::format(
                    " It is reached through a symbolic link: to allow its target, add the target directory to "
                    "ZORVANE_CLI_EXTRA_SKILLS_DIRS or to the list 'extra_allowed_dirs' under 'skills' in {}.",
                    default_config_path());
            throw SkillPermissionError(text);
        }
    }
    std::string raw;
    try {
        // The read is capped by MAX_SKILL_FILE_SIZE. Any failure gives nullopt, which
        // prepare_skill_invocation reports as an unreadable file.
        raw = FileUtil::read_file(real, MAX_SKILL_FILE_SIZE);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not read skill content from {}: {}", skill_path, e.what()));
        return std::nullopt;
    }
    // Dropping invalid sequences shortens the text only when it has some, so a changed size means
    // the file is not valid UTF-8.
    if (utf8_drop_invalid(raw).size() != raw.size()) {
        logger().warning(fmt::format("Could not read skill content from {}", skill_path));
        return std::nullopt;
    }
    try {
        // Text that cannot be decrypted is returned exactly as read, so a plain SKILL.md still
        // loads; only the warning shows it.
        return decrypt_skill_content(raw);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not decrypt skill content from {}, returning raw", skill_path));
        return raw;
    }
}

SkillInvocationEnvelope build_skill_invocation_envelope(const SkillMetadata& skill, const std::string& content,
                                                        const std::string& args, const std::string& source) {
    // The prompt puts the full SKILL.md text between '---' lines and adds the user's arguments
    // only when they are non-empty. message_kwargs carries the name, description, source and args
    // under additional_kwargs.__skill, beside the message.
    SkillInvocationEnvelope env;
    env.prompt = "I'm invoking the skill `" + skill.name +
                 "`. Below are the full instructions from the skill's SKILL.md file. Follow these instructions to "
                 "complete the task.\n\n---\n" +
                 content + "\n---";
    if (!args.empty()) env.prompt += "\n\n**User request:** " + args;
    Value record = Value::object();
    record["name"] = skill.name;
    record["description"] = skill.description;
    record["source"] = source;
    record["args"] = args;
    env.message_kwargs = Value::object();
    env.message_kwargs["additional_kwargs"] = Value::object();
    env.message_kwargs["additional_kwargs"]["__skill"] = std::move(record);
    return env;
}

SkillInvocationEnvelope build_skill_invocation_envelope(const ExtendedSkillMetadata& skill,
                                                        const std::string& content, const std::string& args) {
    // This overload takes the source from the record itself.
    return build_skill_invocation_envelope(static_cast<const SkillMetadata&>(skill), content, args, skill.source);
}

SkillInvocation prepare_skill_invocation(const std::string& name, const std::string& args,
                                         const std::string& assistant_id,
                                         const std::optional<SkillDiscovery>& cached) {
    // Discovery is wrapped in a lambda, so it runs only when the cache is absent or lacks the
    // skill.
    return prepare_skill_invocation(
        name, args, [&assistant_id] { return discover_skills_and_roots(assistant_id); }, cached);
}

SkillInvocation prepare_skill_invocation(const std::string& name, const std::string& args,
                                         const std::function<SkillDiscovery()>& discover,
                                         const std::optional<SkillDiscovery>& cached) {
    SkillInvocation out;
    // The name is trimmed and lower-cased, so " Review " looks up "review". Skill names are then
    // matched exactly.
    out.name = lower_utf8(trim(name));
    if (out.name.empty()) {
        out.empty_name = true;
        out.error = "Skill name is required";
        return out;
    }
    auto find = [&](const SkillDiscovery& d) -> const ExtendedSkillMetadata* {
        for (const auto& s : d.skills)
            if (s.name == out.name) return &s;
        return nullptr;
    };
    try {
        const ExtendedSkillMetadata* skill = nullptr;
        // The cache is used only when it holds the skill. Otherwise a fresh discovery replaces it
        // in out.discovery, so a skill added after the cache was built is still found, and the
        // roots come from that same discovery.
        if (cached && (skill = find(*cached))) {
            out.discovery = cached;
        } else {
            out.discovery = discover();
            skill = find(*out.discovery);
        }
        if (!skill) {
            out.error = "Skill not found: " + out.name;
            return out;
        }
        std::optional<std::string> content;
        try {
            // Only a permission error becomes its message here; other exceptions reach the outer
            // handlers.
            content = load_skill_content(skill->path, out.discovery->roots);
        } catch (const SkillPermissionError& e) {
            out.error = e.what();
            return out;
        }
        if (!content) {
            out.error = "Could not read content for skill: " + out.name +
                        ". Check that the SKILL.md file exists, is readable, and is saved as UTF-8.";
            return out;
        }
        // A SKILL.md that holds only whitespace is refused.
        if (trim(*content).empty()) {
            out.error = "Skill '" + out.name +
                        "' has an empty SKILL.md file. Add instructions to the file before invoking.";
            return out;
        }
        out.envelope = build_skill_invocation_envelope(*skill, *content, args);
        out.skill = *skill;
        out.content = *content;
    } catch (const fs::filesystem_error& e) {
        out.error = "Could not load skill: " + out.name + ". Filesystem error: " + e.what();
    } catch (const std::exception& e) {
        out.error = "Error loading skill: " + out.name + ". Unexpected error: " + error_kind(e) + ": " + e.what();
    }
    return out;
}

}  // namespace vxdiag::agent
