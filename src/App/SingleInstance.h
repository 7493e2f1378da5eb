#pragma once

#include "App/InstanceChannel.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Parlandio {

// One running application per user and display: the first start holds a lock and listens on a
// local socket; a later start finds the lock taken, hands its request to the first one and ends
// (see InstanceChannel). Two applications side by side would show two tray icons and fight over
// the same hot keys.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(InstanceChannel::Paths paths, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens; false when another application holds the lock.
    bool becomePrimary();
    // Stops listening and gives up the lock: the socket is gone. Also done when the object goes.
    void release();
    // Requests that later starts send, as they arrive (primary only).
    void setRequestHandler(std::function<void(const QString&)> handler) { handler_ = std::move(handler); }

private:
    InstanceChannel::Paths paths_;
    InstanceChannel::Lock lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QString&)> handler_;
};

} // namespace Parlandio
