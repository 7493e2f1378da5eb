#include "Services/TextInsertionService.h"

#include "Platform/Foundation/UUID.h"

#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdio>
#include <memory>

namespace Parlandio {

std::string_view toString(TextInserting::InsertionMethod method) {
    return method == TextInserting::InsertionMethod::accessibility ? "accessibility" : "clipboard";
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
    if (accessibility_ && accessibility_->replaceSelection(text)) {
        result.method = InsertionMethod::accessibility;
        result.outcome = InsertionResult::Outcome::inserted;
        co_return result;
    }
    result.method = InsertionMethod::clipboard;
    auto insertion = clipboardInsertion(text);
    result.outcome = co_await insertion;
    co_return result;
}

Task<TextInserting::InsertionResult::Outcome>
TextInsertionService::clipboardInsertion(const std::string& text) {
    using Outcome = InsertionResult::Outcome;
    Platform::Desktop::ClipboardSnapshot saved = clipboard_.snapshot();
    std::string token = Platform::UUID::random().uuidString();
    const auto pasteKeys = keys_.pasteKeysForFocus();

    // Shared with the clipboard's data object, which may outlive this call.
    struct PasteState {
        bool pasteSent = false;
        bool served = false;
    };
    auto state = std::make_shared<PasteState>();
    clipboard_.putText(
        text, token,
        [state] {
            if (state->pasteSent) state->served = true;
        },
        pasteKeys == Platform::Desktop::KeystrokeSink::PasteKeys::shiftInsert);
    if (!clipboard_.holdsToken(token)) co_return Outcome::failed;
    // Clipboard managers ask for new content as soon as the event loop tells them of it; those
    // fetches happen now, before the chord, and are not the paste.
    co_await sleepFor(timing_.managerGrace);
    if (!clipboard_.holdsToken(token)) co_return Outcome::failed;

    auto released = waitForReleasedKeys();
    co_await released;
    if (!clipboard_.holdsToken(token)) co_return Outcome::failed;
    state->pasteSent = true;
    if (!keys_.paste(pasteKeys)) {
        std::printf("[Parlandio] The paste keys could not be sent; the text stays on the clipboard\n");
        co_return Outcome::leftOnClipboard;
    }
    auto deadline = std::chrono::steady_clock::now() + timing_.pasteDeadline;
    while (!state->served && std::chrono::steady_clock::now() < deadline)
        co_await sleepFor(std::chrono::milliseconds(10));
    if (!state->served) {
        // The text is nowhere else: restoring the old content now would lose it.
        std::printf("[Parlandio] The paste was not fetched by the focused application; the text stays on "
                    "the clipboard\n");
        co_return clipboard_.holdsToken(token) ? Outcome::leftOnClipboard : Outcome::failed;
    }
    co_await sleepFor(timing_.restoreDelay);
    // Without saved content the dictated text stays; content copied meanwhile by the user stays too.
    if (!saved.isEmpty() && clipboard_.holdsToken(token)) clipboard_.restore(saved);
    co_return Outcome::inserted;
}

Task<> TextInsertionService::waitForReleasedKeys() {
    const auto until = std::chrono::steady_clock::now() + timing_.keyReleaseWait;
    while (keys_.keysHeld() && std::chrono::steady_clock::now() < until)
        co_await sleepFor(std::chrono::milliseconds(10));
}

TextInserting::CaretCheck TextInsertionService::selectLastInsertion(const std::string& text) {
    if (!accessibility_ || !isTrusted_ || !isTrusted_()) return CaretCheck::unknown;
    return accessibility_->selectBeforeCaret(text);
}

void TextInsertionService::selectLastInsertedText(std::int64_t length) {
    if (length <= 0) return;
    keys_.selectLeft(length);
}

void TextInsertionService::requestAccessibilityPermission() {
    // GNOME keeps the switch for assistive technologies in its accessibility panel; other desktops
    // have no common place, so say what is needed.
    if (!QStandardPaths::findExecutable("gnome-control-center").isEmpty() &&
        QProcess::startDetached("gnome-control-center", {"universal-access"}))
        return;
    std::printf(
        "[Parlandio] Enable assistive technologies (AT-SPI) in your desktop's accessibility settings\n");
}

} // namespace Parlandio
