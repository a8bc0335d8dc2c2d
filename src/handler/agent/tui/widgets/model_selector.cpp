/*
 * Presents a modal screen for picking a "provider:model" spec. It has a filter input, a scrolling
 * list grouped by provider, a four-line detail panel for the highlighted model's profile, and a
 * help line. The constructor mounts the widgets and key bindings and shows a loading row. on_mount
 * then runs load(), which reads the catalogue, the default spec and the profiles on a thread and
 * fills all_ and shown_. Typing refilters shown_ through apply_search. render_rows then regroups
 * shown_ and remounts one ModelOption per entry, so rows_[i] stands for shown_[i] until the next
 * search. move_to keeps index_, the row highlights and the footer in step. Enter or a click
 * dismisses the screen with an Entry, and Ctrl+S saves or clears the default through
 * toggle_default.
 */
#include "handler/agent/tui/widgets/model_selector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/termui/app.hpp"
#include "common/tool/fuzzy_match.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/tui/app_themes.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Span;
using termui::Static;
using termui::Style;
using termui::StyleRules;

namespace {

// One logger for this screen's failures to load the list, search, save the default or render a
// profile.
AgentLogger& logger() { return agent_logger("zorvane_cli.model_selector"); }

// A style with the theme colour (parsed by hex()) as foreground plus optional attribute bits such
// as kDim or kBold.
Style fg(const std::string& color, uint16_t attrs = 0) { return Style{}.with_fg(hex(color)).with_attrs(attrs); }
Style dim() { return Style{}.with_attrs(termui::kDim); }

// Puts the separator only between parts: {"a","b","c"} with "/" gives "a/b/c", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// Splits on whitespace by stream extraction, so runs of spaces give no empty tokens: "  foo   bar
// " gives {"foo","bar"}.
std::vector<std::string> tokens_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string token; in >> token;) out.push_back(token);
    return out;
}

// Turns one line into four (the first plus three empty ones), so that placeholders fill the detail
// panel exactly as model_detail_lines does.
std::vector<Line> padded(Line first) {
    std::vector<Line> lines{std::move(first)};
    lines.resize(4);
    return lines;
}

}  // namespace

// Three cases: unknown gives the question glyph and "credentials unknown", true gives the
// checkmark alone, and false gives the warning glyph and "missing credentials".
std::string credential_mark(std::optional<bool> credentials, const Glyphs& glyphs) {
    if (!credentials) return glyphs.question + " credentials unknown";
    return *credentials ? glyphs.checkmark : glyphs.warning + " missing credentials";
}

// Always returns four lines (context, inputs, capabilities, legend), and lines with nothing to
// show stay empty. A missing entry, a null profile or an empty object gives the placeholder. Any
// other non-object throws, and the footer catches that and shows "Could not load profile details".
std::vector<Line> model_detail_lines(const ModelProfileEntry* entry, const ThemeColors& colors, const Glyphs& glyphs) {
    if (!entry || entry->profile.is_null() || (entry->profile.is_object() && entry->profile.empty()))
        return padded({Span{"Model profile not available :(", dim()}});
    const Value& profile = entry->profile;
    if (!profile.is_object()) throw std::invalid_argument("profile is not a map");
    // Keys listed in overridden_keys are drawn with a warning-coloured asterisk and set
    // any_override, which turns on the legend line.
    auto overridden = [&](const std::string& key) { return entry->overridden_keys.count(key) > 0; };
    bool any_override = false;

    Line context;
    std::vector<Line> context_parts;
    // Integer limits go through format_token_count and other values through value_text, each
    // followed by " in" or " out". An absent key is left out, so a profile with neither key has an
    // empty context line.
    for (auto [key, suffix] : {std::pair{"max_input_tokens", " in"}, std::pair{"max_output_tokens", " out"}}) {
        if (!profile.contains(key)) continue;
        const Value& v = profile.at(key);
        std::string text = (v.is_number_integer() ? format_token_count(v.get<int64_t>()) : value_text(v)) + suffix;
        if (overridden(key)) {
            any_override = true;
            context_parts.push_back({Span{"*" + text, fg(colors.warning())}});
        } else {
            context_parts.push_back({Span{text, {}}});
        }
    }
    if (!context_parts.empty()) {
        context.push_back({"Context: ", {}});
        // Parts are separated by the bullet glyph with a space on each side, and there is no
        // separator before the first.
        for (size_t i = 0; i < context_parts.size(); ++i) {
            if (i) context.push_back({" " + glyphs.bullet + " ", {}});
            context.insert(context.end(), context_parts[i].begin(), context_parts[i].end());
        }
    }

    // Builds one labelled line per group. The heading goes before the first present key only, and
    // later keys are separated by one space. A label is success-coloured when its value is truthy
    // and dim otherwise. With no key present the line stays empty.
    auto flags = [&](const char* heading, std::initializer_list<std::pair<const char*, const char*>> keys) {
        Line line;
        for (auto [key, label] : keys) {
            if (!profile.contains(key)) continue;
            line.push_back({line.empty() ? std::string(heading) : " ", {}});
            if (overridden(key)) {
                any_override = true;
                line.push_back({"*", fg(colors.warning())});
            }
            line.push_back({label, value_truthy(profile.at(key)) ? fg(colors.success()) : dim()});
        }
        return line;
    };
    Line inputs = flags("Input: ", {{"text_inputs", "text"},
                                     {"image_inputs", "image"},
                                     {"audio_inputs", "audio"},
                                     {"pdf_inputs", "pdf"},
                                     {"video_inputs", "video"}});
    Line capabilities = flags("Capabilities: ", {{"reasoning_output", "reasoning"},
                                                 {"tool_calling", "tool calling"},
                                                 {"structured_output", "structured output"}});
    // The legend appears only when some asterisk was drawn. Otherwise it stays an empty fourth
    // line, so the line count does not change.
    Line legend;
    if (any_override)
        legend = {Span{"*", fg(colors.warning(), termui::kDim)}, Span{" = override", dim()}};
    return {context, inputs, capabilities, legend};
}

// ---------------------------------------------------------------- ModelOption

ModelOption::ModelOption(State state, const Glyphs* glyphs, Props props)
    : ThemedText({}, std::move(props)), state_(std::move(state)), glyphs_(glyphs) {
    // Rows are one cell high by style, so a long spec is not wrapped onto a second line.
    set_wrap(false);
    // The classes mirror the initial state, so the highlight and current styles apply before any
    // set_highlighted call.
    set_class(state_.highlighted, "-highlighted");
    set_class(state_.current, "-current");
    // Only button 1 is handled, and the click is stopped there. The posted index lets the screen
    // check that the row still matches shown_.
    on<termui::Click>([this](termui::Click& c) {
        if (c.button != 1) return;
        c.stop();
        post<Clicked>(state_.spec, state_.provider, state_.index);
    });
}

void ModelOption::default_styles(termui::StyleSheet& sheet) const {
    ThemedText::default_styles(sheet);
    sheet.add_default("ModelOption", StyleRules().height(termui::cells(1)));
    sheet.add_default("ModelOption:hover", StyleRules().background("$surface-lighten-1"));
    sheet.add_default("ModelOption.-current", StyleRules().italic());
    sheet.add_default("ModelOption.-highlighted", StyleRules().background("$primary").color("$background").bold());
}

// Does nothing when the state is unchanged, which saves a rebuild. Otherwise both the class and
// the cursor glyph change.
void ModelOption::set_highlighted(bool on) {
    if (state_.highlighted == on) return;
    state_.highlighted = on;
    set_class(on, "-highlighted");
    rebuild();
}

// Highlighted rows start with the cursor glyph and a space, and the others with two spaces. A
// status of "deprecated" is error-coloured, and any other non-empty status is warning-coloured.
std::vector<Line> ModelOption::build(const ThemeColors& colors, bool) {
    Line line;
    line.push_back({state_.highlighted ? glyphs().cursor + " " : std::string("  "), {}});
    Style spec_style;
    // An optional compared with true: both false and unknown (nullopt) credentials give the
    // warning colour, and that overrides the primary colour of the default.
    if (state_.credentials != true) spec_style = fg(colors.warning());
    else if (state_.is_default) spec_style = fg(colors.primary());
    line.push_back({state_.spec, spec_style});
    if (state_.current) line.push_back({" (current)", dim()});
    if (state_.is_default) line.push_back({" (default)", fg(colors.primary())});
    if (state_.status == "deprecated") line.push_back({" (deprecated)", fg(colors.error())});
    else if (!state_.status.empty()) line.push_back({" (" + state_.status + ")", fg(colors.warning())});
    return {line};
}

// ---------------------------------------------------------------- the screen

ModelSelectorScreen::ModelSelectorScreen(std::optional<std::string> current_model,
                                         std::optional<std::string> current_provider,
                                         std::shared_ptr<const Value> cli_profile_override, ModelCatalogueSource source,
                                         const Glyphs* glyphs, Props props)
    : ModalScreen(std::move(props)),
      current_model_(std::move(current_model)),
      current_provider_(std::move(current_provider)),
      cli_override_(std::move(cli_profile_override)),
      source_(std::move(source)),
      glyphs_(glyphs) {
    // Set only when both parts are known. With only a model, no row is marked current and show_all
    // starts at the first row.
    if (current_model_ && current_provider_) current_spec_ = *current_provider_ + ":" + *current_model_;

    auto* box = mount(std::make_unique<termui::Vertical>(Props{.id = "model-selector-box"}));
    // Compares addresses, not contents. Only the ASCII glyph set gets an ASCII border in place of
    // the rounded default.
    if (&this->glyphs() == &ASCII_GLYPHS) box->set_styles(StyleRules().border(termui::BorderKind::Ascii, "$success"));
    title_ = box->mount(std::make_unique<Static>(title_text(), Props{.id = "model-selector-title"}));
    search_box_ = box->mount(
        std::make_unique<termui::Input>("", "Type to filter or enter provider:model...", Props{.id = "model-filter"}));
    list_ = box->mount(std::make_unique<termui::ScrollView>(Props{.id = "model-options"}));
    // Rebuilt on every refresh_footer. It looks up the highlighted spec's profile, and a missing
    // profile passes nullptr, which gives the placeholder.
    footer_ = box->mount(std::make_unique<ThemedText>(
        [this](const ThemeColors& colors, bool) -> std::vector<Line> {
            if (shown_.empty()) return padded({Span{"No model selected", dim()}});
            // The index is clamped, so an index_ left past the end still names the last entry.
            const auto& spec = shown_[std::min(index_, shown_.size() - 1)].first;
            auto it = profile_index_.find(spec);
            try {
                return model_detail_lines(it == profile_index_.end() ? nullptr : it->second, colors, this->glyphs());
            } catch (const std::exception& e) {
                logger().warning(fmt::format("Could not render profile details for {}: {}", spec, e.what()));
                return padded({Span{"Could not load profile details", dim()}});
            }
        },
        Props{.id = "model-detail"}));
    help_ = box->mount(std::make_unique<Static>(help_text(), Props{.id = "model-help"}));
    if (&this->glyphs() == &ASCII_GLYPHS) footer_->set_styles(StyleRules().border_top(termui::BorderKind::Ascii, "$panel"));

    // Priority bindings are taken by the screen ahead of the focused filter input, and show=false
    // keeps them out of the binding display.
    const termui::BindingOptions first{.priority = true, .show = false};
    // Up wraps from the first entry to the last, and down wraps from the last to the first.
    bind("up,k", [this] {
        if (!shown_.empty()) move_to(index_ == 0 ? shown_.size() - 1 : index_ - 1);
    }, first);
    bind("down,j", [this] {
        if (!shown_.empty()) move_to(index_ + 1 >= shown_.size() ? 0 : index_ + 1);
    }, first);
    bind("pageup", [this] {
        // Page up stops at the first entry instead of wrapping: index 3 with a page of 10 gives 0.
        if (!shown_.empty()) move_to(index_ > static_cast<size_t>(page_size()) ? index_ - page_size() : 0);
    }, first);
    bind("pagedown", [this] {
        // Page down clamps to the last entry: index 25 of 30 entries with a page of 10 gives 29.
        if (!shown_.empty()) move_to(std::min(shown_.size() - 1, index_ + page_size()));
    }, first);
    bind("tab", [this] { fill_search(); }, first);
    bind("enter", [this] { choose(); }, first);
    // Toggles the default: if the highlighted spec already is the default it is cleared, otherwise
    // it is saved. The save and clear functions are copied into the job, so the thread does not
    // read source_ through the screen.
    bind("ctrl+s", [this] {
        if (shown_.empty()) return;
        const std::string spec = shown_[index_].first;
        const bool clear = default_spec_ == spec;
        auto save = source_.save_default;
        auto erase = source_.clear_default;
        std::function<bool()> write = clear ? std::function<bool()>([erase] { return erase(); })
                                            : std::function<bool()>([save, spec] { return save(spec); });
        // Runs on the application with the screen passed as a Ref, and toggle_default checks that
        // Ref before touching the screen.
        app()->run_worker(toggle_default(this, std::move(write), spec, clear));
    }, first);

    render_rows();  // "Loading models..." until the catalogue is read

    // The text is always kept, but filtering waits until the catalogue is loaded. load() then
    // applies whatever was typed meanwhile.
    on<termui::Input::Changed>([this](termui::Input::Changed& changed) {
        changed.stop();
        search_ = changed.value;
        if (loaded_) apply_search();
    });
    // The highlight moves only when the row's index still names the same spec in shown_, since
    // rows can belong to an older search. The screen is dismissed with the clicked entry either
    // way.
    on<ModelOption::Clicked>([this](ModelOption::Clicked& clicked) {
        clicked.stop();
        if (clicked.index < shown_.size() && shown_[clicked.index].first == clicked.spec) move_to(clicked.index);
        dismiss(Entry{clicked.spec, clicked.provider});
    });
}

void ModelSelectorScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen::default_styles(sheet);
    using termui::cells;
    using termui::percent;
    // The 80-cell width gives way to 90% of the screen on narrow terminals.
    sheet.add_default("ModelSelectorScreen #model-selector-box",
                      StyleRules()
                          .width(cells(80))
                          .max_width(percent(90))
                          .height(percent(80))
                          .border(termui::BorderKind::Round, "$primary")
                          .background("$surface")
                          .padding({0, 1}));
    sheet.add_default("ModelSelectorScreen #model-selector-title",
                      StyleRules().bold().color("$primary").text_align(termui::TextAlign::Center));
    sheet.add_default("ModelSelectorScreen #model-filter", StyleRules().margin({0, 0, 1, 0}));
    sheet.add_default("ModelSelectorScreen #model-options", StyleRules().height(termui::fr(1)));
    // Four cells, matching the four lines that model_detail_lines and padded always return.
    sheet.add_default("ModelSelectorScreen #model-detail",
                      StyleRules().height(cells(4)).border_top(termui::BorderKind::Solid, "$panel"));
    sheet.add_default("ModelSelectorScreen #model-help",
                      StyleRules().color("$text-muted").italic().text_align(termui::TextAlign::Center));
    // Classes set by flash_help. The -error variant shows a failed save or clear in the error
    // colour.
    sheet.add_default("ModelSelectorScreen #model-help.-flash", StyleRules().color("$text").text_style(termui::kBold));
    sheet.add_default("ModelSelectorScreen #model-help.-flash.-error",
                      StyleRules().color("$error").text_style(termui::kBold));
    sheet.add_default("ModelSelectorScreen .model-provider", StyleRules().height(termui::cells(1)));
    // The top margin of later provider headers is the extra line that page_size counts.
    sheet.add_default("ModelSelectorScreen .model-provider.-spaced",
                      StyleRules().height(termui::cells(1)).margin({1, 0, 0, 0}));
    sheet.add_default("ModelSelectorScreen .model-empty", StyleRules().dim());
}

// The title shows the current spec when both parts are known, and the model alone when only it is.
std::string ModelSelectorScreen::title_text() const {
    if (current_model_ && current_provider_) return "Select Model (current: " + *current_provider_ + ":" + *current_model_ + ")";
    if (current_model_) return "Select Model (current: " + *current_model_ + ")";
    return "Select Model";
}

// The key hints are joined by the bullet glyph with a space on each side.
std::string ModelSelectorScreen::help_text() const {
    const auto& g = glyphs();
    return joined({g.arrow_up + "/" + g.arrow_down + " navigate", "Enter select", "Ctrl+S set default", "Esc cancel"},
                  " " + g.bullet + " ");
}

// None while the list is empty. Otherwise the clamped index is used, as in the footer.
std::optional<std::string> ModelSelectorScreen::highlighted_spec() const {
    if (shown_.empty()) return std::nullopt;
    return shown_[std::min(index_, shown_.size() - 1)].first;
}

std::string ModelSelectorScreen::footer_text() const { return footer_->text(); }

// Estimates how many models fit in a page, as the viewport height times the share of list lines
// that are models. Each provider adds a header, and every header after the first adds a margin
// line, so there are 2p-1 extra lines. Example: height 20, 30 models and 3 providers give 20*30/35
// = 17. With no height or no models it falls back to 10, and it never goes below 1.
int ModelSelectorScreen::page_size() const {
    const int height = list_->viewport_height();
    const long models = static_cast<long>(shown_.size());
    if (height <= 0 || models == 0) return 10;
    const long providers = static_cast<long>(providers_shown_);
    const long headers = providers ? 2 * providers - 1 : 0;
    return static_cast<int>(std::max(1L, height * models / (models + headers)));
}

// Focuses the filter so typed keys go to it straight away. Loading runs as this screen's worker.
void ModelSelectorScreen::on_mount() {
    ModalScreen::on_mount();
    search_box_->focus();
    run_worker(load());
}

// Reads the catalogue, the default spec and the profiles in one job on a thread. A throw from any
// of them leaves loaded empty and is logged.
termui::Task<void> ModelSelectorScreen::load() {
    struct Loaded {
        ModelCatalogue catalogue;
        std::optional<std::string> default_spec;
        std::shared_ptr<const ModelProfiles> profiles;
    };
    std::optional<Loaded> loaded;
    // A named job: the compiler mishandles a capturing lambda built inside a co_await.
    auto job = [source = source_, cli = cli_override_] {
        Loaded out;
        out.catalogue = source.available_models();
        out.default_spec = source.default_model();
        out.profiles = source.profiles(cli);
        return out;
    };
    try {
        loaded = co_await termui::to_thread(std::move(job));
    } catch (const std::exception& e) {
        logger().error(fmt::format("Failed to load model list: {}", e.what()));
    }
    // Returns before touching any member once the screen is closed or detached.
    if (dismissed() || !is_attached()) co_return;  // closed meanwhile: the result is of no use
    // Set even on failure, so the empty list reads "No matching models" and no longer "Loading
    // models…".
    loaded_ = true;
    if (!loaded) {
        app()->notify(LOAD_FAILED, termui::Severity::Error, LOAD_FAILED_SECONDS);
        render_rows();
        co_return;
    }
    all_.clear();
    // Each entry is the spec "provider:model" paired with its provider, in catalogue order.
    for (const auto& [provider, models] : loaded->catalogue)
        for (const auto& model : models) all_.emplace_back(provider + ":" + model, provider);
    default_spec_ = loaded->default_spec;
    profiles_ = loaded->profiles;
    profile_index_.clear();
    // The index keeps pointers into *profiles_, and these stay valid because the member shared_ptr
    // keeps that map alive.
    if (profiles_)
        for (const auto& [spec, entry] : *profiles_) profile_index_.emplace(spec, &entry);
    if (StringUtils::trim(search_).empty()) show_all();
    else apply_search();  // typed while loading
    render_rows();
}

// Linear scan that returns the first position holding the spec.
std::optional<size_t> ModelSelectorScreen::index_of(const std::string& spec) const {
    for (size_t i = 0; i < shown_.size(); ++i)
        if (shown_[i].first == spec) return i;
    return std::nullopt;
}

// Restores the full list with the current spec highlighted when it is listed, and the first entry
// otherwise.
void ModelSelectorScreen::show_all() {
    shown_ = all_;
    index_ = current_spec_ ? index_of(*current_spec_).value_or(0) : 0;
}

// Every whitespace token must get a positive fuzzy score against the spec. An entry's score is the
// lowest of its tokens' scores, so token scores 0.8 and 0.3 give 0.3. The highest score comes
// first. Ties go by spec in descending order, then by provider in descending order.
void ModelSelectorScreen::apply_search() {
    const std::string_view text = StringUtils::trim(search_);
    if (text.empty()) {
        show_all();
    } else {
        try {
            const auto tokens = tokens_of(text);
            std::vector<std::pair<double, const Entry*>> scored;
            for (const auto& entry : all_) {
                double score = 0;
                bool matched = true;
                for (size_t i = 0; i < tokens.size() && matched; ++i) {
                    const double s = fuzzy_match_score(tokens[i], entry.first);
                    matched = s > 0;
                    score = i ? std::min(score, s) : s;
                }
                if (matched) scored.emplace_back(score, &entry);
            }
            std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first > b.first;
                if (a.second->first != b.second->first) return a.second->first > b.second->first;
                return a.second->second > b.second->second;
            });
            shown_.clear();
            for (const auto& [score, entry] : scored) shown_.push_back(*entry);
            // After filtering, the best match is highlighted.
            index_ = 0;
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Fuzzy search failed: {}", e.what()));
            show_all();
        }
    }
    // Rows are remounted only after the next refresh. Until then rows_ still belongs to the
    // previous list, and move_to checks for that.
    call_after_refresh([this] { render_rows(); });
}

// Removes every row and mounts new ones. shown_ is first regrouped so that each provider's entries
// are contiguous, in the order of each provider's first appearance, with the order inside a
// provider kept. For example [a:x, b:y, a:z] becomes [a:x, a:z, b:y].
void ModelSelectorScreen::render_rows() {
    list_->remove_children();
    rows_.clear();
    providers_shown_ = 0;
    // Before loading this shows "Loading models…". After loading, a failed load or a filter with
    // no match shows "No matching models".
    if (shown_.empty()) {
        index_ = 0;
        list_->mount(std::make_unique<Static>(loaded_ ? "No matching models" : "Loading models\u2026",
                                              Props{.classes = "model-empty"}));
        refresh_footer();
        return;
    }
    // Group by provider, in the order of each provider's first row.
    const std::string previous = shown_[std::min(index_, shown_.size() - 1)].first;
    std::vector<std::string> providers;
    std::unordered_map<std::string, std::vector<Entry>> groups;
    for (const auto& entry : shown_) {
        auto [it, fresh] = groups.try_emplace(entry.second);
        if (fresh) providers.push_back(entry.second);
        it->second.push_back(entry);
    }
    shown_.clear();
    for (const auto& provider : providers)
        for (auto& entry : groups[provider]) shown_.push_back(std::move(entry));
    // The highlighted spec is found again after regrouping, so the highlight follows the same
    // entry and not the same position.
    index_ = index_of(previous).value_or(0);
    providers_shown_ = providers.size();

    size_t index = 0;
    for (size_t p = 0; p < providers.size(); ++p) {
        const std::string& provider = providers[p];
        // Credentials are asked for once per provider and shared by the header mark and the colour
        // of each of its rows.
        const std::optional<bool> credentials = source_.credentials(provider);
        const std::string mark = credential_mark(credentials, glyphs());
        list_->mount(std::make_unique<ThemedText>(
            [provider, mark](const ThemeColors& colors, bool) {
                return std::vector<Line>{{Span{provider, fg(colors.primary(), termui::kBold)},
                                          Span{" " + mark, fg(colors.primary(), termui::kDim)}}};
            },
            Props{.classes = p == 0 ? "model-provider" : "model-provider -spaced"}));
        // index runs on through shown_ across providers, which works because shown_ is now
        // grouped. state.index is therefore the position in shown_ that Clicked carries back.
        for (; index < shown_.size() && shown_[index].second == provider; ++index) {
            ModelOption::State state;
            state.spec = shown_[index].first;
            state.provider = provider;
            state.index = index;
            state.credentials = credentials;
            state.highlighted = index == index_;
            state.current = current_spec_ && state.spec == *current_spec_;
            state.is_default = default_spec_ && state.spec == *default_spec_;
            // The status is taken only from a string "status" field in an object profile, and any
            // other shape leaves it empty.
            if (auto it = profile_index_.find(state.spec); it != profile_index_.end()) {
                const Value& profile = it->second->profile;
                if (profile.is_object() && profile.contains("status") && profile["status"].is_string())
                    state.status = profile["status"].get<std::string>();
            }
            // rows_[i] is the row of shown_[i], which move_to and scroll_to_highlight rely on.
            rows_.push_back(list_->mount(std::make_unique<ModelOption>(std::move(state), glyphs_)));
        }
    }
    scroll_to_highlight();
    refresh_footer();
}

void ModelSelectorScreen::scroll_to_highlight() {
    // Index 0 scrolls to the top, so the first provider header is in view as well.
    if (index_ == 0) list_->scroll_home();
    else if (index_ < rows_.size()) list_->scroll_to_widget(rows_[index_]);
}

// Out-of-range indexes are ignored.
void ModelSelectorScreen::move_to(size_t index) {
    if (index >= shown_.size()) return;
    // Rows of an older search wait for their rebuild; only the index moves.
    const bool current_rows = rows_.size() == shown_.size();
    if (current_rows && index_ < rows_.size()) rows_[index_]->set_highlighted(false);
    index_ = index;
    if (current_rows) {
        rows_[index_]->set_highlighted(true);
        scroll_to_highlight();
    }
    refresh_footer();
}

void ModelSelectorScreen::refresh_footer() { footer_->rebuild(); }

// Each flash cancels the pending timer, so the latest message gets the full HELP_FLASH_SECONDS.
// When the timer ends, the normal help and the plain style come back.
void ModelSelectorScreen::flash_help(const std::string& text, bool error) {
    help_->update(text);
    help_->set_class(true, "-flash");
    help_->set_class(error, "-error");
    if (help_timer_) cancel_timer(*help_timer_);
    help_timer_ = set_timer(HELP_FLASH_SECONDS, [this] {
        help_timer_.reset();
        help_->remove_class("-flash -error");
        help_->update(help_text());
    });
}

// Runs the write on a thread, and a throw counts as a failure. After the wait the screen is
// reached only through the Ref. If it is gone or dismissed, nothing is shown, though the write has
// already happened.
termui::Task<void> ModelSelectorScreen::toggle_default(termui::Ref<ModelSelectorScreen> self, std::function<bool()> write,
                                                       std::string spec, bool clear) {
    bool ok = false;
    // A named job: the compiler mishandles a capturing lambda built inside a co_await.
    auto job = [write] { return write(); };
    try {
        ok = co_await termui::to_thread(std::move(job));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not {} default model: {}", clear ? "clear" : "save", e.what()));
    }
    ModelSelectorScreen* screen = self.get();
    if (!screen || screen->dismissed()) co_return;  // saved; nothing left to show
    if (!ok) {
        screen->flash_help(clear ? "Failed to clear default" : "Failed to save default", true);
        co_return;
    }
    // On success the marks are updated in memory. The rows are rebuilt after the refresh, so
    // "(default)" moves to the new spec or disappears.
    if (clear) screen->default_spec_.reset();
    else screen->default_spec_ = spec;
    screen->flash_help(clear ? "Default cleared" : "Default set to " + spec, false);
    screen->call_after_refresh([screen] { screen->render_rows(); });
}

// With entries listed, this dismisses with the highlighted one. With none, the trimmed filter text
// becomes the spec and the part before its first colon becomes the provider, so "prov:model-a"
// gives "prov" and text without a colon gives an empty provider. Blank text does nothing.
void ModelSelectorScreen::choose() {
    if (!shown_.empty()) {
        dismiss(shown_[std::min(index_, shown_.size() - 1)]);
        return;
    }
    const std::string text(StringUtils::trim(search_));
    if (text.empty()) return;
    const size_t colon = text.find(':');
    dismiss(Entry{text, colon == std::string::npos ? std::string() : text.substr(0, colon)});
}

// Puts the highlighted spec into the filter input, which makes it easy to edit into a spec that is
// not listed.
void ModelSelectorScreen::fill_search() {
    if (shown_.empty()) return;
    search_box_->set_value(shown_[std::min(index_, shown_.size() - 1)].first);
}

}  // namespace vxdiag::agent
