#include "App/DictationController.h"

#include "Platform/Foundation/Error.h"
#include "Services/Async.h"
#include "Services/FailureTexts.h"
#include "Services/LogClock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

namespace Parlandio {

DictationController::DictationController(AudioRecording& recorder, WhisperService& whisper,
                                         TextInserting& insertion, ModelManager& models,
                                         OverlayPresenting& overlay)
    : recorder_(recorder), whisper_(whisper), insertion_(insertion), models_(models), overlay_(overlay),
      alive_(std::make_shared<DictationController*>(this)) {
    // One thread, kept while the application runs, so a press never waits for one to start.
    recordingThread_.setMaxThreadCount(1);
    recordingThread_.setExpiryTimeout(-1);
    // The news comes on the capture thread; the dictation ends on the main thread, at once rather
    // than at the next key press, so the user is not left speaking into a dead microphone.
    std::weak_ptr<DictationController*> alive = alive_;
    recorder_.setFailureHandler([alive](const std::string&) {
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [alive] {
                if (auto self = alive.lock()) (*self)->handleMicrophoneLost();
            },
            Qt::QueuedConnection);
    });
    modelsWatch_ = QObject::connect(&models_, &ModelManager::changed, [this] { modelsChanged(); });
}

DictationController::~DictationController() {
    QObject::disconnect(modelsWatch_);
    recorder_.setFailureHandler({});
}

void DictationController::handleToggleHotkey() {
    // When the key or the request came in, on the clock of the recording's first sample.
    std::printf("[Parlandio] Toggle taken at %.6f\n", monotonicSeconds());
    toggle();
}

void DictationController::handleCorrectionHotkey() {
    std::printf("[Parlandio] Correction taken at %.6f\n", monotonicSeconds());
    correct();
}

Task<> DictationController::toggle() {
    if (!appState_ || quitting_) co_return;
    switch (appState_->state()) {
    case TranscriptionState::transcribing:
    case TranscriptionState::inserting:
        co_return;
    case TranscriptionState::recording: {
        auto stop = stopRecordingAndTranscribe();
        co_await stop;
        co_return;
    }
    case TranscriptionState::idle: {
        auto start = startRecording();
        co_await start;
        co_return;
    }
    }
}

Task<> DictationController::correct() {
    if (!appState_ || quitting_) co_return;
    if (appState_->state() != TranscriptionState::idle || startPending_) co_return;
    if (appState_->lastInsertedText().empty() || appState_->lastInsertionLength() <= 0) co_return;
    // Refuse before selecting: a refused start would leave the last dictation selected, where the
    // next key the user types replaces it.
    if (appState_->isModelLoading() || !appState_->isModelLoaded()) {
        appState_->setErrorMessage(notReadyMessage());
        co_return;
    }
    // The user still holds the correction key: the selection waits for it to come up.
    auto released = insertion_.waitForReleasedKeys();
    co_await released;
    if (!appState_ || appState_->state() != TranscriptionState::idle || startPending_) co_return;
    // Checked every time: a selection left by a correction that inserted nothing is found again,
    // and text typed since is never taken for the dictation.
    auto check = insertion_.selectLastInsertion(appState_->lastInsertedText());
    const TextInserting::CaretCheck caret = co_await check;
    if (!appState_) co_return;
    switch (caret) {
    case TextInserting::CaretCheck::selected:
        break;
    case TextInserting::CaretCheck::moved:
        appState_->setErrorMessage(Messages::correctionMoved);
        co_return;
    case TextInserting::CaretCheck::unknown:
        appState_->setErrorMessage(Messages::correctionUnavailable);
        co_return;
    case TextInserting::CaretCheck::refused:
        appState_->setErrorMessage(Messages::correctionRefused);
        co_return;
    case TextInserting::CaretCheck::noAnswer:
        appState_->setErrorMessage(Messages::correctionNoAnswer);
        co_return;
    }
    co_await sleepFor(std::chrono::milliseconds(100));
    auto start = startRecording();
    co_await start;
}

Task<> DictationController::startRecording() {
    if (!appState_) co_return;
    // Another start is already under way (a second press while the microphone answer is pending,
    // or a toggle during the correction's pause): the recorder takes one recording at a time.
    if (appState_->state() != TranscriptionState::idle || startPending_ || quitting_) co_return;
    // While a load runs, the service has dropped its pipeline: speech recorded now would be lost.
    if (appState_->isModelLoading() || !appState_->isModelLoaded()) {
        appState_->setErrorMessage(notReadyMessage());
        co_return;
    }
    startPending_ = true;
    // The sound server's answers (the permission, the input, the stream's start) come on the
    // recording thread: the main thread stays free, and the recording runs before the overlay shows.
    enum class Start { recording, denied, failed };
    std::exception_ptr failure;
    Start start = Start::failed;
    try {
        AudioRecording* recorder = &recorder_;
        auto started = offload(
            [recorder] {
                if (!recorder->requestPermission()) return Start::denied;
                recorder->startRecording();
                return Start::recording;
            },
            &recordingThread_);
        start = co_await started;
    } catch (...) {
        failure = std::current_exception();
    }
    startPending_ = false;
    if (start == Start::recording && (!appState_ || quitting_ || appState_->isModelLoading() ||
                                      !appState_->isModelLoaded())) {
        // Quit, or a load began (or failed) while the recording started: speech recorded now would
        // be lost.
        recorder_.stopRecording();
        if (appState_ && !quitting_) appState_->setErrorMessage(notReadyMessage());
        co_return;
    }
    if (!appState_ || quitting_) co_return;
    if (start == Start::denied) {
        appState_->setErrorMessage(Messages::microphoneDenied);
        co_return;
    }
    if (start == Start::failed) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            logFailure("Recording could not start", error);
            appState_->setErrorMessage(recordingFailureText(error));
        } catch (...) {
        }
        co_return;
    }
    appState_->setState(TranscriptionState::recording);
    appState_->setShowOverlay(true);
    overlay_.showOverlay(*appState_);
    // The microphone may have gone while the recording was not yet reported: its news was old then.
    if (recorder_.failure()) handleMicrophoneLost();
}

void DictationController::shutdown() {
    quitting_ = true;
    // Also where no recording was reported yet: a start under way ends first (the server answers
    // it), so the stop below ends what it began.
    recorder_.setFailureHandler({});
    recordingThread_.waitForDone();
    recorder_.stopRecording();
    if (appState_ && appState_->state() == TranscriptionState::recording) {
        appState_->setState(TranscriptionState::idle);
        appState_->setShowOverlay(false);
    }
    overlay_.hideOverlay();
    insertion_.finishBeforeQuit();
}

void DictationController::endDictation() {
    appState_->setState(TranscriptionState::idle);
    appState_->setShowOverlay(false);
    overlay_.hideOverlay();
}

void DictationController::endDictation(bool microphoneLost, std::optional<std::string> message) {
    endDictation();
    if (microphoneLost)
        message = message ? std::string(Messages::microphoneLost) + " " + *message : Messages::microphoneLost;
    if (message) appState_->setErrorMessage(*message);
}

void DictationController::handleMicrophoneLost() {
    // A stop may have come first, or a new recording begun since: then this news is old.
    if (!appState_ || appState_->state() != TranscriptionState::recording || !recorder_.failure()) return;
    stopRecordingAndTranscribe();
}

Task<> DictationController::stopRecordingAndTranscribe() {
    if (!appState_) co_return;
    std::vector<float> samples = recorder_.stopRecording();
    // Asked after the stop: once stopped, the capture cannot fail any more.
    const bool microphoneLost = recorder_.failure().has_value();
    if (samples.size() <= minimumSamples) {
        std::printf("[Parlandio] Recording too short to transcribe: %zu samples\n", samples.size());
        endDictation(microphoneLost, std::nullopt);
        co_return;
    }
    const double seconds = double(samples.size()) / AudioRecorder::sampleRate;
    appState_->setState(TranscriptionState::transcribing);
    // A model load started during the recording (a new selection) has dropped the pipeline; wait for
    // it rather than lose the recording.
    while (appState_->isModelLoading()) co_await sleepFor(std::chrono::milliseconds(50));
    SupportedLanguage language = appState_->selectedLanguage();
    // A load that starts from here on decides about its model, not this transcription.
    const std::uint64_t request = loadRequest_;
    const WhisperModel model = appState_->selectedModel();
    std::string text;
    try {
        WhisperService* whisper = &whisper_;
        auto transcription = offload([whisper, samples = std::move(samples), language] {
            return whisper->transcribe(samples, language);
        });
        text = co_await transcription;
    } catch (const std::exception& error) {
        logFailure("Transcription failed", error);
        std::string message = transcriptionFailureText(error, model);
        // The weights are read at the first dictation, after the load's check: a model found
        // damaged then did not load after all, and the keys record nothing more into it until a
        // load succeeds.
        if (isLoadFailure(error)) {
            const bool current = request == loadRequest_;
            if (current) {
                whisper_.unloadModel();
                appState_->setIsModelLoaded(false);
            }
            message = recordLoadFailure(model, std::move(message), current);
        }
        endDictation(microphoneLost, std::move(message));
        co_return;
    }
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) {
        // fmt, not printf: the toolkit has set the C library to the desktop's locale, and an English
        // log line keeps its decimal point under a German one.
        fmt::print("[Parlandio] No speech recognized in {:.1f} s of audio\n", seconds);
        endDictation(microphoneLost, Messages::noSpeech);
        overlay_.showOverlayMessage(*appState_, Messages::noSpeech);
        co_return;
    }
    appState_->setState(TranscriptionState::inserting);
    co_await sleepFor(std::chrono::milliseconds(50));
    // A transcription that ends while the application quits is not pasted any more.
    if (quitting_) co_return;
    auto insertion = insertion_.insertText(text);
    TextInserting::InsertionResult result = co_await insertion;
    if (result.inserted()) {
        // The dictation went through: an earlier failure no longer describes the state.
        appState_->setErrorMessage(std::nullopt);
        appState_->setLastInsertedText(result.text);
        appState_->setLastInsertionLength(result.length);
        std::printf("[Parlandio] Text inserted via %s, length: %lld\n", describeInsertion(result).c_str(),
                    static_cast<long long>(result.length));
    }
    // Without permission the service has already said so; any other miss is a failure to report.
    using Outcome = TextInserting::InsertionResult::Outcome;
    using Closure = Platform::Desktop::HeldKeyClosure;
    std::optional<std::string> message;
    auto kind = AppState::MessageKind::failure;
    if (result.outcome == Outcome::failed) message = Messages::insertionFailed;
    // Where the text stays on the clipboard, the message says whether it took the place of the user's.
    const bool replaced = result.oldClipboardReplaced;
    if (result.outcome == Outcome::leftOnClipboard) {
        if (result.leftOnX11ClipboardOnly)
            message = replaced ? Messages::leftInPlaceOfX11Clipboard : Messages::leftOnX11Clipboard;
        else
            message = replaced ? Messages::leftInPlaceOfClipboard : Messages::leftOnClipboard;
    }
    // Not known to have failed: a note, as after a paste that went through.
    if (result.outcome == Outcome::perhapsInserted || result.inserted()) kind = AppState::MessageKind::note;
    if (result.outcome == Outcome::perhapsInserted)
        message = replaced ? Messages::perhapsInserted : Messages::perhapsInsertedOnClipboard;
    const auto add = [&](const char* text) {
        message = (message ? *message : std::string(result.inserted() ? Messages::inserted : "")) +
                  (message || result.inserted() ? " " : "") + text;
    };
    if (result.heldKeyClosure == Closure::renewed)
        add(result.pressUnanswered ? Messages::unansweredPressRenewed : Messages::heldKeyRenewed);
    if (result.heldKeyClosure == Closure::ended)
        add(result.pressUnanswered ? Messages::unansweredPressEnded : Messages::heldKeyEnded);
    // The keyboard is gone until the user allows it again: every dictation says so (once) and
    // leads there.
    if (result.keysToAllowAgain && result.heldKeyClosure != Closure::ended) add(Messages::allowKeyboardAgain);
    const bool toAllowAgain = result.keysToAllowAgain || result.heldKeyClosure == Closure::ended;
    if (result.oldClipboardNotSaved) {
        // Where the text did not go in, the message above says already that it replaced the old content.
        add(result.inserted() && replaced ? Messages::oldClipboardReplaced : Messages::oldClipboardNotSaved);
        kind = AppState::MessageKind::failure;
    }
    endDictation();
    if (microphoneLost) {
        message = message ? std::string(Messages::microphoneLost) + " " + *message : Messages::microphoneLost;
        kind = AppState::MessageKind::failure;
    }
    if (message)
        appState_->setMessage(*message, kind,
                              toAllowAgain ? AppState::MessageAction::allowDesktopKeyboard
                                           : AppState::MessageAction::none);
}

std::string DictationController::notReadyMessage() {
    if (appState_->isModelLoading()) return Messages::modelLoading;
    // An installed model that did not load is no missing model: the key says what the load said,
    // as long as that model is still the one selected and still installed (looked at again: its
    // folder may have gone since).
    models_.refreshAvailableModels();
    if (loadFailure_ && loadFailure_->first == appState_->selectedModel() &&
        models_.isModelAvailable(loadFailure_->first))
        return loadFailure_->second;
    return Messages::noModel;
}

Task<> DictationController::loadSelectedModel() {
    if (!appState_) co_return;
    std::uint64_t request = ++loadRequest_;
    WhisperModel model = appState_->selectedModel();
    models_.refreshAvailableModels();
    loadFailure_.reset();
    if (!models_.isModelAvailable(model)) {
        // Whatever load may still run belongs to an earlier selection and must not win.
        whisper_.invalidatePendingLoads();
        appState_->setIsModelLoaded(false);
        appState_->setIsModelLoading(false);
        co_return;
    }
    appState_->setIsModelLoading(true);
    appState_->setErrorMessage(std::nullopt);
    std::string name(rawValue(model));
    WhisperService* whisper = &whisper_;
    try {
        const auto ticket = whisper->reserveLoad();
        auto load = offload([whisper, name, ticket] { return whisper->loadModel(name, ticket); });
        bool current = co_await load;
        if (!current || request != loadRequest_ || !appState_) co_return;
        bool loaded = whisper_.isModelLoaded();
        appState_->setIsModelLoaded(loaded);
        appState_->setIsModelLoading(false);
        if (loaded) {
            std::printf("[Parlandio] Model %s loaded\n", name.c_str());
            // A press during the load was told to wait; the wait is over.
            if (appState_->errorMessage() == std::string(Messages::modelLoading))
                appState_->setErrorMessage(std::nullopt);
        }
        if (!loaded)
            loadFailed(model,
                       "Modell „" + std::string(modelDisplayName(model)) + "“ konnte nicht geladen werden.");
    } catch (const std::exception& error) {
        if (request != loadRequest_ || !appState_) co_return;
        appState_->setIsModelLoaded(false);
        appState_->setIsModelLoading(false);
        // The load reads every file of the model (the weights' data aside), so a damaged one is
        // named here, before anyone speaks.
        logFailure("Model " + name + " could not be loaded", error);
        loadFailed(model, loadFailureText(error, model));
    }
}

void DictationController::loadFailed(WhisperModel model, std::string message) {
    appState_->setErrorMessage(recordLoadFailure(model, std::move(message), true));
}

std::string DictationController::recordLoadFailure(WhisperModel model, std::string message, bool keep) {
    // Looked at again: the list may not have seen the folder go yet, and the sentence must not
    // advise deleting a model the list offers for download.
    models_.refreshAvailableModels();
    if (!models_.isModelAvailable(model)) return modelNotInstalledText(model);
    if (keep) loadFailure_.emplace(model, message);
    toldFailure_.emplace(model, message);
    return message;
}

void DictationController::modelsChanged() {
    if (loadFailure_ && !models_.isModelAvailable(loadFailure_->first)) loadFailure_.reset();
    if (!toldFailure_ || models_.isModelAvailable(toldFailure_->first)) return;
    const std::string told = std::exchange(toldFailure_, std::nullopt)->second;
    if (!appState_ || !appState_->errorMessage()) return;
    // Shown alone, or after the lost microphone's sentence, which stays.
    const std::string& shown = *appState_->errorMessage();
    if (shown == told)
        appState_->setErrorMessage(std::nullopt);
    else if (shown.size() > told.size() && shown.ends_with(" " + told))
        appState_->setErrorMessage(shown.substr(0, shown.size() - told.size() - 1));
}

} // namespace Parlandio
