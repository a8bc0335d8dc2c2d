#pragma once
// Coloured texts: the message prefixes and the marks that end a spinner line.
#include <string>
#include <string_view>

namespace vxdiag {

class FormtatText {
public:
    static constexpr int RED = 31, GREEN = 32, YELLOW = 33, BLUE = 34, CYAN = 36;

    FormtatText(std::string text, int color) : text_(std::move(text)), color_(color) {}
    static FormtatText info(std::string text) { return {std::move(text), BLUE}; }
    static FormtatText suggest(std::string text) { return {std::move(text), GREEN}; }
    static FormtatText success(std::string text) { return {std::move(text), GREEN}; }
    static FormtatText warning(std::string text) { return {std::move(text), YELLOW}; }
    static FormtatText error(std::string text) { return {std::move(text), RED}; }

    const std::string& plain() const { return text_; }
    std::string colored() const { return "\033[" + std::to_string(color_) + "m" + text_ + "\033[39m"; }
    std::string format(bool color) const { return color ? colored() : text_; }
    std::string str() const { return colored(); }

private:
    std::string text_;
    int color_;
};

struct LogSymbols {
    static FormtatText INFO() { return FormtatText::info("!"); }
    static FormtatText SUCCESS() { return FormtatText::success("ok"); }
    static FormtatText WARNING() { return FormtatText::warning("!!"); }
    static FormtatText ERROR() { return FormtatText::error("x"); }
};

}  // namespace vxdiag
