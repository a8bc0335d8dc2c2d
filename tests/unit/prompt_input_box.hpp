#pragma once
// The chat's input box as a prompt's key gate sees it, for the menu tests
// without the application: every key the gate handed over (Enter written as
// a line feed) and the line the box holds now (Enter sends it and empties
// the box; Backspace takes off its last character).
#include <string>

#include "handler/agent/tui/widgets/prompt_keys.hpp"

namespace prompt_input_box {

struct InputBox {
    std::string sunk;
    std::string line;

    explicit InputBox(std::string held = {}) : line(std::move(held)) {}
    InputBox(const InputBox&) = delete;
    InputBox& operator=(const InputBox&) = delete;

    void connect(vxdiag::agent::PromptKeys& keys) {
        keys.set_sink([this](const vxdiag::termui::Key& k) {
            if (k.name == "enter") {
                sunk += "\n";
                line.clear();
            } else if (k.name == "backspace") {
                if (!line.empty()) line.pop_back();
            } else {
                sunk += k.character;
                line += k.character;
            }
        });
        keys.set_box([this] { return holds_text(); });
    }
    bool holds_text() const { return line.find_first_not_of(" \n") != std::string::npos; }
};

}  // namespace prompt_input_box
