#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

class QApplication;

namespace ParlandioTest {

// A private X server on a display number it picks itself; stopped when destroyed.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; } // ":N"

    // Points this process and its children at the server (DISPLAY, the xcb platform) and makes
    // the process's QApplication there.
    std::unique_ptr<QApplication> startApplication() const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Makes the process's QApplication on Qt's offscreen platform, where no X server is needed (windows
// are only drawn into memory).
std::unique_ptr<QApplication> startOffscreenApplication();

} // namespace ParlandioTest
