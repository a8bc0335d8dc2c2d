// A program on the terminal UI toolkit for the terminal tests: it shows the
// events it decodes in a scrolling log, text with control characters in it,
// wide characters, a link, a row of bordered boxes, a text area, a modal
// screen and a toast, and ends in the ways the tests ask for.
//   q        exit(0) with the message "probe done"
//   t        throws an exception that nothing catches
//   z        hands the terminal to `sh -c "stty -a > FILE"` (--stty FILE)
//   w        starts a worker that counts ticks of a 0.05 s timer
//   l        adds 40 lines to the log
//   e        scrolls the log to its end (it follows new lines again)
//   m        opens a modal screen; there y answers "yes", n or Escape nothing
//   n        shows a toast for one second
//   i        focuses the text area (up to 4 rows); Escape leaves it
// A click on a box logs "clicked <id> at x,y"; the bottom row shows the
// log's scroll offset and its largest value. Text selected with the mouse is
// copied to the terminal's clipboard when the button is released.
// --pid FILE writes the process id there once the first frame is drawn.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/termui/terminal.hpp"
#include "common/termui/text_area.hpp"

using namespace vxdiag::termui;

namespace {

template <class W, class... A>
std::unique_ptr<W> make(A&&... a) {
    return std::make_unique<W>(std::forward<A>(a)...);
}

Static* line(Widget& parent, std::string text, std::string id = {}) {
    auto* s = parent.mount(make<Static>(std::move(text), Widget::Props{.id = std::move(id)}));
    s->set_wrap(false);
    return s;
}

class ScrollStatus : public Widget {
    TERMUI_WIDGET_TYPE(ScrollStatus, Widget)

public:
    explicit ScrollStatus(ScrollView* view) : view_(view) {}

protected:
    int content_height(int) override { return 1; }
    // Drawn after the log was laid out in the same frame.
    void render(Canvas& c) override {
        c.put(0, 0, "scroll " + std::to_string(view_->scroll_offset()) + "/" + std::to_string(view_->max_scroll()));
    }

private:
    ScrollView* view_;
};

class Question : public ModalScreen<std::string> {
public:
    Question() {
        auto* box = mount(make<Static>("modal: press y or n", Props{.id = "question"}));
        box->set_can_focus(true);
        bind("y", [this] { dismiss("yes"); });
        bind("n", [this] { dismiss(); });
    }
};

class Probe : public App {
public:
    Probe(std::string pid_file, std::string stty_file)
        : App(AppOptions{nullptr, nullptr, "termui probe"}), pid_file_(std::move(pid_file)), stty_file_(std::move(stty_file)) {}

protected:
    void on_mount() override {
        auto& sheet = stylesheet();
        sheet.add("#header", StyleRules().bold());
        sheet.add("#wide-text", StyleRules().width(cells(20)));
        sheet.add("#boxes", StyleRules().height(cells(3)));
        sheet.add(".box", StyleRules().border(BorderKind::Round, "$primary").width(cells(16)));
        sheet.add(".box:hover", StyleRules().background("$surface-lighten-1"));
        sheet.add("#middle", StyleRules().border(BorderKind::Ascii, "$secondary"));
        sheet.add("#question", StyleRules().width(cells(30)).border(BorderKind::Double, "$warning").background("$surface"));
        sheet.add("#status", StyleRules().dock(Dock::Bottom));
        sheet.add("#editor", StyleRules().min_height(cells(1)).max_height(cells(4)));

        header_ = line(main_screen(), "", "header");
        auto* wide = main_screen().mount(make<Horizontal>());
        line(*wide, "wide:\u4e2d\u6587\U0001F600|x", "wide-text");
        line(*wide, "END");
        // Text that would be control sequences: ESC, BEL and an OSC 52 write.
        line(main_screen(), "ctl:\x1b]52;c;cHJvYmU=\x07|\x1b[2J|end");
        main_screen().mount(make<Static>(std::vector<Line>{{{"link", Style{}.with_link("http://127.0.0.1/a b\x1b")}}}));
        auto* boxes = main_screen().mount(make<Horizontal>(Widget::Props{.id = "boxes"}));
        for (const char* id : {"box-a", "middle", "box-b"}) {
            auto* box = line(*boxes, id == std::string("middle") ? "the middle part that gives way" : id, id);
            if (id != std::string("middle")) box->add_class("box");
            box->on<Click>([this, id](Click& c) {
                log("clicked " + std::string(id) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
            });
        }
        // Focused only on request, so the keys of the other tests stay the
        // application's.
        editor_ = main_screen().mount(make<TextArea>("", Widget::Props{.id = "editor"}));
        editor_->set_can_focus(false);
        on<MouseUp>([this](MouseUp&) {
            std::string text;
            for (Widget* w : walk_widgets())
                if (w->has_selection()) text += (text.empty() ? "" : "\n") + w->selected_text();
            if (text.empty()) return;
            copy_to_clipboard(text);
            log("copied " + std::to_string(text.size()) + " bytes");
        });
        view_ = main_screen().mount(make<ScrollView>(Widget::Props{.id = "log"}));
        stream_ = view_->mount(make<Stream>());
        view_->anchor();
        main_screen().mount(make<ScrollStatus>(view_))->set_id("status");
        show_size();
        loop().call_after_refresh([this] {
            if (!pid_file_.empty()) std::ofstream(pid_file_) << ::getpid() << "\n";
        });
    }

    void on_event(const Event& e) override {
        log(describe(e));
        if (auto* p = std::get_if<Paste>(&e)) log("pasted [" + p->text + "]");
        if (std::holds_alternative<Resize>(e)) show_size();
        App::on_event(e);
    }

    void on_key(const Key& k) override {
        if (k.name == "q") exit({}, 0, "probe done");
        if (k.name == "t") throw std::runtime_error("probe failure on purpose");
        if (k.name == "z") {
            std::string cmd = "stty -a > '" + stty_file_ + "'";
            suspend([&] { std::system(cmd.c_str()); });
            log("resumed");
        }
        if (k.name == "w")
            run_worker([](Probe* self) -> Task<void> {
                for (int i = 1; i <= 3; ++i) {
                    co_await vxdiag::termui::sleep(0.05);
                    self->log("tick " + std::to_string(i));
                }
            }(this), "ticks", true);
        if (k.name == "l")
            for (int i = 1; i <= 40; ++i) log("line " + std::to_string(i));
        if (k.name == "e") view_->scroll_end();
        if (k.name == "m")
            push_screen(make<Question>(), [this](std::optional<std::string> r) { log("modal result " + r.value_or("none")); });
        // Long enough to be seen between two reads of a busy terminal.
        if (k.name == "n") notify("toast from the probe", Severity::Warning, 8.0);
        if (k.name == "i") {
            editor_->set_can_focus(true);
            editor_->focus();
        }
        if (k.name == "escape" && editor_->has_focus()) {
            editor_->blur();
            editor_->set_can_focus(false);
        }
    }

private:
    void show_size() {
        header_->update("termui probe ready " + std::to_string(size().width) + "x" + std::to_string(size().height));
    }
    void log(std::string text) { line(*stream_, std::move(text)); }

    std::string pid_file_, stty_file_;
    Static* header_ = nullptr;
    ScrollView* view_ = nullptr;
    Stream* stream_ = nullptr;
    TextArea* editor_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    std::string pid_file, stty_file = "/dev/null";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--pid") pid_file = argv[i + 1];
        else if (a == "--stty") stty_file = argv[i + 1];
    }
    Probe probe(pid_file, stty_file);
    try {
        return probe.run();
    } catch (const TerminalError& e) {
        std::fprintf(stderr, "termui_probe: %s\n", e.what());
        return 1;
    }
}
