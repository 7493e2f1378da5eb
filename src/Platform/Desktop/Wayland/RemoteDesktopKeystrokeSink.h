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

    // Through the portal, its keys one after another (see RemoteDesktopPortal::keys).
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override;
    // The other sink's desktop: the portal's keys go to the same compositor.
    void whenDesktopAnswers(std::function<void()> answered) override {
        other_->whenDesktopAnswers(std::move(answered));
    }
    HeldKeyClosure takeHeldKeyClosure() override;
    bool takeUnansweredPress() override;
    bool roadToAllowAgain() const override;

private:
    // Presses the keys (Linux input codes) in order and releases them in reverse; `done` hears
    // whether every press went out: from the event loop once the portal answered, or at once where
    // the chord was not taken.
    void sendChord(const std::vector<std::uint32_t>& keys, std::function<void(bool)> done);
    // What the keys sent before a paste cost the session is not told with the paste.
    void forgetEarlierClosure();

    std::shared_ptr<RemoteDesktopPortal> portal_;
    std::unique_ptr<KeystrokeSink> other_;
    InsertionRoad road_;
};

} // namespace Platform::Desktop
