#pragma once
// The inline prompt for a human approval: what the model wants to run (the
// shell command, or a preview per request), warnings about deceptive text in
// the arguments, and three options: approve, auto-approve for the rest of
// the thread, reject. The first decision resolves the future the turn awaits;
// every decision posts `Decided` for the application, which removes the menu.
//
//   auto menu = std::make_unique<ApprovalMenu>(requests, assistant_id, nullptr,
//                                              Props{.id = "approval-menu-1a2b3c4d"});
//   menu->set_future(future);
//   messages->mount(std::move(menu), first_queued);
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/termui/scroll_view.hpp"
#include "common/termui/widgets.hpp"
#include "common/termui/worker.hpp"
#include "common/value.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/tui/widgets/prompt_keys.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"
#include "handler/agent/tui/widgets/tool_renderers.hpp"

namespace vxdiag::agent {

// Resolved once with the decision record {"type": "approve" |
// "auto_approve_all" | "reject"}.
using ApprovalFuture = termui::OnceFuture<Value>;

// What a menu shows of its requests' arguments, worked out from all of them
// once: the warnings about deceptive text anywhere in them and one preview
// per request. Its cost grows with the arguments, so the application makes it
// on a worker thread (it touches no widget) and hands it to the menu.
struct ApprovalPreparation {
    std::vector<std::string> warnings;
    std::vector<std::pair<ApprovalWidgetKind, Value>> previews;  // one per request
};
ApprovalPreparation prepare_approval(const std::vector<ActionRequest>& requests);
// Below this many bytes of text in their arguments, requests are prepared at
// once: the work is bounded and no thread is worth the hop.
inline constexpr size_t kApprovalInlineBytes = 256 * 1024;
// Whether the requests' arguments hold more than `limit` bytes of text (keys
// and texts, a byte for each value); stops counting once they do.
bool arguments_exceed(const std::vector<ActionRequest>& requests, size_t limit);

// The help line's words when Enter chooses the highlighted option.
inline constexpr const char* ENTER_SELECT_HELP = "Enter select";

class ApprovalMenu : public termui::Vertical {
    TERMUI_WIDGET_TYPE(ApprovalMenu, Vertical)

public:
    static constexpr size_t COMMAND_CUT = 120;
    static constexpr size_t MAX_WARNINGS_SHOWN = 3;
    static constexpr size_t RAW_COMMAND_CUT = 220;

    // Posted for every decision (the first one resolved the future).
    struct Decided : termui::Message {
        explicit Decided(Value d) : decision(std::move(d)) {}
        Value decision;
    };

    // `assistant_id` is accepted for the application's call and not used.
    // The id defaults to "approval-menu".
    ApprovalMenu(std::vector<ActionRequest> requests, std::optional<std::string> assistant_id = std::nullopt,
                 const Glyphs* glyphs = nullptr, Props props = {.id = "approval-menu"});
    // With `prepared` made from the same requests.
    ApprovalMenu(std::vector<ActionRequest> requests, ApprovalPreparation prepared,
                 std::optional<std::string> assistant_id = std::nullopt, const Glyphs* glyphs = nullptr,
                 Props props = {.id = "approval-menu"});
    ApprovalMenu(ActionRequest request, std::optional<std::string> assistant_id = std::nullopt,
                 const Glyphs* glyphs = nullptr, Props props = {.id = "approval-menu"});

    void set_future(ApprovalFuture future) { future_ = std::move(future); }
    // The gate of the menu's keys (PromptKeys): keys read before the menu
    // showed, keys typed while the user is still typing for the chat (Enter
    // then sends the chat's line), text in the reaction time after it is
    // drawn, a quick key followed at once by more text, and printable text
    // that is none of the menu's keys go to the chat's input box
    // (`set_sink`). A quick key or j/k acts when it stays alone for
    // LONE_KEY_SECONDS (a and 2, auto-approve: LASTING_KEY_SECONDS), or at
    // once with Enter. The application says when the user last typed into
    // the input box (`typed_at`).
    PromptKeys& keys() { return keys_; }
    void set_text_sink(std::function<void(const termui::Key&)> sink) { keys_.set_sink(std::move(sink)); }
    bool enter_held() const { return keys_.enter_held(app()); }
    // Whether `key` acts on the menu: false when the gate took it. Keys the
    // menu gets with the focus pass here, and so do the application's
    // approval keys while the menu does not have the focus.
    bool key_for_menu(const termui::Key& key);

    void action_move_up();
    void action_move_down();
    void action_select();
    void action_select_approve();
    void action_select_auto();
    void action_select_reject();
    void action_toggle_expand();

    // Whether the input being dispatched may decide the menu: anything but
    // a key read from the terminal before the menu or its placeholder showed
    // (a key pressed while the chat was busy is not meant for a prompt the
    // user never saw).
    bool answers_current_input() const;
    // The same for input read while the frame `read_at` was on the screen
    // (nothing: not read input, which always may).
    bool answers_input(std::optional<uint64_t> read_at) const { return keys_.answers(read_at); }

    const std::vector<ActionRequest>& requests() const { return requests_; }
    const std::vector<std::string>& tool_names() const { return tool_names_; }
    int selected() const { return selected_; }
    bool minimal() const { return minimal_; }
    bool expandable() const { return expandable_; }
    bool command_expanded() const { return command_expanded_; }
    const std::vector<std::string>& security_warnings() const { return warnings_; }
    // The rows the menu cannot do without in a small window: from its title
    // to its options (what is asked, and the choices).
    std::pair<termui::Widget*, termui::Widget*> core_rows() const { return {title_, options_box_}; }
    // The option lines as they read ("› 1. Approve (y)").
    std::vector<std::string> option_texts() const;
    // Everything the menu shows, lines joined by line feeds.
    std::string text() const;

protected:
    bool on_key(const termui::Key& key) override;
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    void on_blur() override;
    void arrange_children(const termui::Rect& content, const termui::Rect& clip) override;
    // Tells the key gate when the menu is first painted.
    void render(termui::Canvas& canvas) override;

private:
    void setup();
    void build();
    void fill_tool_info();
    void update_options();
    void update_command();
    // What a printable key is to the menu (its quick keys and moves).
    KeyRole role_of(const termui::Key& key) const;
    // A quick key or move that the gate held until it stood alone.
    void act_on(const termui::Key& key);
    // The help line says what the next key does.
    void sync_help();
    void decide(int option);
    std::string option_label(int option) const;
    std::string command_of(const ActionRequest& r) const;
    std::string help_text() const;
    // The previews do not fit their area (from the last frame).
    bool previews_overflow() const;
    bool scroll_previews(const std::function<void(termui::ScrollView&)>& move);
    void note_preview_size();
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    std::vector<ActionRequest> requests_;
    std::vector<std::string> tool_names_;
    const Glyphs* glyphs_;
    int selected_ = 0;
    std::optional<ApprovalFuture> future_;
    bool minimal_ = false, expandable_ = false, command_expanded_ = false;
    bool decided_ = false, filled_ = false;
    PromptKeys keys_;
    std::vector<std::string> warnings_;
    std::vector<std::pair<ApprovalWidgetKind, Value>> previews_;  // until mounted

    std::vector<termui::Static*> options_;
    termui::Widget* title_ = nullptr;
    termui::Widget* options_box_ = nullptr;
    ThemedText* command_ = nullptr;
    termui::ScrollView* tool_info_ = nullptr;
    termui::Static* help_ = nullptr;
    bool previews_overflow_ = false;
};

}  // namespace vxdiag::agent
