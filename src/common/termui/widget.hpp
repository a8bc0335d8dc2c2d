#pragma once
// Widgets: a tree of nodes owned by the application's loop thread. Each
// widget has an id and classes for the style rules, draws itself into its
// region of the screen, may take the focus, declares key bindings and
// handles typed messages that bubble from it up to the application.
//
// Node is what the application and every widget share: a queue of
// messages handled in order (a handler that is a coroutine ends before the
// node's next message), key bindings, and timers and workers that end with
// the node. Other threads never touch nodes; they post to the loop.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/termui/event_loop.hpp"
#include "common/termui/input.hpp"
#include "common/termui/layout.hpp"
#include "common/termui/screen.hpp"
#include "common/termui/styles.hpp"
#include "common/termui/worker.hpp"

namespace vxdiag::termui {

class App;
class Widget;
class ScreenWidget;

// A widget type's name for style rules and its base's: put it first in the
// class body.
#define TERMUI_WIDGET_TYPE(Name, Base)                                              \
public:                                                                             \
    std::string_view type_name() const override { return #Name; }                   \
    bool is_a(std::string_view type) const override { return type == #Name || Base::is_a(type); }

// A reference to a node that knows when the node is gone: timers, workers
// and other threads' callbacks hold these, never bare pointers.
template <class W>
class Ref {
public:
    Ref() = default;
    Ref(W* w) : w_(w) {  // NOLINT: any node converts
        if (w) life_ = w->life_token();
    }
    // None once the node was destroyed.
    W* get() const { return life_.expired() ? nullptr : w_; }
    W* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    W* w_ = nullptr;
    std::weak_ptr<int> life_;
};

class Message {
public:
    virtual ~Message() = default;
    // Receivers further up do not get it; the other handlers of the receiver
    // that stopped it still do.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    bool bubbles() const { return bubble_; }
    // The widget that posted it; none for the application's own messages or
    // once that widget is gone.
    Widget* sender() const { return sender_.get(); }

protected:
    bool bubble_ = true;

private:
    friend class Node;
    bool stopped_ = false, sent_ = false;
    Ref<Widget> sender_;
};

// Mouse messages go to the widget under the pointer and bubble. `x`, `y`
// are relative to that widget's region, `screen_x`, `screen_y` to the
// screen; `link` is the link of the text under the pointer.
struct MouseMessage : Message {
    int x = 0, y = 0, screen_x = 0, screen_y = 0;
    int button = 0;
    unsigned modifiers = 0;
    std::string link;
};
struct MouseDown : MouseMessage {};
struct MouseUp : MouseMessage {};
// The pointer moved with a button held: to the widget that got the press
// (x, y relative to it, and may lie outside it) until the release.
struct MouseDrag : MouseMessage {};
// The pointer moved with no button held, over the widget.
struct MouseMove : MouseMessage {};
// A press and a release of one button on the same widget.
struct Click : MouseMessage {};
struct MouseScroll : MouseMessage {
    int lines = 0;  // negative: up
};
// Text pasted into the terminal, to the focused widget.
struct Pasted : Message {
    explicit Pasted(std::string t) : text(std::move(t)) {}
    std::string text;
};
// The terminal gained or lost the focus (to the application only).
struct AppFocusChanged : Message {
    explicit AppFocusChanged(bool g) : gained(g) { bubble_ = false; }
    bool gained;
};
// The size of a widget's content box changed (to that widget only).
struct Resized : Message {
    explicit Resized(Size s) : size(s) { bubble_ = false; }
    Size size;
};
// The theme changed (to the application only).
struct ThemeChanged : Message {
    explicit ThemeChanged(std::string n) : name(std::move(n)) { bubble_ = false; }
    std::string name;
};

// Where a cell of a widget falls in its selectable text: the byte offsets
// before and after the character drawn there (equal past the end of a row).
struct TextSpot {
    size_t before = 0, after = 0;
    friend bool operator==(const TextSpot&, const TextSpot&) = default;
};
// A widget's part of the mouse selection, in bytes of its selectable text:
// from `start` to `end` (npos: to the end of the text). A selection whose
// drag has not moved yet has no end.
struct TextSelection {
    size_t start = 0;
    std::optional<size_t> end;
    friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

struct BindingOptions {
    std::string description;
    // Runs before the focused widget sees the key.
    bool priority = false;
    // Shown in help and key lists.
    bool show = true;
};

struct Binding {
    std::string key;  // as the decoder names it: "ctrl+c", "shift+tab", "k"
    std::string description;
    bool priority = false;
    bool show = true;
    // False: the binding did not apply and the key goes on.
    std::function<bool()> action;
};

class Node {
public:
    Node();
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The application; none for a widget that is not mounted in one.
    App* app() const { return app_; }
    const std::shared_ptr<int>& life_token() const { return life_; }

    // Handles messages of type M (and types derived from it) that reach this
    // node, after the handlers registered before. `handler` takes an M& and
    // returns void, or a Task<void> that runs as a worker of this node while
    // the node's later messages wait. Handlers stay for the node's lifetime.
    template <class M, class F>
    void on(F&& handler);
    // Queues `message` here (on the loop's thread); it is handled in order
    // and then bubbles to the parent unless stopped. Dropped when the node is
    // not mounted.
    void post_message(std::unique_ptr<Message> message);
    template <class M, class... A>
    void post(A&&... args) {
        post_message(std::make_unique<M>(std::forward<A>(args)...));
    }

    // Runs `action` for the keys named (several separated by commas:
    // "up,k"). An action that returns false passes the key on.
    template <class F>
    void bind(std::string_view keys, F&& action, BindingOptions options = {});
    const std::vector<Binding>& bindings() const { return bindings_; }
    // Runs the first binding of `key` with that priority that takes it.
    bool run_bindings(const Key& key, bool priority);

    // Timers and workers that end when the node leaves the application.
    TimerId set_timer(double seconds, std::function<void()> fn);
    TimerId set_interval(double seconds, std::function<void()> fn);
    void cancel_timer(TimerId id);
    void call_after_refresh(std::function<void()> fn);
    // A widget's groups are its own: an exclusive worker cancels only the
    // same widget's workers of its group.
    Worker run_worker(Task<void> task, const std::string& group = "default", bool exclusive = false);
    // The workers of this node that have not finished.
    std::vector<Worker> running_workers() const;

    // Draws again at the end of this turn; lays out again first when `layout`.
    virtual void refresh(bool layout = false) = 0;

protected:
    // Where a message goes after this node.
    virtual Node* message_parent() const = 0;
    virtual std::string worker_group(const std::string& group) const { return group; }
    virtual Widget* as_widget() { return nullptr; }
    // Ends the node's timers and workers and drops its queued messages.
    void stop_node();
    bool has_handlers() const { return !handlers_.empty(); }
    App* app_ = nullptr;

private:
    using Handler = std::function<std::optional<Task<void>>(Message&)>;
    void schedule_pump();
    void pump();
    void receive(std::unique_ptr<Message> message);

    std::shared_ptr<int> life_;
    // A deque: a handler's closure must not move while its coroutine runs.
    std::deque<Handler> handlers_;
    std::deque<std::unique_ptr<Message>> queue_;
    std::unique_ptr<Message> current_;
    size_t next_handler_ = 0;
    bool busy_ = false, scheduled_ = false, pumping_ = false;
    std::vector<Binding> bindings_;
    std::vector<TimerId> timers_;
    std::vector<Worker> workers_;
};

// Where a widget draws: its content box, clipped to what shows. Text whose
// colours are the default takes the widget's colour and the background
// already there; attributes add to the widget's.
class Canvas {
public:
    Canvas(Screen& screen, const Rect& area, const Rect& clip, const ComputedStyle& style, const Widget& widget);
    int width() const { return area_.width; }
    int height() const { return area_.height; }
    const ComputedStyle& style() const { return style_; }
    // Draws `text` on one row from (x, y) of the content box; returns the
    // column after it.
    int put(int x, int y, std::string_view text, const Style& style = {});
    int put(int x, int y, const Line& line);
    // Blank cells of background `bg` over the rectangle.
    void fill(int x, int y, int w, int h, const Color& bg);
    // Gives the cells of a row span (already drawn) background `bg` (when
    // given) and adds `attrs`, keeping their glyphs.
    void tint(int x, int y, int w, std::optional<Color> bg, uint16_t attrs = 0);
    // Shows the terminal's cursor there while the widget has the focus.
    void set_cursor(int x, int y);
    // A theme variable's colour; the terminal's default when there is none.
    Color color(std::string_view variable) const;

private:
    Screen& screen_;
    Rect area_, clip_;
    const ComputedStyle& style_;
    const Widget& widget_;
};

class Widget : public Node {
public:
    struct Props {
        std::string id;
        std::string classes;  // several separated by blanks
    };
    explicit Widget(Props props = {});
    ~Widget() override;

    // The type's name for style rules; is_a also knows the base types.
    virtual std::string_view type_name() const { return "Widget"; }
    virtual bool is_a(std::string_view type) const { return type == "Widget"; }

    const std::string& id() const { return id_; }
    // Ids are unique among siblings (mount throws otherwise).
    void set_id(std::string id);
    const std::vector<std::string>& classes() const { return classes_; }
    bool has_class(std::string_view name) const;
    // Names separated by blanks.
    void add_class(std::string_view names);
    void remove_class(std::string_view names);
    void set_class(bool on, std::string_view names);
    void toggle_class(std::string_view name);

    Widget* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
    // Adds `child` at the end, or before `before` (a child of this widget;
    // std::invalid_argument otherwise). When this widget is in the
    // application the child's subtree is mounted at once, its on_mount hooks
    // running children first.
    template <class W>
    W* mount(std::unique_ptr<W> child, Widget* before = nullptr) {
        W* raw = child.get();
        mount_widget(std::move(child), before);
        return raw;
    }
    // Takes this widget out of the tree; it is destroyed once its workers
    // have ended (at the latest after the next frame when it has none).
    void remove();
    void remove_children();
    // The first descendant with `id`.
    Widget* find(std::string_view id) const;
    template <class W>
    W* find_as(std::string_view id) const {
        return dynamic_cast<W*>(find(id));
    }
    bool is_attached() const { return app_ != nullptr; }
    ScreenWidget* screen() const;
    // True for `ancestor` itself and everything below it.
    bool is_inside(const Widget* ancestor) const;

    // Shown in the layout (together with the style's display).
    bool visible() const { return visible_; }
    void set_visible(bool visible);
    bool can_focus() const { return can_focus_; }
    void set_can_focus(bool can_focus) { can_focus_ = can_focus; }
    // Can focus, is mounted and shown with all its ancestors.
    bool focusable() const;
    bool has_focus() const;
    // False when the focused widget refused to give the focus up, or this
    // one cannot take it.
    bool focus();
    void focus_after_refresh();
    void blur();
    bool is_hovered() const { return hovered_; }

    // The style rules and the theme applied to this widget.
    const ComputedStyle& style() const;
    // Rules of this widget alone, over every other rule; later calls add to
    // earlier ones.
    void set_styles(const StyleRules& rules);
    void refresh(bool layout = false) override;

    // From the last frame: the border box, the part of it that shows (empty
    // when it did not show), the content box.
    Rect region() const { return region_; }
    Rect visible_region() const;
    Rect content_region() const { return content_; }
    // The border box's natural width and its height at `width` (cached until
    // the widget lays out again).
    int measure_width();
    int measure_height(int width);

    // Selected text. Widgets that show text take part in the selection the
    // application makes with the mouse (a drag selects the text of every
    // such widget it crosses, in tree order; a plain click clears it) by
    // answering allows_selection, selection_spot and selectable_text; an
    // editing widget keeps a selection of its own and answers the three
    // below itself.
    // Holds a selection that has an end and is not empty.
    virtual bool has_selection() const;
    // The selected text (empty when none).
    virtual std::string selected_text() const;
    virtual void clear_selection() { set_text_selection(std::nullopt); }
    const std::optional<TextSelection>& text_selection() const { return selection_; }
    void set_text_selection(std::optional<TextSelection> selection);
    // The text the mouse selection takes its part of.
    virtual std::string selectable_text() const { return {}; }

protected:
    friend class App;
    friend class ScreenWidget;
    friend class ScrollView;

    // A widget type's default rules (StyleSheet::add_default), added once per
    // application when the first widget of the type is mounted. A derived
    // type calls its base's.
    virtual void default_styles(StyleSheet& sheet) const;
    virtual void on_mount() {}
    virtual void on_unmount() {}
    virtual void on_focus() {}
    virtual void on_blur() {}
    // False keeps the focus here (`next` would have taken it; none for a blur).
    virtual bool allow_blur(Widget* next) { return (void)next, true; }
    // A key for the focused widget and then its ancestors; true takes it.
    virtual bool on_key(const Key& key) { return (void)key, false; }
    // A key for the focused widget, offered first to its ancestors from the
    // top (with their priority bindings), before the focused widget sees it:
    // a container that decides which keys its parts may have. True takes it.
    virtual bool on_key_capture(const Key& key) { return (void)key, false; }
    virtual void render(Canvas& canvas) { (void)canvas; }
    // The content's natural width and its height at `width`; containers
    // measure their children.
    virtual int content_width();
    virtual int content_height(int width);
    // Places the children in the content box; a scrolling widget moves them.
    virtual void arrange_children(const Rect& content, const Rect& clip);
    // Drawn over the children (scroll bars).
    virtual void paint_over(Screen& screen) { (void)screen; }
    // Takes part in the mouse selection (a shown widget with text).
    virtual bool allows_selection() const { return false; }
    // The place in selectable_text() of a cell of the content box (x, y
    // relative to it; outside it means before the start or after the end).
    virtual std::optional<TextSpot> selection_spot(int x, int y) { return (void)x, (void)y, std::nullopt; }
    // A widget that has just got a selection of its own tells the
    // application, which clears it with the others at the next press.
    void note_selection();

    // Lays the children out in `area` (their space in screen cells, moved up
    // by `scroll_y`) and arranges those that `clip` shows. Returns the
    // height the children need.
    int place_children(const Rect& area, const Rect& clip, int scroll_y);
    // The height the children need at `width` with `height` to share (none:
    // as much as they want).
    int children_extent(int width, std::optional<int> height);
    // The top of `descendant`'s border box in this widget's content (before
    // any scrolling) and its height.
    std::optional<std::pair<int, int>> span_of(const Widget* descendant);

    Node* message_parent() const override;
    std::string worker_group(const std::string& group) const override;
    Widget* as_widget() override { return this; }

    // False: the pointer goes through to what is beneath (a layer that only
    // holds other widgets).
    bool takes_pointer_ = true;

private:
    struct StreamCache;
    struct PaintContext {
        Screen& screen;
        std::vector<Widget*>& hits;  // the widget drawn at each cell
        uint64_t frame;
    };
    void forget_layout();
    void mount_widget(std::unique_ptr<Widget> child, Widget* before);
    void attach(App* app);
    void detach();
    std::unique_ptr<Widget> take_child(Widget* child);
    size_t index_of(const Widget* child) const;
    void invalidate_layout();
    void child_changed(const Widget* child);
    void bump_style();
    void arrange(const Rect& region, const Rect& clip);
    void paint(PaintContext& ctx);
    void paint_border(Screen& s, const ComputedStyle& cs);
    std::vector<BoxItem> child_items(std::vector<Widget*>& shown);
    StreamCache& stream_cache();
    void update_stream(int width);

    std::string id_;
    std::vector<std::string> classes_;
    Widget* parent_ = nullptr;
    std::vector<std::unique_ptr<Widget>> children_;
    mutable size_t index_hint_ = 0;
    bool visible_ = true, can_focus_ = false, hovered_ = false;
    StyleRules inline_;
    uint64_t style_ver_ = 0;
    mutable ComputedStyle cs_;
    mutable bool cs_valid_ = false;
    mutable uint64_t cs_serial_ = 0, cs_theme_ = 0, cs_sheet_ = 0, cs_ver_ = 0, cs_parent_ = 0;
    bool mw_valid_ = false, mh_valid_ = false;
    int mw_ = 0, mh_width_ = 0, mh_ = 0;
    std::unique_ptr<StreamCache> stream_;
    // Direct children by id, for the uniqueness check and quick lookups.
    std::unique_ptr<std::unordered_map<std::string, Widget*>> child_ids_;
    uint64_t serial_;
    Rect region_, clip_, content_, rel_;
    uint64_t frame_ = 0;
    Size last_size_{-1, -1};
    std::optional<TextSelection> selection_;
};

// A value of a widget whose changes call its watchers (old value, new value)
// and draw the widget again.
template <class T>
class Reactive {
public:
    // `layout`: a change also lays the widget out again.
    Reactive(Node* owner, T value, bool layout = false) : owner_(owner), value_(std::move(value)), layout_(layout) {}
    const T& get() const { return value_; }
    operator const T&() const { return value_; }  // NOLINT
    Reactive& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    // Nothing happens when the value is equal to the current one.
    void set(T value) {
        if (value == value_) return;
        T old = std::exchange(value_, std::move(value));
        for (auto& w : watchers_) w(old, value_);
        owner_->refresh(layout_);
    }
    void watch(std::function<void(const T& old_value, const T& new_value)> fn) { watchers_.push_back(std::move(fn)); }

private:
    Node* owner_;
    T value_;
    bool layout_;
    std::vector<std::function<void(const T&, const T&)>> watchers_;
};

template <class M, class F>
void Node::on(F&& handler) {
    static_assert(std::is_base_of_v<Message, M>, "handlers take messages");
    using R = std::invoke_result_t<F&, M&>;
    static_assert(std::is_void_v<R> || std::is_same_v<R, Task<void>>, "a handler returns void or Task<void>");
    handlers_.push_back([h = std::forward<F>(handler)](Message& m) mutable -> std::optional<Task<void>> {
        auto* typed = dynamic_cast<M*>(&m);
        if (!typed) return std::nullopt;
        if constexpr (std::is_void_v<R>) {
            h(*typed);
            return std::nullopt;
        } else {
            return h(*typed);
        }
    });
}

template <class F>
void Node::bind(std::string_view keys, F&& action, BindingOptions options) {
    std::function<bool()> fn;
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, bool>) fn = std::forward<F>(action);
    else fn = [a = std::forward<F>(action)]() mutable { return a(), true; };
    size_t start = 0;
    while (start <= keys.size()) {
        size_t comma = keys.find(',', start);
        std::string_view one = keys.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (!one.empty()) bindings_.push_back({key_from_name(one).name, options.description, options.priority, options.show, fn});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

}  // namespace vxdiag::termui
