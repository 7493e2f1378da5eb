#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Platform::Desktop {

// Selection-protocol bookkeeping among a selection's formats (the toolkit's own lists of targets,
// TIMESTAMP, MULTIPLE and the like), not content.
bool isSelectionBookkeeping(const QString& format);

// Reads an X selection (CLIPBOARD or PRIMARY) from the event loop, on an X connection of its own:
// the owner's answers are awaited without holding the main thread, within the clipboard read
// bounds. Formats are named as the toolkit names them, so what is read can be put back through it
// unchanged: UTF8_STRING, STRING and TEXT are one "text/plain" (UTF-8), every other target its
// atom's name. What our own process owns is not asked of the server: `ownContent` answers it.
class X11SelectionReader {
public:
    using OwnContent = std::function<ClipboardSnapshot(bool primary)>;

    // `ownClient`, `clientBits`: which windows are our own process's (their id's client part).
    X11SelectionReader(std::uint32_t ownClient, std::uint32_t clientBits, OwnContent ownContent);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // `done` runs on the main thread, at once where nothing needs awaiting (no owner, our own).
    void read(bool primary, ClipboardBackend::OnSnapshot done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
