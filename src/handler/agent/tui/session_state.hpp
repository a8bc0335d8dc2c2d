#pragma once
// What every turn of the terminal application reads about its session: the
// conversation thread that turns run in and whether approval prompts are
// answered "approve" without asking.
#include <optional>
#include <string>

namespace vxdiag::agent {

class TextualSessionState {
public:
    // Without a thread id a fresh one is taken from the thread store's generator.
    explicit TextualSessionState(bool auto_approve = false, std::optional<std::string> thread_id = std::nullopt);

    // Replaces the thread id with a fresh one and returns it.
    std::string reset_thread();

    bool auto_approve = false;
    std::string thread_id;
};

}  // namespace vxdiag::agent
