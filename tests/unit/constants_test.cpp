/*
 * Checks the process-wide constant table CONST() and the helpers that place files in the vxdiag
 * work directory. Constants are write-once and need all-uppercase names. Paths under ~/.vxdiag
 * follow the VXDIAG_HOME_ENV variable when it is set.
 */
#include "common/config/constants.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace constants_test {

using namespace vxdiag;

// A constant that already exists cannot be set again, and a name with lowercase letters is refused
// with ConstCaseError.
TEST(Constants, WriteOnce) {
    EXPECT_EQ(CONST().text("VXSTACK2_DEFAULT_INSTALL_PATH"), "/tmp/vxstack");
    try {
        CONST().set("VXSTACK2_DEFAULT_INSTALL_PATH", "/x");
        FAIL();
    } catch (const ConstError& e) {
        EXPECT_STREQ(e.what(), "can't change const VXSTACK2_DEFAULT_INSTALL_PATH");
    }
    try {
        CONST().set("Lower_Name", 1);
        FAIL();
    } catch (const ConstCaseError& e) {
        EXPECT_STREQ(e.what(), "const name \"Lower_Name\" is not all uppercase");
    }
    // A name of digits only is refused too, although it has no lowercase letter.
    EXPECT_THROW(CONST().set("123", 1), ConstCaseError);
    // The table lives as long as the process: a name of its own each run.
    static int run = 0;
    const std::string fresh = "TEST_ONLY_NEW_" + std::to_string(++run);
    CONST().set(fresh, 1);
    EXPECT_THROW(CONST().set(fresh, 2), ConstError);
    EXPECT_EQ(CONST().text("TELEMETRY_URL"), "");  // no maker address built in
}

TEST(Constants, WorkDirectory) {
    const char* old = std::getenv(VXDIAG_HOME_ENV);
    std::string saved = old ? old : "";
    ::setenv(VXDIAG_HOME_ENV, "/data/diag", 1);
    // With the variable set, the ~/.vxdiag prefix, with or without a trailing slash, is replaced
    // by its value.
    EXPECT_EQ(expand_vxdiag_path("~/.vxdiag/agent/skills"), "/data/diag/agent/skills");
    EXPECT_EQ(expand_vxdiag_path("~/.vxdiag"), "/data/diag");
    EXPECT_EQ(expand_vxdiag_path("~/.vxdiag/"), "/data/diag");
    EXPECT_EQ(expand_vxdiag_path(""), "");
    EXPECT_EQ(expand_vxdiag_path("/abs/x"), "/abs/x");
    // ~/.vxdiagx is not the ~/.vxdiag prefix, so only ~ is expanded, to HOME.
    EXPECT_EQ(expand_vxdiag_path("~/.vxdiagx"), std::string(std::getenv("HOME")) + "/.vxdiagx");
    EXPECT_EQ(vxdiag_path({"log", "vxdiag.log"}), "/data/diag/log/vxdiag.log");
    ::setenv(VXDIAG_HOME_ENV, "", 1);
    // An empty value means the current directory.
    EXPECT_EQ(get_vxdiag_workspace(), std::filesystem::current_path().string());
    ::unsetenv(VXDIAG_HOME_ENV);
    EXPECT_EQ(get_vxdiag_workspace(), std::string(std::getenv("HOME")) + "/.vxdiag");
    // The variable is restored only if it was set at the start; otherwise the unsetenv above
    // leaves it unset.
    if (old) ::setenv(VXDIAG_HOME_ENV, saved.c_str(), 1);
}

}  // namespace constants_test
