/*
 * Feeds a server-sent-events stream to SseReader in pieces and compares the (event, data) pairs
 * that reach its callback. finish() tells whether the stream ended cleanly on an event boundary.
 * The same stream is replayed cut at every byte, so any state the reader carries between feed
 * calls is exercised.
 */
#include "common/tool/sse_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sse_reader_test {

using vxdiag::SseReader;
using Events = std::vector<std::pair<std::string, std::string>>;

// Each event name and data view is copied into owned strings as it arrives. When clean is given,
// it receives the result of finish().
Events read_all(const std::vector<std::string>& pieces, bool* clean = nullptr) {
    Events got;
    SseReader r([&](std::string_view ev, std::string_view data) { got.emplace_back(ev, data); });
    for (const auto& p : pieces) r.feed(p);
    bool c = r.finish();
    if (clean) *clean = c;
    return got;
}

// The stream mixes CRLF, LF and lone CR line ends. A ":" comment line, id and retry make no event
// of their own. Two data lines join with "\n", as in "first\nsecond", and the extra blank lines
// add no empty events.
const std::string STREAM =
    ": keep-alive comment\r\n"
    "data: {\"a\": 1}\r\n\r\n"
    "event: error\n"
    "data:first\n"
    "data: second\n\n"
    "id: 7\r"
    "retry: 10\r"
    "data: {\"b\": \"x\\ny\"}\r\r"
    "\n\n"
    "data: [DONE]\n\n";

const Events EXPECTED = {{"", "{\"a\": 1}"}, {"error", "first\nsecond"}, {"", "{\"b\": \"x\\ny\"}"}, {"", "[DONE]"}};

TEST(SseReaderTest, ReadsEventsWithEveryLineEndingCommentsAndFields) {
    bool clean = false;
    EXPECT_EQ(read_all({STREAM}, &clean), EXPECTED);
    EXPECT_TRUE(clean);
}

// A stream arrives in pieces that may end anywhere, a CR and its LF included.
TEST(SseReaderTest, SameEventsWhenSplitAtEveryBytePosition) {
    // Cut runs from 0 to size inclusive, which covers an empty first piece, an empty second piece
    // and a cut between a "\r" and its "\n".
    for (size_t cut = 0; cut <= STREAM.size(); ++cut) {
        EXPECT_EQ(read_all({STREAM.substr(0, cut), STREAM.substr(cut)}), EXPECTED) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : STREAM) bytes.emplace_back(1, c);
    EXPECT_EQ(read_all(bytes), EXPECTED);
}

// An event without its closing blank line is not delivered, whether it stops mid-line or after a
// complete data line, and finish() then returns false.
TEST(SseReaderTest, AnUnfinishedEventAtTheEndIsDroppedAndReported) {
    bool clean = true;
    EXPECT_EQ(read_all({"data: whole\n\ndata: cut off"}, &clean), (Events{{"", "whole"}}));
    EXPECT_FALSE(clean);
    EXPECT_EQ(read_all({"data: whole\n\ndata: no blank line\n"}, &clean), (Events{{"", "whole"}}));
    EXPECT_FALSE(clean);
}

}  // namespace sse_reader_test
