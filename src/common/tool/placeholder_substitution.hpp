#pragma once
// Placeholder substitution for scene steps, default-deny: a value is put
// into a shell command or a SQL statement only where the scanner knows the
// position is safe for that value, and it arrives there as data. Every other
// position refuses the step (Refused), naming the placeholder and why.
//
// Shell (#{name} of the task variables): the values travel as shell variables
// assigned, each as one single-quoted word, on the command's first line; the
// template refers to them as one double-quoted expansion ("${v}", or ${v}
// where the quoting in force already holds it), so no value is ever read as
// shell text. Refused: an arithmetic or test position ($((...)), ((...)),
// $[...], let, [[ ... -eq ... ]], an array index, ${...}) unless the value is
// a plain integer; the arguments of builtins that read names or code (eval,
// source, trap, read, declare with options, printf -v, test -v, ...); a
// command name made of placeholders alone; a here-document delimiter; a quoted
// here-document body line the value would end; nested backquotes; anything
// after a construct the shell may read in more than one way, or a command
// whose quoting does not close.
//
// SQL (#{name} of the env map, ${name} of the task variables): outside
// literals a value is a bound parameter (a #{name} number stays a bare
// number); a literal holding placeholders becomes one bound parameter. Inside
// back quotes, comments and optimizer hints, which no parameter can stand in,
// only a name (letters, digits, "_", "$", non-ASCII letters) or a number is
// accepted, as written. Inside an executable or versioned comment, which the
// server runs or skips depending on its version, a value is a number or a
// bound parameter that holds neither "*/" nor "/*". Anything after a literal
// or comment whose end depends on the server's mode or version is refused.
//
// Standard library only (the fuzzing target builds it apart).
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::placeholders {

// A step refused: `placeholder` is its text in the template ("#{n}"), `why`
// says why its value cannot stand there (never the value itself).
class Refused : public std::runtime_error {
public:
    Refused(std::string placeholder, std::string why);
    const std::string& placeholder() const { return placeholder_; }
    const std::string& why() const { return why_; }

private:
    std::string placeholder_, why_;
};

// The value of a name, or nullopt when the name has none (the placeholder
// then stays as written).
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Optional sign, digits.
bool is_plain_integer(std::string_view v);
// Optional sign, digits with at most one decimal point.
bool is_plain_number(std::string_view v);
// Letters, digits, "_", "$" and well-formed UTF-8 characters from U+00A0;
// at least one character.
bool is_name_form(std::string_view v);

// The shell command for `tmpl` with every #{name} that `vars` knows filled.
// `tag` makes the variable names (letters and digits; a random one when
// empty), so that no template text can name them. A template without known
// placeholders comes back unchanged.
std::string substitute_shell(std::string_view tmpl, const Lookup& vars, std::string_view tag = {});

// A statement whose values travel apart from its text: each "%s" of `sql`
// stands for the next of `params`, "%%" for one "%" (only when there are
// params).
struct SqlStatement {
    std::string sql;
    std::vector<std::string> params;
};

// #{name} from `env` (names it lacks stay as written), ${name} from `vars`
// (a name it lacks gives the placeholder's own text as the value).
SqlStatement substitute_sql(std::string_view tmpl, const Lookup& env, const Lookup& vars);

}  // namespace vxdiag::placeholders
