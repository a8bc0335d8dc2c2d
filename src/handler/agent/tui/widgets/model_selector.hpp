#pragma once
// The model picker behind `/model`: every model of the catalogue as
// "provider:model", grouped by provider with each provider's credential mark,
// narrowed by a fuzzy search box, with a four-line profile footer for the
// highlighted model; Ctrl+S sets or clears the default model in agent.yml.
// The screen shows at once and reads the catalogue on a worker thread.
//
//   app.push_screen(std::make_unique<ModelSelectorScreen>(model, provider),
//                   [](std::optional<ModelSelectorScreen::Result> picked) { ... });
//
// The result is (spec, provider) of the chosen row, or of a spec typed by
// hand: (text, the part before its first ":"), or (text, "") without one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/termui/scroll_view.hpp"
#include "common/termui/screens.hpp"
#include "common/termui/text_area.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

// What the picker reads and writes; the catalogue functions of
// model_config.hpp unless a caller (a test) puts others in their place.
// The three readers run on a worker thread.
struct ModelCatalogueSource {
    std::function<ModelCatalogue()> available_models = get_available_models;
    std::function<std::optional<std::string>()> default_model = [] { return ModelConfig::load()->default_model; };
    std::function<std::shared_ptr<const ModelProfiles>(std::shared_ptr<const Value>)> profiles = get_model_profiles;
    std::function<std::optional<bool>(std::string_view)> credentials = has_provider_credentials;
    std::function<bool(const std::string&)> save_default = [](const std::string& spec) {
        return save_default_model(spec);
    };
    std::function<bool()> clear_default = [] { return clear_default_model(); };
};

// The credential mark of a provider: the check mark; the warning glyph and
// "missing credentials"; the question glyph and "credentials unknown".
std::string credential_mark(std::optional<bool> credentials, const Glyphs& glyphs);

// The four footer lines for a model's profile entry (none: no profile), or
// the fallbacks; throws for malformed profile data.
std::vector<termui::Line> model_detail_lines(const ModelProfileEntry* entry, const ThemeColors& colors,
                                             const Glyphs& glyphs);

// One model row of the picker.
class ModelOption : public ThemedText {
    TERMUI_WIDGET_TYPE(ModelOption, ThemedText)

public:
    struct Clicked : termui::Message {
        Clicked(std::string s, std::string p, size_t i) : spec(std::move(s)), provider(std::move(p)), index(i) {}
        std::string spec, provider;
        size_t index;
    };
    struct State {
        std::string spec, provider;
        size_t index = 0;
        std::optional<bool> credentials;
        bool highlighted = false, current = false, is_default = false;
        std::string status;  // the profile's `status`, empty without one
    };

    explicit ModelOption(State state, const Glyphs* glyphs = nullptr, Props props = {});
    const State& state() const { return state_; }
    // Moves the cursor on or off the row.
    void set_highlighted(bool on);
    // The label as plain text.
    std::string label() const { return text(); }

protected:
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }
    State state_;
    const Glyphs* glyphs_;
};

class ModelSelectorScreen : public termui::ModalScreen<std::pair<std::string, std::string>> {
    TERMUI_WIDGET_TYPE(ModelSelectorScreen, ModalScreen)

public:
    static constexpr const char* LOAD_FAILED = "Could not load model list. Check provider packages and agent.yml.";
    static constexpr double LOAD_FAILED_SECONDS = 10;
    static constexpr double HELP_FLASH_SECONDS = 3;
    // (spec, provider)
    using Entry = std::pair<std::string, std::string>;

    ModelSelectorScreen(std::optional<std::string> current_model = std::nullopt,
                        std::optional<std::string> current_provider = std::nullopt,
                        std::shared_ptr<const Value> cli_profile_override = nullptr,
                        ModelCatalogueSource source = {}, const Glyphs* glyphs = nullptr, Props props = {});

    // Returns nothing.
    void action_cancel() { dismiss(); }
    void cancel() override { action_cancel(); }

    bool loaded() const { return loaded_; }
    const std::vector<Entry>& entries() const { return all_; }
    // The rows in display order (grouped by provider) and the highlight.
    const std::vector<Entry>& shown() const { return shown_; }
    size_t highlighted() const { return index_; }
    std::optional<std::string> highlighted_spec() const;
    const std::optional<std::string>& default_spec() const { return default_spec_; }
    std::string title_text() const;
    std::string help_text() const;
    // The row widgets (in the shown order) and the footer's text.
    const std::vector<ModelOption*>& rows() const { return rows_; }
    std::string footer_text() const;
    // The rows one Page Up or Page Down moves.
    int page_size() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;

private:
    termui::Task<void> load();
    // Runs on the application, so the write survives the screen.
    static termui::Task<void> toggle_default(termui::Ref<ModelSelectorScreen> self, std::function<bool()> write,
                                             std::string spec, bool clear);
    void apply_search();
    void show_all();
    std::optional<size_t> index_of(const std::string& spec) const;
    void render_rows();
    void move_to(size_t index);
    void scroll_to_highlight();
    void refresh_footer();
    void flash_help(const std::string& text, bool error);
    void choose();
    void fill_search();
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    std::optional<std::string> current_model_, current_provider_, current_spec_;
    std::shared_ptr<const Value> cli_override_;
    ModelCatalogueSource source_;
    const Glyphs* glyphs_;

    std::vector<Entry> all_, shown_;
    size_t index_ = 0;
    std::string search_;
    std::optional<std::string> default_spec_;
    std::shared_ptr<const ModelProfiles> profiles_;
    std::unordered_map<std::string, const ModelProfileEntry*> profile_index_;
    bool loaded_ = false;
    size_t providers_shown_ = 0;

    termui::Static* title_ = nullptr;
    termui::Input* search_box_ = nullptr;
    termui::ScrollView* list_ = nullptr;
    ThemedText* footer_ = nullptr;
    termui::Static* help_ = nullptr;
    std::vector<ModelOption*> rows_;
    std::optional<termui::TimerId> help_timer_;
};

}  // namespace vxdiag::agent
