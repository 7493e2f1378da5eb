#pragma once

#include <QObject>

#include <functional>

namespace Parlandio {

// Tells of changes to what the accessibility permission rests on, as the session bus announces
// them: the desktop's accessibility switch (the launcher's IsEnabled property) and the launcher
// of the accessibility bus coming or going. Nothing is asked while nothing changes.
class AccessibilityWatch : public QObject {
    Q_OBJECT
public:
    explicit AccessibilityWatch(QObject* parent = nullptr);

    // Calls `changed` on this object's thread at every such change. Answers whether changes are
    // reported: not without a session bus, and then the caller asks on its own.
    bool start(std::function<void()> changed);

private slots:
    void propertiesChanged();

private:
    std::function<void()> changed_;
    bool started_ = false;
};

} // namespace Parlandio
