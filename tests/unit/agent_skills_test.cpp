/*
 * Exercises skill discovery and loading: parsing front matter into metadata, merging skill
 * directories by precedence, finding skill roots from HOME, the work directory and an environment
 * list, refusing skills whose real path leaves those roots, and building the prompt envelope for
 * an invocation. The helpers build SKILL.md text and turn results into name@source strings, so one
 * comparison checks a whole list. The Tree struct points each directory field of SkillDirectories
 * at its own folder in one temporary tree. SkillDiscoveryTest redirects HOME, clears the
 * extra-directories variable and resets the cached home directory around each test, so settings
 * are built afresh.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/cli/skills_commands.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "handler/agent/skills/skill_loader.hpp"
#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace agent_skills_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::AgentLogCapture;
using testing_util::EnvGuard;
using testing_util::TempDir;
namespace fs = std::filesystem;

// Builds a minimal valid SKILL.md: a front matter block with name and description, an empty line,
// then the body; e.g. skill_md("a", "x") gives "---\nname: a\ndescription: x\n---\n\nDo it.\n".
std::string skill_md(const std::string& name, const std::string& description, const std::string& body = "Do it.\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body;
}

// Turns skills into "name@source" strings in list order, so one comparison checks names, sources
// and the order that precedence leaves them in.
std::vector<std::string> names(const std::vector<ExtendedSkillMetadata>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name + "@" + s.source);
    return out;
}

// Returns the first skill with this name, or nullptr; the pointer refers into the vector and is
// valid only while that vector lives unchanged.
const ExtendedSkillMetadata* find(const std::vector<ExtendedSkillMetadata>& skills, const std::string& name) {
    for (const auto& s : skills)
        if (s.name == name) return &s;
    return nullptr;
}

TEST(SkillMetadataParse, FieldsAndRefusals) {
    AgentLogCapture log;
    // The YAML block under metadata becomes an object whose values compare as strings (version 1.0
    // as "1.0"), and allowed-tools is split on whitespace, so the double space yields no empty
    // entry.
    auto s = parse_skill_metadata(
        "---\nname: web-research\ndescription: Finds things\nlicense: MIT\ncompatibility: any\n"
        "metadata:\n  author: me\n  version: 1.0\nallowed-tools: read_file  grep\n---\nbody\n",
        "/x/SKILL.md");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "web-research");
    EXPECT_EQ(s->description, "Finds things");
    EXPECT_EQ(s->license, "MIT");
    EXPECT_EQ(s->compatibility, "any");
    EXPECT_EQ(s->metadata, Value::parse(R"({"author": "me", "version": "1.0"})"));
    EXPECT_EQ(s->allowed_tools, (std::vector<std::string>{"read_file", "grep"}));
    EXPECT_EQ(s->path, "/x/SKILL.md");

    // Each text lacks something the parser requires: a description, a name, a front matter block,
    // valid YAML, or a mapping at the top level. Every one of them yields no metadata.
    for (const char* bad : {"---\nname: a\n---\nbody\n", "---\ndescription: d\n---\n", "no front matter\n",
                            "---\nname: [unclosed\n---\n", "---\n- a list\n---\n"})
        EXPECT_FALSE(parse_skill_metadata(bad, "/bad/SKILL.md")) << bad;
    // Only the skip message for a missing name or description is checked; the log wording of the
    // other refusals is not pinned down here.
    EXPECT_TRUE(log.contains("Skipping /bad/SKILL.md: the front matter needs a 'name' and a 'description'"));
}

// Seven directories under one temporary tree.
struct Tree {
    TempDir root;
    SkillDirectories dirs;
    Tree() {
        dirs.built_in_skills_dir = root.file("built_in");
        dirs.user_skills_dir = root.file("user");
        dirs.user_agent_skills_dir = root.file("user_alias");
        dirs.project_skills_dir = root.file("project");
        dirs.project_agent_skills_dir = root.file("project_alias");
        dirs.user_claude_skills_dir = root.file("claude");
        dirs.project_claude_skills_dir = root.file("project_claude");
    }
    // Writes folder/SKILL.md under one of the directories. The directory must be set, since it is
    // dereferenced, and must lie inside root, because it is turned back into a path relative to
    // root for TempDir::write.
    void put(const std::optional<std::string>& dir, const std::string& folder, const std::string& text) {
        root.write(fs::path(*dir).lexically_relative(root.path()).string() + "/" + folder + "/SKILL.md", text);
    }
};

// A name found again in a higher-priority source replaces that skill's contents but keeps the slot
// where the name was first seen.
TEST(ListSkills, PrecedenceKeepsFirstPosition) {
    Tree t;
    t.put(t.dirs.built_in_skills_dir, "a", skill_md("a", "built-in a"));
    t.put(t.dirs.user_skills_dir, "b", skill_md("b", "user b"));
    t.put(t.dirs.project_skills_dir, "a", skill_md("a", "project a"));
    // Built-in a is found first and takes position 0; the project copy then replaces its
    // description and path but not its place in the list.
    auto skills = list_skills(t.dirs);
    EXPECT_EQ(names(skills), (std::vector<std::string>{"a@project", "b@user"}));
    EXPECT_EQ(skills[0].description, "project a");
    EXPECT_EQ(skills[0].path, t.root.file("project/a/SKILL.md"));

    // Built-in records carry the interface version; the experimental
    // directories are labelled and logged.
    AgentLogCapture log;
    t.put(t.dirs.built_in_skills_dir, "c", skill_md("c", "built-in c"));
    t.put(t.dirs.user_claude_skills_dir, "d", skill_md("d", "claude d"));
    // e has no description, so it is skipped with a log line and is absent from the list below.
    t.put(t.dirs.user_agent_skills_dir, "e", "---\nname: e\n---\nno description\n");
    skills = list_skills(t.dirs);
    // c joins the built-in group after a, which pushes b to third place; d carries the
    // experimental label in its source.
    EXPECT_EQ(names(skills), (std::vector<std::string>{"a@project", "c@built-in", "b@user", "d@claude (experimental)"}));
    // CLI_VERSION is a build-time macro; only built-in records gain this metadata key.
    EXPECT_EQ(find(skills, "c")->metadata["zorvane-cli-version"], std::string(CLI_VERSION));
    EXPECT_FALSE(find(skills, "a")->metadata.contains("zorvane-cli-version"));
    EXPECT_TRUE(log.contains("Discovered 1 skill(s) from experimental Claude path: " + t.root.file("claude")));
    EXPECT_TRUE(log.contains("Skipping " + t.root.file("user_alias/e/SKILL.md")));

    // A SKILL.md that cannot be a skill's is skipped with a warning naming it
    // and why: over 10 MB (never read), a FIFO (never waited on), a
    // directory. The caller that collects them tells the user; without one
    // they are warnings of the log. Absent directories count for nothing.
    std::string big = t.root.write("user/big/SKILL.md", skill_md("big", "too large"));
    // 200 << 20 is 209715200 bytes, past the 10 MB limit named in the warning; the size alone
    // triggers the skip, because the file is never read.
    fs::resize_file(big, 200 << 20);
    const std::string fifo = t.root.file("user/fifo/SKILL.md");
    fs::create_directories(fs::path(fifo).parent_path());
    // The test would hang here if the listing opened the FIFO for reading, since no writer ever
    // connects to it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = t.root.file("user/dir/SKILL.md");
    fs::create_directories(dir);
    // Only the user directory and a missing project directory are set, so b and the three bad
    // entries are the only inputs, and the missing path adds neither skills nor warnings.
    SkillDirectories only_user;
    only_user.user_skills_dir = t.dirs.user_skills_dir;
    only_user.project_skills_dir = t.root.file("missing");
    // The warnings are listed in path order (big, dir, fifo), which differs from the order in
    // which the entries were made.
    const std::vector<std::string> warnings = {
        "Skill skipped: " + big + " (larger than the 10 MB limit: 209715200 bytes)",
        "Skill skipped: " + dir + " (is a directory)",
        "Skill skipped: " + fifo + " (not a regular file)",
    };
    {
        // With a collector passed, skipped entries go into it and the log gets no WARNING lines;
        // the count check proves the two channels do not both report them.
        AgentLogCapture told;
        std::vector<SkippedSkill> skipped;
        EXPECT_EQ(names(list_skills(only_user, &skipped)), (std::vector<std::string>{"b@user"}));
        std::vector<std::string> said;
        for (const auto& k : skipped) said.push_back(k.warning());
        EXPECT_EQ(said, warnings);
        const std::vector<int> levels = told.levels();
        EXPECT_EQ(std::count(levels.begin(), levels.end(), WARNING), 0) << told.text();
    }
    {
        // Without a collector, the same three reasons reach the log as Skipping lines instead.
        AgentLogCapture log;
        EXPECT_EQ(names(list_skills(only_user)), (std::vector<std::string>{"b@user"}));
        EXPECT_TRUE(log.contains("Skipping " + big + ": larger than the 10 MB limit")) << log.text();
        EXPECT_TRUE(log.contains("Skipping " + fifo + ": not a regular file")) << log.text();
        EXPECT_TRUE(log.contains("Skipping " + dir + ": is a directory")) << log.text();
    }
    // A long list tells its first few and how many more.
    std::vector<SkippedSkill> many(7, SkippedSkill{"/s/SKILL.md", "not a regular file"});
    // Seven skipped entries become six lines: the first five warnings, then a summary line for the
    // remaining two (7 - 5 = 2).
    auto lines = skipped_skill_warnings(many);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "2 more skill(s) skipped");
}

// HOME and the work directory in a temporary tree, settings made afresh.
class SkillDiscoveryTest : public ::testing::Test {
protected:
    // HOME points at the temporary tree and the extra-directories variable is unset before any
    // settings are built; reset_user_home_dir_for_tests drops a home directory cached by an
    // earlier test, so the new HOME is read.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("ZORVANE_CLI_EXTRA_SKILLS_DIRS", std::nullopt);
        reset_user_home_dir_for_tests();
    }
    // Drops the home directory cached during this test, so later tests do not see the temporary
    // one.
    void TearDown() override { reset_user_home_dir_for_tests(); }
    // Creates the directory first, since Settings::from_environment takes it as the work
    // directory.
    Settings settings_in(const std::string& dir) {
        fs::create_directories(dir);
        return Settings::from_environment(dir);
    }
    // Declared before home, and members are destroyed in reverse order, so the temporary tree is
    // removed before the saved variables are put back.
    EnvGuard env{{"HOME", "ZORVANE_CLI_EXTRA_SKILLS_DIRS"}};
    TempDir home;
};

TEST_F(SkillDiscoveryTest, RootsInsideAndOutsideAProject) {
    Settings outside = settings_in(home.file("plain"));
    auto d = discover_skills_and_roots("vxdiag", outside);
    // Outside a git repository there are four roots: index 1 is the per-agent user directory,
    // followed by the two shared user directories.
    ASSERT_EQ(d.roots.size(), 4u);
    EXPECT_EQ(d.roots[1], home.file(".vxdiag/agent/skills"));
    EXPECT_EQ(d.roots[2], home.file(".agents/skills"));
    EXPECT_EQ(d.roots[3], home.file(".claude/skills"));

    // The .git folder marks repo as a project, so a work directory in repo/sub resolves its
    // project to repo.
    fs::create_directories(home.file("repo/.git"));
    home.write("repo/.zorvane/skills/p/SKILL.md", skill_md("p", "project p"));
    home.write(".vxdiag/agent/ops/skills/u/SKILL.md", skill_md("u", "user u of agent ops"));
    fs::create_directories(home.file("extra"));
    EnvGuard::set("ZORVANE_CLI_EXTRA_SKILLS_DIRS", home.file("extra"));
    Settings inside = settings_in(home.file("repo/sub"));
    // Inside the project and with one extra directory, there are eight roots. The agent name ops
    // selects the per-agent user directory, the project roots start at index 3, and the extra
    // directory comes last.
    d = discover_skills_and_roots("ops", inside);
    ASSERT_EQ(d.roots.size(), 8u);
    EXPECT_EQ(d.roots[1], home.file(".vxdiag/agent/ops/skills"));
    EXPECT_EQ(d.roots[3], home.file("repo/.zorvane/skills"));
    EXPECT_EQ(d.roots[7], home.file("extra"));
    EXPECT_NE(find(d.skills, "p"), nullptr);
    EXPECT_NE(find(d.skills, "u"), nullptr);
}

TEST_F(SkillDiscoveryTest, SymlinkedSkillIsListedButRefusedUntilItsTargetIsAllowed) {
    home.write("elsewhere/linked/SKILL.md", skill_md("linked", "lives outside"));
    fs::create_directories(home.file(".agents/skills"));
    // The skill folder under .agents/skills is a symlink to a directory outside every root, so
    // listing finds it although its real path lies elsewhere.
    fs::create_directory_symlink(home.file("elsewhere/linked"), home.file(".agents/skills/linked"));
    auto d = discover_skills_and_roots("vxdiag", settings_in(home.file("w")));
    const auto* s = find(d.skills, "linked");
    ASSERT_NE(s, nullptr);
    try {
        // The path is resolved and checked against the roots, which throws SkillPermissionError.
        // Its text names the path and both ways to allow it: the environment variable, and the
        // config key in the default config file.
        load_skill_content(s->path, d.roots);
        FAIL() << "no refusal";
    } catch (const SkillPermissionError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find(s->path), std::string::npos) << text;
        EXPECT_NE(text.find("outside all allowed skill directories"), std::string::npos) << text;
        EXPECT_NE(text.find("ZORVANE_CLI_EXTRA_SKILLS_DIRS"), std::string::npos) << text;
        EXPECT_NE(text.find("extra_allowed_dirs"), std::string::npos) << text;
        EXPECT_NE(text.find(default_config_path()), std::string::npos) << text;
    }
    // prepare_skill_invocation catches that refusal and returns it as an error string, with no
    // envelope.
    auto inv = prepare_skill_invocation("linked", "", [&] { return d; });
    EXPECT_NE(inv.error.find("outside all allowed skill directories"), std::string::npos) << inv.error;
    EXPECT_FALSE(inv.envelope);
    // No roots: no check.
    EXPECT_TRUE(load_skill_content(s->path, {}));

    // Listing the target's parent as an extra directory makes it a root, so the resolved path now
    // lies inside one and the content comes back unchanged.
    EnvGuard::set("ZORVANE_CLI_EXTRA_SKILLS_DIRS", home.file("elsewhere"));
    d = discover_skills_and_roots("vxdiag", settings_in(home.file("w")));
    auto content = load_skill_content(find(d.skills, "linked")->path, d.roots);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, skill_md("linked", "lives outside"));
}

TEST(SkillInvocation, EnvelopeWithAndWithoutRequest) {
    ExtendedSkillMetadata s;
    s.name = "web-research";
    s.description = "Finds things";
    s.source = "user";
    const std::string content = "---\nname: web-research\n---\nbody\n";
    // With no request, the prompt is the fixed preamble followed by the whole SKILL.md between ---
    // lines, and nothing after it.
    auto plain = build_skill_invocation_envelope(s, content, "");
    EXPECT_EQ(plain.prompt,
              "I'm invoking the skill `web-research`. Below are the full instructions from the skill's SKILL.md "
              "file. Follow these instructions to complete the task.\n\n---\n" +
                  content + "\n---");
    // A request is added as a bold User request line, and message_kwargs records name,
    // description, source and args under additional_kwargs.__skill.
    auto asked = build_skill_invocation_envelope(s, content, "find the docs");
    EXPECT_EQ(asked.prompt, plain.prompt + "\n\n**User request:** find the docs");
    EXPECT_EQ(asked.message_kwargs, Value::parse(R"({"additional_kwargs": {"__skill": {
        "name": "web-research", "description": "Finds things", "source": "user", "args": "find the docs"}}})"));
}

TEST(SkillInvocation, Outcomes) {
    TempDir t;
    SkillDiscovery d;
    // The only root is the temporary directory, so every added skill passes the containment check
    // and each outcome depends on the file alone.
    d.roots = {t.path()};
    // Registers a skill in the fake discovery; with no text the SKILL.md is never written, which
    // gives a listed skill whose file is gone.
    auto add = [&](const std::string& folder, const std::string& name, const std::optional<std::string>& text) {
        ExtendedSkillMetadata s;
        s.name = name;
        s.description = "about " + name;
        s.source = "project";
        s.path = t.file(folder + "/SKILL.md");
        if (text) t.write(folder + "/SKILL.md", *text);
        d.skills.push_back(s);
    };
    add("good", "good", skill_md("good", "about good"));
    add("Upper", "Upper", skill_md("Upper", "capital letters"));
    add("blank", "blank", " \n\t\n");
    add("gone", "gone", std::nullopt);
    add("latin", "latin", std::string("---\nname: latin\n---\n\xff\xfe not utf-8\n"));
    add("secret", "secret", encrypt_skill_content(skill_md("secret", "hidden", "Secret steps.\n")));
    // Counts calls to discover, showing when a fresh discovery runs.
    int fresh = 0;
    auto discover = [&] {
        ++fresh;
        return d;
    };

    // The requested name is trimmed and lowercased before lookup, so "  GOOD " finds good while
    // Upper is looked up as upper.
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {"  GOOD ", ""},
        {"Upper", "Skill not found: upper"},  // capital names can never be invoked
        {"missing", "Skill not found: missing"},
        {"gone",
         "Could not read content for skill: gone. Check that the SKILL.md file exists, is readable, and is saved "
         "as UTF-8."},
        {"latin",
         "Could not read content for skill: latin. Check that the SKILL.md file exists, is readable, and is saved "
         "as UTF-8."},
        {"blank", "Skill 'blank' has an empty SKILL.md file. Add instructions to the file before invoking."},
    };
    // Each case expects either an error string or an envelope, never both.
    for (const auto& c : cases) {
        auto inv = prepare_skill_invocation(c.name, "", discover);
        EXPECT_EQ(inv.error, c.error) << c.name;
        EXPECT_EQ(inv.envelope.has_value(), c.error.empty()) << c.name;
    }
    auto empty = prepare_skill_invocation("   ", "", discover);
    // A name of only spaces trims to empty and is flagged through empty_name.
    EXPECT_TRUE(empty.empty_name);

    // An encrypted skill reaches the prompt in plain text.
    auto secret = prepare_skill_invocation("secret", "go", discover);
    // The stored file holds the marker and the token, and loading decrypts it, so the prompt
    // carries the plain steps and not the marker.
    ASSERT_TRUE(secret.envelope);
    EXPECT_NE(secret.envelope->prompt.find("Secret steps."), std::string::npos);
    EXPECT_EQ(secret.envelope->prompt.find("VXDIAG_SKILL_ENCRYPTED"), std::string::npos);

    // A cached discovery that knows the name is used without a fresh one.
    fresh = 0;
    // With d passed as the cached discovery, discover is skipped when d knows the name; a name d
    // lacks falls back to one fresh discovery.
    auto cached = prepare_skill_invocation("good", "", discover, d);
    EXPECT_TRUE(cached.envelope);
    EXPECT_EQ(fresh, 0);
    prepare_skill_invocation("missing", "", discover, d);
    EXPECT_EQ(fresh, 1);

    // A failing discovery is an unexpected error with its kind.
    auto broken = prepare_skill_invocation("good", "", []() -> SkillDiscovery { throw AgentNameError("bad name"); });
    // An exception thrown by discover is caught and reported with its kind; AgentNameError is
    // reported as ValueError in the message.
    EXPECT_EQ(broken.error, "Error loading skill: good. Unexpected error: ValueError: bad name");
}

// Every skill shipped with the program lists and loads: a name that fits the
// naming rules and its directory, a description, and a body.
TEST(ListSkills, ShippedBuiltInSkillsAreValid) {
    // Only the built-in directory is set, and it points at the shipped skills in the source tree,
    // so any broken shipped SKILL.md shows up in skipped.
    SkillDirectories d;
    d.built_in_skills_dir = std::string(VXDIAG_SOURCE_DIR) + "/conf/agent/built_in_skills";
    std::vector<SkippedSkill> skipped;
    auto skills = list_skills(d, &skipped);
    // The streamed message is evaluated only when the check fails, so front() runs only when
    // skipped is non-empty.
    EXPECT_TRUE(skipped.empty()) << skipped.front().warning();
    std::set<std::string> names;
    for (const auto& s : skills) {
        SCOPED_TRACE(s.name);
        names.insert(s.name);
        EXPECT_EQ(s.source, "built-in");
        // Each skill's folder name must equal its name.
        EXPECT_EQ(fs::path(s.path).parent_path().filename().string(), s.name);
        // validate_skill_name returns a reason on failure and nullopt on success, so false here
        // means the name passes.
        EXPECT_FALSE(validate_skill_name(s.name)) << *validate_skill_name(s.name);
        EXPECT_FALSE(s.description.empty());
        // The built-in directory is the only root for the containment check.
        auto content = load_skill_content(s.path, {*d.built_in_skills_dir});
        ASSERT_TRUE(content);
        // The body after the front matter must hold a level-one heading at the start of a line.
        EXPECT_NE(split_skill_frontmatter(*content).body.find("\n# "), std::string::npos);
    }
    // The exact set fails the test if a shipped skill is added or removed without updating this
    // list.
    EXPECT_EQ(names, (std::set<std::string>{"cluster-health-check", "remember", "skill-creator"}));
}

TEST(SkillLoad, DamagedTokenIsReturnedAsStored) {
    TempDir t;
    std::string enc = encrypt_skill_content(skill_md("x", "d"));
    // Flipping the sixth character from the end damages the token, so it no longer decrypts.
    enc[enc.size() - 6] = enc[enc.size() - 6] == 'A' ? 'B' : 'A';
    std::string path = t.write("x/SKILL.md", enc);
    AgentLogCapture log;
    // A token that fails to decrypt is not an error here: the stored text comes back as it is and
    // the failure is logged.
    EXPECT_EQ(load_skill_content(path, {t.path()}), enc);
    EXPECT_TRUE(log.contains("Could not decrypt skill content from " + path + ", returning raw"));
}

}  // namespace agent_skills_test
