#pragma once

#include "App/OverlayPresenting.h"
#include "AudioTestTools/FakeCaptureSource.h"
#include "DesktopTestTools/Gate.h"
#include "ModelTools/PlaceholderModels.h"
#include "Platform/Audio/AudioCapture.h"
#include "Platform/Desktop/HotkeySource.h"
#include "Services/AudioRecorder.h"
#include "Services/SpeechPipeline.h"
#include "Services/TextInsertionService.h"

#include <QTemporaryDir>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ParlandioTest {

// A QCoreApplication for the whole test binary (event loop, timers, thread pool hand-back).
void ensureApplication();

// Standard output of the block, captured through the file descriptor.
std::string captureStdout(const std::function<void()>& block);

class FakePipeline : public Parlandio::SpeechPipeline {
public:
    explicit FakePipeline(std::vector<std::string> texts, std::string name = {})
        : texts(std::move(texts)), name(std::move(name)) {}
    std::vector<std::string> transcribe(const std::vector<float>& audio,
                                        const Parlandio::TranscribeOptions& options) override;

    std::vector<std::string> texts;
    std::string name;
    std::optional<std::string> error; // thrown as Platform::Error when set
    std::exception_ptr failure;       // thrown as it is when set
    std::shared_ptr<Gate> gate;       // a transcription waits here when set
    std::atomic<int> calls{0};
    std::size_t lastSampleCount = 0;
    Parlandio::TranscribeOptions lastOptions;
};

// Builds pipelines by model name; a load can be held at a gate or made to fail.
class FakeProvider : public Parlandio::SpeechPipelineProvider {
public:
    std::shared_ptr<Parlandio::SpeechPipeline> makePipeline(const Parlandio::PipelineConfig& config) override;
    std::filesystem::path install(const std::string& variant, const std::filesystem::path& store,
                                  std::function<void(Parlandio::ModelInstallPhase, double)> progress,
                                  std::stop_token stop) override;
    Parlandio::ModelSize size(const std::string& variant) override;

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakePipeline>> pipelines; // by model name
    std::map<std::string, std::shared_ptr<Gate>> loadGates;         // held loads
    std::map<std::string, std::string> loadErrors;
    std::map<std::string, std::exception_ptr> loadFailures; // thrown as they are
    std::vector<Parlandio::PipelineConfig> configs;

    // Download behaviour.
    std::filesystem::path downloadRoot;       // variant folders are created here (else in the store)
    std::optional<std::string> downloadError; // thrown when set
    std::exception_ptr downloadFailure;       // thrown as it is when set
    std::shared_ptr<Gate> downloadGate;
    std::vector<double> progressSteps{0.25, 0.5}; // of the download; the conversion reports 0.5
    std::vector<std::string> downloadRequests;
    std::map<std::string, Parlandio::ModelSize> sizes; // unknown ones throw
};

class FakeRecorder : public Parlandio::AudioRecording {
public:
    bool requestPermission() override;
    void startRecording() override;
    std::vector<float> stopRecording() override;
    std::optional<std::string> failure() const override { return lost; }
    void setFailureHandler(std::function<void(const std::string& message)> h) override {
        failureHandler = std::move(h);
    }
    // The microphone goes away: reported from another thread, as the capture does.
    void loseMicrophone(const std::string& message = "The input device is no longer available.");

    bool permission = true;
    std::shared_ptr<Gate> permissionGate;
    std::optional<std::string> startError;
    std::exception_ptr startFailure; // thrown as it is when set
    std::size_t nextSampleCount = 16000;
    int starts = 0;
    int stops = 0;
    std::atomic<int> permissionRequests{0};
    std::optional<std::string> lost;
    std::function<void(const std::string&)> failureHandler;
};

class FakeInsertion : public Parlandio::TextInserting {
public:
    Parlandio::Task<InsertionResult> insertText(std::string text) override;
    Parlandio::Task<CaretCheck> selectLastInsertion(std::string text) override;
    CaretCheck caret = CaretCheck::selected;

    InsertionResult::Outcome outcome = InsertionResult::Outcome::inserted;
    Platform::Desktop::HeldKeyClosure heldKeyClosure = Platform::Desktop::HeldKeyClosure::none;
    bool pressUnanswered = false;
    bool keysToAllowAgain = false;
    bool oldClipboardNotSaved = false;
    bool oldClipboardReplaced = false;
    bool leftOnX11ClipboardOnly = false;
    InsertionMethod method = InsertionMethod::clipboard;
    std::vector<std::string> inserted;
    std::vector<std::string> selections;
};

class FakeOverlay : public Parlandio::OverlayPresenting {
public:
    void showOverlay(Parlandio::AppState&) override { ++shown, visible = true; }
    void hideOverlay() override { ++hidden, visible = false; }
    void showOverlayMessage(Parlandio::AppState&, const std::string& message) override {
        messages.push_back(message);
    }
    std::vector<std::string> messages;
    int shown = 0;
    int hidden = 0;
    bool visible = false;
};

class FakeHotkeySource : public Platform::Desktop::HotkeySource {
public:
    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) override;
    void ungrab(std::uint32_t id) override {
        grabs.erase(id);
        unanswered.erase(id);
    }
    void setPressedHandler(std::function<void(std::uint32_t)> h) override { handler = std::move(h); }
    void setAction(std::uint32_t id, Action action) override { actions[id] = action; }
    void press(std::uint32_t id) { handler(id); }
    void setChangedHandler(std::function<void(std::uint32_t, std::optional<Chord>)> h) override {
        changedHandler = std::move(h);
    }
    std::function<void(std::uint32_t, std::optional<Chord>)> changedHandler;
    void setOutcomeHandler(std::function<void(std::uint32_t, GrabStatus, std::optional<std::string>)> h) override {
        outcomeHandler = std::move(h);
    }
    std::function<void(std::uint32_t, GrabStatus, std::optional<std::string>)> outcomeHandler;
    // As a desktop service that answers over the bus: every grab is pending until answerAll(),
    // which tells the outcomes (and those of the grabs they lead to) in order.
    bool answerLater = false;
    std::map<std::uint32_t, GrabStatus> unanswered;
    void answerAll();

    std::map<std::uint32_t, Action> actions; // as told before each grab

    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> grabs; // id -> keysym, modifiers
    std::function<void(std::uint32_t)> handler;
    GrabStatus nextStatus = GrabStatus::ok;
    std::set<std::pair<std::uint32_t, std::uint32_t>> taken; // keysym, modifiers held by another program
};

} // namespace ParlandioTest
