/*
 * Runs each provider call on its own thread through std::async with launch::async, moving the
 * arguments into the task; an exception thrown by the call surfaces from the future's get().
 */
#include "handler/agent/sandbox/sandbox_provider.hpp"

#include <utility>

namespace vxdiag::agent {

std::future<SandboxBackendPtr> SandboxProvider::aget_or_create(std::optional<std::string> sandbox_id, Value options) {
    return std::async(std::launch::async, [this, id = std::move(sandbox_id), opts = std::move(options)] {
        return get_or_create(id, opts);
    });
}

std::future<void> SandboxProvider::adelete(std::string sandbox_id) {
    return std::async(std::launch::async, [this, id = std::move(sandbox_id)] { delete_(id); });
}

}  // namespace vxdiag::agent
