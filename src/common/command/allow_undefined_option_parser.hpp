#pragma once
// The command line parser of every command. It keeps options it does not know
// (with a warning) instead of failing, accepts unique prefixes of long options,
// and lets options stand anywhere among the positional words.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

class AllowUndefinedOptionParser;

struct OptionSpec {
    enum class Action {
        Store,      // one value, stored under `dest`
        StoreTrue,  // no value; true when given
        Append,     // one value per occurrence, appended to a list under `dest`
        Callback,   // `callback` decides; stores nothing by itself
        StoreOptional,  // an optional value: the next word unless it starts with "-",
                        // else `const_value`
    };
    enum class Type { Text, Integer };

    std::vector<std::string> strings;  // "-c", "--config", ...
    std::string dest;                  // key in the option record (empty for callbacks)
    Action action = Action::Store;
    Type type = Type::Text;
    bool takes_value = true;  // Callback only: whether the next word is its value
    Value default_value;      // null: the key holds nothing when the option is absent
    Value const_value;        // StoreOptional given without a value
    std::string help;
    std::string metavar;      // shown in help; the upper-case key by default
    bool secret = false;      // its value is masked in logs and the result's command text
    // Called with the option text as written and its value (when it takes one).
    std::function<void(const std::string& opt, const std::optional<std::string>& value,
                       AllowUndefinedOptionParser& parser)>
        callback;

    bool needs_value() const {
        if (action == Action::Callback) return takes_value;
        return action != Action::StoreTrue && action != Action::StoreOptional;
    }
    std::string display_metavar() const;
};

// Help layout: option strings padded to the help column (or on a line of their
// own when longer); help texts wrapped to the help width unless they carry their
// own line breaks, which are kept and indented to the help column.
class OptionHelpFormatter {
public:
    explicit OptionHelpFormatter(int width = 78, int max_help_position = 24, int indent_increment = 2)
        : width_(width), max_help_position_(max_help_position), indent_(indent_increment) {}
    std::string format_options(const std::vector<std::shared_ptr<OptionSpec>>& options) const;
    static std::string option_strings(const OptionSpec& spec);

private:
    static std::vector<std::string> wrap(const std::string& text, int width);
    int width_;
    int max_help_position_;
    int indent_;
};

class AllowUndefinedOptionParser {
public:
    struct Result {
        Value opts = Value::object();
        std::vector<std::string> positionals;
    };

    // Declares an option. An option string already owned by an earlier option
    // moves to this one; an earlier option left without strings is dropped.
    OptionSpec& add_option(OptionSpec spec);
    // Moves the option owning `opt_string` to the end of the help order.
    void move_to_end(const std::string& opt_string);
    const std::vector<std::shared_ptr<OptionSpec>>& options() const { return options_; }
    const OptionSpec* find(const std::string& opt_string) const;
    const OptionSpec* find_dest(const std::string& dest) const;

    void set_prog(std::string prog) { prog_ = std::move(prog); }
    const std::string& prog() const { return prog_; }
    void set_usage(std::string usage) { usage_ = std::move(usage); }
    const std::string& usage() const { return usage_; }

    // "Usage: <usage>\n"
    std::string format_usage() const;
    // Usage, a blank line, "Options:" and the option list.
    std::string format_help(const OptionHelpFormatter& formatter = OptionHelpFormatter()) const;

    // Parses `args`. A declared option without its value or with a value of the
    // wrong type prints the usage and the error on standard error and throws
    // ExitRequest(2). Undeclared options are stored with a warning on stdout.
    Result parse_args(const std::vector<std::string>& args);

    // Strict: an undeclared option is a usage error like a missing value.
    void set_strict(bool strict) { strict_ = strict; }
    // Stop at the first positional word: it and every word after it are left
    // to the caller as positionals (a command word and its own options).
    void set_stop_at_positional(bool stop) { stop_at_positional_ = stop; }
    // Prints the usage and `msg` on standard error and throws ExitRequest(2).
    [[noreturn]] void error(const std::string& msg) const { fail(msg); }

    // For callbacks: the words not parsed yet, and the record being built.
    std::deque<std::string>& remaining() { return rargs_; }
    Value& values() { return values_; }

    // Whole numbers: decimal with optional sign, or 0x (hex), 0b (binary),
    // leading 0 (octal).
    static std::optional<long long> parse_whole_number(const std::string& text);

private:
    [[noreturn]] void fail(const std::string& msg) const;
    void warn_undeclared(const std::string& msg) const;
    void process_long(std::vector<std::string>& positionals);
    void process_short(std::vector<std::string>& positionals);
    void apply(const OptionSpec& spec, const std::string& opt, const std::optional<std::string>& value);
    void store_undeclared(const std::string& opt, const std::string& word, const std::string& msg);
    // Exact long name first, then a unique prefix; nullptr when none or ambiguous.
    const OptionSpec* match_long(const std::string& opt, std::string& why) const;

    std::vector<std::shared_ptr<OptionSpec>> options_;
    std::string prog_;
    std::string usage_ = "%prog [options]";
    std::deque<std::string> rargs_;
    Value values_ = Value::object();
    bool strict_ = false;
    bool stop_at_positional_ = false;
};

}  // namespace vxdiag
