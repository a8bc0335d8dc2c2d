#pragma once
// Where the maker's services live, read from group `services` of section
// `vxdiag` of the inner configuration. Every address is empty by default, and
// a feature whose address is empty does nothing (and says so in verbose
// output).
#include <string>

#include "common/value.hpp"

namespace vxdiag {

struct ServiceSettings {
    std::string ca_file;           // extra CA bundle trusted besides the system store ("~" expanded)
    std::string update_server;     // task-data update server
    std::string release_server;    // release service (recommended version)
    std::string release_referer;   // web site sent to the release service as Referer
    std::string telemetry_server;  // usage-report endpoint
    std::string telemetry_secret;     // key that masks addresses in usage reports
    std::string knowledge_gateway;    // the agent's knowledge-base gateway
    std::string tracing_endpoint;     // API address of the agent's tracing service (project links)
    // Pages the chat's /docs, /changelog and /feedback open (and /help names).
    std::string docs_url;
    std::string changelog_url;
    std::string feedback_url;

    static ServiceSettings from_inner_config(const Value& inner_config);
};

}  // namespace vxdiag
