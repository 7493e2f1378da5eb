/*
 * Talks to sway over its Unix socket in two ways that share one message format: a blocking
 * exchange that polls up to a deadline, and one driven by Qt socket notifiers and a timer. Each
 * question opens its own connection, sends one framed message, gathers the reply until it is
 * whole, and closes the socket again. The JSON body then goes to a static parser that picks out
 * the focused window or the configuration text. A failure at any step reaches the caller as an
 * empty optional, without a reason.
 */
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace Platform::Desktop {

namespace {

constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kGetConfig = 9;
// 64 MiB (67,108,864 bytes): caps how much a length read from a reply header can make us gather in
// memory.
constexpr std::uint32_t kReplyLimit = 64u << 20;

// An environment variable that is set but empty counts as unset. With several matching sockets the
// first in directory order wins, and that order is unspecified. The error code keeps a directory
// that can't be opened from throwing; the result is then empty, which open() turns into -1.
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

// False once less than a whole millisecond is left, and also when poll fails or is interrupted.
// True can also mean a hang-up or an error on the socket, which the caller's next send or recv
// then reports.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, events, 0};
    return left > 0 && poll(&p, 1, int(left)) > 0;
}

// The length counts the payload alone, in the machine's own byte order. A GET_TREE question with
// no payload is 14 bytes: 6 of magic, length 0, type 4.
std::string swayMessage(std::uint32_t type, const std::string& payload) {
    std::string message(kSwayIpcMagic, sizeof kSwayIpcMagic);
    const std::uint32_t header[2] = {std::uint32_t(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    return message + payload;
}

// A reply as it arrives: whole once its header and as many bytes as the header names are in.
struct SwayReply {
    std::string received;
    // Total size including the header; it means the full reply only once headerRead is set.
    std::size_t wanted = kSwayIpcHeader;
    bool headerRead = false;
    bool bad = false; // not sway's, or larger than any reply we take

    // Pieces may be split anywhere, even inside the header. With a body of 16 bytes, a first piece
    // of 10 is only stored; after 20 more the header is read, wanted becomes 14 + 16 = 30, and the
    // reply is whole.
    void add(const char* data, std::size_t size) {
        received.append(data, size);
        if (headerRead || received.size() < kSwayIpcHeader) return;
        std::uint32_t length = 0;
        // Copied rather than read through a pointer, since the length sits at offset 6, which is
        // not aligned for a 32-bit integer.
        std::memcpy(&length, received.data() + sizeof kSwayIpcMagic, sizeof length);
        bad = std::memcmp(received.data(), kSwayIpcMagic, sizeof kSwayIpcMagic) != 0 || length > kReplyLimit;
        wanted = kSwayIpcHeader + length;
        headerRead = true;
    }
    bool whole() const { return headerRead && !bad && received.size() >= wanted; }
    // Call only when whole() is true: substr throws if fewer bytes than the header are in. Bytes
    // past wanted are left out.
    std::string body() const { return received.substr(kSwayIpcHeader, wanted - kSwayIpcHeader); }
};

// One question asked from the event loop: sent once the socket takes it, answered as the reply
// arrives, given up at the bound. Closes its socket and goes once answered.
class SwayIpcQuestion : public QObject {
public:
    using Answered = std::function<void(std::optional<std::string>)>;

    SwayIpcQuestion(int fd, std::string message, Answered answered)
        : fd_(fd), message_(std::move(message)), answered_(std::move(answered)),
          writable_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write)),
          readable_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
        // Reading stays off until the whole question is sent; send() switches the two notifiers
        // over.
        readable_->setEnabled(false);
        QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { send(); });
        QObject::connect(readable_.get(), &QSocketNotifier::activated, this, [this] { receive(); });
        bound_.setSingleShot(true);
        QObject::connect(&bound_, &QTimer::timeout, this, [this] { finish(std::nullopt); });
        // Started once and never restarted, so the bound covers sending and receiving together.
        bound_.start(WlrSwayIpc::bound);
    }
    ~SwayIpcQuestion() override {
        // The notifiers go before the descriptor is closed, so they never watch a number that is
        // closed or already reused.
        writable_.reset();
        readable_.reset();
        close(fd_);
    }

private:
    void send() {
        while (sent_ < message_.size()) {
            const ssize_t n = ::send(fd_, message_.data() + sent_, message_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += std::size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return; // the rest once the socket takes it
            } else {
                finish(std::nullopt);
                return;
            }
        }
        // A socket is writable nearly all the time, so a write notifier left on would wake the
        // event loop over and over.
        writable_->setEnabled(false);
        readable_->setEnabled(true);
    }

    void receive() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reply_.add(buffer, std::size_t(n));
                if (reply_.bad) return finish(std::nullopt);
                if (reply_.whole()) return finish(reply_.body());
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            } else {
                return finish(std::nullopt); // sway closed the connection
            }
        }
    }

    // Every outcome ends here, and only the first counts: the callback is moved out, so a later
    // call returns at once. Deletion is deferred because this runs inside a signal of a notifier
    // or timer that the object owns.
    void finish(std::optional<std::string> reply) {
        if (!answered_) return;
        writable_->setEnabled(false);
        readable_->setEnabled(false);
        bound_.stop();
        auto answered = std::exchange(answered_, {});
        deleteLater();
        answered(std::move(reply));
    }

    int fd_;
    std::string message_;
    std::size_t sent_ = 0;
    SwayReply reply_;
    Answered answered_;
    std::unique_ptr<QSocketNotifier> writable_, readable_;
    QTimer bound_;
};

// Depth first: a node is tested before its children, tiled children before floating ones, and the
// first focused node ends the search. A missing field reads as zero or empty.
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

int WlrSwayIpc::open() const {
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the copy below includes.
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> WlrSwayIpc::ask(std::uint32_t type, const std::string& payload) const {
    const int fd = open();
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string message = swayMessage(type, payload);
    std::size_t sent = 0;
    // Retries only when the socket was full or the call was interrupted, and it becomes ready
    // before the deadline. Anything else leaves the message short, which skips the reading loop
    // and ends in an empty result.
    while (sent < message.size()) {
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLOUT, deadline))) {
            break;
        }
    }
    SwayReply reply;
    while (sent == message.size() && !reply.whole() && !reply.bad) {
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.add(buffer, std::size_t(n));
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLIN, deadline))) {
            break;
        }
    }
    close(fd);
    if (!reply.whole()) return std::nullopt;
    return reply.body();
}

void WlrSwayIpc::askLater(std::uint32_t type, const std::string& payload,
                          std::function<void(std::optional<std::string>)> answered) const {
    const int fd = open();
    if (fd < 0) {
        // Even this failure is answered from the event loop, so the callback never runs inside the
        // caller's own call.
        QTimer::singleShot(0, [answered = std::move(answered)] { answered(std::nullopt); });
        return;
    }
    // No owner is kept: the question deletes itself in finish(), which its timer brings about at
    // the latest.
    new SwayIpcQuestion(fd, swayMessage(type, payload), std::move(answered));
}

std::optional<WlrSwayIpc::Window> WlrSwayIpc::focusedIn(const std::string& treeJson) {
    const QJsonDocument tree = QJsonDocument::fromJson(QByteArray::fromStdString(treeJson));
    if (!tree.isObject()) return std::nullopt;
    return findFocused(tree.object());
}

// Empty only if the reply isn't a JSON object; an object without a "config" string gives an empty
// text instead.
std::optional<std::string> WlrSwayIpc::configIn(const std::string& replyJson) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(replyJson));
    if (!document.isObject()) return std::nullopt;
    return document.object().value("config").toString().toStdString();
}

void WlrSwayIpc::askFocusedWindow(std::function<void(std::optional<Window>)> answered) const {
    // Captures the callback but not this object, which may therefore be gone by the time the
    // answer arrives.
    askLater(kGetTree, {}, [answered = std::move(answered)](std::optional<std::string> reply) {
        answered(reply ? focusedIn(*reply) : std::nullopt);
    });
}

std::optional<std::string> WlrSwayIpc::config() const {
    auto reply = ask(kGetConfig, {});
    return reply ? configIn(*reply) : std::nullopt;
}

void WlrSwayIpc::askConfig(std::function<void(std::optional<std::string>)> answered) const {
    askLater(kGetConfig, {}, [answered = std::move(answered)](std::optional<std::string> reply) {
        answered(reply ? configIn(*reply) : std::nullopt);
    });
}

} // namespace Platform::Desktop
