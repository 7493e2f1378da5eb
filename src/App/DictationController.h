#pragma once

#include "App/OverlayPresenting.h"
#include "Models/AppState.h"
#include "Services/AudioRecorder.h"
#include "Services/ModelManager.h"
#include "Services/TextInsertionService.h"
#include "Services/WhisperService.h"

#include "Services/Async.h"

#include <QThreadPool>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Parlandio {

// The half of the application delegate that runs a dictation: hot-key presses, recording,
// transcription, insertion and model loading. Everything runs on the main thread; tasks interleave
// only where they await.
class DictationController {
public:
    struct Messages {
        static constexpr const char* noModel =
            "Kein Modell geladen. Bitte zuerst ein Modell in den Einstellungen herunterladen.";
        static constexpr const char* modelLoading =
            "Das Modell wird noch geladen. Bitte einen Moment warten.";
        static constexpr const char* microphoneDenied = "Mikrofon-Zugriff verweigert.";
        // The microphone went away during a dictation; what was recorded up to then is still used.
        static constexpr const char* microphoneLost =
            "Das Mikrofon ist nicht mehr verfügbar. Die Aufnahme wurde beendet.";
        static constexpr const char* insertionFailed = "Text konnte nicht eingefügt werden.";
        static constexpr const char* correctionMoved =
            "Korrektur nicht möglich: Der zuletzt diktierte Text steht nicht mehr vor dem Cursor.";
        static constexpr const char* correctionUnavailable =
            "Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.";
        // The text stands before the cursor, but the program did not let it be selected.
        static constexpr const char* correctionRefused =
            "Korrektur nicht möglich: Das Programm lässt den zuletzt diktierten Text nicht markieren.";
        static constexpr const char* correctionNoAnswer =
            "Korrektur nicht möglich: Das Programm hat nicht rechtzeitig geantwortet. Bitte noch einmal "
            "versuchen.";
        static constexpr const char* leftOnClipboard =
            "Text konnte nicht eingefügt werden. Er liegt in der Zwischenablage.";
        // The same where the clipboard held something of the user's before, which the text replaced.
        static constexpr const char* leftInPlaceOfClipboard =
            "Text konnte nicht eingefügt werden. Er liegt in der Zwischenablage, an Stelle ihres bisherigen "
            "Inhalts.";
        // The same two, where only X11 windows read that clipboard.
        static constexpr const char* leftOnX11Clipboard =
            "Text konnte nicht eingefügt werden. Er liegt in der X11-Zwischenablage und lässt sich nur in "
            "X11-Fenstern einfügen.";
        static constexpr const char* leftInPlaceOfX11Clipboard =
            "Text konnte nicht eingefügt werden. Er liegt in der X11-Zwischenablage, an Stelle ihres "
            "bisherigen Inhalts, und lässt sich nur in X11-Fenstern einfügen.";
        // A key of the paste stayed down in the desktop: its keyboard session was ended to release
        // it, and a new one began, or the user has to allow one again.
        static constexpr const char* heldKeyRenewed =
            "Das Desktop-Portal hat das Loslassen einer Taste nicht rechtzeitig angenommen. Damit sie "
            "nicht gedrückt bleibt, hat Parlandio die Tastatur-Sitzung beendet und eine neue begonnen.";
        static constexpr const char* heldKeyEnded =
            "Das Desktop-Portal hat das Loslassen einer Taste nicht rechtzeitig angenommen. Damit sie "
            "nicht gedrückt bleibt, hat Parlandio die Tastatur-Sitzung beendet. Bitte die Tastatur über "
            "das Desktop-Portal in den Einstellungen erneut erlauben.";
        // The same, where what the portal never answered was a key's press: it may have gone down.
        static constexpr const char* unansweredPressRenewed =
            "Das Desktop-Portal hat einen Tastendruck nicht beantwortet. Damit die Taste nicht gedrückt "
            "bleibt, hat Parlandio die Tastatur-Sitzung beendet und eine neue begonnen.";
        static constexpr const char* unansweredPressEnded =
            "Das Desktop-Portal hat einen Tastendruck nicht beantwortet. Damit die Taste nicht gedrückt "
            "bleibt, hat Parlandio die Tastatur-Sitzung beendet. Bitte die Tastatur über das "
            "Desktop-Portal in den Einstellungen erneut erlauben.";
        // The paste's press, or the desktop after the chord, was never answered and no fetch told
        // whether it arrived; the same where the clipboard was empty before.
        static constexpr const char* perhapsInserted =
            "Text möglicherweise eingefügt. Er liegt in der Zwischenablage, an Stelle ihres bisherigen "
            "Inhalts.";
        static constexpr const char* perhapsInsertedOnClipboard =
            "Text möglicherweise eingefügt. Er liegt in der Zwischenablage.";
        // Every dictation after the portal's keyboard session was closed, until it is allowed again.
        static constexpr const char* allowKeyboardAgain =
            "Die Tastatur über das Desktop-Portal ist nicht mehr erlaubt: Bitte in den Einstellungen "
            "erneut erlauben.";
        static constexpr const char* inserted = "Text eingefügt.";
        // The clipboard's owner (or the compositor) did not hand over what it held in time: the
        // dictation took its place, and what it held cannot come back.
        static constexpr const char* oldClipboardNotSaved =
            "Die bisherige Zwischenablage konnte nicht gesichert werden.";
        // The same where nothing of it came back after the paste: the dictation stays there.
        static constexpr const char* oldClipboardReplaced =
            "Die bisherige Zwischenablage konnte nicht gesichert werden. An ihrer Stelle liegt jetzt der "
            "diktierte Text.";
        // The recording was transcribed, but the model heard no words in it.
        static constexpr const char* noSpeech = "Keine Sprache erkannt.";
    };

    static constexpr std::size_t minimumSamples = 8000; // recordings of this many or fewer are dropped

    DictationController(AudioRecording& recorder, WhisperService& whisper, TextInserting& insertion,
                        ModelManager& models, OverlayPresenting& overlay);
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    void setAppState(AppState* appState) { appState_ = appState; }

    // Hot-key entry points: each starts its own task and returns.
    void handleToggleHotkey();
    void handleCorrectionHotkey();

    // The tasks behind them, awaitable (tests await them).
    Task<> toggle();
    Task<> correct();
    Task<> startRecording();
    Task<> stopRecordingAndTranscribe();
    Task<> loadSelectedModel();

    // The application ends (the quit entry, or a signal): a recording ends without a transcription,
    // the overlay goes, a paste under way ends (see TextInserting::finishBeforeQuit), and nothing
    // new starts or is inserted any more.
    void shutdown();

private:
    void endDictation();
    // On the main thread, after the recorder reported that the microphone went away.
    void handleMicrophoneLost();
    // Ends the dictation and shows `message`; after a lost microphone that is said first.
    void endDictation(bool microphoneLost, std::optional<std::string> message);
    // Shows why `model` did not load and, while it is installed, keeps that for the key presses
    // that follow. A model no longer installed is said to be so, as the settings' list shows it.
    void loadFailed(WhisperModel model, std::string message);
    // What to say about `model` not loading: `message`, kept for the presses that follow where
    // `keep`, or, where the model is no longer installed, that sentence.
    std::string recordLoadFailure(WhisperModel model, std::string message, bool keep);
    // The installed models changed: what was said about a model that is gone now no longer holds.
    void modelsChanged();
    // Why a dictation cannot start while no model is ready: a load under way, the selected model's
    // failed load, or no model installed.
    std::string notReadyMessage();

    AudioRecording& recorder_;
    WhisperService& whisper_;
    TextInserting& insertion_;
    ModelManager& models_;
    OverlayPresenting& overlay_;
    AppState* appState_ = nullptr;

    // A start is waiting for the microphone answer; the state is still idle meanwhile.
    bool startPending_ = false;
    // Where recordings start: the sound server's answers never hold the main thread.
    QThreadPool recordingThread_;
    // The application ends; the event loop may still run for the paste and the clipboard.
    bool quitting_ = false;
    // Every load request takes the next number; only the newest one may write its outcome.
    std::uint64_t loadRequest_ = 0;
    // The installed model whose newest load failed (at the start or at its first dictation), with
    // what the user was told then.
    std::optional<std::pair<WhisperModel, std::string>> loadFailure_;
    // The last sentence shown about an installed model that did not load: it advises deleting that
    // model, so it goes when the model does.
    std::optional<std::pair<WhisperModel, std::string>> toldFailure_;
    QMetaObject::Connection modelsWatch_;
    // Lets news from the capture thread reach this controller only while it exists.
    std::shared_ptr<DictationController*> alive_;
};

} // namespace Parlandio
