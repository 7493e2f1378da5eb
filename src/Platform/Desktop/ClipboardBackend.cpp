#include "Platform/Desktop/ClipboardBackend.h"

#include <QEventLoop>
#include <QTimer>

namespace Platform::Desktop {

void serveEventsWhile(const std::function<bool()>& waiting) {
    QEventLoop loop;
    // Wakes the wait now and then: `waiting` may end by the clock alone.
    QTimer tick;
    tick.start(10);
    while (waiting()) loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace Platform::Desktop
