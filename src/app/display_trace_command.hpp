#pragma once
// `display-trace`: prints the trace-log lines of one earlier run.
#include <string>

#include "app/vxdiag_origin_command.hpp"

namespace vxdiag {

class DisplayTraceCommand : public VxdiagOriginCommand {
public:
    explicit DisplayTraceCommand(IOPtr stdio);
    bool enable_log() const override { return false; }
    CommandOutcome do_leaf(VxdiagHome& home) override;

protected:
    std::string usage_template() const override { return "%s <trace_id> [options]"; }
};

// Every line of the files directly in `dir` (oldest file first by modification
// time) that contains "[<trace_id>]", with each "[<trace_id>] " removed. Polls
// the interrupt flag between pieces of work.
std::string search_trace_logs(const std::string& dir, const std::string& trace_id);

}  // namespace vxdiag
