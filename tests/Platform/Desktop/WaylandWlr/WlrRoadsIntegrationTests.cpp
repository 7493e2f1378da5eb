// The wlroots roads against a real compositor: a headless sway of an unprivileged user with a
// native Wayland terminal (foot) in front, whose shell writes whatever arrives into a file.
#include "SwaySession.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"
#include "Platform/Desktop/Wayland/InputMethodTextTarget.h"
#include "Platform/Desktop/Wayland/VirtualKeyboardKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WaylandRoads.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ParlandioTest;
using namespace Platform::Desktop;

namespace {

class WlrRoads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        if (!missingPrograms({"sway", "swaymsg", "foot", "wl-copy", "wl-paste", "setpriv", "dbus-daemon"})
                 .isEmpty())
            return;
        session = new SwaySession();
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
        if (auto missing =
                missingPrograms({"sway", "swaymsg", "foot", "wl-copy", "wl-paste", "setpriv", "dbus-daemon"});
            !missing.isEmpty())
            PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
        ASSERT_TRUE(session && session->ready()) << (session ? session->error().toStdString() : "");
        connection = connected(session->waylandSocket().toStdString());
        ASSERT_TRUE(connection);
        // A seat without a keyboard never gives text fields the focus: the virtual keyboard is the
        // session's keyboard here.
        const std::string ipc = session->ipcSocket().toStdString();
        keys = std::make_unique<VirtualKeyboardKeystrokeSink>(
            connection,
            [ipc](VirtualKeyboardKeystrokeSink::OnFocus answered) { WlrSwayIpc(ipc).askFocusedWindow(std::move(answered)); });
        ASSERT_TRUE(keys->isAvailable());
    }

    // A connection made as the application makes its own: served from the event loop until the
    // compositor answered. Null where it did not.
    static std::shared_ptr<WlrConnection> connected(const std::string& display) {
        auto connection = WlrConnection::start(display);
        waitUntil([&] { return connection->state() != WlrConnection::State::pending; }, 10000);
        return connection->state() == WlrConnection::State::ready ? connection : nullptr;
    }

    // Each terminal gets an app id of its own, so the wait is for this one to have the focus.
    void openTerminal(const QString& file) {
        static int count = 0;
        ASSERT_TRUE(session->openTerminal(file, QStringLiteral("terminal-%1").arg(++count)))
            << session->log("foot").toStdString();
    }

    // Another client owns the clipboard with `offered`. Its offer is sent without waiting: it is
    // the clipboard's once the compositor has handled it.
    void ownAsAnotherClient(const ClipboardSnapshot& offered) {
        owner.reset();
        ownerConnection = connected(session->waylandSocket().toStdString());
        ASSERT_TRUE(ownerConnection);
        owner = std::make_unique<DataControlClipboardBackend>(ownerConnection);
        owner->restore(offered);
        auto ownerGuard = ownerConnection->lock();
        ASSERT_TRUE(ownerConnection->roundtrip());
        auto guard = connection->lock();
        ASSERT_TRUE(connection->roundtrip());
    }

    static inline SwaySession* session = nullptr;
    // Sends the paste chord and answers whether the compositor handled it.
    bool pasted(KeystrokeSink::PasteKeys chord) {
        std::optional<bool> told;
        keys->sendPaste(chord, [&](bool sent) { told = sent; });
        return waitUntil([&] { return told.has_value(); }, 15000) && *told;
    }

    std::shared_ptr<WlrConnection> connection;
    std::shared_ptr<WlrConnection> ownerConnection;
    std::unique_ptr<DataControlClipboardBackend> owner;
    std::unique_ptr<VirtualKeyboardKeystrokeSink> keys;
};

// What the clipboard (or the selection) holds, read as the application reads it: from the event loop.
ClipboardSnapshot readNow(ClipboardBackend& clipboard, bool selection = false) {
    std::optional<ClipboardSnapshot> read;
    auto done = [&](ClipboardSnapshot snapshot) { read = std::move(snapshot); };
    if (selection) {
        clipboard.selectionSnapshotAsync(done);
    } else {
        clipboard.snapshotAsync(done);
    }
    waitUntil([&] { return read.has_value(); }, 30000);
    return read.value_or(ClipboardSnapshot{{}, false});
}

TEST_F(WlrRoads, ThePasteChordPastesTheWaylandClipboardIntoATerminalAndTheOldContentComesBack) {
    const QString file = session->home() + "/pasted.txt";
    openTerminal(file);
    DataControlClipboardBackend clipboard(connection);
    ASSERT_TRUE(clipboard.isAvailable());
    // What the user had copied, and what they had selected.
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Vorher kopiert"}, "wl-copy"), nullptr);
    ASSERT_NE(session->start("wl-copy", {"--foreground", "--primary", "Vorher markiert"}, "wl-copy-primary"),
              nullptr);
    ASSERT_TRUE(waitUntil(
        [&] { return session->paste() == "Vorher kopiert" && session->paste(true) == "Vorher markiert"; },
        10000));

    const ClipboardSnapshot saved = readNow(clipboard);
    const ClipboardSnapshot savedSelection = readNow(clipboard, true);
    ASSERT_FALSE(saved.isEmpty());
    // sway names the focused window; with the primary selection set as well, Shift+Insert pastes.
    ASSERT_TRUE(clipboard.canSetSelection());
    std::optional<bool> focusKnown;
    keys->learnFocus([&focusKnown](bool known) { focusKnown = known; });
    ASSERT_TRUE(waitUntil([&] { return focusKnown.has_value(); }, 10000));
    EXPECT_TRUE(*focusKnown);
    EXPECT_TRUE(keys->focusedApplication().has_value());
    EXPECT_EQ(keys->pasteKeysForFocus(true), KeystrokeSink::PasteKeys::shiftInsert);
    int served = 0;
    const std::string text = "Grüße aus Wayland, 5 €";
    clipboard.putText(
        text, "token-1", [&](auto) { ++served; }, true);
    EXPECT_TRUE(clipboard.holdsToken("token-1"));
    EXPECT_TRUE(clipboard.selectionHoldsToken("token-1"));
    EXPECT_FALSE(clipboard.holdsToken("another"));
    EXPECT_EQ(session->paste(), QString::fromStdString(text)); // native programs read it without any focus

    ASSERT_TRUE(pasted(KeystrokeSink::PasteKeys::shiftInsert));
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == QString::fromStdString(text); }, 10000))
        << fileText(file).toStdString();
    EXPECT_GE(served, 1);

    clipboard.restore(saved);
    clipboard.restoreSelection(savedSelection);
    EXPECT_FALSE(clipboard.holdsToken("token-1"));
    EXPECT_EQ(session->paste(), "Vorher kopiert");
    EXPECT_EQ(session->paste(true), "Vorher markiert");

    // Where the selection cannot be set, the terminal's own chord pastes the clipboard.
    EXPECT_EQ(keys->pasteKeysForFocus(false), KeystrokeSink::PasteKeys::controlShiftV);
    clipboard.putText("Strg+Umschalt+V", "token-3", {}, false);
    ASSERT_TRUE(pasted(KeystrokeSink::PasteKeys::controlShiftV));
    EXPECT_TRUE(
        waitUntil([&] { return fileText(file) == QString::fromStdString(text) + "Strg+Umschalt+V"; }, 10000))
        << fileText(file).toStdString();
    clipboard.restore(saved);

    // Content copied by someone else afterwards is theirs: the token is gone.
    clipboard.putText("zweiter", "token-2", {}, false);
    ASSERT_EQ(session->run("wl-copy", {"Neu kopiert"}), 0);
    EXPECT_TRUE(waitUntil([&] { return !clipboard.holdsToken("token-2"); }, 5000));
    const ClipboardSnapshot now = readNow(clipboard);
    bool found = false;
    for (const auto& [format, bytes] : now.formats)
        found = found || (format.startsWith("text/plain") && bytes == "Neu kopiert");
    EXPECT_TRUE(found);
}

TEST_F(WlrRoads, AnOwnerOfferingThousandsOfTypesHoldsTheClipboardReadOnlyBriefly) {
    // Another client owns the clipboard with text and 3000 other types. One answers every request at
    // once (its connection is served by a thread here); the other never answers: nothing reads its
    // connection while ours waits, so every pipe it was handed stays open. The read is the
    // application's, on the event loop, within the clipboard read bounds.
    using namespace std::chrono_literals;
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "owner that answers" : "owner that never answers");
        ClipboardSnapshot offered;
        for (int i = 0; i < 3000; ++i)
            offered.formats.emplace_back(QStringLiteral("application/x-junk-%1").arg(i), QByteArray("junk"));
        offered.formats.emplace_back(QStringLiteral("text/plain;charset=utf-8"), QByteArray(100000, 'x'));
        ASSERT_NO_FATAL_FAILURE(ownAsAnotherClient(offered));
        std::atomic<bool> reading{true};
        std::thread server;
        if (answers) {
            server = std::thread([&] {
                while (reading) {
                    auto guard = ownerConnection->lock();
                    ownerConnection->roundtrip(20ms);
                }
            });
        } else {
            // Holding its lock keeps the owner's own event loop from reading its connection.
            server = std::thread([&] {
                auto guard = ownerConnection->lock();
                while (reading) std::this_thread::sleep_for(10ms);
            });
        }
        DataControlClipboardBackend clipboard(connection);
        const auto started = std::chrono::steady_clock::now();
        std::optional<ClipboardSnapshot> answer;
        clipboard.snapshotAsync([&](ClipboardSnapshot snapshot) { answer = std::move(snapshot); });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 30000));
        const ClipboardSnapshot read = *answer;
        const auto took = std::chrono::steady_clock::now() - started;
        reading = false;
        if (server.joinable()) server.join();
        if (answers) {
            // Text first, then the first others offered, up to the format limit.
            ASSERT_EQ(read.formats.size(), 32u);
            EXPECT_EQ(read.formats.front().first, "text/plain;charset=utf-8");
            EXPECT_EQ(read.formats.front().second.size(), 100000);
            EXPECT_EQ(read.formats[1].first, "application/x-junk-0");
            EXPECT_FALSE(read.whole); // the types left out are said, not lost in silence
        } else {
            EXPECT_TRUE(read.isEmpty());
            EXPECT_FALSE(read.whole); // said, not taken for an empty clipboard
            // An owner that stops answering is given up after its first type's bound, not one
            // bound for each of the 3001 types.
            EXPECT_LT(took, clipboardFirstAnswerBound + clipboardFormatAnswerBound);
        }
        // The owner serves what was asked of it late, to a reader that is gone, and ends.
        QCoreApplication::processEvents();
        owner.reset();
    }
}

// An owner that converts each type on request, 0.6 s each (an image viewer): each type has its own
// time, so every one comes back.
TEST_F(WlrRoads, AnOwnerSlowForEachTypeGetsEveryOneBack) {
    using namespace std::chrono_literals;
    ClipboardSnapshot offered;
    for (const char* type : {"text/plain;charset=utf-8", "text/html", "image/png", "image/bmp", "image/jpeg"})
        offered.formats.emplace_back(QString::fromLatin1(type), QByteArray(type) + " bytes");
    ASSERT_NO_FATAL_FAILURE(ownAsAnotherClient(offered));
    // Holding its lock keeps the owner's own event loop from reading its connection: it answers
    // what was asked every 0.6 s.
    std::atomic<bool> reading{true};
    std::thread server([&] {
        while (reading) {
            auto guard = ownerConnection->lock();
            std::this_thread::sleep_for(600ms);
            ownerConnection->roundtrip(20ms);
        }
    });
    DataControlClipboardBackend clipboard(connection);
    const ClipboardSnapshot read = readNow(clipboard);
    reading = false;
    server.join();
    EXPECT_TRUE(read.whole);
    EXPECT_EQ(read.formats, offered.formats);
    QCoreApplication::processEvents();
    owner.reset();
}

// Serves a client's connection from a thread of its own, once every `pause`: nothing else reads it
// meanwhile (the lock is held throughout), and each turn handles only what has arrived by then, so a
// request it is sent is answered on the next turn.
struct Serving {
    Serving(std::shared_ptr<WlrConnection> served, std::chrono::milliseconds pause) : connection(std::move(served)) {
        thread = std::thread([this, pause] {
            auto guard = connection->lock();
            holding = true;
            while (on) {
                std::this_thread::sleep_for(pause);
                connection->dispatchPending();
                ++turns;
            }
        });
        // From here on nothing but this thread serves it.
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Serving() {
        on = false;
        thread.join();
    }
    std::shared_ptr<WlrConnection> connection;
    std::atomic<bool> holding{false}, on{true};
    std::atomic<int> turns{0};
    std::thread thread;
};

// The user copies while a slow owner's old content is read (0.6 s for each of its types), after the
// read and before the text is put, or after the put and before the old content is put back: what
// the user copied is what stays (and what a paste would put back), never older content over it.
TEST_F(WlrRoads, ACopyMadeDuringTheReadOrBeforeAPutOrPutBackIsWhatStays) {
    using namespace std::chrono_literals;
    enum class When { duringTheRead, beforeThePut, beforeThePutBack };
    for (const When when : {When::duringTheRead, When::beforeThePut, When::beforeThePutBack}) {
        SCOPED_TRACE(when == When::duringTheRead  ? "copied during a slow owner's read"
                     : when == When::beforeThePut ? "copied after the read, before the put"
                                                  : "copied after the put, before the put-back");
        ClipboardSnapshot old;
        for (const char* type : {"text/plain;charset=utf-8", "text/html", "image/png", "image/bmp", "image/jpeg"})
            old.formats.emplace_back(QString::fromLatin1(type), QByteArray("old ") + type);
        ASSERT_NO_FATAL_FAILURE(ownAsAnotherClient(old));
        auto userConnection = connected(session->waylandSocket().toStdString());
        ASSERT_TRUE(userConnection);
        DataControlClipboardBackend user(userConnection);
        DataControlClipboardBackend clipboard(connection);
        const auto settled = [&] {
            bool done = false;
            clipboard.whenSettled([&] { done = true; });
            return waitUntil([&] { return done; }, 10000);
        };
        std::optional<ClipboardSnapshot> read;
        {
            Serving slowOwner{ownerConnection, 600ms};
            clipboard.snapshotAsync([&](ClipboardSnapshot snapshot) { read = std::move(snapshot); });
            if (when == When::duringTheRead) {
                // The first type has been answered, the others not yet.
                ASSERT_TRUE(waitUntil([&] { return slowOwner.turns >= 2; }, 10000));
                ASSERT_FALSE(read.has_value()) << "the copy is not timed into its window: " << read->formats.size()
                                               << " types read, whole " << read->whole;
            } else {
                ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, 30000));
                EXPECT_EQ(read->formats, old.formats);
            }
            if (when == When::beforeThePutBack) {
                clipboard.putText("Diktat", "token", {});
                ASSERT_TRUE(settled());
                ASSERT_TRUE(clipboard.holdsToken("token"));
            }
            ClipboardSnapshot copied;
            copied.formats.emplace_back(QStringLiteral("text/plain;charset=utf-8"), QByteArray("Neu kopiert"));
            user.restore(copied);
            Serving userServing{userConnection, 10ms};
            if (when == When::duringTheRead) {
                ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, 30000));
                EXPECT_TRUE(read->whole);
                EXPECT_EQ(read->formats, copied.formats);
            } else {
                ASSERT_TRUE(waitUntil([&] { return session->paste() == "Neu kopiert"; }, 10000));
                if (when == When::beforeThePut) {
                    clipboard.putText("Diktat", "token", {});
                } else {
                    clipboard.restore(*read);
                }
                ASSERT_TRUE(settled());
                EXPECT_FALSE(clipboard.holdsToken("token"));
                EXPECT_EQ(session->paste(), "Neu kopiert");
            }
        }
        QCoreApplication::processEvents();
        owner.reset();
    }
}

TEST_F(WlrRoads, TheInputMethodCommitsTextIntoTheFocusedTerminal) {
    const QString file = session->home() + "/committed.txt";
    openTerminal(file);
    InputMethodTextTarget inputMethod(connection);
    ASSERT_TRUE(inputMethod.isAvailable());
    const std::string text = "Ein Satz mit Umlauten: äöü ß";
    ASSERT_TRUE(inputMethod.replaceSelection(text)) << session->log("foot").toStdString();
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == QString::fromStdString(text); }, 10000))
        << fileText(file).toStdString();
    // A terminal does not show the text around its caret: the correction cannot check it there.
    EXPECT_EQ(inputMethod.selectBeforeCaret(text), EditableTextTarget::CaretCheck::unknown);
    // The seat's input method is not kept: a second insertion (as another program would) gets it.
    ASSERT_TRUE(inputMethod.replaceSelection(" und mehr"));
    EXPECT_TRUE(
        waitUntil([&] { return fileText(file) == QString::fromStdString(text + " und mehr"); }, 10000));
}

TEST_F(WlrRoads, TheVirtualKeyboardCarriesTheSessionsFullKeymap) {
    // Toolkits look their shortcuts up in the keymap: every letter and the editing keys are there.
    const std::string keymap = keys->keymap();
    for (const char* key : {"<AC01>", "<AB04>", "<INS>", "<LEFT>", "<LCTL>", "<LFSH>", "<SPCE>"})
        EXPECT_NE(keymap.find(key), std::string::npos) << key;
}

// The X clipboard as the compositor's stand-in: it only counts what is put there.
class X11Clipboard : public ClipboardBackend {
public:
    ClipboardSnapshot snapshot() override { return {}; }
    void putText(const std::string&, const std::string&, OnServed, bool) override { ++puts; }
    bool holdsToken(const std::string&) override { return false; }
    void restore(const ClipboardSnapshot&) override {}
    bool onlyX11Windows() const override { return true; }
    int puts = 0;
};

// Holds the compositor stopped (SIGSTOP, as a busy login keeps it) until destroyed.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); }
    ~Stopped() { resume(); }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = 0;
    }
};

// Made while the compositor does not answer, the roads are pending: nothing waits for it, the X
// clipboard serves meanwhile, no attempt is repeated (the connection is not broken, only slow), and
// once it answers the roads are there, told once.
TEST_F(WlrRoads, RoadsMadeWhileTheCompositorIsStoppedArePendingAndComeWhenItAnswers) {
    const pid_t compositor = pid_t(session->compositorPid());
    ASSERT_GT(compositor, 0);
    Stopped stopped(compositor);
    int changes = 0;
    auto roads = std::make_shared<WaylandRoads>(
        session->waylandSocket().toStdString(),
        [](const WaylandRoads::Made& made) -> std::shared_ptr<KeystrokeSink> {
            return std::make_shared<VirtualKeyboardKeystrokeSink>(made.connection);
        },
        std::chrono::milliseconds(50), std::chrono::milliseconds(200));
    roads->onChange([&] { ++changes; });
    auto fallback = std::make_unique<X11Clipboard>();
    X11Clipboard* x11 = fallback.get();
    WaylandClipboard clipboard(roads, std::move(fallback));
    // The event loop runs on while the compositor is stopped.
    waitUntil([] { return false; }, 1500);
    EXPECT_FALSE(roads->ready());
    EXPECT_EQ(roads->clipboard(), nullptr);
    EXPECT_EQ(roads->keys(), nullptr);
    EXPECT_TRUE(clipboard.snapshot().isEmpty());
    clipboard.putText("Noch X11", "token-x11", {}, false);
    EXPECT_EQ(x11->puts, 1);
    EXPECT_TRUE(clipboard.onlyX11Windows());
    EXPECT_EQ(changes, 0);

    stopped.resume();
    ASSERT_TRUE(waitUntil([&] { return roads->ready(); }, 10000));
    EXPECT_NE(roads->clipboard(), nullptr);
    EXPECT_NE(roads->inputMethod(), nullptr);
    ASSERT_NE(roads->keys(), nullptr);
    EXPECT_EQ(roads->keys()->road(), InsertionRoad::virtualKeyboard);
    EXPECT_EQ(changes, 1);
    // The next paste takes the Wayland clipboard.
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Vorher kopiert"}, "wl-copy-late"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session->paste() == "Vorher kopiert"; }, 10000));
    std::optional<ClipboardSnapshot> saved;
    clipboard.snapshotAsync([&](ClipboardSnapshot snapshot) { saved = std::move(snapshot); });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10000));
    EXPECT_FALSE(clipboard.onlyX11Windows());
    clipboard.putText("Spät erreicht", "token-late", {}, false);
    EXPECT_TRUE(clipboard.holdsToken("token-late"));
    EXPECT_EQ(session->paste(), "Spät erreicht");
    clipboard.restore(*saved);
    EXPECT_EQ(session->paste(), "Vorher kopiert");
    EXPECT_EQ(x11->puts, 1);
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(changes, 1);
}

// A compositor that is not there yet is tried again after pauses that grow up to the longest, and
// reached once it is there. What stands at its socket meanwhile takes each attempt and closes it.
TEST_F(WlrRoads, AConnectionThatCannotBeMadeIsTriedAgainAfterGrowingPausesUntilItIsMade) {
    using namespace std::chrono_literals;
    const QString path = session->root() + "/late-wayland-socket";
    QFile::remove(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(std::size_t(path.toUtf8().size()), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.toUtf8().constData());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    auto notifier = std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            attempts.push_back(std::chrono::steady_clock::now());
            ::close(fd);
        }
    });

    int changes = 0;
    WaylandRoads roads(path.toStdString(), {}, 100ms, 400ms);
    roads.onChange([&] { ++changes; });
    ASSERT_TRUE(waitUntil([&] { return attempts.size() >= 6; }, 30000)) << attempts.size();
    EXPECT_FALSE(roads.ready());
    // 100, 200, 400 ms, then the longest again. Each pause starts once the closed attempt was seen,
    // so it is never shorter (a timer may fire a little early); the longest is not doubled to 1.6 s.
    const std::vector<std::chrono::milliseconds> least{90ms, 180ms, 360ms, 360ms, 360ms};
    for (std::size_t i = 0; i < least.size(); ++i)
        EXPECT_GE(attempts[i + 1] - attempts[i], least[i]) << i;
    EXPECT_LT(attempts[5] - attempts[4], 1200ms);
    EXPECT_EQ(changes, 0);

    notifier.reset();
    ::close(listener);
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(session->waylandSocket(), path));
    EXPECT_TRUE(waitUntil([&] { return roads.ready(); }, 10000));
    EXPECT_NE(roads.clipboard(), nullptr);
    EXPECT_EQ(changes, 1);
    QFile::remove(path);
}

// The old clipboard is read while the compositor is stopped for seconds: the caller's event loop
// runs on meanwhile, and the content arrives whole once it answers.
TEST_F(WlrRoads, TheOldClipboardIsReadWholeAcrossACompositorStoppedForSeconds) {
    DataControlClipboardBackend clipboard(connection);
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Vorher kopiert"}, "wl-copy-stalled"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session->paste() == "Vorher kopiert"; }, 10000));
    const pid_t compositor = pid_t(session->compositorPid());
    ASSERT_GT(compositor, 0);
    std::optional<ClipboardSnapshot> saved;
    {
        Stopped stopped(compositor);
        clipboard.snapshotAsync([&](ClipboardSnapshot snapshot) { saved = std::move(snapshot); });
        int turns = 0;
        waitUntil([&] { return ++turns, false; }, 4000);
        EXPECT_FALSE(saved.has_value());
        EXPECT_GT(turns, 10); // the loop was not held
    }
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10000));
    EXPECT_TRUE(saved->whole);
    bool found = false;
    for (const auto& [format, bytes] : saved->formats)
        found = found || (format.startsWith("text/plain") && bytes == "Vorher kopiert");
    EXPECT_TRUE(found);
}

// The keys' road tells when the compositor has answered, from the event loop: while it is stopped
// the caller's loop runs on and no answer comes; it comes once the compositor goes on.
TEST_F(WlrRoads, TheCompositorsAnswerIsToldFromTheEventLoopOnceItGoesOn) {
    bool answered = false;
    keys->whenDesktopAnswers([&] { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return answered; }, 10000));

    const pid_t compositor = pid_t(session->compositorPid());
    ASSERT_GT(compositor, 0);
    answered = false;
    {
        Stopped stopped(compositor);
        keys->whenDesktopAnswers([&] { answered = true; });
        int turns = 0;
        waitUntil([&] { return ++turns, false; }, 1000);
        EXPECT_FALSE(answered);
        EXPECT_GT(turns, 10); // the loop was not held
    }
    EXPECT_TRUE(waitUntil([&] { return answered; }, 10000));
    EXPECT_TRUE(connection->isAlive());
}

// The input method waits for the compositor's answers on a worker thread. While the compositor is
// stopped, what the main thread does on the same connection (the clipboard, as a paste or a quit
// does) is not held for that worker's waits.
TEST_F(WlrRoads, TheInputMethodWaitingOnAStoppedCompositorDoesNotHoldTheMainThread) {
    DataControlClipboardBackend clipboard(connection);
    InputMethodTextTarget inputMethod(connection);
    const pid_t compositor = pid_t(session->compositorPid());
    ASSERT_GT(compositor, 0);
    Stopped stopped(compositor);
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        inputMethod.characterBeforeInsertion();
        ended = true;
    });
    auto longest = std::chrono::steady_clock::duration::zero();
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        const auto before = std::chrono::steady_clock::now();
        clipboard.holdsToken("nicht unser");
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        ++calls;
        waitUntil([] { return false; }, 20);
    }
    const auto workerTook = std::chrono::steady_clock::now() - start;
    stopped.resume();
    worker.join();
    RecordProperty("longestMainThreadCallMs",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_GE(workerTook, std::chrono::milliseconds(900)); // it did wait for the compositor
    EXPECT_GT(calls, 10);
    EXPECT_LT(longest, std::chrono::milliseconds(200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

TEST_F(WlrRoads, ARoundtripWhoseTimeIsUpLeavesNothingForItsLateAnswer) {
    // Its answer arrives after it gave up (its time is up at once): under the sanitizer build a
    // flag left for that answer leaks, and one on the stack would be written after its frame ended.
    auto guard = connection->lock();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(connection->roundtrip(std::chrono::milliseconds(0)));
    EXPECT_TRUE(connection->roundtrip());
    EXPECT_TRUE(connection->isAlive());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
