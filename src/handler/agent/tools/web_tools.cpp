/*
 * Implements the two web tools. `web_search` builds one shared search client lazily under a mutex,
 * posts the query as JSON and hands back the service's parsed answer. `fetch_url` issues a request
 * that follows redirects, with a byte cap and three nested time limits. It then either describes a
 * binary body or decodes the text by its declared or guessed charset and converts it to Markdown.
 * Their catch blocks turn refusals, time-outs and transport errors into a map with "error" and the
 * query or url. The make_* functions wrap both in a JSON schema and read the model's arguments
 * leniently, falling back to defaults.
 */
#include "handler/agent/tools/web_tools.hpp"

#include <chrono>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/tool/charset.hpp"
#include "common/tool/html_to_markdown.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace {

// An unset variable and one set to the empty string both count as absent, so `SSL_CERT_FILE=`
// leaves the system store in use.
std::optional<std::string> env_value(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The HTTP layer reports time-outs only as message text, so they are told apart by these phrases,
// matched case-insensitively.
bool is_timeout(const std::string& message) {
    std::string m = lower(message);
    return m.find("timed out") != std::string::npos || m.find("timeout was reached") != std::string::npos;
}

// The explanation a refusal carries: {"detail": {"error": "..."}}, or a
// plain "detail" text.
std::optional<std::string> refusal_detail(const std::string& body) {
    // Parsed without exceptions, so a body that is not JSON comes back discarded. For example, an
    // HTML error page falls through to the plain status text.
    Value doc = Value::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("detail");
    if (it == doc.end()) return std::nullopt;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    if (it->is_object()) {
        auto e = it->find("error");
        if (e != it->end() && e->is_string() && !e->get<std::string>().empty()) return e->get<std::string>();
    }
    return std::nullopt;
}

// For example, 404 with reason "Not Found" gives "404 Client Error: Not Found for url: …". Any
// status below 500 is labelled Client, and an empty reason drops the ": …" part.
std::string status_text(long status, const std::string& reason, const std::string& url) {
    return fmt::format("{} {} Error{} for url: {}", status, status < 500 ? "Client" : "Server",
                       reason.empty() ? "" : ": " + reason, url);
}

// Shared state of get_tavily_client. `g_client_made` records that a decision was taken, even when
// it left `g_client` null for want of a key.
std::mutex g_client_mu;
bool g_client_made = false;
std::shared_ptr<const TavilyClient> g_client;

// A missing or null argument gives the fallback. Any other type is turned into text by value_text
// rather than refused.
std::string arg_text(const Value& args, const char* key, const std::string& fallback) {
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return fallback;
    return value_text(args[key]);
}

// Only an integer counts. A model sending 5.0 or "5" gets the fallback instead.
int64_t arg_int(const Value& args, const char* key, int64_t fallback) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer()) return fallback;
    return args[key].get<int64_t>();
}

const char* const kWebSearchDescription =
    R"(Search the web for current information and documentation through the Tavily search service.

Use it for facts that may be newer than your training: error messages, release notes, vendor documentation, known issues.

Args:
    query: The search query. Be specific and include the key terms.
    max_results: Number of results to return (default: 5).
    topic: "general" for most searches, "news" for current events, "finance" for financial data (default: "general").
    include_raw_content: Also return the full page content of each result (default: false; makes the output much larger).

Returns:
    A map with the "query" and its "results"; each result has "title", "url", "content" (the most relevant part of the page) and "score" (relevance between 0 and 1), plus "raw_content" when asked for. On failure a map with "error" and "query".

IMPORTANT: After searching, read the results and answer the user's question in your own words, citing the page titles or URLs you relied on. Never show the raw search output to the user.)";

const char* const kFetchUrlDescription =
    R"(Fetch one web page and return its content as Markdown.

Use it to read a page whose address you know, such as documentation or an article found with web_search.

Args:
    url: The address to fetch (http or https).
    timeout: Seconds to wait for the connection and for each read (default: 30).

Returns:
    A map with "url" (the final address after redirects), "markdown_content" (the page converted to Markdown), "status_code" (the HTTP status) and "content_length" (characters of the Markdown). On failure a map with "error" and the requested "url".

IMPORTANT: Read the content, take from it what answers the user's question and answer in your own words. Never show the raw Markdown to the user.)";

}  // namespace

TavilyClient::TavilyClient(Options options) : options_(std::move(options)) {}

Value TavilyClient::search(const std::string& query, int64_t max_results, const std::string& topic,
                           bool include_raw_content, std::stop_token stop) const {
    // Without a usable base address from https_base, no request is sent at all.
    std::optional<std::string> base = HttpClient::https_base(options_.base_url);
    if (!base) throw TavilyError("no address of the search service is set");
    HttpRequest req;
    req.method = "POST";
    req.url = *base + "/search";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + options_.api_key}};
    req.body = json_dumps(Value{{"query", query},
                                {"max_results", max_results},
                                {"topic", topic},
                                {"include_raw_content", include_raw_content}});
    // The one time-out setting bounds both connecting and the whole exchange: the default 60 s
    // becomes 60000 ms for each.
    req.connect_timeout_ms = options_.timeout_seconds * 1000;
    req.timeout_ms = options_.timeout_seconds * 1000;
    req.ca_file = options_.ca_file;
    req.stop = stop;
    HttpResponse resp;
    try {
        resp = HttpClient::perform(req);
    } catch (const HttpCancelled&) {
        throw TavilyError("the search was cancelled");
    } catch (const HttpError& e) {
        if (is_timeout(e.what()))
            throw TavilyError(fmt::format("Request timed out after {} seconds.", options_.timeout_seconds));
        throw TavilyError(e.what());
    }
    // Any status other than 200 is a failure. The service's own "detail" explanation is preferred
    // over the generic status line.
    if (resp.status != 200) {
        std::optional<std::string> detail = refusal_detail(resp.body);
        if (detail) throw TavilyError(*detail);
        throw TavilyError(status_text(resp.status, resp.reason, req.url));
    }
    // A 200 answer is returned as parsed, without checking its shape. The model sees whatever
    // fields the service sent.
    Value doc = Value::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) throw TavilyError("the search service answered with something that is not JSON");
    return doc;
}

std::shared_ptr<const TavilyClient> get_tavily_client() {
    std::lock_guard<std::mutex> lock(g_client_mu);
    // Once decided, the answer is kept, including a null client, so a key set later is not seen
    // until the test reset.
    if (g_client_made) return g_client;
    // A settings failure is not remembered: the next call reads them again.
    std::optional<std::string> key = settings().tavily_api_key;
    // Marked made only after settings() returned, so an exception from it leaves the flag false
    // and the next call tries again.
    g_client_made = true;
    if (!key || key->empty()) return g_client;
    TavilyClient::Options o;
    o.api_key = *key;
    if (auto base = env_value(env_vars::TAVILY_BASE_URL)) o.base_url = *base;
    // The CA bundle and base address come straight from the environment, while the key comes from
    // the settings.
    if (auto ca = env_value("SSL_CERT_FILE")) o.ca_file = *ca;
    g_client = std::make_shared<const TavilyClient>(std::move(o));
    return g_client;
}

// Clears both the flag and the client under the same lock, so the next get_tavily_client call
// reads the settings afresh.
void reset_tavily_client_for_tests() {
    std::lock_guard<std::mutex> lock(g_client_mu);
    g_client_made = false;
    g_client.reset();
}

Value web_search(const std::string& query, int64_t max_results, const std::string& topic, bool include_raw_content,
                 std::stop_token stop) {
    std::shared_ptr<const TavilyClient> client;
    // Setting up the client can throw (reading the settings). That is reported to the model like a
    // search failure instead of escaping the tool.
    try {
        client = get_tavily_client();
    } catch (const std::exception& e) {
        return Value{{"error", fmt::format("Web search error: {}", e.what())}, {"query", query}};
    }
    // A null client means no key was configured. This is a separate message so the model can tell
    // the user what to set.
    if (!client)
        return Value{{"error", "Tavily API key not configured. Please set TAVILY_API_KEY environment variable."},
                     {"query", query}};
    try {
        return client->search(query, max_results, topic, include_raw_content, stop);
    } catch (const std::exception& e) {
        return Value{{"error", fmt::format("Web search error: {}", e.what())}, {"query", query}};
    }
}

namespace {

// A body that is no text (an image, an archive, a document): by its declared
// type, else by NUL bytes near its start (text in UTF-16 or UTF-32 begins
// with its byte-order mark).
bool binary_body(const std::string& lowered_type, const std::string& body) {
    // Only the media type counts, lower-cased and without parameters: "application/json;
    // charset=utf-8" is read as "application/json".
    std::string type(StringUtils::trim(lowered_type.substr(0, lowered_type.find(';'))));
    if (!type.empty()) {
        // Textual markers are checked before the binary prefixes, so "application/xml" or
        // "application/ld+json" stay text while "application/pdf" or "image/png" are binary.
        if (type.rfind("text/", 0) == 0) return false;
        for (const char* textual : {"json", "xml", "html", "javascript", "ecmascript", "x-www-form-urlencoded", "yaml",
                                    "toml", "csv", "sql", "x-sh", "graphql", "markdown"})
            if (type.find(textual) != std::string::npos) return false;
        for (const char* binary : {"image/", "audio/", "video/", "font/", "model/", "application/"})
            if (type.rfind(binary, 0) == 0) return true;
    }
    // With no declared type, or one not listed, the body decides. A leading byte-order mark means
    // wide text, whose NUL bytes are expected.
    for (std::string_view bom : {std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF"),
                                 std::string_view("\x00\x00\xFE\xFF", 4)})
        if (std::string_view(body).substr(0, bom.size()) == bom) return false;
    // Only the first 8192 bytes are scanned, so a single NUL in that range marks the body binary.
    return std::string_view(body).substr(0, 8192).find('\0') != std::string_view::npos;
}

}  // namespace

Value fetch_url(const std::string& url, int64_t timeout, std::stop_token stop) {
    auto failure = [&](const std::string& why) {
        return Value{{"error", fmt::format("Fetch URL error: {}", why)}, {"url", url}};
    };
    // The range is checked before any request. A time-out of 0 or a negative one would otherwise
    // disable or break the limits.
    if (timeout <= 0) return failure("timeout must be a positive number of seconds");
    if (timeout > FETCH_MAX_TIMEOUT_SECONDS)
        return failure(fmt::format("timeout must be at most {} seconds", FETCH_MAX_TIMEOUT_SECONDS));
    // For example, a time-out of 30 s gives 30 s to connect, 30 s without progress before a stall,
    // and 120 s for everything.
    const int64_t total_seconds = timeout * FETCH_TOTAL_TIMEOUTS;
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", FETCH_USER_AGENT}};
    req.follow_redirects = true;
    req.max_redirects = 30;
    req.connect_timeout_ms = static_cast<long>(timeout) * 1000;
    req.stall_ms = static_cast<long>(timeout) * 1000;
    // A server that sends a byte now and then is never stalled: the whole
    // exchange has its own limit.
    req.timeout_ms = static_cast<long>(total_seconds) * 1000;
    if (auto ca = env_value("SSL_CERT_FILE")) req.ca_file = *ca;
    req.stop = stop;
    std::string body;
    bool too_large = false;
    // Returning false aborts the transfer. `too_large` records that the abort was this cap, since
    // the HTTP layer then reports only a generic error.
    req.on_body = [&](std::string_view data, long) {
        if (body.size() + data.size() > FETCH_MAX_BYTES) {
            too_large = true;
            return false;
        }
        body.append(data);
        return true;
    };
    HttpResponse resp;
    // Taken just before the request so a time-out can be matched against the whole limit below.
    const auto started = std::chrono::steady_clock::now();
    try {
        resp = HttpClient::perform(req);
    } catch (const HttpTimeout& e) {
        // The HTTP library times the whole limit on a clock of its own, which
        // may run up to 0.05% apart from ours (a slewed clock): a time-out
        // within 1% of the whole limit is that limit. The other limits (the
        // connection, a stall) are a quarter of it.
        const auto whole = std::chrono::milliseconds(total_seconds * 1000);
        // With 120 s as the whole limit, a time-out after at least 118.8 s is reported as the
        // whole limit with the bytes received. An earlier one keeps the library's own message.
        if (std::chrono::steady_clock::now() - started >= whole - whole / 100)
            return failure(fmt::format("the page did not arrive within {} seconds ({} times the timeout of {} s); "
                                       "{} bytes had come",
                                       total_seconds, FETCH_TOTAL_TIMEOUTS, timeout, body.size()));
        return failure(e.what());
    } catch (const HttpError& e) {
        // The cap is 10 MiB (10485760 bytes), so the message reads "response larger than 10 MiB".
        if (too_large) return failure(fmt::format("response larger than {} MiB", FETCH_MAX_BYTES >> 20));
        return failure(e.what());
    }
    // After redirects the final address is reported. The requested one is used when the library
    // gives none.
    std::string final_url = resp.effective_url.empty() ? url : resp.effective_url;
    // Status 400 and above are failures. Lower statuses, redirects already followed, go on to
    // conversion.
    if (resp.status >= 400) return failure(status_text(resp.status, resp.reason, final_url));

    std::string content_type = resp.header("Content-Type").value_or("");
    std::string type = lower(content_type);
    if (binary_body(type, body)) {
        // Decoded as text it would reach the model as a page of stray characters.
        std::string shown_type(StringUtils::trim(content_type.substr(0, content_type.find(';'))));
        std::string note = fmt::format("The response is binary ({}, {} bytes); it was not converted to text.",
                                       shown_type.empty() ? std::string("no declared type") : shown_type, body.size());
        // The length is counted in code points, the same unit as "content_length" of a converted
        // page.
        size_t length = Charset::count_code_points(note);
        return Value{{"url", final_url}, {"markdown_content", std::move(note)}, {"status_code", resp.status},
                     {"content_length", length}};
    }
    bool html;
    // With a declared type, "html" or "xml" anywhere in it selects the HTML converter, so
    // "application/xhtml+xml" and "text/xml" both do.
    if (type.empty()) {
        // No type given: HTML when the body opens with a tag.
        size_t skip = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        size_t first = body.find_first_not_of(" \t\r\n", skip);
        html = first != std::string::npos && body[first] == '<';
    } else {
        html = type.find("html") != std::string::npos || type.find("xml") != std::string::npos;
    }
    // A charset from the Content-Type header wins. Only when the header has none is it guessed
    // from the bytes, with the HTML flag telling the guess where to look.
    std::optional<std::string> declared = Charset::from_content_type(content_type);
    std::string text = Charset::to_utf8(body, declared ? *declared : Charset::guess(body, html));
    // Swapping with an empty string releases the raw body's memory, up to 10 MiB, before the
    // Markdown copy is built.
    std::string().swap(body);
    std::string markdown;
    try {
        // Only HtmlConversionError is turned into an error map here.
        markdown = html ? html_to_markdown(text) : text_to_markdown(text);
    } catch (const HtmlConversionError& e) {
        return failure(e.what());
    }
    size_t length = Charset::count_code_points(markdown);
    return Value{{"url", final_url},
                 {"markdown_content", std::move(markdown)},
                 {"status_code", resp.status},
                 {"content_length", length}};
}

ToolPtr make_web_search_tool() {
    Value params = {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "The search query"}}},
          {"max_results", {{"type", "integer"}, {"default", 5}, {"description", "Number of results to return"}}},
          {"topic",
           {{"type", "string"},
            {"enum", {"general", "news", "finance"}},
            {"default", "general"},
            {"description", "Kind of search"}}},
          {"include_raw_content",
           {{"type", "boolean"}, {"default", false}, {"description", "Include the full page content of each result"}}}}},
        {"required", {"query"}}};
    // The lambda reads the arguments itself instead of relying on the schema defaults, so missing
    // or mistyped values fall back to the same defaults written in the schema.
    return make_tool("web_search", kWebSearchDescription, std::move(params), [](const Value& args, ToolContext& ctx) {
        // Only a real boolean true asks for raw content. A string "true" or a number leaves it
        // off.
        bool raw = args.contains("include_raw_content") && args["include_raw_content"].is_boolean() &&
                   args["include_raw_content"].get<bool>();
        return ToolOutput(web_search(arg_text(args, "query", ""), arg_int(args, "max_results", 5),
                                     arg_text(args, "topic", "general"), raw, ctx.stop_token()));
    });
}

ToolPtr make_fetch_url_tool() {
    Value params = {{"type", "object"},
                    {"properties",
                     {{"url", {{"type", "string"}, {"description", "The URL to fetch (http or https)"}}},
                      {"timeout",
                       {{"type", "integer"},
                        {"default", 30},
                        {"description", "Seconds to wait for the connection and for each read"}}}}},
                    {"required", {"url"}}};
    return make_tool("fetch_url", kFetchUrlDescription, std::move(params), [](const Value& args, ToolContext& ctx) {
        // A missing url becomes "", which reaches fetch_url and comes back as its error map. A
        // non-integer timeout falls back to 30 s.
        return ToolOutput(fetch_url(arg_text(args, "url", ""), arg_int(args, "timeout", 30), ctx.stop_token()));
    });
}

}  // namespace vxdiag::agent
