#pragma once

#include "Views/Presentation.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace Parlandio::Views {

// One global hot key in the settings: its caption and a button showing the combination. Pressing
// the button starts recording; the next key with Control, Option (Alt) or Command (Super) held is
// stored, key code first, then modifiers, and then the change callback runs. Escape, the button
// again or "Abbrechen" end recording without a change. While recording, every key press in the
// application goes to the recorder. One recorder records at a time: starting one ends the other.
class HotkeyRecorderView : public QWidget {
    Q_OBJECT
public:
    struct Binding {
        std::function<std::int64_t()> keyCode;
        std::function<void(std::int64_t)> setKeyCode;
        std::function<std::int64_t()> modifiers;
        std::function<void(std::int64_t)> setModifiers;
    };

    HotkeyRecorderView(const QString& title, Binding binding, std::function<void()> onChange,
                       QWidget* parent = nullptr);
    ~HotkeyRecorderView() override;

    // The other hot key's combination, which this one must not take.
    void setOtherHotkey(std::function<std::optional<Hotkey>()> other) { otherHotkey_ = std::move(other); }
    // Why the stored key does not work, shown under the row; empty when it does.
    void setProblem(std::function<QString()> problem) { problem_ = std::move(problem); }
    QString problemText() const;
    // Told true when recording starts and false when it ends, however it ends.
    void setOnListeningChanged(std::function<void(bool)> changed) {
        onListeningChanged_ = std::move(changed);
    }

    bool isRecording() const { return isRecording_; }
    void setRecording(bool recording);
    QPushButton* button() const { return button_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Shows the stored combination again (after a change made elsewhere).
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A recorder that goes out of sight (its window closed, its tab left) stops recording, so no
    // hidden recorder goes on swallowing the application's key presses.
    void hideEvent(QHideEvent* event) override;

private:
    void startMonitoring();
    void stopMonitoring();

    Binding binding_;
    std::function<void()> onChange_;
    std::function<std::optional<Hotkey>()> otherHotkey_;
    std::function<void(bool)> onListeningChanged_;
    std::function<QString()> problem_;
    QLabel* title_;
    QLabel* problemLabel_;
    QPushButton* button_;
    QPushButton* cancel_;
    bool isRecording_ = false;
    bool monitoring_ = false;
    bool decided_ = false;
};

} // namespace Parlandio::Views
