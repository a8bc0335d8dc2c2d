/*
 * Builds the welcome banner's styled lines and keeps them in step with the session. The
 * constructor settles where tracing comes from and draws the tip once. build assembles the art,
 * then an optional tracing line, thread line and tool count, then exactly one footer. on_mount
 * starts lookup_project_url only when there is both a project name and a fetch function. The
 * look-up runs the fetch on the executor and races it against a timer; a non-empty address
 * triggers rebuild, which turns the project name and thread into links. update_thread_id,
 * set_connected and set_failed each change state and then rebuild.
 */
#include "handler/agent/tui/widgets/welcome_banner.hpp"

#include <random>

#include "common/termui/app.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/app_themes.hpp"

namespace vxdiag::agent {

using termui::Color;
using termui::Line;
using termui::Span;
using termui::Style;

// The pool random_tip draws from. It must stay non-empty, because random_tip builds its
// distribution over the range 0 to size minus one.
const std::vector<std::string_view> TIPS = {
    "Use @ to reference files and / for commands",
    "Try /threads to resume a previous conversation",
    "Use /mcp to see your loaded MCP tools and servers",
    "Use /model to switch LLM models mid-conversation",
    "Use /remember to save learnings from this conversation",
    "Press ctrl+x to compose prompts in your external editor",
    "Press ctrl+u to delete to the start of the line in the chat input",
    "Use /skill:<name> to invoke a skill directly",
    "Use /theme to customize the CLI colors and style",
    "Describe a symptom and let vxdiag agent recommend diagnostics",
    "Run gather_log then ask the agent to analyze the results",
    "Use check_cluster for a quick cluster health inspection",
    "Use rca_run to perform root cause analysis on known failure patterns",
};

namespace {

// Sets only the foreground colour and attribute bits; every other field keeps Style's defaults.
Style styled(Color fg, uint16_t attrs = 0) {
    Style s;
    s.fg = fg;
    s.attrs = attrs;
    return s;
}

Style attrs(uint16_t a) {
    Style s;
    s.attrs = a;
    return s;
}

std::string random_tip() {
    // One generator per thread, seeded once from the random device, so calls on different threads
    // never share generator state.
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, TIPS.size() - 1);
    return std::string(TIPS[pick(gen)]);
}

std::string with_referrer(const std::string& url) {
    // The parameter is joined with "?" when the address has no query yet, otherwise with "&":
    // ".../p" gains "?utm_source=vxdiag-agent", while ".../p?x=1" gains
    // "&utm_source=vxdiag-agent".
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "utm_source=" + std::string(TRACING_UTM_SOURCE);
}

// The console's primary colour name ("blue") as a terminal colour.
constexpr uint8_t kConsoleBlue = 4;
// The console's green as an indexed colour, used for the check mark in ANSI mode.
constexpr uint8_t kConsoleGreen = 2;

}  // namespace

// The label is bold in the theme's error colour and the error text is plain in the same colour,
// with a line break before and after both.
Line build_failure_footer(const std::string& error, const ThemeColors& colors) {
    return Line{{"\n", {}},
                {"Server failed to start: ", styled(hex(colors.error()), termui::kBold)},
                {error, styled(hex(colors.error()))},
                {"\n", {}}};
}

Line build_connecting_footer(bool resuming, bool local_server) {
    // resuming wins over local_server; local_server only chooses between the two connecting texts.
    const char* text = resuming ? "Resuming..." : local_server ? "Connecting to local server..." : "Connecting to server...";
    return Line{{std::string("\n") + text + "\n", attrs(termui::kDim)}};
}

// Each default is filled in on its own. Without a tip, a fresh one is drawn on every call, whereas
// the banner always passes its fixed tip_.
Line build_welcome_footer(std::optional<Style> ready, std::optional<std::string> tip) {
    Style r = ready ? *ready : styled(Color::indexed(kConsoleBlue));
    return Line{{"\nReady! Describe your Vexora issue or ask for diagnostics.\n", r},
                {"Use /threads to resume a previous session. ", attrs(termui::kDim)},
                {"Tip: " + (tip ? *tip : random_tip()), attrs(termui::kDim | termui::kItalic)}};
}

BannerTracing BannerTracing::from_settings() {
    BannerTracing t;
    try {
        t.project_name = get_langsmith_project_name();
    } catch (const std::exception&) {
        // Tracing is optional: no name, no tracing line.
    }
    // The fetch is wrapped, not called, so no look-up happens until on_mount starts the worker.
    t.fetch_project_url = [](const std::string& name) { return fetch_langsmith_project_url(name); };
    return t;
}

WelcomeBanner::WelcomeBanner(Options options, Props props)
    : ThemedText({}, std::move(props)),
      thread_id_(std::move(options.thread_id)),
      mcp_tool_count_(options.mcp_tool_count),
      connecting_(options.connecting),
      resuming_(options.resuming),
      local_server_(options.local_server),
      tracing_(options.tracing ? std::move(*options.tracing) : BannerTracing::from_settings()),
      tip_(random_tip()) {}

std::vector<Line> WelcomeBanner::build(const ThemeColors& c, bool ansi) {
    // In ANSI mode the theme's hex colours give way to attributes and indexed colours.
    const Style primary = ansi ? attrs(termui::kBold) : styled(hex(c.primary()));
    const Style success = ansi ? styled(Color::indexed(kConsoleGreen), termui::kBold) : styled(hex(c.success()));
    const Style dim = attrs(termui::kDim);
    const std::string& check = get_glyphs().checkmark;

    Line out;
    // No editable installation of this program exists: the art has no
    // " (local)" tag and there is no "Installed from:" line.
    out.push_back({get_banner() + "\n", ansi ? attrs(termui::kBold) : styled(hex(c.primary()), termui::kBold)});
    if (tracing_.project_name) {
        out.push_back({check + " ", success});
        out.push_back({"LangSmith tracing: ", {}});
        Style name = primary;
        // The project name becomes a link only after lookup_project_url has stored a non-empty
        // address.
        if (project_url_) name.link = with_referrer(*project_url_);
        out.push_back({"'" + *tracing_.project_name + "'", name});
        out.push_back({"\n", {}});
    }
    if (thread_id_) {
        if (project_url_) {
            std::string base = *project_url_;
            while (!base.empty() && base.back() == '/') base.pop_back();
            Style link = dim;
            link.link = with_referrer(base + "/t/" + *thread_id_);
            out.push_back({"Thread: ", dim});
            out.push_back({*thread_id_, link});
        } else {
            out.push_back({"Thread: " + *thread_id_, dim});
        }
        out.push_back({"\n", {}});
    }
    // Zero or a negative count shows no line at all; a count of exactly 1 uses the singular.
    if (mcp_tool_count_ > 0) {
        out.push_back({check + " ", success});
        out.push_back({"Loaded " + std::to_string(mcp_tool_count_) + (mcp_tool_count_ == 1 ? " MCP tool" : " MCP tools") + "\n", {}});
    }
    // Failure outranks connecting, so the failure footer shows whenever failed_ is set, whatever
    // connecting_ says.
    Line footer = failed_       ? build_failure_footer(failure_, c)
                  : connecting_ ? build_connecting_footer(resuming_, local_server_)
                                : build_welcome_footer(primary, tip_);
    out.insert(out.end(), footer.begin(), footer.end());
    // Every span goes into one Line, returned as a single-element vector; the line breaks live
    // inside the span texts.
    return {out};
}

void WelcomeBanner::on_mount() {
    ThemedText::on_mount();
    if (tracing_.project_name && tracing_.fetch_project_url)
        run_worker(lookup_project_url(), "project-url", /*exclusive=*/true);
}

termui::Task<void> WelcomeBanner::lookup_project_url() {
    termui::OnceFuture<std::optional<std::string>> found;
    // The fetch function and the name are copied into the task, so the worker thread never touches
    // the banner; only found is shared.
    app()->loop().executor().submit([found, fetch = tracing_.fetch_project_url, name = *tracing_.project_name]() mutable {
        std::optional<std::string> url;
        try {
            url = fetch(name);
        } catch (...) {
            // A failed look-up is no address (nothing leaves this thread).
        }
        found.resolve(std::move(url));
    });
    // The banner waits no longer than this; a later answer is dropped.
    termui::TimerId limit = set_timer(URL_LOOKUP_SECONDS, [found]() mutable { found.resolve(std::nullopt); });
    std::optional<std::string> url = co_await found;
    cancel_timer(limit);
    // An empty address counts as none: the banner stays as it is and is not rebuilt.
    if (url && !url->empty()) {
        project_url_ = std::move(url);
        rebuild();
    }
}

void WelcomeBanner::update_thread_id(const std::string& thread_id) {
    thread_id_ = thread_id;
    rebuild();
}

void WelcomeBanner::set_connected(int mcp_tool_count) {
    connecting_ = false;
    // failed_ is cleared as well, so a banner that failed earlier shows the ready footer.
    failed_ = false;
    mcp_tool_count_ = mcp_tool_count;
    rebuild();
}

void WelcomeBanner::set_failed(const std::string& error) {
    connecting_ = false;
    failed_ = true;
    // The message is kept for every later rebuild, including theme switches.
    failure_ = error;
    rebuild();
}

}  // namespace vxdiag::agent
