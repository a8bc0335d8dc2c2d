/*
 * Builds the agent's built-in tools and assembles them into a deep-agent graph. Each file tool is
 * a closure over one backend that turns the backend's result structs into text for the model, with
 * backend error texts starting "Error:" marked as error outputs. LargeResultMiddleware wraps each
 * tool call: while the call runs it publishes, per thread, where a long result would be saved, and
 * afterwards replaces a result longer than kLargeResultChars with its head and a note pointing to
 * the saved copy. create_deep_agent puts together the tool list, one subagent graph per spec
 * sharing a checkpoint store, and the task tool that runs those graphs and forwards their events
 * and interrupts under a "task:" namespace.
 */
#include "handler/agent/tools/builtin_tools.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "common/private_temp.hpp"
#include "handler/agent/backends/terminal_prompt.hpp"
#include "handler/agent/runtime/run_stream.hpp"

namespace vxdiag::agent {

namespace {

// Characters of a grep line shown to the model.
constexpr size_t kGrepLineChars = 2000;
// The head of a large result the model sees.

std::string arg_text(const Value& args, const char* key, const std::string& fallback = {}) {
    // A missing or null argument gives the fallback; any other value, not only a string, is turned
    // into text through value_text.
    if (!args.contains(key) || args[key].is_null()) return fallback;
    return value_text(args[key]);
}

int64_t arg_int(const Value& args, const char* key, int64_t fallback) {
    // Only an integer JSON value is used; a string such as "10" or a fractional number gives the
    // fallback rather than an error.
    if (!args.contains(key) || !args[key].is_number_integer()) return fallback;
    return args[key].get<int64_t>();
}

bool arg_bool(const Value& args, const char* key) {
    // Only a real boolean true counts; the string "true" reads as false.
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

ToolOutput answer(std::string text) {
    // Backends report failures as text starting with "Error:"; such text is marked as an error
    // output, anything else is a normal result.
    if (text.rfind("Error:", 0) == 0) return ToolOutput::error(std::move(text));
    return ToolOutput(std::move(text));
}

size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but
    // counts as one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The longest prefix of `s` with at most `chars` characters.
std::string utf8_prefix(const std::string& s, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // The cut falls on the lead byte of the first character past the limit, so no multi-byte
        // character is split: utf8_prefix("aéb", 2) gives "aé", and a string with at most chars
        // characters comes back whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == chars) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

std::string file_name_of_call(const std::string& id) {
    std::string out;
    // Every byte other than an ASCII letter, digit, '-' or '_' becomes '_', so "call/1.x" gives
    // "call_1_x" and the name holds no '/'; an empty id becomes "call".
    for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "call" : out;
}

Value string_prop(const std::string& description) {
    return Value{{"type", "string"}, {"description", description}};
}

Value schema(Value properties, std::vector<std::string> required) {
    Value req = Value::array();
    for (auto& r : required) req.push_back(r);
    return Value{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

// ---------------------------------------------------------------- file tools

ToolPtr ls_tool(BackendPtr b) {
    return make_tool(
        "ls",
        "Lists the entries of a directory: one path per line, directories ending in \"/\", files with their size "
        "in bytes. Use it to look around before reading or searching.",
        schema(Value{{"path", string_prop("The directory to list (absolute path).")}}, {"path"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            const std::string path = arg_text(args, "path");
            LsResult r = b->ls(path);
            // An error text wins over any entries, and an empty listing gets a placeholder so the
            // model never receives an empty result.
            if (!r.error.empty()) return answer(r.error);
            if (r.entries.empty()) return ToolOutput("(empty directory)");
            std::string out;
            for (const auto& e : r.entries) {
                // Paths go through utf8_replace_invalid so that names with bytes that are not
                // UTF-8 still give valid text.
                out += utf8_replace_invalid(e.path);
                out += e.is_dir ? "/" : fmt::format(" ({} bytes)", e.size);
                out += '\n';
            }
            // Drops the last newline; entries is not empty here, so there is one to drop.
            out.pop_back();
            return ToolOutput(std::move(out));
        });
}

ToolPtr read_file_tool(BackendPtr b) {
    return make_tool(
        "read_file",
        "Reads a text file and shows its lines numbered from 1 (number, tab, line). By default it shows up to "
        "2000 lines from the start; for longer files give `offset` (lines to skip) and `limit` (lines to show) "
        "and read the file in pieces.",
        schema(Value{{"file_path", string_prop("The file to read (absolute path).")},
                     {"offset", {{"type", "integer"}, {"description", "Lines to skip from the start."}, {"default", 0}}},
                     {"limit", {{"type", "integer"}, {"description", "Most lines to show."}, {"default", 2000}}}},
               {"file_path"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            const std::string path = arg_text(args, "file_path");
            const int64_t offset = arg_int(args, "offset", 0);
            const int64_t limit = arg_int(args, "limit", 2000);
            // Checked before the casts to size_t, where a negative value would wrap around to a
            // huge count.
            if (offset < 0) return ToolOutput::error("Error: offset must not be negative");
            if (limit <= 0) return ToolOutput::error("Error: limit must be positive");
            ReadResult r = b->read(path, static_cast<size_t>(offset), static_cast<size_t>(limit));
            if (!r.error.empty()) return answer(r.error);
            // Anything the backend does not report as utf-8 is refused rather than shown as text.
            if (r.encoding != "utf-8")
                return ToolOutput::error("Error: '" + path + "' is a binary file; read_file shows text files only");
            if (r.content.empty() && r.total_lines <= 1) return ToolOutput("(the file is empty)");
            std::string out;
            size_t start = 0;
            // Numbers start at offset + 1 so they match the file's own line numbers: with offset
            // 10 the first line shown begins "    11\t" (width 6, right-aligned).
            int64_t number = offset + 1;
            const std::string text = utf8_replace_invalid(r.content);
            // The <= lets the text after the last newline, or the whole content when it has none,
            // be shown as a line too; each pass takes the text up to the next newline.
            while (start <= text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                if (!out.empty()) out += '\n';
                out += fmt::format("{:6}\t", number++);
                out.append(text, start, end - start);
                start = end + 1;
            }
            return ToolOutput(std::move(out));
        });
}

ToolPtr write_file_tool(BackendPtr b) {
    return make_tool(
        "write_file",
        "Writes a file with the given content, creating it (and its directories) or replacing all of its "
        "content. To change part of an existing file use edit_file instead.",
        schema(Value{{"file_path", string_prop("The file to write (absolute path).")},
                     {"content", string_prop("The whole new content of the file.")}},
               {"file_path", "content"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            // A missing path or content reaches the backend as an empty string.
            WriteResult r = b->write(arg_text(args, "file_path"), arg_text(args, "content"));
            if (!r.error.empty()) return answer(r.error);
            // The path shown is the one the backend reports back in its result.
            return ToolOutput("Wrote " + r.path);
        });
}

ToolPtr edit_file_tool(BackendPtr b) {
    return make_tool(
        "edit_file",
        "Replaces exact text in a file. `old_string` must appear in the file exactly as given (whitespace "
        "included) and only once, unless `replace_all` is true; read the file first to copy the text.",
        schema(Value{{"file_path", string_prop("The file to change (absolute path).")},
                     {"old_string", string_prop("The exact text to replace.")},
                     {"new_string", string_prop("The text to put in its place.")},
                     {"replace_all",
                      {{"type", "boolean"}, {"description", "Replace every occurrence."}, {"default", false}}}},
               {"file_path", "old_string", "new_string"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            const std::string path = arg_text(args, "file_path");
            EditResult r = b->edit(path, arg_text(args, "old_string"), arg_text(args, "new_string"),
                                   arg_bool(args, "replace_all"));
            // Errors about old_string get the file path appended, as in "... ('/tmp/a.txt')", so
            // the model knows which file to read again; other errors pass unchanged.
            if (!r.error.empty()) return answer(r.error.rfind("Error: old_string", 0) == 0
                                                    ? r.error + " ('" + path + "')"
                                                    : r.error);
            // A count of one gives "Replaced 1 occurrence in ...", any other count the plural.
            return ToolOutput(fmt::format("Replaced {} occurrence{} in {}", r.occurrences,
                                          r.occurrences == 1 ? "" : "s", r.path));
        });
}

ToolPtr glob_tool(BackendPtr b) {
    return make_tool(
        "glob",
        "Finds files by name pattern below a directory: \"*\" and \"?\" match within one name, \"**\" any number "
        "of directories (\"**/*.log\" finds log files at any depth). One path per line.",
        schema(Value{{"pattern", string_prop("The pattern, relative to `path`.")},
                     {"path", {{"type", "string"},
                               {"description", "The directory to search; the working directory when empty."},
                               {"default", ""}}}},
               {"pattern"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            const std::string pattern = arg_text(args, "pattern");
            // An empty path argument is passed on as an empty string, which the schema describes
            // as the working directory.
            GlobResult r = b->glob(pattern, arg_text(args, "path"));
            if (!r.error.empty()) return answer(r.error);
            if (r.files.empty()) return ToolOutput("No files match '" + pattern + "'");
            std::string out;
            for (const auto& f : r.files) out += utf8_replace_invalid(f.path) + "\n";
            out.pop_back();
            return ToolOutput(std::move(out));
        });
}

ToolPtr grep_tool(BackendPtr b) {
    return make_tool(
        "grep",
        "Searches files for a literal text (not a regular expression) and shows each matching line as "
        "\"path:line number:line\". Searches below `path` (hidden files included, binary files skipped); `glob` "
        "limits it to file names matching a pattern such as \"*.log\".",
        schema(Value{{"pattern", string_prop("The text to find.")},
                     {"path", {{"type", "string"},
                               {"description", "A directory or file to search; the working directory when empty."},
                               {"default", ""}}},
                     {"glob", {{"type", "string"}, {"description", "Only files whose name matches."}, {"default", ""}}}},
               {"pattern"}),
        [b](const Value& args, ToolContext&) -> ToolOutput {
            const std::string pattern = arg_text(args, "pattern");
            GrepResult r = b->grep(pattern, arg_text(args, "path"), arg_text(args, "glob"));
            if (!r.error.empty()) return answer(r.error);
            if (r.matches.empty()) return ToolOutput("No matches for '" + pattern + "'");
            std::string out;
            for (const auto& m : r.matches) {
                std::string line = utf8_replace_invalid(m.text);
                // A CR left by CRLF line ends is dropped so it does not end up inside the shown
                // line.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A line over kGrepLineChars characters keeps its first 2000 characters plus a
                // note naming the cut, so a single very long line cannot fill the answer.
                if (utf8_chars(line) > kGrepLineChars)
                    line = utf8_prefix(line, kGrepLineChars) + fmt::format(" [line cut at {} characters]", kGrepLineChars);
                // Each match becomes "path:line:text", for example "/var/log/a.log:12:timeout".
                out += utf8_replace_invalid(m.path) + ":" + std::to_string(m.line) + ":" + line + "\n";
            }
            out.pop_back();
            return ToolOutput(std::move(out));
        });
}

ToolPtr execute_tool(BackendPtr b) {
    return make_tool(
        "execute",
        fmt::format("Runs a shell command with bash in the working directory and returns its output (standard "
                    "output and standard error together) and exit code. Commands must not wait for input. "
                    "`timeout` is a limit in seconds (default {}); the command and everything it started are "
                    "ended when it passes. Long output is cut.",
                    kExecuteDefaultTimeout),
        schema(Value{{"command", string_prop("The shell command line.")},
                     {"timeout", {{"type", "integer"},
                                  {"description", "Time limit in seconds."},
                                  {"default", kExecuteDefaultTimeout}}}},
               {"command"}),
        [b](const Value& args, ToolContext& ctx) -> ToolOutput {
            const std::string command = arg_text(args, "command");
            const int64_t timeout = arg_int(args, "timeout", kExecuteDefaultTimeout);
            // Both checks run before the backend is called, so a bad argument never starts a
            // shell.
            if (command.empty()) return ToolOutput::error("Error: command is empty");
            if (timeout <= 0) return ToolOutput::error("Error: timeout must be a positive number of seconds");
            // Passing the stop token lets a stopped run end the command instead of waiting for the
            // timeout.
            ExecuteResponse r = b->execute(command, static_cast<double>(timeout), ctx.stop_token());
            // A stopped run throws even when the command produced output, so the stop is not
            // reported as a normal result.
            if (ctx.stop_requested()) throw RunCancelled();
            std::string out = utf8_replace_invalid(r.output);
            // The cut note goes on its own line only when output precedes it.
            if (r.truncated)
                out += fmt::format("{}[Output cut at {} bytes; the rest was dropped]", out.empty() ? "" : "\n",
                                   LocalShellBackend::kOutputCap);
            // Makes sure the notes and the exit-code line that follow start on a new line.
            if (!out.empty() && out.back() != '\n') out += '\n';
            // The check reads the raw output rather than the repaired text.
            if (asked_for_terminal(r.output)) out += std::string(kAskedForTerminalNote) + "\n";
            // A timeout is an error output that keeps everything printed before it and has no
            // exit-code line.
            if (r.timed_out) {
                out += fmt::format("Error: Command timed out after {} seconds and was ended", timeout);
                return ToolOutput::error(std::move(out));
            }
            // A negative exit code together with output starting "Error:" is returned as an error
            // without an exit-code line.
            if (r.exit_code < 0 && out.rfind("Error:", 0) == 0) return ToolOutput::error(std::move(out));
            // Otherwise, nonzero codes included, the result is a normal output ending like
            // "hi\n[Exit code: 0]"; the model reads a failure from the code.
            out += fmt::format("[Exit code: {}]", r.exit_code);
            return ToolOutput(std::move(out));
        });
}

// ---------------------------------------------------------------- subagents

struct TaskRunner {
    // One graph per subagent type, looked up by the task tool's subagent_type argument.
    std::map<std::string, AgentGraph> graphs;
    // Kept in registration order, which both the tool description and the unknown-type error list
    // follow.
    std::vector<std::pair<std::string, std::string>> listing;  // name, description

    // Joins the names with ", ": types a and b give "a, b".
    std::string type_list() const {
        std::string out;
        for (const auto& [name, _] : listing) out += (out.empty() ? "" : ", ") + name;
        return out;
    }
};

ToolPtr task_tool(std::shared_ptr<TaskRunner> runner) {
    std::string description =
        "Hands a self-contained task to a subagent, which works on it with its own context and the same tools and "
        "answers with one final report. Give it everything it needs in `description`: it sees nothing of this "
        "conversation. Several tasks in one message run in parallel. Subagent types:";
    // The description is fixed when the tool is made, so the runner must already hold every type;
    // create_deep_agent fills it first.
    for (const auto& [name, desc] : runner->listing) description += "\n- " + name + ": " + desc;
    return make_tool(
        "task", description,
        schema(Value{{"description", string_prop("The task, complete and self-contained.")},
                     {"subagent_type", string_prop("The subagent type to use.")}},
               {"description", "subagent_type"}),
        [runner](const Value& args, ToolContext& ctx) -> ToolOutput {
            const std::string type = arg_text(args, "subagent_type");
            auto it = runner->graphs.find(type);
            // An unknown type is answered with the list of known ones so the model can call again.
            if (it == runner->graphs.end())
                return ToolOutput::error("Error: unknown subagent type '" + type +
                                         "'; the types are: " + runner->type_list());
            const AgentGraph& graph = it->second;
            // Namespace and thread come from the tool call id, so resuming this call reaches the
            // same subagent thread: parent thread "t1" and call "c7" give "t1/task:c7", and an
            // empty parent thread gives "thread/task:c7".
            const std::string ns = "task:" + ctx.tool_call_id();
            RunConfig config;
            config.thread_id = (ctx.thread_id().empty() ? std::string("thread") : ctx.thread_id()) + "/" + ns;

            StreamInput input = StreamInput::of_text(arg_text(args, "description"));
            // A non-null saved value means this call is being resumed: the subagent's pending
            // interrupts are answered by id, with null for any id the resume does not cover,
            // instead of starting over from the description.
            if (!ctx.saved().is_null()) {
                Value map = Value::object();
                for (const auto& i : graph.get_state(config.thread_id).interrupts) {
                    const Value* v = ctx.resume_value(i["id"]);
                    map[i["id"].get<std::string>()] = v ? *v : Value();
                }
                input = StreamInput::of_resume(std::move(map));
            }
            RunStream stream = graph.stream(std::move(input), config, ctx.context());
            // Cancels the subagent stream when the parent run is stopped; declared after the
            // stream, it is destroyed first and cannot reach a destroyed stream.
            std::stop_callback on_stop(ctx.stop_token(), [&stream] { stream.cancel(); });
            std::vector<Interrupt> raised;
            while (auto e = stream.next()) {
                // Top-level interrupts of the subagent are collected instead of forwarded, with ns
                // put in front of their namespace so resume values can be routed back to this
                // call.
                if (e->mode == "updates" && e->ns.empty() && e->data.contains("__interrupt__")) {
                    for (const auto& i : e->data["__interrupt__"]) {
                        Interrupt in = Interrupt::from_json(i);
                        in.ns.insert(in.ns.begin(), ns);
                        raised.push_back(std::move(in));
                    }
                    continue;
                }
                // Every other event, including those from deeper namespaces, reaches the parent's
                // stream with ns in front, such as ["task:c7"] for the subagent's own events.
                StreamEvent forwarded = std::move(*e);
                forwarded.ns.insert(forwarded.ns.begin(), ns);
                ctx.runtime().forward_event(forwarded);
            }
            // Checked after the stream ends, so a stop during the run counts as cancellation
            // rather than as a partial answer.
            if (ctx.stop_requested()) throw RunCancelled();
            // Interrupts raised by the subagent pause this tool call, with the subagent's thread
            // id passed along.
            if (!raised.empty()) ctx.pause(std::move(raised), Value{{"thread", config.thread_id}});
            const StateSnapshot snapshot = graph.get_state(config.thread_id);
            const auto& messages = snapshot.values.messages();
            // The answer is the text of the newest AI message in the subagent's saved state, found
            // by reading from the end.
            for (auto m = messages.rbegin(); m != messages.rend(); ++m)
                if ((*m)->type == MessageType::Ai) return ToolOutput((*m)->text());
            return ToolOutput("(the subagent gave no answer)");
        });
}

}  // namespace

// ---------------------------------------------------------------- public

ToolPtr make_write_todos_tool() {
    // Each item needs content and one of the three allowed statuses.
    Value item = Value{{"type", "object"},
                       {"properties",
                        {{"content", string_prop("What to do.")},
                         {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}},
                       {"required", {"content", "status"}}};
    return make_tool(
        "write_todos",
        "Keeps the to-do list of a task with several steps: give the whole list each time, every item with its "
        "status (pending, in_progress, completed). Mark an item in_progress before working on it and completed "
        "as soon as it is done. Not needed for simple requests.",
        schema(Value{{"todos", {{"type", "array"}, {"items", item}, {"description", "The whole list."}}}}, {"todos"}),
        [](const Value& args, ToolContext& ctx) -> ToolOutput {
            Value todos = args.contains("todos") ? args["todos"] : Value::array();
            StateUpdate update;
            update.channels["todos"] = todos;
            std::string text = "Updated the to-do list:";
            // One item per line, for example "- [pending] write tests".
            for (const auto& t : todos) text += "\n- [" + value_text(t["status"]) + "] " + value_text(t["content"]);
            // Returns both a tool message with the summary and the state update, so the list is
            // kept in the graph state and not only shown.
            return ToolOutput(tool_message(text, ctx.tool_call_id(), "write_todos"), std::move(update));
        });
}

std::vector<ToolPtr> make_filesystem_tools(BackendPtr backend) {
    std::vector<ToolPtr> tools = {ls_tool(backend),   read_file_tool(backend), write_file_tool(backend),
                                  edit_file_tool(backend), glob_tool(backend),   grep_tool(backend)};
    // The six file tools are always given; execute only when the backend can run commands.
    if (backend->can_execute()) tools.push_back(execute_tool(backend));
    return tools;
}

namespace {
// The LargeResultFile of the tool call running on this thread, or null; LargeResultMiddleware sets
// it only while next() runs, so a tool can learn where its long result would be saved.
thread_local const LargeResultFile* running_large_result = nullptr;

// The file system path a backend path reaches, or empty.
std::string real_path_of(Backend* backend, const std::string& path) {
    std::string routed = path;
    // A composite backend first routes the path to the backend that owns its prefix, together with
    // the path as that backend sees it.
    if (auto* composite = dynamic_cast<CompositeBackend*>(backend)) {
        auto [b, p] = composite->routed(path);
        backend = b;
        routed = p;
    }
    auto* files = dynamic_cast<FileBackend*>(backend);
    // Only a FileBackend maps to real files; any other backend, or a resolve error, gives an empty
    // string.
    if (!files) return {};
    auto [real, error] = files->resolve(routed);
    return error.empty() ? real : std::string();
}
}  // namespace

std::optional<LargeResultFile> current_large_result_file() {
    // Outside a wrapped call, or when the results path has no real file behind it, there is
    // nothing to report.
    if (!running_large_result) return std::nullopt;
    return *running_large_result;
}

std::string large_result_answer(std::string_view start, size_t chars, const std::string& path,
                                const std::string& error) {
    const std::string text(start);
    // The head: whole lines, within the line and character bounds.
    size_t end = 0, lines = 0;
    // Takes whole lines while fewer than kLargeHeadLines are taken and the text up to each newline
    // stays within kLargeHeadChars characters; end then points just past the last line taken.
    while (lines < kLargeHeadLines) {
        size_t nl = text.find('\n', end);
        if (nl == std::string::npos || utf8_chars(text.substr(0, nl)) > kLargeHeadChars) break;
        end = nl + 1;
        ++lines;
    }
    // When not even the first line fits, or the text has no newline, the head is a character
    // prefix instead, with a newline added so the note still starts on a line of its own.
    std::string head = lines ? text.substr(0, end) : utf8_prefix(text, kLargeHeadChars) + "\n";
    std::string note;
    if (error.empty()) {
        // The offset given is the number of whole lines shown, so reading with it continues right
        // after the head; a prefix cut gives offset 0 and the file is read from the start.
        note = fmt::format(
            "[This result has {} characters; only its start is shown. The whole result is saved in {}: read it "
            "with read_file (file_path \"{}\", offset {}) in pieces, or search it with grep.]",
            chars, path, path, lines);
    } else {
        // When saving failed the note gives the error and no path, since there is no file to read.
        note = fmt::format("[This result has {} characters; only its start is shown. It could not be saved: {}]",
                           chars, error);
    }
    return head + "\n" + note;
}

ToolResult LargeResultMiddleware::wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) {
    // Each call gets its own file under kLargeResultsPrefix, named from its call id.
    const std::string path = kLargeResultsPrefix + file_name_of_call(request.call.id);
    ToolResult r;
    {
        // The inner scope ends file's life and restores the previous pointer before the result is
        // examined, so the pointer never outlives the LargeResultFile it points to.
        LargeResultFile file{path, real_path_of(backend_.get(), path)};
        const LargeResultFile* before = running_large_result;
        // Restore puts the previous value back even when next throws, and brings back an outer
        // call's file after a nested call.
        struct Restore {
            const LargeResultFile* before;
            ~Restore() { running_large_result = before; }
        } restore{before};
        // The pointer is published only when the path has a real file behind it.
        if (!file.real_path.empty()) running_large_result = &file;
        r = next(request);
    }
    // Results without a message or with non-string content, such as content blocks, are returned
    // untouched.
    if (!r.message || !r.message->content.is_string()) return r;
    const std::string& text = r.message->content.get_ref<const std::string&>();
    const size_t chars = utf8_chars(text);
    // Length is counted in characters, not bytes; a result of exactly kLargeResultChars characters
    // stays as it is.
    if (chars <= kLargeResultChars) return r;

    // The full text is written through the backend under the results prefix; a write error does
    // not stop the shortening, it only changes the note.
    WriteResult w = backend_->write(path, text);
    // The message is copied and a new one made, so the original message object is left as it was.
    Message m = *r.message;
    m.content = large_result_answer(text, chars, path, w.error);
    r.message = make_message(std::move(m));
    return r;
}

std::shared_ptr<CompositeBackend> composite_with_result_routes(BackendPtr main, const std::string& history_root) {
    // A temporary directory goes with its backend when nothing was saved in
    // it; saved results stay where their notes told the model they are. An
    // empty one left by a run that was killed goes at the next start.
    auto temporary = [](const char* prefix) {
        std::shared_ptr<PrivateDir> dir;
        try {
            dir = std::make_shared<PrivateDir>(prefix, PrivateDir::Leftover::if_empty);
        } catch (const std::system_error& e) {
            // The error code's strerror text says why the directory could not be made.
            throw AgentRuntimeError(std::string("cannot make a temporary directory ") + prefix + ": " +
                                    std::strerror(e.code().value()));
        }
        // The deleter holds the PrivateDir, so the directory lives as long as the backend, and
        // removes it once the backend is deleted.
        return std::shared_ptr<FileBackend>(new FileBackend(dir->path(), true), [dir](FileBackend* b) {
            delete b;
            dir->remove();
        });
    };
    auto large = temporary("zorvane_large_results_");
    std::string history_dir = history_root;
    std::shared_ptr<FileBackend> history;
    // Without a history root the conversation history also goes to a temporary directory.
    if (history_dir.empty()) {
        history = temporary("zorvane_conversation_history_");
    } else {
        std::error_code ec;
        // create_directories reports no error when the directory already exists; only a real
        // failure throws.
        std::filesystem::create_directories(history_dir, ec);
        if (ec) throw AgentRuntimeError("cannot make the directory " + history_dir + ": " + ec.message());
        ::chmod(history_dir.c_str(), 0700);
        history = std::make_shared<FileBackend>(history_dir, true);
    }
    // Paths under the two prefixes go to their own file backends and all other paths to main.
    return std::make_shared<CompositeBackend>(
        std::move(main), std::vector<std::pair<std::string, BackendPtr>>{{kLargeResultsPrefix, large},
                                                                        {kConversationHistoryPrefix, history}});
}

SubAgentSpec general_purpose_subagent() {
    SubAgentSpec s;
    s.name = kGeneralPurposeName;
    s.description =
        "A general helper for a separate, multi-step piece of work (research across files, a series of commands, "
        "a search with many steps). It has the same tools as you and reports back once at the end.";
    s.system_prompt =
        "You are a helper agent. Another agent handed you one task, described in the message you receive; you "
        "see nothing else of its conversation. Work on the task with your tools until it is done or you cannot "
        "get further, then answer with a concise, complete report of what you found or did: your final message "
        "is the only thing the other agent receives.";
    return s;
}

AgentGraph create_deep_agent(DeepAgentOptions options) {
    // Both are required; everything else has a default below.
    if (!options.backend) throw AgentRuntimeError("the agent needs a file backend");
    if (!options.model) throw AgentRuntimeError("the agent needs a model");
    // One middleware object is shared by the main agent and every subagent.
    auto large = std::make_shared<LargeResultMiddleware>(options.backend);

    std::vector<ToolPtr> tools = options.tools;
    // Caller tools come first, then write_todos and the file tools; the task tool is added only
    // after the subagents are built, so subagents get every tool except task and cannot start
    // subagents of their own.
    tools.push_back(make_write_todos_tool());
    for (auto& t : make_filesystem_tools(options.backend)) tools.push_back(std::move(t));

    std::vector<ChannelSpec> channels = options.channels;
    bool has_todos = false;
    for (const auto& c : channels) has_todos = has_todos || c.name == "todos";
    if (!has_todos) channels.push_back(ChannelSpec{"todos", false});

    std::vector<SubAgentSpec> specs = options.subagents;
    bool has_general = false;
    for (const auto& s : specs) has_general = has_general || s.name == kGeneralPurposeName;
    // The general-purpose subagent goes first in the listing unless a spec already uses its name,
    // in which case the caller's spec is kept.
    if (!has_general) specs.insert(specs.begin(), general_purpose_subagent());

    // All subagent graphs share one checkpoint store, an in-memory one when none was given, so the
    // task tool can read a subagent thread's state after its run.
    auto store = options.checkpointer ? options.checkpointer : std::make_shared<InMemoryCheckpointStore>();
    auto runner = std::make_shared<TaskRunner>();
    for (const auto& spec : specs) {
        AgentOptions sub;
        if (spec.model) {
            // A spec naming a model needs model_factory, and a factory that returns null is an
            // error; a spec without one uses the main model.
            if (!options.model_factory)
                throw AgentRuntimeError("subagent '" + spec.name + "' names the model '" + *spec.model +
                                        "' but no model factory was given");
            sub.model = options.model_factory(*spec.model);
            if (!sub.model)
                throw AgentRuntimeError("subagent '" + spec.name + "': cannot make the model '" + *spec.model + "'");
        } else {
            sub.model = options.model;
        }
        sub.system_prompt = spec.system_prompt;
        sub.tools = tools;
        sub.middleware = spec.middleware;
        // The spec's own middleware come first and the shared large-result middleware is appended
        // after them.
        sub.middleware.push_back(large);
        sub.channels = channels;
        sub.checkpointer = store;
        sub.interrupt_on = options.interrupt_on;
        sub.recursion_limit = options.recursion_limit;
        // A later spec with the same name replaces the earlier graph.
        runner->graphs.insert_or_assign(spec.name, AgentGraph(std::move(sub)));
        runner->listing.emplace_back(spec.name, spec.description);
    }
    // Added only now, once the runner holds every type, because the task description lists them.
    tools.push_back(task_tool(runner));

    AgentOptions o;
    o.model = options.model;
    o.system_prompt = options.system_prompt;
    o.tools = std::move(tools);
    o.middleware = options.middleware;
    o.middleware.push_back(large);
    o.channels = std::move(channels);
    // The main graph gets the caller's checkpointer as given, not the store made above.
    o.checkpointer = options.checkpointer;
    o.interrupt_on = options.interrupt_on;
    o.recursion_limit = options.recursion_limit;
    return AgentGraph(std::move(o));
}

}  // namespace vxdiag::agent
