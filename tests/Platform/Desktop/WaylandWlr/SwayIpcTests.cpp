// Questions to sway asked from the event loop, against a stand-in for sway's socket served by a
// thread of its own: it answers late and in parts, never answers, or hangs up.
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ParlandioTest;
using Platform::Desktop::WlrSwayIpc;

namespace {

// The event loop needs an application object. It keeps references to argc and argv, hence the
// statics, and it is never deleted, so the tests of this process share one.
void ensureCoreApplication() {
    static int argc = 1;
    static char name[] = "PlatformDesktopSwayIpcTests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Listens at `path` and takes one question.
class SwayStandIn {
public:
    // `hangsUp` has no branch in serve(): once the question is read, the connection is simply
    // closed.
    enum class Manner { answersLateInParts, neverAnswers, hangsUp };

    // Listens before the thread starts, so a client can connect as soon as the constructor
    // returns. If binding fails there is no thread, and nobody answers at `path`.
    SwayStandIn(const std::string& path, Manner manner, std::string reply) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            return;
        thread_ = std::thread([this, manner, reply = std::move(reply)] { serve(manner, reply); });
    }
    // The flag goes first, as the thread's waits end on it; the listener is closed only after the
    // join because the thread may still be polling it.
    ~SwayStandIn() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // The type of the message asked, once it came whole.
    std::atomic<int> askedType{-1};

private:
    bool waitFor(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!done_)
            if (::poll(&p, 1, 20) > 0) return true;
        return false;
    }

    void serve(Manner manner, const std::string& reply) {
        if (!waitFor(listener_)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string received;
        char buffer[256];
        // A stream may deliver the question in pieces, so it is gathered until the header is
        // whole. If the client leaves earlier, `askedType` keeps its -1.
        while (received.size() < Platform::Desktop::kSwayIpcHeader && waitFor(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, std::size_t(n));
        }
        if (received.size() >= Platform::Desktop::kSwayIpcHeader) {
            std::uint32_t type = 0;
            // The type follows the magic and the four bytes of the length. It is copied out
            // because that offset need not be aligned for an integer.
            std::memcpy(&type, received.data() + sizeof Platform::Desktop::kSwayIpcMagic + 4, sizeof type);
            askedType = int(type);
        }
        if (manner == Manner::answersLateInParts) {
            // The reply has the question's layout: magic, length of the body, type, then the body.
            // The magic is taken by its size, not as a terminated string.
            std::string message(Platform::Desktop::kSwayIpcMagic, sizeof Platform::Desktop::kSwayIpcMagic);
            const std::uint32_t header[2] = {std::uint32_t(reply.size()), std::uint32_t(askedType.load())};
            message.append(reinterpret_cast<const char*>(header), sizeof header);
            message += reply;
            // Both replies used here are longer than the header, so the cut falls inside the body:
            // the client gets a whole header and must wait for the rest.
            const std::size_t half = message.size() / 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::send(fd, message.data(), half, MSG_NOSIGNAL);
            // Without this pause both halves could be read at once, and the reply would no longer
            // come in parts.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::send(fd, message.data() + half, message.size() - half, MSG_NOSIGNAL);
        }
        // Keeps the connection open without a word until the destructor runs; closing it would be
        // a hang-up instead.
        if (manner == Manner::neverAnswers) {
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The focused window is nested two levels down and comes after a sibling, so taking the first
// window would give 41 instead of 42.
constexpr char kTree[] = R"({"id":1,"nodes":[{"id":2,"nodes":[{"id":41,"app_id":"mousepad"},)"
                         R"({"id":42,"focused":true,"app_id":"foot"}]}],"floating_nodes":[]})";

// The answer never comes before the question returns, and the event loop turns while it is awaited:
// the window from a reply that came late and in parts; nothing from sway that keeps silent past the
// bound, hangs up, or is not there.
TEST(SwayIpc, TheFocusedWindowIsAnsweredFromTheEventLoop) {
    ensureCoreApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    using Manner = SwayStandIn::Manner;
    struct Case {
        const char* name;
        std::optional<Manner> manner; // none: nobody listens
        bool answered;
    };
    const Case cases[] = {{"late, in parts", Manner::answersLateInParts, true},
                          {"never answers", Manner::neverAnswers, false},
                          {"hangs up", Manner::hangsUp, false},
                          {"not there", std::nullopt, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has a path of its own: closing a listener leaves its socket file behind, and
        // binding to that path again would fail.
        const std::string path = dir.filePath(QString("sway-ipc.%1.sock").arg(++round)).toStdString();
        std::unique_ptr<SwayStandIn> sway;
        if (c.manner) sway = std::make_unique<SwayStandIn>(path, *c.manner, kTree);
        // Counts how often the loop gets to run. The two pauses of the late answer last 200 ms,
        // room for about 20 ticks of 10 ms, so more than 10 is asked for below.
        int turns = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++turns; });
        tick.start(10);
        // The outer optional says whether the callback ran, the inner one whether it brought a
        // window. It is shared with the callback, which may still run after a failed assertion has
        // left this test.
        auto told = std::make_shared<std::optional<std::optional<WlrSwayIpc::Window>>>();
        const auto start = std::chrono::steady_clock::now();
        // The asking object is a temporary, gone at the end of this line, so the pending question
        // must live on without it.
        WlrSwayIpc(path).askFocusedWindow([told](std::optional<WlrSwayIpc::Window> window) { *told = window; });
        EXPECT_FALSE(told->has_value());
        ASSERT_TRUE(waitUntil([&] { return told->has_value(); }, 10000));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(told->value().has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ(told->value()->id, 42u);
            EXPECT_EQ(told->value()->appId, "foot");
            EXPECT_EQ(sway->askedType, 4); // GET_TREE
        }
        if (c.manner == Manner::answersLateInParts || c.manner == Manner::neverAnswers) {
            EXPECT_GT(turns, 10); // the loop was not held while sway had not answered
        }
        if (c.manner == Manner::neverAnswers) {
            // The silent case must last for the whole bound; the 50 ms allow for a timer that
            // fires slightly early.
            EXPECT_GE(took, WlrSwayIpc::bound - std::chrono::milliseconds(50));
        }
    }
}

// The reply's \n is two characters in the raw string, a JSON escape; the expected text holds a
// real line break, so the decoding is checked too.
TEST(SwayIpc, TheConfigurationIsAskedForAsTheFocusIs) {
    ensureCoreApplication();
    QTemporaryDir dir;
    const std::string path = dir.filePath("sway-ipc.sock").toStdString();
    SwayStandIn sway(path, SwayStandIn::Manner::answersLateInParts, R"({"config":"bindsym Ctrl+d exec x\n"})");
    auto told = std::make_shared<std::optional<std::optional<std::string>>>();
    WlrSwayIpc(path).askConfig([told](std::optional<std::string> config) { *told = config; });
    ASSERT_TRUE(waitUntil([&] { return told->has_value(); }, 10000));
    EXPECT_EQ(told->value(), std::optional<std::string>("bindsym Ctrl+d exec x\n"));
    EXPECT_EQ(sway.askedType, 9); // GET_CONFIG
}

} // namespace
