/*
 * Reads, puts, restores and hands over the clipboard and the primary selection by one of two
 * roads, chosen once in the constructor. With an X connection, an owner object serves our content
 * and a reader object fetches that of others; a null owner_ sends every operation through
 * QClipboard instead. An asynchronous read leaves its server time in readTimes_, and the next put
 * passes that time on when it claims the same selection. A token put beside the text later tells
 * whether the content is still ours, and before quitting what we hold is offered to a manager,
 * then to a holder process.
 */
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/LoggedWait.h"
#include "Platform/Desktop/internal/X11SelectionOwner.h"
#include "Platform/Desktop/internal/X11SelectionReader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace Platform::Desktop {

namespace {

// The toolkit's road: reports each time a reader takes the text. The toolkit answers a request by
// asking the data object for the requested format, which ends up here.
class ServedMimeData : public QMimeData {
public:
    explicit ServedMimeData(ClipboardBackend::OnServed onServed) : onServed_(std::move(onServed)) {}

protected:
    // The value is fetched before the report, so the callback runs with the answer ready. The
    // toolkit does not say who asks, hence a report without a client.
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        QVariant value = QMimeData::retrieveData(mimeType, type);
        if (onServed_ && mimeType.startsWith(QLatin1String("text/plain"))) onServed_({});
        return value;
    }

private:
    ClipboardBackend::OnServed onServed_;
};

QClipboard::Mode modeOf(bool primary) {
    return primary ? QClipboard::Selection : QClipboard::Clipboard;
}

// Decides which fetches count as taking the text: requests for the token or the manager hint do
// not.
bool isText(const QString& format) {
    return format == QLatin1String("UTF8_STRING") || format == QLatin1String("STRING") ||
           format == QLatin1String("TEXT") || format.startsWith(QLatin1String("text/plain"));
}

// Blocking, through the toolkit: for where no X connection of our own reads.
ClipboardSnapshot toolkitSnapshot(bool primary) {
    // Stays empty when the toolkit has no data object to give.
    ClipboardSnapshot result;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(modeOf(primary));
    if (!data) return result;
    for (const QString& format : data->formats())
        if (!isSelectionBookkeeping(format)) result.formats.emplace_back(format, data->data(format));
    return result;
}

} // namespace

QtClipboardBackend::QtClipboardBackend() {
    // There may be no application object, or one running on a platform other than X11; either
    // leaves both pointers null and the toolkit in charge.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    owner_ = std::make_unique<X11SelectionOwner>();
    if (!owner_->isConnected()) {
        // A null owner_ is what the other methods test, so an unconnected one must not stay.
        owner_.reset();
        return;
    }
    // Lets the reader get our own content directly when the selection's owner window is ours. The
    // raw pointer stays valid because reader_ is declared after owner_ and so destroyed before it.
    reader_ = std::make_unique<X11SelectionReader>(
        [owner = owner_.get()](std::uint32_t ownerWindow, bool primary) -> std::optional<ClipboardSnapshot> {
            if (ownerWindow != owner->window()) return std::nullopt;
            return owner->held(primary);
        });
}

// Defined here because the header only forward-declares the owner and reader, and unique_ptr needs
// the complete types to delete them.
QtClipboardBackend::~QtClipboardBackend() = default;

// For "é" the UTF-8 entries hold two bytes (C3 A9) and STRING one (E9); "€" has no Latin-1 form
// and becomes "?" there.
ClipboardSnapshot QtClipboardBackend::textContent(const std::string& text, const std::string& token) {
    ClipboardSnapshot content;
    const QByteArray utf8 = QByteArray::fromStdString(text);
    content.formats = {{QStringLiteral("UTF8_STRING"), utf8},
                       {QStringLiteral("text/plain;charset=utf-8"), utf8},
                       {QStringLiteral("text/plain"), utf8},
                       {QStringLiteral("TEXT"), utf8},
                       // Latin-1, as STRING is: what it cannot hold becomes "?".
                       {QStringLiteral("STRING"), QString::fromUtf8(utf8).toLatin1()},
                       {QLatin1String(tokenFormat), QByteArray::fromStdString(token)},
                       // Clipboard managers honour this hint and keep the dictation out of their history.
                       {QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret")}};
    // TEXT leaves the encoding to the owner, so the answer has to name the one used.
    content.forms[QStringLiteral("TEXT")] = {QStringLiteral("UTF8_STRING"), 8};
    return content;
}

bool QtClipboardBackend::namesFetchesBy(Reader client) const {
    return owner_ && client.has_value();
}

ClipboardSnapshot QtClipboardBackend::snapshot() {
    // Our own content is answered from memory, without a request to any program.
    if (owner_)
        if (auto held = owner_->held(false)) return *held;
    return toolkitSnapshot(false);
}

ClipboardSnapshot QtClipboardBackend::selectionSnapshot() {
    if (!canSetSelection()) return {};
    if (owner_)
        if (auto held = owner_->held(true)) return *held;
    return toolkitSnapshot(true);
}

void QtClipboardBackend::readAsync(bool primary, OnSnapshot done) {
    // On the toolkit road `done` runs before this returns; callers must cope with both orders.
    if (!reader_) {
        done(primary ? selectionSnapshot() : snapshot());
        return;
    }
    // The next put goes only over what this read.
    reader_->read(primary, [this, primary, done = std::move(done)](ClipboardSnapshot read) {
        // Stored before `done` runs, which may put new text at once and needs this time, and
        // before `read` is moved from. Index 0 is the clipboard, 1 the primary selection.
        readTimes_[primary] = read.readTime;
        done(std::move(read));
    });
}

void QtClipboardBackend::snapshotAsync(OnSnapshot done) {
    readAsync(false, std::move(done));
}

void QtClipboardBackend::selectionSnapshotAsync(OnSnapshot done) {
    readAsync(true, std::move(done));
}

void QtClipboardBackend::whenSettled(std::function<void()> done) {
    // The toolkit road has nothing to wait for here, so `done` runs at once.
    if (!owner_) {
        done();
        return;
    }
    owner_->whenSettled(std::move(done));
}

void QtClipboardBackend::putText(const std::string& text, const std::string& token, OnServed onServed,
                                 bool alsoSelection) {
    if (owner_) {
        // The callback is copied because both selections may share it. Here each report names the
        // client that asked.
        auto served = [onServed](const QString& format, std::uint32_t client) {
            if (onServed && isText(format)) onServed({Reader(client)});
        };
        // Each selection is claimed with the time of its own last read, so a newer copy in one
        // does not decide for the other.
        if (alsoSelection) owner_->own(true, textContent(text, token), served, readTimes_[true]);
        owner_->own(false, textContent(text, token), served, readTimes_[false]);
        return;
    }
    // Builds a fresh object per call, as setMimeData takes ownership and two selections cannot
    // share one.
    auto make = [&] {
        auto* data = new ServedMimeData(onServed);
        // Of the seven formats three remain: text/plain, the token and the hint. The four left out
        // are other names for the same text.
        for (const auto& [format, bytes] : textContent(text, token).formats)
            if (!isText(format) || format == QLatin1String("text/plain")) data->setData(format, bytes);
        return data;
    };
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (alsoSelection && clipboard->supportsSelection()) clipboard->setMimeData(make(), QClipboard::Selection);
    clipboard->setMimeData(make(), QClipboard::Clipboard);
}

bool QtClipboardBackend::holdsTokenIn(bool primary, const std::string& token) {
    const QString format = QLatin1String(tokenFormat);
    const QByteArray wanted = QByteArray::fromStdString(token);
    // Nothing held means another program took over or we never put anything, and the answer is
    // false.
    if (owner_) {
        const auto held = owner_->held(primary);
        return held && std::any_of(held->formats.begin(), held->formats.end(),
                                   [&](const auto& f) { return f.first == format && f.second == wanted; });
    }
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(modeOf(primary));
    // The format list is checked first, so data is requested only where the token format is
    // offered.
    return data && data->hasFormat(format) && data->data(format) == wanted;
}

bool QtClipboardBackend::holdsToken(const std::string& token) {
    return holdsTokenIn(false, token);
}

bool QtClipboardBackend::selectionHoldsToken(const std::string& token) {
    return canSetSelection() && holdsTokenIn(true, token);
}

void QtClipboardBackend::restoreIn(bool primary, const ClipboardSnapshot& snapshot) {
    if (owner_) {
        // Served as it was read; an empty one gives the selection up, so it is empty as it was.
        // Only over what we put there: with its time, a newer copy of another program stays.
        if (const auto held = owner_->held(primary)) owner_->own(primary, snapshot, {}, held->readTime);
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (snapshot.isEmpty()) {
        // Clears only while we still own it; otherwise another program's copy would be wiped.
        if (primary ? clipboard->ownsSelection() : clipboard->ownsClipboard()) clipboard->clear(modeOf(primary));
        return;
    }
    // A plain data object, so fetches of restored content are not reported as pastes of ours.
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot.formats) data->setData(format, bytes);
    clipboard->setMimeData(data, modeOf(primary));
}

void QtClipboardBackend::restore(const ClipboardSnapshot& snapshot) {
    restoreIn(false, snapshot);
}

void QtClipboardBackend::restoreSelection(const ClipboardSnapshot& snapshot) {
    if (canSetSelection()) restoreIn(true, snapshot);
}

// `left` tracks what still needs a new home: an entry is reset once the manager has it, and the
// remainder goes to the holder.
void QtClipboardBackend::handOverBeforeQuit() {
    // Without an owner of our own the toolkit hands over at its exit.
    if (!owner_) return;
    ClipboardHandOver left;
    left.clipboard = owner_->held(false);
    left.selection = owner_->held(true);
    if (!left.clipboard && !left.selection) return;
    if (left.clipboard && owner_->managerRuns()) {
        // The inner scope ends the logged wait as soon as the manager is done, keeping the
        // holder's time out of it.
        bool handedOver = false;
        {
            const LoggedWait wait("the clipboard manager taking the clipboard over");
            handedOver = owner_->handOver();
        }
        if (handedOver)
            left.clipboard.reset();
        else
            std::printf("[Parlandio] The clipboard manager did not take the clipboard over\n");
    }
    // What no manager took goes to our holder, which keeps it after we ended; the manager takes
    // only the clipboard.
    if (left.clipboard || left.selection) {
        const LoggedWait wait("the clipboard holder taking what we hold");
        const HolderAnswer held = handToClipboardHolder("x11", left);
        if (left.clipboard && !held.clipboard)
            std::printf("[Parlandio] The clipboard goes with the application: the holder did not take it\n");
    }
    // Only what is still ours is given up: the manager or the holder may have taken it already.
    owner_->release(false);
    // Giving up comes last, since the manager can only be handed a clipboard we still own.
    owner_->release(true);
}

// Our own owner can always claim the primary selection; otherwise it depends on the toolkit's
// platform.
bool QtClipboardBackend::canSetSelection() const {
    return owner_ || QGuiApplication::clipboard()->supportsSelection();
}

} // namespace Platform::Desktop
