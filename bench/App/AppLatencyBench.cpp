// The end of a dictation as the user waits for it: from the second press of the toggle hot key to
// the text in the target window, for 5 seconds of speech, with random-weight models at Whisper's
// tiny and small dimensions.
//
// The application is assembled as main() assembles it (X11 hot keys, the PulseAudio microphone,
// XTest keys and the clipboard, the transcription service over the real pipeline) on a private X
// server and sound server, and pastes into a text window of another process. Only the pipeline
// provider is wrapped, to time the pipeline's own work for the same dictation; it hands the
// application a sentence of the length five seconds of speech give, since random weights decode
// anything from nothing to 224 tokens of noise. Reported per size:
// the latency (the benchmark's time), the pipeline's time and the difference, which is what the
// application adds (stopping the recorder, the pause before inserting, the paste round trip).

#include "App/AppDelegate.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "ModelTools/TestModelGenerator.h"
#include "Models/AppState.h"
#include "Platform/Audio/AudioCapturePulse.h"
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/X11HotkeySource.h"
#include "Platform/Desktop/XTestKeystrokeSink.h"
#include "Services/SpeechPipeline.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double speechSeconds = 5.0;

struct Size {
    const char* name;
    Parlandio::WhisperModel model;
    int width;
    int heads;
    int layers;
};
constexpr Size sizes[] = {{"tiny", Parlandio::WhisperModel::tiny, 384, 6, 4},
                          {"small", Parlandio::WhisperModel::small, 768, 12, 12}};

using ParlandioTest::waitUntil;

// The pipeline provider of the build, with the time of each transcription kept. The model is read
// from its folder: nothing is looked up on a hub.
class TimedProvider : public Parlandio::SpeechPipelineProvider {
public:
    TimedProvider(std::shared_ptr<Parlandio::SpeechPipelineProvider> inner, fs::path folder)
        : inner_(std::move(inner)), folder_(std::move(folder)) {}

    class Pipeline : public Parlandio::SpeechPipeline {
    public:
        Pipeline(std::shared_ptr<Parlandio::SpeechPipeline> inner, std::atomic<double>& seconds)
            : inner_(std::move(inner)), seconds_(seconds) {}
        std::vector<std::string> transcribe(const std::vector<float>& audio,
                                            const Parlandio::TranscribeOptions& options) override {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(inner_->transcribe(audio, options));
            seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
            return {" Guten Morgen, heute diktiere ich einen kurzen Absatz für den Bericht."};
        }

    private:
        std::shared_ptr<Parlandio::SpeechPipeline> inner_;
        std::atomic<double>& seconds_;
    };

    std::shared_ptr<Parlandio::SpeechPipeline>
    makePipeline(const Parlandio::PipelineConfig& config) override {
        Parlandio::PipelineConfig local = config;
        local.modelFolder = (folder_ / config.model).string();
        local.tokenizerFolder = local.modelFolder;
        local.download = false;
        return std::make_shared<Pipeline>(inner_->makePipeline(local), lastTranscription);
    }
    fs::path download(const std::string& variant, const std::string& repo,
                      const std::optional<std::string>& endpoint,
                      std::function<void(double)> progress) override {
        return inner_->download(variant, repo, endpoint, std::move(progress));
    }

    std::atomic<double> lastTranscription{0};

private:
    std::shared_ptr<Parlandio::SpeechPipelineProvider> inner_;
    fs::path folder_;
};

// Presses Alt+Space through XTest, as a quick press of the hot key.
class HotkeyPresser {
public:
    HotkeyPresser() {
        connection_ = xcb_connect(nullptr, nullptr);
        symbols_ = xcb_key_symbols_alloc(connection_);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        alt_ = keycode(0xffe9);
        space_ = keycode(' ');
    }
    ~HotkeyPresser() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    bool usable() const { return alt_ && space_; }
    void press() {
        fake(XCB_KEY_PRESS, alt_);
        fake(XCB_KEY_PRESS, space_);
        fake(XCB_KEY_RELEASE, space_);
        fake(XCB_KEY_RELEASE, alt_);
        xcb_flush(connection_);
    }

private:
    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }
    void fake(std::uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(connection_, type, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_keycode_t alt_ = 0;
    xcb_keycode_t space_ = 0;
};

// The private desktop: X server, sound server with a pipe for a microphone, the target window and
// a home folder for the settings and models.
struct World {
    ParlandioTest::XvfbServer xvfb;
    QTemporaryDir dir;
    QString root, targetFile;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<ParlandioTest::PulseServer> pulse;
    QProcess target;
    std::vector<std::int16_t> speech;
    std::string problem;

    World() {
        if (!xvfb.running()) {
            problem = "Xvfb is not available";
            return;
        }
        unsetenv("AT_SPI_BUS_ADDRESS");
        application = xvfb.startApplication();
        root = dir.path();
        pulse = std::make_unique<ParlandioTest::PulseServer>(root);
        if (!pulse->ready()) {
            problem = "pulseaudio could not be started";
            return;
        }
        const QString home = pulse->homeDir();
        QDir().mkpath(home + "/.config");
        setenv("HOME", home.toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
        setenv("PULSE_SERVER", pulse->address().toLocal8Bit().constData(), 1);
        speech = makeSpeech();

        targetFile = root + "/target.txt";
        target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", targetFile});
        if (!target.waitForStarted() || !waitUntil([&] { return QFile::exists(targetFile); }, 10000)) {
            problem = "the target window did not start";
            return;
        }
        QProcess focus;
        focus.start("xdotool", {"search", "--sync", "--name", "ParlandioTarget", "windowfocus", "--sync"});
        if (!focus.waitForFinished(10000) || focus.exitCode() != 0)
            problem = "the target window took no focus";
    }

    ~World() {
        if (target.state() != QProcess::NotRunning) {
            target.terminate();
            if (!target.waitForFinished(3000)) target.kill();
            target.waitForFinished();
        }
        pulse.reset();
        application.reset();
    }

    // Five seconds of German speech from espeak-ng, repeated or cut to length; a voiced sound with
    // a gliding pitch where espeak-ng is missing.
    static std::vector<std::int16_t> makeSpeech() {
        const std::size_t count = std::size_t(speechSeconds * 16000);
        QProcess espeak, sox;
        espeak.setStandardOutputProcess(&sox);
        espeak.start("espeak-ng", {"-v", "de", "--stdout",
                                   "Guten Morgen, heute diktiere ich einen kurzen Absatz für den Bericht."});
        sox.start("sox",
                  {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
        sox.waitForFinished(15000);
        espeak.waitForFinished(1000);
        const QByteArray bytes = sox.readAllStandardOutput();
        std::vector<std::int16_t> samples(count);
        if (bytes.size() >= 2) {
            const auto* spoken = reinterpret_cast<const std::int16_t*>(bytes.constData());
            const std::size_t length = std::size_t(bytes.size()) / 2;
            for (std::size_t i = 0; i < count; ++i) samples[i] = spoken[i % length];
            return samples;
        }
        double phase = 0;
        for (std::size_t i = 0; i < count; ++i) {
            phase += 2 * std::numbers::pi *
                     (120 + 40 * std::sin(2 * std::numbers::pi * 0.5 * double(i) / 16000)) / 16000;
            samples[i] = std::int16_t(6000 * (std::sin(phase) + 0.5 * std::sin(2 * phase)));
        }
        return samples;
    }

    // Writes the speech into the microphone pipe in real time, 50 ms at a time.
    void speak() const { pulse->play(speech); }

    QByteArray targetText() const {
        QFile file(targetFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

World* world = nullptr;

// One assembled application for one model size.
struct Application {
    fs::path models;
    std::shared_ptr<TimedProvider> provider;
    Parlandio::NotificationCenter center;
    std::unique_ptr<Parlandio::AppState> state;
    Platform::Desktop::X11HotkeySource hotkeys;
    Platform::Desktop::XTestKeystrokeSink keystrokes;
    Platform::Desktop::QtClipboardBackend clipboard;
    std::unique_ptr<Parlandio::AppDelegate> delegate;
    std::string problem;

    explicit Application(const Size& size) {
        models = fs::path(world->root.toStdString()) / "models" / size.name;
        const fs::path variant = models / std::string(Parlandio::rawValue(size.model));
        ModelTools::TestModelOptions options;
        options.audioWidth = options.textWidth = size.width;
        options.audioHeads = options.textHeads = size.heads;
        options.audioLayers = options.textLayers = size.layers;
        options.alignmentHeads = {};
        ModelTools::writeTestVariant(variant, options);
        TokenizerTools::writeWhisperTokenizer(variant);

        provider = std::make_shared<TimedProvider>(Parlandio::makeSpeechPipelineProvider(), models);
        const QString settings = world->root + "/settings-" + size.name + ".conf";
        state = std::make_unique<Parlandio::AppState>(settings, center);
        state->setHasCompletedOnboarding(true);
        state->setSelectedModelRaw(std::string(Parlandio::rawValue(size.model)));

        Parlandio::PlatformServices platform{hotkeys, keystrokes, clipboard};
        platform.microphone = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
        platform.speechPipeline = provider;
        platform.isAccessibilityTrusted = [this] { return keystrokes.isAvailable(); };
        platform.modelFolder = models;
        platform.notificationCenter = &center;
        delegate = std::make_unique<Parlandio::AppDelegate>(platform);
        delegate->applicationDidFinishLaunching();
        delegate->configure(*state);
        if (!waitUntil([&] { return state->isModelLoaded(); }, 120000))
            problem = "the model did not load: " + state->errorMessage().value_or("no message");
    }

    ~Application() {
        delegate.reset();
        std::error_code ignored;
        fs::remove_all(models, ignored);
    }

    // One dictation: the first press, the speech, the second press. Answers the seconds from the
    // second press until the target window shows new text, or a negative value when none came.
    double dictate(HotkeyPresser& keys) {
        if (!waitUntil([&] { return state->state() == Parlandio::TranscriptionState::idle; }, 300000))
            return -1;
        keys.press();
        if (!waitUntil([&] { return state->state() == Parlandio::TranscriptionState::recording; }, 10000))
            return -1;
        // The speech plays on its own thread while this one serves the application's events.
        std::atomic<bool> spoken{false};
        std::thread speaker([&spoken] {
            world->speak();
            spoken = true;
        });
        waitUntil([&] { return spoken.load(); }, 30000);
        speaker.join();
        // What the sound server still holds reaches the recorder.
        waitUntil([] { return false; }, 300);

        const QByteArray before = world->targetText();
        double latency = -1;
        QEventLoop loop;
        QTimer poll;
        const auto start = Clock::now();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (world->targetText() != before) {
                latency = std::chrono::duration<double>(Clock::now() - start).count();
                loop.quit();
            } else if (state->state() == Parlandio::TranscriptionState::idle &&
                       Clock::now() - start > std::chrono::seconds(1) && world->targetText() == before) {
                loop.quit(); // the dictation ended without text
            } else if (Clock::now() - start > std::chrono::minutes(5)) {
                loop.quit();
            }
        });
        poll.start(1);
        keys.press();
        loop.exec();
        return latency;
    }
};

void BM_SecondPressToText(benchmark::State& run) {
    if (!world->problem.empty()) {
        run.SkipWithError(world->problem.c_str());
        return;
    }
    const Size& size = sizes[run.range(0)];
    HotkeyPresser keys;
    if (!keys.usable()) {
        run.SkipWithError("no keycode for Alt or Space");
        return;
    }
    Application app(size);
    if (!app.problem.empty()) {
        run.SkipWithError(app.problem.c_str());
        return;
    }
    // The first transcription after a load also loads the compiled models: not measured.
    if (app.dictate(keys) < 0) {
        run.SkipWithError("the first dictation inserted no text");
        return;
    }
    double pipeline = 0, overhead = 0, worstOverhead = 0;
    for (auto _ : run) {
        const double latency = app.dictate(keys);
        if (latency < 0) {
            run.SkipWithError("a dictation inserted no text");
            return;
        }
        const double own = app.provider->lastTranscription;
        run.SetIterationTime(latency);
        pipeline += own;
        overhead += latency - own;
        worstOverhead = std::max(worstOverhead, latency - own);
    }
    const double runs = double(run.iterations());
    run.SetLabel(size.name);
    run.counters["pipeline_ms"] = 1000 * pipeline / runs;
    run.counters["overhead_ms"] = 1000 * overhead / runs;
    run.counters["worst_overhead_ms"] = 1000 * worstOverhead;
}

} // namespace

BENCHMARK(BM_SecondPressToText)
    ->DenseRange(0, 1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    world = new World;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete world;
    return 0;
}
