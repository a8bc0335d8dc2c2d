// JsonTextCap over generated JSON: strings of every length around the limit,
// made of plain characters, multi-byte characters, simple escapes, \u
// escapes and surrogate pairs, fed in pieces of every size. What comes out
// parses, keeps every other value, and keeps each string whole when short
// and as its own prefix a little past the limit when long.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/server/json_text_cap.hpp"

namespace agent_json_text_cap_test {

using namespace vxdiag;
using vxdiag::agent::JsonTextCap;

namespace {

// Pieces of JSON string text and what each decodes to.
const std::vector<std::pair<std::string, std::string>> kTokens = {
    {"a", "a"},          {"Z", "Z"},           {"\\n", "\n"},
    {"\\\"", "\""},      {"\\\\", "\\"},       {"\\/", "/"},
    {"\\u00e9", "é"},    {"\\u4e2d", "中"},    {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
    {"é", "é"},          {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

struct Doc {
    std::string json;
    std::vector<std::string> texts;  // decoded strings in document order
};

// An array of objects, each with a number, a string and a nested list.
Doc generate(std::mt19937& rng, size_t limit) {
    Doc d;
    std::uniform_int_distribution<size_t> token(0, kTokens.size() - 1);
    auto text = [&](size_t tokens) {
        std::string raw = "\"", decoded;
        for (size_t i = 0; i < tokens; ++i) {
            const auto& [r, dec] = kTokens[token(rng)];
            raw += r;
            decoded += dec;
        }
        d.texts.push_back(decoded);
        return raw + "\"";
    };
    std::uniform_int_distribution<size_t> length(0, 3 * limit);
    d.json = "[";
    for (int i = 0; i < 6; ++i) {
        if (i) d.json += ", ";
        d.json += "{" + text(1) + ": " + std::to_string(i * 1000003) + ", \"s\": " + text(length(rng)) +
                  ", \"l\": [true, null, -1.5e3, " + text(length(rng)) + "]}";
    }
    d.json += "]";
    return d;
}

void collect(const Value& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_object()) {
        for (const auto& [k, item] : v.items()) {
            out.push_back(k);
            collect(item, out);
        }
    } else if (v.is_array()) {
        for (const auto& item : v) collect(item, out);
    }
}

}  // namespace

TEST(JsonTextCap, GeneratedDocumentsStayValidAndKeepPrefixes) {
    std::mt19937 rng(7);
    for (size_t limit : {size_t{40}, size_t{400}}) {
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", round " + std::to_string(round));
            Doc d = generate(rng, limit);
            JsonTextCap cap(limit, size_t{1} << 20);
            std::uniform_int_distribution<size_t> piece(1, round % 2 ? 7 : 300);
            for (size_t at = 0; at < d.json.size();) {
                size_t n = std::min(piece(rng), d.json.size() - at);
                cap.feed(std::string_view(d.json).substr(at, n));
                at += n;
            }
            ASSERT_FALSE(cap.overflowed());
            EXPECT_EQ(cap.seen(), d.json.size());
            Value v = Value::parse(cap.text(), nullptr, false);
            ASSERT_FALSE(v.is_discarded()) << cap.text();
            std::vector<std::string> kept;
            collect(v, kept);
            ASSERT_EQ(kept.size(), d.texts.size() + 12);  // and the "s" and "l" keys
            std::vector<std::string> texts;
            for (const auto& k : kept)
                if (k != "s" && k != "l") texts.push_back(k);
            // Each kept string is its original or a prefix a little past the limit.
            std::multiset<std::string> left(texts.begin(), texts.end());
            for (const auto& orig : d.texts) {
                std::string expect = orig;
                if (orig.size() > limit) {
                    // The shortest prefix past the limit on a token boundary is at most 4 bytes longer.
                    bool found = false;
                    for (size_t len = limit + 1; len <= std::min(orig.size(), limit + 4); ++len) {
                        auto it = left.find(orig.substr(0, len));
                        if (it != left.end()) {
                            left.erase(it);
                            found = true;
                            break;
                        }
                    }
                    EXPECT_TRUE(found) << "no cut of a string of " << orig.size() << " bytes";
                } else {
                    auto it = left.find(expect);
                    ASSERT_NE(it, left.end()) << expect;
                    left.erase(it);
                }
            }
            EXPECT_TRUE(left.empty());
        }
    }
}

// The total cap: past it, overflowed() and nothing more is kept, however
// the input is split; the bytes seen still count.
TEST(JsonTextCap, OutputPastTheTotalCapOverflows) {
    for (size_t total : {size_t{1000}, size_t{10000}}) {
        std::string doc = "[";
        for (size_t i = 0; i < total; ++i) doc += "1, ";
        doc += "2]";
        JsonTextCap cap(100, total);
        for (size_t at = 0; at < doc.size(); at += 10) cap.feed(std::string_view(doc).substr(at, 10));
        EXPECT_TRUE(cap.overflowed());
        EXPECT_TRUE(cap.text().empty());
        EXPECT_EQ(cap.seen(), doc.size());
    }
}

}  // namespace agent_json_text_cap_test
