#pragma once
// Opens a local page in headless Chromium with every network address
// unreachable and returns the DOM after its scripts ran. Bounded: a browser
// that hangs fails the caller's test instead of stalling the suite.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/tool/shell_quote.hpp"

namespace vxdiag::testing_util {

struct DomDump {
    std::string dom;
    bool timed_out = false;  // the browser did not finish within 120 s
};

inline bool chromium_installed() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The browser is part of the test set-up (scripts/install-deps): a test that
// needs it fails without it, naming the cure, instead of passing or skipping.
inline bool require_chromium() {
    if (chromium_installed()) return true;
    ADD_FAILURE() << "chromium is absent: run scripts/install-deps to install Chromium";
    return false;
}

// `page` is a local file; `profile_dir` a fresh directory the browser may write.
inline DomDump dump_dom(const std::string& page, const std::string& profile_dir) {
    std::string cmd = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                      "--no-first-run --disable-background-networking --disable-component-update "
                      "--disable-sync --disable-quic "
                      "--proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' "
                      "--user-data-dir=" + shell_quote(profile_dir) +
                      " --virtual-time-budget=2000 --dump-dom " + shell_quote("file://" + page) + " 2>/dev/null";
    DomDump out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.dom.append(buf, n);
    int status = pclose(p);
    out.timed_out = WIFEXITED(status) && WEXITSTATUS(status) == 124;
    return out;
}

// Where the browser that scripts/install-deps installs lives.
inline const char* const CHROMIUM = "/usr/bin/chromium";

struct Screenshot {
    bool made = false;
    bool timed_out = false;  // the browser did not finish within 120 s
};

// A PNG of `page` (a local file) as a `width` x `height` window shows it,
// colours as written (sRGB), written to `png`. `profile_dir` is a fresh
// directory the browser may write; every network address is unreachable.
inline Screenshot screenshot(const std::string& page, const std::string& profile_dir, const std::string& png,
                             int width, int height) {
    std::string cmd = "timeout -k 5 120 " + std::string(CHROMIUM) +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--disable-dev-shm-usage --proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' "
                      "--force-color-profile=srgb --hide-scrollbars --user-data-dir=" + shell_quote(profile_dir) +
                      " --window-size=" + std::to_string(width) + "," + std::to_string(height) +
                      " --screenshot=" + shell_quote(png) + " " + shell_quote("file://" + page) + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    Screenshot out;
    out.timed_out = WIFEXITED(status) && WEXITSTATUS(status) == 124;
    out.made = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

}  // namespace vxdiag::testing_util
