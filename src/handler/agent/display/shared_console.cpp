/*
 * One stderr console and one optional sink share a single mutex, and console_print sends lines to
 * the sink when one is set. Each ConsoleRoute saves the sink it replaces and restores it when
 * destroyed, so routes must end in reverse order of creation.
 */
#include "handler/agent/display/shared_console.hpp"

#include <mutex>

namespace vxdiag::agent {

namespace {

std::mutex& console_mutex() {
    static std::mutex mu;
    return mu;
}

ConsoleLineSink& current_route() {
    static ConsoleLineSink sink;
    return sink;
}

}  // namespace

Console& shared_console() {
    static Console console(stderr);
    return console;
}

void console_print(const Line& line) {
    std::lock_guard<std::mutex> lock(console_mutex());
    if (current_route()) {
        current_route()(line);
        return;
    }
    shared_console().print(line);
}

ConsoleRoute::ConsoleRoute(ConsoleLineSink sink) {
    std::lock_guard<std::mutex> lock(console_mutex());
    previous_ = std::move(current_route());
    current_route() = std::move(sink);
}

ConsoleRoute::~ConsoleRoute() {
    std::lock_guard<std::mutex> lock(console_mutex());
    current_route() = std::move(previous_);
}

}  // namespace vxdiag::agent
