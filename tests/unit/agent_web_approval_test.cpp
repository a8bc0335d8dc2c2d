// What a person approving a web tool call reads, deceptive links included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace agent_web_approval_test {

using namespace vxdiag;
using namespace vxdiag::agent;

TEST(WebApproval, SearchAndFetchDescriptions) {
    const std::string w = get_glyphs().warning;
    EXPECT_EQ(format_web_search_description({"c1", "web_search", Value{{"query", "vexora clog"}}}),
              "Query: vexora clog\nMax results: 5\n\n" + w + "  This will use Tavily API credits");

    const std::string tail = "\n\n" + w + "  Will fetch and convert web content to markdown";
    struct Case {
        Value args;
        std::string description;
    };
    const std::vector<Case> cases = {
        {Value{{"url", "https://docs.example.org/a"}, {"timeout", 5}}, "URL: https://docs.example.org/a\nTimeout: 5s" + tail},
        // No address at all: nothing says where it leads.
        {Value::object(), "URL: unknown\nTimeout: 30s" + tail + "\n" + w + "  URL warning: URL has no host"},
        // Hidden characters are removed from the line and reported below it.
        {Value{{"url", "https://exa\u200Bmple.org/"}},
         "URL: https://example.org/\nTimeout: 30s" + tail + "\n" + w +
             "  URL warning: URL contains hidden Unicode characters (U+200B ZERO WIDTH SPACE)"},
        // A look-alike host: the warning and the decoded domain.
        {Value{{"url", "https://xn--pple-43d.com/login"}},
         "URL: https://xn--pple-43d.com/login\nTimeout: 30s" + tail},
    };
    for (const auto& c : cases) {
        std::string got = format_fetch_url_description({"c2", "fetch_url", c.args});
        if (c.args.value("url", "") == "https://xn--pple-43d.com/login") {
            EXPECT_EQ(got.rfind(c.description + "\n" + w + "  URL warning: ", 0), 0u) << got;
            EXPECT_NE(got.find("\n" + w + "  Decoded domain: \u0430pple.com"), std::string::npos) << got;
            continue;
        }
        EXPECT_EQ(got, c.description);
    }
}

}  // namespace agent_web_approval_test
