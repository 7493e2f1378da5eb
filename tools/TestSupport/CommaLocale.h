#pragma once

// The C library's number conversions as a German desktop leaves them (the toolkit takes the locale
// from the environment at its start): a decimal comma. Restores the previous setting when it ends.
// Header-only, like SkipOrFail.h.

#include <clocale>
#include <string>

namespace ParlandioTest {

class ScopedCommaLocale {
public:
    ScopedCommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE");
    }
    ~ScopedCommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    // False where no German locale is installed (the test then skips, or fails under CI).
    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

} // namespace ParlandioTest
