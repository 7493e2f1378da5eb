#pragma once

#include <functional>

namespace ParlandioTest {

// Serves this process's Qt event loop until the condition holds; false when it still does not
// after the given time.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000);

} // namespace ParlandioTest
