#pragma once
// Which keys may answer a prompt that opens by itself in the transcript while
// the user may be typing for the chat (an approval, a question): only keys
// read while the prompt was on the screen. Keys read before it showed go to
// the chat's input box, where they were meant to go; text typed into the
// prompt that is none of its keys goes there too. After such text, Enter is
// held until the user moves in the prompt, so a line meant for the chat
// ("/quit" and Enter) never answers it. Both prompts use this one gate.
#include <cstdint>
#include <functional>
#include <optional>

#include "common/termui/input.hpp"

namespace vxdiag::termui {
class App;
}

namespace vxdiag::agent {

class PromptKeys {
public:
    // Where text that is not the prompt's goes (the chat's input box).
    void set_sink(std::function<void(const termui::Key&)> sink) { sink_ = std::move(sink); }

    // The frame from which the prompt, or what stands for it, is on the
    // screen (the first call counts).
    void shown_from(uint64_t frame) {
        if (!shown_from_) shown_from_ = frame;
    }
    // Whether input read while frame `read_at` was on the screen may answer
    // (nothing: not read input, which always may).
    bool answers(std::optional<uint64_t> read_at) const {
        return !read_at || (shown_from_ && *read_at >= *shown_from_);
    }
    // The same for the input being dispatched by `app`.
    bool answers_current(const termui::App* app) const;

    // A key that reached the prompt but was read before it showed: handed
    // to the input box (text and Backspace; other keys are dropped) and
    // taken (true). Text so handed holds Enter.
    bool take_early(const termui::Key& key, const termui::App* app);
    // Text typed into the prompt that is none of its keys: handed to the
    // input box; Enter is held from now on.
    void take_stray(const termui::Key& key);

    bool enter_held() const { return held_; }
    // A move in the prompt answers the hold; true when there was one.
    bool release() {
        const bool was = held_;
        held_ = false;
        return was;
    }

private:
    std::function<void(const termui::Key&)> sink_;
    std::optional<uint64_t> shown_from_;
    bool held_ = false;
};

}  // namespace vxdiag::agent
