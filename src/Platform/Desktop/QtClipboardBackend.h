#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <memory>

namespace Platform::Desktop {

class X11SelectionReader;

// The CLIPBOARD and PRIMARY selections through QClipboard. Needs a QGuiApplication; while we own the
// clipboard the main thread must keep running its event loop, since it answers every paste. On X11 it names
// each reader: the X client whose selection request is being answered.
class QtClipboardBackend : public ClipboardBackend {
public:
    static constexpr const char* tokenFormat = "application/x-parlandio-token";

    QtClipboardBackend();
    ~QtClipboardBackend() override;
    QtClipboardBackend(const QtClipboardBackend&) = delete;
    QtClipboardBackend& operator=(const QtClipboardBackend&) = delete;

    // Through the toolkit, which holds the main thread while another program's owner answers, and
    // takes a format that did not come in time for an empty one.
    ClipboardSnapshot snapshot() override;
    // From the event loop on an X connection of its own, within the clipboard read bounds; what did
    // not come whole in time is said (`whole`), never taken for empty.
    void snapshotAsync(OnSnapshot done) override;
    void putText(const std::string& text, const std::string& token, OnServed onServed,
                 bool alsoSelection = false) override;
    // Every X client's but our own: the toolkit hands our own windows the data without a request.
    bool namesFetchesBy(Reader client) const override;
    bool holdsToken(const std::string& token) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    ClipboardSnapshot selectionSnapshot() override;
    void selectionSnapshotAsync(OnSnapshot done) override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;
    bool canSetSelection() const override;
    // By the clipboard-manager protocol of X11 (SAVE_TARGETS), served by the running event loop,
    // for 1 s at most. Qt's own handover at exit then has nothing left to do: it serves one waiting
    // request per event it receives, so a manager that copies CLIPBOARD and PRIMARY at once, while
    // it is asked to save, waits for its second answer until Qt gives up after 5 s.
    void handOverBeforeQuit() override;
    bool onlyX11Windows() const override { return onlyX11Windows_; }
    // Told by the session's choice of roads.
    void setOnlyX11Windows(bool only) { onlyX11Windows_ = only; }

    struct Requests;

private:
    std::shared_ptr<Requests> requests_; // shared with the data objects put, which may outlive this
    std::unique_ptr<X11SelectionReader> reader_;
    bool onlyX11Windows_ = false;
};

} // namespace Platform::Desktop
