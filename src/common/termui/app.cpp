/*
 * Implements the application frame: the constructor registers themes and the main screen, and
 * run() takes the process's terminal, watches standard input and signals on the loop, and drives
 * start, the loop and stop. Bytes read from the terminal pass through feed, which decodes them and
 * dispatches events; keys go through bindings and the focus chain, and the mouse goes to the
 * widget recorded at its cell by compose. Each render repaints every screen and the toasts into
 * screen_, writes the renderer's bytes to the driver, then destroys removed widgets whose workers
 * have all ended. Focus, hover, pressed buttons and selections are held as Ref handles, and forget
 * clears them when their widget leaves the tree.
 */
#include "common/termui/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/termui/terminal.hpp"

namespace vxdiag::termui {

namespace {

// Adapts a Terminal to the Driver interface; the colour depth is worked out once, at construction,
// from COLORTERM, TERM and NO_COLOR.
class TerminalDriver : public Driver {
public:
    explicit TerminalDriver(Terminal& t)
        : t_(t), depth_(detect_color_depth(std::getenv("COLORTERM"), std::getenv("TERM"), std::getenv("NO_COLOR"))) {}
    Size size() const override { return t_.size(); }
    ColorDepth color_depth() const override { return depth_; }
    void write(std::string_view bytes) override { t_.write(bytes); }
    void set_title(std::string_view title) override { t_.set_title(title); }
    void suspend() override { t_.suspend(); }
    void resume() override { t_.resume(); }
    std::string take_typed_ahead() override { return t_.take_typed_ahead(); }

private:
    Terminal& t_;
    ColorDepth depth_;
};

// The signals run() watches and unwatches; each one reaches on_signal and so ends the run with 128
// plus its number.
const int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

}  // namespace

// screens_ gets the main screen here, before any other call can need it, so screens_.back() in
// focused() and focus_chain always has a screen. While the constructor runs, a derived application
// is not yet built, so apply_theme uses App's own theme_variable_defaults; start applies the theme
// again for that reason.
App::App(AppOptions options)
    : options_(std::move(options)), loop_(options_.clock, options_.executor), title_(options_.title) {
    app_ = this;
    loop_.set_render([this] { render(); });
    for (auto& t : builtin_themes()) register_theme(std::move(t));
    // An options theme that no registered theme has falls back to "default-dark" instead of
    // leaving theme_name_ unmatched.
    theme_name_ = themes_.count(options_.theme) ? options_.theme : "default-dark";
    apply_theme();
    screens_.push_back(std::make_unique<ScreenWidget>());
    attach_screen(*screens_.back());
    toasts_ = std::make_unique<ToastRack>();
    toasts_->attach(this);
    // Tab and Shift+Tab are non-priority bindings, so a focused widget that takes these keys
    // itself gets them first.
    bind("tab", [this] { return focus_next(); }, {.description = "Focus next", .show = false});
    bind("shift+tab", [this] { return focus_previous(); }, {.description = "Focus previous", .show = false});
}

App::~App() = default;

// With layout, every widget of every screen and of the toast rack forgets its layout; the walk
// uses an explicit stack, so a deep tree does not deepen the call stack.
void App::refresh(bool layout) {
    if (layout) {
        std::vector<Widget*> todo;
        for (auto& s : screens_) todo.push_back(s.get());
        todo.push_back(toasts_.get());
        while (!todo.empty()) {
            Widget* w = todo.back();
            todo.pop_back();
            w->forget_layout();
            for (auto& c : w->children_) todo.push_back(c.get());
        }
    }
    loop_.request_render();
}

void App::set_lines(std::vector<Line> lines) {
    lines_ = std::move(lines);
    refresh();
}

void App::set_title(std::string title) {
    title_ = std::move(title);
    if (driver_) driver_->set_title(title_);
}

// Only the first call counts; a later exit while the loop winds down cannot replace the result,
// code or message.
void App::exit(std::any result, int return_code, std::string message) {
    if (exiting_) return;
    exiting_ = true;
    result_ = std::move(result);
    return_code_ = return_code;
    message_ = std::move(message);
    loop_.stop();
}

// The screen is sized and the renderer invalidated before on_mount, so the first frame is drawn in
// full at the driver's size.
void App::start(Driver& driver) {
    driver_ = &driver;
    screen_.resize(driver.size());
    renderer_.set_depth(driver.color_depth());
    renderer_.invalidate();
    if (!title_.empty()) driver.set_title(title_);
    apply_theme();  // with the derived application's own variables
    on_mount();
    refresh();
    // Typed before the first frame: keys for what on_mount focused.
    feed_typed_ahead();
}

// The escape timer is cancelled so a pending flush cannot dispatch keys after the driver is gone.
void App::stop() {
    if (escape_timer_) loop_.cancel_timer(*escape_timer_), escape_timer_.reset();
    loop_.shutdown_workers(2.0);
    driver_ = nullptr;
}

// The new size is applied to screen_ before on_event, so handlers of the Resize already see it.
void App::dispatch(const Event& event) {
    if (auto* r = std::get_if<Resize>(&event)) {
        screen_.resize({r->width, r->height});
        renderer_.invalidate();
        refresh();
    }
    on_event(event);
}

// read_at is the frame shown when these bytes arrived; it stays the input frame for events flushed
// later by the escape timer too. The previous input_frame_ is put back afterwards, also when a
// handler throws, so a nested feed leaves the outer value intact.
void App::feed(std::string_view bytes) {
    std::vector<Event> events;
    decoder_.feed(bytes, events);
    const uint64_t read_at = frame_;
    auto dispatch_read = [this](const std::vector<Event>& read, uint64_t at) {
        const std::optional<uint64_t> outer = input_frame_;
        input_frame_ = at;
        try {
            for (const auto& e : read) dispatch(e);
        } catch (...) {
            input_frame_ = outer;
            throw;
        }
        input_frame_ = outer;
    };
    // New bytes can complete the sequence the timer was waiting on, so the old timer is always
    // cancelled and a new one set only if the decoder is still holding bytes. Example: ESC alone
    // arms the timer for escape_delay (0.05 s) and its flush yields the Escape key; if "[A"
    // arrives first, the decoder completes an arrow key and no timer is left.
    if (escape_timer_) loop_.cancel_timer(*escape_timer_), escape_timer_.reset();
    if (decoder_.pending())
        escape_timer_ = loop_.set_timer(options_.escape_delay, [this, read_at, dispatch_read] {
            escape_timer_.reset();
            std::vector<Event> late;
            decoder_.flush(late);
            dispatch_read(late, read_at);
        });
    dispatch_read(events, read_at);
}

void App::feed_typed_ahead() {
    if (!driver_) return;
    if (std::string keys = driver_->take_typed_ahead(); !keys.empty()) feed(keys);
}

// A paste with no focused widget goes to the active screen, so it is never dropped.
void App::on_event(const Event& event) {
    if (auto* k = std::get_if<Key>(&event)) {
        dispatch_key(*k);
    } else if (auto* m = std::get_if<Mouse>(&event)) {
        dispatch_mouse(*m);
    } else if (auto* p = std::get_if<Paste>(&event)) {
        Widget* target = focused();
        if (!target) target = &active_screen();
        target->post<Pasted>(p->text);
    } else if (auto* f = std::get_if<Focus>(&event)) {
        post<AppFocusChanged>(f->gained);
    }
}

void App::on_key(const Key& key) {
    if (key_handler_) key_handler_(key);
}

// In lines mode compose is not called, so frame_ does not advance and hits_ keeps whatever it
// held, and lines beyond the screen's height are not drawn.
void App::draw(Screen& screen) {
    if (lines_.empty()) return compose(screen);
    for (int y = 0; y < screen.height() && y < static_cast<int>(lines_.size()); ++y) screen.put(0, y, lines_[static_cast<size_t>(y)]);
}

// Example: SIGINT, signal 2, gives return code 130.
void App::on_signal(int signo) { exit({}, 128 + signo); }

// The cursor is hidden unless draw places it; removed widgets are checked after each frame,
// because a frame is when they can no longer be in use by painting.
void App::render() {
    if (!driver_) return;
    screen_.clear();
    screen_.set_cursor(std::nullopt);
    draw(screen_);
    out_.clear();
    renderer_.render(screen_, out_);
    if (!out_.empty()) driver_->write(out_);
    bury_the_dead();
}

// Without a driver the child simply runs. Back's destructor restores capture and terminal, forces
// a full redraw and feeds keys typed during the child, even when the child throws.
void App::suspend(const std::function<void()>& child) {
    if (!driver_) return child();
    driver_->suspend();
    // The child gets the real standard output and error.
    if (capture_) capture_->pause();
    struct Back {
        App& app;
        ~Back() {
            if (app.capture_) app.capture_->resume();
            app.driver_->resume();
            app.renderer_.invalidate();
            app.refresh();
            app.feed_typed_ahead();
        }
    } back{*this};
    child();
}

int App::run() {
    // These checks come before any terminal state is changed, so a TerminalError leaves the
    // terminal as it was.
    if (!::isatty(STDIN_FILENO)) throw TerminalError("standard input is not a terminal");
    if (!::isatty(STDOUT_FILENO)) throw TerminalError("standard output is not a terminal");
    const TerminalTraits traits = terminal_traits(std::getenv("TERM"));
    if (!traits.cursor)
        throw TerminalError("TERM is unset, empty or \"dumb\": the terminal cannot show a full-screen interface");
    // Nothing but the frames may reach the terminal: other writers go to
    // the capture and come back as text the application shows.
    std::optional<OutputCapture> capture;
    // The capture's callback does not show anything itself: it posts show_captured to the loop,
    // which runs it on a later turn.
    if (options_.capture_output) capture.emplace([this] { loop_.post([this] { show_captured(); }); });
    // capture is a local of run; Uncapture clears capture_ on every way out, including exceptions,
    // before capture itself is destroyed, so the member never points at a dead object.
    struct Uncapture {
        App& app;
        ~Uncapture() { app.capture_ = nullptr; }
    } uncapture{*this};
    // When capturing, the terminal writes its frames to the capture's terminal descriptor instead
    // of standard output; mouse reporting needs both the option and the terminal's modes.
    Terminal terminal(STDIN_FILENO, capture ? capture->terminal_fd() : STDOUT_FILENO,
                      Terminal::Options{traits.modes, options_.mouse && traits.modes, traits.modes, traits.modes,
                                        traits.modes, traits.modes});
    capture_ = capture ? &*capture : nullptr;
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
        // A read of 0 (end of input) or an error other than EINTR or EAGAIN stops watching and is
        // treated as a hang-up.
        ssize_t n = ::read(terminal.in_fd(), buf, sizeof buf);
        if (n > 0) return feed(std::string_view(buf, static_cast<size_t>(n)));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        loop_.unwatch_fd(STDIN_FILENO);  // end of input or EIO: the terminal hung up
        on_signal(SIGHUP);
    });
    for (int s : kExitSignals) loop_.watch_signal(s, [this](int signo) { on_signal(signo); });
    // Only a real size change is dispatched, so repeated SIGWINCH signals at the same size cause
    // no relayout.
    loop_.watch_signal(SIGWINCH, [this, &terminal](int) {
        Size s = terminal.size();
        if (s != screen_.size()) dispatch(Resize{s.width, s.height});
    });
    loop_.reset_stop();
    start(driver);
    loop_.run();
    // Workers are stopped and the terminal restored first, then late captured output and the exit
    // message are printed, so both land on the normal screen.
    stop();
    terminal.restore();
    capture_ = nullptr;
    // Output that arrived too late to be shown is printed now.
    if (capture) capture->stop();
    if (!message_.empty()) std::fprintf(stderr, "%s\n", message_.c_str());
    return return_code_;
}

// Example: "\x1b[31mfail\r\n\nok" gives the lines "fail" and "ok": the colour sequence and the
// carriage return before a newline are removed and empty lines are dropped. An ESC "[" run not
// ending in "m" stays as text.
void App::show_captured() {
    if (!capture_) return;
    const std::string text = capture_->take();
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Colour sequences (ESC "[" parameters "m") would only show as
        // escapes: removed. Every other control stays for the screen to show.
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < text.size() && text[j] == 'm') {
                i = j;
                continue;
            }
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(std::move(line));
            line.clear();
            continue;
        }
        line += c;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    if (!lines.empty()) on_captured_output(lines);
}

// At most eight lines are shown; for 11 lines the toast shows eight and then "(3 more lines)", as
// a warning lasting 8 seconds.
void App::on_captured_output(const std::vector<std::string>& lines) {
    constexpr size_t kShown = 8;
    std::string text;
    for (size_t i = 0; i < lines.size() && i < kShown; ++i) text += (i ? "\n" : "") + lines[i];
    if (lines.size() > kShown) text += "\n(" + std::to_string(lines.size() - kShown) + " more lines)";
    notify(std::move(text), Severity::Warning, 8.0);
}

// ---------------------------------------------------------------- widgets

void App::compose(Screen& screen) {
    // frame_ advances only here. hits_ is reset to one null entry per cell and filled by painting;
    // screens are painted from the lowest up, so a higher screen's cells, and their hits, win.
    ++frame_;
    const Size size = screen.size();
    hits_.assign(static_cast<size_t>(size.width) * static_cast<size_t>(size.height), nullptr);
    const Rect full{0, 0, size.width, size.height};
    Widget::PaintContext ctx{screen, hits_, frame_};
    // Every screen of the stack, the lowest first: a modal screen leaves
    // the one below showing around its box.
    for (size_t i = 0; i < screens_.size(); ++i) {
        screens_[i]->arrange(full, full);
        screens_[i]->paint(ctx);
    }
    // Above the floor's top row when it was drawn in this frame.
    Rect toast_area = full;
    // Example: on a 24-row screen with the floor's visible top row at 20, toasts are laid out in
    // rows 0 to 19; a floor not drawn in this frame leaves them the whole screen.
    if (Widget* floor = toast_floor_.get()) {
        const Rect shown = floor->visible_region();
        if (shown.width > 0 && shown.height > 0) toast_area.height = std::clamp(shown.y, 0, full.height);
    }
    toasts_->arrange(toast_area, toast_area);
    toasts_->paint(ctx);
}

// hits_ is from the last frame: the size check guards against a resize since then, and a widget
// that has since left the tree is not returned.
Widget* App::widget_at(int x, int y) const {
    const Size size = screen_.size();
    if (x < 0 || y < 0 || x >= size.width || y >= size.height) return nullptr;
    size_t i = static_cast<size_t>(y) * static_cast<size_t>(size.width) + static_cast<size_t>(x);
    Widget* w = i < hits_.size() ? hits_[i] : nullptr;
    return w && w->is_attached() ? w : nullptr;
}

// Screens are searched from the top; each screen's own id is matched before its subtree.
Widget* App::find(std::string_view id) const {
    for (auto it = screens_.rbegin(); it != screens_.rend(); ++it) {
        if ((*it)->id() == id) return it->get();
        if (Widget* w = (*it)->find(id)) return w;
    }
    return nullptr;
}

void App::attach_screen(ScreenWidget& screen) { screen.attach(this); }

// Each widget type name adds its default styles to the sheet only the first time a widget of that
// type is seen.
void App::install_defaults(const Widget& w) {
    std::string type(w.type_name());
    if (std::find(installed_types_.begin(), installed_types_.end(), type) != installed_types_.end()) return;
    installed_types_.push_back(std::move(type));
    w.default_styles(sheet_);
}

// The widget that had the focus is blurred but stays its screen's focused widget, so it gets the
// focus back when this screen is popped. focus_chain now walks the new top screen, so the fallback
// focus is its first focusable widget.
void App::push_screen(std::unique_ptr<ScreenWidget> screen) {
    if (!screen) return;
    ScreenWidget* s = screen.get();
    Widget* covered = focused();
    screens_.push_back(std::move(screen));
    set_hover(nullptr);
    if (covered) covered->on_blur();
    attach_screen(*s);
    if (!s->focused_widget()) {
        auto chain = focus_chain();
        if (!chain.empty()) set_focus(chain.front());
    }
    refresh();
}

void App::pop_screen(ScreenWidget* screen) {
    if (!screen) screen = &active_screen();
    // The main screen is never removed, and a screen not on the stack is ignored.
    if (screens_.size() <= 1 || screen == screens_.front().get()) return;
    auto it = std::find_if(screens_.begin(), screens_.end(), [&](const auto& p) { return p.get() == screen; });
    if (it == screens_.end()) return;
    const bool was_active = screen == &active_screen();
    std::unique_ptr<ScreenWidget> owned = std::move(*it);
    screens_.erase(it);
    set_hover(nullptr);
    // Pressed buttons are forgotten so that a release over the screen below is not taken as a
    // click.
    for (auto& p : pressed_) p = {};
    owned->detach();
    // The screen is buried rather than destroyed, because its workers may still be running.
    bury(std::move(owned));
    if (was_active)
        if (Widget* f = focused()) f->on_focus();
    refresh();
}

Widget* App::focused() const { return screens_.back()->focused_widget(); }

// A null widget clears the focus on the active screen; a widget with no screen or that cannot take
// the focus is refused.
bool App::set_focus(Widget* w) {
    ScreenWidget* target = w ? w->screen() : &active_screen();
    if (w && (!target || !w->focusable())) return false;
    return change_focus(*target, w);
}

// The current widget may refuse to let go. The new focus is stored even for a screen that is not
// active, but on_blur and on_focus run only on the active screen; both widgets' styles are bumped
// so focus styles change.
bool App::change_focus(ScreenWidget& screen, Widget* w) {
    Widget* current = screen.focused_widget();
    if (current == w) return true;
    if (current && !current->allow_blur(w)) return false;
    screen.focused_ = w;
    const bool active = screen.is_active();
    if (current) {
        current->bump_style();
        if (active) current->on_blur();
    }
    if (w) {
        w->bump_style();
        if (active) w->on_focus();
    }
    refresh();
    return true;
}

// A pre-order walk of the active screen: children are pushed in reverse so they pop in order, and
// an invisible or undisplayed widget hides its whole subtree.
std::vector<Widget*> App::focus_chain() const {
    std::vector<Widget*> out, todo{&*screens_.back()};
    while (!todo.empty()) {
        Widget* w = todo.back();
        todo.pop_back();
        if (!w->visible() || !w->style().box.display) continue;
        if (w->focusable()) out.push_back(w);
        for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) todo.push_back(it->get());
    }
    return out;
}

// The chain wraps: with [a, b, c] and c focused, a takes the focus; with no focused widget in the
// chain, the first one does.
bool App::focus_next() {
    auto chain = focus_chain();
    if (chain.empty()) return false;
    auto it = std::find(chain.begin(), chain.end(), focused());
    set_focus(it == chain.end() || it + 1 == chain.end() ? chain.front() : *(it + 1));
    return true;
}

// With nothing focused in the chain, or the first one focused, the last widget takes the focus.
bool App::focus_previous() {
    auto chain = focus_chain();
    if (chain.empty()) return false;
    auto it = std::find(chain.begin(), chain.end(), focused());
    set_focus(it == chain.end() || it == chain.begin() ? chain.back() : *(it - 1));
    return true;
}

void App::dispatch_key(const Key& key) {
    // The application's priority bindings, then the capture and the priority
    // bindings of the active screen down to the focused widget; then the
    // focused widget and its ancestors (their own handling, then their other
    // bindings); then the application's other bindings.
    if (run_bindings(key, true)) return;
    // The chain runs from the focused widget (or the active screen) up to the root. Ref handles
    // let a widget removed by an earlier handler be skipped, and the capture pass goes from the
    // root down before the bubbling pass goes back up.
    std::vector<Ref<Widget>> chain;
    Widget* start = focused();
    for (Widget* w = start ? start : &active_screen(); w; w = w->parent_) chain.emplace_back(w);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Widget* w = it->get();
        if (w && w->is_attached() && (w->on_key_capture(key) || w->run_bindings(key, true))) return;
    }
    for (auto& ref : chain) {
        Widget* w = ref.get();
        if (!w || !w->is_attached()) continue;
        if (w->on_key(key) || w->run_bindings(key, false)) return;
    }
    if (run_bindings(key, false)) return;
    on_key(key);
}

void App::dispatch_mouse(const Mouse& m) {
    Widget* target = widget_at(m.x, m.y);
    const Size size = screen_.size();
    link_.clear();
    if (m.x >= 0 && m.y >= 0 && m.x < size.width && m.y < size.height) link_ = screen_.at(m.x, m.y).style.link;
    set_hover(target);
    auto fill = [&](MouseMessage& msg) {
        msg.screen_x = m.x, msg.screen_y = m.y;
        msg.x = target ? m.x - target->region_.x : m.x;
        msg.y = target ? m.y - target->region_.y : m.y;
        msg.button = m.button;
        msg.modifiers = m.modifiers;
        msg.link = link_;
    };
    Node& to = target ? static_cast<Node&>(*target) : static_cast<Node&>(*this);
    // The button is clamped to 0..11, matching the twelve entries of pressed_.
    const size_t button = static_cast<size_t>(std::clamp(m.button, 0, 11));
    switch (m.action) {
        case Mouse::Action::Press: {
            // A press focuses the nearest focusable widget under the pointer or above it; a press
            // on nothing focusable leaves the focus as it was.
            if (m.button == 1) drag_selection(target, m);
            for (Widget* w = target; w; w = w->parent_)
                if (w->focusable()) {
                    set_focus(w);
                    break;
                }
            auto msg = std::make_unique<MouseDown>();
            fill(*msg);
            to.post_message(std::move(msg));
            pressed_[button] = target;
            break;
        }
        case Mouse::Action::Release: {
            if (m.button == 1 && drag_) {
                // A click that did not move selects nothing.
                if (!drag_->moved)
                    if (Widget* a = drag_->anchor.get()) a->set_text_selection(std::nullopt);
                drag_.reset();
            }
            auto up = std::make_unique<MouseUp>();
            fill(*up);
            to.post_message(std::move(up));
            // A click is posted only when the release is over the same widget that got the press.
            if (target && pressed_[button].get() == target) {
                auto click = std::make_unique<Click>();
                fill(*click);
                to.post_message(std::move(click));
            }
            pressed_[button] = {};
            break;
        }
        case Mouse::Action::Drag: {
            if (m.button == 1 && drag_) drag_selection(target, m);
            // The widget that got the press follows the pointer, wherever it is.
            if (Widget* p = pressed_[button].get(); p && p->is_attached()) {
                auto msg = std::make_unique<MouseDrag>();
                fill(*msg);
                // Drag coordinates are relative to the pressed widget, not to the widget now under
                // the pointer.
                msg->x = m.x - p->region_.x;
                msg->y = m.y - p->region_.y;
                p->post_message(std::move(msg));
            }
            break;
        }
        case Mouse::Action::Move: {
            auto msg = std::make_unique<MouseMove>();
            fill(*msg);
            to.post_message(std::move(msg));
            break;
        }
        case Mouse::Action::WheelUp:
        case Mouse::Action::WheelDown: {
            auto msg = std::make_unique<MouseScroll>();
            fill(*msg);
            // Wheel up scrolls by a negative count; wheel_lines below 1 counts as 1.
            msg->lines = (m.action == Mouse::Action::WheelUp ? -1 : 1) * std::max(1, options_.wheel_lines);
            to.post_message(std::move(msg));
            break;
        }
        default:
            break;
    }
}

// Spots are found in each widget's content coordinates, and only in widgets that allow selection.
void App::drag_selection(Widget* target, const Mouse& m) {
    auto spot_at = [&](Widget* w) -> std::optional<TextSpot> {
        if (!w || !w->allows_selection()) return std::nullopt;
        return w->selection_spot(m.x - w->content_.x, m.y - w->content_.y);
    };
    if (m.action == Mouse::Action::Press) {
        // A press starts again: every selection goes, and one begins where
        // the pointer is on text.
        clear_selections();
        drag_.reset();
        if (auto spot = spot_at(target)) {
            drag_ = Drag{target, target, *spot, *spot, false};
            target->set_text_selection(TextSelection{spot->before, std::nullopt});
        }
        return;
    }
    // A drag whose anchor has left the tree ends.
    Widget* anchor = drag_->anchor.get();
    if (!anchor || !anchor->is_attached()) return drag_.reset();
    // Over something without text the selection stays as it was.
    if (!target || target->screen() != anchor->screen()) return;
    auto spot = spot_at(target);
    if (!spot) return;
    drag_->focus = target;
    drag_->focus_spot = *spot;
    drag_->moved = true;
    // The widgets that take part, in tree order, from the anchor to the
    // pointer (either way round).
    std::vector<Widget*> order;
    // ia and ib are the positions of anchor and target in the tree-order list of widgets that take
    // part.
    size_t ia = 0, ib = 0;
    std::vector<Widget*> todo{anchor->screen()};
    while (!todo.empty()) {
        Widget* w = todo.back();
        todo.pop_back();
        if (!w->visible() || !w->style().box.display) continue;
        if (w == anchor) ia = order.size();
        if (w == target) ib = order.size();
        if (w == anchor || w == target || w->allows_selection()) order.push_back(w);
        for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) todo.push_back(it->get());
    }
    const TextSpot a = drag_->anchor_spot, b = *spot;
    std::vector<Ref<Widget>> now;
    auto select = [&](Widget* w, size_t start, size_t end) {
        w->set_text_selection(TextSelection{start, end});
        now.emplace_back(w);
    };
    constexpr size_t kToEnd = std::string::npos;
    // The character under the pointer is selected, whichever way it went.
    if (ia == ib) {
        if (b.before >= a.before) select(anchor, a.before, b.after);
        else select(anchor, b.before, a.after);
    } else {
        // Going forward, the anchor is selected from its spot to the end, the target from its
        // start to the pointer, and every widget between them in full; going backward swaps the
        // ends.
        const bool forward = ia < ib;
        for (size_t i = std::min(ia, ib); i <= std::max(ia, ib); ++i) {
            Widget* w = order[i];
            if (w == anchor) forward ? select(w, a.before, kToEnd) : select(w, 0, a.after);
            else if (w == target) forward ? select(w, 0, b.after) : select(w, b.before, kToEnd);
            else select(w, 0, kToEnd);
        }
    }
    // Widgets the drag has left lose their part.
    for (auto& r : selecting_) {
        Widget* w = r.get();
        if (w && std::none_of(now.begin(), now.end(), [&](const Ref<Widget>& n) { return n.get() == w; }))
            w->clear_selection();
    }
    selecting_ = std::move(now);
}

// Dead handles are pruned first, and a widget already listed is not added twice.
void App::note_selection(Widget& w) {
    std::erase_if(selecting_, [](const Ref<Widget>& r) { return !r; });
    for (auto& r : selecting_)
        if (r.get() == &w) return;
    selecting_.emplace_back(&w);
}

void App::clear_selections() {
    // The list is moved out before the loop, so any change to selecting_ during the
    // clear_selection calls cannot disturb the iteration.
    auto held = std::move(selecting_);
    selecting_.clear();
    for (auto& r : held)
        if (Widget* w = r.get()) w->clear_selection();
}

std::vector<Widget*> App::walk_widgets() const {
    std::vector<Widget*> out;
    auto walk = [&out](Widget* root) {
        std::vector<Widget*> todo{root};
        while (!todo.empty()) {
            Widget* w = todo.back();
            todo.pop_back();
            out.push_back(w);
            for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) todo.push_back(it->get());
        }
    };
    for (const auto& s : screens_) walk(s.get());
    walk(toasts_.get());
    return out;
}

// The OSC 52 sequence is written straight to the driver, outside any frame.
void App::copy_to_clipboard(std::string_view text) {
    if (!driver_) throw std::runtime_error("the application has no terminal to copy to");
    driver_->write(osc52_clipboard(text));
}

// Ancestors shared by the old and new widget keep their hover: moving between two children of one
// panel leaves the panel hovered and its style untouched.
void App::set_hover(Widget* w) {
    Widget* old = hovered_.get();
    if (old == w) return;
    // Hover holds for the widget under the pointer and all its ancestors.
    for (Widget* a = old; a; a = a->parent_)
        if (a->hovered_ && !(w && w->is_inside(a))) a->hovered_ = false, a->bump_style();
    for (Widget* a = w; a; a = a->parent_)
        if (!a->hovered_) a->hovered_ = true, a->bump_style();
    hovered_ = w;
}

// Focus on every screen, hover and pressed buttons that point into the leaving subtree are
// cleared, so no handle outlives the widget's place in the tree.
void App::forget(Widget& w) {
    for (auto& s : screens_)
        if (Widget* f = s->focused_widget(); f && f->is_inside(&w)) s->focused_ = {};
    if (Widget* h = hovered_.get(); h && h->is_inside(&w)) set_hover(nullptr);
    for (auto& p : pressed_)
        if (Widget* x = p.get(); x && x->is_inside(&w)) p = {};
}

// The refresh makes a render happen, and the render runs bury_the_dead.
void App::bury(std::unique_ptr<Widget> w) {
    dead_.push_back({std::move(w)});
    refresh();
}

// A widget whose subtree has no running worker is dropped, which destroys it. For the others,
// on_finished is registered only once, thanks to waiting, and each finished worker requests a
// render, which checks again.
void App::bury_the_dead() {
    // A removed widget is destroyed once no worker of it is left: a
    // cancelled coroutine may still be unwinding through its frame.
    std::vector<Dead> keep;
    for (auto& d : dead_) {
        std::vector<Worker> busy;
        std::vector<Widget*> todo{d.widget.get()};
        while (!todo.empty()) {
            Widget* x = todo.back();
            todo.pop_back();
            for (auto& k : x->running_workers()) busy.push_back(k);
            for (auto& c : x->children_) todo.push_back(c.get());
        }
        if (busy.empty()) continue;
        if (!d.waiting)
            for (auto& k : busy) k.on_finished([this] { refresh(); });
        d.waiting = true;
        keep.push_back(std::move(d));
    }
    dead_ = std::move(keep);
}

// A replaced theme keeps its first place in theme_order_; replacing the current theme applies it
// at once.
void App::register_theme(Theme theme) {
    check_theme(theme);
    if (theme.label.empty()) theme.label = theme.name;
    if (!themes_.count(theme.name)) theme_order_.push_back(theme.name);
    std::string name = theme.name;
    themes_[name] = std::move(theme);
    if (name == theme_name_) apply_theme();
}

bool App::set_theme(std::string_view name) {
    auto it = themes_.find(std::string(name));
    if (it == themes_.end()) return false;
    theme_name_ = it->first;
    apply_theme();
    post<ThemeChanged>(theme_name_);
    return true;
}

// Later sources win: the theme's derived variables, then the application's defaults, then the
// theme's own variables. theme_generation_ grows with every apply, so styles built from older
// variables can be told apart.
void App::apply_theme() {
    auto it = themes_.find(theme_name_);
    if (it == themes_.end()) return;
    Variables vars;
    for (auto& [k, v] : theme_variables(it->second, {})) vars[k] = v;
    for (auto& [k, v] : theme_variable_defaults(it->second)) vars[k] = v;
    for (auto& [k, v] : it->second.variables) vars[k] = v;
    variables_ = std::move(vars);
    renderer_.set_dark(it->second.dark);
    ++theme_generation_;
    refresh();
}

std::optional<Color> App::variable(std::string_view name) const {
    // Both "$name" and "name" look up the same variable.
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

// The toast is mounted in the rack, which compose lays out in the toast area.
void App::notify(std::string message, Severity severity, double timeout, std::string title) {
    toasts_->mount(std::make_unique<Toast>(std::move(message), severity, timeout, std::move(title)));
}

}  // namespace vxdiag::termui
