#include "Fakes.h"

#include "Platform/Foundation/Error.h"

#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace ParlandioTest {

// Can be called from any number of fixtures: the first call creates the application and later ones
// find it.
void ensureApplication() {
    if (QCoreApplication::instance()) return;
    // QCoreApplication takes argc by reference and goes on using argv, so both must live as long
    // as the application does. Static storage ensures that; locals would dangle after the return.
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    // Never deleted, so the application lasts until the process ends and no test can be left
    // without it.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

// Works on descriptor 1 and not on a stream object, so it catches whatever the process writes
// there, by whichever library. The descriptor is pointed at a temporary file while the block runs
// and then put back.
std::string captureStdout(const std::function<void()>& block) {
    // Text still buffered from before would otherwise be written into the temporary file and be
    // taken for output of the block.
    std::fflush(stdout);
    char path[] = "/tmp/parlandio-stdout-XXXXXX";
    int file = mkstemp(path);
    int saved = dup(1);
    dup2(file, 1);
    block();
    // Must come before descriptor 1 is restored: what the block left in the buffer would otherwise
    // go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    // Opened anew by its path, so reading starts at the beginning of the file and not at the place
    // where writing stopped.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

std::vector<std::string> FakePipeline::transcribe(const std::vector<float>& audio,
                                                  const Parlandio::TranscribeOptions& options) {
    // Counted before the gate, so a test can wait for the call to begin; the sample count and the
    // options are noted only after it.
    ++calls;
    if (gate) gate->wait();
    lastSampleCount = audio.size();
    lastOptions = options;
    if (failure) std::rethrow_exception(failure);
    if (error) throw Platform::Error(*error);
    return texts;
}

// The request is recorded first, then the load may be held, and only then is its outcome looked
// up, so a test can still choose the outcome while the load waits. An error goes before a failure,
// and both go before a prepared pipeline.
std::shared_ptr<Parlandio::SpeechPipeline>
FakeProvider::makePipeline(const Parlandio::PipelineConfig& config) {
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lock(mutex);
        configs.push_back(config);
        // The gate is copied out so that the wait happens without the mutex. Waiting with it held
        // would block every other load, and a test that locks it to read the configs.
        if (auto it = loadGates.find(config.model); it != loadGates.end()) gate = it->second;
    }
    if (gate) gate->wait();
    std::lock_guard lock(mutex);
    if (auto it = loadErrors.find(config.model); it != loadErrors.end()) throw Platform::Error(it->second);
    if (auto it = loadFailures.find(config.model); it != loadFailures.end()) std::rethrow_exception(it->second);
    if (auto it = pipelines.find(config.model); it != pipelines.end()) return it->second;
    // A model nobody prepared still loads: each such call gets a new pipeline that answers "Hallo
    // Welt" and bears the model's name.
    return std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo Welt"}, config.model);
}

std::filesystem::path
FakeProvider::install(const std::string& variant, const std::filesystem::path& store,
                      std::function<void(Parlandio::ModelInstallPhase, double)> progress,
                      std::stop_token stop) {
    {
        std::lock_guard lock(mutex);
        downloadRequests.push_back(variant);
    }
    // All download steps are reported before the gate, so a held download has already shown its
    // progress.
    for (double step : progressSteps) progress(Parlandio::ModelInstallPhase::downloading, step);
    if (downloadGate) downloadGate->wait();
    // Asked after the gate, so that a stop requested during the wait is seen. It goes before the
    // scripted errors: a cancelled download reports the cancellation even if an error is set.
    if (stop.stop_requested()) throw Platform::Error("The operation was cancelled.");
    if (downloadError) throw Platform::Error(*downloadError);
    if (downloadFailure) std::rethrow_exception(downloadFailure);
    progress(Parlandio::ModelInstallPhase::converting, 0.5);
    // With no downloadRoot the variant lands in the store that was passed in: store "/m" and
    // variant "tiny" give "/m/tiny".
    auto folder = (downloadRoot.empty() ? store : downloadRoot) / variant;
    ModelTools::writePlaceholderVariant(folder);
    return folder;
}

Parlandio::ModelSize FakeProvider::size(const std::string& variant) {
    std::lock_guard lock(mutex);
    if (auto it = sizes.find(variant); it != sizes.end()) return it->second;
    throw Platform::Error("no size for " + variant);
}

bool FakeRecorder::requestPermission() {
    ++permissionRequests;
    if (permissionGate) permissionGate->wait();
    return permission;
}

void FakeRecorder::startRecording() {
    ++starts;
    // A start that fails is counted all the same and leaves an earlier loss in place; only a
    // successful start clears it.
    if (startError) throw Platform::Error(*startError);
    if (startFailure) std::rethrow_exception(startFailure);
    lost.reset();
}

void FakeRecorder::loseMicrophone(const std::string& message) {
    // Set before the thread starts, so a handler that asks failure() already gets the message.
    lost = message;
    std::thread capture([this, message] {
        if (failureHandler) failureHandler(message);
    });
    // When this returns, the handler has run to its end on the other thread. Work it handed to the
    // event loop still needs that loop to run.
    capture.join();
}

std::vector<float> FakeRecorder::stopRecording() {
    ++stops;
    return std::vector<float>(nextSampleCount, 0.1f);
}

// Only the text and its length come from the call; the rest of the result is what the test has
// set. The length counts characters as a user perceives them, not bytes.
Parlandio::Task<FakeInsertion::InsertionResult> FakeInsertion::insertText(std::string text) {
    inserted.push_back(text);
    InsertionResult result;
    result.text = text;
    result.length = Parlandio::userPerceivedLength(text);
    result.method = method;
    result.outcome = outcome;
    result.heldKeyClosure = heldKeyClosure;
    result.pressUnanswered = pressUnanswered;
    result.keysToAllowAgain = keysToAllowAgain;
    result.oldClipboardNotSaved = oldClipboardNotSaved;
    result.oldClipboardReplaced = oldClipboardReplaced;
    result.leftOnX11ClipboardOnly = leftOnX11ClipboardOnly;
    co_return result;
}

Parlandio::Task<Parlandio::TextInserting::CaretCheck> FakeInsertion::selectLastInsertion(std::string text) {
    selections.push_back(text);
    co_return caret;
}

Platform::Desktop::HotkeySource::GrabStatus FakeHotkeySource::grab(std::uint32_t id, std::uint32_t keysym,
                                                                   std::uint32_t modifierKeys) {
    // A status set here overrides everything: it is returned at once, even with answerLater, and
    // no grab is recorded.
    if (nextStatus != GrabStatus::ok) return nextStatus;
    const GrabStatus status = taken.count({keysym, modifierKeys}) ? GrabStatus::heldByAnotherProgram : GrabStatus::ok;
    // Recorded even when the answer is held back below, so grabs can contain an id whose outcome
    // has not been told yet.
    if (status == GrabStatus::ok) grabs[id] = {keysym, modifierKeys};
    if (!answerLater) return status;
    unanswered[id] = status;
    return GrabStatus::pending;
}

void FakeHotkeySource::answerAll() {
    while (!unanswered.empty()) {
        // Copied and erased before the handler runs, since the handler may grab or ungrab and so
        // change the map. The lowest id goes first, and grabs added meanwhile are answered by the
        // same loop.
        const auto [id, status] = *unanswered.begin();
        unanswered.erase(unanswered.begin());
        if (outcomeHandler) outcomeHandler(id, status, std::nullopt);
        // What the answer set off runs on the event loop.
        QCoreApplication::processEvents();
        // A second pass gives its turn to what the first one queued.
        QCoreApplication::processEvents();
    }
}

} // namespace ParlandioTest
