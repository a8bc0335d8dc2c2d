// The text area at scale, each figure the median of paired ratios (the two
// sides run alternately):
//  - a keystroke at the end of a 10,000-line text area against one in a
//    10-line area (target: within 2x); a keystroke is the key handled and
//    the next frame drawn;
//  - re-wrapping 1 MiB of text after a resize (the frame that follows it)
//    against `fold -w 80` on the same text (target: within 5x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/termui/app.hpp"
#include "common/termui/text_area.hpp"
#include "lib/paired.hpp"

extern char** environ;

using namespace vxdiag::termui;

namespace {

class NullTerminal : public Driver {
public:
    Size size() const override { return size_; }
    ColorDepth color_depth() const override { return ColorDepth::TrueColor; }
    void write(std::string_view bytes) override { written += bytes.size(); }
    void set_title(std::string_view) override {}
    void suspend() override {}
    void resume() override {}
    Size size_{100, 40};
    size_t written = 0;
};

class InlineExecutor : public Executor {
public:
    void submit(std::function<void()> job) override { job(); }
};

// An application holding one focused text area of at most 10 rows.
class Editor {
public:
    explicit Editor(const std::string& text) : app_(AppOptions{&clock_, &executor_}) {
        area_ = app_.mount(std::make_unique<TextArea>(text, Widget::Props{.id = "area"}));
        app_.stylesheet().add("#area", StyleRules().max_height(cells(10)));
        app_.start(terminal_);
        turn();
        area_->focus();
        turn();
    }
    ~Editor() { app_.stop(); }
    void key(const char* name) {
        app_.dispatch(key_from_name(name));
        turn();
    }
    void resize(int width) {
        terminal_.size_ = {width, 40};
        app_.dispatch(Resize{width, 40});
        turn();
    }
    void turn() {
        for (int i = 0; i < 3 && !app_.loop().idle(); ++i) app_.loop().run_once(0.0);
        app_.loop().run_once(0.0);
    }
    TextArea& area() { return *area_; }

private:
    FakeClock clock_;
    InlineExecutor executor_;
    NullTerminal terminal_;
    App app_;
    TextArea* area_ = nullptr;
};

std::string numbered_lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + " of the text with some words in it\n";
    text.pop_back();
    return text;
}

void BM_KeystrokeAtTheEndOfTenThousandLines(benchmark::State& state) {
    Editor small(numbered_lines(10)), large(numbered_lines(10000));
    vxbench::PairedRatio paired;
    for (auto _ : state) {
        paired.run([&] { large.key("x"); }, [&] { small.key("x"); });
        large.key("backspace");
        small.key("backspace");
    }
    state.counters["ratio"] = paired.median_ratio();
    paired.print("keystroke, 10,000 lines / 10 lines");
}
BENCHMARK(BM_KeystrokeAtTheEndOfTenThousandLines)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// About 1 MiB of prose in paragraphs of up to 600 characters, with some
// accented and wide characters.
std::string prose() {
    static const char* words[] = {"the", "cluster", "node", "log", "trace", "a", "memory", "statement", "of",
                                  "tenant", "caf\u00e9", "\u6570\u636e", "plan", "and", "timeout", "server"};
    std::mt19937 rng(42);
    std::string text;
    while (text.size() < (1u << 20)) {
        const size_t para = rng() % 600;
        std::string line;
        while (line.size() < para) {
            if (!line.empty()) line += ' ';
            line += words[rng() % std::size(words)];
        }
        text += line + '\n';
    }
    return text;
}

double run_fold(const std::string& file) {
    return vxbench::seconds_of([&] {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"fold", "-w", "80", file.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "fold", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&fa);
    });
}

void BM_RewrapAMegabyteAgainstFold(benchmark::State& state) {
    const std::string text = prose();
    char tmpl[] = "/tmp/termui-wrap-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return state.SkipWithError("no temporary file");
    ::close(fd);
    const std::string file = tmpl;
    std::ofstream(file) << text;
    Editor editor(text);
    // The area is as wide as the terminal, and one cell is kept for the
    // cursor: 81 columns wrap at 80.
    vxbench::PairedRatio paired;
    for (auto _ : state) {
        editor.resize(101);
        double ours = 0, theirs = 0;
        if (paired.pairs() % 2 == 0) {
            ours = vxbench::seconds_of([&] { editor.resize(81); });
            theirs = run_fold(file);
        } else {
            theirs = run_fold(file);
            ours = vxbench::seconds_of([&] { editor.resize(81); });
        }
        paired.add(ours, theirs);
    }
    state.counters["ratio"] = paired.median_ratio();
    state.counters["rows"] = editor.area().row_count();
    paired.print("re-wrap 1 MiB after a resize / fold -w 80");
    std::filesystem::remove(file);
}
BENCHMARK(BM_RewrapAMegabyteAgainstFold)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
