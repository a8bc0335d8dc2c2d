#pragma once
// Base of every command of the tree: name, summary, the options every command
// shares, and the parser that reads the command's words.
#include <string>
#include <vector>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

inline constexpr const char* VXDIAG_VERSION = "5.0.0";

// What `--version` prints: "Vexora Diagnostic Tool: <version>" and the build
// time on a second line. Usage reports carry the same text.
std::string version_banner();

class BaseCommand {
public:
    BaseCommand(IOPtr stdio, std::string name, std::string summary);
    virtual ~BaseCommand() = default;
    BaseCommand(const BaseCommand&) = delete;
    BaseCommand& operator=(const BaseCommand&) = delete;

    const std::string& name() const { return name_; }
    const std::string& summary() const { return summary_; }
    const std::string& prev_cmd() const { return prev_cmd_; }
    const std::vector<std::string>& args() const { return args_; }
    const Value& opts() const { return opts_; }
    const std::vector<std::string>& cmds() const { return cmds_; }
    const Value& inner_config_change_map() const { return inner_config_change_map_; }
    AllowUndefinedOptionParser& parser() { return parser_; }
    bool is_init() const { return is_init_; }

    // Acts on the first call only: records the command words so far and the
    // remaining words, and puts help and verbose last in the help listing.
    // `cmd_words` are the words of `cmd` (the program name, group words, name).
    virtual BaseCommand& init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args);
    // Parses `args` into `opts` and `cmds`.
    virtual Value parse_command();
    // Runs the command; the exit status follows from the answer.
    virtual bool do_command() = 0;
    virtual std::string mk_usage();
    // Prints the help through the root console and ends the process with 0.
    [[noreturn]] void show_help();

    // The program name as invoked, shown in the display-trace hint.
    void set_hint_prog(std::string prog) { hint_prog_ = std::move(prog); }
    const std::string& hint_prog() const { return hint_prog_; }

protected:
    void add_inner_config_item(const std::string& item);

    IOPtr stdio_;
    std::string name_;
    std::string summary_;
    std::string prev_cmd_;
    std::vector<std::string> cmd_words_;
    std::vector<std::string> args_;
    Value opts_ = Value::object();
    std::vector<std::string> cmds_;
    bool is_init_ = false;
    bool has_trace_ = true;
    Value inner_config_change_map_ = Value::object();
    std::vector<std::string> inner_config_items_;
    AllowUndefinedOptionParser parser_;
    std::string hint_prog_;
};

// The user's home directory ($HOME, else the password database).
std::string user_home_dir();

}  // namespace vxdiag
