// A program on the terminal UI toolkit for the terminal tests: it shows the
// events it decodes, text with control characters in it, wide characters
// and a link, and ends in the ways the tests ask for.
//   q        exit(0) with the message "probe done"
//   t        throws an exception that nothing catches
//   z        hands the terminal to `sh -c "stty -a > FILE"` (--stty FILE)
//   w        starts a worker that counts ticks of a 0.05 s timer
// --pid FILE writes the process id there once the first frame is drawn.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/termui/app.hpp"
#include "common/termui/terminal.hpp"

using namespace vxdiag::termui;

namespace {

class Probe : public App {
public:
    Probe(std::string pid_file, std::string stty_file)
        : App(AppOptions{nullptr, nullptr, "termui probe"}), pid_file_(std::move(pid_file)), stty_file_(std::move(stty_file)) {}

protected:
    void on_mount() override {
        loop().call_after_refresh([this] {
            if (!pid_file_.empty()) std::ofstream(pid_file_) << ::getpid() << "\n";
        });
    }

    void on_event(const Event& e) override {
        log(describe(e));
        if (auto* p = std::get_if<Paste>(&e)) log("pasted [" + p->text + "]");
        if (auto* k = std::get_if<Key>(&e)) on_key(*k);
        refresh();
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
                    self->refresh();
                }
            }(this), "ticks", true);
    }

    void draw(Screen& s) override {
        Style bold;
        bold.attrs = kBold;
        s.put(0, 0, "termui probe ready " + std::to_string(s.width()) + "x" + std::to_string(s.height()), bold);
        // "END" at column 20 shows whether the terminal agrees on the widths.
        s.put(0, 1, "wide:\u4e2d\u6587\U0001F600|x");
        s.put(20, 1, "END");
        // Text that would be control sequences: ESC, BEL and an OSC 52 write.
        s.put(0, 2, "ctl:\x1b]52;c;cHJvYmU=\x07|\x1b[2J|end");
        s.put(0, 3, "link", Style{}.with_link("http://127.0.0.1/a b\x1b"));
        for (size_t i = 0; i < log_.size(); ++i) s.put(0, 5 + static_cast<int>(i), log_[i]);
    }

private:
    void log(std::string line) {
        log_.push_back(std::move(line));
        while (log_.size() > 15) log_.pop_front();
    }

    std::string pid_file_, stty_file_;
    std::deque<std::string> log_;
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
