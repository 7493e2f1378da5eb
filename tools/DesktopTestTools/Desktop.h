#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

#include "TestSupport/SkipOrFail.h"

namespace ParlandioTest {

// The programs among `programs` that are not on PATH.
QStringList missingPrograms(const QStringList& programs);

// Openbox on the display with its default configuration, which binds Alt+Space to the window menu
// as many desktops do. Stopped when destroyed.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool running() const { return running_; }

private:
    QProcess process_;
    bool running_ = false;
};

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
bool requestWindowClose(const std::string& display, std::uint32_t window);

// Sets a string property of the root window, or with an empty value deletes it; answers whether
// the server took it.
bool setRootWindowProperty(const std::string& display, const std::string& name, const std::string& value);

} // namespace ParlandioTest
