/*
 * Gives the view tests their common ground: one offscreen QApplication, a way to drain events,
 * screenshots on disk, a scripted model provider and an environment in a temporary folder.
 * Environment starts the application first, then hands its FakeProvider to the ModelManager, so a
 * test steers a download by setting the provider's fields before it clicks. Gates hold an
 * installation at a chosen step while the test looks at the widgets, and have to be opened for it
 * to end.
 */
#include "ViewTestSupport.h"

#include "DesktopTestTools/XvfbServer.h"
#include "ModelTools/PlaceholderModels.h"
#include "ModelTools/TestModelGenerator.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace ViewsTest {

namespace fs = std::filesystem;

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    ParlandioTest::startOffscreenApplication().release(); // for the whole test binary
    // The offscreen platform says so for every window it shows; nothing to learn from it.
    static QtMessageHandler previous = qInstallMessageHandler(nullptr);
    // Qt takes a plain function pointer, so the lambda may capture nothing; that is why the
    // handler before it sits in a static.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.contains(QLatin1String("propagateSizeHints"))) return;
        if (previous) previous(type, context, message);
    });
}

void settle() {
    // Called outside an event loop, processEvents() leaves deferred deletes pending, so they are
    // sent explicitly. Several rounds catch events posted while earlier ones were handled.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QImage screenshot(QWidget& widget, const std::string& name) {
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QString folder = QStringLiteral(PARLANDIO_BINARY_DIR) + "/test-artifacts/views";
    QDir().mkpath(folder);
    image.save(folder + "/" + QString::fromStdString(name) + ".png");
    return image;
}

std::shared_ptr<Parlandio::SpeechPipeline> FakeProvider::makePipeline(const Parlandio::PipelineConfig&) {
    throw std::runtime_error("no pipelines in the view tests");
}

fs::path FakeProvider::install(const std::string& variant, const fs::path&,
                               std::function<void(Parlandio::ModelInstallPhase, double)> progress,
                               std::stop_token stop) {
    {
        // The lock ends before the gates, so size() is not blocked while an installation is held.
        std::lock_guard lock(mutex);
        requests.push_back(variant);
    }
    if (waitingGate) {
        progress(Parlandio::ModelInstallPhase::waiting, 0.0);
        waitingGate->wait();
    }
    for (double step : progressSteps) progress(Parlandio::ModelInstallPhase::downloading, step);
    // With the default steps the last report before this gate is 0.42, which a held download keeps
    // showing.
    if (gate) gate->wait();
    if (conversionStep) progress(Parlandio::ModelInstallPhase::converting, *conversionStep);
    if (conversionGate) conversionGate->wait();
    // A stop request is looked at once, after the gates, so a held installation notices it only
    // when they open. If both are set, error wins over failure.
    if (stop.stop_requested()) throw std::runtime_error("cancelled");
    if (error) throw std::runtime_error(*error);
    if (failure) std::rethrow_exception(failure);
    fs::path folder = modelFolder / variant;
    ModelTools::writePlaceholderVariant(folder);
    return folder;
}

Parlandio::ModelSize FakeProvider::size(const std::string& variant) {
    std::lock_guard lock(mutex);
    if (auto it = sizes.find(variant); it != sizes.end()) return it->second;
    throw std::runtime_error("unknown");
}

Environment::Environment() {
    ensureApplication();
    modelFolder = fs::path(dir.path().toStdString()) / "models";
    fs::create_directories(modelFolder);
    provider = std::make_shared<FakeProvider>();
    provider->modelFolder = modelFolder;
    state = std::make_unique<Parlandio::AppState>(dir.path() + "/Parlandio.conf", center);
    models = std::make_unique<Parlandio::ModelManager>(provider, modelFolder, center);
}

// Puts the model on disk without asking the provider, so requests stays as it was; the refresh
// tells the manager.
void Environment::install(Parlandio::WhisperModel model) {
    ModelTools::writePlaceholderVariant(modelFolder / std::string(Parlandio::rawValue(model)));
    models->refreshAvailableModels();
}

void writeServedCheckpoint(const fs::path& folder) {
    fs::create_directories(folder);
    ModelTools::TestModelOptions options;
    options.textLayers = options.audioLayers = 1;
    options.alignmentHeads = {{0, 1}};
    ModelTools::writeTestCheckpoint(folder, options);
    const fs::path tokenizer = fs::path(PARLANDIO_FIXTURES_DIR) / "models" / "tiny-speech-en";
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(tokenizer / file, folder / file);
}

PostCounter::PostCounter(Parlandio::NotificationCenter& center, std::string_view name) {
    // The observer holds this, so a counter must stay at its address while subscribed.
    token = center.addObserver(name, [this] {
        ++count;
        if (onPost) onPost();
    });
}

SessionEnvironment::SessionEnvironment(const char* type, const char* desktop) {
    for (const char* name : {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // An unset variable is kept as nullopt, apart from one set to an empty text, so the
        // destructor can unset it again.
        saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    setenv("XDG_SESSION_TYPE", type, 1);
    setenv("XDG_CURRENT_DESKTOP", desktop, 1);
    if (std::string(type) == "wayland") {
        setenv("WAYLAND_DISPLAY", "wayland-settings-test", 1);
    } else {
        // A display inherited from the session that runs the tests would otherwise still be seen.
        unsetenv("WAYLAND_DISPLAY");
    }
}

SessionEnvironment::~SessionEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}

} // namespace ViewsTest
