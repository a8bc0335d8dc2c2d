/*
 * Tests for the Util helpers: option lookup with defaults, filtering a node list by a context
 * variable, retrying a callable with waits, printing scene tables and titles, and password
 * generation. The printing tests send an IO root to an open_memstream buffer. That buffer holds
 * the output only after the IO is flushed and the stream is closed, so the test reads it only
 * after both steps.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "common/tool/util.hpp"

namespace util_test {

using namespace vxdiag;
using namespace std::chrono_literals;

// get_option returns the default both when the key is missing and when its value is null, as
// "from" shows. Without a default, a missing key gives null.
TEST(Util, Options) {
    Value opts = Value::parse(R"({"since": "30m", "from": null})");
    EXPECT_EQ(Util::get_option(opts, "since"), "30m");
    EXPECT_EQ(Util::get_option(opts, "from", "d"), "d");
    EXPECT_EQ(Util::get_option(opts, "nope", 3), 3);
    EXPECT_TRUE(Util::get_option(opts, "nope").is_null());
    Util::set_option(opts, "env", Value::parse(R"({"a": "b"})"));
    EXPECT_EQ(opts["env"]["a"], "b");
}

TEST(Util, NodeFilter) {
    HandlerContext ctx("gather_log", "gather_log");
    Value nodes = Value::parse(R"([{"ip": "h1", "ssh_port": 22}, {"ip": "h2", "ssh_port": 22}])");
    // With no filter_nodes_list set, or with an empty one, get_nodes_list returns a false value
    // instead of a list of nodes.
    EXPECT_FALSE(Util::get_nodes_list(ctx, nodes));
    ctx.set_variable("filter_nodes_list", Value::array());
    EXPECT_FALSE(Util::get_nodes_list(ctx, nodes));
    ctx.set_variable("filter_nodes_list", Value::parse(R"([{"ip": "h2", "ssh_port": 22}])"));
    EXPECT_EQ(Util::get_nodes_list(ctx, nodes), Value::parse(R"([{"ip": "h2", "ssh_port": 22}])"));
    // The same record with its keys in another order is the same node.
    ctx.set_variable("filter_nodes_list", Value::parse(R"([{"ssh_port": 22, "ip": "h2"}])"));
    EXPECT_EQ(Util::get_nodes_list(ctx, nodes), Value::parse(R"([{"ip": "h2", "ssh_port": 22}])"));
    // A filter entry whose port differs, or one that names an unknown host, fails the whole
    // filter, even when another entry matches. The fake IO receives whatever get_nodes_list
    // reports.
    ctx.set_variable("filter_nodes_list", Value::parse(R"([{"ip": "h2", "ssh_port": 2222}])"));
    EXPECT_FALSE(Util::get_nodes_list(ctx, nodes, IO::fake()));
    ctx.set_variable("filter_nodes_list", Value::parse(R"([{"ip": "h2", "ssh_port": 22}, {"ip": "h9"}])"));
    EXPECT_FALSE(Util::get_nodes_list(ctx, nodes, IO::fake()));
}

// The retry gets three attempts and a 20ms wait. Two failures and then a success mean two waits,
// so at least 40ms pass.
TEST(Util, RetryWaitsAfterEveryFailure) {
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    int r = Util::retry([&] {
        if (++calls < 3) throw std::runtime_error("not yet");
        return 7;
    }, 3, 20ms);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(calls, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

    // When all three attempts throw, the last exception ("fail 3") propagates and at least 60ms
    // pass. So a wait follows the final failure too, not only the first two.
    calls = 0;
    start = std::chrono::steady_clock::now();
    try {
        Util::retry([&]() -> int { throw std::runtime_error("fail " + std::to_string(++calls)); }, 3, 20ms);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fail 3");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // InterruptedError is never retried: the callable runs once, and the exception propagates.
    calls = 0;
    EXPECT_THROW(Util::retry([&] { ++calls; throw InterruptedError(); }, 3, 1ms), InterruptedError);
    EXPECT_EQ(calls, 1);
}

TEST(Util, SceneTableAndTitle) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    auto io = IO::create_root(DEBUG, false, 0, mem, mem);
    Value scenes = Value::parse(R"({"a": {"command": "vxdiag gather scene run --scene=x", "info_en": "e", "info_cn": "中文"},
                                    "b": {"command": "short", "info_en": "english", "info_cn": "c"}})");
    Util::print_scene(scenes, io);
    Util::print_title("Gather Scenes", io);
    io->flush();
    fclose(mem);
    std::string out(buf, len);
    free(buf);
    // Widths count characters, not display cells; the stream is no
    // terminal, so the rows carry no colour codes.
    const std::string line(33 + 7 + 2 + 5, '-');
    EXPECT_EQ(out, line + "\n" +
                       "command" + std::string(26 + 3, ' ') + "info_en   info_cn\n" + line + "\n" +
                       "vxdiag gather scene run --scene=x   e         中文\n" +
                       "short                               english   c \n" + line + "\n" +
                       "\n[Gather Scenes]:\n");
}

// A description as it is printed: escapes for control and bidirectional
// characters, and a line break continuing under its own column, so the
// columns after it never shift.
TEST(Util, SceneTableMeasuresTheTextAsPrinted) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    auto io = IO::create_root(DEBUG, false, 0, mem, mem);
    Value scenes = Value::object();
    scenes["a"] = Value{{"command", "run a"}, {"info_en", "first line\nsecond \x1b[2J\xe2\x80\xae"}, {"info_cn", "甲"}};
    scenes["b"] = Value{{"command", "run \x1b]0;t\x07" "b"}, {"info_en", "tab\there"}, {"info_cn", "乙\r\n丙"}};
    Util::print_scene(scenes, io);
    io->flush();
    fclose(mem);
    std::string out(buf, len);
    free(buf);
    // The rule is built from the escaped lengths, so it shows that widths are measured after
    // escaping, not on the raw bytes.
    const std::string line(std::string("run \\x1b]0;t\\x07b").size() + std::string("second \\x1b[2J\\u202e").size() + 1 + 5, '-');
    EXPECT_EQ(out, line + "\n" +
                       "command             info_en                info_cn\n" + line + "\n" +
                       "run a               first line             甲\n" +
                       "                    second \\x1b[2J\\u202e    \n" +
                       "run \\x1b]0;t\\x07b   tab     here           乙\n" +
                       "                                           丙\n" + line + "\n");
}

// Passwords use only ALPHANUM and default to 8 characters. Two 32-character results differ, and an
// explicit alphabet of "x" yields only x's.
TEST(Util, GeneratedPasswords) {
    std::string p = Util::gen_password(16);
    EXPECT_EQ(p.size(), 16u);
    EXPECT_EQ(p.find_first_not_of(Util::ALPHANUM), std::string::npos);
    EXPECT_EQ(Util::gen_password().size(), 8u);
    EXPECT_NE(Util::gen_password(32), Util::gen_password(32));
    EXPECT_EQ(Util::gen_password(40, "x"), std::string(40, 'x'));
}

}  // namespace util_test
