// Opening links under the pointer: the URL check before anything opens, the
// notice for a blocked link, and the browser started without a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_log_capture.hpp"
#include "common/termui/screens.hpp"
#include "env_guard.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/links.hpp"
#include "termui/pilot.hpp"

namespace agent_links_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
namespace fs = std::filesystem;

// Headless fixture for link clicks: an 80 by 10 pilot driving a themed app that holds one Static
// widget, a saved BROWSER variable, and a private temporary directory for the recording browser's
// script and its output.
struct LinkApp {
    Pilot pilot{80, 10};
    ThemedApp app{pilot.options()};
    termui::Static* widget;
    // EnvGuard restores BROWSER when the fixture is destroyed, so each test can point it anywhere
    // with EnvGuard::set.
    EnvGuard env{{"BROWSER"}};
    std::string dir;
    LinkApp() {
        widget = app.mount(std::make_unique<termui::Static>("text"));
        pilot.attach(app);
        char tmpl[] = "/tmp/vx_links_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. Its
        // result is copied into dir before the array goes out of scope.
        dir = mkdtemp(tmpl);
    }
    ~LinkApp() {
        std::error_code ec;
        // The error_code overload keeps the cleanup from throwing inside the destructor.
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> toasts() {
        // Settling first lets pending work run, so toasts posted by a click are mounted before the
        // widget walk collects them.
        pilot.settle();
        std::vector<std::string> out;
        for (auto* w : app.walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w)) out.push_back(t->text());
        return out;
    }
    // A browser that writes its arguments, one per line, into `out`.
    std::string recorder() {
        const std::string script = dir + "/browser";
        // The script writes the argument count and then each argument on its own line to args.tmp,
        // and only then renames it to args. A reader polling for args therefore never sees a
        // half-written file. One URL gives "1\n<url>\n".
        std::ofstream(script) << "#!/bin/sh\n"
                                 "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                              << dir << "/args.tmp'\nmv '" << dir << "/args.tmp' '" << dir << "/args'\n";
        ::chmod(script.c_str(), 0700);
        return script;
    }
    std::optional<std::string> recorded(double wait_seconds) {
        // Polls every 10 ms until args appears or the deadline passes. A nullopt result means no
        // browser finished within wait_seconds, which the blocked-URL cases read as nothing
        // opened.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(dir + "/args")) {
                std::stringstream ss;
                ss << std::ifstream(dir + "/args").rdbuf();
                return ss.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Sends a left-button click carrying the link through open_style_link and returns whether a
    // browser was launched.
    bool click(const std::string& link) {
        termui::Click c;
        c.button = 1;
        c.link = link;
        bool opened = open_style_link(c, *widget);
        EXPECT_EQ(c.stopped(), opened) << "the click is stopped only after a launch";
        return opened;
    }
};

TEST(OpenStyleLink, SuspiciousUrlsAreBlockedWithANotice) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://\xd0\xb0pple.com/login", "https://\xd0\xb0pple.com/login"},    // Cyrillic a
        {"https://exa\xe2\x80\x8bmple.com/", "https://example.com/"},            // zero-width space
    };
    // Each URL gets its own fixture and log capture, so toasts and logs from one case cannot carry
    // over to the next.
    for (const auto& c : cases) {
        LinkApp a;
        // A working recorder is installed, so a launch that slipped past the check would leave an
        // args file.
        EnvGuard::set("BROWSER", a.recorder());
        AgentLogCapture logs;
        EXPECT_FALSE(a.click(c.url));
        auto toasts = a.toasts();
        ASSERT_EQ(toasts.size(), 1u) << c.url;
        // In the second case shown differs from url, so the notice is expected to print the URL in
        // that altered form rather than as the raw bytes.
        const std::string first_line = std::string("Blocked suspicious URL: ") + c.shown + "\n";
        EXPECT_TRUE(toasts[0].starts_with(first_line)) << toasts[0];
        EXPECT_GT(toasts[0].size(), first_line.size()) << "the check's first warning on the second line";
        EXPECT_TRUE(logs.contains("Blocked suspicious URL: ")) << logs.text();
        EXPECT_FALSE(a.recorded(0.2)) << "nothing was opened";
    }
}

TEST(OpenStyleLink, PlainTextAndAFailingBrowserChangeNothing) {
    LinkApp a;
    EnvGuard::set("BROWSER", a.recorder());
    // An empty link stands for no link under the pointer: nothing launches and no notice appears.
    EXPECT_FALSE(a.click("")) << "no link under the pointer";
    EnvGuard::set("BROWSER", "/bin/false");
    // /bin/false exits non-zero. The result is not checked here; only the helper's
    // stopped-versus-opened check applies, and no toast may follow.
    a.click("https://example.com/");
    EnvGuard::set("BROWSER", a.dir + "/no-such-browser");
    EXPECT_FALSE(a.click("https://example.com/"));
    // None of the three clicks may leave a notice behind.
    EXPECT_TRUE(a.toasts().empty());
}

TEST(OpenStyleLink, TheBrowserGetsTheUrlAsOneWord) {
    LinkApp a;
    EnvGuard::set("BROWSER", a.recorder());
    // The URL carries quotes, a semicolon, a $() substitution and a path to a pwned file. Any
    // shell that parsed it would split it or create that file.
    const std::string url = "https://example.com/a?q='x';touch%20" + a.dir + "/pwned\"&b=$(id)";
    EXPECT_TRUE(a.click(url));
    // The browser runs as a separate process, hence the generous bound. The poll returns as soon
    // as args appears.
    auto got = a.recorded(30);
    ASSERT_TRUE(got) << "the browser never ran";
    // A count of 1 followed by the URL verbatim proves the whole URL arrived as exactly one
    // argument.
    EXPECT_EQ(*got, "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(a.dir + "/pwned"));
    EXPECT_TRUE(a.toasts().empty());
}

}  // namespace agent_links_test
