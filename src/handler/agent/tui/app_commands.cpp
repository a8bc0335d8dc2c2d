// Slash commands and "!" shell commands of the chat application.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/command/base_command.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/termui/widgets.hpp"
#include "common/value.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/graph/offload.hpp"
#include "handler/agent/graph/summarization.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/settings.hpp"
#include "common/termui/markdown.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/shell_session.hpp"
#include "handler/agent/tui/command_registry.hpp"
#include "handler/agent/tui/links.hpp"
#include "handler/agent/tui/themes.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/skill_message.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/welcome_banner.hpp"

namespace vxdiag::agent {

namespace {

namespace fs = std::filesystem;

// Every warning, error and debug line in this file goes through this one logger, named
// "vxdiag.agent.app".
AgentLogger& log() { return agent_logger("vxdiag.agent.app"); }

// Bytes kept of each stream of a "!" command; the rest is read and dropped.
constexpr size_t SHELL_OUTPUT_CAP = 1024 * 1024;

// Strips ASCII whitespace from both ends, e.g. "  /help \n" becomes "/help". Text made only of
// whitespace comes back empty: the first erase removes everything, and npos + 1 wraps to 0 in the
// second.
std::string trimmed(std::string_view text) {
    std::string out(text);
    out.erase(0, out.find_first_not_of(" \t\r\n\f\v"));
    out.erase(out.find_last_not_of(" \t\r\n\f\v") + 1);
    return out;
}

// Lowercases byte by byte with std::tolower. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// True for the bare word or the word followed by a space. So "/use" and "/use prod" match, while
// "/user" does not.
bool is_or_starts(const std::string& cmd, const std::string& word) {
    return cmd == word || cmd.rfind(word + " ", 0) == 0;
}

// The text after the command word, as typed, trimmed.
std::string arguments_of(const std::string& text) {
    // Splits at the first whitespace only and keeps the rest with its inner spacing and case. For
    // example, "/use  Prod East " gives "Prod East". With no whitespace the result is empty.
    std::string t = trimmed(text);
    size_t space = t.find_first_of(" \t\r\n");
    if (space == std::string::npos) return "";
    return trimmed(t.substr(space));
}

// Builds a one-span line. When link is non-empty the span's style carries it, which is how URLs
// become clickable. Callers pass the URL as both text and link.
termui::Line dim_italic(std::string text, std::string link = {}) {
    termui::Style style;
    style.attrs = termui::kDim | termui::kItalic;
    style.link = std::move(link);
    return termui::Line{{std::move(text), style}};
}

// Rows are joined with "\n" only between them, so the body has no trailing newline. {:<15} pads
// each key to 15 columns. The /help branch splits this text back into one line per row.
std::string help_text_body() {
    std::string out =
        "Commands: /quit, /clear, /offload, /editor, /mcp, /model [--model-params JSON] [--default], "
        "/notifications, /reload, /skill:<name>, /remember, /skill-creator, /theme, /tokens, /threads, /trace, "
        "/use <cluster>, /changelog, /docs, /feedback, /help\n\nInteractive Features:\n";
    // The newline shortcut comes from newline_shortcut(), so this row follows whatever key binding
    // that reports.
    const std::pair<std::string, std::string> keys[] = {
        {"Enter", "Submit your message"},
        {std::string(newline_shortcut()), "Insert newline"},
        {"Ctrl+X", "Open prompt in external editor"},
        {"Shift+Tab", "Toggle auto-approve mode"},
        {"@filename", "Auto-complete files and inject content"},
        {"/command", "Slash commands (/help, /clear, /quit)"},
        {"!command", "Run shell commands directly"},
    };
    for (size_t i = 0; i < std::size(keys); ++i)
        out += fmt::format("  {:<15} {}{}", keys[i].first, keys[i].second, i + 1 < std::size(keys) ? "\n" : "");
    return out;
}

// setting is a string literal naming the configuration key. It is quoted to the user when url is
// empty.
struct UrlCommand {
    std::string url;
    const char* setting;
};

// Any command other than /docs and /changelog falls through to the feedback address. The
// dispatcher calls this only for those three commands.
UrlCommand url_for(const std::string& cmd) {
    CommandUrls urls = command_urls();
    if (cmd == "/docs") return {urls.docs, "vxdiag.services.docs_url"};
    if (cmd == "/changelog") return {urls.changelog, "vxdiag.services.changelog_url"};
    return {urls.feedback, "vxdiag.services.feedback_url"};
}

// The shell a "!" command runs in: the user's login shell when it names an
// executable by its full path, else the system one.
std::string user_shell() {
    // SHELL is used only when it is an absolute path that access() reports as executable. A
    // relative, empty or unset value gives /bin/sh.
    const char* s = std::getenv("SHELL");
    if (s && *s == '/' && ::access(s, X_OK) == 0) return s;
    return "/bin/sh";
}

// Filled on an executor thread and handed back to the coroutine through a shared_ptr. start_error
// is set when the directory check or the session runner threw; then result, out and err are not
// used.
struct ShellOutcome {
    ShellCommandResult result;
    std::string out, err;
    size_t out_dropped = 0, err_dropped = 0;
    std::optional<std::string> start_error;
};

// "5", "0.5": a grace as the notes tell it.
std::string format_seconds(double seconds) {
    // Whole values print without a fraction, e.g. 5.0 gives "5". Others print with one decimal,
    // e.g. 1.5 gives "1.5".
    if (seconds == static_cast<double>(static_cast<int64_t>(seconds))) return std::to_string(static_cast<int64_t>(seconds));
    return fmt::format("{:.1f}", seconds);
}

// Keeps the first SHELL_OUTPUT_CAP bytes and counts the rest.
struct CappedSink {
    std::string* dest;
    size_t* dropped;
    void operator()(std::string_view bytes) const {
        // The min clamps room at zero once dest is full. For example, with dest at 1,048,000 bytes
        // and a 1,000-byte chunk, room is 576: 576 bytes are appended and 424 are added to
        // *dropped.
        size_t room = SHELL_OUTPUT_CAP - std::min(SHELL_OUTPUT_CAP, dest->size());
        size_t keep = std::min(room, bytes.size());
        dest->append(bytes.data(), keep);
        *dropped += bytes.size() - keep;
    }
};

// An empty result or any std::exception from get yields "unknown". Only exceptions are logged, so
// the version panel always shows three lines.
std::string version_line(const char* label, const std::function<std::string()>& get) {
    std::string value = "unknown";
    try {
        value = get();
        if (value.empty()) value = "unknown";
    } catch (const std::exception& e) {
        log().warning(fmt::format("Could not look up the {} version: {}", label, e.what()));
        value = "unknown";
    }
    return std::string(label) + " version: " + value;
}

}  // namespace

void ZorvaneApp::reanchor() {
    // Does nothing when no ScrollView with id "chat" is mounted.
    if (auto* chat = find_as<termui::ScrollView>("chat")) chat->anchor();
}

// ---- the dispatcher ---------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_command(std::string text) {
    // Matching uses this lowercased, trimmed copy, while text keeps the original for echoes and
    // arguments. "/USE Prod " matches "/use" and still passes "Prod" on.
    const std::string cmd = lower(trimmed(text));
    // Both lambdas capture by reference. text is a coroutine parameter and lives in the frame, so
    // they stay valid across the awaits.
    auto echo = [&] { mount_message(std::make_unique<UserMessage>(text)); };
    auto note = [&](std::string t) { mount_message(std::make_unique<AppMessage>(std::move(t))); };

    // Quit neither echoes nor re-anchors; it returns before the final reanchor().
    if (cmd == "/q" || cmd == "/quit") {
        exit();
        co_return;
    }
    if (cmd == "/help") {
        echo();
        std::vector<termui::Line> lines;
        std::string body = help_text_body();
        size_t start = 0;
        // The <= bound lets a final segment after a trailing newline become a line. The break on
        // npos ends the loop after the last segment. For example, "a\n\nb" gives the lines "a", ""
        // and "b", so blank rows survive.
        while (start <= body.size()) {
            size_t nl = body.find('\n', start);
            lines.push_back(dim_italic(body.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        // The docs line is added only when a docs address is configured. It is a plain label span
        // followed by the single link span taken from dim_italic's one-span line.
        std::string docs = command_urls().docs;
        if (!docs.empty()) {
            lines.push_back(termui::Line{});
            termui::Line docs_line = dim_italic("Docs: ");
            docs_line.push_back(dim_italic(docs, docs).front());
            lines.push_back(std::move(docs_line));
        }
        mount_message(std::make_unique<AppMessage>(std::move(lines)));
    } else if (cmd == "/docs" || cmd == "/feedback" || cmd == "/changelog") {
        // open_url_command does its own echoing, because it may have to queue the output.
        auto task = open_url_command(text, cmd);
        co_await task;
    } else if (cmd == "/version") {
        echo();
        std::string body = version_line("vxdiag", [] { return std::string(VXDIAG_VERSION); }) + "\n" +
                           version_line("zorvane-cli", [] { return std::string(CLI_VERSION); }) + "\n" +
                           version_line("zorvane (SDK)", [] { return std::string(VXDIAG_VERSION); });
        note(std::move(body));
    } else if (cmd == "/clear") {
        // No echo here: handle_clear wipes the chat, and any echo would vanish with it.
        handle_clear();
    } else if (cmd == "/editor") {
        auto task = open_external_editor();
        co_await task;
    } else if (cmd == "/compact" || cmd == "/offload") {
        echo();
        auto task = handle_offload();
        co_await task;
    } else if (cmd == "/threads") {
        auto task = open_thread_selector();
        co_await task;
    } else if (cmd == "/trace") {
        auto task = handle_trace_command(text);
        co_await task;
    } else if (cmd == "/tokens") {
        echo();
        auto task = handle_tokens();
        co_await task;
    } else if (is_or_starts(cmd, "/use")) {
        auto task = handle_use_command(text, arguments_of(text));
        co_await task;
        co_return;  // re-anchored there unless it ended early
    } else if (is_or_starts(cmd, "/remember") || is_or_starts(cmd, "/skill-creator")) {
        std::string skill = is_or_starts(cmd, "/remember") ? "remember" : "skill-creator";
        std::string args = arguments_of(text);
        std::string rewritten = "/skill:" + skill + (args.empty() ? "" : " " + args);
        auto task = handle_skill_command(rewritten);
        co_await task;
    } else if (cmd == "/mcp") {
        auto task = open_mcp_viewer();
        co_await task;
    } else if (cmd == "/theme") {
        auto task = open_theme_selector();
        co_await task;
    } else if (cmd == "/notifications") {
        auto task = open_notification_settings();
        co_await task;
    } else if (is_or_starts(cmd, "/model")) {
        auto task = open_model_selector(arguments_of(text));
        co_await task;
        co_return;  // the model flow anchors the chat itself
    } else if (cmd == "/reload") {
        echo();
        auto task = handle_reload();
        co_await task;
        co_return;
    } else if (cmd.rfind("/skill:", 0) == 0) {
        auto task = handle_skill_command(text);
        co_await task;
    } else if (cmd == "/debug-error") {
        // Mounts a fixed error message without echoing the command.
        mount_message(
            std::make_unique<ErrorMessage>("Server failed to start: RuntimeError: Server process exited with code 3"));
    } else {
        // The unknown command is shown in its lowercased, trimmed form.
        echo();
        note("Unknown command: " + cmd);
    }
    // Reached by every branch that does not return early.
    reanchor();
}

// ---- /clear -----------------------------------------------------------------

void ZorvaneApp::handle_clear() {
    // Queued input and its placeholder widgets are dropped before the messages are removed, so
    // nothing from the old conversation is posted afterwards.
    pending_messages_.clear();
    queued_widgets_.clear();
    clear_messages();
    // The counter returns to an exact zero, so the status bar stops showing an approximate figure.
    context_tokens_ = 0;
    tokens_approximate_ = false;
    if (status_bar_) {
        status_bar_->set_tokens(0, false);
        status_bar_->set_status_message("");
    }
    // Without a session the screen and counters are cleared, but no new thread starts.
    if (!session_state_) return;
    // reset_thread returns the new thread's id. The app's thread id, the banner and the notice all
    // take it, so later state reads target the new thread.
    std::string id = session_state_->reset_thread();
    vu_thread_id_ = id;
    if (banner_) banner_->update_thread_id(id);
    mount_message(std::make_unique<AppMessage>("Started new thread: " + id));
}

// ---- /tokens ----------------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_tokens() {
    const Settings& s = settings();
    std::optional<int64_t> limit = s.model_context_limit;
    std::optional<std::string> model = s.model_name;
    // With no usage yet, the parts are joined with " · ". The result is "No token usage yet", then
    // the window size and the model name when each is set.
    if (context_tokens_ <= 0) {
        std::vector<std::string> parts = {"No token usage yet"};
        if (limit) parts.push_back(format_token_count(*limit) + " token context window");
        if (model) parts.push_back(*model);
        std::string text;
        for (size_t i = 0; i < parts.size(); ++i) text += (i ? " \u00b7 " : "") + parts[i];
        mount_message(std::make_unique<AppMessage>(text));
        co_return;
    }
    std::string text;
    std::string formatted = format_token_count(context_tokens_);
    // A limit of zero or below skips the percentage and avoids dividing by it. For example, 50,000
    // of 200,000 gives 25; std::nearbyint rounds and {:.0f} prints no fraction.
    if (limit && *limit > 0) {
        double pct = std::nearbyint(static_cast<double>(context_tokens_) * 100.0 / static_cast<double>(*limit));
        text = fmt::format("{} / {} tokens ({:.0f}%)", formatted, format_token_count(*limit), pct);
    } else {
        text = formatted + " tokens used";
    }
    if (model) text += " \u00b7 " + *model;

    // The conversation's own share, by the runtime's approximate count.
    std::optional<int64_t> conversation;
    // The state read runs off the UI thread through to_thread. The lambda captures the runner
    // pointer and a copy of the thread id, not this.
    if (agent_ && vu_thread_id_) {
        const AgentRunner* agent = agent_;
        std::string thread = *vu_thread_id_;
        auto count = [agent, thread]() -> std::optional<int64_t> {
            try {
                StateSnapshot snap = agent->get_state(thread);
                // A missing thread, an empty history or an exception leaves the breakdown out.
                // Only the total line is shown then.
                if (!snap.exists || snap.values.messages().empty()) return std::nullopt;
                return Summarizer::approx_tokens(snap.values.messages());
            } catch (const std::exception& e) {
                log().debug(fmt::format("Could not count the conversation's tokens: {}", e.what()));
                return std::nullopt;
            }
        };
        auto job = termui::to_thread(count);
        conversation = co_await job;
    }
    if (conversation) {
        // The fixed share is the total minus the conversation's approximate count, clamped at zero
        // because the estimate can exceed the total. For example, 12,000 total and 9,500
        // conversation gives 2,500. The " tokens" suffix is added only below 1,000.
        int64_t fixed = std::max<int64_t>(0, context_tokens_ - *conversation);
        text += "\n\u251c System prompt + tools: ~" + format_token_count(fixed) + (fixed < 1000 ? " tokens" : "") +
                " (fixed)";
        text += "\n\u2514 Conversation: ~" + format_token_count(*conversation) +
                (*conversation < 1000 ? " tokens" : "");
    }
    mount_message(std::make_unique<AppMessage>(text));
}

// ---- /use -------------------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_use_command(std::string text, std::string args) {
    // The command is echoed before any check, so every outcome appears under it.
    mount_message(std::make_unique<UserMessage>(text));
    if (!options_.use_cluster) {
        mount_message(std::make_unique<AppMessage>("Cluster switching is not available in this session."));
        co_return;
    }
    // With no argument it describes the current cluster and prints usage. A missing describer, or
    // one that throws, leaves the fallback sentence in place.
    if (args.empty()) {
        std::string current = "Current cluster is unavailable.";
        if (options_.current_cluster_info) {
            try {
                current = options_.current_cluster_info();
            } catch (const std::exception& e) {
                log().warning(fmt::format("Could not describe the current cluster: {}", e.what()));
            }
        }
        mount_message(std::make_unique<AppMessage>(current + "\n\nUsage: /use <short_name|full_config_path>"));
        co_return;
    }
    // The callback is copied into the lambda because it runs on another thread. An exception
    // becomes (false, message), and a false result is shown as an error instead of a note.
    auto callback = options_.use_cluster;
    auto call = [callback, args]() -> std::pair<bool, std::string> {
        try {
            return callback(args);
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    auto job = termui::to_thread(call);
    auto [ok, message] = co_await job;
    if (ok)
        mount_message(std::make_unique<AppMessage>(message));
    else
        mount_message(std::make_unique<ErrorMessage>(message));
    reanchor();
}

// ---- /reload ----------------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_reload() {
    std::vector<std::string> changes;
    try {
        // reload_from_environment returns one description per changed value. Caches are cleared
        // only after it succeeds. Either throwing ends the command with a notice and without
        // re-anchoring.
        changes = settings().reload_from_environment();
        clear_caches();
    } catch (const std::exception& e) {
        log().error(fmt::format("Configuration reload failed: {}", e.what()));
        mount_message(std::make_unique<AppMessage>(
            "Failed to reload configuration. Check your .env file and environment variables for syntax errors, "
            "then try again."));
        co_return;
    }
    // A theme failure does not abort the reload; it is logged and reported in the summary text.
    bool theme_failed = false;
    try {
        reload_registry();
        register_themes();
    } catch (const std::exception& e) {
        log().error(fmt::format("Theme registry reload failed: {}", e.what()));
        theme_failed = true;
    }
    std::string text;
    if (changes.empty()) {
        text = "Configuration reloaded. No changes detected.";
    } else {
        text = "Configuration reloaded. Changes:";
        for (const auto& c : changes) text += "\n  - " + c;
    }
    // This line is always included because it is reached only after clear_caches() returned.
    text += "\nModel config caches cleared.";
    text += theme_failed ? "\nTheme registry reload failed. Check agent.toml for errors." : "\nTheme registry reloaded.";
    mount_message(std::make_unique<AppMessage>(text));
    // Skill discovery runs again as a background worker, so newly added skills are found after a
    // reload.
    run_worker(skill_discovery(), "startup-skill-discovery", true);
    reanchor();
}

// ---- skills -----------------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_skill_command(std::string text) {
    // The original text goes along as command_text, so the user's own wording is echoed.
    SkillCommand parsed = parse_skill_command(trimmed(text));
    auto task = invoke_skill(parsed.name, parsed.args, text);
    co_await task;
}

termui::Task<void> ZorvaneApp::invoke_skill(std::string name, std::string args,
                                            std::optional<std::string> command_text) {
    // Only command-driven calls, those with command_text, echo anything. Other callers get no user
    // message.
    auto echo = [&] {
        if (command_text) mount_message(std::make_unique<UserMessage>(*command_text));
    };
    // A blank name gets the usage line when typed as a command, otherwise "Skill name is
    // required."
    if (trimmed(name).empty()) {
        echo();
        mount_message(
            std::make_unique<AppMessage>(command_text ? "Usage: /skill:<name> [args]" : "Skill name is required."));
        co_return;
    }
    std::optional<SkillDiscovery> cached;
    // An empty cache is passed as nullopt instead of an empty discovery.
    if (!discovered_skills_.empty()) cached = SkillDiscovery{discovered_skills_, skill_allowed_roots_};
    // An empty assistant id falls back to "agent".
    std::string id = assistant_id_.empty() ? "agent" : assistant_id_;
    // Everything is captured by value because preparation runs on another thread.
    auto prepare = [name, args, id, cached]() { return prepare_skill_invocation(name, args, id, cached); };
    auto job = termui::to_thread(prepare);
    SkillInvocation inv = co_await job;
    // A fresh discovery refreshes the cache, found or not.
    if (inv.discovery && (!cached || inv.discovery->skills.size() != cached->skills.size() ||
                          !std::equal(inv.discovery->skills.begin(), inv.discovery->skills.end(),
                                      cached->skills.begin(),
                                      [](const auto& a, const auto& b) { return a.path == b.path; }))) {
        // The cache is replaced when the returned discovery differs in count or in the order of
        // skill paths.
        discovered_skills_ = inv.discovery->skills;
        skill_allowed_roots_ = inv.discovery->roots;
    }
    // Both an envelope and a skill are required. The preparer's error text, when present, is shown
    // instead of "Skill not found".
    if (!inv.envelope || !inv.skill) {
        echo();
        mount_message(std::make_unique<AppMessage>(inv.error.empty() ? "Skill not found: " + name : inv.error));
        co_return;
    }
    // The skill card is mounted before the prompt is sent, so it appears above the agent's reply.
    mount_message(std::make_unique<SkillMessage>(inv.skill->name, inv.skill->description, inv.skill->source,
                                                 inv.content, args));
    send_to_agent(inv.envelope->prompt, inv.envelope->message_kwargs);
}

// ---- URL commands and /trace ------------------------------------------------

void ZorvaneApp::show_link_output(const std::string& text, const std::string& url) {
    // Echo first, then the URL as a dim italic link line.
    mount_message(std::make_unique<UserMessage>(text));
    mount_message(std::make_unique<AppMessage>(std::vector<termui::Line>{dim_italic(url, url)}));
}

termui::Task<void> ZorvaneApp::open_url_command(std::string text, std::string cmd) {
    UrlCommand target = url_for(cmd);
    // With no address configured, the message names the exact setting key to set.
    if (target.url.empty()) {
        mount_message(std::make_unique<UserMessage>(text));
        mount_message(std::make_unique<AppMessage>(
            fmt::format("No address is configured for {}. Set {} in the inner configuration.", cmd, target.setting)));
        co_return;
    }
    std::string error;
    // A failed browser launch is logged only at debug level; the link is still printed, so the
    // user can open it.
    if (!launch_browser(target.url, &error)) log().debug(fmt::format("Could not open {}: {}", target.url, error));
    // While the agent or a "!" command is running, output is not added mid-stream. A queued
    // placeholder is shown and a deferred "chat_output" action replaces it later.
    if (agent_running_ || shell_running_) {
        auto* placeholder = mount_message(std::make_unique<QueuedUserMessage>(text));
        queued_widgets_.push_back(placeholder);
        std::string url = target.url;
        defer_action({"chat_output", [this, placeholder, text, url]() -> termui::Task<void> {
                          // The placeholder is removed only if it is still listed; /clear empties
                          // that list first. The link output is shown either way.
                          auto it = std::find(queued_widgets_.begin(), queued_widgets_.end(), placeholder);
                          if (it != queued_widgets_.end()) {
                              queued_widgets_.erase(it);
                              if (placeholder) placeholder->remove();
                          }
                          show_link_output(text, url);
                          co_return;
                      }});
        co_return;
    }
    show_link_output(text, target.url);
}

termui::Task<void> ZorvaneApp::handle_trace_command(std::string text) {
    auto echo_note = [&](std::string t) {
        mount_message(std::make_unique<UserMessage>(text));
        mount_message(std::make_unique<AppMessage>(std::move(t)));
    };
    // Without a session there is no thread to link to.
    if (!session_state_) {
        echo_note("No active session.");
        co_return;
    }
    std::string thread = session_state_->thread_id;
    using Outcome = std::pair<std::optional<std::string>, bool>;  // (url, failed)
    // Returns (url, failed). A throw gives (nullopt, true) and is logged. A missing URL with
    // failed false means tracing is not configured.
    auto resolve = [thread]() -> Outcome {
        try {
            return {build_langsmith_thread_url(thread), false};
        } catch (const std::exception& e) {
            log().error(fmt::format("Could not resolve the tracing URL: {}", e.what()));
            return {std::nullopt, true};
        }
    };
    auto job = termui::to_thread(resolve);
    auto [url, failed] = co_await job;
    if (failed) {
        echo_note("Failed to resolve LangSmith thread URL.");
        co_return;
    }
    if (!url) {
        echo_note("LangSmith tracing is not configured. Set LANGSMITH_API_KEY and LANGSMITH_TRACING=true to enable.");
        co_return;
    }
    std::string target = *url;
    auto open = [target] {
        std::string error;
        if (!launch_browser(target, &error)) log().debug(fmt::format("Could not open {}: {}", target, error));
    };
    // The browser opens in a worker named "trace-browser" through to_thread, so this command does
    // not wait for it. fn is moved into the coroutine's frame before the lambda returns.
    run_worker(
        [](std::function<void()> fn) -> termui::Task<void> {
            auto job = termui::to_thread(std::move(fn));
            co_await job;
        }(open),
        "trace-browser");
    // Same queueing as open_url_command: while the agent or a shell command is busy, a placeholder
    // stands in until the deferred action runs.
    if (agent_running_ || shell_running_) {
        auto* placeholder = mount_message(std::make_unique<QueuedUserMessage>(text));
        queued_widgets_.push_back(placeholder);
        defer_action({"chat_output", [this, placeholder, text, target]() -> termui::Task<void> {
                          auto it = std::find(queued_widgets_.begin(), queued_widgets_.end(), placeholder);
                          if (it != queued_widgets_.end()) {
                              queued_widgets_.erase(it);
                              if (placeholder) placeholder->remove();
                          }
                          show_link_output(text, target);
                          co_return;
                      }});
        co_return;
    }
    show_link_output(text, target);
}

// ---- /offload ---------------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_offload() {
    auto note = [&](std::string t) { mount_message(std::make_unique<AppMessage>(std::move(t))); };
    const std::string nothing = "Nothing to offload \u2014 start a conversation first";
    // Offloading needs an agent and a current thread.
    if (!agent_ || !vu_thread_id_) {
        note(nothing);
        co_return;
    }
    // Refused while the agent is running, so the state read here matches what the update below
    // replaces.
    if (agent_running_) {
        note("Cannot offload while agent is running");
        co_return;
    }
    const AgentRunner* agent = agent_;
    std::string thread = *vu_thread_id_;
    using Read = std::pair<std::optional<StateSnapshot>, std::optional<std::string>>;
    // The state read runs on a worker thread. An exception comes back as its message, and the
    // command stops with an error.
    auto read = [agent, thread]() -> Read {
        try {
            return {agent->get_state(thread), std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what())};
        }
    };
    auto read_job = termui::to_thread(read);
    auto [snap, read_error] = co_await read_job;
    if (read_error) {
        mount_message(std::make_unique<ErrorMessage>("Failed to read state: " + *read_error));
        co_return;
    }
    if (!snap || !snap->exists || snap->values.messages().empty()) {
        note(nothing);
        co_return;
    }

    // agent_running_ stays true from here until after the result is shown, so offload counts as
    // agent work for every check of that flag.
    agent_running_ = true;
    // Both hook names are dispatched with an empty object, off the UI thread, before the spinner
    // appears.
    auto hooks = [] {
        dispatch_hook("context.offload", Value::object());
        dispatch_hook("context.compact", Value::object());
    };
    auto hooks_job = termui::to_thread(hooks);
    co_await hooks_job;
    run_worker(set_spinner(SpinnerStatus::Offloading), "spinner");

    OffloadRequest request;
    request.messages = snap->values.messages();
    // An earlier summarization event, if stored, is passed on so the new offload builds on it.
    if (const Value* e = snap->values.get("_summarization_event")) request.prior_event = *e;
    request.thread_id = thread;
    const Settings& s = settings();
    // The spec is "provider:name"; unset parts become empty strings. For example, provider "p" and
    // model "m" give "p:m".
    request.model_spec = s.model_provider.value_or("") + ":" + s.model_name.value_or("");
    request.profile_overrides = options_.profile_override;
    request.context_limit = s.model_context_limit;
    request.total_context_tokens = context_tokens_;
    request.backend = backend_;
    std::string assistant = assistant_id_;

    struct Done {
        std::optional<OffloadOutcome> outcome;
        std::optional<std::string> model_error, error;
        bool stored = false;
    };
    // On the worker thread, a successful offload writes its new event to the thread's
    // "_summarization_event" channel and then persists tokens_after. A throw from either step is
    // caught as an error instead of a result.
    auto run = [agent, request, thread, assistant]() -> Done {
        Done d;
        try {
            d.outcome = perform_offload(request);
            if (auto* r = std::get_if<OffloadResult>(&*d.outcome)) {
                StateUpdate update;
                update.channels = Value{{"_summarization_event", r->new_event}};
                agent->update_state(thread, update);
                d.stored = true;
                persist_context_tokens(*agent, build_stream_config(thread, assistant), r->tokens_after);
            }
        } catch (const OffloadModelError& e) {
            d.model_error = e.what();
        } catch (const std::exception& e) {
            d.error = e.what();
        }
        return d;
    };
    auto job = termui::to_thread(run);
    Done done = co_await job;

    if (done.model_error) {
        mount_message(std::make_unique<ErrorMessage>(*done.model_error));
    } else if (done.error) {
        log().error(fmt::format("Offload failed: {}", *done.error));
        mount_message(std::make_unique<ErrorMessage>("Offload failed: " + *done.error));
    } else if (auto* miss = std::get_if<OffloadThresholdNotMet>(&*done.outcome)) {
        std::string conv = format_token_count(miss->conversation_tokens);
        // When the total exceeds the model's limit, the message blames system overhead. Otherwise
        // it reports the conversation as within the retention budget.
        if (miss->total_context_tokens > 0 && miss->context_limit &&
            miss->total_context_tokens > *miss->context_limit) {
            note(fmt::format("Offload threshold not met \u2014 conversation is only ~{} tokens.\n\nThe remaining "
                             "context ({} tokens) is system overhead that can't be offloaded.\n\nUse /tokens for a "
                             "full breakdown.",
                             conv, format_token_count(miss->total_context_tokens)));
        } else {
            note(fmt::format("Offload threshold not met \u2014 conversation (~{} tokens) is within the retention "
                             "budget ({}).\n\nUse /tokens for a full breakdown.",
                             conv, miss->budget_str));
        }
    } else if (auto* r = std::get_if<OffloadResult>(&*done.outcome)) {
        // An offload warning is shown as an error before the success note.
        if (r->offload_warning) mount_message(std::make_unique<ErrorMessage>(*r->offload_warning));
        note(fmt::format("Offloaded {} older messages, freeing up context window space.\nContext: {} \u2192 {} tokens "
                         "({}% decrease), {} messages kept.",
                         r->messages_offloaded, format_token_count(r->tokens_before),
                         format_token_count(r->tokens_after), r->pct_decrease, r->messages_kept));
        // The exact post-offload count replaces the old value, and the approximate flag is
        // cleared.
        context_tokens_ = r->tokens_after;
        tokens_approximate_ = false;
        if (status_bar_) status_bar_->set_tokens(context_tokens_, false);
    }

    // The flag is cleared before the spinner is hidden; a failure to hide is only logged. Outside
    // startup, deferred actions run first and then the next queued message is taken.
    agent_running_ = false;
    try {
        auto hide = set_spinner(std::nullopt);
        co_await hide;
    } catch (const std::exception& e) {
        log().warning(fmt::format("Could not hide the spinner: {}", e.what()));
    }
    if (!starting()) {
        auto deferred = run_deferred_actions();
        co_await deferred;
        process_next_from_queue();
    }
}

// ---- "!" commands -----------------------------------------------------------

termui::Task<void> ZorvaneApp::handle_shell_command(std::string command) {
    // The echo carries the "!" back. The flag is set and the cursor disabled before the worker
    // starts, and the handle is kept so interrupt_shell_command can cancel it.
    mount_message(std::make_unique<UserMessage>("!" + command));
    shell_running_ = true;
    if (chat_input_) chat_input_->set_cursor_active(false);
    shell_worker_ = run_worker(run_shell_task(command), "shell-command");
    // Returns at once; run_shell_task does the work and the cleanup.
    co_return;
}

termui::Task<void> ZorvaneApp::run_shell_task(std::string command) {
    // The stop source is shared: kill_shell_process requests a stop through shell_stop_, and the
    // runner watches the token in so.stop.
    auto stop = std::make_shared<std::stop_source>();
    shell_stop_ = stop;
    termui::OnceFuture<std::shared_ptr<ShellOutcome>> finished;
    ShellCommandOptions so;
    // The whole line goes to one shell as its -c argument, so pipes and globs work as typed.
    so.argv = {user_shell(), "-c", command};
    so.cwd = cwd_;
    so.timeout_seconds = options_.shell_timeout_seconds;
    so.stop = stop->get_token();
    // The job runs on the loop's executor. so is captured by copy and made mutable so the sinks
    // can be attached there.
    loop().executor().submit([finished, so, sessions = shell_sessions_]() mutable {
        // The outcome is owned by the job and handed over only through finished, so the sinks
        // never write into freed memory.
        auto o = std::make_shared<ShellOutcome>();
        so.on_out = CappedSink{&o->out, &o->out_dropped};
        so.on_err = CappedSink{&o->err, &o->err_dropped};
        try {
            // Nothing starts in a directory that is gone (the shell would
            // otherwise fail with a message of its own, or not at all).
            if (!so.cwd.empty() && !fs::is_directory(so.cwd))
                throw std::system_error(ENOENT, std::generic_category(), so.cwd);
            o->result = sessions->run(so);
        } catch (const std::system_error& e) {
            o->start_error = e.what();
        } catch (const std::exception& e) {
            o->start_error = e.what();
        }
        // Reached on every path, so the await on finished always completes.
        finished.resolve(o);
    });

    bool cancelled = false;
    std::shared_ptr<ShellOutcome> outcome;
    try {
        // The await throws Cancelled when the worker is cancelled by Esc, Ctrl+C or the chat's
        // end.
        outcome = co_await finished;
    } catch (const termui::Cancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        // Esc, Ctrl+C or the chat's end: the whole session gets SIGTERM and,
        // after the grace, SIGKILL; the worker waits until it is gone, and
        // says so when that is not at once.
        kill_shell_process();
        // The chat's end says its own word about every session it ends.
        if (!exited_)
            announce_stop_wait([finished] { return finished.done(); },
                               fmt::format("Waiting for the \"!\" command to end: SIGTERM sent, SIGKILL in {}s",
                                           format_seconds(shell_sessions_->stop_grace())));
        // Cleanup waits until the job has resolved finished, so the process is gone and the job
        // has stopped writing before shell state is reset.
        auto gone = termui::shielded(finished);
        co_await gone;
        cleanup_shell_task(true);
        // Rethrown so the worker ends as cancelled instead of finishing normally.
        throw termui::Cancelled{};
    }

    if (outcome->start_error) {
        mount_message(std::make_unique<ErrorMessage>("Failed to run command: " + *outcome->start_error));
    } else if (outcome->result.timed_out) {
        mount_message(std::make_unique<ErrorMessage>(
            fmt::format("Command timed out ({}s limit)", static_cast<int64_t>(options_.shell_timeout_seconds))));
    } else {
        // Invalid UTF-8 is replaced before trimming, so the markdown view gets valid text.
        std::string output = trimmed(utf8_replace_invalid(outcome->out));
        std::string err = trimmed(utf8_replace_invalid(outcome->err));
        if (!err.empty()) output += "\n[stderr]\n" + err;
        // The note lists only the streams that lost bytes, e.g. "N bytes of standard output and M
        // bytes of standard error".
        if (outcome->out_dropped || outcome->err_dropped) {
            std::string left;
            if (outcome->out_dropped) left = fmt::format("{} bytes of standard output", outcome->out_dropped);
            if (outcome->err_dropped)
                left += (left.empty() ? "" : " and ") +
                        fmt::format("{} bytes of standard error", outcome->err_dropped);
            output += fmt::format("\n[output truncated: {} left out (1 MiB kept per stream)]", left);
        }
        if (!output.empty()) {
            // Output holding fence lines of its own must not close the block.
            const std::string fence = termui::markdown_fence_for(output);
            std::string block = fence + "\n" + output + "\n" + fence;
            auto* shown = static_cast<AssistantMessage*>(mount_message(std::make_unique<AssistantMessage>(block)));
            if (shown) shown->set_content(block);
        }
        else
            mount_message(std::make_unique<AppMessage>("Command completed (no output)"));
        // A non-zero status adds an error line after any output, so output and failure both show.
        if (outcome->result.exit_status != 0)
            mount_message(
                std::make_unique<ErrorMessage>(fmt::format("Exit code: {}", outcome->result.exit_status)));
        // Only this branch re-anchors; the start-error and timeout branches do not.
        reanchor();
    }
    // Normal completion: cleanup without the "interrupted" note.
    cleanup_shell_task(false);
}

void ZorvaneApp::announce_stop_wait(std::function<bool()> done, std::string text) {
    // Said only when the wait is not over at once.
    set_timer(0.3, [this, done = std::move(done), text = std::move(text)] {
        if (!done()) notify_plain(text, termui::Severity::Information, 6);
    });
}

void ZorvaneApp::end_shell_sessions() {
    // SIGTERM now to everything "!" commands started; a running command's
    // worker waits out the short grace, the rest is waited for once the
    // terminal is back (finish_shell_sessions).
    shell_sessions_->set_stop_grace(options_.shell_quit_grace_seconds);
    // With no running command and no live session, nothing is sent and no notice is shown.
    if (!shell_running_ && shell_sessions_->live_count() == 0) return;
    shell_sessions_->terminate_all();
    mount_message(std::make_unique<AppMessage>(
        fmt::format("Ending the processes of \"!\" commands: SIGTERM sent, SIGKILL in {}s if they do not end.",
                    format_seconds(options_.shell_quit_grace_seconds))));
}

void ZorvaneApp::finish_shell_sessions() {
    try {
        // The grace is converted to milliseconds, e.g. 2.5 s becomes 2500 ms. The first wait lasts
        // at most 200 ms.
        const auto grace = std::chrono::milliseconds(static_cast<int64_t>(options_.shell_quit_grace_seconds * 1000));
        const auto glance = std::min(grace, std::chrono::milliseconds(200));
        // Only when the short wait does not finish is the stderr line printed and the rest waited,
        // e.g. 200 ms then 2300 ms. kill_all runs in every case afterwards.
        if (!shell_sessions_->wait_all(glance)) {
            std::fprintf(stderr, "Waiting for the processes of \"!\" commands to end (SIGKILL in %ss)...\n",
                         format_seconds(options_.shell_quit_grace_seconds).c_str());
            shell_sessions_->wait_all(grace - glance);
        }
        shell_sessions_->kill_all();
    } catch (const std::exception& e) {
        log().error(fmt::format("Ending the sessions of \"!\" commands failed: {}", e.what()));
    }
}

void ZorvaneApp::kill_shell_process() {
    // The runner's thread sends SIGTERM to every process of the command's
    // session, waits the grace period and then sends SIGKILL; the worker
    // waits for that to finish.
    if (shell_stop_) shell_stop_->request_stop();
}

void ZorvaneApp::interrupt_shell_command() {
    // Cancelling the worker makes run_shell_task's await throw Cancelled, which starts the stop
    // and cleanup path.
    if (shell_running_ && shell_worker_) cancel_worker(shell_worker_);
}

void ZorvaneApp::cleanup_shell_task(bool interrupted) {
    // The note is added before the state is reset, so it appears right after the command's output
    // area.
    if (interrupted) mount_message(std::make_unique<AppMessage>("Command interrupted"));
    // Releasing the stop source makes a later kill_shell_process do nothing until the next
    // command.
    shell_stop_.reset();
    shell_running_ = false;
    shell_worker_ = termui::Worker();
    if (chat_input_) chat_input_->set_cursor_active(true);
    // run_after_busy runs last, once the flag and worker are cleared, so work waiting on the shell
    // sees it idle.
    run_after_busy("shell-cleanup");
}

}  // namespace vxdiag::agent
