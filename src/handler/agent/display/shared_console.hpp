#pragma once
// The process-wide styled console: printers outside the full-screen
// application (warnings about mentioned files, for one) write their lines
// here. It prints on standard error, so that standard output keeps only what
// a run answers. While the full-screen application owns the terminal it must
// not be written to: the application routes the lines elsewhere (its
// notifications) for as long as a ConsoleRoute lives.
#include <functional>

#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

// The console itself, made on first use.
Console& shared_console();

// Prints one line on the shared console, or hands it to the current route.
// Safe from any thread; lines never interleave. A route runs under the
// console's lock, so it must hand the line on (post it) and never print here.
void console_print(const Line& line);

using ConsoleLineSink = std::function<void(const Line& line)>;

// Routes console_print to `sink` until destroyed, then restores the route
// that was in force before (routes nest).
class ConsoleRoute {
public:
    explicit ConsoleRoute(ConsoleLineSink sink);
    ~ConsoleRoute();
    ConsoleRoute(const ConsoleRoute&) = delete;
    ConsoleRoute& operator=(const ConsoleRoute&) = delete;

private:
    ConsoleLineSink previous_;
};

}  // namespace vxdiag::agent
