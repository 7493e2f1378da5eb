#include "Services/TextInsertionService.h"

#include "Platform/Desktop/AccessibilityBus.h"
#include "Platform/Desktop/LoggedWait.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <coroutine>
#include <cstdio>
#include <memory>
#include <utility>

namespace Parlandio {

std::string_view toString(TextInserting::InsertionMethod method) {
    return method == TextInserting::InsertionMethod::accessibility ? "accessibility" : "clipboard";
}

std::string describeInsertion(const TextInserting::InsertionResult& result) {
    std::string text(toString(result.method));
    if (result.road && toString(*result.road) != text)
        text += " (" + std::string(toString(*result.road)) + ")";
    return text;
}

std::int64_t userPerceivedLength(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::int64_t count = 0;
    if (U_SUCCESS(status)) {
        ubrk_setUText(breaks, utext, &status);
        if (U_SUCCESS(status)) {
            ubrk_first(breaks);
            while (ubrk_next(breaks) != UBRK_DONE) ++count;
        }
    }
    if (breaks) ubrk_close(breaks);
    if (utext) utext_close(utext);
    return count;
}

namespace {

UChar32 firstCodePoint(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    std::int32_t offset = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, std::int32_t(text.size()), c);
    return c;
}

UChar32 lastCodePoint(std::string_view text) {
    if (text.empty()) return U_SENTINEL;
    std::int32_t offset = std::int32_t(text.size());
    UChar32 c;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, offset, c);
    return c;
}

// Punctuation that closes what stands before it: a space follows it, none precedes it.
bool isClosingPunctuation(UChar32 c) {
    if (c < 0) return false;
    const auto type = u_charType(c);
    if (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION) return true;
    for (UChar32 mark : {U'.', U',', U';', U':', U'!', U'?', U'%', U'\u2026'})
        if (c == mark) return true;
    return false;
}

bool endsAWord(UChar32 c) {
    if (c < 0) return false;
    if (u_isalnum(c)) return true;
    // A combining mark belongs to the letter before it.
    const auto type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK ||
           type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Sends keys through the sink (the paste chord, a selection), or asks it (the focus), and resumes the
// awaiting task, from the event loop, once the sink has told whether they went out whole (or the
// focus is known); at once where the sink tells it before returning.
struct SentKeys {
    std::function<void(std::function<void(bool)>)> send;
    struct Answer {
        bool told = false;
        bool sent = false;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        send([answer = answer](bool sent) {
            answer->told = true;
            answer->sent = sent;
            if (auto waiting = std::exchange(answer->waiting, {}))
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
        if (answer->told) return false;
        answer->waiting = handle;
        return true;
    }
    bool await_resume() const noexcept { return answer->sent; }
};

SentKeys focusLearnedBy(Platform::Desktop::KeystrokeSink& keys) {
    return SentKeys{[&keys](std::function<void(bool)> told) { keys.learnFocus(std::move(told)); }};
}

// Reads the clipboard (or the primary selection) without holding the event loop, and resumes the
// awaiting task from it with what was read; at once where the backend reads synchronously.
struct ClipboardRead {
    Platform::Desktop::ClipboardBackend& clipboard;
    bool selection = false;
    struct Answer {
        bool told = false;
        Platform::Desktop::ClipboardSnapshot snapshot;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        auto read = [answer = answer](Platform::Desktop::ClipboardSnapshot snapshot) {
            answer->told = true;
            answer->snapshot = std::move(snapshot);
            if (auto waiting = std::exchange(answer->waiting, {}))
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        };
        if (selection) {
            clipboard.selectionSnapshotAsync(std::move(read));
        } else {
            clipboard.snapshotAsync(std::move(read));
        }
        if (answer->told) return false;
        answer->waiting = handle;
        return true;
    }
    Platform::Desktop::ClipboardSnapshot await_resume() const { return std::move(answer->snapshot); }
};

// A wait that the clock ended gives the event loop one more turn before its verdict: the loop may
// have been held up past the deadline (a busy machine) with the awaited event already queued, and
// everything queued or due by now is served before a timer started now fires.
constexpr std::chrono::milliseconds verdictTurn{10};

// What was read goes back, also an empty clipboard read whole; a read that got nothing leaves the
// dictation rather than an emptiness the user never had.
bool putsBack(const Platform::Desktop::ClipboardSnapshot& saved) {
    return saved.whole || !saved.isEmpty();
}

constexpr const char* notFetchedLine =
    "[Parlandio] The paste was not fetched by the focused application; the text stays on the clipboard\n";
constexpr const char* readerGaveUpLine =
    "[Parlandio] The window stopped waiting for the paste before the desktop handed it over; the text stays "
    "on the clipboard\n";
constexpr const char* desktopSilentLine =
    "[Parlandio] The desktop has not answered since the paste keys; whether the paste arrived is not known, "
    "and the text stays on the clipboard\n";

// A user who keeps copying while the clipboard is read: after this many reads the dictation gives up
// rather than take their clipboard.
constexpr int newerCopyReads = 3;

// While the window's fetch is awaited, the desktop is asked this often whether it still answers.
constexpr std::chrono::milliseconds desktopPulse{100};

} // namespace

bool needsSeparatingSpace(const std::optional<std::string>& characterBefore, std::string_view text) {
    const UChar32 first = firstCodePoint(text);
    // The dictation brings its own separation, or continues the sentence with a comma or a stop.
    if (first < 0 || u_isUWhiteSpace(first) || isClosingPunctuation(first)) return false;
    if (!characterBefore) return false;
    const UChar32 last = lastCodePoint(*characterBefore);
    return endsAWord(last) || isClosingPunctuation(last);
}

TextInsertionService::TextInsertionService(Platform::Desktop::KeystrokeSink& keys,
                                           Platform::Desktop::ClipboardBackend& clipboard,
                                           Platform::Desktop::EditableTextTarget* accessibility,
                                           std::function<bool()> isTrusted, Timing timing)
    : keys_(keys), clipboard_(clipboard), accessibility_(accessibility), isTrusted_(std::move(isTrusted)),
      timing_(timing) {}

TextInsertionService::TextInsertionService(Platform::Desktop::KeystrokeSink& keys,
                                           Platform::Desktop::ClipboardBackend& clipboard,
                                           Platform::Desktop::EditableTextTarget* accessibility,
                                           std::function<bool()> isTrusted)
    : TextInsertionService(keys, clipboard, accessibility, std::move(isTrusted), Timing{}) {}

Task<TextInserting::InsertionResult> TextInsertionService::insertText(std::string text) {
    // A window can end inside a character; what reaches the cursor must be valid text, and the
    // length the correction selects later must count exactly what was inserted.
    text = QString::fromStdString(text).toStdString();
    InsertionResult result;
    result.text = text;
    result.length = userPerceivedLength(text);
    if (!isTrusted_ || !isTrusted_()) {
        std::printf("[Parlandio] No accessibility permission — skipping insertion\n");
        result.outcome = InsertionResult::Outcome::noPermission;
        co_return result;
    }
    // Some desktops name the focused window on their own time: asked without holding the event loop.
    co_await focusLearnedBy(keys_);
    const auto window = keys_.focusedWindow();
    // Where the window does not show its text, what this service put there last stands before the
    // caret; a replacement of the last dictation follows whatever separation that one had. Windows
    // nobody can name (native ones on GNOME) count as one.
    std::optional<std::string> remembered;
    if (window && !replacingLastInsertion_) {
        if (auto found = lastCharacterByWindow_.find(*window); found != lastCharacterByWindow_.end())
            remembered = found->second;
    } else if (!replacingLastInsertion_) {
        remembered = lastCharacterUnnamed_;
    }
    replacingLastInsertion_ = false;
    // The text to put, with its separating space; whether the accessibility road took it, and
    // whether the focused control showed the text before the caret.
    struct Attempt {
        std::string put;
        bool done = false;
        bool shown = false;
    } attempt{needsSeparatingSpace(remembered, text) ? " " + text : text};
    if (accessibility_) {
        // A busy application can keep these calls waiting for seconds; the UI keeps running.
        auto* target = accessibility_;
        auto direct = offload([target, text, remembered] {
            const auto before = target->characterBeforeInsertion();
            std::string put = needsSeparatingSpace(before ? before : remembered, text) ? " " + text : text;
            const bool done = target->replaceSelection(put);
            return Attempt{std::move(put), done, before.has_value()};
        });
        attempt = co_await direct;
    }
    if (attempt.done) {
        result.method = InsertionMethod::accessibility;
        result.road = accessibility_->road();
        result.outcome = InsertionResult::Outcome::inserted;
    } else {
        result.method = InsertionMethod::clipboard;
        auto insertion = clipboardInsertion(attempt.put);
        const PasteOutcome paste = co_await insertion;
        result.outcome = paste.outcome;
        result.pressUnanswered = paste.pressUnanswered;
        result.oldClipboardNotSaved = oldClipboardNotSaved_;
        result.oldClipboardReplaced = replacingToken_ && clipboard_.holdsToken(*replacingToken_);
        result.heldKeyClosure = keys_.takeHeldKeyClosure();
        // A closure that came before any chord of this paste (none went) names its own key.
        if (result.heldKeyClosure != Platform::Desktop::HeldKeyClosure::none && !result.pressUnanswered)
            result.pressUnanswered = keys_.takeUnansweredPress();
        result.keysToAllowAgain = !result.inserted() && keys_.roadToAllowAgain();
        if (result.outcome == InsertionResult::Outcome::inserted) result.road = keys_.road();
        if (result.outcome == InsertionResult::Outcome::leftOnClipboard ||
            result.outcome == InsertionResult::Outcome::perhapsInserted) {
            result.road = Platform::Desktop::InsertionRoad::clipboardOnly;
            result.leftOnX11ClipboardOnly = clipboard_.onlyX11Windows();
        }
    }
    // A named window or a control that shows its text has the focus: the one that could not be
    // named may not be the one the next unnamed focus is on.
    if (window || attempt.shown) lastCharacterUnnamed_.reset();
    if (result.inserted() && (window || !attempt.shown) && !attempt.put.empty()) {
        std::int32_t offset = std::int32_t(attempt.put.size());
        U8_BACK_1(reinterpret_cast<const std::uint8_t*>(attempt.put.data()), 0, offset);
        std::string last = attempt.put.substr(std::size_t(offset));
        if (window) {
            lastCharacterByWindow_[*window] = std::move(last);
        } else {
            lastCharacterUnnamed_ = std::move(last);
        }
    }
    co_return result;
}

Task<TextInsertionService::PasteOutcome> TextInsertionService::clipboardInsertion(std::string text) {
    using Outcome = InsertionResult::Outcome;
    oldClipboardNotSaved_ = false;
    replacingToken_.reset();
    // The clipboard is taken over only once its old content is held: read without holding the
    // event loop, for as long as a compositor stalled for seconds takes. The put goes only over
    // what was read: where the user copied meanwhile, their copy is read again and the text put
    // over that, so that it is their newer copy that comes back after the paste.
    std::string token = Platform::UUID::random().uuidString();
    const bool selectionSettable = clipboard_.canSetSelection();
    Platform::Desktop::ClipboardSnapshot saved, savedSelection;
    Platform::Desktop::PasteKeys pasteKeys{};
    bool alsoSelection = false;
    auto state = std::make_shared<PasteState>();
    for (int read = 0;; ++read) {
        ClipboardRead readClipboard{clipboard_};
        saved = co_await readClipboard;
        co_await focusLearnedBy(keys_); // the focus may have moved while the clipboard was read
        pasteKeys = keys_.pasteKeysForFocus(selectionSettable);
        // Shift+Insert pastes the primary selection in terminals, which the text then takes over as well.
        alsoSelection = pasteKeys == Platform::Desktop::PasteKeys::shiftInsert;
        savedSelection = {};
        if (alsoSelection) {
            ClipboardRead readSelection{clipboard_, true};
            savedSelection = co_await readSelection;
        }

        // Clipboard managers ask for new content as soon as the event loop tells them of it, and
        // their fetch is not the paste. Where the clipboard names the focused window's client, the
        // paste is that client's fetch, and the chord goes at once. Otherwise a fetch counts only
        // once the managers' grace after the put is over, and the chord waits for it.
        state = std::make_shared<PasteState>();
        state->graceOver = std::chrono::steady_clock::now() + timing_.managerGrace;
        clipboard_.putText(
            text, token,
            [state, managerSeen = managerSeen_](Platform::Desktop::ClipboardBackend::Fetch fetch) {
                if (!state->pasteSent) {
                    state->fetchedBeforeChord = true;
                    *managerSeen = true;
                    return;
                }
                if (state->served || state->readerGaveUp) return;
                if (!fetch.readerWaited) {
                    state->readerGaveUp = true;
                    return;
                }
                const auto now = std::chrono::steady_clock::now();
                if ((fetch.reader && fetch.reader == state->target) || now >= state->graceOver) {
                    state->served = true;
                    state->servedAt = now;
                }
            },
            alsoSelection);
        SentKeys settled{
            [this](std::function<void(bool)> told) { clipboard_.whenSettled([told] { told(true); }); }};
        co_await settled;
        const bool onClipboard = clipboard_.holdsToken(token);
        const bool onSelection = !alsoSelection || clipboard_.selectionHoldsToken(token);
        if (onClipboard && onSelection) break;
        // Another program copied since the read: what of the text did go is taken back, and the
        // newer content read.
        if (onClipboard) clipboard_.restore(saved);
        if (alsoSelection && clipboard_.selectionHoldsToken(token))
            clipboard_.restoreSelection(savedSelection);
        if (read + 1 >= newerCopyReads) co_return Outcome::failed;
        std::printf("[Parlandio] The clipboard did not take the text: another program copied since it was "
                    "read; what it holds now is read again\n");
        token = Platform::UUID::random().uuidString();
    }
    if (!saved.whole || !savedSelection.whole) {
        // Said rather than lost unseen: what did arrive still comes back after the paste.
        std::printf("[Parlandio] The %s's old content could not be read whole in time; the dictation takes "
                    "its place\n",
                    saved.whole ? "primary selection" : "clipboard");
        oldClipboardNotSaved_ = true;
    }
    if (!saved.isEmpty() || !saved.whole) replacingToken_ = token;
    // Until this ends, quitting finishes the paste (see finishBeforeQuit). A frame that never
    // resumes (the application quit meanwhile) leaves it for that.
    pendingRestore_ = PendingRestore{saved, savedSelection, token, alsoSelection, state};
    struct Done {
        std::optional<PendingRestore>& pending;
        std::string token;
        ~Done() {
            if (pending && pending->token == token) pending.reset();
        }
    } done{pendingRestore_, token};
    if (pasteKeys == Platform::Desktop::PasteKeys::none) {
        // No chord this window understands pastes the clipboard the text is on: it stays there.
        std::printf("[Parlandio] No paste keys reach the focused window; the text stays on the clipboard\n");
        co_return Outcome::leftOnClipboard;
    }

    auto released = waitForReleasedKeys();
    co_await released;
    if (!clipboard_.holdsToken(token)) co_return Outcome::failed;
    if (const auto focused = keys_.focusedClient(); clipboard_.namesFetchesBy(focused)) {
        state->target = focused;
    } else {
        const auto managerDeadline = std::chrono::steady_clock::now() + timing_.managerWait;
        const auto waiting = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now < state->graceOver ||
                   (*managerSeen_ && !state->fetchedBeforeChord && now < managerDeadline);
        };
        if (waiting()) {
            while (waiting()) co_await sleepFor(std::chrono::milliseconds(10));
            // The clock ended the wait, maybe late on a busy machine: a manager's copy that reached
            // the loop meanwhile is served first, or it would be taken for the paste.
            co_await sleepFor(verdictTurn);
            if (!clipboard_.holdsToken(token)) co_return Outcome::failed;
        }
        // A manager that did not come (it went away, or skips some texts) is not waited for again
        // until it is seen once more.
        if (!state->fetchedBeforeChord) *managerSeen_ = false;
    }
    // The application quit while this waited; the old content is back already, or the text stays.
    if (quitting_) co_return clipboard_.holdsToken(token) ? Outcome::leftOnClipboard : Outcome::failed;
    state->pasteSent = true;
    state->fetchDeadline = std::chrono::steady_clock::now() + timing_.pasteDeadline;
    SentKeys chord{[this, pasteKeys](std::function<void(bool)> sent) { keys_.sendPaste(pasteKeys, std::move(sent)); }};
    const bool sent = co_await chord;
    // A press the desktop took without ever answering may have gone down: then the window's fetch
    // tells whether the paste arrived, as it does for a chord sent whole.
    const bool pressUnanswered = !sent && keys_.takeUnansweredPress();
    if (!sent && !pressUnanswered) {
        // Whatever the keys did, they were no whole paste: the text stays where the user finds it.
        std::printf("[Parlandio] The paste keys could not be sent; the text stays on the clipboard\n");
        co_return Outcome::leftOnClipboard;
    }
    if (pressUnanswered)
        std::printf("[Parlandio] A press of the paste keys was not answered; whether the paste arrived "
                    "is told by the window's fetch\n");
    else
        std::printf("[Parlandio] The paste keys were handled; the window's fetch is awaited\n");
    // The window's time runs in the desktop's time: a compositor (or X server) that stands still
    // holds the fetch too. Its answers are asked for throughout, and before the paste is judged
    // unfetched; one that came late gives the window its time again from then on. A desktop that
    // answers nothing by desktopWaitLimit leaves the outcome unknown.
    using Clock = std::chrono::steady_clock;
    const auto chordAnswered = Clock::now();
    const auto giveUp = chordAnswered + timing_.desktopWaitLimit;
    state->fetchDeadline = std::min(chordAnswered + timing_.pasteDeadline, giveUp);
    const auto askDesktop = [this] {
        auto answer = std::make_shared<std::optional<Clock::time_point>>();
        keys_.whenDesktopAnswers([answer] { *answer = Clock::now(); });
        return answer;
    };
    auto asked = Clock::now();
    auto answer = askDesktop();
    bool desktopSilent = false;
    while (!state->served && !state->readerGaveUp) {
        const auto now = Clock::now();
        if (*answer) {
            const auto renewed = std::min(**answer + timing_.pasteDeadline, giveUp);
            if (**answer - asked > timing_.desktopHeldUp && renewed > state->fetchDeadline && !quitting_) {
                state->fetchDeadline = renewed;
                std::printf("[Parlandio] The desktop answered only after %lld ms; the window gets its time to "
                            "fetch the paste again\n",
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(**answer - asked).count()));
            }
            // Asked at the deadline and answered in time: the window had its time.
            if (asked >= state->fetchDeadline) break;
            if (now >= state->fetchDeadline || now - asked >= desktopPulse) {
                asked = now;
                answer = askDesktop();
                continue;
            }
        } else if (now >= giveUp && now - asked > timing_.desktopHeldUp) {
            desktopSilent = true;
            break;
        }
        co_await sleepFor(std::chrono::milliseconds(10));
    }
    // On a busy machine the loop can be held up past the deadline while the window's fetch is
    // already waiting in it: that fetch is served before the paste is judged unfetched.
    if (!state->served && !state->readerGaveUp) co_await sleepFor(verdictTurn);
    if (!state->served) {
        // The text is nowhere else: restoring the old content now would lose it.
        std::printf("%s", state->readerGaveUp ? readerGaveUpLine : desktopSilent ? desktopSilentLine : notFetchedLine);
        if (!clipboard_.holdsToken(token)) co_return PasteOutcome(Outcome::failed, pressUnanswered);
        const bool perhaps = pressUnanswered || desktopSilent;
        co_return PasteOutcome(perhaps ? Outcome::perhapsInserted : Outcome::leftOnClipboard, pressUnanswered);
    }
    co_await sleepFor(timing_.restoreDelay);
    // An empty clipboard is left empty again; where nothing could be read, the dictated text stays.
    // Content copied meanwhile by the user stays.
    if (putsBack(saved) && clipboard_.holdsToken(token)) clipboard_.restore(saved);
    // The selection is the user's as well: what they had selected comes back, and where nothing
    // was, the dictation does not stay.
    if (alsoSelection && clipboard_.selectionHoldsToken(token)) clipboard_.restoreSelection(savedSelection);
    co_return PasteOutcome(Outcome::inserted, pressUnanswered);
}

void TextInsertionService::finishBeforeQuit() {
    quitting_ = true;
    if (pendingRestore_ && pendingRestore_->paste->pasteSent) {
        // The chord is out, and the window's fetch may be on its way: the old content put back now
        // would be what it gets (in a terminal, maybe a command and a line break that the shell
        // runs). The paste ends as it would without the quit, by itself: once fetched, the old
        // content comes back; never fetched by the paste's deadline, the text stays.
        const std::string token = pendingRestore_->token;
        const auto paste = pendingRestore_->paste;
        const Platform::Desktop::LoggedWait wait("the window's fetch of the paste under way");
        Platform::Desktop::serveEventsWhile([&] {
            if (!pendingRestore_ || pendingRestore_->token != token) return false;
            const auto until = (paste->served ? paste->servedAt : paste->fetchDeadline) + timing_.restoreDelay;
            return std::chrono::steady_clock::now() < until;
        });
    }
    if (pendingRestore_) {
        const PendingRestore pending = std::move(*pendingRestore_);
        pendingRestore_.reset();
        if (pending.paste->pasteSent && !pending.paste->served) {
            std::printf("%s", notFetchedLine);
        } else {
            if (putsBack(pending.saved) && clipboard_.holdsToken(pending.token)) clipboard_.restore(pending.saved);
            if (pending.alsoSelection && clipboard_.selectionHoldsToken(pending.token))
                clipboard_.restoreSelection(pending.savedSelection);
        }
    }
    clipboard_.handOverBeforeQuit();
}

Task<> TextInsertionService::waitForReleasedKeys() {
    const auto until = std::chrono::steady_clock::now() + timing_.keyReleaseWait;
    while (keys_.keysHeld() && std::chrono::steady_clock::now() < until)
        co_await sleepFor(std::chrono::milliseconds(10));
}

Task<TextInserting::CaretCheck> TextInsertionService::selectLastInsertion(std::string text) {
    if (!accessibility_ || !isTrusted_ || !isTrusted_()) co_return CaretCheck::unknown;
    auto* target = accessibility_;
    auto check = offload([target, text] { return target->selectBeforeCaret(text); });
    const CaretCheck result = co_await check;
    replacingLastInsertion_ = result == CaretCheck::selected;
    co_return result;
}

std::optional<std::string> TextInsertionService::requestAccessibilityPermission() {
    // The accessibility bus launcher holds the switch that the desktops' settings write; applications
    // that start their accessibility support on demand follow it at once.
    if (Platform::Desktop::setAccessibilityEnabled(true)) {
        std::printf("[Parlandio] Accessibility switched on\n");
        return std::nullopt;
    }
    // GNOME keeps the switch for assistive technologies in its accessibility panel; other desktops
    // have no common place, so say what is needed.
    if (!QStandardPaths::findExecutable("gnome-control-center").isEmpty() &&
        QProcess::startDetached("gnome-control-center", {"universal-access"}))
        return std::nullopt;
    std::printf("[Parlandio] Accessibility could not be switched on: no accessibility bus launcher "
                "(org.a11y.Bus) answers on the session bus\n");
    return std::string(
        "Die Barrierefreiheit lässt sich nicht einschalten: Auf dem Sitzungsbus antwortet kein "
        "Barrierefreiheitsdienst. Bitte das Paket at-spi2-core installieren, die Hilfstechnologien "
        "in den Einstellungen der Arbeitsumgebung einschalten und sich neu anmelden.");
}

} // namespace Parlandio
