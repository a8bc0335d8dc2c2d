#include "common/termui/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/termui/terminal.hpp"

namespace vxdiag::termui {

namespace {

class TerminalDriver : public Driver {
public:
    explicit TerminalDriver(Terminal& t)
        : t_(t), depth_(detect_color_depth(std::getenv("COLORTERM"), std::getenv("TERM"))) {}
    Size size() const override { return t_.size(); }
    ColorDepth color_depth() const override { return depth_; }
    void write(std::string_view bytes) override { t_.write(bytes); }
    void set_title(std::string_view title) override { t_.set_title(title); }
    void suspend() override { t_.suspend(); }
    void resume() override { t_.resume(); }

private:
    Terminal& t_;
    ColorDepth depth_;
};

const int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

}  // namespace

App::App(AppOptions options)
    : options_(std::move(options)), loop_(options_.clock, options_.executor), title_(options_.title) {
    loop_.set_render([this] { render(); });
}

App::~App() = default;

void App::set_lines(std::vector<Line> lines) {
    lines_ = std::move(lines);
    refresh();
}

void App::set_title(std::string title) {
    title_ = std::move(title);
    if (driver_) driver_->set_title(title_);
}

void App::exit(std::any result, int return_code, std::string message) {
    if (exiting_) return;
    exiting_ = true;
    result_ = std::move(result);
    return_code_ = return_code;
    message_ = std::move(message);
    loop_.stop();
}

void App::start(Driver& driver) {
    driver_ = &driver;
    screen_.resize(driver.size());
    renderer_.set_depth(driver.color_depth());
    renderer_.invalidate();
    if (!title_.empty()) driver.set_title(title_);
    on_mount();
    refresh();
}

void App::stop() {
    if (escape_timer_) loop_.cancel_timer(*escape_timer_), escape_timer_.reset();
    loop_.shutdown_workers(2.0);
    driver_ = nullptr;
}

void App::dispatch(const Event& event) {
    if (auto* r = std::get_if<Resize>(&event)) {
        screen_.resize({r->width, r->height});
        renderer_.invalidate();
        refresh();
    }
    on_event(event);
}

void App::feed(std::string_view bytes) {
    std::vector<Event> events;
    decoder_.feed(bytes, events);
    if (escape_timer_) loop_.cancel_timer(*escape_timer_), escape_timer_.reset();
    if (decoder_.pending())
        escape_timer_ = loop_.set_timer(options_.escape_delay, [this] {
            escape_timer_.reset();
            std::vector<Event> late;
            decoder_.flush(late);
            for (const auto& e : late) dispatch(e);
        });
    for (const auto& e : events) dispatch(e);
}

void App::on_event(const Event& event) {
    if (auto* k = std::get_if<Key>(&event)) on_key(*k);
}

void App::on_key(const Key& key) {
    if (key_handler_) key_handler_(key);
}

void App::draw(Screen& screen) {
    for (int y = 0; y < screen.height() && y < static_cast<int>(lines_.size()); ++y) screen.put(0, y, lines_[static_cast<size_t>(y)]);
}

void App::on_signal(int signo) { exit({}, 128 + signo); }

void App::render() {
    if (!driver_) return;
    screen_.clear();
    screen_.set_cursor(std::nullopt);
    draw(screen_);
    out_.clear();
    renderer_.render(screen_, out_);
    if (!out_.empty()) driver_->write(out_);
}

void App::suspend(const std::function<void()>& child) {
    if (!driver_) return child();
    driver_->suspend();
    struct Back {
        App& app;
        ~Back() {
            app.driver_->resume();
            app.renderer_.invalidate();
            app.refresh();
        }
    } back{*this};
    child();
}

int App::run() {
    Terminal terminal(STDIN_FILENO, STDOUT_FILENO, Terminal::Options{true, options_.mouse, true, true});
    TerminalDriver driver(terminal);
    // Taken down before the terminal is put back, on every way out.
    struct Watches {
        App& app;
        ~Watches() {
            app.loop_.unwatch_fd(STDIN_FILENO);
            for (int s : kExitSignals) app.loop_.unwatch_signal(s);
            app.loop_.unwatch_signal(SIGWINCH);
        }
    } watches{*this};
    loop_.watch_fd(STDIN_FILENO, [this, &terminal] {
        char buf[4096];
        ssize_t n = ::read(terminal.in_fd(), buf, sizeof buf);
        if (n > 0) return feed(std::string_view(buf, static_cast<size_t>(n)));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        loop_.unwatch_fd(STDIN_FILENO);  // end of input or EIO: the terminal hung up
        on_signal(SIGHUP);
    });
    for (int s : kExitSignals) loop_.watch_signal(s, [this](int signo) { on_signal(signo); });
    loop_.watch_signal(SIGWINCH, [this, &terminal](int) {
        Size s = terminal.size();
        if (s != screen_.size()) dispatch(Resize{s.width, s.height});
    });
    loop_.reset_stop();
    start(driver);
    loop_.run();
    stop();
    terminal.restore();
    if (!message_.empty()) std::fprintf(stderr, "%s\n", message_.c_str());
    return return_code_;
}

}  // namespace vxdiag::termui
