#pragma once
// Output pieces of the standalone console entry `zorvane`: the one-line JSON
// envelope of machine-readable output, the "--json" option every parser level
// carries, and the help screens.
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag {
class AllowUndefinedOptionParser;
}

namespace vxdiag::agent {

class Console;

// {"schema_version": 1, "command": ..., "data": ...} on one line of standard
// output, followed by a line end and flushed.
void write_json(std::string_view command, const Value& data);

// The exit status once the run's output is checked: when standard output
// (or standard error) could not be written, other than to a reader that
// went away, a run that would exit 0 exits 1, and `program` says on standard
// error what was lost.
int finish_output(int status, std::string_view program);

// Asks the question as the console's ask() does (on the controlling
// terminal when standard input is one, else on `out`) and reads the answer
// from standard input: true only for "y" or "yes" (any case); end of input
// and Ctrl-C are a no.
bool confirm(Console& out, const std::string& question);
// The envelope's text without the line end.
std::string json_envelope(std::string_view command, const Value& data);

// Declares "--json" (stored as "output_format" = "json"). A sub-command
// parser passes the value its parent parsed, which a missing "--json" on the
// sub-command leaves alone.
void add_json_output_arg(AllowUndefinedOptionParser& parser, std::string_view inherited = "text");

// The help screens, printed on standard output (a closed pipe is ignored).
enum class HelpScreen {
    Main,
    Agents,
    AgentsList,
    AgentsReset,
    Skills,
    SkillsList,
    SkillsCreate,
    SkillsInfo,
    SkillsDelete,
    Threads,
    ThreadsList,
    ThreadsDelete,
    Update,
};
void show_help(HelpScreen screen);
// Declares "-h"/"--help": prints the screen and throws ExitRequest(0).
void add_help_option(AllowUndefinedOptionParser& parser, HelpScreen screen);
// The screen's text without colours (tests).
std::string help_text(HelpScreen screen);

}  // namespace vxdiag::agent
