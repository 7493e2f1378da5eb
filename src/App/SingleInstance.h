#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Parlandio {

// One running application per user and display: the first start holds a lock and listens on a
// local socket; a later start finds the lock taken, hands its request to the first one and ends.
// Two applications side by side would show two tray icons and fight over the same hot keys.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // What a later start asks of the running application.
    static constexpr const char* openSettings = "settings";
    static constexpr const char* openSetup = "setup";
    static constexpr const char* toggleDictation = "toggle";
    static constexpr const char* correctDictation = "correct";

    // `folder` holds the lock and the socket; `display` tells the sessions of one user apart.
    SingleInstance(const QString& folder, const QString& display, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The folder for the current user: $XDG_RUNTIME_DIR, else a private folder under /tmp.
    static QString defaultFolder();

    // Takes the lock; false when another application holds it.
    bool becomePrimary();
    // Sends the request to the running application; false when none answered in time.
    bool sendToPrimary(const QString& request, int timeoutMs = 3000);
    // Stops listening and gives up the lock: the socket and the lock file are gone. Also done
    // when the object goes.
    void release();
    // Requests that later starts send, as they arrive (primary only).
    void setRequestHandler(std::function<void(const QString&)> handler) { handler_ = std::move(handler); }

private:
    QString lockPath_;
    QString socketPath_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QString&)> handler_;
};

} // namespace Parlandio
