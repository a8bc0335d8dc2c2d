// Secrets checked where they end up, not where they are shown: a table of
// secret forms generated from the one rule, each with a random value of its
// own, put where a user has them (variables in ~/.vxdiag/config/.env, the
// rest in the model's tool calls), run through the built programs, and then
// looked for in everything the run left behind: the files of its home
// (sessions.db read with sqlite3, the trace and debug logs, the graph
// server's log), its output, what the scripted model server received (the
// output of `env` as the model got it included), the bytes the chat wrote
// to the terminal around its approval menus (one per call, each checked to
// show its command masked) and what `zorvane --acp` sent the editor.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "acp_client.hpp"
#include "agent_chat_session.hpp"
#include "hermetic_env.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace secret_far_end_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---- the table ----

// A value no key, word, mask or program text contains: letters and digits
// after a fixed start, fresh for every form of every run.
std::string random_value() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string s = "Vq";
    for (int i = 0; i < 14; ++i) s += kChars[gen() % (sizeof kChars - 1)];
    return s;
}

struct Form {
    std::string what;   // the form, for the message of a failure
    std::string value;  // the secret
};

struct Table {
    std::vector<std::pair<std::string, std::string>> dotenv;  // name, value as written
    std::vector<Form> dotenv_secrets;                         // kept from every child and every display
    std::vector<std::string> commands;                        // `execute` commands holding secrets
    std::vector<std::string> shown;                           // each as the approval menu shows it
    Json other_args;                                          // arguments of another tool holding secrets
    std::vector<Form> call_secrets;                           // masked in every display
    std::string plain_name, plain_value;                      // no secret: it reaches `env`
};

std::string capitalised(std::string w) {
    for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
    return w;
}

std::string lower(std::string w) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
}

// Names from the rule's words in every case and position: at the end
// (MYSQL_PWD), at the start (pass_for_app), inside (App_Secret_Main), run
// into a word (svcCredential), and the word alone in lower case.
std::vector<std::string> secret_names() {
    static const char* kWords[] = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PWD", "PASS", "CREDENTIAL"};
    std::vector<std::string> out;
    for (const char* w : kWords) {
        const std::string up = w;
        out.push_back("MYSQL_" + up);
        out.push_back(lower(up) + "_for_app");
        out.push_back("App_" + capitalised(up) + "_Main");
        out.push_back("svc" + capitalised(up));
        out.push_back("x_" + lower(up));
    }
    for (const char* n : {"db_pass", "x_api_key", "GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY"}) out.push_back(n);
    return out;
}

Table make_table() {
    Table t;
    std::set<std::string> seen;
    for (const auto& name : secret_names()) {
        if (!seen.insert(name).second) continue;
        std::string v = random_value();
        t.dotenv.emplace_back(name, v);
        t.dotenv_secrets.push_back({".env " + name, v});
    }
    // Values holding a URL with a password, under names that name no secret.
    struct UrlVar {
        const char* name;
        const char* before;
        const char* after;
    };
    for (const UrlVar& u : {UrlVar{"DATABASE_URL", "mysql://root:", "@127.0.0.1:3306/x"},
                            UrlVar{"CACHE_DSN", "redis://:", "@127.0.0.1:6379/0"},
                            UrlVar{"UPSTREAM_REPO", "https://deploy:", "@127.0.0.1/r.git"}}) {
        std::string v = random_value();
        t.dotenv.emplace_back(u.name, std::string(u.before) + v + u.after);
        t.dotenv_secrets.push_back({std::string(".env ") + u.name + " (a URL's password)", v});
    }
    t.plain_name = "DOTENV_PLAIN";
    t.plain_value = "visible-" + random_value();
    t.dotenv.emplace_back(t.plain_name, t.plain_value);

    // Commands as the model writes them, and as the approval menu shows
    // them. None prints its secret; each ends with status 0.
    auto add_shown = [&](const std::string& what, const std::string& before, const std::string& after,
                         const std::string& shown_before, const std::string& shown_after) {
        std::string v = random_value();
        t.commands.push_back(before + v + after);
        t.shown.push_back(shown_before + "***" + shown_after);
        t.call_secrets.push_back({"execute: " + what, v});
    };
    auto add = [&](const std::string& what, const std::string& before, const std::string& after) {
        add_shown(what, before, after, before, after);
    };
    add("--password=", "mysql --password=", " -h 127.0.0.1 -P 1 -e 'select 1' >/dev/null 2>&1; true");
    add("-p<value>", "mysql -uroot -p", " -h 127.0.0.1 -P 1 >/dev/null 2>&1; true");
    add("IDENTIFIED BY", "echo \"CREATE USER u IDENTIFIED BY '", "'\" >/dev/null");
    add_shown("a URL's password", "curl -s -o /dev/null https://admin:", "@127.0.0.1:1/x; true",
              "curl -s -o /dev/null https://", "@127.0.0.1:1/x; true");
    add("name=value", "db_pass=", " true");
    add("export", "export x_api_key=", "; true");
    add("--name value", "true --db-passwd ", " --port 1");
    add("a shell's command", "sh -c \"mysql -uroot -p", " -h 127.0.0.1 -P 1 >/dev/null 2>&1; true\"");
    add("a header", "curl -s -o /dev/null -H 'Authorization: Bearer ", "' http://127.0.0.1:1/x; true");
    add("sshpass -p <value>", "sshpass -p ", " ssh -p 1 u@127.0.0.1 true >/dev/null 2>&1; true");
    add("sshpass -p<value>", "sshpass -p", " ssh -p 1 u@127.0.0.1 true >/dev/null 2>&1; true");
    add("a URL's first query parameter", "curl -s -o /dev/null 'http://127.0.0.1:1/x?token=", "&a=1'; true");
    add("a scheme word after a secret name's =", "echo Authorization=Basic ", " >/dev/null");
    // Secrets known by their shape alone.
    add("-u user:password", "curl -s -o /dev/null -u admin:", " http://127.0.0.1:1/x; true");
    add("--user user:password", "curl -s -o /dev/null --user admin:", " http://127.0.0.1:1/x; true");
    add("--user=user:password", "true --user=admin:", " http://127.0.0.1:1/x");
    add("-uuser:password", "curl -s -o /dev/null -uadmin:", " http://127.0.0.1:1/x; true");
    add_shown("a bare sk- key", "echo sk-proj-", " >/dev/null", "echo ", " >/dev/null");
    add_shown("a bare xoxb- key", "echo xoxb-1234-", " >/dev/null", "echo ", " >/dev/null");
    add_shown("a {Name, Value} pair in a command's text",
              "curl -s -o /dev/null -d '{\"Name\":\"Authorization\",\"Value\":\"Bearer ", "\"}' http://127.0.0.1:1/x; true",
              "curl -s -o /dev/null -d '{\"Name\":\"Authorization\",\"Value\":\"", "\"}' http://127.0.0.1:1/x; true");
    add("a {header, value} pair in a command's text", "curl -s -o /dev/null -d '{\"header\": \"X-Api-Key\", \"value\": \"",
        "\"}' http://127.0.0.1:1/x; true");

    // Another tool's arguments: secrets by shape and by name.
    const std::string header = random_value(), tok1 = random_value(), tok2 = random_value(),
                      url = random_value(), env_url = random_value(), nested = random_value(),
                      capital = random_value(), header_key = random_value(), in_text = random_value(),
                      bare_key = random_value(), user_pass = random_value();
    t.other_args = Json{{"path", "."},
                        {"headers", Json::array({Json{{"name", "Accept"}, {"value", "text/plain"}},
                                                 Json{{"name", "Authorization"}, {"value", "Bearer " + header}},
                                                 Json{{"Name", "Authorization"}, {"Value", "Bearer " + capital}},
                                                 Json{{"header", "X-Api-Key"}, {"value", header_key}}})},
                        {"tokens", Json::array({tok1, tok2})},
                        {"source", "https://u:" + url + "@127.0.0.1:1/x"},
                        {"env", Json::array({"url=mysql://root:" + env_url + "@127.0.0.1/x"})},
                        {"options", {{"MYSQL_PWD", nested}}},
                        {"body", Json{{"headers", Json::array({Json{{"name", "Cookie"}, {"value", in_text}}})}}.dump()},
                        {"note", "the key sk-proj-" + bare_key + " and curl -u admin:" + user_pass}};
    t.call_secrets.push_back({"{name: Authorization, value}", header});
    t.call_secrets.push_back({"{Name: Authorization, Value}", capital});
    t.call_secrets.push_back({"{header: X-Api-Key, value}", header_key});
    t.call_secrets.push_back({"{name: Cookie, value} in JSON held in a text", in_text});
    t.call_secrets.push_back({"a bare sk- key in a text", bare_key});
    t.call_secrets.push_back({"-u user:password in a text", user_pass});
    t.call_secrets.push_back({"tokens[0]", tok1});
    t.call_secrets.push_back({"tokens[1]", tok2});
    t.call_secrets.push_back({"a URL's password in an argument", url});
    t.call_secrets.push_back({"a URL's password in a name=value item", env_url});
    t.call_secrets.push_back({"nested MYSQL_PWD", nested});
    return t;
}

void write_dotenv(const CliSandbox& box, const Table& t) {
    fs::create_directories(box.home + "/.vxdiag/config");
    std::string text;
    for (const auto& [name, value] : t.dotenv) text += name + "=" + value + "\n";
    cli_test::write_file(box.home + "/.vxdiag/config/.env", text);
}

// A hook that records the environment it gets: a child's `env`.
void write_env_hook(const CliSandbox& box) {
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config/hooks.json",
                         Json{{"hooks", {{{"command", {"sh", "-c", "env >> \"$HOME/hook-env.txt\""}}}}}}.dump());
}

// The model: every call of the table at once, then an answer.
Json model_script(const Table& t) {
    Json calls = Json::array();
    int n = 0;
    for (const auto& c : t.commands)
        calls.push_back({{"id", "call_" + std::to_string(++n)}, {"name", "execute"}, {"args", Json{{"command", c}}.dump()}});
    calls.push_back({{"id", "call_env"}, {"name", "execute"}, {"args", Json{{"command", "env"}}.dump()}});
    calls.push_back({{"id", "call_ls"}, {"name", "ls"}, {"args", t.other_args.dump()}});
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}}, {"tool_calls", calls}},
                  {{"match", {{"last_role", "tool"}}}, {"text", "Done."}}}}};
}

// The model for the chat: one call per answer, so each gets a menu of its
// own (`env` first, then the table's commands, then the other tool).
Json chained_script(const Table& t) {
    std::vector<Json> calls;
    calls.push_back({{"id", "call_env"}, {"name", "execute"}, {"args", Json{{"command", "env"}}.dump()}});
    for (size_t i = 0; i < t.commands.size(); ++i)
        calls.push_back({{"id", "call_" + std::to_string(i + 1)},
                         {"name", "execute"},
                         {"args", Json{{"command", t.commands[i]}}.dump()}});
    calls.push_back({{"id", "call_ls"}, {"name", "ls"}, {"args", t.other_args.dump()}});
    Json turns = Json::array();
    turns.push_back({{"match", {{"last_role", "user"}}}, {"tool_calls", Json::array({calls[0]})}, {"times", 1}});
    for (size_t i = 1; i < calls.size(); ++i)
        turns.push_back({{"match", {{"tool_call_id", calls[i - 1]["id"]}}}, {"tool_calls", Json::array({calls[i]})}});
    turns.push_back({{"match", {{"tool_call_id", "call_ls"}}}, {"text", "Done."}});
    return Json{{"turns", turns}};
}

// ---- the far ends ----

// Every value of every table as text (a blob too, which .dump would show
// in hexadecimal).
std::string sqlite_dump(const std::string& path) {
    std::string out;
    const std::string db = TmuxTerminal::quote(path);
    const std::string cmd =
        "for t in $(sqlite3 " + db + " \"select name from sqlite_master where type='table'\"); do "
        "cols=$(sqlite3 " + db + " \"select group_concat('CAST(\\\"' || name || '\\\" AS TEXT)', ',') "
        "from pragma_table_info('$t')\"); echo \"table $t\"; sqlite3 " + db + " \"select $cols from \\\"$t\\\"\"; "
        "done 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Every file the run left under `root` (the user's .env, where the secrets
// were put, aside), each database also as sqlite3 reads it (a long record
// is split over pages in the file).
std::vector<std::pair<std::string, std::string>> files_under(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        if (it->path().filename() == ".env") continue;
        out.emplace_back(path, cli_test::read_file(path));
        if (it->path().extension() == ".db") out.emplace_back(path + " (read with sqlite3)", sqlite_dump(path));
    }
    return out;
}

// What the model was sent, but for the calls it made itself: those come
// back to it as it wrote them (the conversation goes on with them).
std::string requests_but_own_calls(const Json& requests) {
    Json copy = requests;
    for (auto& req : copy)
        if (req.contains("body") && req["body"].is_object() && req["body"].contains("messages"))
            for (auto& m : req["body"]["messages"])
                if (m.value("role", "") == "assistant") m.erase("tool_calls");
    return copy.dump();
}

// The output of the `env` call as the model got it.
std::string env_result(const Json& requests) {
    std::string out;
    for (const auto& req : requests)
        if (req.contains("body") && req["body"].is_object() && req["body"].contains("messages"))
            for (const auto& m : req["body"]["messages"])
                if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_env") out = m["content"].dump();
    return out;
}

struct Place {
    std::string name;
    std::string text;
};

// Each secret of `forms` absent from each place; a failure names both.
void expect_absent(const std::vector<Form>& forms, const std::vector<Place>& places) {
    for (const auto& p : places)
        for (const auto& f : forms) {
            size_t at = p.text.find(f.value);
            EXPECT_EQ(at, std::string::npos) << f.what << " in " << p.name << ": ..."
                                             << p.text.substr(at > 80 ? at - 80 : 0, 200) << "...";
        }
}

std::vector<std::string> run_env(const ScriptedModelServer& server, const CliSandbox& box) {
    fs::create_directories(box.home + "/tmp");
    return {"PATH=" + fs::path(VXDIAG_BINARY).parent_path().string() + ":" + vxtest::system_path(),
            "OPENAI_BASE_URL=" + server.base_url(),
            "OPENAI_API_KEY=sk-test-1",
            "UI_CHARSET_MODE=unicode",
            "TMPDIR=" + box.home + "/tmp",
            "ZORVANE_CLI_DEBUG=1",
            "ZORVANE_CLI_DEBUG_FILE=" + box.home + "/debug.log"};
}

// The far ends of a finished run of `box` against `server`.
// What a kind of run leaves: the editor's sessions (--acp) run no hooks
// and keep their threads in memory.
struct RunKind {
    bool hooks = true;
    bool stored_thread = true;
};

void check_far_ends(const Table& t, const CliSandbox& box, const ScriptedModelServer& server, const CliRun& r,
                    RunKind kind = {}) {
    const Json reqs = server.requests();
    // The commands ran and `env` reached the model without the loaded keys.
    const std::string env_out = env_result(reqs);
    ASSERT_NE(env_out.find(t.plain_name + "=" + t.plain_value), std::string::npos)
        << "the env call did not run\n" << reqs.dump().substr(0, 4000) << "\n" << r.out << r.err;
    std::vector<Place> places = {{"standard output", r.out},
                                 {"standard error", r.err},
                                 {"the output of `env` as the model got it", env_out},
                                 {"the model's requests (its own calls aside)", requests_but_own_calls(reqs)}};
    for (auto& [path, text] : files_under(box.home)) places.push_back({path, std::move(text)});
    ASSERT_TRUE(fs::exists(box.home + "/debug.log"));
    if (kind.hooks) ASSERT_TRUE(fs::exists(box.home + "/hook-env.txt"));
    // A loaded key is nowhere, not even in the model's own calls.
    expect_absent(t.dotenv_secrets, places);
    places.push_back({"the model's requests", reqs.dump()});
    expect_absent(t.dotenv_secrets, {places.back()});
    places.pop_back();
    // The thread is read with sqlite3: the model's calls are in it.
    bool thread_read = false;
    for (const auto& p : places)
        thread_read = thread_read || (p.name.find("sessions.db (read with sqlite3)") != std::string::npos &&
                                      p.text.find("\"tool_call_id\":\"call_env\"") != std::string::npos);
    EXPECT_EQ(thread_read, kind.stored_thread);
    // A secret of a call is nowhere but in the call itself: not in what is
    // shown or logged of it, nor in a tool's result. The thread keeps the
    // model's calls as it made them (a resumed thread goes on with them);
    // the results it keeps are those the model got, checked above.
    std::vector<Place> shown;
    for (const auto& p : places)
        if (p.name.find("sessions.db") == std::string::npos) shown.push_back(p);
    expect_absent(t.call_secrets, shown);
}

TEST(SecretFarEnd, VxdiagAgentOneShot) {
    const Table t = make_table();
    ScriptedModelServer server(model_script(t));
    server.start();
    CliSandbox box;
    box.write_default_config();
    write_dotenv(box, t);
    write_env_hook(box);
    CliRun r = box.start({"agent", "-n", "go", "-v"}, "", false, run_env(server, box)).wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(box.trace_log().empty());
    check_far_ends(t, box, server, r);
}

TEST(SecretFarEnd, ZorvaneOneShotThroughTheGraphServer) {
    const Table t = make_table();
    ScriptedModelServer server(model_script(t));
    server.start();
    CliSandbox box;
    box.program = ZORVANE_BINARY;
    write_dotenv(box, t);
    write_env_hook(box);
    CliRun r = box.start({"-M", "openai:gpt-test", "-S", "all", "-n", "go"}, "", false, run_env(server, box)).wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    check_far_ends(t, box, server, r);
}

// The lines of the screen, plain and with their colours, one to one.
std::vector<std::pair<std::string, std::string>> screen_lines(const TmuxTerminal& term) {
    auto split = [](const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
        if (start < text.size()) out.push_back(text.substr(start));
        return out;
    };
    const auto plain = split(term.visible()), styled = split(term.visible(true));
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < plain.size() && i < styled.size(); ++i) out.emplace_back(plain[i], styled[i]);
    return out;
}

// Whether the chat's input box draws its cursor: a reverse-video cell on its
// line, drawn only while the box holds the focus.
bool input_shows_cursor(const TmuxTerminal& term) {
    const auto lines = screen_lines(term);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->first.find("\u2502>") != std::string::npos) return it->second.find("\x1b[7m") != std::string::npos;
    return false;
}

// The menu of one call, drawn and holding the focus: its title, the call's
// line in the transcript and the menu's command line, no cursor in the
// input box, on two looks in a row. Only then is "y" typed: a key read
// while the input box holds the focus is the input's.
bool menu_holds_focus(const TmuxTerminal& term, const std::string& shown) {
    int held = 0;
    return term.wait([&] {
        const std::string screen = term.visible();
        const bool drawn = screen.find(">>> execute Requires Approval <<<") != std::string::npos &&
                           cli_test::count(screen, shown) >= 2 && !input_shows_cursor(term);
        held = drawn ? held + 1 : 0;
        return held >= 2;
    });
}

// The chat's approval menus, one per call: each shows its command masked
// and says so; then every byte the chat wrote to the terminal, the
// tool-call lines expanded after the calls ran, and the far ends.
TEST(SecretFarEnd, ChatApprovalMenu) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const Table t = make_table();
    ScriptedModelServer server(chained_script(t));
    server.start();
    CliSandbox box;
    box.write_default_config();
    write_dotenv(box, t);
    write_env_hook(box);
    std::vector<std::string> env = run_env(server, box);
    env.erase(env.begin());  // the shell line sets PATH
    TmuxTerminal term(agent_chat_session::agent_command(box, server, "", env), 160, 60);
    const std::string raw_file = box.home + "/terminal-output";
    term.pipe_output(raw_file);
    ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
    ASSERT_TRUE(term.wait([&] { return input_shows_cursor(term); })) << "the input box draws its cursor when focused";
    term.answer("go");
    std::vector<Place> screens;
    // Read, then approved with a lone "y"; the next menu is looked for once
    // the model has the call's result (two calls may show the same text).
    const auto approve = [&] {
        const size_t asked = server.requests().size();
        agent_chat_session::read_the_menu();
        term.send_keys("y");
        ASSERT_TRUE(server.wait_for([&](const Json& reqs) { return reqs.size() > asked; })) << term.screen();
    };
    ASSERT_TRUE(menu_holds_focus(term, "env")) << term.screen();
    approve();
    for (size_t i = 0; i < t.commands.size(); ++i) {
        SCOPED_TRACE(t.call_secrets[i].what);
        ASSERT_TRUE(menu_holds_focus(term, t.shown[i])) << "the menu of " << t.shown[i] << "\n" << term.screen();
        const std::string screen = term.screen();
        EXPECT_NE(screen.find("(secrets masked here; the command runs with them)"), std::string::npos) << screen;
        screens.push_back({"the approval menu of " + t.call_secrets[i].what, screen});
        approve();
    }
    ASSERT_TRUE(agent_chat_session::shows(term, "Done."));
    term.send_keys("C-o");
    screens.push_back({"the transcript, tool output shown", term.screen()});
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    const std::string raw = cli_test::read_file(raw_file);
    ASSERT_NE(raw.find("Requires Approval"), std::string::npos);
    screens.push_back({"the bytes written to the terminal", raw});
    expect_absent(t.dotenv_secrets, screens);
    expect_absent(t.call_secrets, screens);
    // Each call ran once, as the model wrote it.
    EXPECT_TRUE(server.wait_for([&](const Json& reqs) { return reqs.size() == t.commands.size() + 3; }))
        << server.requests().size();
    check_far_ends(t, box, server, CliRun{});
}

// The program's own command line: secrets by shape among the options, in
// every record a run makes of them: the -v output and the trace log ("opts"),
// the silent result's "command", the usage report, the files left behind.
TEST(SecretFarEnd, CommandLineOptionsInEveryRecord) {
    const std::string key = random_value(), pair = random_value(), user = random_value(), env_pair = random_value();
    const std::vector<Form> secrets = {{"a bare sk- key", key},
                                       {"a {Name, Value} pair", pair},
                                       {"-u user:password", user},
                                       {"a {header, value} pair", env_pair}};
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "-v");
        CliSandbox box;
        box.write_default_config();
        std::vector<std::string> args = {"analyze", "log", "--files", box.work + "/none.log",
                                         "--grep", "sk-proj-" + key,
                                         "--grep", "{\"Name\":\"Authorization\",\"Value\":\"Bearer " + pair + "\"}",
                                         "--grep", "-u admin:" + user,
                                         "--grep", "{\"header\": \"X-Api-Key\", \"value\": \"" + env_pair + "\"}"};
        if (silent) args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=True"});
        else args.push_back("-v");
        CliRun r = box.run(args);
        const std::string records = silent ? r.out : box.trace_log();
        ASSERT_NE(records.find(silent ? "\"command\"" : "opts: "), std::string::npos) << records.substr(0, 2000);
        EXPECT_NE(records.find("***"), std::string::npos) << records.substr(0, 2000);
        std::vector<Place> places = {{"standard output", r.out}, {"standard error", r.err}};
        for (auto& [path, text] : files_under(box.home)) places.push_back({path, std::move(text)});
        expect_absent(secrets, places);
    }
}

// `zorvane --acp`: what the editor is sent of each call (its title, its raw
// input, the permission request with its description) and everything the
// run left behind.
TEST(SecretFarEnd, ZorvaneAcpPermissionRequests) {
    const Table t = make_table();
    ScriptedModelServer server(model_script(t));
    server.start();
    CliSandbox box;
    write_dotenv(box, t);
    std::vector<std::string> env = run_env(server, box);
    env.push_back("HOME=" + box.home);
    acp_test::AcpClient client(ZORVANE_BINARY, {"-M", "openai:gpt-test", "--acp"}, box.work, env);
    std::atomic<int> asked{0};
    client.on_permission([&](const Json&) {
        ++asked;
        return std::string("allow_once");
    });
    const std::string session = client.open_session(box.work);
    ASSERT_FALSE(session.empty()) << client.stderr_text();
    Json answer = client.prompt(session, "go");
    ASSERT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump() << client.stderr_text();
    EXPECT_GE(asked.load(), 1);
    // The editor was told of every call, and asked with a description.
    const auto requests = client.permission_requests();
    ASSERT_FALSE(requests.empty());
    bool described = false;
    for (const auto& r : requests)
        described = described || r["toolCall"].contains("content");
    EXPECT_TRUE(described) << Json(requests).dump().substr(0, 2000);
    std::string sent;
    for (const auto& m : client.messages()) sent += m.dump() + "\n";
    EXPECT_NE(sent.find("***"), std::string::npos);
    EXPECT_EQ(client.close_and_wait(), 0) << client.stderr_text();
    CliRun r;
    r.out = sent;
    r.err = client.stderr_text();
    check_far_ends(t, box, server, r, RunKind{.hooks = false, .stored_thread = false});
}

}  // namespace secret_far_end_test
