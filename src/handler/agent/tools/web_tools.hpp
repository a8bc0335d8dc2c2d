#pragma once
// The web tools of the standalone console entry: `web_search` through the
// Tavily search service and `fetch_url`, which reads one page as Markdown.
// Both answer the model with a map; failures come back as a map with an
// "error" text, never as a tool error.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

inline constexpr const char* TAVILY_DEFAULT_BASE_URL = "https://api.tavily.com";
inline constexpr const char* FETCH_USER_AGENT = "Mozilla/5.0 (compatible; Zorvane/1.0)";
// A page is read up to this many bytes; a larger one is refused, so that one
// endless answer cannot exhaust the agent's memory.
inline constexpr size_t FETCH_MAX_BYTES = size_t{10} << 20;
// The whole fetch (redirects and a body that keeps trickling in) ends within
// this many times the call's time-out, which bounds connecting and each read.
inline constexpr int64_t FETCH_TOTAL_TIMEOUTS = 4;
// The largest time-out a call may ask for, in seconds.
inline constexpr int64_t FETCH_MAX_TIMEOUT_SECONDS = 3600;

// A search the service refused or that got no answer; the text is the
// service's own explanation where it gave one.
class TavilyError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "TavilyError"; }
};

class TavilyClient {
public:
    struct Options {
        std::string api_key;
        std::string base_url = TAVILY_DEFAULT_BASE_URL;  // https only
        std::string ca_file;                             // extra CA bundle; "" for the system store
        long timeout_seconds = 60;
    };
    explicit TavilyClient(Options options);

    // One search request; the service's answer as it came. Throws
    // TavilyError (refusals, time-out, an answer that is not JSON) or
    // VXDIAGException (a base address that is not https).
    Value search(const std::string& query, int64_t max_results, const std::string& topic, bool include_raw_content,
                 std::stop_token stop = {}) const;

private:
    Options options_;
};

// The process's search client, made on first use from the settings' key
// (TAVILY_API_KEY), the address setting ZORVANE_CLI_TAVILY_BASE_URL and the
// extra CA bundle of SSL_CERT_FILE. Without a key it is null, and that too is
// kept for the life of the process.
std::shared_ptr<const TavilyClient> get_tavily_client();
// Forgets the client (tests only).
void reset_tavily_client_for_tests();

// The tools' work, as the model sees it.
Value web_search(const std::string& query, int64_t max_results = 5, const std::string& topic = "general",
                 bool include_raw_content = false, std::stop_token stop = {});
Value fetch_url(const std::string& url, int64_t timeout = 30, std::stop_token stop = {});

// The tools for an agent graph.
ToolPtr make_web_search_tool();
ToolPtr make_fetch_url_tool();

}  // namespace vxdiag::agent
