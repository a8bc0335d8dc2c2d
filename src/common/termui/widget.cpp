/*
 * Implements the widget tree. Node gives each element a message queue pumped on the app loop, plus
 * timers and workers tied to its lifetime through a weak token. Canvas clips drawing to a widget's
 * content area on a Screen. Widget owns its children, sibling ids, classes, a cached computed
 * style, measurement and layout caches, and painting. Layout flows from arrange through
 * place_children to each child's arrange, and invalidate_layout drops caches up the ancestor
 * chain. Painting then walks the same tree: background, border, render, children, paint_over, and
 * finally opacity blending.
 */
#include "common/termui/widget.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "common/termui/app.hpp"
#include "common/termui/theme.hpp"

namespace vxdiag::termui {

namespace {

// Process-wide atomic counters, so style and widget serials are never reused.
std::atomic<uint64_t> g_style_serial{0};
std::atomic<uint64_t> g_widget_serial{0};

// Splits on spaces only; leading, trailing and repeated spaces give no empty names, so " a  b "
// yields {"a","b"}. The views point into the argument.
std::vector<std::string_view> split_names(std::string_view names) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < names.size()) {
        while (i < names.size() && names[i] == ' ') ++i;
        size_t start = i;
        while (i < names.size() && names[i] != ' ') ++i;
        if (i > start) out.push_back(names.substr(start, i - start));
    }
    return out;
}

// Only visible widgets whose style has display set take space in layout.
bool shown_in_layout(const Widget& w) { return w.visible() && w.style().box.display; }

Axis axis_of(Layout l) { return l == Layout::Horizontal ? Axis::Horizontal : Axis::Vertical; }

// The fraction of the free space placed before a child: 0, 0.5 or 1.
double align_factor(Align a) { return a == Align::Center ? 0.5 : a == Align::End ? 1.0 : 0.0; }

}  // namespace

// ---------------------------------------------------------------- Node

Node::Node() : life_(std::make_shared<int>(0)) {}

Node::~Node() = default;

// Ignored when unmounted or null. The sender is stamped only on the first post, and only for
// widgets, so a re-posted message keeps its original sender.
void Node::post_message(std::unique_ptr<Message> message) {
    if (!app_ || !message) return;
    if (!message->sent_) {
        message->sent_ = true;
        if (Widget* w = as_widget()) message->sender_ = Ref<Widget>(w);
    }
    queue_.push_back(std::move(message));
    schedule_pump();
}

// At most one pump is pending per node, and none while busy. The callback checks the weak copy of
// life_, so a node destroyed before it runs is never touched.
void Node::schedule_pump() {
    if (scheduled_ || busy_ || !app_) return;
    scheduled_ = true;
    std::weak_ptr<int> alive = life_;
    app_->loop().post([alive, this] {
        if (alive.expired()) return;
        // Cleared before pumping, so a message posted by a handler schedules a fresh pump.
        scheduled_ = false;
        pump();
    });
}

// Takes a message bubbling up from a child; unlike post_message it never restamps the sender.
void Node::receive(std::unique_ptr<Message> message) {
    if (!app_) return;
    queue_.push_back(std::move(message));
    // A bubbling message goes up within the same turn, so no frame is drawn
    // between a widget's handler and its ancestors'; a receiver that is busy
    // or already handling (further down the stack) takes it in its turn.
    if (!busy_ && !pumping_ && !scheduled_) pump();
    else schedule_pump();
}

// pumping_ is cleared on every return by the guard. next_handler_ survives a pause, so a message
// resumed after a coroutine continues with the next handler rather than starting over. A finished
// message that bubbles and was not stopped goes to message_parent.
void Node::pump() {
    pumping_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done_pumping{pumping_};
    while (!busy_) {
        if (!app_) {
            // Detached mid-message: the message in hand is dropped.
            current_.reset();
            return;
        }
        if (!current_) {
            if (queue_.empty()) return;
            current_ = std::move(queue_.front());
            queue_.pop_front();
            next_handler_ = 0;
        }
        while (next_handler_ < handlers_.size()) {
            Handler& handler = handlers_[next_handler_++];
            std::optional<Task<void>> task = handler(*current_);
            if (!app_) break;  // the handler took this node out of the application
            if (task) {
                // The rest of this message and the node's later messages wait
                // for the coroutine.
                busy_ = true;
                // The finish callback clears busy_ and resumes pumping, guarded by the weak life
                // token as in schedule_pump.
                Worker w = run_worker(std::move(*task), "messages");
                std::weak_ptr<int> alive = life_;
                w.on_finished([alive, this] {
                    if (alive.expired()) return;
                    busy_ = false;
                    pump();
                });
                return;
            }
        }
        // Back to the loop head, where the missing app drops the message.
        if (!app_) continue;
        std::unique_ptr<Message> done = std::move(current_);
        if (!done->stopped() && done->bubbles())
            if (Node* up = message_parent()) up->receive(std::move(done));
    }
}

// Tries each binding with the same priority and key name in order until an action returns true.
// The action is copied first because an action that adds bindings may reallocate bindings_.
bool Node::run_bindings(const Key& key, bool priority) {
    // By index: an action may add bindings.
    for (size_t i = 0; i < bindings_.size(); ++i) {
        if (bindings_[i].priority != priority || bindings_[i].key != key.name) continue;
        auto action = bindings_[i].action;
        if (action()) return true;
    }
    return false;
}

// Throws when unmounted. The id lives in a shared_ptr because the callback needs it and it exists
// only after loop().set_timer returns. The callback removes the id from timers_ before calling fn,
// so fn may set new timers.
TimerId Node::set_timer(double seconds, std::function<void()> fn) {
    if (!app_) throw std::logic_error("a timer was set on a widget that is not mounted");
    std::weak_ptr<int> alive = life_;
    auto id = std::make_shared<TimerId>(0);
    *id = app_->loop().set_timer(seconds, [alive, this, id, fn = std::move(fn)] {
        if (alive.expired()) return;
        std::erase(timers_, *id);
        fn();
    });
    timers_.push_back(*id);
    return *id;
}

// The id stays in timers_ until cancel_timer or stop_node removes it.
TimerId Node::set_interval(double seconds, std::function<void()> fn) {
    if (!app_) throw std::logic_error("a timer was set on a widget that is not mounted");
    std::weak_ptr<int> alive = life_;
    TimerId id = app_->loop().set_interval(seconds, [alive, fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
    timers_.push_back(id);
    return id;
}

// Drops the id from timers_ even when the node is no longer mounted.
void Node::cancel_timer(TimerId id) {
    if (app_) app_->loop().cancel_timer(id);
    std::erase(timers_, id);
}

// Does nothing when unmounted now; fn later runs only if the node still exists and is still
// mounted.
void Node::call_after_refresh(std::function<void()> fn) {
    if (!app_) return;
    std::weak_ptr<int> alive = life_;
    app_->loop().call_after_refresh([alive, this, fn = std::move(fn)] {
        if (!alive.expired() && app_) fn();
    });
}

Worker Node::run_worker(Task<void> task, const std::string& group, bool exclusive) {
    if (!app_) throw std::logic_error("a worker was started for a widget that is not mounted");
    // Finished workers are pruned on each start, so workers_ holds only the live ones and those
    // finished since.
    std::erase_if(workers_, [](const Worker& w) { return w.is_finished(); });
    // worker_group makes the group name per node; for a widget it prefixes its serial.
    Worker w = termui::run_worker(app_->loop(), std::move(task), worker_group(group), exclusive);
    workers_.push_back(w);
    return w;
}

std::vector<Worker> Node::running_workers() const {
    std::vector<Worker> out;
    for (const auto& w : workers_)
        if (!w.is_finished()) out.push_back(w);
    return out;
}

// Cancels timers and workers and drops queued messages; detach calls it after on_unmount.
void Node::stop_node() {
    if (app_)
        for (TimerId id : timers_) app_->loop().cancel_timer(id);
    timers_.clear();
    for (auto& w : workers_) w.cancel();
    queue_.clear();
}

// ---------------------------------------------------------------- Canvas

Canvas::Canvas(Screen& screen, const Rect& area, const Rect& clip, const ComputedStyle& style, const Widget& widget)
    : screen_(screen), area_(area), clip_(clip.intersect(area)), style_(style), widget_(widget) {}

// x and y are relative to area_, and the returned x is too, counting clipped graphemes, so chained
// puts keep advancing. A default background takes the cell beneath, a default foreground takes the
// widget's text colour over that background, and the widget's attributes are OR-ed in. With area x
// 10 and clip starting at 12, "abcd" put at 0 draws c and d at 12 and 13 and returns 4.
int Canvas::put(int x, int y, std::string_view text, const Style& style) {
    const int sy = area_.y + y;
    int sx = area_.x + x;
    const bool row_shows = sy >= clip_.y && sy < clip_.bottom();
    for_each_grapheme(text, [&](const Grapheme& g) {
        const int w = g.width;
        if (!row_shows || sx >= clip_.right() || sx + w <= clip_.x) {
            sx += w;
            return;
        }
        // The cell beneath the first visible column supplies the background.
        const Cell& under = screen_.at(std::max(sx, clip_.x), sy);
        Style st = style;
        if (st.bg.is_default()) st.bg = under.style.bg;
        if (st.fg.is_default()) st.fg = style_.color.over(st.bg);
        st.attrs = static_cast<uint16_t>(st.attrs | style_.attrs);
        if (sx < clip_.x || sx + w > clip_.right()) {
            // A wide character cut by the clip: the half that shows is blank.
            for (int k = std::max(sx, clip_.x); k < std::min(sx + w, clip_.right()); ++k) screen_.set_cell(k, sy, Cell{" ", 1, st});
        } else {
            screen_.set_cell(sx, sy, Cell{g.glyph, static_cast<uint8_t>(w), st});
            // The second cell of a wide glyph gets an empty, zero-width placeholder.
            if (w == 2) screen_.set_cell(sx + 1, sy, Cell{"", 0, st});
        }
        sx += w;
    });
    return sx - area_.x;
}

int Canvas::put(int x, int y, const Line& line) {
    for (const auto& span : line) x = put(x, y, span.text, span.style);
    return x;
}

// Each cell in the clipped rectangle becomes a default Cell with the given background, so glyphs
// and attributes there are wiped.
void Canvas::fill(int x, int y, int w, int h, const Color& bg) {
    Rect r = Rect{area_.x + x, area_.y + y, w, h}.intersect(clip_);
    Cell blank;
    blank.style.bg = bg;
    for (int row = r.y; row < r.bottom(); ++row)
        for (int col = r.x; col < r.right(); ++col) screen_.set_cell(col, row, blank);
}

// Keeps glyphs and colours and only replaces the background, when one is given, and adds
// attributes along one clipped row.
void Canvas::tint(int x, int y, int w, std::optional<Color> bg, uint16_t attrs) {
    const int sy = area_.y + y;
    if (sy < clip_.y || sy >= clip_.bottom()) return;
    const int from = std::max(area_.x + x, clip_.x), to = std::min(area_.x + x + w, clip_.right());
    for (int sx = from; sx < to; ++sx) {
        Style st = screen_.at(sx, sy).style;
        if (bg) st.bg = *bg;
        st.attrs = static_cast<uint16_t>(st.attrs | attrs);
        screen_.set_style(sx, sy, st);
    }
}

// The cursor is placed only while this widget has focus and the point is inside the clip.
void Canvas::set_cursor(int x, int y) {
    int sx = area_.x + x, sy = area_.y + y;
    if (widget_.has_focus() && clip_.contains(sx, sy)) screen_.set_cursor(Point{sx, sy});
}

// Looks the variable up through the app; an unknown name or an unmounted widget gives Color{}.
Color Canvas::color(std::string_view variable) const {
    if (App* a = widget_.app())
        if (auto c = a->variable(variable)) return *c;
    return Color{};
}

// ---------------------------------------------------------------- Widget

struct Widget::StreamCache {
    // A width of -1 makes the first update_stream rebuild everything.
    int width = -1;
    size_t valid = 0;  // children before this index are placed
    // Parallel per-child arrays: rows top to bottom, trail is the bottom margin carried to the
    // next child, and x and w give horizontal placement.
    std::vector<int> top, height, bottom, trail, x, w;
    // Total height, including the last child's bottom margin.
    int extent = 0;
    // paint uses this range to visit only the children arranged in the last frame.
    size_t first = 0, last = 0;  // the children that showed in the last frame
};


// Duplicate class names in props are kept once.
Widget::Widget(Props props) : id_(std::move(props.id)), serial_(++g_widget_serial) {
    for (auto name : split_names(props.classes))
        if (!has_class(name)) classes_.emplace_back(name);
}

Widget::~Widget() = default;

void Widget::default_styles(StyleSheet& sheet) const { (void)sheet; }

// A clash with a sibling throws before anything changes. Without a parent only the id is stored;
// mount_widget registers it later.
void Widget::set_id(std::string id) {
    if (id == id_) return;
    if (parent_) {
        auto& ids = parent_->child_ids_;
        if (!id.empty() && ids && ids->count(id))
            throw std::invalid_argument("a sibling has the id \"" + id + "\" already");
        if (ids && !id_.empty()) ids->erase(id_);
        if (!id.empty()) {
            if (!ids) ids = std::make_unique<std::unordered_map<std::string, Widget*>>();
            (*ids)[id] = this;
        }
    }
    id_ = std::move(id);
    bump_style();
}

bool Widget::has_class(std::string_view name) const {
    return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

// Restyles only when a name was actually added.
void Widget::add_class(std::string_view names) {
    bool changed = false;
    for (auto name : split_names(names))
        if (!has_class(name)) classes_.emplace_back(name), changed = true;
    if (changed) bump_style();
}

void Widget::remove_class(std::string_view names) {
    bool changed = false;
    for (auto name : split_names(names)) {
        auto it = std::find(classes_.begin(), classes_.end(), name);
        if (it != classes_.end()) classes_.erase(it), changed = true;
    }
    if (changed) bump_style();
}

void Widget::set_class(bool on, std::string_view names) {
    if (on) add_class(names);
    else remove_class(names);
}

void Widget::toggle_class(std::string_view name) { set_class(!has_class(name), name); }

// The new version makes style() recompute on its next call.
void Widget::bump_style() {
    ++style_ver_;
    if (app_) app_->refresh();
}

// Throws for a null child, one already mounted, or a before that is not a child. The id is checked
// and registered before insertion. The stream cache is cut back to pos so that entries from pos on
// are recomputed, and attach comes last so on_mount sees the widget already in the tree.
void Widget::mount_widget(std::unique_ptr<Widget> child, Widget* before) {
    if (!child) throw std::invalid_argument("mount: no widget");
    if (child->parent_ || child->app_) throw std::logic_error("mount: the widget is mounted already");
    size_t pos = children_.size();
    if (before) {
        if (before->parent_ != this) throw std::invalid_argument("mount: the widget to mount before is not a child of this one");
        pos = index_of(before);
    }
    Widget* raw = child.get();
    if (!raw->id_.empty()) {
        if (child_ids_ && child_ids_->count(raw->id_))
            throw std::invalid_argument("mount: a sibling has the id \"" + raw->id_ + "\" already");
        if (!child_ids_) child_ids_ = std::make_unique<std::unordered_map<std::string, Widget*>>();
        (*child_ids_)[raw->id_] = raw;
    }
    children_.insert(children_.begin() + static_cast<ptrdiff_t>(pos), std::move(child));
    raw->parent_ = this;
    raw->index_hint_ = pos;
    if (stream_) stream_->valid = std::min(stream_->valid, pos);
    invalidate_layout();
    if (app_) raw->attach(app_);
}

// Defaults are installed first, then unattached children are attached, so children receive
// on_mount before their parent.
void Widget::attach(App* app) {
    app_ = app;
    app->install_defaults(*this);
    for (size_t i = 0; i < children_.size(); ++i)
        if (!children_[i]->app_) children_[i]->attach(app);
    if (app_) on_mount();
}

// Children are detached before their parent, the reverse of attach; a widget never attached
// returns after its children.
void Widget::detach() {
    for (size_t i = 0; i < children_.size(); ++i) children_[i]->detach();
    if (!app_) return;
    on_unmount();
    stop_node();
    hovered_ = false;
    app_ = nullptr;
}

// Checks the hint and its two neighbours first, which finds a child shifted by one insertion or
// removal without a scan. When the hint is 0, h - 1 wraps to the largest size_t and fails the
// bounds check. Throws when the widget is not a child.
size_t Widget::index_of(const Widget* child) const {
    size_t h = child->index_hint_;
    for (size_t cand : {h, h - 1, h + 1})
        if (cand < children_.size() && children_[cand].get() == child) return child->index_hint_ = cand;
    for (size_t i = 0; i < children_.size(); ++i)
        if (children_[i].get() == child) return child->index_hint_ = i;
    throw std::logic_error("not a child");
}

std::unique_ptr<Widget> Widget::take_child(Widget* child) {
    size_t i = index_of(child);
    std::unique_ptr<Widget> owned = std::move(children_[i]);
    children_.erase(children_.begin() + static_cast<ptrdiff_t>(i));
    // The id entry is erased only if it still points at this child.
    if (child_ids_ && !child->id_.empty()) {
        auto it = child_ids_->find(child->id_);
        if (it != child_ids_->end() && it->second == child) child_ids_->erase(it);
    }
    if (stream_) stream_->valid = std::min(stream_->valid, i);
    child->parent_ = nullptr;
    invalidate_layout();
    return owned;
}

// A root screen is popped from the app instead, and any other root is left alone. Otherwise the
// widget leaves its parent, the app forgets it, and detach runs the unmount hooks. Ownership then
// passes to app->bury instead of ending here.
void Widget::remove() {
    if (!parent_) {
        if (auto* s = dynamic_cast<ScreenWidget*>(this); s && app_) app_->pop_screen(s);
        return;
    }
    App* app = app_;
    std::unique_ptr<Widget> me = parent_->take_child(this);
    if (!app) return;  // never mounted in an application: gone now
    app->forget(*this);
    detach();
    app->bury(std::move(me));
}

// Each removal takes the last child, so the loop shrinks children_ without shifting the others.
void Widget::remove_children() {
    while (!children_.empty()) children_.back()->remove();
}

// The direct children's id map is searched first, then each child's subtree depth-first, so a
// direct child wins over a deeper widget with the same id.
Widget* Widget::find(std::string_view id) const {
    if (child_ids_) {
        auto it = child_ids_->find(std::string(id));
        if (it != child_ids_->end()) return it->second;
    }
    for (const auto& c : children_)
        if (Widget* w = c->find(id)) return w;
    return nullptr;
}

// The root of the tree, or null when the root is not a ScreenWidget.
ScreenWidget* Widget::screen() const {
    const Widget* w = this;
    while (w->parent_) w = w->parent_;
    return dynamic_cast<ScreenWidget*>(const_cast<Widget*>(w));
}

bool Widget::is_inside(const Widget* ancestor) const {
    for (const Widget* w = this; w; w = w->parent_)
        if (w == ancestor) return true;
    return false;
}

void Widget::set_visible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    if (!visible && app_) app_->forget(*this);
    invalidate_layout();
}

// False unless the widget can take focus, is mounted, is on a screen, and it and every ancestor
// are shown in layout.
bool Widget::focusable() const {
    if (!can_focus_ || !app_ || !screen()) return false;
    for (const Widget* w = this; w; w = w->parent_)
        if (!shown_in_layout(*w)) return false;
    return true;
}

bool Widget::has_focus() const {
    ScreenWidget* s = app_ ? screen() : nullptr;
    return s && s->is_active() && s->focused_widget() == this;
}

bool Widget::focus() { return app_ && app_->set_focus(this); }

// Deferred until after the next refresh; call_after_refresh skips it if the widget is gone or
// unmounted by then.
void Widget::focus_after_refresh() {
    call_after_refresh([this] { focus(); });
}

void Widget::blur() {
    ScreenWidget* s = app_ ? screen() : nullptr;
    if (s && s->focused_widget() == this) app_->change_focus(*s, nullptr);
}

// Recomputes only when the theme generation, stylesheet version, own style version or parent's
// style serial changed. The parent's style() runs first, so any parent recompute gives it a new
// serial and in turn invalidates this widget. Stylesheet rules come first, inline rules are merged
// over them, and the result is computed against the parent's style and the app's variables.
const ComputedStyle& Widget::style() const {
    const ComputedStyle* parent_style = nullptr;
    uint64_t parent_serial = 0;
    if (parent_) {
        parent_style = &parent_->style();
        parent_serial = parent_->cs_serial_;
    }
    const uint64_t theme = app_ ? app_->theme_generation() : 0;
    const uint64_t sheet = app_ ? app_->stylesheet().version() : 0;
    if (cs_valid_ && cs_theme_ == theme && cs_sheet_ == sheet && cs_ver_ == style_ver_ && cs_parent_ == parent_serial)
        return cs_;
    static const Variables no_variables;
    StyleRules rules = app_ ? app_->stylesheet().rules_for(*this) : StyleRules{};
    rules.merge(inline_);
    ComputedStyle next = rules.compute(parent_style, app_ ? app_->variables() : no_variables);
    const bool box_changed = cs_valid_ && !(next.box == cs_.box);
    cs_ = std::move(next);
    cs_valid_ = true;
    cs_theme_ = theme, cs_sheet_ = sheet, cs_ver_ = style_ver_, cs_parent_ = parent_serial;
    // The serial comes from the global counter, so children can tell any recompute of this style
    // from the last one they saw.
    cs_serial_ = ++g_style_serial;
    // A state or class that changes the box lays it out again (in the next
    // frame when this one is being laid out).
    if (box_changed) const_cast<Widget*>(this)->invalidate_layout();
    return cs_;
}

// Inline rules accumulate; each call merges over the earlier ones.
void Widget::set_styles(const StyleRules& rules) {
    inline_.merge(rules);
    bump_style();
}

void Widget::refresh(bool layout) {
    if (layout) invalidate_layout();
    else if (app_) app_->refresh();
}

// Every ancestor's measurement caches are dropped, and each parent is told which child changed so
// a stream parent recomputes from that index; one refresh follows.
void Widget::invalidate_layout() {
    for (Widget* w = this; w; w = w->parent_) {
        w->mw_valid_ = w->mh_valid_ = false;
        if (w->parent_) w->parent_->child_changed(w);
    }
    if (app_) app_->refresh();
}

// Drops only this widget's own caches and its whole stream, without telling ancestors.
void Widget::forget_layout() {
    mw_valid_ = mh_valid_ = false;
    if (stream_) stream_->valid = 0;
}

void Widget::child_changed(const Widget* child) {
    if (stream_) stream_->valid = std::min(stream_->valid, index_of(child));
}

// Valid only when arranged in the app's current frame; otherwise an empty rectangle at the last
// position.
Rect Widget::visible_region() const {
    if (!app_ || frame_ != app_->frame_) return {region_.x, region_.y, 0, 0};
    return clip_;
}

// The width is cached until invalidated, with border and padding chrome added.
int Widget::measure_width() {
    const Edges chrome = style().box.chrome();
    if (!mw_valid_) {
        mw_ = content_width() + chrome.horizontal();
        mw_valid_ = true;
    }
    return mw_;
}

// The cache is also keyed on width: at width 20 with 2 columns of horizontal chrome, content is
// measured at 18 and vertical chrome is added.
int Widget::measure_height(int width) {
    const Edges chrome = style().box.chrome();
    if (!mh_valid_ || mh_width_ != width) {
        mh_ = content_height(std::max(0, width - chrome.horizontal())) + chrome.vertical();
        mh_width_ = width;
        mh_valid_ = true;
    }
    return mh_;
}

// By default, horizontal layouts sum the children's widths and margins, and others take the
// widest.
int Widget::content_width() {
    const bool row = style().box.layout == Layout::Horizontal;
    int total = 0;
    for (const auto& c : children_) {
        if (!shown_in_layout(*c)) continue;
        int w = c->measure_width() + c->style().box.margin.horizontal();
        total = row ? total + w : std::max(total, w);
    }
    return total;
}

int Widget::content_height(int width) { return children_.empty() ? 0 : children_extent(width, std::nullopt); }

// Fills shown and items in parallel, so the same index names the same child in both.
std::vector<BoxItem> Widget::child_items(std::vector<Widget*>& shown) {
    std::vector<BoxItem> items;
    items.reserve(children_.size());
    shown.reserve(children_.size());
    for (const auto& c : children_) {
        if (!shown_in_layout(*c)) continue;
        const BoxStyle& b = c->style().box;
        shown.push_back(c.get());
        items.push_back({b.width, b.height, b.min_width, b.max_width, b.min_height, b.max_height, b.margin, b.dock});
    }
    return items;
}

Widget::StreamCache& Widget::stream_cache() {
    if (!stream_) stream_ = std::make_unique<StreamCache>();
    return *stream_;
}

// Stacks the children vertically, recomputing only from the first invalid index. Vertical margins
// collapse to the larger of the previous bottom margin and this top margin: a previous bottom at 5
// with trail 1 and a top margin of 2 puts this child at 7. Hidden children take no rows and pass
// the previous trail on.
void Widget::update_stream(int width) {
    StreamCache& s = stream_cache();
    if (s.width != width) s.width = width, s.valid = 0;
    const size_t n = children_.size();
    s.valid = std::min(s.valid, n);
    for (auto* v : {&s.top, &s.height, &s.bottom, &s.trail, &s.x, &s.w}) v->resize(n);
    const Align align = style().box.align_x;
    for (size_t i = s.valid; i < n; ++i) {
        Widget* c = children_[i].get();
        c->index_hint_ = i;
        const int prev_bottom = i ? s.bottom[i - 1] : 0, prev_trail = i ? s.trail[i - 1] : 0;
        if (!shown_in_layout(*c)) {
            s.top[i] = s.bottom[i] = prev_bottom;
            s.height[i] = s.x[i] = s.w[i] = 0;
            s.trail[i] = prev_trail;
            continue;
        }
        const BoxStyle& b = c->style().box;
        const int room = std::max(0, width - b.margin.horizontal());
        int w;
        // Auto widths shrink to the measurement but never past the room, fr takes all the room,
        // and other units resolve against the width.
        if (b.width.unit == Length::Unit::Auto) w = std::min(room, c->measure_width());
        else if (b.width.unit == Length::Unit::Fr) w = room;
        else w = resolve_length(b.width, width, room);
        w = clamp_length(w, b.min_width, b.max_width, width);
        // A fixed cell height is used as is; otherwise the child is measured at its chosen width.
        int h = b.height.unit == Length::Unit::Cells ? resolve_length(b.height, std::nullopt, 0) : c->measure_height(w);
        h = clamp_length(h, b.min_height, b.max_height, std::nullopt);
        const int free = width - w - b.margin.horizontal();
        // With width 40, a width of 20, no margins and centre alignment, x is 10.
        s.x[i] = b.margin.left + (free > 0 ? static_cast<int>(free * align_factor(align)) : 0);
        s.w[i] = w;
        s.top[i] = prev_bottom + std::max(prev_trail, b.margin.top);
        s.height[i] = h;
        s.bottom[i] = s.top[i] + h;
        s.trail[i] = b.margin.bottom;
    }
    s.valid = n;
    s.extent = n ? s.bottom[n - 1] + s.trail[n - 1] : 0;
}

// Stream layouts use the cache; other layouts run layout_boxes only to learn the height.
int Widget::children_extent(int width, std::optional<int> height) {
    if (children_.empty()) return 0;
    const BoxStyle& b = style().box;
    if (b.layout == Layout::Stream) {
        update_stream(width);
        return stream_->extent;
    }
    std::vector<Widget*> shown;
    auto items = child_items(shown);
    Measure m{[&](size_t i) { return shown[i]->measure_width(); },
              [&](size_t i, int w) { return shown[i]->measure_height(w); }};
    return layout_boxes({axis_of(b.layout), width, height, b.align_x, b.align_y}, items, m).height;
}

// Returns the content height. The origin is shifted up by scroll_y, so scrolled children get
// regions above area.
int Widget::place_children(const Rect& area, const Rect& clip, int scroll_y) {
    if (children_.empty()) return 0;
    const BoxStyle& b = style().box;
    const int origin = area.y - scroll_y;
    if (b.layout == Layout::Stream) {
        update_stream(area.width);
        StreamCache& s = *stream_;
        // The children whose rows the clip shows, found by bisection.
        const int top = clip.y - origin, bottom = clip.bottom() - origin;
        // bottom is non-decreasing, so upper_bound finds the first child ending below the clip's
        // top. The loop stops at the first child starting at or after the clip's bottom. Children
        // outside that range keep their old region and frame stamp, which paint uses to skip them.
        auto first = std::upper_bound(s.bottom.begin(), s.bottom.end(), top) - s.bottom.begin();
        size_t i = static_cast<size_t>(first);
        s.first = i;
        for (; i < children_.size() && s.top[i] < bottom; ++i) {
            Widget* c = children_[i].get();
            if (s.height[i] == 0 && !shown_in_layout(*c)) continue;
            c->rel_ = {s.x[i], s.top[i], s.w[i], s.height[i]};
            c->arrange({area.x + s.x[i], origin + s.top[i], s.w[i], s.height[i]}, clip);
        }
        s.last = i;
        return s.extent;
    }
    std::vector<Widget*> shown;
    auto items = child_items(shown);
    Measure m{[&](size_t i) { return shown[i]->measure_width(); },
              [&](size_t i, int w) { return shown[i]->measure_height(w); }};
    // Non-stream layouts place every shown child each time.
    LayoutResult r = layout_boxes({axis_of(b.layout), area.width, area.height, b.align_x, b.align_y}, items, m);
    for (size_t i = 0; i < shown.size(); ++i) {
        shown[i]->rel_ = r.boxes[i];
        shown[i]->arrange(r.boxes[i].translated(area.x, origin), clip);
    }
    return r.height;
}

void Widget::arrange_children(const Rect& content, const Rect& clip) { place_children(content, clip, 0); }

// Records the region, the clip and the frame stamp that paint and visible_region compare. Resized
// is posted only when the content size changes and handlers exist, and children are clipped to the
// content.
void Widget::arrange(const Rect& region, const Rect& clip) {
    region_ = region;
    clip_ = region.intersect(clip);
    frame_ = app_ ? app_->frame_ : 0;
    const ComputedStyle& cs = style();
    content_ = region.shrink(cs.box.chrome());
    const Size size{content_.width, content_.height};
    if (size != last_size_) {
        last_size_ = size;
        if (has_handlers()) post<Resized>(size);
    }
    arrange_children(content_, clip_.intersect(content_));
}

// Returns the descendant's top relative to this widget's content, plus its height, adding each
// intermediate ancestor's top and top chrome. Gives nullopt for null, for this widget itself, for
// a widget outside the subtree, or when a stream parent was never laid out.
std::optional<std::pair<int, int>> Widget::span_of(const Widget* descendant) {
    // A child's top and height in its parent's content: kept by a stream for
    // every child, from the last layout for the others.
    auto place = [](const Widget* w) -> std::optional<std::pair<int, int>> {
        Widget* p = w->parent_;
        if (p->style().box.layout == Layout::Stream) {
            if (!p->stream_ || p->stream_->width < 0) return std::nullopt;
            // Recomputes any invalidated entries at the last laid-out width before reading.
            p->update_stream(p->stream_->width);
            size_t i = p->index_of(w);
            return std::pair<int, int>{p->stream_->top[i], p->stream_->height[i]};
        }
        return std::pair<int, int>{w->rel_.y, w->rel_.height};
    };
    if (!descendant || descendant == this || !descendant->is_inside(this)) return std::nullopt;
    auto own = place(descendant);
    if (!own) return std::nullopt;
    int y = own->first;
    for (const Widget* w = descendant->parent_; w != this; w = w->parent_) {
        auto at = place(w);
        if (!at) return std::nullopt;
        y += at->first + w->style().box.chrome().top;
    }
    return std::pair<int, int>{y, own->second};
}

// Each side is drawn independently, in its own colour over the background already there. A corner
// glyph appears only where both adjacent sides exist, and the bottom and right sides are skipped
// when the box is too small to separate them from the top and left.
void Widget::paint_border(Screen& s, const ComputedStyle& cs) {
    const auto& b = cs.box.border;
    const Rect r = region_;
    if (r.empty()) return;
    auto put = [&](int x, int y, const char* glyph, const Paint& p) {
        if (!clip_.contains(x, y)) return;
        Cell c;
        c.glyph = glyph;
        c.style.bg = s.at(x, y).style.bg;
        c.style.fg = p.over(c.style.bg);
        s.set_cell(x, y, c);
    };
    const bool top = b[0] != BorderKind::None, right = b[1] != BorderKind::None;
    const bool bottom = b[2] != BorderKind::None, left = b[3] != BorderKind::None;
    if (top) {
        const auto& g = border_glyphs(b[0]);
        for (int x = r.x; x < r.right(); ++x) {
            const char* glyph = g.top;
            if (x == r.x && left) glyph = g.corners[0];
            else if (x == r.right() - 1 && right) glyph = g.corners[1];
            put(x, r.y, glyph, cs.border_color[0]);
        }
    }
    if (bottom && r.height > (top ? 1 : 0)) {
        const auto& g = border_glyphs(b[2]);
        for (int x = r.x; x < r.right(); ++x) {
            const char* glyph = g.bottom;
            if (x == r.x && left) glyph = g.corners[2];
            else if (x == r.right() - 1 && right) glyph = g.corners[3];
            put(x, r.bottom() - 1, glyph, cs.border_color[2]);
        }
    }
    const int y0 = r.y + (top ? 1 : 0), y1 = r.bottom() - (bottom ? 1 : 0);
    if (left)
        for (int y = y0; y < y1; ++y) put(r.x, y, border_glyphs(b[3]).left, cs.border_color[3]);
    if (right && r.width > (left ? 1 : 0))
        for (int y = y0; y < y1; ++y) put(r.right() - 1, y, border_glyphs(b[1]).right, cs.border_color[1]);
}

// Skipped when the widget was not arranged in this frame or is fully clipped.
void Widget::paint(PaintContext& ctx) {
    if (frame_ != ctx.frame || clip_.empty()) return;
    const ComputedStyle& cs = style();
    Screen& s = ctx.screen;
    const int W = s.width();
    std::vector<Color> beneath;
    // What lies beneath is saved first, so opacity can blend the finished widget over it.
    if (cs.opacity < 1.0) {
        beneath.reserve(static_cast<size_t>(clip_.width) * static_cast<size_t>(clip_.height));
        for (int y = clip_.y; y < clip_.bottom(); ++y)
            for (int x = clip_.x; x < clip_.right(); ++x) beneath.push_back(s.at(x, y).style.bg);
    }
    if (cs.background.visible()) {
        for (int y = clip_.y; y < clip_.bottom(); ++y)
            for (int x = clip_.x; x < clip_.right(); ++x) {
                Cell c;
                c.style.bg = cs.background.over(s.at(x, y).style.bg);
                // Blanks in the text colour too: fewer colour changes to write.
                c.style.fg = cs.color.over(c.style.bg);
                s.set_cell(x, y, c);
            }
    }
    // Each visible cell records this widget in the hit map; children paint later and overwrite it,
    // so the topmost one wins.
    if (takes_pointer_)
        for (int y = clip_.y; y < clip_.bottom(); ++y)
            for (int x = clip_.x; x < clip_.right(); ++x) ctx.hits[static_cast<size_t>(y * W + x)] = this;
    paint_border(s, cs);
    const Rect inner = clip_.intersect(content_);
    if (!inner.empty()) {
        Canvas canvas(s, content_, inner, cs, *this);
        render(canvas);
    }
    if (stream_ && cs.box.layout == Layout::Stream) {
        // A stream paints only the children arranged in the last frame.
        for (size_t i = stream_->first; i < stream_->last && i < children_.size(); ++i) children_[i]->paint(ctx);
    } else {
        for (size_t i = 0; i < children_.size(); ++i) children_[i]->paint(ctx);
    }
    paint_over(s);
    if (cs.opacity < 1.0) {
        size_t k = 0;
        for (int y = clip_.y; y < clip_.bottom(); ++y)
            for (int x = clip_.x; x < clip_.right(); ++x) {
                Style st = s.at(x, y).style;
                const Color base = beneath[k++];
                // An opacity of 0.25 moves each colour a quarter of the way from what was beneath
                // towards what was painted; with non-RGB colours, 0.5 and above keeps the painted
                // one.
                st.fg = blend(base, st.fg, cs.opacity);
                st.bg = blend(base, st.bg, cs.opacity);
                s.set_style(x, y, st);
            }
    }
}

bool Widget::has_selection() const {
    if (!selection_ || !selection_->end) return false;
    size_t end = *selection_->end;
    // npos stands for the end of the text; a selection with start equal to end is empty.
    if (end == std::string::npos) end = selectable_text().size();
    return end != selection_->start;
}

std::string Widget::selected_text() const {
    if (!selection_ || !selection_->end) return {};
    const std::string text = selectable_text();
    // Both ends are clamped to the text and ordered, so a backwards selection gives the same text.
    size_t a = std::min(selection_->start, text.size()), b = std::min(*selection_->end, text.size());
    if (a > b) std::swap(a, b);
    return text.substr(a, b - a);
}

// The app is told only when a selection is set; a refresh is requested either way.
void Widget::set_text_selection(std::optional<TextSelection> selection) {
    if (selection == selection_) return;
    selection_ = std::move(selection);
    if (selection_) note_selection();
    refresh();
}

void Widget::note_selection() {
    if (app_) app_->note_selection(*this);
}

Node* Widget::message_parent() const { return parent_; }

// A serial of 7 with group "messages" gives "widget-7:messages".
std::string Widget::worker_group(const std::string& group) const {
    return "widget-" + std::to_string(serial_) + ":" + group;
}

}  // namespace vxdiag::termui
