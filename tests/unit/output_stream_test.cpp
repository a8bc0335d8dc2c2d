// The text rules of host-command output over a stream: whatever the pieces
// the output arrives in, the streamed text equals the whole-text rule
// (utf8_drop_invalid, strip_klist_notice, trimming), and text can be taken
// back and kept aside in a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/ssh_client/output_stream.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/value.hpp"

namespace output_stream_test {

using namespace vxdiag;

namespace {

// Cuts `text` at the given places and feeds the pieces to `write`.
template <class Write>
void feed(const std::string& text, const std::vector<size_t>& cuts, Write write) {
    size_t from = 0;
    for (size_t cut : cuts) {
        write(std::string_view(text).substr(from, cut - from));
        from = cut;
    }
    write(std::string_view(text).substr(from));
}

std::vector<size_t> random_cuts(std::mt19937& rng, size_t size) {
    std::vector<size_t> cuts;
    if (size == 0) return cuts;
    std::uniform_int_distribution<size_t> pick(0, size);
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) cuts.push_back(pick(rng));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

std::string random_text(std::mt19937& rng) {
    // Pieces that make the rules work: sequences of every length, broken ones,
    // notice heads with and without their end, line feeds, blanks.
    static const std::vector<std::string> parts = {
        "a",      "k",        "kl",      "\n",         " ",        "\t",        ")",        "\xC3\xA9",
        "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F", "\x80", "\xFF", "\xC0\xAF",
        "\xED\xA0\x80", "klist: No credentials cache found (filename: ", "/tmp/krb5cc_0", "klist: No"};
    std::string out;
    size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) out += parts[rng() % parts.size()];
    return out;
}

struct Collect : OutputSink {
    std::string text;
    int restarts = 0;
    void write(std::string_view piece) override { text.append(piece); }
    void restart() override {
        text.clear();
        ++restarts;
    }
};

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

TEST(OutputStream, StreamedRulesEqualTheWholeTextRulesWhereverTheTextIsCut) {
    std::mt19937 rng(20260105);
    for (int round = 0; round < 20000; ++round) {
        std::string text = random_text(rng);
        std::vector<size_t> cuts = random_cuts(rng, text.size());
        SCOPED_TRACE(testing::PrintToString(text));

        std::string utf8;
        Utf8DropStream u([&](std::string_view t) { utf8.append(t); });
        feed(text, cuts, [&](std::string_view p) { u.write(p); });
        u.finish();
        ASSERT_EQ(utf8, utf8_drop_invalid(text));

        std::string klist;
        KlistNoticeStream k([&](std::string_view t) { klist.append(t); });
        feed(text, cuts, [&](std::string_view p) { k.write(p); });
        k.finish();
        ASSERT_EQ(klist, strip_klist_notice(text));

        // The remote kind's chain, then the facade's trimming.
        Collect sink;
        TrimStream trim(sink);
        KlistNoticeStream chain_k([&](std::string_view t) { trim.write(t); });
        Utf8DropStream chain_u([&](std::string_view t) { chain_k.write(t); });
        feed(text, cuts, [&](std::string_view p) { chain_u.write(p); });
        chain_u.finish();
        chain_k.finish();
        ASSERT_EQ(sink.text, trimmed(strip_klist_notice(utf8_drop_invalid(text))));
    }
}

TEST(OutputStream, NoticesAndTrimmingCases) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"klist: No credentials cache found (filename: /tmp/krb5cc_0)\nout\n", "\nout\n"},
        {"a klist: No credentials cache found (filename: x) b", "a  b"},
        // The first character after the head may be ")", which then does not end the notice.
        {"klist: No credentials cache found (filename: )x)y", "y"},
        {"klist: No credentials cache found (filename: \n)", "klist: No credentials cache found (filename: \n)"},
        {"klist: No credentials cache found (filename: x\n)", "klist: No credentials cache found (filename: x\n)"},
        {"klist: No credentials cache found (filename: x", "klist: No credentials cache found (filename: x"},
        {"kklist: No credentials cache found (filename: x)", "k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_klist_notice(c.text), c.expected) << c.text;
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            std::string out;
            KlistNoticeStream k([&](std::string_view t) { out.append(t); });
            k.write(std::string_view(c.text).substr(0, cut));
            k.write(std::string_view(c.text).substr(cut));
            k.finish();
            EXPECT_EQ(out, c.expected) << c.text << " cut at " << cut;
        }
    }

    Collect sink;
    TrimStream trim(sink);
    for (const char* piece : {"  \n", "\t", " first", "  ", "\n", "second \n", "  "}) trim.write(piece);
    EXPECT_EQ(sink.text, "first  \nsecond");
    EXPECT_TRUE(trim.wrote());
    // Taken back: the next text starts afresh, its leading blanks dropped again.
    trim.restart();
    trim.write("  \nerror text \n");
    EXPECT_EQ(sink.text, "error text");
    EXPECT_EQ(sink.restarts, 1);
}

TEST(OutputStream, SpillBufferKeepsOrderAcrossMemoryAndFile) {
    SpillBuffer buffer(10);
    EXPECT_TRUE(buffer.empty());
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        std::string piece = "piece " + std::to_string(i) + ";";
        buffer.append(piece);
        expected += piece;
    }
    EXPECT_EQ(buffer.size(), expected.size());
    std::string replayed;
    buffer.replay([&](std::string_view b) { replayed.append(b); });
    EXPECT_EQ(replayed, expected);
}

}  // namespace output_stream_test
