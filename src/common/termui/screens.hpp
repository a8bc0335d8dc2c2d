#pragma once
// Screens and notifications. A screen is the root of a widget tree that
// fills the terminal; the application shows a stack of them and only the
// top one (the active screen) gets keys and the mouse. A modal screen is
// pushed with a callback for its result and dismissed with a value; it is
// transparent, so the screen below stays drawn around its box. Toasts are
// plain-text notifications stacked at the bottom right that leave after
// their time-out.
#include <functional>
#include <optional>
#include <string>

#include "common/termui/widgets.hpp"

namespace vxdiag::termui {

class ScreenWidget : public Widget {
    TERMUI_WIDGET_TYPE(Screen, Widget)

public:
    explicit ScreenWidget(Props props = {});
    bool is_active() const;
    // The widget that has the focus on this screen (or gets it back when the
    // screen is active again).
    Widget* focused_widget() const { return focused_.get(); }
    virtual bool is_modal() const { return false; }
    // What Escape and the like ask of the active screen; a modal screen is
    // dismissed without a result unless a derived screen does otherwise.
    virtual void cancel() {}

protected:
    void default_styles(StyleSheet& sheet) const override;
    Node* message_parent() const override;

private:
    friend class App;
    Ref<Widget> focused_;
};

class ModalBase : public ScreenWidget {
    TERMUI_WIDGET_TYPE(ModalScreen, ScreenWidget)

public:
    // Escape cancels (a binding below every other one of the screen's).
    explicit ModalBase(Props props = {});
    bool is_modal() const override { return true; }

protected:
    void default_styles(StyleSheet& sheet) const override;
    // Takes the screen off the stack.
    void close();
};

template <class R>
class ModalScreen : public ModalBase {
public:
    using Result = R;
    using ModalBase::ModalBase;
    // Closes the screen and hands `result` (none: cancelled) to the callback
    // it was pushed with; only the first call counts.
    void dismiss(std::optional<R> result = std::nullopt) {
        if (dismissed_) return;
        dismissed_ = true;
        auto callback = std::move(on_result_);
        close();
        if (callback) callback(std::move(result));
    }
    void cancel() override { dismiss(); }
    bool dismissed() const { return dismissed_; }

private:
    friend class App;
    std::function<void(std::optional<R>)> on_result_;
    bool dismissed_ = false;
};

enum class Severity { Information, Warning, Error };

// One notification; a click takes it away early.
class Toast : public Static {
    TERMUI_WIDGET_TYPE(Toast, Static)

public:
    Toast(std::string message, Severity severity, double timeout, std::string title = {});
    Severity severity() const { return severity_; }

protected:
    void default_styles(StyleSheet& sheet) const override;
    void on_mount() override;

private:
    Severity severity_;
    double timeout_;
};

// The layer of toasts over every screen.
class ToastRack : public Widget {
    TERMUI_WIDGET_TYPE(ToastRack, Widget)

public:
    ToastRack();

protected:
    void default_styles(StyleSheet& sheet) const override;
    Node* message_parent() const override;
};

}  // namespace vxdiag::termui
