// The screens that commands and keys open (model, theme, notifications, MCP
// servers, threads), what the application does with their results, the
// thread switch with its rollback, the model and default-model commands, and
// the external editor.
#include <fmt/format.h>

#include <set>

#include "common/termui/scroll_view.hpp"
#include "common/tool/shell_words.hpp"
#include "handler/agent/media/editor.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/model_params_flag.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/model_selector.hpp"
#include "handler/agent/tui/widgets/selection_screens.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/thread_selector.hpp"
#include "handler/agent/tui/widgets/welcome_banner.hpp"

namespace vxdiag::agent {

namespace {

// Each call looks the logger up again through agent_logger under the same name, so every message
// in this file goes to one channel.
AgentLogger& log() { return agent_logger("vxdiag.agent.app"); }

// The six characters that count as blank, both when trimming and when locating the --model-params
// value and its end.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

// Returns a view into s, so s must outlive the result; an empty or all-blank input gives an empty
// view.
std::string_view trim_view(std::string_view s) {
    size_t a = s.find_first_not_of(kBlanks);
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(kBlanks);
    return s.substr(a, b - a + 1);
}

// Removes at most one leading colon, so ":a:b" becomes "a:b" and "::x" becomes ":x"; an empty spec
// comes back unchanged.
std::string strip_one_colon(std::string spec) {
    if (!spec.empty() && spec.front() == ':') spec.erase(0, 1);
    return spec;
}

// Names a JSON kind with Python type names for the "must be a JSON object" error. The float test
// must come before the number test because is_number is also true for floats: 1.5 gives "float"
// and 2 gives "int". An object is the only kind left, so it falls through to "dict".
const char* json_kind(const Value& v) {
    if (v.is_array()) return "list";
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_null()) return "NoneType";
    if (v.is_number_float()) return "float";
    if (v.is_number()) return "int";
    return "dict";
}

}  // namespace

// ---- the --model-params flag ------------------------------------------------

std::string quoted_literal(std::string_view text) {
    // Double quotes are chosen only when the text has a single quote and no double quote, so it's
    // becomes "it's"; in every other case single quotes are used, and any single quote inside is
    // escaped.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    // Each byte is read as unsigned char, so bytes at or above 0x80 stay non-negative, skip the
    // control test and are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Only the chosen quote character gets a backslash; the other quote character is
                // copied as it is.
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    // Any remaining control character or DEL becomes a two-digit hex escape, so
                    // byte 0x01 is written as \x01.
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

// Finds the first "--model-params" anywhere in the text, cuts the flag and its value out, and
// returns the leftover text together with the parsed object. Text without the flag comes back
// unchanged with no params. A missing, unclosed, unbalanced, invalid or non-object value throws
// ModelParamsError.
ModelParamsFlag extract_model_params_flag(std::string_view text) {
    static constexpr std::string_view kFlag = "--model-params";
    const size_t at = text.find(kFlag);
    if (at == std::string_view::npos) return {std::string(text), std::nullopt};

    std::string_view before = text.substr(0, at);
    // Only trailing blanks are cut from the part before the flag; any leading blanks are removed
    // later, when remaining is trimmed.
    before = before.substr(0, before.find_last_not_of(kBlanks) == std::string_view::npos
                                  ? 0
                                  : before.find_last_not_of(kBlanks) + 1);
    // No blank is required after the flag: "--model-params{}" still finds its value, because the
    // next step skips only the blanks that are present.
    std::string_view after = text.substr(at + kFlag.size());
    const size_t start = after.find_first_not_of(kBlanks);
    // A flag at the end of the text, or followed only by blanks, has no value.
    if (start == std::string_view::npos) throw ModelParamsError("--model-params requires a JSON object value");
    after = after.substr(start);

    std::string json_text;
    std::string_view rest;
    // The value's first character picks one of three forms: a quoted string, a bare brace-balanced
    // object, or a bare word that runs up to the next blank.
    const char first = after.front();
    if (first == '\'' || first == '"') {
        std::optional<size_t> end;
        // A closing quote is the first matching quote with an even number of backslashes directly
        // before it. For "{\"k\":1}" the inner quotes have one backslash each and are skipped, and
        // the final quote, with none, ends the value. The loop stops at j>1, so the opening quote
        // is never counted as a backslash.
        for (size_t i = 1; i < after.size(); ++i) {
            if (after[i] != first) continue;
            size_t slashes = 0;
            for (size_t j = i; j > 1 && after[j - 1] == '\\'; --j) ++slashes;
            if (slashes % 2 == 0) {
                end = i;
                break;
            }
        }
        const std::string unclosed = fmt::format("Unclosed {} in --model-params value", first);
        if (!end) throw ModelParamsError(unclosed);
        std::string_view quoted = after.substr(0, *end + 1);
        try {
            // The quoted span goes through shell-word splitting, which removes the quotes and
            // escapes the way a shell would; only the first word is used, and no words at all
            // gives an empty text that then fails the JSON parse.
            std::vector<std::string> words = split_shell_words(quoted);
            json_text = words.empty() ? std::string() : words.front();
        } catch (const ShellWordsError&) {
            // A quote the shell would not close there (a backslash has no
            // escaping power inside single quotes).
            throw ModelParamsError(unclosed);
        }
        // Everything after the closing quote is kept and joined back to the leftover command text.
        rest = after.substr(*end + 1);
    } else if (first == '{') {
        // The value ends at the brace that brings depth back to zero: in {"a":{"b":1}} x the depth
        // goes 1, 2, 1, 0 at the last brace, and rest becomes " x".
        int depth = 0;
        std::optional<size_t> end;
        for (size_t i = 0; i < after.size(); ++i) {
            if (after[i] == '{') ++depth;
            else if (after[i] == '}' && --depth == 0) {
                end = i;
                break;
            }
        }
        if (!end) throw ModelParamsError("Unbalanced braces in --model-params value");
        json_text = std::string(after.substr(0, *end + 1));
        rest = after.substr(*end + 1);
    } else {
        // find_first_of returns npos when no blank follows, and min clamps that to the length, so
        // the word runs to the end of the text.
        const size_t end = std::min(after.find_first_of(kBlanks), after.size());
        json_text = std::string(after.substr(0, end));
        rest = after.substr(end);
    }

    // The two sides are joined with one space and then trimmed, so "m --model-params {} x" leaves
    // "m x", and "--model-params {} x" leaves "x".
    std::string remaining = std::string(before) + " " + std::string(trim_view(rest));
    remaining = std::string(trim_view(remaining));

    // Passing false as the third argument turns off exceptions, so malformed JSON comes back as a
    // discarded value rather than throwing.
    Value parsed = Value::parse(json_text, nullptr, false);
    if (parsed.is_discarded())
        throw ModelParamsError("Invalid JSON in --model-params: " + quoted_literal(json_text) +
                               ". Expected format: --model-params '{\"key\": \"value\"}'");
    // Valid JSON that is not an object is rejected by kind, for example [1] gives "got list" and 3
    // gives "got int".
    if (!parsed.is_object())
        throw ModelParamsError(std::string("--model-params must be a JSON object, got ") + json_kind(parsed));
    return {std::move(remaining), std::move(parsed)};
}

// ---- /model ---------------------------------------------------------------------

termui::Task<void> ZorvaneApp::open_model_selector(std::string args) {
    // Handles four cases in order: a flag error, the --default subcommand, a spec typed inline,
    // and, with no arguments left, the interactive picker.
    const std::string arguments(trim_view(args));
    // Every path except the picker first shows the typed command, rebuilt from the trimmed
    // arguments, as a user message.
    const std::string echo = arguments.empty() ? std::string("/model") : "/model " + arguments;
    ModelParamsFlag flag;
    std::optional<std::string> parse_error;
    try {
        flag = extract_model_params_flag(arguments);
    } catch (const ModelParamsError& e) {
        parse_error = e.what();
    }
    // A parse error shows the echoed command and the message, then stops before any switch or
    // screen.
    if (parse_error) {
        mount_message(std::make_unique<UserMessage>(echo));
        mount_message(std::make_unique<ErrorMessage>(*parse_error));
        co_return;
    }
    const std::string_view rest = trim_view(flag.remaining);
    // rfind with position 0 is a prefix test. For "--default p:m" the model becomes "p:m", and
    // "--default --clear" takes the clear branch.
    if (rest.rfind("--default", 0) == 0) {
        const std::string model(trim_view(rest.substr(std::string_view("--default").size())));
        mount_message(std::make_unique<UserMessage>(echo));
        // Params are refused together with --default because they apply only to the running
        // session and are never written to the default.
        if (flag.params) {
            mount_message(std::make_unique<ErrorMessage>(
                "--model-params cannot be used with --default. Model params are applied per-session, not "
                "persisted."));
        } else if (model == "--clear") {
            auto task = clear_default_model_setting();
            co_await task;
        } else if (!model.empty()) {
            auto task = set_default_model(model);
            co_await task;
        } else {
            mount_message(std::make_unique<AppMessage>(
                "Usage: /model --default provider:model\n       /model --default --clear"));
        }
        co_return;
    }
    // Any other leftover text is taken as the model spec and switched to right away, carrying the
    // parsed params.
    if (!rest.empty()) {
        mount_message(std::make_unique<UserMessage>(echo));
        auto task = switch_model(std::string(rest), flag.params);
        co_await task;
        co_return;
    }

    // With nothing left, the picker opens with the current model and provider. A profile override,
    // if one is set, is copied into a shared pointer the screen can hold.
    const auto& s = settings();
    std::shared_ptr<const Value> profile =
        options_.profile_override ? std::make_shared<const Value>(*options_.profile_override) : nullptr;
    // Params are copied into the callback, so they survive after this coroutine has returned and
    // the picker closes later.
    std::optional<Value> params = flag.params;
    push_screen(std::make_unique<ModelSelectorScreen>(s.model_name, s.model_provider, profile),
                [this, params](std::optional<ModelSelectorScreen::Result> picked) {
                    if (picked) {
                        std::string spec = picked->first;
                        // While the agent is busy, the switch is queued as a deferred
                        // "model_switch" action; otherwise it starts at once as a worker.
                        if (busy()) {
                            defer_action({"model_switch", [this, spec, params] { return switch_model(spec, params); }});
                            notify_plain("Model will switch after current task completes.",
                                         termui::Severity::Information, 3);
                        } else {
                            run_worker(switch_model(spec, params), "model-switch");
                        }
                    }
                    // Input focus comes back whether a model was picked or the picker was
                    // cancelled.
                    if (chat_input_) chat_input_->focus_input();
                });
}

termui::Task<void> ZorvaneApp::switch_model(std::string spec, std::optional<Value> params) {
    // A second switch that arrives while one is in progress is refused and does not wait for the
    // first.
    if (model_switching_) {
        mount_message(std::make_unique<AppMessage>("Model switch already in progress."));
        co_return;
    }
    model_switching_ = true;
    // The guard's destructor clears model_switching_ when the coroutine frame ends, so every early
    // co_return below releases the flag as well.
    struct ClearMark {
        bool& mark;
        ~ClearMark() { mark = false; }
    } clear_mark{model_switching_};
    spec = strip_one_colon(std::move(spec));
    // Only a server-backed agent (the standalone entry's graph server) takes
    // another model for its later turns; the local graph of `vxdiag agent`
    // keeps the model it was built with.
    if (!options_.start_server) {
        log().info(fmt::format("Model switch to '{}' refused: no server-backed session", spec));
        mount_message(std::make_unique<ErrorMessage>("Model switching requires a server-backed session."));
        co_return;
    }

    std::string provider;
    std::string model_name = spec;
    // When the spec does not parse, the part after the first colon is taken as the model name and
    // the provider is detected from it. If nothing is detected, the provider stays empty and the
    // credential check is skipped.
    if (auto parsed = ModelSpec::try_parse(spec)) {
        provider = parsed->provider;
        model_name = parsed->model;
    } else {
        if (spec.find(':') != std::string::npos) model_name = spec.substr(spec.find(':') + 1);
        if (auto detected = detect_provider(model_name)) provider = *detected;
    }
    // Providers in IMPLICIT_AUTH_PROVIDERS are exempt, and only a credential result equal to false
    // stops the switch.
    if (!provider.empty() && !IMPLICIT_AUTH_PROVIDERS.count(provider) && has_provider_credentials(provider) == false) {
        // When no environment variable is known for the provider, the message names a placeholder
        // built from the provider name.
        const std::string env = get_credential_env_var(provider).value_or("<" + provider + " API key>");
        mount_message(std::make_unique<ErrorMessage>("Missing credentials: set " + env + " to use the provider '" +
                                                     provider + "'."));
        co_return;
    }
    const auto& s = settings();
    // An empty model name never counts as a match, and an absent current provider is compared as
    // an empty string.
    if (!model_name.empty() && s.model_name == model_name && s.model_provider.value_or("") == provider) {
        mount_message(std::make_unique<AppMessage>("Already using " + provider + ":" + model_name));
        co_return;
    }

    // Params that are missing or not an object are replaced by an empty object for model creation.
    const Value extra = params && params->is_object() ? *params : Value::object();
    const std::optional<Value> profile = options_.profile_override;
    // Model creation runs off the UI thread, and every exception is turned into an error string
    // returned beside an empty result. The inputs are captured by value, so the job owns its own
    // copies.
    auto make = [spec, extra, profile]() -> std::pair<std::optional<ModelResult>, std::string> {
        try {
            return {create_model(spec, extra, profile), ""};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
    };
    auto creating = termui::to_thread(make);
    auto [created, error] = co_await creating;
    if (!created) {
        log().error(fmt::format("Model switch to '{}' failed: {}", spec, error));
        mount_message(std::make_unique<ErrorMessage>("Failed to switch model: " + error));
        co_return;
    }
    // The new model is written into the settings before the session overrides and the status bar
    // are updated.
    created->apply_to_settings();
    // Later turns carry the model and its parameters to the server; the
    // thread and its history stay as they are.
    const std::string chosen = created->provider.empty() ? created->model_name
                                                         : created->provider + ":" + created->model_name;
    model_override_ = chosen;
    // Only object params become the per-session override; anything else clears a previous
    // override.
    model_params_override_ = params && params->is_object() ? params : std::nullopt;
    if (status_bar_) status_bar_->set_model(created->provider, created->model_name);
    log().info(fmt::format("Switched model to '{}'", chosen));

    // Saving the recent model runs in the background. A failure does not undo the switch: the
    // model stays in use for this session and the message says so.
    auto save = [chosen] {
        try {
            return save_recent_model(chosen);
        } catch (const std::exception& e) {
            log().error(fmt::format("Could not save the recent model: {}", e.what()));
            return false;
        }
    };
    auto saving = termui::to_thread(save);
    const bool saved = co_await saving;
    if (saved)
        mount_message(std::make_unique<AppMessage>("Switched to " + chosen));
    else
        mount_message(std::make_unique<ErrorMessage>(
            "Switched to " + chosen +
            " for this session, but it could not be saved as the recent model. Check permissions for "
            "~/.vxdiag/config/"));
    reanchor();
}

termui::Task<void> ZorvaneApp::set_default_model(std::string spec) {
    // A spec that does not parse gets the detected provider prefixed, so a bare name whose
    // provider is detected as p is saved as "p:name". When detection throws or finds nothing, the
    // spec is saved as typed.
    spec = strip_one_colon(std::move(spec));
    if (!ModelSpec::try_parse(spec)) {
        std::optional<std::string> provider;
        try {
            provider = detect_provider(spec);
        } catch (const std::exception& e) {
            log().debug(fmt::format("Provider detection failed for '{}': {}", spec, e.what()));
        }
        if (provider) spec = *provider + ":" + spec;
    }
    // Write errors are logged and reported as false, which shows the permissions message rather
    // than ending the task.
    auto save = [spec] {
        try {
            return save_default_model(spec);
        } catch (const std::exception& e) {
            log().error(fmt::format("Could not save default model: {}", e.what()));
            return false;
        }
    };
    auto job = termui::to_thread(save);
    const bool saved = co_await job;
    if (saved) mount_message(std::make_unique<AppMessage>("Default model set to " + spec));
    else
        mount_message(
            std::make_unique<ErrorMessage>("Could not save default model. Check permissions for ~/.vxdiag/config/"));
}

termui::Task<void> ZorvaneApp::clear_default_model_setting() {
    // The clear runs off the UI thread, and any exception is turned into false, which shows the
    // permissions message.
    auto clear = [] {
        try {
            return clear_default_model();
        } catch (const std::exception& e) {
            log().error(fmt::format("Could not clear default model: {}", e.what()));
            return false;
        }
    };
    auto job = termui::to_thread(clear);
    const bool cleared = co_await job;
    if (cleared)
        mount_message(
            std::make_unique<AppMessage>("Default model cleared. Future launches will use recent model or auto-detect."));
    else
        mount_message(
            std::make_unique<ErrorMessage>("Could not clear default model. Check permissions for ~/.vxdiag/config/"));
}

// ---- theme, notifications, MCP -------------------------------------------------

termui::Task<void> ZorvaneApp::open_theme_selector() {
    // The scroll offset and following state are recorded and following is switched off, so that
    // the theme change and refresh do not move the chat. The callback restores both, whether a
    // theme was picked or not.
    auto* chat = find_as<termui::ScrollView>("chat");
    const int offset = chat ? chat->scroll_offset() : 0;
    const bool anchored = chat && chat->is_following();
    if (chat) chat->anchor(false);
    push_screen(std::make_unique<ThemeSelectorScreen>(theme().name), [this, offset, anchored](
                                                                         std::optional<std::string> name) {
        if (name) {
            // The theme is applied and the screen fully refreshed before saving starts, so a
            // failed save only warns and the theme stays in effect.
            set_theme(*name);
            refresh(true);
            run_worker(
                [](ZorvaneApp* self, std::string theme) -> termui::Task<void> {
                    auto save = [theme] {
                        try {
                            return save_theme_preference(theme);
                        } catch (const std::exception& e) {
                            log().warning(fmt::format("Could not save theme preference: {}", e.what()));
                            return false;
                        }
                    };
                    auto job = termui::to_thread(save);
                    const bool saved = co_await job;
                    if (!saved)
                        self->notify_plain("Theme applied for this session but could not be saved. Check logs for "
                                           "details.",
                                           termui::Severity::Warning, 6);
                }(this, *name),
                "theme-save");
        }
        // The chat view is looked up again rather than reusing the earlier pointer. If it is
        // missing, nothing is restored, and it is re-anchored only if it was following before.
        if (auto* view = find_as<termui::ScrollView>("chat")) {
            view->scroll_to(offset);
            if (anchored) view->anchor();
        }
        if (chat_input_) chat_input_->focus_input();
    });
    co_return;
}

termui::Task<void> ZorvaneApp::open_notification_settings() {
    // Collects the key of every warning toggle that is currently suppressed, reading them off the
    // UI thread; any exception gives no result at all.
    auto read = []() -> std::optional<std::set<std::string>> {
        try {
            std::set<std::string> suppressed;
            for (const auto& toggle : WARNING_TOGGLES)
                if (is_warning_suppressed(toggle.key)) suppressed.insert(toggle.key);
            return suppressed;
        } catch (const std::exception& e) {
            log().error(fmt::format("Could not read notification preferences: {}", e.what()));
            return std::nullopt;
        }
    };
    auto job = termui::to_thread(read);
    std::optional<std::set<std::string>> suppressed = co_await job;
    // When reading fails, the screen still opens with an empty set, so every toggle appears not
    // suppressed.
    if (!suppressed)
        notify_plain("Could not read notification preferences. Showing defaults.", termui::Severity::Warning, 6);
    push_screen(std::make_unique<NotificationSettingsScreen>(suppressed.value_or(std::set<std::string>{})),
                [this](std::optional<std::monostate>) {
                    if (chat_input_) chat_input_->focus_input();
                });
}

termui::Task<void> ZorvaneApp::open_mcp_viewer() {
    // The agent command loads no MCP servers of its own.
    push_screen(std::make_unique<MCPViewerScreen>(std::vector<MCPServerInfo>{}), [this](std::optional<std::monostate>) {
        if (chat_input_) chat_input_->focus_input();
    });
    co_return;
}

// ---- threads ----------------------------------------------------------------------

termui::Task<void> ZorvaneApp::open_thread_selector() {
    std::optional<std::string> current;
    // With no session, no current thread is marked in the selector.
    if (session_state_) current = session_state_->thread_id;
    const int limit = get_thread_limit();
    std::optional<std::vector<ThreadInfo>> cached;
    // A failed cache read is logged at debug level only, and the selector receives no cached list.
    try {
        cached = get_cached_threads(std::nullopt, limit);
    } catch (const std::exception& e) {
        log().debug(fmt::format("No cached threads: {}", e.what()));
    }
    ThreadSelectorOptions options;
    options.host = this;
    push_screen(std::make_unique<ThreadSelectorScreen>(current, limit, std::move(cached), std::move(options)),
                [this](std::optional<std::string> chosen) {
                    if (chosen) {
                        std::string id = *chosen;
                        // As with model switches, a pick made while busy is queued as a deferred
                        // "thread_switch" action; otherwise it runs at once as a worker.
                        if (busy()) {
                            defer_action({"thread_switch", [this, id] { return resume_thread(id); }});
                            notify_plain("Thread will switch after current task completes.",
                                         termui::Severity::Information, 3);
                        } else {
                            run_worker(resume_thread(id), "thread-switch");
                        }
                    }
                    if (chat_input_) chat_input_->focus_input();
                });
    co_return;
}

termui::Task<void> ZorvaneApp::resume_thread(std::string thread_id) {
    // The checks run in order (agent, session, same thread, switch in progress), and each one
    // stops before any state changes.
    if (!agent_) {
        mount_message(std::make_unique<AppMessage>("Cannot switch threads: no active agent"));
        co_return;
    }
    if (!session_state_) {
        mount_message(std::make_unique<AppMessage>("Cannot switch threads: no active session"));
        co_return;
    }
    if (thread_id == session_state_->thread_id) {
        mount_message(std::make_unique<AppMessage>("Already on thread: " + thread_id));
        co_return;
    }
    if (thread_switching_) {
        mount_message(std::make_unique<AppMessage>("Thread switch already in progress."));
        co_return;
    }

    // The previous id is kept for rollback. The cursor is turned off for the whole switch, and it
    // is turned back on only at the end.
    const std::string previous = session_state_->thread_id;
    thread_switching_ = true;
    if (chat_input_) chat_input_->set_cursor_active(false);
    if (status_bar_) status_bar_->set_status_message("Loading thread: " + thread_id);

    // Fetched before anything changes: a thread that cannot be read leaves
    // the current conversation as it was.
    std::optional<ThreadHistoryPayload> payload;
    std::optional<std::string> fetch_error;
    try {
        auto fetch = fetch_thread_history_data(thread_id);
        payload = co_await fetch;
    } catch (const std::exception& e) {
        fetch_error = e.what();
    }

    std::optional<std::string> note;
    if (fetch_error) {
        log().error(fmt::format("Failed to fetch thread {}: {}", thread_id, *fetch_error));
        note = fmt::format("Failed to switch to thread {}: {}. Use /threads to try again.", thread_id, *fetch_error);
    } else {
        std::optional<std::string> switch_error;
        try {
            // The queue belongs to the old conversation; deferred actions stay.
            pending_messages_.clear();
            for (termui::Widget* w : queued_widgets_)
                if (w) w->remove();
            queued_widgets_.clear();
            clear_messages();
            context_tokens_ = 0;
            tokens_approximate_ = false;
            if (status_bar_) {
                status_bar_->set_tokens(0, false);
                status_bar_->set_status_message("");
            }
            // The session's thread id and vu_thread_id_ are always changed together, and they are
            // restored together on rollback.
            session_state_->thread_id = thread_id;
            vu_thread_id_ = thread_id;
            if (banner_) banner_->update_thread_id(thread_id);
            else log().debug("Welcome banner not found while switching threads");
            auto load = load_thread_history(thread_id, std::move(payload));
            co_await load;
        } catch (const std::exception& e) {
            switch_error = e.what();
        }
        // Rollback restores the ids and banner, clears whatever was partly loaded, then fetches
        // and loads the previous thread again. If that also fails, the note says the history could
        // not be restored.
        if (switch_error) {
            log().error(fmt::format("Failed to switch to thread {}: {}", thread_id, *switch_error));
            session_state_->thread_id = previous;
            vu_thread_id_ = previous;
            if (banner_) banner_->update_thread_id(previous);
            else log().warning("Welcome banner not found while restoring the previous thread");
            bool restored = false;
            try {
                clear_messages();
                auto again = fetch_thread_history_data(previous);
                ThreadHistoryPayload old = co_await again;
                auto reload = load_thread_history(previous, std::move(old));
                co_await reload;
                restored = true;
            } catch (const std::exception& e) {
                log().error(fmt::format("Could not restore thread {}: {}", previous, e.what()));
            }
            note = fmt::format("Failed to switch to thread {}: {}.", thread_id, *switch_error);
            if (!restored) *note += " Previous thread history could not be restored.";
            *note += " Use /threads to try again.";
        }
    }
    // At most one note is shown: for a fetch failure, or for a switch failure with its restore
    // outcome.
    if (note) mount_message(std::make_unique<AppMessage>(*note));
    // Every path that gets past the guards ends here, so the flag and status are reset; the cursor
    // comes back only when no agent run is active.
    thread_switching_ = false;
    if (status_bar_) status_bar_->set_status_message("");
    if (chat_input_ && !agent_running_) chat_input_->set_cursor_active(true);
}

// ---- the external editor -------------------------------------------------------------

termui::Task<void> ZorvaneApp::open_external_editor() {
    // With no chat input or no text area there is nothing to edit, and the editor is not opened.
    if (!chat_input_) co_return;
    ChatTextArea* area = chat_input_->input_widget();
    if (!area) co_return;
    const std::string current = area->text();
    std::optional<std::string> edited;
    bool failed = false;
    try {
        // The editor owns the terminal until it exits; the loop waits.
        suspend([&] { edited = open_in_editor(current); });
    } catch (const std::exception& e) {
        log().error(fmt::format("External editor failed: {}", e.what()));
        failed = true;
    }
    // On failure the input text is left untouched and only focus is restored.
    if (failed) {
        notify_plain("External editor failed. Check $VISUAL/$EDITOR.", termui::Severity::Error, 5);
        chat_input_->focus_input();
        co_return;
    }
    // No result leaves the text as it was. An edited text replaces it, with the cursor set at its
    // byte length, which is the end of the text.
    if (edited) area->set_text_and_cursor(*edited, edited->size());
    chat_input_->focus_input();
}

}  // namespace vxdiag::agent
