/*
 * Provides the query_vexora_knowledge_base tool for the agent. create_knowledge_tools resolves the
 * gateway address once and builds the tool; each call fetches a token through the shared getter
 * and hands it to run_query. run_query checks the token, the arguments and the address in that
 * order. It then POSTs query, component and version as JSON, with a bearer token, to the gateway's
 * retrieval path and turns the reply into text for the model. Refusals and request failures are
 * logged as warnings and returned as the tool's text answer, so the model reads them like any
 * other result.
 */
#include "handler/agent/tools/knowledge_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stop_token>

#include "common/config/constants.hpp"
#include "common/service_settings.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.knowledge"); }

// These limits count Unicode code points through chars(), not bytes; the query limit applies after
// context_text has been appended.
constexpr size_t kMaxQueryChars = 4096;
constexpr size_t kMaxComponentChars = 256;
constexpr size_t kMaxVersionChars = 64;
constexpr size_t kMaxAnswerChars = 8000;
constexpr size_t kMaxErrorBodyChars = 2000;
constexpr size_t kPreviewChars = 120;
const char* const kRetrievalPath = "/gateway/retrieval";
const char* const kDefaultComponent = "vexora";

std::string trimmed(std::string_view s) { return std::string(StringUtils::trim(s)); }

size_t chars(std::string_view s) { return StringUtils::code_points(s); }

std::string first_chars(std::string_view s, size_t n) { return std::string(StringUtils::first_code_points(s, n)); }

// A query longer than 120 code points becomes its first 119 followed by an ellipsis, so the logged
// preview never exceeds 120 code points.
std::string preview(const std::string& query) {
    if (chars(query) <= kPreviewChars) return query;
    return first_chars(query, kPreviewChars - 1) + "\u2026";
}

// 300 -> "300.0", 0.5 -> "0.5".
std::string seconds_text(double s) {
    // Used only in the timeout message. A value equal to its integer truncation counts as whole
    // and gets one decimal place.
    if (s == static_cast<double>(static_cast<long long>(s))) return fmt::format("{:.1f}", s);
    return fmt::format("{}", s);
}

std::string gateway_base(const std::string& configured) {
    const char* env = std::getenv("VEXORA_KNOWLEDGE_GATEWAY_BASE");
    std::string base = trimmed(env ? env : "");
    if (base.empty()) base = trimmed(configured);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The host of an http(s) address ("[::1]" for IPv6), lower case.
std::string url_host(const std::string& url) {
    size_t start = url.find("://");
    // Without "://" the whole string is read as authority plus path.
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // A bracketed IPv6 host keeps its brackets and loses the port, so "[::1]:80" gives "[::1]" and
    // matches the loopback check.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        return lower(authority.substr(0, close == std::string::npos ? std::string::npos : close + 1));
    }
    size_t colon = authority.find(':');
    return lower(authority.substr(0, colon));
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal numbers.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        std::string part = host.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(part) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return parts == 4;
}

// Why the address cannot carry the token, or "".
std::string address_problem(const std::string& base) {
    // Order of checks: an empty address is refused before any request, any https address is
    // accepted, and plain http is accepted only for a loopback host. Anything else is refused,
    // with the address shown after mask_url_credentials.
    if (base.empty())
        return "Error: knowledge gateway address is not configured (set VEXORA_KNOWLEDGE_GATEWAY_BASE or "
               "vxdiag.services.knowledge_gateway in the inner configuration); no request was sent.";
    std::string l = lower(base);
    if (l.rfind("https://", 0) == 0) return "";
    if (l.rfind("http://", 0) == 0 && is_loopback_host(url_host(base))) return "";
    return "Error: knowledge gateway address must use https:// (plain http:// only for a loopback host), so that the "
           "bearer token never travels in clear: " + StringUtils::mask_url_credentials(base);
}

std::string not_enabled_text() {
    return "The Vexora knowledge base is not enabled: no bearer token is configured. Once you have obtained a token, "
           "set `bearer_token` (with `enabled: true`) in the `vexora_knowledge` section of " +
           vxdiag_path({"config", "agent.yml"}) + " and start the agent again.";
}

std::string status_message(long status, const std::string& body) {
    // The first truthy value among "message", "detail" and "error" of a JSON object body becomes
    // the text. Otherwise the trimmed body, cut to 2000 code points, is used, or "(empty body)"
    // when nothing is left.
    Value doc = Value::parse(body, nullptr, false);
    if (doc.is_object()) {
        for (const char* key : {"message", "detail", "error"}) {
            auto it = doc.find(key);
            if (it != doc.end() && value_truthy(*it)) return fmt::format("HTTP {}: {}", status, value_text(*it));
        }
    }
    std::string text = trimmed(body);
    if (text.empty()) return fmt::format("HTTP {}: (empty body)", status);
    return fmt::format("HTTP {}: {}", status, first_chars(text, kMaxErrorBodyChars));
}

std::string answer_from(const Value& doc) {
    // A non-object document is returned as its string or its serialised JSON, cut to 8000 code
    // points and then trimmed.
    if (!doc.is_object()) {
        std::string text = doc.is_string() ? doc.get<std::string>() : json_dumps(doc);
        return trimmed(first_chars(text, kMaxAnswerChars));
    }
    std::vector<std::string> pieces;
    const Value* result = find_path(doc, {"data", "outputs", "result"});
    if (result && result->is_array()) {
        for (const auto& passage : *result) {
            if (!passage.is_object()) continue;
            auto text_of = [&](const char* key) -> std::string {
                auto it = passage.find(key);
                if (it == passage.end() || it->is_null()) return "";
                return trimmed(value_text(*it));
            };
            std::string title = text_of("title");
            std::string content = text_of("content");
            // Each passage of data.outputs.result becomes "## title\ncontent", or only the content
            // or title when the other is blank. Passages with neither field, and non-object
            // entries, are skipped.
            if (!title.empty() && !content.empty()) pieces.push_back("## " + title + "\n" + content);
            else if (!content.empty()) pieces.push_back(content);
            else if (!title.empty()) pieces.push_back(title);
        }
    }
    std::string joined;
    for (const auto& p : pieces) {
        if (!joined.empty()) joined += "\n\n";
        joined += p;
    }
    // When no passage yields text, the whole serialised document is the answer, so the model still
    // sees what came back.
    if (joined.empty()) joined = json_dumps(doc);
    return trimmed(first_chars(joined, kMaxAnswerChars));
}

std::string text_arg(const Value& args, const char* name) {
    // Missing keys, null values and non-object arguments all give "", so an optional field sent as
    // null acts as if absent.
    if (!args.is_object()) return "";
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return "";
    return value_text(*it);
}

std::string run_query(const std::string& base, const KnowledgeGatewayOptions& options, const std::string& raw_token,
                      const Value& args, std::stop_token stop) {
    // The token is checked first, so without one the model receives the setup instructions even
    // when its arguments are also invalid.
    std::string token = trimmed(raw_token);
    if (token.empty()) {
        logger().warning("knowledge base query refused: no bearer token configured");
        return not_enabled_text();
    }
    std::string query = trimmed(text_arg(args, "query"));
    std::string context = trimmed(text_arg(args, "context_text"));
    // Context is joined after a blank line before the length check, so both share one budget. A
    // 4000-character query plus a 200-character context gives 4202 code points and is refused.
    if (!context.empty()) query = trimmed(query + "\n\n" + context);
    auto refuse = [](std::string text) {
        logger().warning("knowledge base query refused: " + text);
        return text;
    };
    if (query.empty()) return refuse("Error: query must be non-empty.");
    if (size_t n = chars(query); n > kMaxQueryChars)
        return refuse(fmt::format("Error: query (including context_text) must be at most {} characters (got {}).",
                                  kMaxQueryChars, n));
    std::string component = trimmed(text_arg(args, "component"));
    // A blank component defaults to "vexora". It must then match an allowlist tag exactly, case
    // included, and the refusal lists every tag in sorted order.
    if (component.empty()) component = kDefaultComponent;
    if (size_t n = chars(component); n > kMaxComponentChars)
        return refuse(fmt::format("Error: component must be at most {} characters (got {}).", kMaxComponentChars, n));
    const auto& allowed = knowledge_component_allowlist();
    if (std::find(allowed.begin(), allowed.end(), component) == allowed.end()) {
        std::string list;
        for (const auto& tag : allowed) list += (list.empty() ? "" : ", ") + tag;
        return refuse("Error: component must be exactly one of the gateway allowlist: " + list);
    }
    // An empty version is allowed and is sent to the gateway as "".
    std::string version = trimmed(text_arg(args, "version"));
    if (size_t n = chars(version); n > kMaxVersionChars)
        return refuse(fmt::format("Error: version must be at most {} characters (got {}).", kMaxVersionChars, n));
    if (std::string problem = address_problem(base); !problem.empty()) return refuse(problem);

    std::string url = base + kRetrievalPath;
    // The log line carries only the token's length. The URL passes through mask_url_credentials,
    // and the query preview is JSON-quoted so that line breaks stay on one log line.
    logger().info(fmt::format("knowledge base request: url={} query_len={} query_preview={} has_context={} "
                              "context_len={} component={} version={} token_len={}",
                              StringUtils::mask_url_credentials(url), chars(query), json_dumps(preview(query)),
                              context.empty() ? "false" : "true", chars(context), component,
                              version.empty() ? "(none)" : version, chars(token)));
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = json_dumps(Value{{"query", query}, {"component", component}, {"version", version}});
    // Seconds become milliseconds, and the connect timeout is capped at 10 s without exceeding the
    // total. 300 s gives 300000 ms and 10000 ms; 5 s gives 5000 ms for both.
    req.timeout_ms = static_cast<long>(options.timeout_seconds * 1000);
    req.connect_timeout_ms = std::min<long>(req.timeout_ms, 10000);
    req.ca_file = options.ca_file;
    // The tool context's stop token lets a cancelled turn end the request, which surfaces as
    // HttpCancelled below.
    req.stop = stop;
    HttpResponse resp;
    try {
        resp = HttpClient::perform(req);
    } catch (const HttpTimeout&) {
        return refuse("Error: request timed out after " + seconds_text(options.timeout_seconds) +
                      "s (gateway: " + base + ").");
    } catch (const HttpCancelled&) {
        return refuse("Error: the knowledge base request was cancelled.");
    } catch (const std::exception& e) {
        return refuse("Error: failed to reach knowledge gateway (" + base + "): " + e.what());
    }
    // Invalid UTF-8 is replaced before any parsing or any slicing by code points.
    std::string body = utf8_replace_invalid(resp.body);
    // Any status other than 200 is a refusal, including other 2xx codes.
    if (resp.status != 200) return refuse(status_message(resp.status, body));
    Value doc = Value::parse(body, nullptr, false);
    // A 200 body that is not JSON is returned as plain text cut to 8000 code points, or "(empty
    // response)" when blank.
    if (doc.is_discarded()) {
        std::string text = trimmed(body);
        logger().info(fmt::format("knowledge base answered with text of {} characters", chars(text)));
        return text.empty() ? std::string("(empty response)") : first_chars(text, kMaxAnswerChars);
    }
    std::string answer = answer_from(doc);
    logger().info(fmt::format("knowledge base answered: {} characters", chars(answer)));
    return answer;
}

}  // namespace

const std::vector<std::string>& knowledge_component_allowlist() {
    // The database itself and the rest of its product family.
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> t = {
            "vexora",         "vxserver",        "vxproxy",         "vxdiag",        "wqm",          "zmc",
            "vxadmin",        "vxstack",         "tovik",           "libvxcdc",      "vxclient",     "vxconnector-j",
            "vxconnector-c",  "vxconnector-odbc", "vxconnector-python", "vxconnector-go", "vxloader",  "vxdumper",
            "vxbackup",       "vxcloud",         "vxoperator",      "vxexporter",    "vxdeploy",
        };
        std::sort(t.begin(), t.end());
        return t;
    }();
    return tags;
}

// Only the gateway address and the CA file come from the service settings; timeout_seconds keeps
// the default of a newly constructed KnowledgeGatewayOptions.
KnowledgeGatewayOptions KnowledgeGatewayOptions::from_inner_config(const Value& inner_config) {
    ServiceSettings s = ServiceSettings::from_inner_config(inner_config);
    KnowledgeGatewayOptions o;
    o.gateway = s.knowledge_gateway;
    o.ca_file = s.ca_file;
    return o;
}

std::vector<ToolPtr> create_knowledge_tools(std::function<std::string()> token_getter, KnowledgeGatewayOptions options) {
    // The address is resolved once, when the tool is created, so a later change to the environment
    // variable does not reach this tool.
    std::string base = gateway_base(options.gateway);
    Value schema{
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "The question, in natural language."}}},
          {"context_text",
           {{"type", Value::array({"string", "null"})},
            {"default", nullptr},
            {"description", "Optional long material (logs, error messages); appended to the query within the same "
                            "4096-character budget."}}},
          {"component",
           {{"type", Value::array({"string", "null"})},
            {"default", nullptr},
            {"description", "Product tag, exactly one of the allowed tags; default \"vexora\"."}}},
          {"version",
           {{"type", Value::array({"string", "null"})},
            {"default", nullptr},
            {"description", "Product or documentation version, such as 4.3.0.0."}}}}},
        {"required", {"query"}}};
    std::string tags;
    for (const auto& t : knowledge_component_allowlist()) tags += (tags.empty() ? "" : ", ") + t;
    // The getter sits behind a shared_ptr so that copies of the tool's lambda share one function,
    // which is called anew on each query.
    auto getter = std::make_shared<std::function<std::string()>>(std::move(token_getter));
    return {make_tool(
        "query_vexora_knowledge_base",
        "Asks the Vexora knowledge base for documented information (product documentation, known issues, "
        "troubleshooting guides). It does not know the live state of the user's cluster: use the diagnostic tools "
        "and db_query for that. Put versions known from the cluster into `version` (or the query). `context_text` "
        "(logs, errors) is appended to the query within the same 4096-character budget. `component` must be exactly "
        "one of: " + tags + " (default \"vexora\"). Without a configured token the tool answers with setup "
        "instructions.",
        schema, [base, options, getter](const Value& args, ToolContext& ctx) -> ToolOutput {
            // An empty getter gives an empty token, which run_query answers with the setup
            // instructions.
            std::string token = *getter ? (*getter)() : std::string();
            return run_query(base, options, token, args, ctx.stop_token());
        })};
}

}  // namespace vxdiag::agent
