#pragma once
// A group command: files sub-commands under their names and hands the rest of
// the command line to the one the next word names.
#include <memory>
#include <vector>

#include "common/command/base_command.hpp"

namespace vxdiag {

class MajorCommand : public BaseCommand {
public:
    using BaseCommand::BaseCommand;

    // Files `command` under its name (a later one with the same name replaces it).
    BaseCommand& register_command(std::unique_ptr<BaseCommand> command);
    BaseCommand* find_command(const std::string& name) const;
    MajorCommand* find_group(const std::string& name) const;
    const std::vector<std::unique_ptr<BaseCommand>>& commands() const { return commands_; }

    bool do_command() override;
    std::string mk_usage() override;

private:
    std::vector<std::unique_ptr<BaseCommand>> commands_;  // registration order
};

}  // namespace vxdiag
