/*
 * Holds the machinery every command shares: the constructor declares the common options, init
 * records the command words once and fixes the help order, and parse_command runs the parser over
 * the recorded words into opts_ and cmds_. The help and inner-config callbacks act on this command
 * object while parsing is under way, so they can end the run or refuse it mid-parse.
 */
#include "common/command/base_command.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/command/run_refusal.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"

namespace vxdiag {

std::string user_home_dir() {
    // HOME wins when set and non-empty, then the password entry of the real user id, then "/".
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

BaseCommand::BaseCommand(IOPtr stdio, std::string name, std::string summary)
    : stdio_(get_stdio(stdio)), name_(std::move(name)), summary_(std::move(summary)) {
    // Callbacks run inside parse_args, so -h prints help and ends the process at the point it is
    // met, before later words are parsed.
    parser_.add_option({.strings = {"-h", "--help"},
                        .action = OptionSpec::Action::Callback,
                        .takes_value = false,
                        .help = "Show help and exit.",
                        .callback = [this](const std::string&, const std::optional<std::string>&,
                                           AllowUndefinedOptionParser&) { show_help(); }});
    parser_.add_option({.strings = {"-v", "--verbose"},
                        .action = OptionSpec::Action::Callback,
                        .takes_value = false,
                        .help = "Activate verbose output.",
                        .callback = [](const std::string&, const std::optional<std::string>&,
                                       AllowUndefinedOptionParser&) { IO::set_verbose_level(IO::VERBOSE_ALL); }});
    parser_.add_option({.strings = {"--config_password"},
                        .dest = "config_password",
                        .help = "config password",
                        .secret = true});
    // takes_value is true, so the parser always supplies a value before the callback dereferences
    // it.
    parser_.add_option({.strings = {"--inner_config"},
                        .action = OptionSpec::Action::Callback,
                        .takes_value = true,
                        .help = "change inner config. ",
                        .callback = [this](const std::string&, const std::optional<std::string>& value,
                                           AllowUndefinedOptionParser&) { add_inner_config_item(*value); }});
}

BaseCommand& BaseCommand::init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args) {
    // Later calls return at once, keeping the first words and arguments.
    if (is_init_) return *this;
    cmd_words_ = cmd_words;
    prev_cmd_.clear();
    // Joins the words with single spaces: {"vxdiag", "gather", "log"} gives "vxdiag gather log",
    // which becomes the program name in usage and error text.
    for (const auto& w : cmd_words) prev_cmd_ += (prev_cmd_.empty() ? "" : " ") + w;
    args_ = args;
    parser_.set_prog(prev_cmd_);
    // By their long names: a leaf may take "-h" for itself (config does).
    parser_.move_to_end("--help");
    parser_.move_to_end("--verbose");
    is_init_ = true;
    return *this;
}

Value BaseCommand::parse_command() {
    auto result = parser_.parse_args(args_);
    opts_ = std::move(result.opts);
    cmds_ = std::move(result.positionals);
    return opts_;
}

std::string BaseCommand::mk_usage() { return parser_.format_help(OptionHelpFormatter()); }

void BaseCommand::show_help() {
    stdio_->print(mk_usage());
    stdio_->exit(0);
}

void BaseCommand::add_inner_config_item(const std::string& item) {
    inner_config_items_.push_back(item);
    // The whole item list is reparsed on each addition, so the map always reflects every
    // --inner_config given so far. A bad item prints its message to standard error and becomes
    // RunRefusal with status 1 rather than the parser's 2.
    try {
        inner_config_change_map_ = InnerConfigManager::parse_items(inner_config_items_);
    } catch (const VXDIAGInvalidArgs& e) {
        std::string text = terminal_text(e.message().value_or(e.what())) + "\n";
        fflush(stdout);
        fwrite(text.data(), 1, text.size(), stderr);
        throw RunRefusal(1, e.message().value_or(e.what()));
    }
}

}  // namespace vxdiag
