#pragma once
// The first entry of the transcript: the program's text-art banner, the
// tracing project and thread (as links once the project's address is
// known), the MCP tool count and a footer that says whether the assistant is
// ready (with a tip drawn once per banner), still connecting, or failed to
// start. Rebuilt in the active theme's colours on every change and theme
// switch; the tip stays.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/style.hpp"
#include "common/termui/text.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

extern const std::vector<std::string_view> TIPS;

// The referrer parameter of the links into the tracing service.
inline constexpr std::string_view TRACING_UTM_SOURCE = "vxdiag-agent";

// Footers, as styled text (spans that may hold line breaks).
termui::Line build_failure_footer(const std::string& error, const ThemeColors& colors);
termui::Line build_connecting_footer(bool resuming, bool local_server);
// `ready`: the style of the "Ready!" line (the console's primary colour when
// none); `tip`: one of TIPS drawn at random when none.
termui::Line build_welcome_footer(std::optional<termui::Style> ready = std::nullopt,
                                  std::optional<std::string> tip = std::nullopt);

// The tracing project and how its web address is looked up.
struct BannerTracing {
    std::optional<std::string> project_name;
    // Called on a worker thread; may take up to its own limit, the banner
    // waits 2 seconds at most.
    std::function<std::optional<std::string>(const std::string& project_name)> fetch_project_url;

    // From the settings: get_langsmith_project_name and fetch_langsmith_project_url.
    static BannerTracing from_settings();
};

struct WelcomeBannerOptions {
    std::optional<std::string> thread_id;
    int mcp_tool_count = 0;
    bool connecting = false, resuming = false, local_server = false;
    // The settings' tracing project when absent.
    std::optional<BannerTracing> tracing;
};

class WelcomeBanner : public ThemedText {
    TERMUI_WIDGET_TYPE(WelcomeBanner, ThemedText)

public:
    static constexpr double URL_LOOKUP_SECONDS = 2.0;

    using Options = WelcomeBannerOptions;

    explicit WelcomeBanner(Options options = {}, Props props = {});

    void update_thread_id(const std::string& thread_id);
    // Ready: leaves the connecting (or failed) state with the tool count.
    void set_connected(int mcp_tool_count = 0);
    void set_failed(const std::string& error);

    const std::string& tip() const { return tip_; }
    const std::optional<std::string>& project_url() const { return project_url_; }
    bool connecting() const { return connecting_; }
    bool failed() const { return failed_; }

protected:
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;
    void on_mount() override;

private:
    termui::Task<void> lookup_project_url();

    std::optional<std::string> thread_id_;
    int mcp_tool_count_;
    bool connecting_, resuming_, local_server_;
    bool failed_ = false;
    std::string failure_;
    BannerTracing tracing_;
    std::optional<std::string> project_url_;
    std::string tip_;
};

}  // namespace vxdiag::agent
