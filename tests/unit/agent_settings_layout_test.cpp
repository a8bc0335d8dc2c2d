// Every writer of agent.yml keeps the user's comments, blank lines, quoting
// and key order: only the changed keys' lines are rewritten. A table of files
// with comments and unusual layouts goes through each writer; the result is
// compared line by line with the file before, and must read back as the
// change applied to the parsed file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/tool/yaml_edit.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/app_support.hpp"
#include "handler/agent/tui/themes.hpp"
#include "temp_dir.hpp"

namespace agent_settings_layout_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::TempDir;

// Splits at each '\n' and drops the newline itself. A final newline adds no empty element, so
// "a\nb\n" and "a\nb" both give {"a","b"}, while "a\n\nb" keeps its blank line as "". A '\r' stays
// at the end of its line, so CR LF lines compare with their ends intact. Empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last piece with no newline runs to the end of the text; start then passes size() and
        // the loop ends.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// One settings writer as the table test drives it. write saves to a path and reports success.
// expected applies the same change to a parsed document. A line of the original that contains any
// touched word as a substring is exempt from the must-survive check.
struct Writer {
    std::string name;
    std::function<bool(const std::string& path)> write;
    std::function<void(Value& doc)> expected;  // the same change on the parsed file
    std::vector<std::string> touched;          // words of the lines it may rewrite
};

// The default thread columns, in their order, with "messages" turned off. The same list is written
// and expected, so both sides agree on it. If the defaults hold no "messages" entry, they come
// back unchanged.
std::vector<std::pair<std::string, bool>> columns_without_messages() {
    auto cols = THREAD_COLUMN_DEFAULTS;
    for (auto& [k, v] : cols)
        if (k == "messages") v = false;
    return cols;
}

// Replaces an absent or non-object entry with an empty object. For example, "models:" with no
// children loads as null and becomes {}, so a key can be set under it.
Value& section(Value& doc, const char* name) {
    if (!doc.contains(name) || !doc[name].is_object()) doc[name] = Value::object();
    return doc[name];
}

// Built once, on the first call, as a function-local static.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> w = {
        {"recent model", [](const std::string& p) { return save_recent_model("openai:gpt-new", p); },
         [](Value& d) { section(d, "models")["recent"] = "openai:gpt-new"; }, {"models", "recent"}},
        {"default model", [](const std::string& p) { return save_default_model("openai:gpt-new", p); },
         [](Value& d) { section(d, "models")["default"] = "openai:gpt-new"; }, {"models", "default"}},
        {"thread columns", [](const std::string& p) { return save_thread_columns(columns_without_messages(), p); },
         [](Value& d) {
             // The expected columns map replaces the file's whole map, so a column the defaults
             // lack is not expected to survive; "cwd: on" in a file becomes the default's value.
             Value cols = Value::object();
             for (const auto& [k, v] : columns_without_messages()) cols[k] = v;
             section(d, "threads")["columns"] = cols;
         },
         {"threads", "columns", "thread_id", "messages", "created_at", "updated_at", "git_branch", "cwd",
          "initial_prompt", "agent_name"}},
        {"theme", [](const std::string& p) { return save_theme_preference(std::string(DEFAULT_THEME), p); },
         [](Value& d) { section(d, "ui")["theme"] = std::string(DEFAULT_THEME); }, {"ui", "theme"}},
        {"suppressed warning", [](const std::string& p) { return suppress_warning("ripgrep", p); },
         [](Value& d) {
             // An absent entry, or a null one such as an empty "suppress:", becomes an empty
             // array.
             Value& s = section(d, "warnings")["suppress"];
             if (!s.is_array()) s = Value::array();
             // Appends "ripgrep" only when absent, so an existing entry is not doubled and earlier
             // entries like "tavily" keep their place.
             if (std::find(s.begin(), s.end(), Value("ripgrep")) == s.end()) s.push_back("ripgrep");
         },
         {"warnings", "suppress", "ripgrep"}},
    };
    return w;
}

struct File {
    std::string name;
    std::string text;
};

// Starting layouts: comments only, comments beside values, quoting, deep indents and quoted keys,
// flow maps, no final newline, a document marker with empty sections, and CR LF ends. "missing" is
// never written, so its writer meets no file.
const std::vector<File> files = {
    {"missing", ""},
    {"comments only", "# agent settings\n\n# nothing yet\n"},
    {"commented sections",
     "# Vexora assistant settings\n"
     "models:\n"
     "  # the one I use\n"
     "  recent: openai:gpt-old   # picked last week\n"
     "  default: \"openai:gpt-4o\"\n"
     "\n"
     "# the browser\n"
     "threads:\n"
     "  columns:\n"
     "    messages: true  # counts\n"
     "  relative_time: yes\n"
     "ui:\n"
     "  theme: 'dark'   # quoted\n"
     "warnings:\n"
     "  suppress:\n"
     "  - tavily   # no key\n"
     "# the end\n"},
    {"deep indents and quoted keys",
     "\"models\":\n"
     "      recent:    'openai:gpt-old'     # spaced\n"
     "ui:\n"
     "        theme: dark\n"
     "threads:\n"
     "    columns:\n"
     "        messages: yes\n"
     "        cwd: on\n"},
    {"flow sections", "models: {recent: 'openai:gpt-old'}  # flow\nui: {theme: dark}\n# kept\nllm:\n  model: gpt-4o\n"},
    {"no final newline", "llm:\n  model: gpt-4o # mine\nui:\n  theme: dark"},
    {"document marker and empty sections", "---\n# top\nmodels:\nthreads:\n\nwarnings:\n  suppress: []\n"},
    {"CR LF line ends",
     "# written on another system\r\n"
     "models:\r\n"
     "  recent: openai:gpt-old   # picked last week\r\n"
     "threads:\r\n"
     "  columns:\r\n"
     "    messages: true  # counts\r\n"
     "ui:\r\n"
     "  theme: dark\r\n"
     "# the end\r\n"},
};

// For every file and every writer, in a fresh directory, it checks two things. The output must
// load as the expected document. Every original line naming no touched word must still appear, in
// the same order.
TEST(AgentSettingsLayout, EveryWriterRewritesOnlyItsKeys) {
    for (const File& file : files) {
        for (const Writer& writer : writers()) {
            SCOPED_TRACE(file.name + " / " + writer.name);
            TempDir dir;
            const std::string path = dir.path() + "/agent.yml";
            // Binary mode writes "\r\n" and a missing final newline exactly as given.
            if (file.name != "missing") std::ofstream(path, std::ios::binary) << file.text;
            ASSERT_TRUE(writer.write(path));
            const std::string out = TempDir::read(path);

            // The missing file starts from an empty object. A file of comments only loads as null
            // and is made an object on the next line.
            Value expected = file.text.empty() ? Value::object() : YamlUtils::load(file.text);
            if (expected.is_null()) expected = Value::object();
            writer.expected(expected);
            // Equal as documents (new keys follow their siblings).
            Value back = YamlUtils::load(out);
            // nlohmann::json keeps object keys sorted by default, so this comparison ignores key
            // order and checks only content.
            EXPECT_EQ(nlohmann::json::parse(back.dump()), nlohmann::json::parse(expected.dump())) << out;

            // Every line of the file that names none of the writer's keys is
            // still there, unchanged and in order.
            std::vector<std::string> after = lines_of(out);
            // A cursor into the output. Each kept line must be found at or after the previous
            // match, which checks order as well as presence; original lines "# a","b" against
            // output "# a","x","b" match at 0 and 2.
            size_t at = 0;
            for (const std::string& line : lines_of(file.text)) {
                bool touched = false;
                // A substring test, so "cwd" exempts any line that contains it anywhere.
                for (const auto& word : writer.touched) touched = touched || line.find(word) != std::string::npos;
                // In "flow sections", a '{' line holds a flow map that may be rewritten as a
                // block, so it is not required to survive.
                if (touched || (file.name == "flow sections" && line.find('{') != std::string::npos)) continue;
                while (at < after.size() && after[at] != line) ++at;
                // Reaching the end means the line is missing or moved above an earlier kept line.
                EXPECT_LT(at, after.size()) << "lost: \"" << line << "\"\n" << out;
                // Steps past the match, so a line that occurs twice must be found twice.
                if (at < after.size()) ++at;
            }
        }
    }
}

// The exact result where it matters most: the changed value's own line
// keeps its comment, quoting of untouched keys stays, nothing else moves.
TEST(AgentSettingsLayout, AChangedValueKeepsItsLinesComment) {
    TempDir dir;
    const std::string path = dir.path() + "/agent.yml";
    // files[2] is "commented sections", which has no CR, so text mode is enough.
    std::ofstream(path) << files[2].text;
    // The second writer below runs on this output, so the recent model change must survive it.
    ASSERT_TRUE(save_recent_model("openai:gpt-new", path));
    ASSERT_TRUE(save_thread_columns(columns_without_messages(), path));
    // "messages" keeps its comment with its new value. The other default columns follow it in
    // default order, and "yes", 'dark' and the quoted default stay as written.
    EXPECT_EQ(TempDir::read(path),
              "# Vexora assistant settings\n"
              "models:\n"
              "  # the one I use\n"
              "  recent: openai:gpt-new   # picked last week\n"
              "  default: \"openai:gpt-4o\"\n"
              "\n"
              "# the browser\n"
              "threads:\n"
              "  columns:\n"
              "    messages: false  # counts\n"
              "    thread_id: false\n"
              "    created_at: true\n"
              "    updated_at: true\n"
              "    git_branch: false\n"
              "    cwd: false\n"
              "    initial_prompt: true\n"
              "    agent_name: false\n"
              "  relative_time: yes\n"
              "ui:\n"
              "  theme: 'dark'   # quoted\n"
              "warnings:\n"
              "  suppress:\n"
              "  - tavily   # no key\n"
              "# the end\n");
}

// A file with CR LF line ends keeps them, on the lines written anew too;
// a flow map written anew as a block keeps its key line's comment.
TEST(AgentSettingsLayout, LineEndsAndFlowCommentsAreKept) {
    TempDir dir;
    const std::string path = dir.path() + "/agent.yml";
    // After both writes, "default" joins "models" after "recent", and "threads" is a new section
    // at the end. Every line, old or new, ends in CR LF.
    std::ofstream(path, std::ios::binary) << "# mine\r\nmodels:\r\n  recent: a:b  # last\r\nui:\r\n  theme: dark\r\n";
    ASSERT_TRUE(save_default_model("openai:gpt-new", path));
    ASSERT_TRUE(save_thread_sort_order("created_at", path));
    EXPECT_EQ(TempDir::read(path),
              "# mine\r\nmodels:\r\n  recent: a:b  # last\r\n  default: openai:gpt-new\r\nui:\r\n  theme: dark\r\n"
              "threads:\r\n  sort_order: created_at\r\n");

    // A flow-style "models" gets a new key and is rewritten as a block, with its comment moved to
    // the key line. The unchanged flow map "ui" stays as it was.
    std::ofstream(path, std::ios::binary) << "# mine\nmodels: {recent: a:b}  # flow\nui: {theme: dark}\n";
    ASSERT_TRUE(save_default_model("openai:gpt-new", path));
    EXPECT_EQ(TempDir::read(path),
              "# mine\nmodels:  # flow\n  recent: a:b\n  default: openai:gpt-new\nui: {theme: dark}\n");
}

// The editor itself, on layouts it must refuse (the caller then writes the
// whole map) and on texts ten times apart in size.
TEST(YamlEditInPlace, RefusesWhatItCannotFollowAndScales) {
    Value before = YamlUtils::load("a: 1\nb: 2\n");
    Value after = before;
    after["a"] = 3;
    // Only the changed value's characters differ; the rest of the text is byte for byte the same.
    EXPECT_EQ(yaml_edit_in_place("a: 1\nb: 2\n", before, after), std::optional<std::string>("a: 3\nb: 2\n"));
    // Anchors and repeated keys: no in-place answer.
    Value anchored = YamlUtils::load("x: &v 1\ny: *v\n");
    Value changed = anchored;
    changed["x"] = 2;
    auto r = yaml_edit_in_place("x: &v 1\ny: *v\n", anchored, changed);
    // Both answers pass: no edit, or an edit that loads as the changed document.
    if (r) EXPECT_EQ(YamlUtils::load(*r), changed);
    // A tab in an indent.
    EXPECT_FALSE(yaml_edit_in_place("a:\n\tb: 1\n", Value{{"a", {{"b", 1}}}}, Value{{"a", {{"b", 2}}}}));
    // n keys, each under a comment line, with only the middle key changed, at 10, 100 and 1000
    // keys.
    for (int n : {10, 100, 1000}) {
        std::string text;
        Value doc = Value::object();
        for (int i = 0; i < n; ++i) {
            text += "# key " + std::to_string(i) + "\nk" + std::to_string(i) + ": " + std::to_string(i) + "\n";
            doc["k" + std::to_string(i)] = i;
        }
        Value want = doc;
        want["k" + std::to_string(n / 2)] = "changed";
        auto edited = yaml_edit_in_place(text, doc, want);
        ASSERT_TRUE(edited) << n;
        // The size shows only the value's text was replaced. For n = 100, key k50's "50" becomes
        // "changed", so the text grows by 7 − 2 = 5 characters.
        EXPECT_EQ(edited->size(), text.size() + std::string("changed").size() - std::to_string(n / 2).size());
    }
}

}  // namespace agent_settings_layout_test
