#pragma once
// The leaves of the command tree. Each row of the command table names a
// leaf's words, summary, home operation and option declarations; a leaf's
// options are added in exactly one place, its declaration function.
#include <string>
#include <vector>

#include "app/vxdiag_origin_command.hpp"

namespace vxdiag {

class MajorCommand;

// Declares a leaf's options; the shared definitions every leaf table refers to
// are named methods.
class LeafOptions {
public:
    LeafOptions(AllowUndefinedOptionParser& parser, IOPtr stdio) : p_(parser), stdio_(std::move(stdio)) {}
    const IOPtr& stdio() const { return stdio_; }

    void text(std::vector<std::string> strings, Value def, std::string help, std::string dest = {},
              bool secret = false);
    void integer(std::vector<std::string> strings, long long def, std::string help, std::string dest = {});
    void append(std::vector<std::string> strings, std::string help, std::string dest = {});
    void flag(std::vector<std::string> strings, std::string help, std::string dest = {}, Value def = nullptr);

    void from();
    void to();
    void since();
    void grep();
    void store_dir();
    void temp_dir();
    void recent_count();
    void redact();
    void c();
    void config();
    void env(std::string help);
    // Adds a callback option that takes `takes_value` and stores under `dest`.
    void callback(OptionSpec spec) { p_.add_option(std::move(spec)); }

private:
    static std::string key_of(const std::vector<std::string>& strings);
    AllowUndefinedOptionParser& p_;
    IOPtr stdio_;
};

struct CommandEntry {
    const char* parent;         // words of the parent group; "" for the root
    const char* name;
    const char* class_name;     // the command's class name, as documented
    const char* summary;
    const char* operation;      // home operation; nullptr marks a group
    const char* function_type;  // "" when the operation takes none
    void (*declare)(LeafOptions&);
    // Chosen instead of function_type when the leaf's words hold "--files".
    const char* offline_function_type = nullptr;
    // The usage text when it is more than "%s [options]".
    const char* usage = nullptr;
};

// Every group and leaf in registration order (display-trace is built apart).
const std::vector<CommandEntry>& command_table();

// A leaf that makes one call to its home operation.
class LeafCommand : public VxdiagOriginCommand {
public:
    LeafCommand(IOPtr stdio, const CommandEntry& entry);
    const CommandEntry& entry() const { return entry_; }
    // Declares the entry's options (once); init() does it for the leaf that runs.
    void declare_options();
    BaseCommand& init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args) override;
    CommandOutcome do_leaf(VxdiagHome& home) override;
    // The function type this run's words choose.
    std::string function_type() const;

protected:
    std::string usage_template() const override;

private:
    const CommandEntry& entry_;
    bool declared_ = false;
};

// The `--env` items of `rca run`, merged one by one into the map built so far.
// Throws VXDIAGInvalidArgs "Key or val (<item>) is illegal: <reason>".
void merge_env_item(Value& env, const std::string& item, const IOPtr& stdio);

// Builds the groups and leaves of the table under `root`.
void register_command_table(MajorCommand& root, const IOPtr& stdio);

}  // namespace vxdiag
