/*
 * Implements the widgets of the screen stack. A screen reports whether it is the App's active one
 * and sends its messages to the App rather than to a parent widget; a modal binds Escape to cancel
 * and pops itself off the stack. Toasts are Static widgets that remove themselves on a click or
 * once their timeout ends, and ToastRack, the layer holding them, also posts to the App and sets
 * takes_pointer_ to false.
 */
#include "common/termui/screens.hpp"

#include "common/termui/app.hpp"

namespace vxdiag::termui {

ScreenWidget::ScreenWidget(Props props) : Widget(std::move(props)) {}

// True only while attached to an App whose active screen is this very object.
bool ScreenWidget::is_active() const { return app_ && &app_->active_screen() == this; }

void ScreenWidget::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("Screen", StyleRules().background("$background").color("$text"));
}

// Messages from a screen go to the App; this gives null while the screen is not attached.
Node* ScreenWidget::message_parent() const { return app_; }

ModalBase::ModalBase(Props props) : ScreenWidget(std::move(props)) {
    // Escape calls the virtual cancel, which ModalScreen<R> turns into dismiss() with no result.
    bind("escape", [this] { cancel(); }, {.description = "Cancel", .show = false});
}

void ModalBase::default_styles(StyleSheet& sheet) const {
    ScreenWidget::default_styles(sheet);
    // Transparent: the screen below shows around the box.
    sheet.add_default("ModalScreen", StyleRules().background("transparent").align(Align::Center, Align::Center));
}

void ModalBase::close() {
    // Does nothing while the screen is not attached to an App.
    if (app_) app_->pop_screen(this);
}

namespace {

// A title, when given, becomes a bold first line above the message.
std::vector<Line> toast_lines(std::string message, const std::string& title) {
    std::vector<Line> lines;
    if (!title.empty()) lines.push_back({Span{title, Style{}.with_attrs(kBold)}});
    lines.push_back({Span{std::move(message), {}}});
    return lines;
}

}  // namespace

Toast::Toast(std::string message, Severity severity, double timeout, std::string title)
    : Static(toast_lines(std::move(message), title)), severity_(severity), timeout_(timeout) {
    // The class picks the border colour through the rules below; a severity other than Error or
    // Warning counts as information.
    add_class(severity == Severity::Error ? "-error" : severity == Severity::Warning ? "-warning" : "-information");
    set_selectable(false);
    on<Click>([this](Click& c) {
        c.stop();
        remove();
    });
}

void Toast::default_styles(StyleSheet& sheet) const {
    Static::default_styles(sheet);
    sheet.add_default("Toast", StyleRules()
                                   .width(kAuto)
                                   .max_width(percent(50))
                                   .margin({1, 0, 0, 0})
                                   .padding({0, 1})
                                   .background("$panel")
                                   .color("$text")
                                   .border_left(BorderKind::Wide, "$primary"));
    sheet.add_default("Toast.-warning", StyleRules().border_left(BorderKind::Wide, "$warning"));
    sheet.add_default("Toast.-error", StyleRules().border_left(BorderKind::Wide, "$error"));
}

void Toast::on_mount() {
    // A timeout of zero or less keeps the toast until it is clicked.
    if (timeout_ > 0) set_timer(timeout_, [this] { remove(); });
}

ToastRack::ToastRack() { takes_pointer_ = false; }

void ToastRack::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("ToastRack", StyleRules().align(Align::End, Align::End).padding({0, 2, 1, 0}));
}

Node* ToastRack::message_parent() const { return app_; }

}  // namespace vxdiag::termui
