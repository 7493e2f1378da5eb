#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Platform::Desktop {

namespace {

constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kGetConfig = 9;
constexpr std::uint32_t kReplyLimit = 64u << 20;

std::string findSocket() {
    if (const char* sock = std::getenv("SWAYSOCK"); sock && *sock) return sock;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sway-ipc.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".sock")
            return entry.path().string();
    }
    return {};
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, events, 0};
    return left > 0 && poll(&p, 1, int(left)) > 0;
}

std::optional<WlrSwayIpc::Window> findFocused(const QJsonObject& node) {
    if (node.value("focused").toBool()) {
        WlrSwayIpc::Window window;
        window.id = std::uint64_t(node.value("id").toDouble());
        const QJsonValue appId = node.value("app_id");
        if (appId.isString()) {
            window.appId = appId.toString().toStdString();
        } else {
            window.appId = node.value("window_properties").toObject().value("class").toString().toStdString();
        }
        return window;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        for (const QJsonValue& child : node.value(children).toArray())
            if (auto found = findFocused(child.toObject())) return found;
    }
    return std::nullopt;
}

} // namespace

WlrSwayIpc::WlrSwayIpc(std::string socketPath)
    : socketPath_(socketPath.empty() ? findSocket() : std::move(socketPath)) {}

std::optional<std::string> WlrSwayIpc::ask(std::uint32_t type, const std::string& payload) const {
    if (socketPath_.empty()) return std::nullopt;
    sockaddr_un address{};
    if (socketPath_.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<std::string> reply;
    do {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            !(errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)))
            break;
        std::string message(kSwayIpcMagic, sizeof kSwayIpcMagic);
        const std::uint32_t header[2] = {std::uint32_t(payload.size()), type};
        message.append(reinterpret_cast<const char*>(header), sizeof header);
        message += payload;
        std::size_t sent = 0;
        while (sent < message.size()) {
            ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += std::size_t(n);
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLOUT, deadline))) {
                break;
            }
        }
        if (sent < message.size()) break;
        std::string received;
        std::size_t wanted = kSwayIpcHeader;
        bool headerRead = false;
        while (received.size() < wanted) {
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, std::size_t(n));
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLIN, deadline))) {
                break;
            }
            if (!headerRead && received.size() >= kSwayIpcHeader) {
                if (std::memcmp(received.data(), kSwayIpcMagic, sizeof kSwayIpcMagic) != 0) break;
                std::uint32_t length = 0;
                std::memcpy(&length, received.data() + sizeof kSwayIpcMagic, sizeof length);
                if (length > kReplyLimit) break;
                wanted = kSwayIpcHeader + length;
                headerRead = true;
            }
        }
        if (headerRead && received.size() >= wanted)
            reply = received.substr(kSwayIpcHeader, wanted - kSwayIpcHeader);
    } while (false);
    close(fd);
    return reply;
}

std::optional<WlrSwayIpc::Window> WlrSwayIpc::focusedIn(const std::string& treeJson) {
    const QJsonDocument tree = QJsonDocument::fromJson(QByteArray::fromStdString(treeJson));
    if (!tree.isObject()) return std::nullopt;
    return findFocused(tree.object());
}

std::optional<WlrSwayIpc::Window> WlrSwayIpc::focusedWindow() const {
    auto reply = ask(kGetTree, {});
    if (!reply) return std::nullopt;
    return focusedIn(*reply);
}

std::optional<std::string> WlrSwayIpc::config() const {
    auto reply = ask(kGetConfig, {});
    if (!reply) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(*reply));
    if (!document.isObject()) return std::nullopt;
    return document.object().value("config").toString().toStdString();
}

} // namespace Platform::Desktop
