/*
 * Holds a subscription to sway's workspace events and calls back when one of them reports a
 * reload. The constructor connects and sends the request, and stores the descriptor and sets up
 * the notifier only once both have worked; until then fd_ stays at -1. From then on readEvents
 * collects bytes in received_ and cuts complete messages from its front, since one read may bring
 * part of a message or several at once.
 */
#include "Platform/Desktop/Wayland/SwayReloadWatch.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Platform::Desktop {

namespace {
constexpr std::uint32_t kSubscribe = 2;
// The top bit of a message's type tells events from replies to requests.
constexpr std::uint32_t kEventBit = 0x80000000u;
constexpr std::uint32_t kWorkspaceEvent = kEventBit | 0;
// 64 MiB, the largest body accepted.
constexpr std::uint32_t kMessageLimit = 64u << 20;
} // namespace

SwayReloadWatch::SwayReloadWatch(const std::string& socketPath, std::function<void()> reloaded)
    : reloaded_(std::move(reloaded)) {
    sockaddr_un address{};
    // The terminating NUL must fit into sun_path as well, so a path exactly as long as the array
    // is already too long.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // sway answers on a local socket at once; the subscription is sent while blocking, then the
    // socket turns non-blocking for the event loop.
    timeval timeout{1, 0};
    // Bounds the blocking connect and send to one second each, as the constructor runs them in its
    // caller's thread.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return;
    }
    const std::string payload = R"(["workspace"])";
    std::string message(kSwayIpcMagic, sizeof kSwayIpcMagic);
    // The length and the type follow the magic in the machine's own byte order. The payload here
    // is 13 bytes long.
    const std::uint32_t header[2] = {std::uint32_t(payload.size()), kSubscribe};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message += payload;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // program.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
        close(fd);
        return;
    }
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

SwayReloadWatch::~SwayReloadWatch() {
    // The notifier goes before the descriptor is closed, so that Qt does not watch a number that
    // is closed or already given to another file.
    notifier_.reset();
    if (fd_ >= 0) close(fd_);
}

void SwayReloadWatch::readEvents() {
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero means the other end closed. EAGAIN and EINTR are no failures: nothing is appended and
    // the next activation tries again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // sway is gone.
        notifier_->setEnabled(false);
        return;
    }
    if (n > 0) received_.append(buffer, std::size_t(n));
    bool reloaded = false;
    while (received_.size() >= kSwayIpcHeader) {
        // Without the magic at the front the message boundaries are lost, so watching ends here.
        if (std::memcmp(received_.data(), kSwayIpcMagic, sizeof kSwayIpcMagic) != 0) {
            notifier_->setEnabled(false);
            return;
        }
        std::uint32_t header[2];
        std::memcpy(header, received_.data() + sizeof kSwayIpcMagic, sizeof header);
        // Checked before waiting for the body, or a wrong length would let received_ grow while
        // the rest never came.
        if (header[0] > kMessageLimit) {
            notifier_->setEnabled(false);
            return;
        }
        // The rest of the body is still to come; the part received so far stays for the next call.
        if (received_.size() < kSwayIpcHeader + header[0]) break;
        const std::string body = received_.substr(kSwayIpcHeader, header[0]);
        received_.erase(0, kSwayIpcHeader + header[0]);
        // This also passes over the reply to the subscription itself.
        if (header[1] != kWorkspaceEvent) continue;
        const auto event = QJsonDocument::fromJson(QByteArray::fromStdString(body));
        if (event.isObject() && event.object().value("change").toString() == QLatin1String("reload"))
            reloaded = true;
    }
    // Called once after the loop, however many reloads the received bytes told of.
    if (reloaded && reloaded_) reloaded_();
}

} // namespace Platform::Desktop
