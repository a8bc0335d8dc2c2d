#pragma once
// Opening links that widgets draw as styled link spans. The toolkit takes the
// mouse, so the terminal never opens these itself: a widget hands its click
// to open_style_link, which opens the link under the pointer in the user's
// web browser, but only after the URL safety check. Link targets come from
// model and tool text, so a URL that fails the check is never opened (the
// user is told why), and the browser is started without a shell.
#include <string>
#include <string_view>

#include "common/termui/link_policy.hpp"
#include "common/termui/widget.hpp"

namespace vxdiag::agent {

// The toolkit's link policy over check_terminal_link (safety/unicode_security):
// only http and https addresses with a host that pass check_url_safety are
// live; any other link is shown as text in its real form. The application
// installs it for as long as it runs, so Markdown, questions, approvals and
// every other text with links follow it.
termui::LinkView terminal_link_view(std::string_view url);

// The link of the text under the pointer of `event`, if any:
// - none: returns false at once and the click goes on to the widget's other
//   handling;
// - a URL that fails check_url_safety: the warning "Blocked suspicious URL:
//   %s (%s)" is logged and, when `widget` is in an application, a warning
//   toast reads "Blocked suspicious URL: {url without hidden characters}"
//   with the check's first warning (or "Suspicious URL") on a second line;
//   nothing opens and the click goes on;
// - a safe URL: the browser is started; a failure is a debug log line and the
//   click goes on; after a successful start the event is stopped.
// Returns true when a browser was started. Never throws.
bool open_style_link(termui::MouseMessage& event, termui::Widget& widget);

// Starts the web browser on `url`, which must pass check_terminal_link (a
// link that does not is refused with `error` set, nothing started): the
// program named by BROWSER (when set and
// not empty), else xdg-open, found on PATH, with the URL as its one argument
// and no shell on the way. The browser runs detached: in a session and process
// group of its own, its input and output on /dev/null, not waited for (an
// ended one is reaped at the next launch), with the agent's hidden variables
// kept out of its environment. True when the
// program was started; false (with `error` set) when there is none or it
// could not be run.
bool launch_browser(const std::string& url, std::string* error = nullptr);

}  // namespace vxdiag::agent
