/*
 * Holds a group's sub-commands in registration order and finds them by exact name. mk_usage builds
 * the group's usage text as a name-sorted list of sub-commands with their summaries. do_command
 * takes the first remaining word as a sub-command name, records the extended command words with
 * telemetry, and hands the other words to that sub-command's init and do_command.
 */
#include "app/major_command.hpp"

#include <algorithm>
#include <cstdio>

#include "common/errors.hpp"
#include "telemetry/telemetry.hpp"

namespace vxdiag {

BaseCommand& MajorCommand::register_command(std::unique_ptr<BaseCommand> command) {
    // A linear search by name; a same-name command is replaced in place, so the new one keeps the
    // old one's position in the order.
    for (auto& c : commands_) {
        if (c->name() == command->name()) {
            c = std::move(command);
            return *c;
        }
    }
    commands_.push_back(std::move(command));
    return *commands_.back();
}

BaseCommand* MajorCommand::find_command(const std::string& name) const {
    for (const auto& c : commands_)
        if (c->name() == name) return c.get();
    return nullptr;
}

MajorCommand* MajorCommand::find_group(const std::string& name) const {
    // Null both when no command has this name and when the command found is not a group.
    return dynamic_cast<MajorCommand*>(find_command(name));
}

std::string MajorCommand::mk_usage() {
    std::vector<const BaseCommand*> sorted;
    for (const auto& c : commands_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const BaseCommand* a, const BaseCommand* b) { return a->name() < b->name(); });
    std::string usage = prev_cmd_ + " <command> [options]\n\nAvailable commands:\n";
    for (const BaseCommand* c : sorted) {
        char name[64];
        // Names are left-aligned and padded to 12 columns; snprintf cuts a name longer than 63
        // characters to fit the buffer.
        snprintf(name, sizeof name, "%-12s", c->name().c_str());
        usage += "\n" + std::string(name) + " " + c->summary() + "\n";
    }
    parser_.set_usage(usage);
    return BaseCommand::mk_usage();
}

bool MajorCommand::do_command() {
    if (!is_init_) {
        stdio_->error(name_ + " command not init");
        throw VXDIAGException("command not init");
    }
    if (args_.empty()) {
        stdio_->print("You need to give some commands.\n\nTry `vxdiag --help` for more information.");
        show_help();
    }
    BaseCommand* sub = find_command(args_.front());
    if (!sub) {
        // The shared options (and --version on the root) act during this parse.
        parse_command();
        show_help();
    }
    std::vector<std::string> words = cmd_words_;
    words.push_back(args_.front());
    // The sub-command's hint program is this group's hint when one is set, else the first command
    // word, which is the program name at the root.
    sub->set_hint_prog(hint_prog_.empty() ? cmd_words_.front() : hint_prog_);
    std::vector<std::string> rest(args_.begin() + 1, args_.end());
    // The telemetry switch is decided by the first command word, before the command is pushed, so
    // a development entry records nothing.
    if (Telemetry::is_development_entry(words.front())) telemetry().switch_off();
    telemetry().push_command(words, rest);
    return sub->init(words, rest).do_command();
}

}  // namespace vxdiag
