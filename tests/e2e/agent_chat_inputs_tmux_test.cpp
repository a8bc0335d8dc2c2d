// What the chat reads besides keys, with the built binaries of both entries
// (`vxdiag agent` and `zorvane`) in tmux against the scripted model server:
// the input history file, read after the first frame (one held locked by
// another program holds up neither "Ready!" nor the keys; a huge line in it
// is passed over), and files named with "@" that are not sent: a Latin-1
// file and a FIFO get a notice on the screen, the model gets the reason, and
// the FIFO is never opened.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "handler/agent/tui/history.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_chat_inputs_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string command(const std::string& entry, const CliSandbox& box, const ScriptedModelServer& server) {
    if (entry == "vxdiag") return agent_chat_session::agent_command(box, server, "");
    return agent_chat_session::chat_command(box, server, TmuxTerminal::quote(ZORVANE_BINARY) + " --no-mcp");
}

// What the notifications on the screen say, wrapped lines joined: the text
// after the bar that opens each row of a toast (U+258C), without blanks and
// the box edges beneath, so a notice reads as one run of characters
// wherever it wraps.
std::string toast_text(const std::string& screen) {
    static const std::string bar = "\u258C";
    std::string out;
    size_t start = 0;
    while (start < screen.size()) {
        size_t nl = screen.find('\n', start);
        if (nl == std::string::npos) nl = screen.size();
        const std::string row = screen.substr(start, nl - start);
        start = nl + 1;
        size_t at = row.rfind(bar);
        if (at == std::string::npos) continue;
        // Box drawing (U+2500 to U+257F) is the edges of what lies beneath.
        const std::string rest = row.substr(at + bar.size());
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\xE2' && i + 2 < rest.size() && (rest[i + 1] == '\x94' || rest[i + 1] == '\x95')) {
                i += 2;
                continue;
            }
            if (rest[i] != ' ') out += rest[i];
        }
    }
    return out;
}

std::string flat(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// Waits for `text` in a notification on the screen.
bool shows_flat(const TmuxTerminal& term, const std::string& text) {
    const std::string want = flat(text);
    if (term.wait([&] { return toast_text(term.screen()).find(want) != std::string::npos; })) return true;
    const std::string screen = term.screen();
    ADD_FAILURE() << "not on screen: " << text << "\n" << screen << "\nnotices: " << toast_text(screen);
    return false;
}

bool ready(const TmuxTerminal& term) {
    // A server-backed chat starts its server first.
    for (int i = 0; i < 3; ++i)
        if (term.wait_for("Ready!")) return true;
    return agent_chat_session::shows(term, "Ready!");
}

class ChatInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatInputs, TheHistoryFileIsReadAfterTheFirstFrame) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Seen."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    const std::string dir = box.home + "/.vxdiag/config";
    fs::create_directories(dir);
    // As an older version left it: a paste of 8 MB among the prompts.
    std::string content = vxdiag::agent::encode_history_line("an older prompt") + "\n";
    content += vxdiag::agent::encode_history_line(std::string(8 << 20, 'p')) + "\n";
    content += vxdiag::agent::encode_history_line("the newest prompt") + "\n";
    cli_test::write_file(dir + "/history.jsonl", content);
    // Another program holds the file locked while the chat starts.
    int held = ::open((dir + "/history.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    TmuxTerminal term(command(GetParam(), box, server), 120, 40);
    const bool started = ready(term);
    ::flock(held, LOCK_UN);
    ::close(held);
    ASSERT_TRUE(started);
    term.send_keys("Up");
    ASSERT_TRUE(agent_chat_session::shows(term, "the newest prompt"));
    term.send_keys("Up");
    ASSERT_TRUE(agent_chat_session::shows(term, "an older prompt"));
    EXPECT_EQ(term.screen().find("ppppppppppppppppppppppppppppppppppppppp"), std::string::npos)
        << "the huge line is passed over";
    term.send_keys("C-u");
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
}

TEST_P(ChatInputs, FilesThatAreNotSentAreNamedOnTheScreen) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Seen."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    cli_test::write_file(box.work + "/latin1.txt", "caf\xE9 cr\xE8me\n");
    cli_test::write_file(box.work + "/binary.bin", std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe", 10));
    ASSERT_EQ(::mkfifo((box.work + "/pipe").c_str(), 0600), 0);

    TmuxTerminal term(command(GetParam(), box, server), 160, 45);
    ASSERT_TRUE(ready(term));
    term.answer("look at @latin1.txt and @binary.bin and @pipe please");
    ASSERT_TRUE(agent_chat_session::shows(term, "Seen."));
    EXPECT_TRUE(shows_flat(term, "File skipped (not a regular file): pipe"));
    EXPECT_TRUE(shows_flat(term, "File not sent (not valid UTF-8 text): " + box.work + "/latin1.txt"));
    EXPECT_TRUE(shows_flat(term, "File not sent (not valid UTF-8 text): " + box.work + "/binary.bin"));

    // The far end: the model was told why, and got no byte of either file.
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    std::string sent;
    for (const auto& m : reqs.back()["body"]["messages"])
        if (m["role"] == "user") sent = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    EXPECT_NE(sent.find("### latin1.txt\n[Error reading file: not valid UTF-8 text]"), std::string::npos) << sent;
    EXPECT_NE(sent.find("### binary.bin\n[Error reading file: not valid UTF-8 text]"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("### pipe"), std::string::npos) << sent;
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
}

INSTANTIATE_TEST_SUITE_P(BothEntries, ChatInputs, ::testing::Values("vxdiag", "zorvane"));

}  // namespace agent_chat_inputs_tmux_test
