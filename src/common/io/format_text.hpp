#pragma once
// Coloured texts: the message prefixes and the marks that end a spinner line,
// and StyledText, a message made of plain and coloured parts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io/terminal_text.hpp"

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
    int color() const { return color_; }
    // The text as it stands between the colour codes: for texts of our own
    // only (prefixes, marks). Text from outside goes into a StyledText.
    std::string colored() const { return "\033[" + std::to_string(color_) + "m" + text_ + "\033[39m"; }
    std::string format(bool color) const { return color ? colored() : text_; }
    std::string str() const { return colored(); }

private:
    std::string text_;
    int color_;
};

// A console message of plain and coloured parts. Any part may hold outside
// text (a path, a host's answer, a database value): rendering sends every
// part through terminal_text and only then adds the colours, so an escape
// sequence inside a part shows as visible text and our colours are the only
// ones that reach the terminal.
//   stdio->print("saved in '" + FormtatText::warning(path) + "'");
class StyledText {
public:
    StyledText() = default;
    explicit StyledText(std::string plain) { append(std::move(plain), 0); }
    StyledText(const FormtatText& coloured) { append(coloured.plain(), coloured.color()); }  // NOLINT: implicit

    StyledText& operator+=(std::string_view plain) { return append(std::string(plain), 0); }
    StyledText& operator+=(const StyledText& other) {
        for (const auto& p : other.parts_) append(p.text, p.color);
        return *this;
    }

    // Filtered parts, coloured when `color`.
    std::string render(bool color) const {
        std::string out;
        for (const auto& p : parts_) {
            if (color && p.color) {
                out += "\033[" + std::to_string(p.color) + "m" + terminal_text(p.text) + "\033[39m";
            } else {
                out += terminal_text(p.text);
            }
        }
        return out;
    }
    // The parts joined as given, unfiltered (for a writer that filters itself).
    std::string text() const {
        std::string out;
        for (const auto& p : parts_) out += p.text;
        return out;
    }

private:
    struct Part {
        std::string text;
        int color;  // 0: plain
    };
    StyledText& append(std::string text, int color) {
        if (text.empty()) return *this;
        if (!parts_.empty() && parts_.back().color == color) parts_.back().text += text;
        else parts_.push_back({std::move(text), color});
        return *this;
    }
    std::vector<Part> parts_;
};

// Free functions rather than hidden friends, so that a FormtatText operand
// finds them too ("'" + FormtatText::warning(path) + "'").
inline StyledText operator+(StyledText a, std::string_view b) { return std::move(a += b); }
inline StyledText operator+(StyledText a, const StyledText& b) { return std::move(a += b); }
inline StyledText operator+(std::string_view a, const StyledText& b) {
    StyledText out{std::string(a)};
    return std::move(out += b);
}

struct LogSymbols {
    static FormtatText INFO() { return FormtatText::info("!"); }
    static FormtatText SUCCESS() { return FormtatText::success("ok"); }
    static FormtatText WARNING() { return FormtatText::warning("!!"); }
    static FormtatText ERROR() { return FormtatText::error("x"); }
};

}  // namespace vxdiag
