#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/Process.h"
#include "DesktopTestTools/XvfbEnvironment.h"
#include "Platform/Desktop/AccessibilityBus.h"
#include "Platform/Desktop/AtspiTextTarget.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/X11HotkeySource.h"
#include "Platform/Desktop/XTestKeystrokeSink.h"
#include "Services/HotkeyManager.h"
#include "Services/TextInsertionService.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace Parlandio;
using namespace ParlandioTest;

namespace {

[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs xdotool to the end while this process keeps serving its own event loop (it may own the
// clipboard or be asked for it meanwhile).
void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("xdotool", arguments);
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
    ASSERT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString();
}

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    }
};

TEST_F(X11Test, HotkeyGrabReceivesPressesWithAndWithoutLockKeys) {
    Platform::Desktop::X11HotkeySource source;
    ASSERT_TRUE(source.isConnected());
    HotkeyManager manager(source);
    int toggles = 0, corrections = 0;
    ASSERT_TRUE(manager.registerToggleHotkey(49, HotkeyManager::optionFlag, [&] { ++toggles; }));
    ASSERT_TRUE(manager.registerCorrectionHotkey(6, HotkeyManager::optionFlag, [&] { ++corrections; }));

    xdotool({"key", "alt+space"});
    EXPECT_TRUE(waitUntil([&] { return toggles == 1; }));
    xdotool({"key", "alt+z"});
    EXPECT_TRUE(waitUntil([&] { return corrections == 1; }));

    // Num Lock and Caps Lock on: the same chord still reaches the handler.
    xdotool({"key", "Num_Lock", "Caps_Lock"});
    xdotool({"key", "alt+space"});
    EXPECT_TRUE(waitUntil([&] { return toggles == 2; }));
    xdotool({"key", "Num_Lock", "Caps_Lock"});

    // Space without Alt, or with Control as well, is not our chord.
    xdotool({"key", "space", "ctrl+alt+space"});
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(toggles, 2);

    // Holding the chord past the keyboard's repeat delay is still one press.
    xdotool({"keydown", "alt+space", "sleep", "1.2", "keyup", "space", "keyup", "alt"});
    EXPECT_TRUE(waitUntil([&] { return toggles == 3; }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(toggles, 3);

    manager.unregisterAll();
    xdotool({"key", "alt+space"});
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(toggles, 3);
}

TEST_F(X11Test, AGrabHeldByAnotherClientIsDetectedAndLeavesNoPartialGrab) {
    Platform::Desktop::X11HotkeySource other;
    ASSERT_EQ(other.grab(1, 'x', Platform::Desktop::modifierControl | Platform::Desktop::modifierShift),
              Platform::Desktop::HotkeySource::GrabStatus::ok);
    Platform::Desktop::X11HotkeySource ours;
    EXPECT_EQ(ours.grab(1, 'x', Platform::Desktop::modifierControl | Platform::Desktop::modifierShift),
              Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram);
    // Once the other client lets go, our grab works.
    other.ungrab(1);
    EXPECT_EQ(ours.grab(1, 'x', Platform::Desktop::modifierControl | Platform::Desktop::modifierShift),
              Platform::Desktop::HotkeySource::GrabStatus::ok);
}

// A connection of the test's own to the X server: reads and changes the keymap, types through
// XTest, and holds the server while the hot keys' source is made to wait.
class XConnection {
public:
    XConnection() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        first_ = setup->min_keycode;
        count_ = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, first_, count_), nullptr);
        if (!reply) return;
        perKeycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
        original_ = keysyms_;
        std::free(reply);
    }
    ~XConnection() {
        if (keysyms_ != original_) {
            keysyms_ = original_;
            setKeys(first_, xcb_keycode_t(first_ + count_ - 1));
        }
        xcb_disconnect(connection_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ok() const { return !xcb_connection_has_error(connection_) && perKeycode_ > 0; }

    // The first key code that carries the keysym in its first column.
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const {
        for (unsigned i = 0; i < count_; ++i)
            if (keysyms_[i * perKeycode_] == keysym) return xcb_keycode_t(first_ + i);
        return 0;
    }
    // Swaps what two keys carry, as another layout does (Z and Y between US and German), in one
    // request: the server tells the change once.
    void swapKeys(xcb_keycode_t a, xcb_keycode_t b) {
        for (unsigned column = 0; column < perKeycode_; ++column)
            std::swap(keysyms_[(a - first_) * perKeycode_ + column], keysyms_[(b - first_) * perKeycode_ + column]);
        setKeys(std::min(a, b), std::max(a, b));
    }
    void fakeKey(xcb_keycode_t code, bool press) {
        xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0,
                            0, 0);
        sync();
    }
    // The keyboard's repeat, for every key: off, a held key sends no more presses.
    void setAutoRepeat(bool on) {
        const std::uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
        check(xcb_change_keyboard_control_checked(connection_, XCB_KB_AUTO_REPEAT_MODE, &mode));
    }
    void grabServer() { check(xcb_grab_server_checked(connection_)); }
    void ungrabServer() { check(xcb_ungrab_server_checked(connection_)); }

    // Whether another client holds the passive grab of the key with the modifiers: tried here, and
    // let go again at once where it was free.
    bool grabHeldElsewhere(xcb_keycode_t code, std::uint16_t modifiers) {
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            std::free(error);
            return true;
        }
        check(xcb_ungrab_key_checked(connection_, code, root_, modifiers));
        return false;
    }

private:
    void setKeys(xcb_keycode_t from, xcb_keycode_t to) {
        check(xcb_change_keyboard_mapping_checked(connection_, std::uint8_t(to - from + 1), from, perKeycode_,
                                                  &keysyms_[(from - first_) * perKeycode_]));
    }
    void check(xcb_void_cookie_t cookie) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            ADD_FAILURE() << "X request failed with error " << int(error->error_code);
            std::free(error);
        }
    }
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_keycode_t first_ = 0;
    std::uint8_t count_ = 0;
    std::uint8_t perKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_, original_;
};

std::set<int> openSockets() {
    std::set<int> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:")) sockets.insert(std::stoi(entry.path().filename()));
    }
    return sockets;
}

// The X11 keys are grabbed again after every keymap change: a key that moved is grabbed where it is
// now, and a press that arrives while the source waits for the server's answers about the new
// keymap is handled then, not left in the queue until the next event. The source runs on a thread
// of its own: the application's own connection hears of the keymap too and waits for the server
// on the main thread meanwhile.
TEST_F(X11Test, TheHotKeysFollowANewKeymapAndAPressDuringTheReReadIsHandled) {
    constexpr xcb_keysym_t altL = 0xffe9, q = 'q', w = 'w', y = 'y', z = 'z';
    XConnection x;
    ASSERT_TRUE(x.ok());
    const xcb_keycode_t alt = x.keycodeOf(altL), zKey = x.keycodeOf(z), yKey = x.keycodeOf(y),
                        qKey = x.keycodeOf(q), wKey = x.keycodeOf(w);
    ASSERT_TRUE(alt && zKey && yKey && qKey && wKey);
    const std::uint16_t altMask = XCB_MOD_MASK_1; // where Xvfb's keymap puts Alt_L

    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    // Runs on the source's thread, so that the source does nothing meanwhile.
    const auto onSourceThread = [&](const std::function<void()>& work) {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    };
    std::unique_ptr<Platform::Desktop::X11HotkeySource> source;
    std::atomic<int> presses = 0;
    const std::set<int> before = openSockets();
    Platform::Desktop::HotkeySource::GrabStatus grabbed{};
    onSourceThread([&] {
        source = std::make_unique<Platform::Desktop::X11HotkeySource>();
        source->setPressedHandler([&](std::uint32_t) { ++presses; });
        grabbed = source->grab(1, z, Platform::Desktop::modifierAlt);
    });
    const auto cleanup = qScopeGuard([&] {
        onSourceThread([&] { source.reset(); });
        thread.quit();
        thread.wait();
    });
    ASSERT_TRUE(source->isConnected());
    ASSERT_EQ(grabbed, Platform::Desktop::HotkeySource::GrabStatus::ok);
    std::set<int> added;
    for (int fd : openSockets())
        if (!before.count(fd)) added.insert(fd);
    ASSERT_EQ(added.size(), 1u) << "the source's connection is not told apart";
    const int sourceSocket = *added.begin();
    // What the source sent that the server has not read yet.
    const auto unread = [&] {
        int bytes = 0;
        return ioctl(sourceSocket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    const auto heldBySource = [&](xcb_keycode_t key) {
        bool held = false;
        onSourceThread([&] { held = x.grabHeldElsewhere(key, altMask); });
        return held;
    };
    ASSERT_TRUE(heldBySource(zKey));
    ASSERT_TRUE(waitUntil([&] { return unread() == 0; }));

    // The server, held by the test, reads nothing from the source: once the source has asked about
    // a new keymap that leaves Z in place (Q and W change places), its request waits unread, and
    // Alt+Z is pressed then, on the grab the source still holds. The answer comes after the press,
    // and nothing else reaches the source until the key is released (no repeat of the held key).
    x.setAutoRepeat(false);
    const auto repeatAgain = qScopeGuard([&] { x.setAutoRepeat(true); });
    x.grabServer();
    x.swapKeys(qKey, wKey);
    std::atomic<bool> asked = false;
    std::thread server([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (unread() <= 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        asked = unread() > 0;
        if (asked) {
            x.fakeKey(alt, true);
            x.fakeKey(zKey, true);
        }
        x.ungrabServer();
    });
    server.join();
    ASSERT_TRUE(asked) << "the source never asked about the new keymap";
    EXPECT_TRUE(waitUntil([&] { return presses == 1; }, 10000)) << "the press stayed in the queue";
    x.fakeKey(zKey, false);
    x.fakeKey(alt, false);
    x.swapKeys(qKey, wKey);

    // Z and Y change places: the grab goes with Z to its new key, and Alt on the old one is Alt+Y.
    x.swapKeys(zKey, yKey);
    ASSERT_TRUE(waitUntil([&] { return heldBySource(yKey); })) << "the grab did not follow";
    EXPECT_FALSE(heldBySource(zKey));
    for (xcb_keycode_t key : {zKey, yKey}) {
        x.fakeKey(alt, true);
        x.fakeKey(key, true);
        x.fakeKey(key, false);
        x.fakeKey(alt, false);
    }
    EXPECT_TRUE(waitUntil([&] { return presses == 2; }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(presses, 2);

    // And back.
    x.swapKeys(zKey, yKey);
    EXPECT_TRUE(waitUntil([&] { return heldBySource(zKey); }));
    EXPECT_FALSE(heldBySource(yKey));
}

// Starts a paste target window titled `title` that writes its text to `output`, and gives it the
// keyboard focus.
void startTarget(QProcess& target, const QString& title, const QString& output) {
    target.start(PARLANDIO_TEST_TARGET, {title, output});
    ASSERT_TRUE(target.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(output); }));
    xdotool({"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync"});
}

// A test with a paste target window of its own in front.
class TargetTest : public X11Test {
protected:
    QString targetText() const {
        QFile file(output);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }

    QTemporaryDir dir;
    QString output = dir.filePath("target.txt");
    QProcess target;
};

class PasteTest : public TargetTest {
protected:
    void SetUp() override {
        TargetTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startTarget(target, "ParlandioTarget", output));
        keys = std::make_unique<Platform::Desktop::XTestKeystrokeSink>();
        ASSERT_TRUE(keys->isAvailable());
        // The target is a separate process that a loaded test machine can hold back for seconds.
        TextInsertionService::Timing timing;
        timing.pasteDeadline = std::chrono::seconds(10);
        service = std::make_unique<TextInsertionService>(
            *keys, clipboard, nullptr, [] { return true; }, timing);
    }
    void TearDown() override {
        if (target.state() != QProcess::NotRunning) {
            target.kill();
            target.waitForFinished();
        }
    }
    TextInserting::InsertionResult insert(const std::string& text) {
        auto task = service->insertText(text);
        waitFor(task);
        return task.await_resume();
    }

    Platform::Desktop::QtClipboardBackend clipboard;
    std::unique_ptr<Platform::Desktop::XTestKeystrokeSink> keys;
    std::unique_ptr<TextInsertionService> service;
};

// Reads the clipboard as another X client would, a clipboard manager say: asks for the text and
// serves this process's event loop, which answers, until it has come. Answers the reader's client
// part of its window id, 0 when nothing came.
std::uint64_t readClipboardAsAnotherClient() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 0;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const auto atom = [&](const char* name) {
        auto* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_convert_selection(c, window, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("PARLANDIO_READ"),
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    bool answered = false;
    waitUntil([&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
                answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property != XCB_ATOM_NONE;
            std::free(event);
        }
        return answered;
    });
    const std::uint64_t client = window & ~setup->resource_id_mask;
    xcb_disconnect(c);
    return answered ? client : 0;
}

// A window of another client that takes the keyboard focus, and then the window manager's
// selection, as a window manager (or a Wayland compositor's) does.
TEST_F(X11Test, TheFocusedClientIsNamedUnlessItIsTheWindowManager) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // mapped by now
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    Platform::Desktop::XTestKeystrokeSink keys;
    EXPECT_EQ(keys.focusedClient(), std::optional<std::uint64_t>(window & ~setup->resource_id_mask));
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 5, "WM_S0"), nullptr);
    ASSERT_TRUE(atom);
    xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_EQ(keys.focusedClient(), std::nullopt);
    xcb_disconnect(c);
}

// A manager's fetch and the paste are told apart by who fetches, not by when.
TEST_F(PasteTest, TheClipboardNamesEveryReaderAndThePasteComesFromTheFocusedClient) {
    const auto focused = keys->focusedClient();
    ASSERT_TRUE(clipboard.namesFetchesBy(focused));
    std::vector<Platform::Desktop::ClipboardBackend::Reader> readers;
    clipboard.putText("Hallo", "token", [&](auto fetch) { readers.push_back(fetch.reader); });
    bool settled = false;
    clipboard.whenSettled([&] { settled = true; });
    ASSERT_TRUE(waitUntil([&] { return settled; }));
    const std::uint64_t manager = readClipboardAsAnotherClient();
    ASSERT_NE(manager, 0u);
    EXPECT_NE(manager, *focused);
    // Told on the main thread, after the answer.
    ASSERT_TRUE(waitUntil([&] { return !readers.empty(); }));
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0], manager);

    ASSERT_TRUE(keys->paste(Platform::Desktop::PasteKeys::controlV));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Hallo"; })) << targetText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return readers.size() >= 2u; }));
    for (std::size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i], focused);
    // Our own snapshot, the next insertion's first step: nobody fetched.
    readers.clear();
    std::optional<Platform::Desktop::ClipboardSnapshot> own;
    clipboard.snapshotAsync([&](Platform::Desktop::ClipboardSnapshot snapshot) { own = std::move(snapshot); });
    ASSERT_TRUE(waitUntil([&] { return own.has_value(); }));
    EXPECT_FALSE(own->isEmpty());
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(readers.empty());
}

TEST_F(PasteTest, PasteReachesTheTargetAndTheClipboardComesBack) {
    QApplication::clipboard()->setText("vorher");
    auto result = insert("Hallo Welt");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_EQ(result.method, TextInserting::InsertionMethod::clipboard);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Hallo Welt"; })) << targetText().toStdString();
    EXPECT_EQ(QApplication::clipboard()->text(), "vorher");
}

TEST_F(PasteTest, KeysAreSentCleanWhileTheUserStillHoldsAlt) {
    QApplication::clipboard()->setText("vorher");
    xdotool({"keydown", "alt"});
    auto result = insert("eins");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "eins"; })) << targetText().toStdString();
    xdotool({"keyup", "alt"});
}

// While a grabbed hot key is down, the server hands every key event to the grabbing client instead
// of the focused window: synthesized keys must wait for the key to come up (or end the grab).
TEST_F(PasteTest, KeysWaitForAHeldHotKeyWhoseGrabWouldTakeThem) {
    Platform::Desktop::X11HotkeySource hotkeys;
    ASSERT_EQ(hotkeys.grab(1, 'z', Platform::Desktop::modifierAlt),
              Platform::Desktop::HotkeySource::GrabStatus::ok);
    QApplication::clipboard()->setText("vorher");

    // Held past the deadline: the keys are released for the user, which ends the grab.
    xdotool({"keydown", "alt+z"});
    auto result = insert("eins");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "eins"; })) << targetText().toStdString();

    // Alt comes up first and Z a moment later, as a quick press of the chord often does: the
    // paste waits for Z as well.
    xdotool({"keydown", "alt+z"});
    QProcess release;
    release.start("xdotool", {"sleep", "0.2", "keyup", "alt", "sleep", "0.2", "keyup", "z"});
    ASSERT_TRUE(release.waitForStarted());
    auto second = insert("zwei");
    EXPECT_EQ(second.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "eins zwei"; })) << targetText().toStdString();
    release.waitForFinished(5000);
}

TEST_F(PasteTest, AHeldKeyOutsideTheHotKeyChordsIsNeverReleased) {
    keys->setChordKeys({' ', 0xffe9, 0xffea}); // Alt+Leertaste
    // With Super down the chord pastes nothing: the application's own deadline ends the wait.
    service = std::make_unique<TextInsertionService>(*keys, clipboard, nullptr, [] { return true; });
    QApplication::clipboard()->setText("vorher");
    xdotool({"keydown", "Super_L"});
    xdotool({"keydown", "alt"});
    insert("eins");
    // Alt, part of the chord, was released for the user; the other key is still down.
    EXPECT_TRUE(keys->keysHeld());
    xdotool({"keyup", "Super_L"});
    EXPECT_FALSE(keys->keysHeld());
}

TEST_F(PasteTest, XtermPastesTheSelectionAndTheUsersSelectionComesBack) {
    if (QStandardPaths::findExecutable("xterm").isEmpty()) PARLANDIO_SKIP_OR_FAIL("xterm is missing");
    const QString out = dir.filePath("xterm.txt");
    QProcess xterm;
    // The shell reads one line and writes it to the file.
    xterm.start("xterm", {"-T", "XtermTarget", "-e", "sh", "-c",
                          QStringLiteral("read line; printf %s \"$line\" > '%1'").arg(out)});
    ASSERT_TRUE(xterm.waitForStarted());
    xdotool({"search", "--sync", "--onlyvisible", "--name", "^XtermTarget$", "windowfocus", "--sync"});
    waitUntil([] { return false; }, 500); // the shell starts reading
    QApplication::clipboard()->setText("vorher");
    QApplication::clipboard()->setText("markiert", QClipboard::Selection);
    auto result = insert("ls -l");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    xdotool({"key", "Return"});
    EXPECT_TRUE(waitUntil([&] {
        QFile file(out);
        return file.open(QIODevice::ReadOnly) && file.readAll() == "ls -l";
    }));
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Selection), "markiert");
    EXPECT_EQ(QApplication::clipboard()->text(), "vorher");
    endProcess(xterm);
}

TEST_F(PasteTest, AClipboardWithoutTextKeepsItsContent) {
    auto* data = new QMimeData;
    data->setData("image/png", QByteArray("\x89PNG\r\n\x1a\n", 8));
    QApplication::clipboard()->setMimeData(data);
    auto result = insert("drei");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "drei"; }));
    const QMimeData* now = QApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->data("image/png"), QByteArray("\x89PNG\r\n\x1a\n", 8));
}

// The accessibility path against a real accessibility bus: a private session bus that starts the
// bus launcher when asked, and the target window with its toolkit's accessibility bridge switched
// on. One bus for the suite: this process's accessibility connection lasts as long as it does.
class AccessibilityTest : public TargetTest {
protected:
    static void SetUpTestSuite() {
        if (XvfbEnvironment::server() && accessibilityBusAvailable()) session = new PrivateSessionBus;
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    void SetUp() override {
        TargetTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!session || !session->running()) PARLANDIO_SKIP_OR_FAIL("no accessibility bus available");
        session->useInThisProcess();
        ASSERT_TRUE(waitUntil([] { return Platform::Desktop::AtspiTextTarget::busAnnounced(); }));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        target.setProcessEnvironment(env);
        ASSERT_NO_FATAL_FAILURE(startTarget(target, "ParlandioAccessible", output));
    }
    void TearDown() override {
        // Terminated, not killed: the launcher then takes its accessibility bus down with it.
        endProcess(target);
    }
    static PrivateSessionBus* session;
};

PrivateSessionBus* AccessibilityTest::session = nullptr;

TEST_F(AccessibilityTest, TheCorrectionSelectsTheDictationOnlyWhileItStandsBeforeTheCaret) {
    using Check = Platform::Desktop::EditableTextTarget::CaretCheck;
    Platform::Desktop::AtspiTextTarget accessibility;
    ASSERT_TRUE(waitUntil([&] { return accessibility.replaceSelection("Notiz: Grüße 👋"); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return targetText() == "Notiz: Grüße 👋"; })) << targetText().toStdString();
    EXPECT_EQ(accessibility.selectBeforeCaret("Grüße 👋"), Check::selected);
    // Selected again, it still stands there; the replacement takes exactly that range.
    EXPECT_EQ(accessibility.selectBeforeCaret("Grüße 👋"), Check::selected);
    EXPECT_TRUE(accessibility.replaceSelection("Hallo"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Notiz: Hallo"; })) << targetText().toStdString();

    // The user types on: the dictation no longer stands before the caret, and nothing is selected.
    xdotool({"type", "--delay", "20", " und mehr"});
    ASSERT_TRUE(waitUntil([&] { return targetText() == "Notiz: Hallo und mehr"; }))
        << targetText().toStdString();
    EXPECT_EQ(accessibility.selectBeforeCaret("Hallo"), Check::moved);
    EXPECT_TRUE(accessibility.replaceSelection("!"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Notiz: Hallo und mehr!"; }))
        << targetText().toStdString();
}

TEST_F(AccessibilityTest, InsertsAtTheCaretAndReplacesTheSelection) {
    Platform::Desktop::AtspiTextTarget accessibility;
    // The bridge registers the window a moment after it appears.
    ASSERT_TRUE(waitUntil([&] { return accessibility.replaceSelection("Hallo"); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Hallo"; })) << targetText().toStdString();

    xdotool({"key", "shift+Left", "shift+Left"});
    // Selected: the insertion point is the selection's start, after "Hal".
    ASSERT_TRUE(waitUntil([&] { return accessibility.characterBeforeInsertion() == "l"; }));
    EXPECT_TRUE(accessibility.replaceSelection("xy"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Halxy"; })) << targetText().toStdString();

    // Focus moves to another field and back: the target follows the focus announcements.
    QString otherOutput = dir.filePath("other.txt");
    QProcess other;
    other.setProcessEnvironment(target.processEnvironment());
    ASSERT_NO_FATAL_FAILURE(startTarget(other, "ParlandioOther", otherOutput));
    // The other field, empty, has the focus once its toolkit has told the accessibility bus.
    ASSERT_TRUE(waitUntil([&] { return accessibility.characterBeforeInsertion() == ""; }));
    EXPECT_TRUE(accessibility.replaceSelection("B"));
    xdotool({"search", "--sync", "--onlyvisible", "--name", "ParlandioAccessible", "windowfocus", "--sync"});
    ASSERT_TRUE(waitUntil([&] { return accessibility.characterBeforeInsertion() == "y"; }));
    EXPECT_TRUE(accessibility.replaceSelection("!"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Halxy!"; })) << targetText().toStdString();
    QFile otherFile(otherOutput);
    ASSERT_TRUE(otherFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(otherFile.readAll(), "B");

    // Text beyond ASCII, with a character outside the BMP, arrives whole and nothing more.
    EXPECT_TRUE(accessibility.replaceSelection(" Grüße 👋"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Halxy! Grüße 👋"; })) << targetText().toStdString();
    other.kill();
    other.waitForFinished();
}

// The settings' accessibility button: the switch the desktop's settings write, or advice.
TEST_F(AccessibilityTest, TheButtonSwitchesAccessibilityOnOrSaysWhatToDo) {
    ASSERT_TRUE(Platform::Desktop::setAccessibilityEnabled(false));
    EXPECT_EQ(TextInsertionService::requestAccessibilityPermission(), std::nullopt);
    EXPECT_EQ(Platform::Desktop::accessibilityEnabled(), std::optional<bool>(true));

    if (!QStandardPaths::findExecutable("gnome-control-center").isEmpty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session", 1);
    const auto advice = TextInsertionService::requestAccessibilityPermission();
    session->useInThisProcess();
    ASSERT_TRUE(advice.has_value());
    EXPECT_NE(advice->find("at-spi2-core"), std::string::npos);
}

} // namespace
