#include "Platform/Desktop/QtClipboardBackend.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace Platform::Desktop {

namespace {

// Reports each time a reader takes the text. The toolkit answers a selection request by asking
// the data object for the requested format, which ends up here.
class ServedMimeData : public QMimeData {
public:
    explicit ServedMimeData(std::function<void()> onServed) : onServed_(std::move(onServed)) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        QVariant value = QMimeData::retrieveData(mimeType, type);
        if (onServed_ && mimeType.startsWith(QLatin1String("text/plain"))) onServed_();
        return value;
    }

private:
    std::function<void()> onServed_;
};

ClipboardSnapshot snapshotOf(QClipboard::Mode mode) {
    ClipboardSnapshot result;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (!data) return result;
    for (const QString& format : data->formats()) {
        // Selection-protocol bookkeeping, not content.
        if (format.startsWith(QLatin1String("application/x-qt-")) &&
            format.contains(QLatin1String("TARGETS")))
            continue;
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

ClipboardSnapshot QtClipboardBackend::snapshot() {
    return snapshotOf(QClipboard::Clipboard);
}

ClipboardSnapshot QtClipboardBackend::selectionSnapshot() {
    if (!QGuiApplication::clipboard()->supportsSelection()) return {};
    return snapshotOf(QClipboard::Selection);
}

void QtClipboardBackend::putText(const std::string& text, const std::string& token,
                                 std::function<void()> onServed, bool alsoSelection) {
    auto make = [&] {
        auto* data = new ServedMimeData(onServed);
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

} // namespace Platform::Desktop
