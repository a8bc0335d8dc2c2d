#include "handler/agent/tui/links.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/termui/app.hpp"
#include "common/tool/find_program.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/safety/unicode_security.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.widgets.links"); }

}  // namespace

termui::LinkView terminal_link_view(std::string_view url) {
    TerminalLink link = check_terminal_link(url);
    return {link.live, std::move(link.shown)};
}

bool launch_browser(const std::string& url, std::string* error) {
    if (!check_terminal_link(url).live) {
        if (error) *error = "not an http or https address with a host that passes the URL check";
        return false;
    }
    const char* chosen = std::getenv("BROWSER");
    const std::string program = chosen && *chosen ? chosen : "xdg-open";
    auto path = find_on_path(program);
    if (!path) {
        if (error) *error = fmt::format("no browser program {} on the search path", program);
        return false;
    }
    ChildSpec spec;
    spec.argv = {program, url};
    spec.program = *path;
    spec.env = child_environment();
    // A session of its own: a process group apart from ours, and no
    // controlling terminal, so our Ctrl-C or hang-up does not reach it. The
    // one child that outlives us by design: the user reads the page on.
    spec.group = ChildGroup::session;
    spec.lifetime = ChildLifetime::detached;
    // Not waited for (a browser may run for hours): the spawning thread
    // reaps what outlives us by design once it ends.
    try {
        spawn_child(spec);
    } catch (const std::system_error& e) {
        if (error) *error = fmt::format("{}: {}", *path, std::strerror(e.code().value()));
        return false;
    }
    return true;
}

bool open_style_link(termui::MouseMessage& event, termui::Widget& widget) {
    try {
        if (event.link.empty()) return false;
        const std::string url = event.link;
        if (TerminalLink link = check_terminal_link(url); !link.live) {
            const std::string detail = link.reason.empty() ? "Suspicious URL" : link.reason;
            log().warning(fmt::format("Blocked suspicious URL: {} ({})", url, detail));
            if (termui::App* app = widget.app()) {
                try {
                    app->notify(fmt::format("Blocked suspicious URL: {}\n{}", strip_dangerous_unicode(url), detail),
                                termui::Severity::Warning);
                } catch (const std::exception& e) {
                    log().debug(fmt::format("Could not show the blocked-URL notice: {}", e.what()));
                }
            }
            return false;
        }
        std::string error;
        if (!launch_browser(url, &error)) {
            log().debug(fmt::format("Could not open {} in a browser: {}", url, error));
            return false;
        }
        event.stop();
        return true;
    } catch (const std::exception& e) {
        log().debug(fmt::format("Opening a link failed: {}", e.what()));
        return false;
    }
}

}  // namespace vxdiag::agent
