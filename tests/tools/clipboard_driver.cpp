// Copies a text the way the terminal application does on a mouse release:
// one widget holds the selection and the toolkit's own copy fails, so the
// copy goes to a clipboard helper or to the terminal (OSC 52). Used by the
// clipboard tests in a tmux pane and without a terminal.
//
//   clipboard_driver <text> <notice file>
//
// Writes "<information|warning> <message>" of the notice to the file.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler/agent/media/clipboard.hpp"

namespace {

using namespace vxdiag::agent;

class Widget : public SelectableWidget {
public:
    explicit Widget(std::string text) : text_(std::move(text)) {}
    bool has_selection() const override { return true; }
    std::string selected_text() const override { return text_; }

private:
    std::string text_;
};

class Host : public ClipboardHost {
public:
    Host(std::string text, std::string notice_file) : widget_(std::move(text)), file_(std::move(notice_file)) {}
    std::vector<const SelectableWidget*> widgets() const override { return {&widget_}; }
    void copy_to_clipboard(const std::string&) override { throw std::runtime_error("no toolkit clipboard"); }
    void notify(const std::string& message, NoticeSeverity severity, double, bool) override {
        std::ofstream(file_) << (severity == NoticeSeverity::Information ? "information " : "warning ") << message;
    }

private:
    Widget widget_;
    std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Host host(argv[1], argv[2]);
    copy_selection_to_clipboard(host);
    return 0;
}
