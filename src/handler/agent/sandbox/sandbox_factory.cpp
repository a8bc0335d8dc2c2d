/*
 * Maps the five provider names to their sandbox working directories, and turns each known name
 * into a SandboxDependencyError because no provider client is built in; an unknown name gets an
 * error that lists the known ones. SandboxScope takes a provider, starts or reattaches a sandbox,
 * may run a local setup script in it, and deletes the sandbox at the end only when it created it.
 * The setup script has its "$NAME" references filled in from the local environment before it is
 * quoted and handed to bash in the sandbox. release runs from the destructor and from a failed
 * setup; it clears its flag first, so only the first call deletes. wait_for_sandbox_start is the
 * polling loop providers use while a new sandbox boots.
 */
#include "handler/agent/sandbox/sandbox_factory.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace vxdiag::agent {

// These are the same names as the keys of working_dirs(). available_list reads the map, whose
// alphabetical order happens to match this list, so a new provider has to go into both.
const std::vector<std::string> SANDBOX_PROVIDERS = {"agentcore", "daytona", "langsmith", "modal", "runloop"};

namespace {

// A function-local static is built on its first call, so a caller running during another file's
// static initialisation still finds it filled.
const std::map<std::string, std::string>& working_dirs() {
    static const std::map<std::string, std::string> dirs = {{"agentcore", "/tmp"},
                                                            {"daytona", "/home/daytona"},
                                                            {"langsmith", "/tmp"},
                                                            {"modal", "/workspace"},
                                                            {"runloop", "/home/user"}};
    return dirs;
}

// Every lookup by provider name goes through this map, so a name missing from it is unknown
// everywhere.
bool known_provider(const std::string& name) { return working_dirs().count(name) > 0; }

// Example: "modal" becomes "Modal" and "RUNLOOP" becomes "Runloop"; "" stays "". The cast to
// unsigned char keeps toupper and tolower defined for bytes above 127.
std::string capitalize(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

// Gives "agentcore, daytona, langsmith, modal, runloop", in map order.
std::string available_list() {
    std::string out;
    for (const auto& [name, dir] : working_dirs()) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Example: "modal" gives "...has no Modal client (missing package: the Modal sandbox
// integration)."; {1} is used twice, once for each mention of the capitalised name.
SandboxDependencyError missing_integration(const std::string& provider) {
    return SandboxDependencyError(fmt::format(
        "The '{0}' sandbox is not available: this program has no {1} client (missing package: the {1} sandbox integration).",
        provider, capitalize(provider)));
}

// The text counts as valid when utf8_drop_invalid leaves its length unchanged.
bool valid_utf8(const std::string& s) { return utf8_drop_invalid(s).size() == s.size(); }

// Shell-style variable names: the first character is a letter or '_', and later ones may also be
// digits, so "$1" and "$-" are never references.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void run_setup(SandboxBackend& backend, const std::string& path, const SandboxPrinter& print) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw SandboxError("Setup script not found: " + path);
    print("dim", "Running setup script: " + path + "...");
    std::string script;
    try {
        // The 10 MiB cap goes to read_file. Any read error is rethrown as a SandboxError that
        // names the path.
        script = FileUtil::read_file(path, 10 * 1024 * 1024);
    } catch (const std::exception& e) {
        throw SandboxError("Cannot read setup script: " + path + ": " + e.what());
    }
    if (!valid_utf8(script)) throw SandboxError("Setup script is not valid UTF-8: " + path);
    // Expansion happens locally, before quoting, so the remote bash receives the values and not
    // the references. shell_quote makes the whole script one argument of -c.
    ExecuteResponse r = backend.execute("bash -c " + shell_quote(expand_setup_script(script)), std::nullopt);
    // The captured output is printed only on failure, and then the scope stops with an error.
    if (r.exit_code != 0) {
        print("red", fmt::format("Setup script failed (exit {}):", r.exit_code));
        print("dim", r.output);
        throw SandboxError("Setup failed - aborting");
    }
    print("green", get_glyphs().checkmark + " Setup complete");
}

}  // namespace

// Every printer made here shares one Console on stdout, created on the first printed line; the
// lambda captures nothing.
SandboxPrinter console_printer() {
    return [](const std::string& style, const std::string& line) {
        static Console console(stdout);
        console.print(line, style);
    };
}

// This function never returns: an unknown name throws UnknownSandboxProviderError, and a known one
// throws SandboxDependencyError.
std::unique_ptr<SandboxProvider> make_sandbox_provider(const std::string& provider_name) {
    if (!known_provider(provider_name))
        throw UnknownSandboxProviderError(
            fmt::format("Unknown sandbox provider: {}. Available providers: {}", provider_name, available_list()));
    throw missing_integration(provider_name);
}

// Members are initialised in declaration order. delete_at_end_ is true only when no sandbox id was
// given, so a reattached sandbox is left running. An empty print falls back to the console
// printer.
SandboxScope::SandboxScope(std::string provider_name, std::unique_ptr<SandboxProvider> provider,
                           const std::optional<std::string>& sandbox_id,
                           const std::optional<std::string>& setup_script_path, SandboxPrinter print)
    : provider_name_(std::move(provider_name)),
      provider_(std::move(provider)),
      print_(print ? std::move(print) : console_printer()),
      delete_at_end_(!sandbox_id.has_value()) {
    print_("yellow", fmt::format("Starting {} sandbox...", provider_name_));
    backend_ = provider_->get_or_create(sandbox_id);
    // A provider that returns null instead of throwing is still treated as a failure here.
    if (!backend_) throw SandboxError(fmt::format("The {} provider gave no sandbox", provider_name_));
    print_("green",
           fmt::format("{} {} sandbox ready: {}", get_glyphs().checkmark, capitalize(provider_name_), backend_->id()));
    if (setup_script_path) {
        try {
            run_setup(*backend_, *setup_script_path, print_);
        } catch (...) {
            // Nobody will hold this sandbox: one that was made here goes now.
            release();
            // A constructor that throws never runs its destructor, so the release call just above
            // is the only cleanup for a sandbox made here.
            throw;
        }
    }
}

SandboxScope::~SandboxScope() { release(); }

void SandboxScope::release() noexcept {
    // Clearing the flag before the deletion makes release run once, and a failed deletion is never
    // retried.
    if (!delete_at_end_ || !backend_) return;
    delete_at_end_ = false;
    // id is declared outside the try so the warning can name it. It stays "" if backend_->id()
    // itself threw.
    std::string id;
    try {
        id = backend_->id();
        print_("dim", fmt::format("Terminating {} sandbox {}...", provider_name_, id));
        provider_->delete_(id);
        print_("dim",
               fmt::format("{} {} sandbox {} terminated", get_glyphs().checkmark, capitalize(provider_name_), id));
    } catch (const std::exception& e) {
        // Printing the warning can throw as well; that is swallowed to keep the noexcept promise,
        // just like non-std exceptions below.
        try {
            print_("yellow",
                   fmt::format("{} Cleanup failed for {} sandbox {}: {}", get_glyphs().warning, provider_name_, id, e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
}

std::unique_ptr<SandboxScope> create_sandbox(const std::string& provider_name,
                                             const std::optional<std::string>& sandbox_id,
                                             const std::optional<std::string>& setup_script_path, SandboxPrinter print) {
    // The provider is made before any scope exists, so a provider error comes out before anything
    // is printed or started.
    return create_sandbox(provider_name, make_sandbox_provider(provider_name), sandbox_id, setup_script_path,
                          std::move(print));
}

std::unique_ptr<SandboxScope> create_sandbox(const std::string& provider_name, std::unique_ptr<SandboxProvider> provider,
                                             const std::optional<std::string>& sandbox_id,
                                             const std::optional<std::string>& setup_script_path, SandboxPrinter print) {
    // The scope's constructor does all the work, so a failure there leaves no half-built scope
    // behind.
    return std::make_unique<SandboxScope>(provider_name, std::move(provider), sandbox_id, setup_script_path,
                                          std::move(print));
}

// Example with HOME=/root and UNSET not set: "cd $HOME; echo ${HOME}x $$HOME $1 ${UNSET}" becomes
// "cd /root; echo /rootx $HOME $1 ${UNSET}". An unbraced name is read greedily, so "$HOMEx" looks
// up HOMEx.
std::string expand_setup_script(const std::string& script) {
    std::string out;
    out.reserve(script.size());
    size_t i = 0;
    while (i < script.size()) {
        char c = script[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        // Both characters are consumed, which is why "$$HOME" leaves a literal "$HOME" behind
        // instead of expanding it.
        if (i + 1 < script.size() && script[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        size_t start = i + 1;
        bool braced = start < script.size() && script[start] == '{';
        size_t name_at = braced ? start + 1 : start;
        size_t end = name_at;
        if (end < script.size() && name_start(script[end])) {
            ++end;
            while (end < script.size() && name_char(script[end])) ++end;
        }
        // A '$' with no valid name after it, or a '{' with no closing '}' (as in "${HOME" at the
        // end), is not a reference. Only the '$' is emitted, and the characters after it are
        // copied one at a time.
        if (end == name_at || (braced && (end >= script.size() || script[end] != '}'))) {
            // Not a reference: the dollar sign stays as it is.
            out += '$';
            ++i;
            continue;
        }
        std::string name = script.substr(name_at, end - name_at);
        size_t after = braced ? end + 1 : end;
        // An unset variable keeps its exact original text, braces included. A variable set to ""
        // is replaced by nothing.
        if (const char* v = std::getenv(name.c_str())) out += v;
        else out += script.substr(i, after - i);
        i = after;
    }
    return out;
}

// Example: "modal" gives "/workspace"; "docker" throws.
std::string get_default_working_dir(const std::string& provider) {
    auto it = working_dirs().find(provider);
    if (it == working_dirs().end()) throw UnknownSandboxProviderError("Unknown sandbox provider: " + provider);
    return it->second;
}

void verify_sandbox_deps(const std::string& provider) {
    // Only agentcore, daytona, modal and runloop reach the throw.
    if (provider.empty() || provider == "none" || provider == "langsmith" || !known_provider(provider)) return;
    throw missing_integration(provider);
}

// With the default 180 seconds there are 90 attempts and 2-second pauses. A timeout below 2 makes
// no attempt at all, and started stays false. A pause also follows the last failed attempt.
StartupWait wait_for_sandbox_start(const std::function<bool()>& attempt, int timeout_seconds,
                                   const std::function<void()>& pause) {
    StartupWait w;
    for (int i = 0; i < timeout_seconds / 2; ++i) {
        ++w.attempts;
        try {
            if (attempt()) {
                w.started = true;
                return w;
            }
        } catch (const std::exception& e) {
            // Only std::exception is caught; anything else ends the wait. An attempt that later
            // returns false leaves the earlier message in place.
            w.last_error = e.what();
        }
        if (pause) pause();
        else std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return w;
}

}  // namespace vxdiag::agent
