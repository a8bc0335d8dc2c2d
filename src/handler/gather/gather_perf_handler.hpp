#pragma once
// `gather perf`: CPU samples of every server process (then every proxy
// process) with the host's perf, converted to text on the host, a one-shot
// top of the process's threads, one archive per node, and a flame graph drawn
// on the control host into each archive.
#include <functional>
#include <string>
#include <vector>

#include "handler/gather/flame_graph_maker.hpp"
#include "handler/gather/node_gather_base.hpp"

namespace vxdiag {

class GatherPerfHandler : public NodeGatherBase {
public:
    static constexpr long long MIN_SAMPLE_PERIOD = 1000000;
    static constexpr long long DEFAULT_SAMPLE_PERIOD = 100000000;
    static constexpr int RECORD_SECONDS = 20;

    GatherPerfHandler(const HandlerContext& context, std::string gather_pack_dir = "./", bool is_scene = false);

    VxdiagResult handle() override;

    // The sample period from --count, replaced by the context variable
    // "gather_perf_sample_count" when that is set (non-empty, non-zero). A
    // value that is no whole number (text included) counts as absent; below
    // the minimum or absent gives the default.
    static long long sample_period(const Value& count_option, const Value& context_value, const IOPtr& stdio = nullptr);

    const std::string& scope() const { return scope_; }
    long long count_option() const { return count_option_; }
    // Seconds between the readiness checks of a converted text file.
    void set_ready_wait_seconds(int s) { ready_wait_seconds_ = s; }

private:
    struct Recording;  // one of the two perf recordings
    void gather_node(const Value& node, NodeOutcome& out, bool proxy);
    // The recordings of one process, one host command each; the last command
    // also takes the top snapshot and carries `tail`'s steps (the packing),
    // after `prep` (the process's directory) in the first.
    void gather_process(SshClient& client, const std::string& gather_path, const std::string& pid,
                        const std::string& perf_path, const std::string& prep, command::HostScript& tail,
                        const std::function<void(command::HostScript&)>& add_tail);
    // Adds the recording, its size, the conversion and the text's size.
    struct RecordSteps {
        size_t data = 0, viz = 0;
    };
    RecordSteps add_record_steps(command::HostScript& script, const Recording& rec, const std::string& gather_path,
                                 const std::string& pid) const;
    void report_record(SshClient& client, const Recording& rec, const command::HostScript& script,
                       const RecordSteps& steps, const std::string& gather_path);
    void wait_for_text(SshClient& client, const std::string& remote_path);

    std::string scope_ = "all";
    long long count_option_ = DEFAULT_SAMPLE_PERIOD;
    int ready_wait_seconds_ = 5;
    FlameGraphMaker flame_;
    // What failed during the current node's turn; a row reads "Completed"
    // only when nothing did (the pack is still downloaded and kept).
    std::vector<std::string> step_failures_;
};

}  // namespace vxdiag
