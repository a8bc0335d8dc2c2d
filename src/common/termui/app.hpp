#pragma once
// The application frame that a program on this toolkit runs in: a loop, a
// screen drawn at the end of each turn, events from the terminal (or from a
// test's pilot), exit with a result. The minimal application shows styled
// lines and hands keys to a handler; a widget application mounts widgets on
// its main screen and gets keys through its bindings and the focused widget,
// the mouse through hit-testing, styles from its style sheet and theme.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/termui/event_loop.hpp"
#include "common/termui/input.hpp"
#include "common/termui/renderer.hpp"
#include "common/termui/screen.hpp"
#include "common/termui/screens.hpp"
#include "common/termui/styles.hpp"
#include "common/termui/theme.hpp"
#include "common/termui/widget.hpp"
#include "common/termui/worker.hpp"

namespace vxdiag::termui {

// Where frames go and what size they are: the process's terminal, or the
// virtual terminal of a test.
class OutputCapture;

class Driver {
public:
    virtual ~Driver() = default;
    virtual Size size() const = 0;
    virtual ColorDepth color_depth() const = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void set_title(std::string_view title) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // Keys typed before the driver took the terminal (or took it back after
    // a suspend), as raw input; each call takes what has gathered since.
    virtual std::string take_typed_ahead() { return {}; }
};

struct AppOptions {
    Clock* clock = nullptr;        // the steady clock when absent
    Executor* executor = nullptr;  // a pool of the loop's own when absent
    std::string title;
    bool mouse = true;
    // How long a lone ESC waits for the rest of a sequence.
    double escape_delay = 0.05;
    // Lines one step of the mouse wheel scrolls.
    int wheel_lines = 1;
    // One of the registered themes (the toolkit's own to begin with).
    std::string theme = "default-dark";
    // While run() holds the terminal, standard output (and standard error
    // when it is a terminal) go to an OutputCapture instead, and what other
    // parts of the program write there is shown by on_captured_output.
    bool capture_output = true;
};

class App : public Node {
public:
    explicit App(AppOptions options = {});
    ~App() override;

    EventLoop& loop() { return loop_; }
    Size size() const { return screen_.size(); }
    // The frame drawn last.
    const Screen& screen() const { return screen_; }
    // The number of the frame drawn last; while input read from the
    // terminal is dispatched, the frame that was on the screen when it was
    // read (nothing otherwise), so a prompt can tell a key meant for it
    // from one pressed before it showed.
    uint64_t frame() const { return frame_; }
    std::optional<uint64_t> input_frame() const { return input_frame_; }

    // The minimal application's content and key handler.
    void set_lines(std::vector<Line> lines);
    void set_key_handler(std::function<void(const Key&)> handler) { key_handler_ = std::move(handler); }

    // Draws again at the end of this turn (laying every widget out again
    // when `layout`).
    void refresh(bool layout = false) override;
    void set_title(std::string title);

    // Widgets. The main screen is the bottom of the stack of screens.
    ScreenWidget& main_screen() { return *screens_.front(); }
    ScreenWidget& active_screen() { return *screens_.back(); }
    size_t screen_count() const { return screens_.size(); }
    template <class W>
    W* mount(std::unique_ptr<W> widget, Widget* before = nullptr) {
        return main_screen().mount(std::move(widget), before);
    }
    // The first widget with `id`, searching from the top screen down.
    Widget* find(std::string_view id) const;
    template <class W>
    W* find_as(std::string_view id) const {
        return dynamic_cast<W*>(find(id));
    }
    // Makes `screen` the active one; its first focusable widget takes the
    // focus unless its on_mount gave the focus to another.
    void push_screen(std::unique_ptr<ScreenWidget> screen);
    // A modal screen whose dismissal value goes to `on_result` (none when
    // it was cancelled), after the screen has left.
    template <class S>
    void push_screen(std::unique_ptr<S> screen, std::function<void(std::optional<typename S::Result>)> on_result) {
        static_cast<ModalScreen<typename S::Result>&>(*screen).on_result_ = std::move(on_result);
        push_screen(std::unique_ptr<ScreenWidget>(std::move(screen)));
    }
    // Takes `screen` (the active one when none) off the stack; the main
    // screen stays. The screen below gets its focus back.
    void pop_screen(ScreenWidget* screen = nullptr);

    // Focus, on the active screen.
    Widget* focused() const;
    // False when `w` cannot take the focus or the focused widget refused to
    // give it up. A widget of a screen below gets the focus back there.
    bool set_focus(Widget* w);
    // Tab and Shift+Tab (non-priority bindings of the application).
    bool focus_next();
    bool focus_previous();

    // The pointer: the widget under it (hover state) and the link of the
    // text under it.
    Widget* hovered() const { return hovered_.get(); }
    const std::string& link_under_pointer() const { return link_; }
    // The widget drawn at a cell of the last frame.
    Widget* widget_at(int x, int y) const;

    // Styles and themes. Every change re-styles at the next frame.
    StyleSheet& stylesheet() { return sheet_; }
    const StyleSheet& stylesheet() const { return sheet_; }
    // Throws std::invalid_argument for a theme that cannot be registered; a
    // theme of the same name is replaced.
    void register_theme(Theme theme);
    // False (and nothing changes) for a name that is not registered.
    bool set_theme(std::string_view name);
    const Theme& theme() const { return themes_.at(theme_name_); }
    // In the order registered.
    std::vector<std::string> theme_names() const { return theme_order_; }
    const Variables& variables() const { return variables_; }
    std::optional<Color> variable(std::string_view name) const;
    uint64_t theme_generation() const { return theme_generation_; }

    // Every widget of every screen (the lowest screen first, each in tree
    // order: a widget before its children), then the toasts.
    std::vector<Widget*> walk_widgets() const;
    // Clears the selection of every widget that holds one.
    void clear_selections();
    // Puts `text` on the terminal's clipboard (OSC 52, which the terminal
    // may refuse without telling). Throws std::runtime_error when the
    // application has no terminal.
    void copy_to_clipboard(std::string_view text);

    // A toast at the bottom right for `timeout` seconds of the loop's clock.
    void notify(std::string message, Severity severity = Severity::Information, double timeout = 5.0,
                std::string title = {});
    // Toasts stay above `floor` while it shows (a chat's input row, which
    // they must never cover); without one they use the whole screen.
    void set_toast_floor(Widget* floor) { toast_floor_ = floor; }

    // Ends the run: `result` for the caller, `return_code` for the process,
    // `message` printed on standard error once the terminal is back.
    void exit(std::any result = {}, int return_code = 0, std::string message = {});
    bool exiting() const { return exiting_; }
    const std::any& result() const { return result_; }
    int return_code() const { return return_code_; }
    const std::string& exit_message() const { return message_; }

    // Runs on the process's terminal (standard input and output) until
    // exit(); returns the return code. Throws TerminalError, with the
    // terminal untouched, when either is no terminal or TERM names none that
    // moves the cursor (unset, empty, "dumb"); see terminal_traits.
    int run();
    // Hands the terminal to `child` (an editor, a pager) and takes it back.
    void suspend(const std::function<void()>& child);

    // For drivers and harnesses: attaches to a driver (the first frame is
    // requested, then the keys typed ahead are fed), feeds it events,
    // detaches (workers cancelled).
    void start(Driver& driver);
    void dispatch(const Event& event);
    void feed(std::string_view bytes);
    void stop();
    // Feeds the keys the driver found typed ahead (start and the end of a
    // suspend do).
    void feed_typed_ahead();

protected:
    // Called once attached, before the first frame.
    virtual void on_mount() {}
    // Keys go to the bindings and the focused widget, the mouse to the widget
    // under it, a paste to the focused widget as Pasted, the terminal's focus
    // to the application as AppFocusChanged.
    virtual void on_event(const Event& event);
    // A key that no binding and no widget took; the minimal application's
    // key handler.
    virtual void on_key(const Key& key);
    // The lines of the minimal application when it has some, else the widgets.
    virtual void draw(Screen& screen);
    // The application's own style variables for `theme` (its variables win).
    virtual Variables theme_variable_defaults(const Theme& theme) const { return (void)theme, Variables{}; }
    Node* message_parent() const override { return nullptr; }
    // SIGTERM, SIGINT and SIGHUP: exit with 128 + the signal number. Also
    // called with SIGHUP when the terminal hangs up.
    virtual void on_signal(int signo);
    // Text that another part of the program (or a child) wrote to standard
    // output or error while run() held the terminal, in lines, colour
    // sequences removed (other controls reach the screen, which shows them
    // as glyphs). By default a warning toast of the first lines.
    virtual void on_captured_output(const std::vector<std::string>& lines);

private:
    friend class Widget;
    friend class ModalBase;
    void render();
    void compose(Screen& screen);
    void dispatch_key(const Key& key);
    void dispatch_mouse(const Mouse& m);
    void drag_selection(Widget* target, const Mouse& m);
    void note_selection(Widget& w);
    void set_hover(Widget* w);
    bool change_focus(ScreenWidget& screen, Widget* w);
    void attach_screen(ScreenWidget& screen);
    // A widget left the tree: it gives up focus and hover, and is kept until
    // its workers have ended.
    void forget(Widget& w);
    void bury(std::unique_ptr<Widget> w);
    void bury_the_dead();
    void apply_theme();
    void install_defaults(const Widget& w);
    void show_captured();
    std::vector<Widget*> focus_chain() const;

    AppOptions options_;
    EventLoop loop_;
    Driver* driver_ = nullptr;
    Screen screen_;
    Renderer renderer_;
    InputDecoder decoder_;
    std::optional<TimerId> escape_timer_;
    std::vector<Line> lines_;
    std::function<void(const Key&)> key_handler_;
    std::string title_;
    std::string out_;
    OutputCapture* capture_ = nullptr;  // while run() holds the terminal
    bool exiting_ = false;
    std::any result_;
    int return_code_ = 0;
    std::string message_;

    // Widgets (after the loop: their timers are the loop's).
    StyleSheet sheet_;
    std::map<std::string, Theme> themes_;
    std::vector<std::string> theme_order_;
    std::string theme_name_;
    Variables variables_;
    uint64_t theme_generation_ = 1;
    std::vector<std::string> installed_types_;
    std::vector<std::unique_ptr<ScreenWidget>> screens_;
    std::unique_ptr<ToastRack> toasts_;
    Ref<Widget> toast_floor_;
    struct Dead {
        std::unique_ptr<Widget> widget;
        bool waiting = false;  // told when its workers end
    };
    std::vector<Dead> dead_;
    std::vector<Widget*> hits_;  // the widget drawn at each cell of the last frame
    uint64_t frame_ = 0;
    std::optional<uint64_t> input_frame_;
    Ref<Widget> hovered_;
    std::string link_;
    Ref<Widget> pressed_[12];
    // The mouse selection: where the drag began and where it is now.
    struct Drag {
        Ref<Widget> anchor, focus;
        TextSpot anchor_spot, focus_spot;
        bool moved = false;
    };
    std::optional<Drag> drag_;
    std::vector<Ref<Widget>> selecting_;  // widgets that may hold a selection
};

}  // namespace vxdiag::termui
