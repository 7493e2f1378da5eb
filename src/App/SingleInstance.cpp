#include "App/SingleInstance.h"

#include <QLocalSocket>

#include <string>

namespace Parlandio {

SingleInstance::SingleInstance(InstanceChannel::Paths paths, QObject* parent)
    : QObject(parent), paths_(std::move(paths)) {}

SingleInstance::~SingleInstance() {
    release();
}

void SingleInstance::release() {
    // Closing the server removes its socket file.
    if (server_) server_->close();
    server_.reset();
    lock_.release();
}

bool SingleInstance::becomePrimary() {
    if (!lock_.take(paths_.lock)) return false;
    const QString socketPath = QString::fromStdString(paths_.socket);
    // The socket of a crashed predecessor is in the way; we hold the lock, so it is nobody's.
    QLocalServer::removeServer(socketPath);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) return true; // still the only one; later starts just end
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto received = std::make_shared<std::string>();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
                const QByteArray bytes = socket->readAll();
                received->append(bytes.constData(), std::size_t(bytes.size()));
                for (const std::string& request : InstanceChannel::takeRequests(*received))
                    if (handler_) handler_(QString::fromStdString(request));
            });
        }
    });
    return true;
}

} // namespace Parlandio
