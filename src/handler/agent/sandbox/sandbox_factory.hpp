#pragma once
// Choosing a sandbox provider by name, the scope that starts (or reattaches)
// a sandbox, runs the user's set-up script in it and deletes it at the end,
// and the helpers the console entry and the providers share.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/sandbox/sandbox_provider.hpp"

namespace vxdiag::agent {

// Provider names, in the order in which they are tried and listed.
extern const std::vector<std::string> SANDBOX_PROVIDERS;

// A provider name that no provider answers to.
class UnknownSandboxProviderError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

// How the scope talks to the user: one line in a console style ("yellow",
// "green", "red", "dim").
using SandboxPrinter = std::function<void(const std::string& style, const std::string& line)>;
// Lines on standard output through the agent's console (coloured on a terminal).
SandboxPrinter console_printer();

// The provider for `provider_name`. Throws UnknownSandboxProviderError for a
// name not in SANDBOX_PROVIDERS, and SandboxDependencyError for the known
// services, whose clients this program does not include.
std::unique_ptr<SandboxProvider> make_sandbox_provider(const std::string& provider_name);

// A sandbox for the length of a scope: made by create_sandbox, it holds the
// sandbox backend and, when it created the sandbox (no id was given),
// deletes it when it ends. A failing deletion is reported, never thrown.
class SandboxScope {
public:
    SandboxScope(std::string provider_name, std::unique_ptr<SandboxProvider> provider,
                 const std::optional<std::string>& sandbox_id, const std::optional<std::string>& setup_script_path,
                 SandboxPrinter print);
    ~SandboxScope();
    SandboxScope(const SandboxScope&) = delete;
    SandboxScope& operator=(const SandboxScope&) = delete;

    const SandboxBackendPtr& backend() const { return backend_; }
    const std::string& provider_name() const { return provider_name_; }

private:
    void release() noexcept;

    std::string provider_name_;
    std::unique_ptr<SandboxProvider> provider_;
    SandboxPrinter print_;
    SandboxBackendPtr backend_;
    bool delete_at_end_;
};

// Starts a sandbox at the named provider (or reattaches `sandbox_id`) and
// runs the set-up script in it. A set-up failure deletes a sandbox this call
// created before the error is passed on.
std::unique_ptr<SandboxScope> create_sandbox(const std::string& provider_name,
                                             const std::optional<std::string>& sandbox_id = std::nullopt,
                                             const std::optional<std::string>& setup_script_path = std::nullopt,
                                             SandboxPrinter print = console_printer());
// The same with a provider object of the caller's.
std::unique_ptr<SandboxScope> create_sandbox(const std::string& provider_name, std::unique_ptr<SandboxProvider> provider,
                                             const std::optional<std::string>& sandbox_id = std::nullopt,
                                             const std::optional<std::string>& setup_script_path = std::nullopt,
                                             SandboxPrinter print = console_printer());

// The set-up script with "$NAME" and "${NAME}" replaced by the local
// environment's values; references to unset variables stay as written and
// "$$" becomes "$".
std::string expand_setup_script(const std::string& script);

// The working directory of a provider's sandboxes. Throws
// UnknownSandboxProviderError ("Unknown sandbox provider: NAME").
std::string get_default_working_dir(const std::string& provider);

// Checks up front that a provider can be used: nothing to check for "",
// "none" and "langsmith" (whose failure shows when the sandbox is made) or
// for unknown names; SandboxDependencyError for the other four.
void verify_sandbox_deps(const std::string& provider);

// The start-up wait of providers that probe or poll a new sandbox: at most
// timeout / 2 attempts, each one that does not succeed followed by `pause`
// (2 seconds by default). An attempt that throws counts as not succeeded,
// and its message is kept.
inline constexpr int SANDBOX_STARTUP_TIMEOUT = 180;
struct StartupWait {
    bool started = false;
    int attempts = 0;
    std::optional<std::string> last_error;
};
StartupWait wait_for_sandbox_start(const std::function<bool()>& attempt, int timeout_seconds = SANDBOX_STARTUP_TIMEOUT,
                                   const std::function<void()>& pause = {});

}  // namespace vxdiag::agent
