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
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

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
    clipboard.putText("Hallo", "token", [&](auto reader) { readers.push_back(reader); });
    const std::uint64_t manager = readClipboardAsAnotherClient();
    ASSERT_NE(manager, 0u);
    EXPECT_NE(manager, *focused);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0], manager);

    ASSERT_TRUE(keys->paste());
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Hallo"; })) << targetText().toStdString();
    ASSERT_GE(readers.size(), 2u);
    for (std::size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i], focused);
    // Our own snapshot, the next insertion's first step: nobody fetched.
    readers.clear();
    EXPECT_FALSE(clipboard.snapshot().isEmpty());
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_FALSE(readers[0]);
}

TEST_F(PasteTest, PasteReachesTheTargetAndTheClipboardComesBack) {
    QApplication::clipboard()->setText("vorher");
    auto result = insert("Hallo Welt");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_EQ(result.method, TextInserting::InsertionMethod::clipboard);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Hallo Welt"; })) << targetText().toStdString();
    EXPECT_EQ(QApplication::clipboard()->text(), "vorher");

    // The correction: select the last insertion and paste over it.
    service->selectLastInsertedText(result.length);
    auto second = insert("Grüße");
    EXPECT_EQ(second.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Grüße"; })) << targetText().toStdString();
}

TEST_F(PasteTest, KeysAreSentCleanWhileTheUserStillHoldsAlt) {
    QApplication::clipboard()->setText("vorher");
    xdotool({"keydown", "alt"});
    auto result = insert("eins");
    EXPECT_EQ(result.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "eins"; })) << targetText().toStdString();

    xdotool({"keydown", "alt"});
    service->selectLastInsertedText(2);
    auto second = insert("zwei");
    EXPECT_TRUE(waitUntil([&] { return targetText() == "eizwei"; })) << targetText().toStdString();
    EXPECT_EQ(second.outcome, TextInserting::InsertionResult::Outcome::inserted);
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
    // selection waits for Z as well.
    xdotool({"keydown", "alt+z"});
    QProcess release;
    release.start("xdotool", {"sleep", "0.2", "keyup", "alt", "sleep", "0.2", "keyup", "z"});
    ASSERT_TRUE(release.waitForStarted());
    service->selectLastInsertedText(result.length);
    auto second = insert("zwei");
    EXPECT_EQ(second.outcome, TextInserting::InsertionResult::Outcome::inserted);
    EXPECT_TRUE(waitUntil([&] { return targetText() == "zwei"; })) << targetText().toStdString();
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

    Platform::Desktop::XTestKeystrokeSink keys;
    keys.selectLeft(2);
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
