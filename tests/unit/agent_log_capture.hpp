/*
 * Swaps in an agent log sink on construction that records each message and its level under a
 * mutex, and puts the previous sink back on destruction, so nested captures must end in reverse
 * order. lines() and levels() hand out copies taken under the lock; text() and contains() search
 * those lines joined with newlines.
 */
#pragma once
// Collects the agent component log lines (INFO and above) for the length of a test.
#include <mutex>
#include <string>
#include <vector>

#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::testing_util {

class AgentLogCapture {
public:
    AgentLogCapture() {
        // The category argument is ignored; lines_ and levels_ grow together, so index i of each
        // belongs to the same call.
        previous_ = agent::set_agent_log_sink([this](int level, std::string_view, std::string_view msg) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(msg);
            levels_.push_back(level);
        });
    }
    ~AgentLogCapture() { agent::set_agent_log_sink(previous_); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    std::vector<int> levels() {
        std::lock_guard<std::mutex> lock(mu_);
        return levels_;
    }
    std::string text() {
        std::string out;
        for (auto& l : lines()) out += l + "\n";
        return out;
    }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    agent::AgentLogSink previous_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<int> levels_;
};

}  // namespace vxdiag::testing_util
