#include "Services/TextInsertionService.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QTimer>

using namespace Parlandio;
using namespace ParlandioTest;
using Outcome = TextInserting::InsertionResult::Outcome;
using Method = TextInserting::InsertionMethod;

namespace {

class FakeKeys : public Platform::Desktop::KeystrokeSink {
public:
    PasteKeys pasteKeysForFocus() override { return focusKeys; }
    bool keysHeld() override { return held; }
    bool paste(PasteKeys sent) override {
        ++pastes;
        lastKeys = sent;
        if (onPaste) onPaste();
        return sendOk;
    }
    bool selectLeft(std::int64_t count) override {
        selected.push_back(count);
        return true;
    }
    int pastes = 0;
    PasteKeys focusKeys = PasteKeys::controlV;
    bool held = false;
    PasteKeys lastKeys = PasteKeys::controlV;
    bool sendOk = true;
    std::vector<std::int64_t> selected;
    std::function<void()> onPaste;
};

// A clipboard whose reader the test plays: fetch() hands the text out as a target would.
class FakeClipboard : public Platform::Desktop::ClipboardBackend {
public:
    Platform::Desktop::ClipboardSnapshot snapshot() override { return content; }
    void putText(const std::string& text, const std::string& t, std::function<void()> served,
                 bool selection) override {
        alsoSelection = selection;
        if (manager) QTimer::singleShot(0, [this] { fetch(); });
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
    void fetch() {
        if (onServed) onServed();
    }
    // The user copies something else.
    void userCopies(const std::string& text) {
        content = {{{"text/plain", QByteArray::fromStdString(text)}}};
        token.clear();
    }
    std::string text() const {
        for (const auto& [format, bytes] : content.formats)
            if (format == "text/plain") return bytes.toStdString();
        return "";
    }

    Platform::Desktop::ClipboardSnapshot content;
    std::string token;
    std::function<void()> onServed;
    int puts = 0;
    int restores = 0;
    bool alsoSelection = false;
    bool manager = false; // a clipboard manager copies every new content as soon as it can
};

class FakeAccessibility : public Platform::Desktop::EditableTextTarget {
public:
    bool replaceSelection(const std::string& text) override {
        if (!works) return false;
        inserted.push_back(text);
        return true;
    }
    CaretCheck selectBeforeCaret(const std::string& text) override {
        checked.push_back(text);
        return caret;
    }
    bool works = false;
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
    TextInsertionService make(bool trusted = true) {
        TextInsertionService::Timing timing;
        timing.pasteDeadline = std::chrono::milliseconds(300);
        timing.restoreDelay = std::chrono::milliseconds(50);
        return TextInsertionService(
            keys, clipboard, &accessibility, [trusted] { return trusted; }, timing);
    }
    TextInserting::InsertionResult insert(TextInsertionService& service, const std::string& text) {
        auto task = service.insertText(text);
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

    keys.sendOk = false;
    clipboard.content = {{{"text/plain", "vorher"}}};
    captureStdout([&] { result = insert(service, "Diktat"); });
    EXPECT_EQ(result.outcome, Outcome::leftOnClipboard);
    EXPECT_EQ(clipboard.text(), "Diktat");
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

TEST_F(TextInsertionTest, HeldKeysAreWaitedForWithoutFreezingTheEventLoop) {
    keys.held = true;
    bool heldAtPaste = true;
    keys.onPaste = [&] {
        heldAtPaste = keys.held;
        QTimer::singleShot(0, [&] { clipboard.fetch(); });
    };
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QTimer::singleShot(150, [&] { keys.held = false; }); // the user lets go of the hot key
    auto service = make();
    EXPECT_EQ(insert(service, "Diktat").outcome, Outcome::inserted);
    EXPECT_FALSE(heldAtPaste);
    EXPECT_GE(ticks, 8); // the loop went on meanwhile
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

TEST_F(TextInsertionTest, EveryFormatComesBackAndAnEmptyClipboardKeepsTheDictation) {
    clipboard.content = {
        {{"image/png", QByteArray("\x89PNG\r\n", 6)}, {"text/uri-list", "file:///tmp/a.png\r\n"}}};
    auto saved = clipboard.content.formats;
    keys.onPaste = [&] { QTimer::singleShot(0, [&] { clipboard.fetch(); }); };
    auto service = make();
    EXPECT_EQ(insert(service, "eins").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.content.formats, saved);

    clipboard.content = {};
    EXPECT_EQ(insert(service, "zwei").outcome, Outcome::inserted);
    EXPECT_EQ(clipboard.text(), "zwei");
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

TEST_F(TextInsertionTest, TheCorrectionSelectsOnlyWhatTheTargetShowsBeforeTheCaret) {
    using Check = TextInserting::CaretCheck;
    for (Check check : {Check::selected, Check::moved, Check::unknown}) {
        accessibility.caret = check;
        auto service = make();
        EXPECT_EQ(service.selectLastInsertion("Grüße"), check);
    }
    EXPECT_EQ(accessibility.checked, (std::vector<std::string>(3, "Grüße")));
    // Never by counting keys: the user's own typing may stand there.
    EXPECT_TRUE(keys.selected.empty());
    // Without permission nothing is looked at.
    auto untrusted = make(false);
    EXPECT_EQ(untrusted.selectLastInsertion("Grüße"), Check::unknown);
    EXPECT_EQ(accessibility.checked.size(), 3u);
}

TEST_F(TextInsertionTest, SelectingSendsOneShiftLeftPerCharacter) {
    auto service = make();
    service.selectLastInsertedText(0);
    service.selectLastInsertedText(-3);
    EXPECT_TRUE(keys.selected.empty());
    service.selectLastInsertedText(5);
    EXPECT_EQ(keys.selected, std::vector<std::int64_t>{5});
}

} // namespace
