#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include "Services/Async.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Parlandio {

// How the dictation controller reaches the text cursor; TextInsertionService is the real one.
class TextInserting {
public:
    enum class InsertionMethod { accessibility, clipboard };

    struct InsertionResult {
        std::string text;
        std::int64_t length = 0; // user-perceived characters
        InsertionMethod method = InsertionMethod::clipboard;
        // The road that served, or `clipboardOnly` where the text was left there; absent where
        // the inserter does not tell.
        std::optional<Platform::Desktop::InsertionRoad> road;
        // Left on a clipboard that only X11 windows read (see ClipboardBackend::onlyX11Windows).
        bool leftOnX11ClipboardOnly = false;
        // A key of the paste stayed down in the desktop and the road's keyboard was ended to
        // release it.
        Platform::Desktop::HeldKeyClosure heldKeyClosure = Platform::Desktop::HeldKeyClosure::none;
        // The clipboard's old content could not be read whole before the text took its place.
        bool oldClipboardNotSaved = false;
        // The clipboard is left holding the text in place of what the user had there (the paste not
        // fetched, or the old content not read in time to come back).
        bool oldClipboardReplaced = false;
        // That key was held by a press the desktop never answered, not by a release it did not take.
        bool pressUnanswered = false;
        // The keys' own road waits for the user to allow it again (see KeystrokeSink::roadToAllowAgain);
        // told where the text did not go in.
        bool keysToAllowAgain = false;
        // Anything but `inserted` means nothing is known to have reached the cursor; such a result is
        // neither recorded nor logged as an insertion. `leftOnClipboard`: the target never fetched
        // the paste, so the text stays on the clipboard for the user instead of being lost.
        // `perhapsInserted`: a press of the chord was never answered, or the desktop stopped
        // answering after the chord, so it may have been typed, and no fetch showed whether it was;
        // the text stays on the clipboard.
        enum class Outcome { inserted, noPermission, failed, leftOnClipboard, perhapsInserted };
        Outcome outcome = Outcome::failed;
        bool inserted() const { return outcome == Outcome::inserted; }
    };

    virtual ~TextInserting() = default;
    virtual Task<InsertionResult> insertText(std::string text) = 0;
    using CaretCheck = Platform::Desktop::EditableTextTarget::CaretCheck;
    // Selects the last insertion where it still stands right before the caret; never selects by
    // counting characters over text the user may have typed since.
    virtual Task<CaretCheck> selectLastInsertion(std::string text) = 0;
    // Waits, serving the event loop, until the user has let go of the keys (the hot key) or a
    // short while has passed, so synthesized keys neither mix with them nor go to their grab.
    virtual Task<> waitForReleasedKeys() { co_return; }
    // The application ends: a paste under way ends as it would without the quit, the clipboard
    // gets its old content back, and what we hold there goes to the desktop's clipboard manager.
    // Serves the event loop meanwhile, for as long as the paste's own deadline at most.
    virtual void finishBeforeQuit() {}
};

std::string_view toString(TextInserting::InsertionMethod method);
// For the log: the method, followed by the road in brackets where the road says more
// ("clipboard (XTest paste)", "accessibility (input method)", "accessibility").
std::string describeInsertion(const TextInserting::InsertionResult& result);

// Counts extended grapheme clusters of UTF-8 text.
std::int64_t userPerceivedLength(std::string_view text);

// Whether a dictation needs one space in front so that it does not run into the text before it.
// `characterBefore` is the character before the insertion point ("" at the start of the text); none
// when it is not known, which gets no space.
bool needsSeparatingSpace(const std::optional<std::string>& characterBefore, std::string_view text);

// Puts text where the cursor stands: through the accessibility interface of the focused control
// when it offers one, else through the clipboard and a synthesized paste. The clipboard's previous
// content (every format) comes back once the paste has been fetched, unless someone put something
// else there in between; so does the primary selection where the paste took it too. A paste that
// nobody fetched leaves the dictated text on the clipboard. Consecutive dictations are kept apart
// by a space (see needsSeparatingSpace). The accessibility calls run off the calling thread.
class TextInsertionService : public TextInserting {
public:
    struct Timing {
        // The target must fetch the text within this, counted from the chord's answer in the
        // desktop's time: where the desktop answered a question later than desktopHeldUp, it stood
        // still, and the time starts again from its answer; never past desktopWaitLimit in all, when
        // a desktop that still has not answered leaves the outcome unknown.
        std::chrono::milliseconds pasteDeadline{2000};
        std::chrono::milliseconds desktopHeldUp{250};
        std::chrono::milliseconds desktopWaitLimit{20000};
        std::chrono::milliseconds restoreDelay{200};   // after the fetch, before the old content returns
        // After the text is put: clipboard managers copy new content at once, and their fetch must
        // not count as the paste. Unless the paste's reader can be told by who it is, a fetch counts
        // only after this, and the chord waits for it.
        std::chrono::milliseconds managerGrace{60};
        // Where a clipboard manager has copied earlier texts before their chord, the chord waits this
        // long at most for its copy of this one: on a busy desktop the copy can come late, after the
        // chord, and would then be taken for the paste.
        std::chrono::milliseconds managerWait{1000};
        // How long the keys the user still holds (the hot key) get to come up before a chord.
        std::chrono::milliseconds keyReleaseWait{600};
    };

    TextInsertionService(Platform::Desktop::KeystrokeSink& keys,
                         Platform::Desktop::ClipboardBackend& clipboard,
                         Platform::Desktop::EditableTextTarget* accessibility,
                         std::function<bool()> isTrusted, Timing timing);
    TextInsertionService(Platform::Desktop::KeystrokeSink& keys,
                         Platform::Desktop::ClipboardBackend& clipboard,
                         Platform::Desktop::EditableTextTarget* accessibility,
                         std::function<bool()> isTrusted);

    Task<InsertionResult> insertText(std::string text) override;
    Task<CaretCheck> selectLastInsertion(std::string text) override;
    Task<> waitForReleasedKeys() override;
    void finishBeforeQuit() override;

    // Switches accessibility on as the desktop's own setting does; where there is no such switch,
    // opens the desktop's accessibility settings where known. Answers what the user must do when
    // neither worked (also written to standard output). Waits on D-Bus: keep it off the UI thread.
    static std::optional<std::string> requestAccessibilityPermission();

private:
    // The paste's outcome, and whether a press of its chord went unanswered.
    struct PasteOutcome {
        InsertionResult::Outcome outcome;
        bool pressUnanswered = false;
        PasteOutcome(InsertionResult::Outcome outcome, bool pressUnanswered = false)
            : outcome(outcome), pressUnanswered(pressUnanswered) {}
    };
    Task<PasteOutcome> clipboardInsertion(std::string text);

    Platform::Desktop::KeystrokeSink& keys_;
    Platform::Desktop::ClipboardBackend& clipboard_;
    Platform::Desktop::EditableTextTarget* accessibility_;
    std::function<bool()> isTrusted_;
    Timing timing_;
    // Per window, the last character this service inserted there: what stands before the caret
    // where the window does not show its text.
    std::unordered_map<std::uint64_t, std::string> lastCharacterByWindow_;
    // The same for windows nobody can name, taken for one window: what went into one last, as long
    // as no named window and no control that shows its text had the focus at an insertion since.
    std::optional<std::string> lastCharacterUnnamed_;
    // The last dictation is selected for its correction: the next text takes its place, after
    // whatever separation it had.
    bool replacingLastInsertion_ = false;
    // Where a paste stands. Shared with the clipboard's data object, which may outlive the insertion.
    struct PasteState {
        bool pasteSent = false; // the chord may be out
        bool served = false;
        // After the chord a reader stopped waiting before it was served: the paste got nothing, and
        // no later fetch (another reader's) is taken for it.
        bool readerGaveUp = false;
        bool fetchedBeforeChord = false;
        std::optional<std::uint64_t> target; // the focused window's client
        std::chrono::steady_clock::time_point graceOver;
        std::chrono::steady_clock::time_point fetchDeadline; // from the chord on
        std::chrono::steady_clock::time_point servedAt;
    };
    // What the clipboard (and the selection) held before the text now on it, until it is back.
    struct PendingRestore {
        Platform::Desktop::ClipboardSnapshot saved, savedSelection;
        std::string token;
        bool alsoSelection = false;
        std::shared_ptr<PasteState> paste;
    };
    std::optional<PendingRestore> pendingRestore_;
    // The application ends: no chord goes out any more.
    bool quitting_ = false;
    // The last clipboard insertion could not read the old content whole.
    bool oldClipboardNotSaved_ = false;
    // The last clipboard insertion's token, where its text took the place of content the user had.
    std::optional<std::string> replacingToken_;
    // A clipboard manager fetched a text of ours before its chord (shared with the clipboard's data
    // objects, which may outlive an insertion).
    std::shared_ptr<bool> managerSeen_ = std::make_shared<bool>(false);
};

} // namespace Parlandio
