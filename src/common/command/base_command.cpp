#include "common/command/base_command.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/command/mask_shim.hpp"
#include "common/errors.hpp"

namespace vxdiag {

std::string user_home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

BaseCommand::BaseCommand(IOPtr stdio, std::string name, std::string summary)
    : stdio_(get_stdio(stdio)), name_(std::move(name)), summary_(std::move(summary)) {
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
    parser_.add_option({.strings = {"--inner_config"},
                        .action = OptionSpec::Action::Callback,
                        .takes_value = true,
                        .help = "change inner config. ",
                        .callback = [this](const std::string&, const std::optional<std::string>& value,
                                           AllowUndefinedOptionParser&) { add_inner_config_item(*value); }});
}

BaseCommand& BaseCommand::init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args) {
    if (is_init_) return *this;
    cmd_words_ = cmd_words;
    prev_cmd_.clear();
    for (const auto& w : cmd_words) prev_cmd_ += (prev_cmd_.empty() ? "" : " ") + w;
    args_ = args;
    parser_.set_prog(prev_cmd_);
    parser_.move_to_end("-h");
    parser_.move_to_end("--help");
    parser_.move_to_end("-v");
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

namespace {

void merge_into(Value& target, const Value& change) {
    for (auto it = change.begin(); it != change.end(); ++it) {
        if (it.value().is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
            merge_into(target[it.key()], it.value());
        } else {
            target[it.key()] = it.value();
        }
    }
}

}  // namespace

void BaseCommand::add_inner_config_item(const std::string& item) {
    auto refuse = [&](const std::string& reason) {
        // The item may carry a secret (a password setting): shown masked.
        std::string shown = masking::mask_argv({item}).front();
        std::string text = "Key or val (" + shown + ") is illegal: " + reason + "\n";
        fflush(stdout);
        fwrite(text.data(), 1, text.size(), stderr);
        throw ExitRequest(1);
    };
    size_t eq = item.find('=');
    if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos)
        refuse("cannot split the item at '=': it must hold exactly one '='");
    std::string key = item.substr(0, eq);
    std::string val = item.substr(eq + 1);
    if (key.empty()) return;
    if (val.empty()) refuse("val is None");
    if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
        refuse("Key starts or ends '.'");
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    Value change = val;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        Value level = Value::object();
        level[*it] = std::move(change);
        change = std::move(level);
    }
    merge_into(inner_config_change_map_, change);
}

}  // namespace vxdiag
