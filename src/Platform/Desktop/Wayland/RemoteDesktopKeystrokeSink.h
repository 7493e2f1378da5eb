#pragma once

#include "Platform/Desktop/KeystrokeSink.h"

#include <functional>
#include <memory>

namespace Platform::Desktop {

class RemoteDesktopPortal;

// The paste chord through the desktop portal's remote-desktop session while the user has granted
// one: its keys reach native Wayland windows as well as X11 ones. Until then, and after the session
// ended, the keys go the way they went before (XTest, X11 windows only). What the focused window is
// comes from that other sink too: the portal does not say.
class RemoteDesktopKeystrokeSink : public KeystrokeSink {
public:
    RemoteDesktopKeystrokeSink(std::shared_ptr<RemoteDesktopPortal> portal,
                               std::unique_ptr<KeystrokeSink> other);
    ~RemoteDesktopKeystrokeSink() override;

    bool keysHeld() override { return other_->keysHeld(); }
    void setChordKeys(const std::vector<std::uint32_t>& keysyms) override { other_->setChordKeys(keysyms); }
    void learnFocus(std::function<void(bool known)> told) override { other_->learnFocus(std::move(told)); }
    std::optional<std::uint64_t> focusedWindow() override { return other_->focusedWindow(); }
    std::optional<std::uint64_t> focusedClient() override { return other_->focusedClient(); }
    std::optional<std::vector<std::string>> focusedApplication() override {
        return other_->focusedApplication();
    }
    // Without the portal's session the keys go the other way, which reaches X11 windows only: where
    // none has the focus no chord is sent, so a native window's paste is not waited for in vain.
    PasteKeys pasteKeysForFocus(bool selectionSettable) override;
    // The road of the last chord sent.
    InsertionRoad road() const override { return road_; }

    using KeystrokeSink::paste;
    // Through the portal: answers whether the chord was handed to the session; its keys go out
    // one after another (see RemoteDesktopPortal::keys).
    bool paste(PasteKeys keys) override;
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override;
    bool selectLeft(std::int64_t count) override;
    void sendSelectLeft(std::int64_t count, std::function<void(bool selected)> done) override;
    HeldKeyClosure takeHeldKeyClosure() override;
    bool takeUnansweredPress() override;
    bool roadToAllowAgain() const override;

private:
    // Presses the keys (Linux input codes) in order and releases them in reverse; `done` gets
    // whether every press went out.
    bool chord(const std::vector<std::uint32_t>& keys, std::int64_t repeatLast = 1,
               std::function<void(bool)> done = {});
    // chord(), and `done` hears of it in every case: from the event loop once the portal answered,
    // or at once where the chord was not taken.
    void sendChord(const std::vector<std::uint32_t>& keys, std::int64_t repeatLast, std::function<void(bool)> done);
    // What the keys sent before a paste cost the session is not told with the paste.
    void forgetEarlierClosure();

    std::shared_ptr<RemoteDesktopPortal> portal_;
    std::unique_ptr<KeystrokeSink> other_;
    InsertionRoad road_;
};

} // namespace Platform::Desktop
