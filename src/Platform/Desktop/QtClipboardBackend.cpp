#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/LoggedWait.h"
#include "Platform/Desktop/internal/X11SelectionReader.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform::Desktop {

// Who asks for the clipboard right now. Qt answers an X selection request while it dispatches the
// request's event, asking the data object for the format; this filter sees each event just before,
// so a request's reader is the requestor of the event being dispatched. Any other event ends it,
// and so do our own reads (snapshots), which no reader asked for.
// It also sees the clipboard manager's answer to a handover.
struct QtClipboardBackend::Requests : QAbstractNativeEventFilter {
    std::uint32_t clientBits = 0; // the part of a resource id that names its client
    std::uint32_t ownClient = 0;
    ClipboardBackend::Reader current;
    xcb_window_t handOverWindow = XCB_NONE;
    bool handedOver = false;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        current.reset();
        const auto kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_REQUEST)
            current = reinterpret_cast<const xcb_selection_request_event_t*>(event)->requestor & clientBits;
        if (kind == XCB_SELECTION_NOTIFY && handOverWindow != XCB_NONE &&
            reinterpret_cast<const xcb_selection_notify_event_t*>(event)->requestor == handOverWindow)
            handedOver = true;
        return false;
    }
};

namespace {

// Reports each time a reader takes the text. The toolkit answers a selection request by asking
// the data object for the requested format, which ends up here.
class ServedMimeData : public QMimeData {
public:
    ServedMimeData(ClipboardBackend::OnServed onServed,
                   std::shared_ptr<QtClipboardBackend::Requests> requests)
        : onServed_(std::move(onServed)), requests_(std::move(requests)) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        QVariant value = QMimeData::retrieveData(mimeType, type);
        if (onServed_ && mimeType.startsWith(QLatin1String("text/plain")))
            onServed_(requests_ ? requests_->current : std::nullopt);
        return value;
    }

private:
    ClipboardBackend::OnServed onServed_;
    std::shared_ptr<QtClipboardBackend::Requests> requests_;
};

ClipboardSnapshot snapshotOf(QClipboard::Mode mode) {
    ClipboardSnapshot result;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (!data) return result;
    for (const QString& format : data->formats()) {
        if (isSelectionBookkeeping(format)) continue;
        QByteArray bytes = data->data(format);
        result.formats.emplace_back(format, bytes);
    }
    return result;
}

bool holdsTokenIn(QClipboard::Mode mode, const std::string& token) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    return data && data->hasFormat(QLatin1String(QtClipboardBackend::tokenFormat)) &&
           data->data(QLatin1String(QtClipboardBackend::tokenFormat)) == QByteArray::fromStdString(token);
}

void restoreIn(QClipboard::Mode mode, const ClipboardSnapshot& snapshot) {
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot.formats) data->setData(format, bytes);
    QGuiApplication::clipboard()->setMimeData(data, mode);
}

} // namespace

QtClipboardBackend::QtClipboardBackend() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    requests_ = std::make_shared<Requests>();
    const xcb_setup_t* setup = xcb_get_setup(x11->connection());
    requests_->clientBits = ~setup->resource_id_mask;
    requests_->ownClient = setup->resource_id_base & requests_->clientBits;
    QCoreApplication::instance()->installNativeEventFilter(requests_.get());
    reader_ = std::make_unique<X11SelectionReader>(
        requests_->ownClient, requests_->clientBits, [requests = requests_](bool primary) {
            requests->current.reset();
            return snapshotOf(primary ? QClipboard::Selection : QClipboard::Clipboard);
        });
}

QtClipboardBackend::~QtClipboardBackend() {
    if (requests_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(requests_.get());
}

bool QtClipboardBackend::namesFetchesBy(Reader client) const {
    return requests_ && client && *client != requests_->ownClient;
}

ClipboardSnapshot QtClipboardBackend::snapshot() {
    if (requests_) requests_->current.reset();
    return snapshotOf(QClipboard::Clipboard);
}

void QtClipboardBackend::snapshotAsync(OnSnapshot done) {
    if (!reader_) {
        done(snapshot());
        return;
    }
    reader_->read(false, std::move(done));
}

void QtClipboardBackend::selectionSnapshotAsync(OnSnapshot done) {
    if (!reader_ || !QGuiApplication::clipboard()->supportsSelection()) {
        done(selectionSnapshot());
        return;
    }
    reader_->read(true, std::move(done));
}

ClipboardSnapshot QtClipboardBackend::selectionSnapshot() {
    if (!QGuiApplication::clipboard()->supportsSelection()) return {};
    if (requests_) requests_->current.reset();
    return snapshotOf(QClipboard::Selection);
}

void QtClipboardBackend::putText(const std::string& text, const std::string& token, OnServed onServed,
                                 bool alsoSelection) {
    auto make = [&] {
        auto* data = new ServedMimeData(onServed, requests_);
        data->setText(QString::fromStdString(text));
        data->setData(QLatin1String(tokenFormat), QByteArray::fromStdString(token));
        // Clipboard managers honour this hint and keep the dictation out of their history.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        return data;
    };
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (alsoSelection && clipboard->supportsSelection())
        clipboard->setMimeData(make(), QClipboard::Selection);
    clipboard->setMimeData(make(), QClipboard::Clipboard);
}

bool QtClipboardBackend::holdsToken(const std::string& token) {
    return holdsTokenIn(QClipboard::Clipboard, token);
}

bool QtClipboardBackend::selectionHoldsToken(const std::string& token) {
    return QGuiApplication::clipboard()->supportsSelection() && holdsTokenIn(QClipboard::Selection, token);
}

void QtClipboardBackend::restore(const ClipboardSnapshot& snapshot) {
    restoreIn(QClipboard::Clipboard, snapshot);
}

void QtClipboardBackend::restoreSelection(const ClipboardSnapshot& snapshot) {
    if (!QGuiApplication::clipboard()->supportsSelection()) return;
    if (snapshot.isEmpty()) {
        // Nothing was selected before: give the selection up rather than keep the dictation there.
        QGuiApplication::clipboard()->clear(QClipboard::Selection);
        return;
    }
    restoreIn(QClipboard::Selection, snapshot);
}

void QtClipboardBackend::handOverBeforeQuit() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!requests_ || !x11 || !x11->connection()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const bool selection = clipboard->supportsSelection() && clipboard->ownsSelection();
    if (!clipboard->ownsClipboard() && !selection) return;
    xcb_connection_t* connection = x11->connection();
    const auto atom = [connection](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    };
    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
    auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, manager), nullptr);
    const bool managed = owner && owner->owner != XCB_NONE;
    std::free(owner);
    // Without a manager the clipboard goes with the process, as it would at Qt's exit.
    if (!managed) return;
    if (clipboard->ownsClipboard()) {
        const xcb_window_t window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window,
                          xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        requests_->handOverWindow = window;
        requests_->handedOver = false;
        // No list of targets in the property: the manager saves them all.
        xcb_convert_selection(connection, window, manager, atom("SAVE_TARGETS"), atom("PARLANDIO_SAVE_TARGETS"),
                              XCB_CURRENT_TIME);
        xcb_flush(connection);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        {
            const LoggedWait wait("the clipboard manager taking the clipboard over");
            serveEventsWhile(
                [&] { return !requests_->handedOver && std::chrono::steady_clock::now() < deadline; });
        }
        if (!requests_->handedOver)
            std::printf("[Parlandio] The clipboard manager did not take the clipboard over within 1 s\n");
        requests_->handOverWindow = XCB_NONE;
        xcb_destroy_window(connection, window);
    }
    // Asked again, Qt's own handover would ask the manager a second time. Only what is still ours
    // is given up: the manager may have taken the clipboard already.
    if (clipboard->ownsClipboard()) clipboard->clear(QClipboard::Clipboard);
    if (selection && clipboard->ownsSelection()) clipboard->clear(QClipboard::Selection);
    xcb_flush(connection);
}

bool QtClipboardBackend::canSetSelection() const {
    return QGuiApplication::clipboard()->supportsSelection();
}

} // namespace Platform::Desktop
