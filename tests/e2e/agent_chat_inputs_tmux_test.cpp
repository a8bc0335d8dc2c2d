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

// The screen's text without blanks, line ends and box edges: a notice
// wrapped in its box reads as one run of characters.
std::string flat(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\n') continue;
        // U+2502 and U+258C: the edges of a toast.
        if (c == 0xE2 && i + 2 < text.size() &&
            ((text[i + 1] == '\x94' && text[i + 2] == '\x82') || (text[i + 1] == '\x96' && text[i + 2] == '\x8C'))) {
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Waits for `text` on the screen, blanks and box edges left out.
bool shows_flat(const TmuxTerminal& term, const std::string& text) {
    const std::string want = flat(text);
    if (term.wait([&] { return flat(term.screen()).find(want) != std::string::npos; })) return true;
    ADD_FAILURE() << "not on screen: " << text << "\n" << term.screen();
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
