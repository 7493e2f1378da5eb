#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include "Services/Async.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Parlandio {

// How the dictation controller reaches the text cursor; TextInsertionService is the real one.
class TextInserting {
public:
    enum class InsertionMethod { accessibility, clipboard };

    struct InsertionResult {
        std::string text;
        std::int64_t length = 0; // user-perceived characters
        InsertionMethod method = InsertionMethod::clipboard;
        // Anything but `inserted` means nothing reached the cursor; such a result is neither
        // recorded nor logged as an insertion. `leftOnClipboard`: the target never fetched the
        // paste, so the text stays on the clipboard for the user instead of being lost.
        enum class Outcome { inserted, noPermission, failed, leftOnClipboard };
        Outcome outcome = Outcome::failed;
        bool inserted() const { return outcome == Outcome::inserted; }
    };

    virtual ~TextInserting() = default;
    virtual Task<InsertionResult> insertText(std::string text) = 0;
    using CaretCheck = Platform::Desktop::EditableTextTarget::CaretCheck;
    // Selects the last insertion where it still stands right before the caret; never selects by
    // counting characters over text the user may have typed since.
    virtual CaretCheck selectLastInsertion(const std::string& text) = 0;
    // Waits, serving the event loop, until the user has let go of the keys (the hot key) or a
    // short while has passed, so synthesized keys neither mix with them nor go to their grab.
    virtual Task<> waitForReleasedKeys() { co_return; }
};

std::string_view toString(TextInserting::InsertionMethod method);

// Counts extended grapheme clusters of UTF-8 text.
std::int64_t userPerceivedLength(std::string_view text);

// Puts text where the cursor stands: through the accessibility interface of the focused control
// when it offers one, else through the clipboard and a synthesized paste. The clipboard's previous
// content (every format) comes back once the paste has been fetched, unless someone put something
// else there in between. A paste that nobody fetched leaves the dictated text on the clipboard.
class TextInsertionService : public TextInserting {
public:
    struct Timing {
        std::chrono::milliseconds pasteDeadline{2000}; // the target must fetch the text within this
        std::chrono::milliseconds restoreDelay{200};   // after the fetch, before the old content returns
        // After the text is put, before the chord: clipboard managers copy new content at once, and
        // their fetch must not count as the paste.
        std::chrono::milliseconds managerGrace{60};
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
    CaretCheck selectLastInsertion(const std::string& text) override;
    // Shift+Left `length` times: selection by count, for targets known to hold just that text.
    void selectLastInsertedText(std::int64_t length);
    Task<> waitForReleasedKeys() override;

    // Opens the desktop's accessibility settings where known; else writes a hint to standard output.
    static void requestAccessibilityPermission();

private:
    Task<InsertionResult::Outcome> clipboardInsertion(const std::string& text);

    Platform::Desktop::KeystrokeSink& keys_;
    Platform::Desktop::ClipboardBackend& clipboard_;
    Platform::Desktop::EditableTextTarget* accessibility_;
    std::function<bool()> isTrusted_;
    Timing timing_;
};

} // namespace Parlandio
