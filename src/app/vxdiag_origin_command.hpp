#pragma once
// Base of every leaf command: the run sequence of one leaf, from parsing its
// words to printing the result and setting the exit status.
#include <string>
#include <vector>

#include "common/command/base_command.hpp"
#include "app/vxdiag_home.hpp"
#include "common/errors.hpp"

namespace vxdiag {

class VxdiagOriginCommand : public BaseCommand {
public:
    VxdiagOriginCommand(IOPtr stdio, std::string name, std::string summary);

    const std::string& trace_id() const { return trace_id_; }

    BaseCommand& init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args) override;
    // Joins the time words of --from/--to, then parses.
    Value parse_command() override;
    // Refuses to run inside the tool's own work directory (status 1).
    void start_check();
    bool do_command() override;

    // Whether the run opens the trace log.
    virtual bool enable_log() const { return true; }
    // The leaf's one call into the home object.
    virtual CommandOutcome do_leaf(VxdiagHome& home);

    // A separate "hh:mm:ss" word after the value of --from or --to is joined
    // to that value with one blank.
    static std::vector<std::string> preprocess_argv(const std::vector<std::string>& words);
    static bool is_valid_time_format(const std::string& word);

protected:
    // The usage line; "%s" stands for the command words so far.
    virtual std::string usage_template() const { return "%s [options]"; }
    // The option record with every secret value masked, for logs and displays.
    Value masked_opts() const;
    // The command line with the pre-processed words, secrets masked.
    std::string masked_command_text() const;

    // Whether a refusal is answered with the result document: silent mode as
    // applied, or, before the home object has applied it, as configured.
    bool refusal_is_silent() const;
    // A refusal of the run before the home object exists: the error on the
    // console (the trace log alone in silent mode), then ExitRequest(1).
    [[noreturn]] void refuse(const std::string& reason);
    // In silent mode, the one result document for a run that ends without a
    // result: code and reason of the refusal, or of the failure.
    void print_refusal_document(int code, const std::string& reason);
    // The same for an exit request: its code and reason when it is a RunRefusal.
    void print_refusal_document(const ExitRequest& e);
    // Step 9's output: trace ID and command text set, the document printed.
    void print_result_document(VxdiagResult& result);

    std::string trace_id_;
    std::vector<std::string> preprocessed_args_;
    bool home_built_ = false;
    bool document_printed_ = false;
};

}  // namespace vxdiag
