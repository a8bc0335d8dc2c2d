/*
 * Parses a command's argument words into a record of option values plus a list of positional
 * words, and lays out help text for the declared options. add_option keeps the declared specs in
 * order; parse_args first fills each key with its default, then drains a deque of remaining words,
 * sending "--" words to process_long and "-x" clusters to process_short, which find a spec and
 * hand the value to apply. Undeclared options are stored under a key built from their text unless
 * strict mode is on, and usage errors print to standard error and throw RunRefusal with status 2.
 * Callbacks receive the parser itself and may read or consume the remaining words.
 */
#include "common/command/allow_undefined_option_parser.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/command/run_refusal.hpp"
#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

namespace {

// Prefix test: rfind anchored at position 0 can only match at the start, so no later occurrence is
// searched.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string upper(std::string s) {
    // Casting through unsigned char keeps toupper defined for negative char values.
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Chooses the placeholder shown after a value-taking option: an explicit metavar wins, then the
// record key upper-cased (key "store_dir" gives "STORE_DIR"), then the first long name, and
// "VALUE" when there is none.
std::string OptionSpec::display_metavar() const {
    if (!metavar.empty()) return metavar;
    if (!dest.empty()) return upper(dest);
    // A callback option without a key: its first long name, upper-cased.
    for (const auto& s : strings) {
        if (starts_with(s, "--")) {
            std::string m = upper(s.substr(2));
            std::replace(m.begin(), m.end(), '-', '_');
            return m;
        }
    }
    return "VALUE";
}

// ---- help layout ---------------------------------------------------------

std::string OptionHelpFormatter::option_strings(const OptionSpec& spec) {
    // Joins every option string with ", " and, when the option takes a value, attaches the
    // placeholder after each one: "=" after long names, a space after short ones. For example
    // {"-c"} with key "c" gives "-c C", and the value-taking callback --inner_config gives
    // "--inner_config=INNER_CONFIG".
    std::string out;
    for (const auto& s : spec.strings) {
        if (!out.empty()) out += ", ";
        out += s;
        if (spec.needs_value()) out += (starts_with(s, "--") ? "=" : " ") + spec.display_metavar();
    }
    return out;
}

// Greedy word wrap: whitespace runs collapse to one space, and a word joins the current line only
// if line, space and word fit in width. A word longer than width is never split; it fills a line
// alone. Text that is empty or only whitespace yields no lines.
std::vector<std::string> OptionHelpFormatter::wrap(const std::string& text, int width) {
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) ++j;
        // Only trailing whitespace remained, so there is no further word.
        if (j == i) break;
        std::string word = text.substr(i, j - i);
        i = j;
        if (line.empty()) {
            line = word;
        } else if (static_cast<int>(line.size() + 1 + word.size()) <= width) {
            line += " " + word;
        } else {
            lines.push_back(line);
            line = word;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string OptionHelpFormatter::format_options(const std::vector<std::shared_ptr<OptionSpec>>& options) const {
    size_t max_len = 0;
    // The help column comes from the widest option text plus the indent. With the defaults (width
    // 78, max position 24, indent 2) and a widest text of 33 characters, max_len is 35,
    // help_position = min(37, 24) = 24, help_width = 54 and opt_width = 20.
    for (const auto& o : options) max_len = std::max(max_len, option_strings(*o).size() + indent_);
    int help_position = std::min(static_cast<int>(max_len) + 2, max_help_position_);
    // help_width never drops below 11, even when the help column sits near or past the total
    // width.
    int help_width = std::max(width_ - help_position, 11);
    int opt_width = help_position - indent_ - 2;

    std::string out;
    for (const auto& o : options) {
        std::string opts = option_strings(*o);
        int indent_first;
        // Option text wider than opt_width gets a line of its own and its help starts on the next
        // line at the help column; shorter text is padded so the help begins on the same line.
        // With opt_width 20, "-h, --help" (10 characters) gets 20 - 10 + 2 = 12 spaces and its
        // help starts at column 2 + 10 + 12 = 24.
        if (static_cast<int>(opts.size()) > opt_width) {
            out += std::string(indent_, ' ') + opts + "\n";
            indent_first = help_position;
        } else {
            out += std::string(indent_, ' ') + opts + std::string(opt_width - opts.size() + 2, ' ');
            indent_first = 0;
        }
        // Without help, only the same-line case still owes a newline; the own-line case already
        // ended its line.
        if (o->help.empty()) {
            if (indent_first == 0) out += "\n";
            continue;
        }
        std::vector<std::string> lines;
        // Help carrying its own line breaks is split on them verbatim and not re-wrapped; a
        // trailing newline yields a final empty line.
        if (o->help.find('\n') != std::string::npos) {
            size_t start = 0;
            while (true) {
                size_t nl = o->help.find('\n', start);
                lines.push_back(o->help.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
        } else {
            lines = wrap(o->help, help_width);
            // Keeps lines[0] valid below when the help is only whitespace.
            if (lines.empty()) lines.push_back("");
        }
        out += std::string(indent_first, ' ') + lines[0] + "\n";
        // Every line after the first starts at the help column, whichever branch produced the
        // lines.
        for (size_t k = 1; k < lines.size(); ++k) out += std::string(help_position, ' ') + lines[k] + "\n";
    }
    return out;
}

// ---- declarations ----------------------------------------------------------

OptionSpec& AllowUndefinedOptionParser::add_option(OptionSpec spec) {
    // Takes each new string away from every earlier option, then drops options left with no
    // strings. BaseCommand declares {"-h", "--help"}; a later {"-h"} leaves the help option with
    // only "--help". Specs live behind shared_ptr, so the returned reference survives options_
    // growing, until a later declaration removes that option.
    for (const auto& s : spec.strings) {
        for (auto& o : options_) {
            auto& strs = o->strings;
            strs.erase(std::remove(strs.begin(), strs.end(), s), strs.end());
        }
    }
    options_.erase(std::remove_if(options_.begin(), options_.end(),
                                  [](const std::shared_ptr<OptionSpec>& o) { return o->strings.empty(); }),
                   options_.end());
    options_.push_back(std::make_shared<OptionSpec>(std::move(spec)));
    return *options_.back();
}

// Only the first option owning the string moves; an unknown string leaves the order unchanged. The
// order decides the help listing and, for options sharing a key, whose default parse_args stores.
void AllowUndefinedOptionParser::move_to_end(const std::string& opt_string) {
    auto it = std::find_if(options_.begin(), options_.end(), [&](const std::shared_ptr<OptionSpec>& o) {
        return std::find(o->strings.begin(), o->strings.end(), opt_string) != o->strings.end();
    });
    if (it == options_.end()) return;
    auto keep = *it;
    options_.erase(it);
    options_.push_back(keep);
}

// Exact match on any option string; add_option keeps each string owned by a single option, so the
// first hit is the only one.
const OptionSpec* AllowUndefinedOptionParser::find(const std::string& opt_string) const {
    for (const auto& o : options_)
        if (std::find(o->strings.begin(), o->strings.end(), opt_string) != o->strings.end()) return o.get();
    return nullptr;
}

// Options without a key, such as callbacks, never match, even when dest is empty.
const OptionSpec* AllowUndefinedOptionParser::find_dest(const std::string& dest) const {
    for (const auto& o : options_)
        if (!o->dest.empty() && o->dest == dest) return o.get();
    return nullptr;
}

std::string AllowUndefinedOptionParser::format_usage() const {
    // Falls back to prog_ plus " [options]" only when usage_ is empty.
    return "Usage: " + (usage_.empty() ? prog_ + " [options]" : usage_) + "\n";
}

std::string AllowUndefinedOptionParser::format_help(const OptionHelpFormatter& formatter) const {
    return format_usage() + "\nOptions:\n" + formatter.format_options(options_);
}

// ---- parsing ---------------------------------------------------------------

std::optional<long long> AllowUndefinedOptionParser::parse_whole_number(const std::string& text) {
    // The prefix decides the base before any digit is read: "0x" or "0b" in either case give 16 or
    // 2, any other leading "0" gives octal, and a sign is honoured only for decimal, so "-0x10"
    // fails on the 'x'. Examples: "0x1F" gives 31, "010" gives 8, "0" gives 0, "08" fails because
    // 8 is not below base 8, and "0x" alone fails with no digits.
    int base = 10;
    std::string digits = text;
    // substr(0, 2) returns the whole text when it is shorter, so an empty or one-character input
    // still reaches the later checks.
    std::string head = text.substr(0, 2);
    for (auto& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool negative = false;
    if (head == "0x") {
        base = 16;
        digits = text.substr(2);
    } else if (head == "0b") {
        base = 2;
        digits = text.substr(2);
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
        digits = text.substr(1);
        // A bare "0" has no digits after the octal prefix yet is zero.
        if (digits.empty()) return 0;
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        digits = text.substr(1);
    }
    if (digits.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        // Rejects any digit that would carry v past INT64_MAX before multiplying, so v always fits
        // in long long and the cast and negation below stay in range.
        if (v > (static_cast<unsigned long long>(INT64_MAX) - d) / base) return std::nullopt;
        v = v * base + d;
    }
    long long r = static_cast<long long>(v);
    return negative ? -r : r;
}

// Flushes stdout first so text already printed there comes before the error when both streams
// share a terminal. Usage, program name and message go to standard error, then RunRefusal(2, msg)
// carries the bare message upward; the call never returns.
void AllowUndefinedOptionParser::fail(const std::string& msg) const {
    std::string text = terminal_text(format_usage() + "\n" + prog_ + ": error: " + msg) + "\n";
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    throw RunRefusal(2, msg);
}

void AllowUndefinedOptionParser::warn_undeclared(const std::string& msg) const {
    // Printed straight to standard output: it happens before the console knows
    // about silent mode, and must reach the user either way.
    std::string line = (isatty(STDIN_FILENO) ? "\033[33m[WARN]\033[39m " : "warn: ") + terminal_text(msg) + "\n";
    // The colour prefix is used only when standard input is a terminal; otherwise the line starts
    // with a plain "warn: ".
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// In strict mode the message becomes a usage error before anything is stored. Otherwise the key is
// the option text without leading dashes and with '-' turned into '_', and the value is what
// follows the option and its '=' in the word: "--foo-bar=x" stores "x" under "foo_bar", while
// "--foo-bar" stores true. The following word is never consumed, so a separate value word stays a
// positional.
void AllowUndefinedOptionParser::store_undeclared(const std::string& opt, const std::string& word,
                                                  const std::string& msg) {
    if (strict_) fail(msg);
    std::string key = opt;
    while (!key.empty() && key.front() == '-') key.erase(key.begin());
    std::replace(key.begin(), key.end(), '-', '_');
    std::string value = word.size() > opt.size() + 1 ? word.substr(opt.size() + 1) : std::string();
    if (value.empty()) values_[key] = true;
    else values_[key] = value;
    warn_undeclared(msg);
}

void AllowUndefinedOptionParser::apply(const OptionSpec& spec, const std::string& opt,
                                       const std::optional<std::string>& value) {
    // Store and Append require a value; every caller passes one for them, since needs_value() is
    // true for both actions.
    switch (spec.action) {
        case OptionSpec::Action::StoreTrue:
            values_[spec.dest] = true;
            return;
        case OptionSpec::Action::Callback:
            if (spec.callback) spec.callback(opt, value, *this);
            return;
        case OptionSpec::Action::StoreOptional:
            // Given without a value, StoreOptional stores const_value, not the default.
            values_[spec.dest] = value ? Value(*value) : spec.const_value;
            return;
        case OptionSpec::Action::Store:
        case OptionSpec::Action::Append: {
            Value v = *value;
            // Integer options convert through parse_whole_number; a bad number is a usage error
            // naming the option as it was written.
            if (spec.type == OptionSpec::Type::Integer) {
                auto n = parse_whole_number(*value);
                if (!n) fail("option " + echoed(opt) + ": invalid integer value: '" + echoed(*value) + "'");
                v = *n;
            }
            if (spec.action == OptionSpec::Action::Store) {
                values_[spec.dest] = std::move(v);
            } else {
                // Any non-array value, such as a null default, is replaced by an empty array on
                // first use, so "--grep a --grep b" yields the list ["a", "b"].
                if (!values_[spec.dest].is_array()) values_[spec.dest] = Value::array();
                values_[spec.dest].push_back(std::move(v));
            }
            return;
        }
    }
}

// An exact name wins outright. Otherwise every long string that opt prefixes is a candidate,
// counted per string, so one option with two matching long names is ambiguous too. With "--config"
// and "--config_password" declared, "--conf" matches both and why lists them, while "--config"
// matches exactly. No match or several fill why and return nullptr.
const OptionSpec* AllowUndefinedOptionParser::match_long(const std::string& opt, std::string& why) const {
    if (const OptionSpec* exact = find(opt)) return exact;
    const OptionSpec* hit = nullptr;
    std::vector<std::string> names;
    for (const auto& o : options_) {
        for (const auto& s : o->strings) {
            if (starts_with(s, "--") && starts_with(s, opt.c_str())) {
                names.push_back(s);
                hit = o.get();
            }
        }
    }
    if (names.size() == 1) return hit;
    if (names.empty()) {
        why = "no such option: " + echoed(opt);
    } else {
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
        why = "ambiguous option: " + echoed(opt) + " (" + list + "?)";
    }
    return nullptr;
}

void AllowUndefinedOptionParser::process_long(std::vector<std::string>& positionals) {
    // Copied before pop_front, which would invalidate a reference to the front word.
    std::string word = rargs_.front();
    rargs_.pop_front();
    std::string opt = word;
    std::optional<std::string> attached;
    // Only the first '=' splits, so "--x=a=b" gives the value "a=b".
    if (auto eq = word.find('='); eq != std::string::npos) {
        opt = word.substr(0, eq);
        attached = word.substr(eq + 1);
    }
    std::string why;
    const OptionSpec* spec = match_long(opt, why);
    // Unknown and ambiguous names both go to store_undeclared with the reason, which fails only in
    // strict mode.
    if (!spec) {
        store_undeclared(opt, word, why);
        return;
    }
    std::optional<std::string> value;
    if (spec->needs_value()) {
        if (attached) {
            value = attached;
        } else {
            // Without '=', the next word is the value even when it starts with "-"; with no word
            // left it is a usage error.
            if (rargs_.empty()) fail(opt + " option requires 1 argument");
            value = rargs_.front();
            rargs_.pop_front();
        }
    } else if (spec->action == OptionSpec::Action::StoreOptional) {
        // StoreOptional takes an attached value, else the next word unless it starts with "-",
        // else nothing, so apply stores const_value.
        if (attached) value = attached;
        else if (!rargs_.empty() && !starts_with(rargs_.front(), "-")) {
            value = rargs_.front();
            rargs_.pop_front();
        }
    } else if (attached) {
        // A flag or value-less callback written with "=value" is rejected, even when the value is
        // empty.
        fail(echoed(opt) + " option does not take a value");
    }
    apply(*spec, opt, value);
}

// Walks a cluster such as "-vh" one letter at a time. A value-taking letter uses the rest of the
// word as its value ("-cfile" gives "file") or else the next word, and ends the cluster; a flag
// letter is applied and the walk goes on.
void AllowUndefinedOptionParser::process_short(std::vector<std::string>& positionals) {
    std::string word = rargs_.front();
    rargs_.pop_front();
    for (size_t i = 1; i < word.size(); ++i) {
        std::string opt = std::string("-") + word[i];
        const OptionSpec* spec = find(opt);
        // An undeclared letter ends the walk; letters after it are not looked at.
        if (!spec) {
            store_undeclared(opt, word, "no such option: " + echoed(opt));
            return;
        }
        if (spec->needs_value()) {
            std::optional<std::string> value;
            if (i + 1 < word.size()) {
                value = word.substr(i + 1);
            } else {
                if (rargs_.empty()) fail(opt + " option requires 1 argument");
                value = rargs_.front();
                rargs_.pop_front();
            }
            apply(*spec, opt, value);
            return;
        }
        // Same as a value option, except the next word is taken only when it does not start with
        // "-".
        if (spec->action == OptionSpec::Action::StoreOptional) {
            std::optional<std::string> value;
            if (i + 1 < word.size()) {
                value = word.substr(i + 1);
            } else if (!rargs_.empty() && !starts_with(rargs_.front(), "-")) {
                value = rargs_.front();
                rargs_.pop_front();
            }
            apply(*spec, opt, value);
            return;
        }
        apply(*spec, opt, std::nullopt);
    }
}

AllowUndefinedOptionParser::Result AllowUndefinedOptionParser::parse_args(const std::vector<std::string>& args) {
    // Each call starts from an empty record, so nothing carries over between parses.
    values_ = Value::object();
    for (const auto& o : options_) {
        // When several options share a key, the earliest in options_ supplies its default.
        if (o->dest.empty() || values_.contains(o->dest)) continue;
        values_[o->dest] = o->default_value;
    }
    rargs_.assign(args.begin(), args.end());
    Result result;
    while (!rargs_.empty()) {
        const std::string& w = rargs_.front();
        // "--" ends option parsing: every later word is positional, even ones starting with "-".
        if (w == "--") {
            rargs_.pop_front();
            result.positionals.insert(result.positionals.end(), rargs_.begin(), rargs_.end());
            rargs_.clear();
        } else if (starts_with(w, "--")) {
            process_long(result.positionals);
        } else if (w.size() > 1 && w[0] == '-') {
            process_short(result.positionals);
        } else if (stop_at_positional_) {
            result.positionals.insert(result.positionals.end(), rargs_.begin(), rargs_.end());
            rargs_.clear();
        } else {
            // w refers to the front element, so it is copied into the result before pop_front.
            result.positionals.push_back(w);
            rargs_.pop_front();
        }
    }
    result.opts = values_;
    return result;
}

}  // namespace vxdiag
