#pragma once

// What a test does when its environment is missing (a program, a server, a bus, a locale, a mount):
// it skips, and under CI (CI=true) it fails, since a skipped test there would hide a machine that no
// longer checks anything. Header-only, so that every test can use it; the test's source includes
// Google Test itself.

#include <cstdlib>
#include <cstring>

namespace ParlandioTest {

inline bool isCI() {
    const char* ci = std::getenv("CI");
    return ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

} // namespace ParlandioTest

// Skips the test with the reason, or fails it under CI.
#define PARLANDIO_SKIP_OR_FAIL(reason)                                                                       \
    do {                                                                                                     \
        if (::ParlandioTest::isCI()) {                                                                       \
            GTEST_FAIL() << (reason) << " (required under CI)";                                              \
        } else {                                                                                             \
            GTEST_SKIP() << (reason);                                                                        \
        }                                                                                                    \
    } while (false)
