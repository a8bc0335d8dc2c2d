// The model picker headless, over the real catalogue reading a temporary
// agent.yml and provider registry: loading on a worker, the title forms,
// grouping with the credential marks, the row labels and the footer, the
// keys, search and its ordering, the page size, choosing (a typed spec
// included), the default toggle with its help-line texts and a write that
// fails, a catalogue that fails, and Escape before the load ends.
#include "handler/agent/tui/widgets/model_selector.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/tool/fuzzy_match.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_model_selector_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
using Result = std::optional<ModelSelectorScreen::Result>;
namespace fs = std::filesystem;

// Provider alpha maps to integration alpha_kit. The a-one profile supplies the token counts and
// capabilities in its footer, and the status fields give a-old and a-beta their "(deprecated)" and
// "(preview)" labels.
const char* const REGISTRY = R"(providers:
  alpha: alpha_kit
integrations:
  alpha_kit:
    profiles:
      a-one: {tool_calling: true, max_input_tokens: 200000, max_output_tokens: 8192, text_inputs: true,
              image_inputs: false, reasoning_output: true}
      a-old: {tool_calling: true, status: deprecated}
      a-beta: {tool_calling: true, status: preview}
)";

// alpha has its key, beta names a variable that is unset, gamma names none.
const char* const AGENT_YML = R"(models:
  default: alpha:a-one
  providers:
    alpha:
      api_key_env: ALPHA_KEY
      models: [a-two]
      profile:
        a-two: {text_inputs: true, tool_calling: false}
    beta:
      api_key_env: BETA_KEY
      models: [b-one]
    gamma:
      models: [g-one, g-two]
)";

// Each test gets its own home directory holding agent.yml and the registry. ALPHA_KEY is set and
// the beta variables are unset, so the credential marks are the same wherever the test runs.
class ModelSelector : public ::testing::Test {
protected:
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("ALPHA_KEY", "set");
        // The prefixed forms are cleared too, so variables in the runner's environment cannot
        // change the outcome.
        for (const char* v : {"BETA_KEY", "ZORVANE_CLI_ALPHA_KEY", "ZORVANE_CLI_BETA_KEY"}) EnvGuard::set(v, std::nullopt);
        reset_user_home_dir_for_tests();
        set_provider_registry_file(home.write("registry.yml", REGISTRY));
        home.write(".vxdiag/config/agent.yml", AGENT_YML);
        // Caches are cleared after the files are written, so the catalogue is read from this
        // test's files and not from an earlier test's.
        clear_caches();
        pilot.attach(app);
    }
    void TearDown() override {
        // The pilot goes first because it stops the application; then the registry and home
        // overrides are undone and caches cleared for the next test.
        pilot_owner.reset();
        set_provider_registry_file("");
        reset_user_home_dir_for_tests();
        clear_caches();
    }

    // Pushes a selector with the given current model and provider, catalogue source (the default
    // reads the files above) and ASCII glyphs. Each dismissal appends its Result. With load false,
    // worker threads stay held so the test sees the loading state. A later release_threads and
    // settle finishes the load.
    ModelSelectorScreen* open(std::optional<std::string> model = std::nullopt,
                              std::optional<std::string> provider = std::nullopt, ModelCatalogueSource source = {},
                              bool load = true) {
        auto s = std::make_unique<ModelSelectorScreen>(model, provider, nullptr, std::move(source), &ASCII_GLYPHS);
        screen = s.get();
        app.push_screen(std::move(s), [this](Result r) { results.push_back(r); });
        pilot.settle();
        if (load) {
            pilot.release_threads();
            pilot.settle();
        }
        return screen;
    }
    // Row texts in display order; "> " marks the highlighted row.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (auto* row : screen->rows()) out.push_back(row->label());
        return out;
    }
    std::string screen_text() { return pilot.snapshot().text(); }
    bool shows(const std::string& text) { return screen_text().find(text) != std::string::npos; }
    void type(const std::string& text) {
        pilot.type(text);
        pilot.settle();
    }
    // The error notices showing.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        // Only Error-severity toasts are collected; other notices are ignored.
        for (auto* w : app.walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w); t && t->severity() == termui::Severity::Error)
                out.push_back(t->text());
        return out;
    }
    // Converts a theme colour field to a termui::Color so row styles can be compared.
    termui::Color color(const std::string& field) { return hex(get_theme_colors(app).get(field)); }

    // Lists every variable the tests touch, so each one is restored afterwards.
    EnvGuard env{{"HOME", "ALPHA_KEY", "BETA_KEY", "ZORVANE_CLI_ALPHA_KEY", "ZORVANE_CLI_BETA_KEY"}};
    TempDir home;
    // The pilot stops the application when it goes, so it goes first (TearDown).
    std::unique_ptr<Pilot> pilot_owner = std::make_unique<Pilot>(100, 30);
    Pilot& pilot = *pilot_owner;
    // Declared after the pilot, so it would be destroyed before it; TearDown resets the pilot
    // explicitly.
    ThemedApp app{pilot.options()};
    ModelSelectorScreen* screen = nullptr;
    std::vector<Result> results;
};

TEST(FuzzyScore, MatchesCharactersInOrderAndRanksRunsAndWordStarts) {
    // Zero means no match. The query's characters must all appear in order, case-insensitively. An
    // empty query matches any text. Compact runs and matches at word starts score higher.
    auto fuzzy_score = [](std::string_view q, std::string_view t) { return fuzzy_match_score(q, t); };
    EXPECT_EQ(fuzzy_score("xyz", "openai:gpt-4"), 0);
    EXPECT_EQ(fuzzy_score("4tpg", "openai:gpt-4"), 0) << "order matters";
    EXPECT_EQ(fuzzy_score("longer than text", "short"), 0);
    EXPECT_GT(fuzzy_score("GPT", "openai:gpt-4"), 0) << "case is ignored";
    EXPECT_GT(fuzzy_score("", "anything"), 0);
    EXPECT_GT(fuzzy_score("gpt4", "openai:gpt-4"), fuzzy_score("gpt4", "openai:gpt-3.5-turbo-0401"));
    EXPECT_GT(fuzzy_score("son", "anthropic:sonnet"), fuzzy_score("son", "acme:lesson")) << "a word start wins";
}

TEST_F(ModelSelector, LoadsOnAWorkerThenGroupsByProviderWithMarksAndLabels) {
    // With the load held, the title, placeholder, help line and focused filter box already show.
    // After release, rows are grouped by provider and sorted by spec within each group. a-two
    // comes from agent.yml, and the current row is highlighted.
    open("a-two", "alpha", {}, false);
    EXPECT_EQ(screen->title_text(), "Select Model (current: alpha:a-two)");
    EXPECT_TRUE(shows("Loading models\u2026")) << "the screen shows before the catalogue is read";
    EXPECT_TRUE(shows("Type to filter or enter provider:model..."));
    EXPECT_TRUE(shows("^/v navigate - Enter select - Ctrl+S set default - Esc cancel"));
    EXPECT_FALSE(screen->loaded());
    EXPECT_EQ(app.focused(), app.find("model-filter"));

    pilot.release_threads();
    pilot.settle();
    ASSERT_TRUE(screen->loaded());
    EXPECT_EQ(labels(), (std::vector<std::string>{"  alpha:a-beta (preview)", "  alpha:a-old (deprecated)",
                                                  "  alpha:a-one (default)", "> alpha:a-two (current)",
                                                  "  beta:b-one", "  gamma:g-one", "  gamma:g-two"}));
    // The provider headers with their marks, a blank line above all but the first.
    auto text = screen_text();
    // alpha's variable is set, beta names an unset one, and gamma names none, which gives the
    // three marks.
    EXPECT_NE(text.find("alpha [OK]"), std::string::npos);
    EXPECT_NE(text.find("beta [!] missing credentials"), std::string::npos);
    EXPECT_NE(text.find("gamma [?] credentials unknown"), std::string::npos);
    EXPECT_TRUE(shows("+----")) << "ASCII border";

    // Colours: specs of providers without known credentials in the warning
    // colour, the default in the primary one, the status by kind; the
    // highlighted row on the primary colour, the current one in italics.
    auto spec_style = [&](size_t row) { return screen->rows()[row]->lines()[0][1].style; };
    EXPECT_EQ(spec_style(4).fg, color("warning"));
    EXPECT_EQ(spec_style(5).fg, color("warning"));
    EXPECT_EQ(spec_style(2).fg, color("primary"));
    EXPECT_EQ(spec_style(0).fg, termui::Color{});
    EXPECT_EQ(screen->rows()[1]->lines()[0][2].style.fg, color("error"));
    EXPECT_EQ(screen->rows()[0]->lines()[0][2].style.fg, color("warning"));
    EXPECT_TRUE(screen->rows()[3]->has_class("-highlighted"));
    EXPECT_TRUE(screen->rows()[3]->has_class("-current"));
    const auto row = screen->rows()[3]->region();
    // Column x+4 lies inside the spec text of the highlighted row, whose background is the primary
    // colour.
    EXPECT_EQ(pilot.snapshot().cell(row.x + 4, row.y).style.bg, *app.variable("primary"));

    // The footer of the current model: no token counts, its overridden keys starred.
    EXPECT_EQ(screen->footer_text(), "\nInput: *text\nCapabilities: *tool calling\n* = override");
}

TEST_F(ModelSelector, TitleFormsAndTheFirstRowWithoutACurrentModel) {
    // Without a provider the title shows the bare name and the highlight starts on row 0.
    open("a-two");
    EXPECT_EQ(screen->title_text(), "Select Model (current: a-two)");
    EXPECT_EQ(screen->highlighted(), 0u) << "without a provider the current model is unknown";
    EXPECT_EQ(labels().front(), "> alpha:a-beta (preview)");
    screen->dismiss();
    pilot.settle();
    open();
    EXPECT_EQ(screen->title_text(), "Select Model");
}

TEST_F(ModelSelector, KeysMoveWrapPageAndTheFooterFollows) {
    // With no current model, row 0 (a-beta) is highlighted; its profile has no limits or inputs,
    // so the first two footer lines are empty. k and j move like up and down and wrap at either
    // end.
    open();
    EXPECT_EQ(screen->footer_text(), "\n\nCapabilities: tool calling\n");
    pilot.press("k");
    EXPECT_EQ(screen->highlighted_spec(), "gamma:g-two") << "up from the first row wraps";
    pilot.press("j");
    EXPECT_EQ(screen->highlighted_spec(), "alpha:a-beta") << "down from the last row wraps";
    pilot.press({"down", "down"});
    EXPECT_EQ(labels()[2], "> alpha:a-one (default)");
    EXPECT_EQ(labels()[0], "  alpha:a-beta (preview)") << "the old row loses the cursor";
    // a-one's limits are printed in thousands with one decimal: 200000 becomes 200.0K and 8192
    // becomes 8.2K.
    EXPECT_EQ(screen->footer_text(),
              "Context: 200.0K in - 8.2K out\nInput: text image\nCapabilities: reasoning tool calling\n");
    pilot.press({"down", "down"});
    EXPECT_EQ(screen->footer_text(), "Model profile not available :(\n\n\n") << "b-one has no profile";
    pilot.press({"up", "up"});

    // 7 models under 3 headers (5 header rows): the page is H*7/12.
    const int height = dynamic_cast<termui::ScrollView*>(app.find("model-options"))->viewport_height();
    ASSERT_GT(height, 0);
    EXPECT_EQ(screen->page_size(), std::max(1, height * 7 / 12));
    pilot.press("pagedown");
    EXPECT_EQ(screen->highlighted(), std::min<size_t>(6, 2 + screen->page_size()));
    pilot.press("pagedown");
    EXPECT_EQ(screen->highlighted(), 6u) << "stops at the last row";
    pilot.press({"pageup", "pageup", "pageup"});
    EXPECT_EQ(screen->highlighted(), 0u) << "stops at the first row";
}

TEST_F(ModelSelector, SearchFiltersByEveryTokenOrdersAndGroups) {
    // "two" matches a-two and g-two with equal scores. Ties sort by spec descending, and groups
    // follow the order of their first model. The list is 2 models, 2 headers and 1 blank line, so
    // the page is height*2/5.
    open("a-two", "alpha");
    type("two");
    // Equal scores: spec text descending, so gamma comes first and its group leads.
    EXPECT_EQ(screen->shown(), (std::vector<ModelSelectorScreen::Entry>{{"gamma:g-two", "gamma"}, {"alpha:a-two", "alpha"}}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"> gamma:g-two", "  alpha:a-two (current)"}));
    EXPECT_TRUE(shows("gamma [?] credentials unknown"));
    EXPECT_FALSE(shows("beta"));
    // Two providers: three header rows.
    const int height = dynamic_cast<termui::ScrollView*>(app.find("model-options"))->viewport_height();
    EXPECT_EQ(screen->page_size(), std::max(1, height * 2 / 5));

    // Ctrl+A then Ctrl+K clears the box. A blank query shows every model and moves the highlight
    // back to the current one. With "alp  one", every blank-separated token must match.
    pilot.press({"ctrl+a", "ctrl+k"});
    type("  ");
    EXPECT_EQ(screen->shown().size(), 7u) << "blank: everything";
    EXPECT_EQ(screen->highlighted_spec(), "alpha:a-two") << "with the current model highlighted";
    type("alp  one");
    EXPECT_EQ(screen->shown(), (std::vector<ModelSelectorScreen::Entry>{{"alpha:a-one", "alpha"}}));
    // With no row shown, the footer reads "No model selected".
    type("zzz");
    EXPECT_TRUE(shows("No matching models"));
    EXPECT_TRUE(shows("No model selected"));
}

TEST_F(ModelSelector, TabFillsTheSearchWithTheHighlightedSpec) {
    open();
    // Tab copies the highlighted spec into the box with the cursor at its end, and the filter then
    // narrows to that spec.
    pilot.press({"down", "down", "tab"});
    pilot.settle();
    auto* box = dynamic_cast<termui::Input*>(app.find("model-filter"));
    EXPECT_EQ(box->value(), "alpha:a-one");
    EXPECT_EQ(box->cursor_offset(), box->value().size());
    EXPECT_EQ(screen->shown(), (std::vector<ModelSelectorScreen::Entry>{{"alpha:a-one", "alpha"}}));
}

TEST_F(ModelSelector, EnterAndAClickReturnTheRowATypedSpecItsProvider) {
    // Enter and a click both return the row's spec and its provider; row 4 is beta:b-one.
    open();
    type("g-one");
    pilot.press("enter");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], Result({"gamma:g-one", "gamma"}));

    open();
    auto r = screen->rows()[4]->region();
    pilot.click(r.x + 3, r.y);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], Result({"beta:b-one", "beta"}));

    struct Case {
        const char* typed;
        Result expected;
    };
    // A typed spec that matches no row is returned trimmed. Its provider is the text before the
    // first colon, so "ollama:qwen:7b" gives "ollama", and no colon gives an empty provider.
    for (const Case& c : {Case{"openai:my-model", Result({"openai:my-model", "openai"})},
                          Case{"  llama3  ", Result({"llama3", ""})},
                          Case{"ollama:qwen:7b", Result({"ollama:qwen:7b", "ollama"})}}) {
        open();
        type(c.typed);
        ASSERT_TRUE(screen->shown().empty()) << c.typed;
        pilot.press("enter");
        EXPECT_EQ(results.back(), c.expected) << c.typed;
    }
    // Nothing typed and nothing shown (still loading): Enter does nothing.
    open(std::nullopt, std::nullopt, {}, false);
    const size_t before = results.size();
    type("  ");
    pilot.press("enter");
    EXPECT_EQ(results.size(), before);
    // Releasing the held load lets the worker finish before the fixture tears down.
    pilot.release_threads();
    pilot.settle();
}

TEST_F(ModelSelector, CtrlSClearsAndSetsTheDefaultAndTheMarksMove) {
    open();
    // Ctrl+S on the row that is already the default clears it. The file is written on a worker,
    // the help line flashes the message, and the label loses "(default)".
    pilot.press({"down", "down", "ctrl+s"});  // alpha:a-one, the default
    pilot.release_threads();
    pilot.settle();
    EXPECT_EQ(ModelConfig::load(default_config_path())->default_model, std::nullopt);
    EXPECT_TRUE(shows("Default cleared"));
    EXPECT_EQ(labels()[2], "> alpha:a-one");
    EXPECT_TRUE(app.find("model-help")->has_class("-flash"));

    pilot.press({"down", "ctrl+s"});
    pilot.release_threads();
    pilot.settle();
    EXPECT_EQ(ModelConfig::load(default_config_path())->default_model, "alpha:a-two");
    EXPECT_TRUE(shows("Default set to alpha:a-two"));
    EXPECT_EQ(labels()[3], "> alpha:a-two (default)");
    // The message lasts 3 s: it is still shown at 2.9 s and replaced by the usual help line at 3.1
    // s.
    pilot.advance(2.9);
    EXPECT_TRUE(shows("Default set to alpha:a-two"));
    pilot.advance(0.2);
    EXPECT_TRUE(shows("^/v navigate - Enter select")) << "the usual help line after 3 s";
    EXPECT_FALSE(app.find("model-help")->has_class("-flash"));
}

TEST_F(ModelSelector, ADefaultThatCannotBeSavedSaysSoAndTheMarkStays) {
    open();
    // The configuration directory replaced by a regular file: no write can
    // succeed, whoever runs the test.
    fs::remove_all(default_config_dir());
    std::ofstream(default_config_dir()) << "not a directory";
    pilot.press({"down", "down", "down", "ctrl+s"});
    pilot.release_threads();
    pilot.settle();
    EXPECT_TRUE(shows("Failed to save default"));
    auto* help = app.find("model-help");
    EXPECT_TRUE(help->has_class("-error"));
    EXPECT_EQ(help->style().color.color, *app.variable("error"));
    EXPECT_EQ(screen->default_spec(), "alpha:a-one");
    EXPECT_EQ(labels()[3], "> alpha:a-two");
    pilot.advance(3.1);
    EXPECT_FALSE(help->has_class("-error"));
}

TEST_F(ModelSelector, AWriteStartedBeforeEscapeStillLands) {
    open();
    // The write is started before Escape dismisses the screen with no result; it still finishes
    // and updates the file.
    pilot.press({"down", "down", "down", "ctrl+s", "escape"});
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    pilot.release_threads();
    pilot.settle();
    EXPECT_EQ(ModelConfig::load(default_config_path())->default_model, "alpha:a-two");
}

TEST_F(ModelSelector, ACatalogueThatFailsLeavesAnEmptyPickerThatTakesATypedSpec) {
    // When the source throws, the screen counts as loaded with no rows. One error toast shows
    // LOAD_FAILED for 10 s, the message is logged, and a typed spec is still returned.
    AgentLogCapture log;
    ModelCatalogueSource broken;
    broken.available_models = []() -> ModelCatalogue { throw std::runtime_error("registry unreadable"); };
    open(std::nullopt, std::nullopt, broken);
    EXPECT_TRUE(screen->loaded());
    EXPECT_EQ(toasts(), std::vector<std::string>{ModelSelectorScreen::LOAD_FAILED});
    EXPECT_TRUE(log.contains("registry unreadable"));
    EXPECT_TRUE(screen->rows().empty());
    pilot.advance(9.9);
    EXPECT_EQ(toasts().size(), 1u);
    pilot.advance(0.2);
    EXPECT_TRUE(toasts().empty()) << "the notice lasts 10 s";
    type("openai:gpt-x");
    pilot.press("enter");
    EXPECT_EQ(results, std::vector<Result>{Result({"openai:gpt-x", "openai"})});
}

TEST_F(ModelSelector, MalformedProfileDataGivesTheFallbackFooter) {
    AgentLogCapture log;
    ModelCatalogueSource odd;
    // A profile that is not a map gives the fallback footer, and the log names the spec.
    odd.available_models = [] { return ModelCatalogue{{"alpha", {"x"}}}; };
    odd.profiles = [](std::shared_ptr<const Value>) {
        auto p = std::make_shared<ModelProfiles>();
        p->emplace_back("alpha:x", ModelProfileEntry{Value("not a map"), {}});
        return std::shared_ptr<const ModelProfiles>(p);
    };
    open(std::nullopt, std::nullopt, odd);
    EXPECT_EQ(screen->footer_text(), "Could not load profile details\n\n\n");
    EXPECT_TRUE(log.contains("alpha:x"));
}

TEST_F(ModelSelector, EscapeBeforeTheLoadEndsReturnsNothingAndDropsTheLoad) {
    // Escape during the load records one empty result. The load finishing afterwards adds no
    // result and shows nothing, and only the base screen remains.
    open(std::nullopt, std::nullopt, {}, false);
    pilot.press("escape");
    EXPECT_EQ(results, std::vector<Result>{std::nullopt});
    pilot.release_threads();
    pilot.settle();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(app.screen_count(), 1u);
    EXPECT_FALSE(shows("alpha"));
}

TEST_F(ModelSelector, ASearchTypedDuringTheLoadIsAppliedWhenItEnds) {
    // A filter typed while loading shows nothing yet; it is applied when the rows arrive, leaving
    // only beta:b-one.
    open(std::nullopt, std::nullopt, {}, false);
    type("b-one");
    EXPECT_TRUE(screen->shown().empty());
    pilot.release_threads();
    pilot.settle();
    EXPECT_EQ(labels(), std::vector<std::string>{"> beta:b-one"});
}

}  // namespace agent_model_selector_test
