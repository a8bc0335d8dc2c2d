#pragma once
// What the agent knows of one connected MCP server and its tools: shown in
// the system prompt's local context and on the MCP screen.
#include <string>
#include <vector>

namespace vxdiag::agent {

struct MCPToolInfo {
    std::string name;
    std::string description;  // empty when the server gives none
};

struct MCPServerInfo {
    std::string name;       // the server's key in the configuration
    std::string transport;  // "stdio", "sse" or "http", as configured
    std::vector<MCPToolInfo> tools;  // in the server's order
};

}  // namespace vxdiag::agent
