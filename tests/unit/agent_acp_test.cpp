// The pieces of `zorvane --acp` that need no model: JSON-RPC messages and
// their line framing, the prompt's content blocks as model input (referenced
// files, images), the editor's MCP servers as a configuration, and the kinds
// and titles of tool calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tool/json_nesting.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/agent/cli/acp_server.hpp"
#include "handler/agent/cli/json_rpc.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"

namespace agent_acp_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using namespace std::literals;
using testing_util::TempDir;
namespace rpc = vxdiag::agent::jsonrpc;
using Kind = rpc::Message::Kind;

// Tests the parts of the editor-facing ACP server, first each alone and then the whole server. The
// alone parts are JSON-RPC message parsing, encoding and line framing over pipes, turning prompt
// blocks into model input, turning the editor's MCP server list into a configuration, and naming
// tool calls. The `Harness` runs an `AcpServer` on its own thread over two pipes. Tests write
// request lines into one pipe and read answers from the other with a `LineReader`, and the harness
// answers each permission request met on the way with a fixed option. A scripted model that calls
// a tool on every reply checks how a turn ends at its limits.
TEST(AcpJsonRpc, MessagesAreReadOrRefusedWithTheRightCode) {
    // One row per input line: its expected kind, its error code (checked only for Invalid) and the
    // id the parser reports. The id stays null when the line did not parse or the id is an object,
    // so only a usable id is kept.
    struct Case {
        std::string line;
        Kind kind;
        int code;  // for Invalid
        Value id;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})", Kind::Request, 0, 1},
        {R"({"jsonrpc": "2.0", "id": "a", "method": "x"})", Kind::Request, 0, "a"},
        {R"({"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": "s"}})", Kind::Notification, 0, nullptr},
        {R"({"jsonrpc": "2.0", "id": 3, "result": {"outcome": {}}})", Kind::Response, 0, 3},
        {R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -1, "message": "no"}})", Kind::Response, 0, 4},
        {"not json", Kind::Invalid, rpc::PARSE_ERROR, nullptr},
        {"{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"\xff\"}", Kind::Invalid, rpc::PARSE_ERROR, nullptr},
        {R"([{"jsonrpc": "2.0", "id": 1, "method": "x"}])", Kind::Invalid, rpc::INVALID_REQUEST, nullptr},
        {"42", Kind::Invalid, rpc::INVALID_REQUEST, nullptr},
        {R"({"id": 5, "method": "x"})", Kind::Invalid, rpc::INVALID_REQUEST, 5},
        {R"({"jsonrpc": "2.0", "id": 6, "method": 7})", Kind::Invalid, rpc::INVALID_REQUEST, 6},
        {R"({"jsonrpc": "2.0", "id": {"a": 1}, "method": "x"})", Kind::Invalid, rpc::INVALID_REQUEST, nullptr},
        {R"({"jsonrpc": "2.0", "id": 8, "method": "x", "params": "text"})", Kind::Invalid, rpc::INVALID_REQUEST, 8},
        {R"({"jsonrpc": "2.0", "id": 9})", Kind::Invalid, rpc::INVALID_REQUEST, 9},
    };
    // Kind and id are compared for every row. Refused lines must also carry their code and a
    // non-empty message, which is what a refusal sent back to the editor is built from.
    for (const auto& c : cases) {
        rpc::Message m = rpc::parse_message(c.line);
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_EQ(m.id, c.id) << c.line;
        if (c.kind == Kind::Invalid) {
            EXPECT_EQ(m.error_code, c.code) << c.line;
            EXPECT_FALSE(m.error_message.empty()) << c.line;
        }
    }
    // Nesting: refused before it is parsed, up to a line of millions of
    // brackets (sizes ten times apart); the deepest allowed still reads.
    auto nested = [](size_t depth, bool closed) {
        // `depth` opening brackets after "params". With `closed` false the line stays unbalanced,
        // yet the loop below still expects INVALID_REQUEST and not PARSE_ERROR, so the depth check
        // must run before any parse. For example, 800000 unclosed brackets gives INVALID_REQUEST.
        std::string line = R"({"jsonrpc": "2.0", "id": 1, "method": "x", "params": )";
        line += std::string(depth, '[');
        if (closed) line += std::string(depth, ']') + "}";
        return line;
    };
    // The outer object plus one bracket fewer than the limit comes to exactly the allowed depth,
    // and that line is still read as a request.
    EXPECT_EQ(rpc::parse_message(nested(vxdiag::MAX_OUTSIDE_JSON_DEPTH - 1, true)).kind, Kind::Request);
    // Brackets inside a text are no nesting, escaped quotes included.
    const std::string text_of_brackets = "\\\"" + std::string(100000, '[') + "\\\\";
    EXPECT_EQ(rpc::parse_message(R"({"jsonrpc": "2.0", "id": 1, "method": "x", "params": [")" + text_of_brackets + R"("]})")
                  .kind,
              Kind::Request);
    // From one level past the limit (the object adds one) up to eight million brackets, each both
    // closed and unclosed. Each must be refused with the same message.
    for (size_t depth : {size_t{vxdiag::MAX_OUTSIDE_JSON_DEPTH}, size_t{80000}, size_t{800000}, size_t{8000000}}) {
        for (bool closed : {true, false}) {
            rpc::Message m = rpc::parse_message(nested(depth, closed));
            EXPECT_EQ(m.kind, Kind::Invalid) << depth;
            EXPECT_EQ(m.error_code, rpc::INVALID_REQUEST) << depth;
            EXPECT_NE(m.error_message.find("deeper than 256 levels"), std::string::npos) << m.error_message;
        }
    }
    // A response carrying "error" keeps that object and leaves `result` null, so callers can tell
    // the two kinds of response apart.
    rpc::Message error = rpc::parse_message(R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -1, "message": "no"}})");
    EXPECT_EQ(error.error["message"], "no");
    EXPECT_TRUE(error.result.is_null());
}

// Whatever the texts hold, a message is one line of valid UTF-8.
TEST(AcpJsonRpc, EncodedMessagesAreOneLine) {
    // Newline, carriage return, U+2028, an ANSI escape and two bytes that are not valid UTF-8.
    // Each encoder must escape or replace them all so that the line still parses back as JSON.
    std::string text = "two\nlines\r\u2028 and \x1b[31m red \xff\xfe";
    for (const std::string& line :
         {rpc::encode_notification("session/update", Value{{"text", text}}), rpc::encode_result(1, Value{{"t", text}}),
          rpc::encode_error(nullptr, rpc::INTERNAL_ERROR, text), rpc::encode_request(2, "m", Value{{"t", text}})}) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_NO_THROW(Value::parse(line)) << line;
    }
    // The exact text fixes the key order (jsonrpc, id, error) and the ", " and ": " separators.
    EXPECT_EQ(rpc::encode_error(7, -32601, "Method not found: x"),
              R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found: x"}})");
}

// Owns both ends of one pipe; -1 marks an end that is closed or never opened, so the destructor
// closes only open ends.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    // Loops over partial writes and stops silently once `write` returns zero or an error.
    void write_all(const std::string& s) const {
        for (size_t off = 0; off < s.size();) {
            ssize_t n = ::write(w, s.data() + off, s.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Closing the write end is what gives the reader its end of input. Setting -1 keeps the
    // destructor from closing the descriptor a second time.
    void close_write() {
        close(w);
        w = -1;
    }
};

// Reads statuses (and the lines) until the end of input.
std::vector<std::string> read_all(rpc::LineReader& reader) {
    std::vector<std::string> out;
    std::string line;
    for (;;) {
        // Each wait lasts up to one second. Any status other than the three handled adds nothing
        // to `out` and the loop waits again.
        auto s = reader.next(line, std::chrono::milliseconds(1000));
        if (s == rpc::LineReader::Status::End) return out;
        if (s == rpc::LineReader::Status::Line) out.push_back("line:" + line);
        if (s == rpc::LineReader::Status::TooLong) out.push_back("too long");
    }
}

TEST(AcpJsonRpc, LinesAreFramedAndOverlongOnesSkipped) {
    Pipe p;
    // With a 16-byte limit, "exactly-sixteen!" (16 characters) still passes, so the limit counts
    // the line without its line break. "first\r\n" comes back as "first", so a carriage return
    // before the newline is dropped. The 200000-byte line is reported once as "too long" and
    // skipped up to its newline, and reading goes on with "after". The last line, which has no
    // newline, is still given out at end of input.
    rpc::LineReader reader(p.r, 16);
    // The writer runs beside the reader: the long line is larger than a pipe holds.
    std::thread writer([&] {
        p.write_all("first\r\n");
        p.write_all("exactly-sixteen!\n");
        p.write_all(std::string(200000, 'x') + "\n");
        p.write_all("after\nlast without end");
        p.close_write();
    });
    auto got = read_all(reader);
    writer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"line:first", "line:exactly-sixteen!", "too long", "line:after",
                                             "line:last without end"}));
}

TEST(AcpJsonRpc, AWriterStopsWhenTheReaderIsGone) {
    // Ignored so that a write to a pipe with no reader fails with an error and does not end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    rpc::LineWriter writer(p.w);
    ASSERT_TRUE(writer.write_line("{}"));
    char buf[8];
    // Three bytes, "{}" and one newline, so the writer adds exactly one line break.
    ASSERT_EQ(read(p.r, buf, sizeof buf), 3);
    close(p.r);
    p.r = -1;
    // Once the read end is gone the write fails and the writer marks itself closed, and every
    // later write also fails.
    EXPECT_FALSE(writer.write_line("{}"));
    EXPECT_TRUE(writer.closed());
    EXPECT_FALSE(writer.write_line("{}"));
}

Value text_block(const std::string& t) { return Value{{"type", "text"}, {"text", t}}; }
// With no name given the block has no "name" key, and the section heading then comes from the
// file's own name ("edge.txt", "a b.txt").
Value link_block(const std::string& uri, const std::string& name = "") {
    Value b{{"type", "resource_link"}, {"uri", uri}};
    if (!name.empty()) b["name"] = name;
    return b;
}

TEST(AcpPrompt, LinkedFilesFollowTheTextAsReferencedFiles) {
    TempDir dir;
    std::string small = dir.write("notes.txt", "hello\n");
    // 262144 bytes is still embedded whole; the next file is one byte larger and is only described
    // by its size.
    std::string edge = dir.write("edge.txt", std::string(262144, 'a'));
    std::string big = dir.write("big.txt", std::string(262145, 'b'));
    std::string spaced = dir.write("my dir/a b.txt", "spaced");
    std::string error;
    auto content = acp_prompt_content(
        Value::array({text_block("look at "), link_block("file://" + small, "notes.txt"), text_block(" and "),
                      link_block("file://localhost" + dir.path() + "/my%20dir/a%20b.txt"), link_block("file://" + edge),
                      link_block("file://" + big), link_block("file://" + dir.file("missing.txt")),
                      link_block("https://example.invalid/doc", "doc")}),
        true, &error);
    // With no image among the blocks the content is one string.
    ASSERT_TRUE(content) << error;
    ASSERT_TRUE(content->is_string());
    const std::string text = content->get<std::string>();
    // Each link is replaced inline by "@" and its local path. "localhost" and the %20 escapes are
    // removed from the path, and adjacent links are joined with no space.
    EXPECT_EQ(text.rfind("look at @" + small + " and @" + spaced + "@" + edge, 0), 0u) << text.substr(0, 300);
    // A section holds the heading, the "Path" line and the contents in a fence. "hello\n" and the
    // newline added before the closing fence leave a blank line, while "spaced", which has no
    // final newline, gets exactly one.
    EXPECT_NE(text.find("\n\n## Referenced Files\n\n### notes.txt\nPath: `" + small + "`\n```\nhello\n\n```"),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_NE(text.find("\n### a b.txt\nPath: `" + spaced + "`\n```\nspaced\n```"), std::string::npos);
    EXPECT_NE(text.find("\n### edge.txt\nPath: `" + edge + "`\n```\n" + std::string(262144, 'a')), std::string::npos);
    EXPECT_NE(text.find("\n### big.txt\nPath: `" + big + "`\nSize: 256KB (too large to embed, use read_file tool to view)"),
              std::string::npos);
    // A missing file gives an error line in its section, and the prompt as a whole is still
    // accepted.
    EXPECT_NE(text.find("\n### missing.txt\n[Error reading file: "), std::string::npos);
    // A link that is no local file is listed with its URI but not fetched.
    EXPECT_NE(text.find("\n### doc\nURI: `https://example.invalid/doc` (not a local file; not read)"), std::string::npos);
}

TEST(AcpPrompt, EmbeddedResourcesAndImages) {
    // The start of a PNG file; the `s` suffix keeps the embedded NUL bytes, which a plain C string
    // would cut off.
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;
    std::string error;
    auto content = acp_prompt_content(
        Value::array({text_block("what is in these?"),
                      Value{{"type", "resource"},
                            {"resource", {{"uri", "file:///src/main.cpp"}, {"text", "int main() {}"}, {"mimeType", "text/x-c"}}}},
                      Value{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64_encode(png)}}}),
        true, &error);
    ASSERT_TRUE(content) << error;
    // An image turns the content into a list. The first part is text holding the prompt and the
    // embedded resource as a section, and the second an image_url part carrying the same data as a
    // data URL.
    ASSERT_TRUE(content->is_array());
    ASSERT_EQ(content->size(), 2u);
    EXPECT_EQ((*content)[0]["type"], "text");
    EXPECT_NE((*content)[0]["text"].get<std::string>().find("### main.cpp\nPath: `/src/main.cpp`\n```\nint main() {}\n```"),
              std::string::npos);
    EXPECT_EQ((*content)[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(png));

    // What is refused, with the block named.
    struct Case {
        Value blocks;
        bool images;
        std::string error;
    } cases[] = {
        {Value::array({Value{{"type", "image"}, {"data", base64_encode(png)}}}), false, "prompt block 1: the model takes no images"},
        {Value::array({Value{{"type", "image"}, {"data", "***"}}}), true, "prompt block 1: the image data is not Base64"},
        {Value::array({text_block("x"), Value{{"type", "image"}, {"data", base64_encode("plain text")}}}), true,
         "prompt block 2: the data is no image"},
        {Value::array({Value{{"type", "audio"}, {"data", "AAAA"}}}), true, "prompt block 1: content of type 'audio'"},
        {Value::array({text_block("  \n")}), true, "the prompt is empty"},
        {Value::array(), true, "the prompt is empty"},
        {Value{{"type", "text"}}, true, "\"prompt\" must be a list"},
        {Value::array({Value{{"type", "resource"}, {"resource", {{"uri", "file:///x"}}}}}), true,
         "prompt block 1: the resource needs"},
    };
    // `rfind(prefix, 0) == 0` is a starts-with test, so each row gives only the start of its
    // message. Blocks are numbered from 1, and blank text counts as an empty prompt.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(acp_prompt_content(c.blocks, c.images, &why)) << c.blocks.dump();
        EXPECT_EQ(why.rfind(c.error, 0), 0u) << why;
    }
}

TEST(AcpMcpServers, EditorEntriesBecomeAConfiguration) {
    std::string error;
    auto config = acp_mcp_servers_config(
        Value::array({Value{{"name", "local"},
                            {"command", "/bin/srv"},
                            {"args", {"--fast"}},
                            {"env", {{{"name", "TOKEN"}, {"value", "t"}}}}},
                      Value{{"type", "http"},
                            {"name", "remote"},
                            {"url", "http://127.0.0.1:1/mcp"},
                            {"headers", {{{"name", "Authorization"}, {"value", "Bearer x"}}}}}}),
        &error);
    ASSERT_TRUE(config) << error;
    // The editor's lists of name/value pairs become objects keyed by name, and each server's
    // "name" becomes its key in "mcpServers". Only the http server keeps a "type".
    EXPECT_EQ(*config, (Value{{"mcpServers",
                               {{"local", {{"command", "/bin/srv"}, {"args", {"--fast"}}, {"env", {{"TOKEN", "t"}}}}},
                                {"remote",
                                 {{"type", "http"},
                                  {"url", "http://127.0.0.1:1/mcp"},
                                  {"headers", {{"Authorization", "Bearer x"}}}}}}}}));
    // A null list gives an empty "mcpServers" object, not a refusal.
    EXPECT_EQ(*acp_mcp_servers_config(nullptr, &error), (Value{{"mcpServers", Value::object()}}));

    struct Case {
        Value servers;
        std::string error;
    } cases[] = {
        {Value::object(), "\"mcpServers\" must be a list"},
        {Value::array({Value{{"command", "x"}}}), "MCP server 1 needs a text \"name\""},
        {Value::array({Value{{"name", "a"}}}), "MCP server 1 ('a') needs a text \"command\""},
        {Value::array({Value{{"name", "a"}, {"command", "x"}, {"args", {1}}}}), "MCP server 1 ('a'): \"args\" must hold texts"},
        {Value::array({Value{{"name", "a"}, {"command", "x"}, {"env", {{{"name", "A"}}}}}}), "each item of MCP server 1"},
        // An environment name holding "=" would set another variable; an empty one none.
        {Value::array({Value{{"name", "a"}, {"command", "x"}, {"env", {{{"name", "LD_PRELOAD=/tmp/x.so"}, {"value", "v"}}}}}}),
         "MCP server 1 ('a') env item 1: \"name\" \"LD_PRELOAD=/tmp/x.so\" is no environment variable name"},
        {Value::array({Value{{"name", "a"}, {"command", "x"},
                             {"env", {{{"name", "OK"}, {"value", "v"}}, {{"name", "="}, {"value", "v"}}}}}}),
         "MCP server 1 ('a') env item 2: \"name\" \"=\" is no environment variable name"},
        {Value::array({Value{{"name", "a"}, {"command", "x"}, {"env", {{{"name", ""}, {"value", "v"}}}}}}),
         "MCP server 1 ('a') env item 1: \"name\" \"\" is no environment variable name"},
        {Value::array({Value{{"name", "a"}, {"type", "sse"}}}), "MCP server 1 ('a') needs a text \"url\""},
        {Value::array({Value{{"name", "a"}, {"type", "websocket"}, {"url", "ws://x"}}}), "MCP server 1 ('a'): transport"},
    };
    // Only the first refusal is reported, and it names the server by position and, once known, by
    // name.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(acp_mcp_servers_config(c.servers, &why)) << c.servers.dump();
        EXPECT_EQ(why.rfind(c.error, 0), 0u) << why;
    }

    // Every text that becomes a program, its arguments, its environment or an
    // address is refused whole when it holds a NUL byte (the system would act
    // on the part before it), wherever the byte stands.
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<std::string, std::function<Value(const std::string&)>>> places = {
        {"server name", [](const std::string& t) { return Value{{"name", t}, {"command", "x"}}; }},
        {"command", [](const std::string& t) { return Value{{"name", "s"}, {"command", t}}; }},
        {"args", [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"args", {"ok", t}}}; }},
        {"env name", [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"env", {{{"name", t}, {"value", "v"}}}}}; }},
        {"env value", [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"env", {{{"name", "N"}, {"value", t}}}}}; }},
        {"url", [](const std::string& t) { return Value{{"name", "s"}, {"type", "http"}, {"url", "http://127.0.0.1/" + t}}; }},
        {"header", [](const std::string& t) {
             return Value{{"name", "s"}, {"type", "sse"}, {"url", "http://127.0.0.1/"}, {"headers", {{{"name", "H"}, {"value", t}}}}};
         }},
    };
    for (const auto& [place, make] : places) {
        // The NUL stands in the middle, alone and at the end.
        for (const std::string& text : {nul, std::string(1, '\0'), std::string("tail\0", 5)}) {
            std::string why;
            EXPECT_FALSE(acp_mcp_servers_config(Value::array({make(text)}), &why)) << place;
            EXPECT_NE(why.find("must not hold a NUL character"), std::string::npos) << place << ": " << why;
        }
        std::string why;
        // The same entry with "plain" is accepted, so each refusal above comes from the NUL byte
        // and not from the shape of the entry.
        EXPECT_TRUE(acp_mcp_servers_config(Value::array({make("plain")}), &why)) << place << ": " << why;
    }

    // Names (of the server, its program, its address, its environment and
    // headers) hold no control character; a header's value no line break;
    // an environment's value and an argument may span lines.
    struct Place {
        std::string what;
        std::function<Value(const std::string&)> make;
        std::string named;       // the field the refusal names
        bool lines_allowed;      // "a\nb" is accepted
        bool controls_allowed;   // an escape character is accepted
    };
    const std::vector<Place> fields = {
        {"server name", [](const std::string& t) { return Value{{"name", "s" + t}, {"command", "x"}}; },
         "MCP server 1: \"name\"", false, false},
        {"command", [](const std::string& t) { return Value{{"name", "s"}, {"command", "/bin/x" + t}}; },
         "MCP server 1 ('s'): \"command\"", false, false},
        {"env name",
         [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"env", {{{"name", "N" + t}, {"value", "v"}}}}}; },
         "MCP server 1 ('s') env item 1: \"name\"", false, false},
        {"url", [](const std::string& t) { return Value{{"name", "s"}, {"type", "http"}, {"url", "http://127.0.0.1/" + t}}; },
         "MCP server 1 ('s'): \"url\"", false, false},
        {"header name",
         [](const std::string& t) {
             return Value{{"name", "s"}, {"type", "sse"}, {"url", "http://127.0.0.1/"}, {"headers", {{{"name", "H" + t}, {"value", "v"}}}}};
         },
         "MCP server 1 ('s') headers item 1: \"name\"", false, false},
        {"header value",
         [](const std::string& t) {
             return Value{{"name", "s"}, {"type", "sse"}, {"url", "http://127.0.0.1/"}, {"headers", {{{"name", "H"}, {"value", "v" + t}}}}};
         },
         "MCP server 1 ('s') headers item 1: \"value\"", false, true},
        {"env value",
         [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"env", {{{"name", "N"}, {"value", "v" + t}}}}}; },
         "", true, true},
        {"args", [](const std::string& t) { return Value{{"name", "s"}, {"command", "x"}, {"args", {"-c", "a" + t}}}; }, "", true,
         true},
    };
    // Each bad text is appended to an otherwise valid value, so only the appended characters can
    // cause a refusal.
    for (const auto& f : fields) {
        for (const std::string bad : {"\nX-Injected: 1", "\r\n", "a\rb", "\x1b[31m", "\x7f"}) {
            // Three inputs hold CR or LF and are judged by `lines_allowed`; ESC and DEL are judged
            // by `controls_allowed`. For example, a header value "v\r\n" is refused with "must not
            // hold a line break", while "v\x1b[31m" is accepted.
            const bool line = bad.find_first_of("\r\n") != std::string::npos;
            std::string why;
            const bool taken = acp_mcp_servers_config(Value::array({f.make(bad)}), &why).has_value();
            EXPECT_EQ(taken, line ? f.lines_allowed : f.controls_allowed) << f.what << " " << json_dumps(Value(bad)) << ": " << why;
            if (!taken) {
                // The env value and args rows accept every input here, so their empty `named` is
                // never checked.
                EXPECT_EQ(why.rfind(f.named, 0), 0u) << f.what << ": " << why;
                EXPECT_NE(why.find(line ? "must not hold a line break" : "must not hold a control character"), std::string::npos)
                    << f.what << ": " << why;
            }
        }
    }
    // A header name is an HTTP token; two servers of one name would leave one out.
    std::string why;
    // A space, a colon and parentheses each fall outside an HTTP token.
    for (const std::string name : {"Bad Name", "X:Y", "(h)"}) {
        EXPECT_FALSE(acp_mcp_servers_config(
            Value::array({Value{{"name", "s"}, {"type", "http"}, {"url", "http://127.0.0.1/"}, {"headers", {{{"name", name}, {"value", "v"}}}}}}),
            &why))
            << name;
        EXPECT_NE(why.find("is no header name"), std::string::npos) << why;
    }
    EXPECT_FALSE(acp_mcp_servers_config(
        Value::array({Value{{"name", "s"}, {"command", "x"}}, Value{{"name", "s"}, {"command", "y"}}}), &why));
    // The duplicate is reported on the later server, the second of the list.
    EXPECT_EQ(why, "MCP server 2: the name 's' is already used by another server of the list");
}

TEST(AcpToolCalls, KindsAndTitles) {
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"read_file", "read"},    {"ls", "read"},       {"write_file", "edit"},      {"edit_file", "edit"},
        {"execute", "execute"},   {"fetch_url", "fetch"}, {"grep", "search"},        {"glob", "search"},
        {"web_search", "search"}, {"task", "other"},    {"probe__echo", "other"}};
    // A name not in the table, such as "probe__echo", comes out as "other".
    for (const auto& [tool, kind] : kinds) EXPECT_EQ(acp_tool_kind(tool), kind) << tool;
    EXPECT_EQ(acp_tool_title("execute", Value{{"command", "ls -l"}}), "execute(\"ls -l\")");
    // A generic title lists the arguments as key=value in their given order and masks the password
    // as "***". "execute" shows only its command, quoted.
    EXPECT_EQ(acp_tool_title("probe__login", Value{{"user", "u"}, {"password", "p"}}), "probe__login(user=u, password=***)");
}

// ---- the server in process, over pipes ------------------------------------------------

namespace server {

using testing_util::ScriptedChatModel;
using testing_util::ScriptedReply;

// Drives an AcpServer on a thread: lines in through one pipe, out through
// another; permission requests are answered with `choice`.
class Harness {
public:
    // The options are moved into the server first. A pipe that cannot be made throws before any
    // thread starts.
    explicit Harness(AcpServerOptions options, std::string choice) : server_(std::move(options)), choice_(std::move(choice)) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        to_server_ = in[1];
        from_server_ = out[0];
        // Server lines may be up to 1 << 24 = 16777216 bytes before the reader calls them too
        // long.
        reader_ = std::make_unique<rpc::LineReader>(from_server_, 1 << 24);
        // The thread owns the server's two pipe ends and closes them once `serve` returns. Closing
        // the output end is what gives `reader_` its End.
        thread_ = std::thread([this, in_fd = in[0], out_fd = out[1]] {
            server_.serve(in_fd, out_fd);
            close(in_fd);
            close(out_fd);
        });
    }
    // Closing the input first ends the server's input, so `serve` returns and the join cannot
    // hang. The output pipe is closed only after the join, while nothing writes to it any more.
    ~Harness() {
        if (to_server_ >= 0) close(to_server_);
        if (thread_.joinable()) thread_.join();
        close(from_server_);
    }

    void send(const Value& message) {
        std::string line = json_dumps(message) + "\n";
        ASSERT_EQ(write(to_server_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The answer to request `id` (permission requests met on the way are answered).
    Value request(int id, const std::string& method, const Value& params) {
        send(Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        std::string line;
        // `idle` never resets: the loop gives up after 600 waits that bring no line, about a
        // minute if each one times out.
        for (int idle = 0; idle < 600;) {
            auto status = reader_->next(line, std::chrono::milliseconds(100));
            if (status == rpc::LineReader::Status::End) break;
            if (status != rpc::LineReader::Status::Line) {
                ++idle;
                continue;
            }
            Value m = Value::parse(line);
            // Answered with the harness's choice as the optionId, and counted in `asked`.
            if (m.value("method", "") == "session/request_permission") {
                ++asked;
                send(Value{{"jsonrpc", "2.0"},
                           {"id", m["id"]},
                           {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", choice_}}}}}});
            } else if (!m.contains("method") && m["id"] == id) {
                return m;
            }
        }
        // Null on end of output or on timeout, which is why callers check `contains("result")`.
        return nullptr;
    }

    // Counts permission requests over every request of this harness's life.
    int asked = 0;

private:
    AcpServer server_;
    std::string choice_;
    int to_server_ = -1;
    int from_server_ = -1;
    std::unique_ptr<rpc::LineReader> reader_;
    std::thread thread_;
};

// A graph whose model calls `noop` for ever, with a small step limit;
// `gated` puts the tool behind an approval.
AcpServerOptions endless_calls(const TempDir& dir, bool gated) {
    AcpServerOptions o;
    // `dir` is captured by reference, so it must outlive the server. Reply `i` always calls "noop"
    // with id "call_i", and only `recursion_limit` ends the graph.
    o.make_agent = [&dir, gated](const AcpSessionSetup&) {
        AgentOptions a;
        a.model = std::make_shared<ScriptedChatModel>([](const ModelRequest&, size_t i) {
            return ScriptedReply::calls({ToolCall{"call_" + std::to_string(i), "noop", Value::object()}});
        });
        a.tools = {make_tool("noop", "Does nothing.", Value{{"type", "object"}, {"properties", Value::object()}},
                             [](const Value&, ToolContext&) { return ToolOutput("done"); })};
        a.checkpointer = std::make_shared<InMemoryCheckpointStore>();
        a.recursion_limit = 9;
        // An approval entry for "noop" makes each of its calls wait for a permission request.
        if (gated) a.interrupt_on["noop"] = ApprovalEntry{};
        // Files are rooted in the test's directory, and the composite backend has no other routes.
        auto files = std::make_shared<FileBackend>(dir.path());
        return CliAgent{AgentGraph(std::move(a)),
                        std::make_shared<CompositeBackend>(files, std::vector<std::pair<std::string, BackendPtr>>{})};
    };
    return o;
}

std::string stop_reason(Harness& h, bool* asked_once = nullptr) {
    // Opens a session at "/" with no MCP servers, then sends one "go" prompt. Any failure is
    // returned as text so the test's message shows it.
    Value opened = h.request(1, "session/new", Value{{"cwd", "/"}, {"mcpServers", Value::array()}});
    if (!opened.contains("result")) return "session/new failed: " + json_dumps(opened);
    Value answer = h.request(2, "session/prompt",
                             Value{{"sessionId", opened["result"]["sessionId"]},
                                   {"prompt", Value::array({Value{{"type", "text"}, {"text", "go"}}})}});
    // True only when exactly one permission request was met during the whole turn.
    if (asked_once) *asked_once = h.asked == 1;
    return answer.contains("result") ? answer["result"].value("stopReason", "") : json_dumps(answer);
}

// A model that never stops calling tools ends its turn with
// "max_turn_requests": at the graph's step limit, and after 50 approval
// rounds when every call is rejected without asking again.
TEST(AcpServerTurns, EndlessToolCallsEndAtTheTurnLimit) {
    // Declared before both harnesses because each agent factory holds a reference to it.
    TempDir dir;
    {
        // Without the gate nothing asks, and the turn ends at the graph's step limit.
        Harness h(endless_calls(dir, false), "allow_once");
        EXPECT_EQ(stop_reason(h), "max_turn_requests");
        EXPECT_EQ(h.asked, 0);
    }
    {
        // With "reject_always" the first request answers for all later calls, so exactly one
        // permission request should be seen.
        Harness h(endless_calls(dir, true), "reject_always");
        bool asked_once = false;
        EXPECT_EQ(stop_reason(h, &asked_once), "max_turn_requests");
        EXPECT_TRUE(asked_once) << h.asked;
    }
}

}  // namespace server

}  // namespace agent_acp_test
