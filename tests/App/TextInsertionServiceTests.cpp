#include "Services/TextInsertionService.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

using namespace Parlandio;
using namespace ParlandioTest;
using Outcome = TextInserting::InsertionResult::Outcome;
using Method = TextInserting::InsertionMethod;

namespace {

class FakeKeys : public Platform::Desktop::KeystrokeSink {
public:
    // A sink that learns the focus on the desktop's time tells it `focusAfter` later; until then it
    // names no window and no keys.
    void learnFocus(std::function<void(bool)> told) override {
        if (!focusAfter) return told(true);
        focusLearned = false;
        QTimer::singleShot(*focusAfter, [this, told] {
            focusLearned = true;
            told(true);
        });
    }
    std::optional<std::chrono::milliseconds> focusAfter;
    bool focusLearned = true;
    PasteKeys pasteKeysForFocus(bool) override { return focusLearned ? focusKeys : PasteKeys::none; }
    Platform::Desktop::InsertionRoad road() const override { return keysRoad; }
    std::optional<std::uint64_t> focusedWindow() override { return focusLearned ? window : std::nullopt; }
    std::optional<std::uint64_t> focusedClient() override { return client; }
    bool keysHeld() override {
        ++heldAsked;
        return held;
    }
    bool press(PasteKeys sent) {
        ++pastes;
        lastKeys = sent;
        if (onPaste) onPaste();
        return sendOk;
    }
    // A sink whose keys are answered one after another tells the chord's outcome this much later.
    void sendPaste(PasteKeys sent, std::function<void(bool)> told) override {
        if (!tellAfter) {
            told(press(sent));
            return;
        }
        const bool ok = press(sent);
        QTimer::singleShot(*tellAfter, [told, ok] { told(ok); });
    }
    // The desktop stands still from `stillFrom` until `stillUntil` (none: for good): what is asked
    // meanwhile is answered once it goes on.
    void whenDesktopAnswers(std::function<void()> answered) override {
        ++desktopAsked;
        const auto now = std::chrono::steady_clock::now();
        if (!stillFrom || now < *stillFrom || (stillUntil && now >= *stillUntil)) {
            answered();
            return;
        }
        if (stillUntil)
            QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(*stillUntil - now),
                               [answered] { answered(); });
    }
    std::optional<std::chrono::steady_clock::time_point> stillFrom, stillUntil;
    int desktopAsked = 0;
    bool takeUnansweredPress() override { return std::exchange(pressUnanswered, false); }
    Platform::Desktop::HeldKeyClosure takeHeldKeyClosure() override {
        return std::exchange(closure, Platform::Desktop::HeldKeyClosure::none);
    }
    Platform::Desktop::HeldKeyClosure closure = Platform::Desktop::HeldKeyClosure::none;
    bool roadToAllowAgain() const override { return toAllowAgain; }
    bool toAllowAgain = false;
    // The chord told not sent had a press the desktop never answered.
    bool pressUnanswered = false;
    std::optional<std::chrono::milliseconds> tellAfter;
    int pastes = 0;
    PasteKeys focusKeys = PasteKeys::controlV;
    bool held = false;
    int heldAsked = 0;
    PasteKeys lastKeys = PasteKeys::controlV;
    Platform::Desktop::InsertionRoad keysRoad = Platform::Desktop::InsertionRoad::xtestPaste;
    bool sendOk = true;
    std::function<void()> onPaste;
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> client;
};

// A clipboard whose reader the test plays: fetch() hands the text out as a target would.
class FakeClipboard : public Platform::Desktop::ClipboardBackend {
public:
    Platform::Desktop::ClipboardSnapshot snapshot() override { return content; }
    // Where readDelay is set, the old content arrives that much later on the event loop (a slow
    // compositor or owner), with `readWhole` telling whether all of it came.
    void snapshotAsync(OnSnapshot done) override {
        Platform::Desktop::ClipboardSnapshot read = content;
        read.whole = readWhole;
        if (readDelay < 0) {
            done(std::move(read));
            return;
        }
        QTimer::singleShot(readDelay, [done, read] { done(read); });
    }
    int readDelay = -1;
    bool readWhole = true;
    void putText(const std::string& text, const std::string& t, OnServed served, bool selection) override {
        // The user copied after the read: the put goes only over what was read, and takes nothing.
        if (copiedBeforePut) {
            userCopies(*std::exchange(copiedBeforePut, std::nullopt));
            return;
        }
        alsoSelection = selection;
        if (selection) {
            selectionContent = {{{"text/plain", QByteArray::fromStdString(text)}}};
            selectionToken = t;
        }
        if (manager) QTimer::singleShot(managerDelay, [this] { fetch(managerReader); });
        if (onPut) onPut();
        content = {{{"text/plain", QByteArray::fromStdString(text)}}};
        token = t;
        onServed = std::move(served);
        ++puts;
    }
    bool holdsToken(const std::string& t) override { return !token.empty() && token == t; }
    void restore(const Platform::Desktop::ClipboardSnapshot& s) override {
        content = s;
        token.clear();
        ++restores;
    }
    Platform::Desktop::ClipboardSnapshot selectionSnapshot() override { return selectionContent; }
    bool selectionHoldsToken(const std::string& t) override {
        return !selectionToken.empty() && selectionToken == t;
    }
    void restoreSelection(const Platform::Desktop::ClipboardSnapshot& s) override {
        selectionContent = s;
        selectionToken.clear();
        ++selectionRestores;
    }
    bool namesFetchesBy(Reader client) const override { return naming && client; }
    void fetch(Reader reader = std::nullopt, bool readerWaited = true) {
        if (onServed) onServed({reader, readerWaited});
    }
    // The user copies something else.
    void userCopies(const std::string& text) {
        content = {{{"text/plain", QByteArray::fromStdString(text)}}};
        token.clear();
    }
    void handOverBeforeQuit() override {
        ++handOvers;
        handedOver = text();
    }
    static std::string textOf(const Platform::Desktop::ClipboardSnapshot& snapshot) {
        for (const auto& [format, bytes] : snapshot.formats)
            if (format == "text/plain") return bytes.toStdString();
        return "";
    }
    std::string text() const { return textOf(content); }
    std::string selectionText() const { return textOf(selectionContent); }

    Platform::Desktop::ClipboardSnapshot content;
    std::string token;
    OnServed onServed;
    int puts = 0;
    int restores = 0;
    Platform::Desktop::ClipboardSnapshot selectionContent;
    std::string selectionToken;
    int selectionRestores = 0;
    bool alsoSelection = false;
    bool manager = false; // a clipboard manager copies every new content as soon as it can
    Reader managerReader;
    std::chrono::milliseconds managerDelay{0};
    bool naming = false; // tells who fetches
    std::function<void()> onPut;
    std::optional<std::string> copiedBeforePut;
    int handOvers = 0;
    std::string handedOver; // what the clipboard held when it was handed to the manager
};

// Called on another thread than the test's: it records where, and the test reads it after the
// call has returned to the event loop.
class FakeAccessibility : public Platform::Desktop::EditableTextTarget {
public:
    bool replaceSelection(const std::string& text) override {
        callerThread = std::this_thread::get_id();
        // A busy application: the call ends only once the caller's loop let it go (at most 10 s).
        for (int waited = 0; releasedBy && !*releasedBy && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!works) return false;
        inserted.push_back(text);
        return true;
    }
    std::optional<std::string> characterBeforeInsertion() override { return before; }
    Platform::Desktop::InsertionRoad road() const override { return targetRoad; }
    CaretCheck selectBeforeCaret(const std::string& text) override {
        checked.push_back(text);
        return caret;
    }
    bool works = false;
    Platform::Desktop::InsertionRoad targetRoad = Platform::Desktop::InsertionRoad::accessibility;
    std::optional<std::string> before; // absent: the control does not show its text
    const std::atomic<bool>* releasedBy = nullptr;
    std::thread::id callerThread;
    CaretCheck caret = CaretCheck::unknown;
    std::vector<std::string> inserted;
    std::vector<std::string> checked;
};

class TextInsertionTest : public ::testing::Test {
protected:
    TextInsertionTest() {
        ensureApplication();
        clipboard.content = {{{"text/plain", "vorher"}}};
    }
    TextInsertionService
    make(bool trusted = true,
         std::chrono::milliseconds managerGrace = TextInsertionService::Timing{}.managerGrace,
         std::chrono::milliseconds managerWait = TextInsertionService::Timing{}.managerWait,
         std::chrono::milliseconds keyReleaseWait = TextInsertionService::Timing{}.keyReleaseWait) {
        TextInsertionService::Timing timing;
        timing.pasteDeadline = std::chrono::milliseconds(300);
        timing.restoreDelay = std::chrono::milliseconds(50);
        timing.desktopHeldUp = std::chrono::milliseconds(100);
        timing.desktopWaitLimit = std::chrono::milliseconds(1500);
        timing.managerGrace = managerGrace;
        timing.managerWait = managerWait;
        timing.keyReleaseWait = keyReleaseWait;
        return TextInsertionService(
            keys, clipboard, &accessibility, [trusted] { return trusted; }, timing);
    }
    TextInserting::InsertionResult insert(TextInsertionService& service, const std::string& text) {
        auto task = service.insertText(text);
        waitFor(task);
        return task.await_resume();
    }
    TextInserting::CaretCheck select(TextInsertionService& service, const std::string& text) {
        auto task = service.selectLastInsertion(text);
        waitFor(task);
        return task.await_resume();
    }
    FakeKeys keys;
    FakeClipboard clipboard;
    FakeAccessibility accessibility;
};

TEST(UserPerceivedLengthTest, CountsGraphemeClusters) {
    struct Case {
        const char* text;
        std::int64_t length;
    };
    for (Case c : {Case{"", 0}, Case{"Hallo Welt", 10}, Case{"Grüße", 5}, Case{"e\u0301", 1},
                   Case{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1}, Case{"\U0001F1E9\U0001F1EA!", 2},
                   Case{"a\r\nb", 3}})
        EXPECT_EQ(userPerceivedLength(c.text), c.length) << c.text;
}

TEST_F(TextInsertionTest, WithoutPermissionNothingIsInsertedAndOneLineIsWritten) {
    auto service = make(false);
    TextInserting::InsertionResult result;
    std::string out = captureStdout([&] { result = insert(service, "Grüße"); });
    EXPECT_EQ(out, "[Parlandio] No accessibility permission — skipping insertion\n");
    EXPECT_EQ(result.outcome, Outcome::noPermission);
    EXPECT_EQ(result.text, "Grüße");
    EXPECT_EQ(result.length, 5);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(clipboard.puts, 0);
    EXPECT_TRUE(accessibility.inserted.empty());
}

TEST_F(TextInsertionTest, AccessibilityInsertionLeavesTheClipboardAlone) {
    accessibility.works = true;
    auto service = make();
    auto result = insert(service, "Hallo");
    EXPECT_EQ(result.outcome, Outcome::inserted);
    EXPECT_EQ(result.method, Method::accessibility);
    EXPECT_EQ(accessibility.inserted, std::vector<std::string>{"Hallo"});
    EXPECT_EQ(clipboard.puts, 0);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(toString(result.method), "accessibility");
}

TEST_F(TextInsertionTest, TextCutInsideACharacterIsInsertedAndCountedAsValidText) {
    accessibility.works = true;
    auto service = make();
    auto result = insert(service, "Gr\xC3");
    EXPECT_EQ(result.outcome, Outcome::inserted);
    EXPECT_EQ(result.text, "Gr\uFFFD");
    EXPECT_EQ(result.length, 3);
    EXPECT_EQ(accessibility.inserted, std::vector<std::string>{"Gr\uFFFD"});
}

TEST_F(TextInsertionTest, ClipboardIsRestoredOnlyAfterThePasteWasFetched) {
    auto service = make();
    bool restoredBeforeFetch = false;
    keys.onPaste = [&] {
        // A slow target fetches the text 150 ms after the chord (later than a fixed 0.2 s would
        // allow for a slower one; the restore must wait for it either way).
        QTimer::singleShot(150, [&] {
            restoredBeforeFetch = clipboard.restores > 0;
            EXPECT_EQ(clipboard.text(), "Diktat");
            clipboard.fetch();
        });
    };
    auto result = insert(service, "Diktat");
    EXPECT_FALSE(restoredBeforeFetch);
    EXPECT_EQ(result.outcome, Outcome::inserted);
    EXPECT_EQ(result.method, Method::clipboard);
    EXPECT_EQ(clipboard.text(), "vorher");
    EXPECT_EQ(clipboard.restores, 1);
}

// The text takes the clipboard's place only once its old content is held; the event loop runs on
// while it is read. Where it could not be read whole, the result says so and what arrived comes back.
TEST_F(TextInsertionTest, TheOldClipboardIsHeldBeforeTheTextTakesItsPlaceAndAReadNotWholeIsSaid) {
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "read whole" : "read not whole");
        auto service = make();
        clipboard.content = {{{"text/plain", "vorher"}}};
        clipboard.puts = 0;
        clipboard.restores = 0;
        clipboard.readDelay = 300;
        clipboard.readWhole = whole;
        int turns = 0;
        int putsWhileReading = -1;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(10);
        QTimer::singleShot(200, [&] { putsWhileReading = clipboard.puts; });
        keys.onPaste = [&] { QTimer::singleShot(20, [&] { clipboard.fetch(); }); };
        auto result = insert(service, "Diktat");
        EXPECT_EQ(putsWhileReading, 0);
        EXPECT_GT(turns, 10);
        EXPECT_EQ(result.outcome, Outcome::inserted);
        EXPECT_EQ(result.oldClipboardNotSaved, !whole);
        EXPECT_EQ(clipboard.text(), "vorher");
        EXPECT_EQ(clipboard.restores, 1);
    }
}

TEST_F(TextInsertionTest, TheResultAndTheLogNameTheRoadThatServed) {
    using Road = Platform::Desktop::InsertionRoad;
    using Keys = Platform::Desktop::PasteKeys;
    struct Case {
        bool direct;  // the direct target takes the text
        Road offered; // the road of the direct target, or of the paste keys
        Keys keys;    // the chord the focused window understands
        bool fetched; // the window fetches the paste
        Road named;
        const char* logged;
    };
    for (const Case& c : {
             Case{true, Road::accessibility, Keys::controlV, false, Road::accessibility, "accessibility"},
             Case{true, Road::inputMethod, Keys::controlV, false, Road::inputMethod,
                  "accessibility (input method)"},
             Case{false, Road::xtestPaste, Keys::controlV, true, Road::xtestPaste, "clipboard (XTest paste)"},
             Case{false, Road::virtualKeyboard, Keys::shiftInsert, true, Road::virtualKeyboard,
                  "clipboard (virtual keyboard)"},
             Case{false, Road::fakeInput, Keys::controlShiftV, true, Road::fakeInput,
                  "clipboard (fake input)"},
             Case{false, Road::remoteDesktopPortal, Keys::controlV, true, Road::remoteDesktopPortal,
                  "clipboard (RemoteDesktop portal)"},
             Case{false, Road::fakeInput, Keys::controlV, false, Road::clipboardOnly,
                  "clipboard (clipboard only)"},
             // No chord reaches the window: none is sent, and the text stays where it was put.
             Case{false, Road::fakeInput, Keys::none, true, Road::clipboardOnly,
                  "clipboard (clipboard only)"},
         }) {
        SCOPED_TRACE(c.logged);
        accessibility.works = c.direct;
        accessibility.targetRoad = c.offered;
        keys.keysRoad = c.offered;
        keys.focusKeys = c.keys;
        keys.pastes = 0;
        keys.onPaste = [&] {
            if (c.fetched) QTimer::singleShot(0, [&] { clipboard.fetch(); });
        };
        clipboard.content = {{{"text/plain", "vorher"}}};
        auto service = make();
        TextInserting::InsertionResult result;
        captureStdout([&] { result = insert(service, "Diktat"); });
        ASSERT_TRUE(result.road.has_value());
        EXPECT_EQ(*result.road, c.named);
        EXPECT_EQ(describeInsertion(result), c.logged);
        if (c.keys == Keys::none) {
            EXPECT_EQ(keys.pastes, 0);
            EXPECT_EQ(clipboard.text(), "Diktat");
        }
    }
}

TEST_F(TextInsertionTest, APasteNobodyFetchesLeavesTheTextOnTheClipboardAndSaysSo) {
    auto service = make();
    clipboard.fetch(); // fetches before the chord (clipboard managers) do not count
    std::string out;
    TextInserting::InsertionResult result;
    out = captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_FALSE(result.inserted());
    EXPECT_EQ(clipboard.text(), "Diktat");
    EXPECT_EQ(clipboard.restores, 0);
    EXPECT_NE(out.find("not fetched"), std::string::npos);
    EXPECT_NE(out.find("stays on the clipboard"), std::string::npos);

    EXPECT_FALSE(result.keysToAllowAgain);

    // The keys' own road is gone until the user allows it again: the result says so.
    keys.sendOk = false;
    keys.toAllowAgain = true;
    clipboard.content = {{{"text/plain", "vorher"}}};
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_EQ(clipboard.text(), "Diktat");
    EXPECT_TRUE(result.keysToAllowAgain);

    // The keyboard's session was closed before this paste for a press never answered (the Shift
    // that opens it), and no chord reaches the window: the result names the press, not a release.
    keys.focusKeys = Platform::Desktop::PasteKeys::none;
    keys.closure = Platform::Desktop::HeldKeyClosure::ended;
    keys.pressUnanswered = true;
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_EQ(result.heldKeyClosure, Platform::Desktop::HeldKeyClosure::ended);
    EXPECT_TRUE(result.pressUnanswered);
    EXPECT_TRUE(result.keysToAllowAgain);
}

// Where the sink tells the chord's outcome later (its keys answered one by one), a chord that failed
// is no insertion even where the window fetched the text meanwhile; a chord that went out whole
// gets the full deadline for the fetch after it was told. A chord whose press the desktop never
// answered may have been typed all the same: the window's fetch tells, and the old clipboard comes
// back; without a fetch the text stays, told as perhaps inserted, not as failed.
TEST_F(TextInsertionTest, AChordToldFailedIsNoInsertionAndTheFetchIsAwaitedAfterTheChord) {
    struct Case {
        const char* name;
        bool sent;
        bool pressUnanswered;
        int fetchAfterMs; // -1: never fetched
        Outcome outcome;
    };
    for (const Case& c : {Case{"failed, fetched", false, false, 50, Outcome::leftOnClipboard},
                          Case{"sent, fetched after the deadline counted from the chord", true, false, 500,
                               Outcome::inserted},
                          Case{"a press never answered, fetched", false, true, 50, Outcome::inserted},
                          Case{"a press never answered, fetched after the deadline counted from the chord",
                               false, true, 500, Outcome::inserted},
                          Case{"a press never answered, never fetched", false, true, -1,
                               Outcome::perhapsInserted}}) {
        SCOPED_TRACE(c.name);
        keys.sendOk = c.sent;
        keys.tellAfter = std::chrono::milliseconds(400);
        keys.onPaste = [&] {
            keys.pressUnanswered = c.pressUnanswered;
            if (c.fetchAfterMs >= 0) QTimer::singleShot(c.fetchAfterMs, [&] { clipboard.fetch(); });
        };
        clipboard.content = {{{"text/plain", "vorher"}}};
        clipboard.restores = 0;
        auto service = make();
        TextInserting::InsertionResult result;
        const std::string out = captureStdout([&] { result = insert(service, "Diktat"); });
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.pressUnanswered, c.pressUnanswered);
        EXPECT_EQ(clipboard.text(), c.outcome == Outcome::inserted ? "vorher" : "Diktat");
        EXPECT_EQ(out.find("could not be sent") != std::string::npos, !c.sent && !c.pressUnanswered) << out;
        if (c.outcome == Outcome::perhapsInserted) {
            EXPECT_EQ(result.road, Platform::Desktop::InsertionRoad::clipboardOnly);
        }
    }
}

// The window's time to fetch runs in the desktop's time (here a deadline of 0.3 s): a desktop that
// stands still after the chord's answer holds the window's fetch too, and the window gets its time
// again once the desktop answers, also where the stop ended before the deadline. A desktop that never
// answers again leaves the outcome unknown by the total bound (1.5 s here). Wherever the text stays
// on the clipboard, the result says that it took the place of the old content.
TEST_F(TextInsertionTest, ThePastesFetchIsJudgedInTheDesktopsTime) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        int stillFromMs, stillForMs; // after the chord; -1: the desktop never answers again
        int fetchAfterMs;            // after the chord; -1: never fetched
        Outcome outcome;
        int atLeastMs, atMostMs; // the insertion's length after the chord
        int gaveUpAfterMs = -1;  // after the chord, a reader that had stopped waiting asks for the text
    };
    for (const Case& c : {
             Case{"stopped at the chord, fetched after the stop", 0, 800, 850, Outcome::inserted, 850, 1100},
             Case{"stopped at the chord, never fetched", 0, 800, -1, Outcome::leftOnClipboard, 1100, 1450},
             Case{"stopped within the window, fetched past the plain deadline", 50, 200, 400, Outcome::inserted,
                  400, 700},
             Case{"never answering again", 0, -1, -1, Outcome::perhapsInserted, 1500, 1900},
             Case{"answering, never fetched", -1, 0, -1, Outcome::leftOnClipboard, 300, 600},
             // The window's read gave up during the stop: a later reader's fetch is not the paste.
             Case{"stopped at the chord, the window gave up, another reader fetched after the stop", 0, 800, 900,
                  Outcome::leftOnClipboard, 850, 1100, 850},
         }) {
        SCOPED_TRACE(c.name);
        clipboard.content = {{{"text/plain", "vorher"}}};
        clipboard.restores = 0;
        std::optional<Clock::time_point> chord;
        keys.onPaste = [&] {
            chord = Clock::now();
            if (c.stillFromMs >= 0) {
                keys.stillFrom = *chord + milliseconds(c.stillFromMs);
                keys.stillUntil.reset();
                if (c.stillForMs >= 0) keys.stillUntil = *keys.stillFrom + milliseconds(c.stillForMs);
            }
            if (c.gaveUpAfterMs >= 0)
                QTimer::singleShot(c.gaveUpAfterMs, [&] { clipboard.fetch(std::nullopt, false); });
            if (c.gaveUpAfterMs >= 0)
                QTimer::singleShot(c.gaveUpAfterMs, [&] { clipboard.fetch(std::nullopt, false); });
            if (c.fetchAfterMs >= 0) QTimer::singleShot(c.fetchAfterMs, [&] { clipboard.fetch(); });
        };
        auto service = make();
        TextInserting::InsertionResult result;
        const std::string out = captureStdout([&] { result = insert(service, "Diktat"); });
        keys.stillFrom.reset();
        ASSERT_TRUE(chord);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - *chord).count();
        EXPECT_EQ(result.outcome, c.outcome) << out;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        const bool inserted = c.outcome == Outcome::inserted;
        EXPECT_EQ(clipboard.text(), inserted ? "vorher" : "Diktat");
        EXPECT_EQ(result.oldClipboardReplaced, !inserted);
        EXPECT_EQ(out.find("whether the paste arrived is not known") != std::string::npos,
                  c.outcome == Outcome::perhapsInserted)
            << out;
    }
    // Where the clipboard was empty, the text stays without replacing anything of the user's.
    clipboard.content = {};
    keys.onPaste = {};
    auto service = make();
    TextInserting::InsertionResult result;
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_FALSE(result.oldClipboardReplaced);
}

TEST_F(TextInsertionTest, AClipboardManagersFetchRightAfterTheTextWasPutIsNotThePaste) {
    clipboard.manager = true;
    auto service = make();
    TextInserting::InsertionResult result;
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_EQ(clipboard.text(), "Diktat");

    // With a target that does fetch, the manager's earlier copy changes nothing.
    keys.onPaste = [&] { QTimer::singleShot(20, [&] { clipboard.fetch(); }); };
    clipboard.content = {{{"text/plain", "vorher"}}};
    EXPECT_EQ(insert(service, "Diktat").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.text(), "vorher");
}

// On a busy desktop a clipboard manager that copied the earlier texts at once copies this one late,
// after the grace: the chord waits for that copy, so it is not taken for the paste and the old
// content does not come back before the target has read the text.
TEST_F(TextInsertionTest, AManagerThatCopiedEarlierTextsIsWaitedForBeforeTheChord) {
    clipboard.manager = true;
    auto service = make();
    std::string readByTarget;
    keys.onPaste = [&] {
        QTimer::singleShot(250, [&] {
            readByTarget = clipboard.text();
            clipboard.fetch();
        });
    };
    EXPECT_EQ(insert(service, "erstes").outcome, Outcome::inserted);
    EXPECT_EQ(readByTarget, "erstes");

    clipboard.managerDelay = std::chrono::milliseconds(200);
    EXPECT_EQ(insert(service, "zweites").outcome, Outcome::inserted);
    EXPECT_EQ(readByTarget, " zweites");
    EXPECT_EQ(clipboard.text(), "vorher");
}

// A busy machine can hold the loop up past a deadline while what it waits for is due already: the
// window's fetch that came in time is still the paste, and a manager's copy that came in time is
// still no paste. A handler that holds the loop plays the busy machine.
TEST_F(TextInsertionTest, ALoopHeldUpPastADeadlineServesWhatCameInTimeFirst) {
    const auto holdTheLoop = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    clipboard.manager = true;
    auto service = make(true, TextInsertionService::Timing{}.managerGrace, std::chrono::milliseconds(200));
    std::string readByTarget;
    const auto target = [&] {
        readByTarget = clipboard.text();
        clipboard.fetch();
    };
    // The window fetches 250 ms after the chord, within the paste's 300 ms; the loop is held from
    // 200 ms to 500 ms.
    keys.onPaste = [&] {
        QTimer::singleShot(200, holdTheLoop);
        QTimer::singleShot(250, target);
    };
    EXPECT_EQ(insert(service, "erstes").outcome, Outcome::inserted);
    EXPECT_EQ(readByTarget, "erstes");
    EXPECT_EQ(clipboard.text(), "vorher");

    // The manager, seen before, copies 100 ms after the put, within its 200 ms; the loop is held
    // from 50 ms to 350 ms. The window reads later than the old content would come back after a
    // copy taken for the paste.
    clipboard.managerDelay = std::chrono::milliseconds(100);
    clipboard.onPut = [&] { QTimer::singleShot(50, holdTheLoop); };
    keys.onPaste = [&] { QTimer::singleShot(100, target); };
    EXPECT_EQ(insert(service, "zweites").outcome, Outcome::inserted);
    EXPECT_EQ(readByTarget, " zweites");
    EXPECT_EQ(clipboard.text(), "vorher");
}

// A manager that stopped copying is waited for once, then no more.
TEST_F(TextInsertionTest, AManagerThatNoLongerCopiesIsWaitedForOnlyOnce) {
    clipboard.manager = true;
    auto service = make(true, TextInsertionService::Timing{}.managerGrace, std::chrono::seconds(3));
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    EXPECT_EQ(insert(service, "erstes").outcome, Outcome::inserted);

    clipboard.manager = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(insert(service, "zweites").outcome, Outcome::inserted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(insert(service, "drittes").outcome, Outcome::inserted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Where the clipboard says who fetches, the focused window's client fetching is the paste: the
// chord goes without the managers' grace (long here), and another client's fetch is not the paste.
TEST_F(TextInsertionTest, WhereReadersAreNamedThePasteIsTheFocusedClientsFetchAndNeedsNoGrace) {
    clipboard.naming = true;
    clipboard.manager = true;
    clipboard.managerReader = 9;
    keys.client = 7;
    auto service = make(true, std::chrono::seconds(20));
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(7); }); };
    const auto start = std::chrono::steady_clock::now();
    auto result = insert(service, "Diktat");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.text(), "vorher");

    // The manager fetches after the chord and the target never does: the text stays.
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(9); }); };
    clipboard.manager = false;
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_EQ(clipboard.text(), " Diktat");

    // Without the focused client the chord waits for the grace, as where readers are not named.
    keys.client.reset();
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(7); }); };
    auto waiting = make(true, std::chrono::milliseconds(100));
    clipboard.content = {{{"text/plain", "vorher"}}};
    clipboard.manager = true;
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_EQ(insert(waiting, "Diktat").outcome, Outcome::inserted);
    EXPECT_GE(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(100));
}

// The user lets go of the hot key only after the loop has turned a number of times while the keys
// were waited for: a chord sent with the keys down, or a wait that holds the loop, never sees them
// come up. The wait's own bound is far away, so that a busy machine does not reach it first.
TEST_F(TextInsertionTest, HeldKeysAreWaitedForWithoutFreezingTheEventLoop) {
    keys.held = true;
    bool heldAtPaste = true;
    keys.onPaste = [&] {
        heldAtPaste = keys.held;
        QTimer::singleShot(0, [&] { clipboard.fetch(); });
    };
    int turnsWhileWaited = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (keys.heldAsked > 0 && keys.held && ++turnsWhileWaited == 8) keys.held = false;
    });
    ticker.start(10);
    const TextInsertionService::Timing defaults;
    auto service = make(true, defaults.managerGrace, defaults.managerWait, std::chrono::seconds(30));
    EXPECT_EQ(insert(service, "Diktat").outcome, Outcome::inserted);
    EXPECT_FALSE(heldAtPaste);
}

TEST_F(TextInsertionTest, ATerminalGetsShiftInsertAndTheSelectionItReads) {
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    auto service = make();
    using Keys = Platform::Desktop::KeystrokeSink::PasteKeys;
    for (Keys focus : {Keys::controlV, Keys::shiftInsert}) {
        keys.focusKeys = focus;
        EXPECT_EQ(insert(service, "ls -l").outcome, Outcome::inserted);
        EXPECT_EQ(keys.lastKeys, focus);
        EXPECT_EQ(clipboard.alsoSelection, focus == Keys::shiftInsert);
    }
}

TEST_F(TextInsertionTest, EveryFormatComesBackAndAnEmptyClipboardIsLeftEmpty) {
    clipboard.content = {
        {{"image/png", QByteArray("\x89PNG\r\n", 6)}, {"text/uri-list", "file:///tmp/a.png\r\n"}}};
    auto saved = clipboard.content.formats;
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    auto service = make();
    EXPECT_EQ(insert(service, "eins").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.content.formats, saved);

    clipboard.content = {};
    EXPECT_EQ(insert(service, "zwei").outcome, Outcome::inserted);
    EXPECT_TRUE(clipboard.content.isEmpty());

    // Nothing could be read: the dictation stays rather than an emptiness the user never had.
    clipboard.readWhole = false;
    EXPECT_EQ(insert(service, "drei").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.text(), " drei");
}

TEST_F(TextInsertionTest, SomethingTheUserCopiedMeanwhileIsNotOverwritten) {
    keys.onPaste = [&] {
        QTimer::singleShot(0, [&] {
            clipboard.fetch();
            clipboard.userCopies("neu kopiert");
        });
    };
    auto service = make();
    EXPECT_EQ(insert(service, "Diktat").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.text(), "neu kopiert");
    EXPECT_EQ(clipboard.restores, 0);
}

// The user copies after the clipboard was read (quickly, or from a slow owner) and before the text
// is put: their copy is read again, and it is what comes back after the paste; the result is a
// plain insertion, nothing lost.
TEST_F(TextInsertionTest, ACopyBetweenTheReadAndThePutIsWhatComesBack) {
    for (const int readDelay : {-1, 300}) {
        SCOPED_TRACE(readDelay);
        clipboard.userCopies("vorher");
        clipboard.readDelay = readDelay;
        clipboard.copiedBeforePut = "neu kopiert";
        const int puts = clipboard.puts;
        keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
        auto service = make();
        const auto result = insert(service, "Diktat");
        EXPECT_EQ(result.outcome, Outcome::inserted);
        EXPECT_FALSE(result.oldClipboardNotSaved);
        EXPECT_FALSE(result.oldClipboardReplaced);
        EXPECT_EQ(clipboard.puts, puts + 1);
        EXPECT_EQ(clipboard.text(), "neu kopiert");
    }
}

TEST_F(TextInsertionTest, TheCorrectionSelectsOnlyWhatTheTargetShowsBeforeTheCaret) {
    using Check = TextInserting::CaretCheck;
    for (Check check : {Check::selected, Check::moved, Check::unknown}) {
        accessibility.caret = check;
        auto service = make();
        EXPECT_EQ(select(service, "Grüße"), check);
    }
    EXPECT_EQ(accessibility.checked, (std::vector<std::string>(3, "Grüße")));
    // Never by counting keys: the user's own typing may stand there.
    EXPECT_EQ(keys.pastes, 0);
    // Without permission nothing is looked at.
    auto untrusted = make(false);
    EXPECT_EQ(select(untrusted, "Grüße"), Check::unknown);
    EXPECT_EQ(accessibility.checked.size(), 3u);
}

// A road that learns the focused window on the desktop's time (sway, over its socket) is waited for
// with the event loop free: the window and the paste keys come from its answer, never from before it.
TEST_F(TextInsertionTest, TheFocusLearnedLateIsAwaitedWithTheEventLoopFree) {
    keys.focusAfter = std::chrono::milliseconds(200);
    keys.window = 7;
    auto service = make();
    std::string put;
    keys.onPaste = [&] {
        put = clipboard.text();
        QTimer::singleShot(0, [&] { clipboard.fetch(); });
    };
    int turns = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++turns; });
    tick.start(10);
    auto first = service.insertText("drei");
    EXPECT_FALSE(first.isReady());
    waitFor(first);
    EXPECT_EQ(first.await_resume().outcome, Outcome::inserted);
    EXPECT_GT(turns, 10); // the loop was not held while the focus was not told
    EXPECT_EQ(put, "drei");
    // The same window named again: the next dictation follows the first one's last character.
    ASSERT_EQ(insert(service, "vier").outcome, Outcome::inserted);
    EXPECT_EQ(put, " vier");
    EXPECT_EQ(keys.pastes, 2);
}

TEST(SeparatingSpaceTest, FollowsTheCharacterBeforeTheCaret) {
    struct Case {
        const char* name;
        std::optional<std::string> before; // absent: not known
        const char* text;
        bool space;
    };
    const Case cases[] = {
        {"empty field", "", "water eight", false},
        {"after a letter", "c", "water eight", true},
        {"after a digit", "8", "three", true},
        {"after a space", " ", "blue", false},
        {"after an opening bracket", "(", "blue", false},
        {"after a comma", ",", "wie geht's", true},
        {"after a closing bracket", ")", "und", true},
        {"after a closing quote", "\u201D", "und", true},
        {"after a guillemet that opens", "\u00AB", "und", false},
        {"after a full stop", ".", "Neu", true},
        {"after a newline", "\n", "Neu", false},
        {"after a letter beyond ASCII", "\u00DF", "und", true},
        {"after a combining accent", "\u0301", "und", true},
        {"after a hyphen", "-", "Zeit", false},
        {"dictation starts with a comma", "c", ", dann", false},
        {"dictation starts with a space", "c", " dann", false},
        {"not known", std::nullopt, "water eight", false},
        {"empty dictation", "c", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(needsSeparatingSpace(c.before, c.text), c.space) << c.name;
}

TEST_F(TextInsertionTest, ConsecutiveDictationsGetOneSpaceButTheResultIsTheDictation) {
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    accessibility.works = true;
    accessibility.before = "abc"; // only its last character is asked for; any text ending so will do
    auto service = make();
    auto result = insert(service, "water eight");
    EXPECT_EQ(accessibility.inserted, std::vector<std::string>{" water eight"});
    // The correction later selects the dictation, not the space in front of it.
    EXPECT_EQ(result.text, "water eight");
    EXPECT_EQ(result.length, 11);

    // A target that does not show its text: what this service inserted there last decides. The
    // first dictation into a window gets no space; the next one into the same window does, also
    // after dictations into other windows.
    accessibility.works = false;
    accessibility.before = std::nullopt;
    auto pasted = [&](const std::string& text) {
        std::string put;
        keys.onPaste = [&] {
            put = clipboard.text();
            QTimer::singleShot(0, [&] { clipboard.fetch(); });
        };
        EXPECT_EQ(insert(service, text).outcome, Outcome::inserted);
        return put;
    };
    keys.window = 7;
    EXPECT_EQ(pasted("three"), "three");
    EXPECT_EQ(pasted("blue"), " blue");
    keys.window = 8;
    EXPECT_EQ(pasted("drei"), "drei");
    keys.window = 7;
    EXPECT_EQ(pasted("zwei"), " zwei");
    keys.window = 9;
    EXPECT_EQ(pasted("Ende\n"), "Ende\n");
    EXPECT_EQ(pasted("neu"), "neu"); // after the line break
    // The last dictation selected for its correction: its replacement follows what stood before it.
    keys.window = 8;
    EXPECT_EQ(pasted("vier"), " vier");
    accessibility.caret = TextInserting::CaretCheck::selected;
    EXPECT_EQ(select(service, "vier"), TextInserting::CaretCheck::selected);
    EXPECT_EQ(pasted("fünf"), "fünf");
    EXPECT_EQ(pasted("sechs"), " sechs");
}

// Windows nobody can name (native windows on GNOME) count as one for the spacing, as long as no
// insertion found the focus on a named window or on a control that shows its text: after that, the
// next unnamed window may be a fresh, empty one.
TEST_F(TextInsertionTest, WindowsNobodyCanNameCountAsOneUntilTheFocusIsSeenElsewhere) {
    accessibility.works = false;
    auto service = make();
    struct Step {
        const char* name;
        std::optional<std::uint64_t> window;
        std::optional<std::string> shown; // the text before the caret, where the control shows it
        bool fetched;                      // the target fetches the paste
        const char* text;
        const char* put;
    };
    const Step steps[] = {
        {"first into an unnamed window", std::nullopt, std::nullopt, true, "Ja.", "Ja."},
        {"next into it", std::nullopt, std::nullopt, true, "Ja.", " Ja."},
        {"a paste nobody fetched changes nothing", std::nullopt, std::nullopt, false, "nie", " nie"},
        {"and again", std::nullopt, std::nullopt, true, "blue", " blue"},
        {"a named window", 7, std::nullopt, true, "drei", "drei"},
        {"unnamed after it: maybe another window", std::nullopt, std::nullopt, true, "vier", "vier"},
        {"unnamed again", std::nullopt, std::nullopt, true, "fünf", " fünf"},
        {"a control that shows its text, not named", std::nullopt, "", true, "sechs", "sechs"},
        {"unnamed after it", std::nullopt, std::nullopt, true, "sieben", "sieben"},
        {"the named window keeps its own", 7, std::nullopt, true, "acht", " acht"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        keys.window = step.window;
        accessibility.before = step.shown;
        std::string put;
        keys.onPaste = [&] {
            put = clipboard.text();
            if (step.fetched) QTimer::singleShot(0, [&] { clipboard.fetch(); });
        };
        EXPECT_EQ(insert(service, step.text).outcome, step.fetched ? Outcome::inserted : Outcome::leftOnClipboard);
        EXPECT_EQ(put, step.put);
    }
}

TEST_F(TextInsertionTest, TheTerminalsPrimarySelectionComesBackAfterThePaste) {
    keys.focusKeys = Platform::Desktop::KeystrokeSink::PasteKeys::shiftInsert;
    std::vector<QByteArray> read; // what the terminal read from the selection at each paste
    keys.onPaste = [&] {
        QTimer::singleShot(0, [&] {
            read.push_back(clipboard.selectionContent.formats.front().second);
            clipboard.fetch();
        });
    };
    auto service = make();
    const Platform::Desktop::ClipboardSnapshot selected{{{"text/plain", "markiert"}}};
    clipboard.selectionContent = selected;
    EXPECT_EQ(insert(service, "ls -l").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.selectionContent.formats, selected.formats);
    EXPECT_EQ(clipboard.text(), "vorher");

    // Nothing was selected: the dictation does not stay selected either.
    clipboard.selectionContent = {};
    EXPECT_EQ(insert(service, "pwd").outcome, Outcome::inserted);
    EXPECT_TRUE(clipboard.selectionContent.isEmpty());
    EXPECT_EQ(read, (std::vector<QByteArray>{"ls -l", " pwd"}));

    // The user selects something else meanwhile: that stays.
    keys.onPaste = [&] {
        QTimer::singleShot(0, [&] {
            clipboard.fetch();
            clipboard.selectionContent = {{{"text/plain", "neu markiert"}}};
            clipboard.selectionToken.clear();
        });
    };
    const int restores = clipboard.selectionRestores;
    EXPECT_EQ(insert(service, "cd").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.selectionRestores, restores);

    // An ordinary window's paste leaves the selection alone.
    keys.focusKeys = Platform::Desktop::KeystrokeSink::PasteKeys::controlV;
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    clipboard.selectionContent = selected;
    EXPECT_EQ(insert(service, "Hallo").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.selectionRestores, restores);
    EXPECT_EQ(clipboard.selectionContent.formats, selected.formats);
}

// Quitting while a dictation waits on the clipboard never hands the window the old content. Before
// the chord the text was never pasted: the old content comes back at once, and no chord follows.
// Once the chord is out, the quit serves the event loop until the window has fetched (for the
// paste's deadline at most), and only then puts the old content back; a paste nobody fetches leaves
// the text. The clipboard then goes to the desktop's manager, and the insertion, which went on
// meanwhile, changes nothing more.
TEST_F(TextInsertionTest, QuittingDuringAPasteNeverHandsTheWindowTheOldContent) {
    keys.focusKeys = Platform::Desktop::KeystrokeSink::PasteKeys::shiftInsert;
    const Platform::Desktop::ClipboardSnapshot selected{{{"text/plain", "markiert"}}};
    {
        auto service = make();
        service.finishBeforeQuit(); // nothing waits: the clipboard is only handed over
        EXPECT_EQ(clipboard.restores, 0);
        EXPECT_EQ(clipboard.handOvers, 1);
    }
    enum class Quit { beforeTheChord, beforeTheFetch, afterTheFetch, nobodyFetches };
    struct Case {
        const char* name;
        Quit quit;
        bool emptyBefore;
        const char* fetched; // what the window's fetch got
        const char* clipboardAfter;
        const char* selectionAfter;
    };
    for (const Case& c : {Case{"before the chord", Quit::beforeTheChord, false, "", "vorher", "markiert"},
                          Case{"before the chord, nothing on the clipboard before", Quit::beforeTheChord,
                               true, "", "", "markiert"},
                          Case{"between the chord and the fetch", Quit::beforeTheFetch, false, "Diktat",
                               "vorher", "markiert"},
                          Case{"after the fetch", Quit::afterTheFetch, false, "Diktat", "vorher", "markiert"},
                          Case{"nobody fetches", Quit::nobodyFetches, false, "", "Diktat", "Diktat"}}) {
        SCOPED_TRACE(c.name);
        clipboard.content = c.emptyBefore ? Platform::Desktop::ClipboardSnapshot{}
                                          : Platform::Desktop::ClipboardSnapshot{{{"text/plain", "vorher"}}};
        clipboard.selectionContent = selected;
        clipboard.restores = clipboard.handOvers = clipboard.puts = 0;
        keys.pastes = 0;
        keys.held = c.quit == Quit::beforeTheChord; // the paste waits for the keys to come up
        std::string fetched;
        const auto fetch = [&] {
            fetched = clipboard.selectionText();
            clipboard.fetch();
        };
        keys.onPaste = [&] {
            if (c.quit == Quit::afterTheFetch) fetch();
            if (c.quit == Quit::beforeTheFetch) QTimer::singleShot(100, fetch);
        };
        auto service = make();
        auto task = service.insertText("Diktat");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const auto reached = [&] { return c.quit == Quit::beforeTheChord ? clipboard.puts > 0 : keys.pastes > 0; };
        while (!reached() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(reached());
        EXPECT_EQ(clipboard.text(), "Diktat");

        captureStdout([&] { service.finishBeforeQuit(); });
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_EQ(clipboard.text(), c.clipboardAfter);
        EXPECT_EQ(clipboard.selectionText(), c.selectionAfter);
        EXPECT_EQ(clipboard.handOvers, 1);
        EXPECT_EQ(clipboard.handedOver, c.clipboardAfter);

        keys.held = false;
        captureStdout([&] { waitFor(task); });
        EXPECT_EQ(keys.pastes, c.quit == Quit::beforeTheChord ? 0 : 1);
        EXPECT_EQ(clipboard.text(), c.clipboardAfter);
        EXPECT_EQ(clipboard.selectionText(), c.selectionAfter);
        EXPECT_EQ(clipboard.restores, std::string(c.clipboardAfter) == "Diktat" ? 0 : 1);
    }
}

TEST_F(TextInsertionTest, AccessibilityCallsRunOffTheCallingThreadWhileItsLoopGoesOn) {
    accessibility.works = true;
    accessibility.caret = TextInserting::CaretCheck::selected;
    // The call waits until the loop has turned five times: it ends at all only if the loop goes on.
    std::atomic<bool> released{false};
    accessibility.releasedBy = &released;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { released = ++ticks >= 5; });
    ticker.start(10);
    auto service = make();
    EXPECT_EQ(insert(service, "Hallo").method, Method::accessibility);
    EXPECT_NE(accessibility.callerThread, std::this_thread::get_id());
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(select(service, "Hallo"), TextInserting::CaretCheck::selected);
}

} // namespace
