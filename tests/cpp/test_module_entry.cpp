/*
 * Tests the Python version helpers. interpreterVersionMatches must accept runtime strings whose
 * major.minor equals the compiled one, and versionMismatchMessage must give a fixed sentence.
 */
#include <gtest/gtest.h>

#include "python/VersionCheck.h"

TEST(ModuleEntry, InterpreterVersionRule) {
    struct Case {
        const char* runtime;
        bool ok;
    };
    const Case cases[] = {
        {"3.11.7 (main, Dec  1 2025, 10:00:00) [GCC 12.2.0]", true},
        {"3.11", true},
        {"3.11+", true},
        {"3.110", false},
        {"3.12.1", false},
        {"3.1", false},
        {"2.11.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velor::interpreterVersionMatches("3.11", c.runtime), c.ok) << c.runtime;
    }
}

TEST(ModuleEntry, MismatchMessage) {
    EXPECT_EQ(Velor::versionMismatchMessage("3.14", "3.13.1 (x)"),
              "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
              "version is incompatible: 3.13.1 (x).");
}
