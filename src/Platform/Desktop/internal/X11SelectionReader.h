#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QString;

namespace Platform::Desktop {

// Selection-protocol bookkeeping among a selection's formats (the toolkit's own lists of targets,
// TIMESTAMP, MULTIPLE and the like), not content.
bool isSelectionBookkeeping(const QString& format);

// Reads an X selection (CLIPBOARD or PRIMARY) from the event loop, on an X connection of its own:
// the owner's answers are awaited without holding the main thread, within the clipboard read
// bounds. Each target comes as the owner gave it: its atom's name, its bytes untouched, and its
// type and unit where they are not the plain bytes of its own name (ClipboardSnapshot::forms), so
// that an owner of our own serves it back the same. What our own owner holds is not asked of the
// server: `ownContent` answers it.
class X11SelectionReader {
public:
    // The content where the selection's owner window is ours.
    using OwnContent = std::function<std::optional<ClipboardSnapshot>(std::uint32_t ownerWindow, bool primary)>;

    explicit X11SelectionReader(OwnContent ownContent);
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
