#pragma once
// The leaves of the command tree. Each row of the command table names a
// leaf's words, summary, home operation and option declarations; a leaf's
// options are added in exactly one place, its declaration function.
#include <string>
#include <vector>

#include "common/command/vxdiag_origin_command.hpp"

namespace vxdiag {

class MajorCommand;

// Declares a leaf's options; the shared definitions every leaf table refers to
// are named methods.
class LeafOptions {
public:
    explicit LeafOptions(AllowUndefinedOptionParser& parser) : p_(parser) {}

    void text(std::vector<std::string> strings, Value def, std::string help, std::string dest = {},
              bool secret = false);
    void integer(std::vector<std::string> strings, long long def, std::string help, std::string dest = {});
    void append(std::vector<std::string> strings, std::string help, std::string dest = {});
    void flag(std::vector<std::string> strings, std::string help, std::string dest = {});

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

private:
    static std::string key_of(const std::vector<std::string>& strings);
    AllowUndefinedOptionParser& p_;
};

struct CommandEntry {
    const char* parent;         // words of the parent group; "" for the root
    const char* name;
    const char* class_name;     // the command's class name, as documented
    const char* summary;
    const char* operation;      // home operation; nullptr marks a group
    const char* function_type;  // "" when the operation takes none
    void (*declare)(LeafOptions&);
};

// Every group and leaf in registration order (display-trace is built apart).
const std::vector<CommandEntry>& command_table();

// A leaf that makes one call to its home operation.
class LeafCommand : public VxdiagOriginCommand {
public:
    LeafCommand(IOPtr stdio, const CommandEntry& entry);
    const CommandEntry& entry() const { return entry_; }
    CommandOutcome do_leaf(VxdiagHome& home) override;

private:
    const CommandEntry& entry_;
};

// Builds the groups and leaves of the table under `root`.
void register_command_table(MajorCommand& root, const IOPtr& stdio);

}  // namespace vxdiag
