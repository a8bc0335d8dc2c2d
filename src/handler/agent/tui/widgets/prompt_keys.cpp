#include "handler/agent/tui/widgets/prompt_keys.hpp"

#include "common/termui/app.hpp"

namespace vxdiag::agent {

bool PromptKeys::answers_current(const termui::App* app) const {
    return answers(app ? app->input_frame() : std::nullopt);
}

bool PromptKeys::take_early(const termui::Key& key, const termui::App* app) {
    if (answers_current(app)) return false;
    if (sink_) sink_(key);
    if (key.is_printable()) held_ = true;
    return true;
}

void PromptKeys::take_stray(const termui::Key& key) {
    if (sink_) sink_(key);
    held_ = true;
}

}  // namespace vxdiag::agent
