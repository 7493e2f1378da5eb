#pragma once

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/Gate.h"
#include "Models/AppState.h"
#include "Models/NotificationCenter.h"
#include "Services/ModelManager.h"
#include "Services/SpeechPipeline.h"

#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ViewsTest {

// A QApplication on the offscreen platform for the whole test binary.
void ensureApplication();

using ParlandioTest::Gate;
using ParlandioTest::waitUntil;
// Runs pending events (queued calls, deferred deletes) a few times.
void settle();

// Renders the widget, saves it as <build>/test-artifacts/views/<name>.png and answers the image.
QImage screenshot(QWidget& widget, const std::string& name);

// The desktop session's environment (XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP and, for "wayland", a
// WAYLAND_DISPLAY) for as long as it lives; what was there before comes back.
class SessionEnvironment {
public:
    SessionEnvironment(const char* type, const char* desktop);
    ~SessionEnvironment();

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Downloads by creating the variant folder with its encoder, reporting the given fractions; can be
// held at a gate or made to fail.
class FakeProvider : public Parlandio::SpeechPipelineProvider {
public:
    std::shared_ptr<Parlandio::SpeechPipeline> makePipeline(const Parlandio::PipelineConfig& config) override;
    std::filesystem::path install(const std::string& variant, const std::filesystem::path& store,
                                  std::function<void(Parlandio::ModelInstallPhase, double)> progress,
                                  std::stop_token stop) override;
    Parlandio::ModelSize size(const std::string& variant) override;

    std::filesystem::path modelFolder;
    // When set: first reports that it waits for another installation of the model, until opened.
    std::shared_ptr<Gate> waitingGate;
    std::vector<double> progressSteps{0.42};
    std::optional<double> conversionStep; // reported after the download's steps and the gate
    std::shared_ptr<Gate> conversionGate; // held after conversionStep
    std::map<std::string, Parlandio::ModelSize> sizes;
    std::shared_ptr<Gate> gate;
    std::optional<std::string> error;
    std::exception_ptr failure; // thrown as it is when set
    std::mutex mutex;
    std::vector<std::string> requests;
};

// A fresh settings file, notification center, model folder and model manager per test.
struct Environment {
    Environment();
    void install(Parlandio::WhisperModel model);

    QTemporaryDir dir;
    std::filesystem::path modelFolder;
    Parlandio::NotificationCenter center;
    std::shared_ptr<FakeProvider> provider;
    std::unique_ptr<Parlandio::AppState> state;
    std::unique_ptr<Parlandio::ModelManager> models;
};

// A model's public checkpoint as the loopback hub serves it: generated small (one layer each side),
// with the real tokenizer files.
void writeServedCheckpoint(const std::filesystem::path& folder);

// Counts posts of one notification name.
struct PostCounter {
    PostCounter(Parlandio::NotificationCenter& center, std::string_view name);
    int count = 0;
    std::function<void()> onPost;
    Parlandio::NotificationCenter::Token token;
};

} // namespace ViewsTest
