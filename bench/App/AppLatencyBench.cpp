// The end of a dictation as the user waits for it: from the second press of the toggle hot key to
// the text in the target window, for 5 seconds of speech, with random-weight models at Whisper's
// tiny, small and large-v3-turbo dimensions (large-v3-turbo: width 1280, 20 heads, 32 encoder and
// 4 decoder layers, 128 mel bins, 51866 logits; its tokenizer is the fixture's with the one more
// language token that vocabulary has, so every special token sits where the model expects it).
//
// The application is assembled as main() assembles it (X11 hot keys, the PulseAudio microphone,
// XTest keys and the clipboard, the transcription service over the real pipeline) on a private X
// server and sound server, and pastes into a text window of another process. Only the pipeline
// provider is wrapped: it runs the real pipeline on the recording and hands the application a
// sentence of the length five seconds of speech give.
//
// Random weights decode noise: anything from nothing to 224 tokens, and they fail every quality
// test, so each window would be decoded again at up to five higher temperatures. Neither is what
// five seconds of speech cost. The wrapper therefore fixes these decoding options on top of the
// application's own, and nothing else:
// - sampleLength 28: the 4 steps of the forced prompt (start of transcript, language, task, no
//   timestamps), then 24 steps that each read one text token, the tokens of about 15 words; the
//   last step's sample is where real speech gives the end token;
// - the end token is suppressed, so that no step ends the window early: every dictation runs
//   exactly 28 decoder steps;
// - no temperature fallback, and the compression-ratio, log-probability, first-token and no-speech
//   thresholds off: a good model passes them at the first temperature on clear speech.
// The mel spectrogram and the encoder still run over the full 30 s window, the first decoder step
// still computes the cross-attention keys and values, and every step predicts all logits and runs
// the filters and the sampler: the pipeline does the work of a real 5 s dictation.
//
// Reported per size (medians over the timed dictations): figure = seconds from the second press to
// the text; pipeline_ms, the pipeline's own time in them; what the application adds before the
// pipeline starts (stopping the recorder, handing the audio over: before_ms) and after it ends (the
// pause before inserting, the clipboard and the paste round trip: after_ms), together overhead_ms.
// The pipeline's time splits into mel_ms, encoder_ms, decoder_ms (the decoder's predictions over
// decoder_steps steps) and other_ms (filters, sampling, cache updates, segments, text). After the
// timed dictations the pipeline alone decodes a window of one step: first_step_ms, the step that
// computes the cross-attention keys and values; step_ms is an ordinary step (the other steps'
// mean) and cross_kv_ms the difference. small and large-v3-turbo have a target (limit, at most);
// tiny has none and is set against its pipeline time. `load` is the one-minute load average at
// the end of each size; `threads` the encoder's thread count.

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/DuduvizIze.h"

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
#include "Platform/ML/internal/Kernels.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/SpeechPipeline.h"
#include "Services/WhisperService.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double speechSeconds = 5.0;
constexpr std::int64_t promptSteps = 4; // start of transcript, language, task, no timestamps
constexpr std::int64_t textSteps = 24;  // about 15 words of German or English

struct Size {
    const char* name;
    Parlandio::WhisperModel model;
    int width;
    int heads;
    int encoderLayers;
    int decoderLayers;
    int mels;
    int vocabulary;
    double targetSeconds; // 0: no target
};
constexpr Size sizes[] = {
    {"tiny", Parlandio::WhisperModel::tiny, 384, 6, 4, 4, 80, 51865, 0},
    {"small", Parlandio::WhisperModel::small, 768, 12, 12, 12, 80, 51865, 0.5},
    {"large-v3-turbo", Parlandio::WhisperModel::largeTurbo, 1280, 20, 32, 4, 128, 51866, 2.2}};

using ParlandioTest::waitUntil;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = -1;
    file >> load;
    return load;
}

// The fixture tokenizer for `vocabulary` logits: 51865 as written, 51866 with the language token
// that vocabulary adds after the 99 of the fixture (<|yue|> at 50358), which moves every later
// special token one id up.
void writeTokenizer(const fs::path& folder, int vocabulary) {
    TokenizerTools::writeWhisperTokenizer(folder);
    if (vocabulary == TokenizerTools::WhisperIds::vocabularySize) return;
    if (vocabulary != TokenizerTools::WhisperIds::vocabularySize + 1)
        throw std::invalid_argument("no tokenizer for " + std::to_string(vocabulary) + " logits");
    const int inserted = TokenizerTools::WhisperIds::translate;
    rapidjson::Document document;
    document.Parse(TokenizerTools::whisperTokenizerFiles().tokenizerJson.c_str());
    auto& allocator = document.GetAllocator();
    rapidjson::Value tokens(rapidjson::kArrayType);
    for (auto& token : document["added_tokens"].GetArray()) {
        const int id = token["id"].GetInt();
        if (id == inserted) {
            rapidjson::Value language;
            language.CopyFrom(token, allocator);
            language["content"].SetString("<|yue|>", allocator);
            tokens.PushBack(language, allocator);
        }
        if (id >= inserted) token["id"].SetInt(id + 1);
        tokens.PushBack(token, allocator); // moves it
    }
    document["added_tokens"] = tokens;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    std::ofstream out(folder / "tokenizer.json", std::ios::binary | std::ios::trunc);
    out.write(buffer.GetString(), std::streamsize(buffer.GetSize()));
    if (!out) throw std::runtime_error("cannot write " + (folder / "tokenizer.json").string());
}

// The application's options with the decoding fixed to the work of five seconds of speech (see
// the top of this file).
Parlandio::TranscribeOptions dictationOptions(Parlandio::TranscribeOptions options) {
    options.sampleLength = promptSteps + textSteps;
    std::vector<std::int64_t> suppressed = options.supressTokens.value_or(std::vector<std::int64_t>{});
    suppressed.push_back(TokenizerTools::WhisperIds::endOfText);
    options.supressTokens = suppressed;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold = std::nullopt;
    options.logProbThreshold = std::nullopt;
    options.firstTokenLogProbThreshold = std::nullopt;
    options.noSpeechThreshold = std::nullopt;
    return options;
}

// One transcription as the pipeline ran it.
struct Transcription {
    Clock::time_point start, end;
    dz::TranscriptionTimings timings;
    double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// The pipeline provider of the build, running each transcription with the fixed decoding and
// keeping its times. The model is read from its folder: nothing is looked up on a hub.
class TimedProvider : public Parlandio::SpeechPipelineProvider {
public:
    TimedProvider(std::shared_ptr<Parlandio::SpeechPipelineProvider> inner, fs::path folder)
        : inner_(std::move(inner)), folder_(std::move(folder)) {}

    class Pipeline : public Parlandio::SpeechPipeline {
    public:
        Pipeline(std::shared_ptr<dz::DuduvizIze> pipeline, TimedProvider& owner)
            : pipeline_(std::move(pipeline)), owner_(owner) {}
        std::vector<std::string> transcribe(const std::vector<float>& audio,
                                            const Parlandio::TranscribeOptions& options) override {
            Transcription done;
            done.start = Clock::now();
            const auto results = pipeline_->transcribe(
                audio, Parlandio::DuduvizIzePipelineProvider::decodingOptions(dictationOptions(options)));
            done.end = Clock::now();
            if (results.empty() || !results.front()) throw std::runtime_error("the pipeline gave no result");
            done.timings = results.front()->timings.get();
            owner_.record(done);
            return {" Guten Morgen, heute diktiere ich einen kurzen Absatz für den Bericht."};
        }

    private:
        std::shared_ptr<dz::DuduvizIze> pipeline_;
        TimedProvider& owner_;
    };

    std::shared_ptr<Parlandio::SpeechPipeline>
    makePipeline(const Parlandio::PipelineConfig& config) override {
        Parlandio::PipelineConfig local = config;
        local.modelFolder = (folder_ / config.model).string();
        local.tokenizerFolder = local.modelFolder;
        local.download = false;
        const auto real =
            std::dynamic_pointer_cast<Parlandio::DuduvizIzePipeline>(inner_->makePipeline(local));
        if (!real) throw std::runtime_error("the build's pipeline provider is not the real pipeline");
        std::lock_guard lock(mutex_);
        pipeline_ = real->pipeline();
        return std::make_shared<Pipeline>(pipeline_, *this);
    }
    fs::path install(const std::string& variant, const fs::path& store,
                     std::function<void(Parlandio::ModelInstallPhase, double)> progress,
                     std::stop_token stop) override {
        return inner_->install(variant, store, std::move(progress), std::move(stop));
    }
    Parlandio::ModelSize size(const std::string& variant) override { return inner_->size(variant); }

    std::optional<Transcription> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::shared_ptr<dz::DuduvizIze> pipeline() const {
        std::lock_guard lock(mutex_);
        return pipeline_;
    }

private:
    void record(const Transcription& done) {
        std::lock_guard lock(mutex_);
        last_ = done;
    }

    std::shared_ptr<Parlandio::SpeechPipelineProvider> inner_;
    fs::path folder_;
    mutable std::mutex mutex_;
    std::shared_ptr<dz::DuduvizIze> pipeline_;
    std::optional<Transcription> last_;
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
    unsigned takes = 0;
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

    // The speech with a faint noise of its own for every call. The runtime keeps the
    // cross-attention keys and values of the last encoder outputs by content, and no two real
    // dictations give the same samples: this one must not either.
    std::vector<std::int16_t> freshSpeech() {
        std::mt19937 noise(++takes);
        std::uniform_int_distribution<int> offset(-4, 4);
        std::vector<std::int16_t> samples = speech;
        for (auto& sample : samples) sample = std::int16_t(std::clamp(sample + offset(noise), -32768, 32767));
        return samples;
    }

    // Writes fresh speech into the microphone pipe in real time, 50 ms at a time.
    void speak() { pulse->play(freshSpeech()); }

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

    // The model folder is written here and removed again: large-v3-turbo takes 1.6 GB.
    explicit Application(const Size& size) {
        models = fs::path(world->root.toStdString()) / "models" / size.name;
        const fs::path variant = models / std::string(Parlandio::rawValue(size.model));
        ModelTools::TestModelOptions options;
        options.melCount = size.mels;
        options.vocabulary = size.vocabulary;
        options.audioWidth = options.textWidth = size.width;
        options.audioHeads = options.textHeads = size.heads;
        options.audioLayers = size.encoderLayers;
        options.textLayers = size.decoderLayers;
        options.alignmentHeads = {};
        ModelTools::writeTestVariant(variant, options);
        writeTokenizer(variant, size.vocabulary);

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
        if (!waitUntil([&] { return state->isModelLoaded(); }, 300000))
            problem = "the model did not load: " + state->errorMessage().value_or("no message");
    }

    // The insertion goes on after the text shows (the clipboard comes back 0.2 s later) on timers
    // of the event loop; it must end before the application goes, or a timer resumes it on freed
    // objects.
    bool settle() {
        return waitUntil([&] { return state->state() == Parlandio::TranscriptionState::idle; }, 60000);
    }

    ~Application() {
        if (state) settle();
        delegate.reset();
        std::error_code ignored;
        fs::remove_all(models, ignored);
    }

    // One dictation: the first press, the speech, the second press. Answers the seconds from the
    // second press until the target window shows new text (absent when none came), and the time
    // of that press.
    struct Outcome {
        std::optional<double> latency;
        Clock::time_point press;
        std::string problem; // why no text came
    };
    Outcome dictate(HotkeyPresser& keys) {
        Outcome outcome;
        if (!waitUntil([&] { return state->state() == Parlandio::TranscriptionState::idle; }, 300000)) {
            outcome.problem = "the application stayed busy";
            return outcome;
        }
        keys.press();
        if (!waitUntil([&] { return state->state() == Parlandio::TranscriptionState::recording; }, 10000)) {
            outcome.problem =
                "the hot key started no recording: " + state->errorMessage().value_or("no message");
            return outcome;
        }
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
        QEventLoop loop;
        QTimer poll;
        outcome.press = Clock::now();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (world->targetText() != before) {
                outcome.latency = std::chrono::duration<double>(Clock::now() - outcome.press).count();
                loop.quit();
            } else if (state->state() == Parlandio::TranscriptionState::idle &&
                       Clock::now() - outcome.press > std::chrono::seconds(1) &&
                       world->targetText() == before) {
                loop.quit(); // the dictation ended without text
            } else if (Clock::now() - outcome.press > std::chrono::minutes(5)) {
                loop.quit();
            }
        });
        poll.start(1);
        keys.press();
        loop.exec();
        if (!outcome.latency)
            outcome.problem = "no text came: " + state->errorMessage().value_or("no message");
        return outcome;
    }
};

// The seconds of the pipeline's first decoder step, alone: the application is idle, and the
// pipeline decodes a window of one step on speech it has not seen (so the step computes the
// cross-attention keys and values).
std::vector<double> firstDecoderSteps(dz::DuduvizIze& pipeline, int runs) {
    Parlandio::TranscribeOptions options =
        dictationOptions(Parlandio::WhisperService::decodingOptions(Parlandio::SupportedLanguage::de));
    options.sampleLength = 1;
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        const std::vector<std::int16_t> speech = world->freshSpeech();
        std::vector<float> audio(speech.size());
        std::transform(speech.begin(), speech.end(), audio.begin(),
                       [](std::int16_t sample) { return float(sample) / 32768.0f; });
        const auto results =
            pipeline.transcribe(audio, Parlandio::DuduvizIzePipelineProvider::decodingOptions(options));
        if (results.empty() || !results.front()) break;
        seconds.push_back(results.front()->timings.get().decodingPredictions);
    }
    return seconds;
}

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
    // The first transcription after a load also loads the compiled models: not measured. On a busy
    // machine it may miss once; the reason is printed and it gets a second try.
    auto first = app.dictate(keys);
    if (!first.latency) {
        std::fprintf(stderr, "%s: the first dictation, again after: %s\n", size.name, first.problem.c_str());
        first = app.dictate(keys);
    }
    if (!first.latency) {
        run.SkipWithError(("the first dictation: " + first.problem).c_str());
        return;
    }
    std::vector<double> latencies, pipelines, before, after, overheads, mels, encoders, predictions, others,
        steps;
    for (auto _ : run) {
        const Application::Outcome outcome = app.dictate(keys);
        const auto transcription = app.provider->last();
        if (!outcome.latency || !transcription || transcription->start < outcome.press) {
            const std::string problem = outcome.latency ? "the pipeline did not run" : outcome.problem;
            run.SkipWithError(("a dictation: " + problem).c_str());
            return;
        }
        const double latency = *outcome.latency;
        run.SetIterationTime(latency);
        const dz::TranscriptionTimings& timings = transcription->timings;
        latencies.push_back(latency);
        pipelines.push_back(transcription->seconds());
        before.push_back(std::chrono::duration<double>(transcription->start - outcome.press).count());
        after.push_back(latency - std::chrono::duration<double>(transcription->end - outcome.press).count());
        overheads.push_back(latency - transcription->seconds());
        mels.push_back(timings.logmels);
        encoders.push_back(timings.encoding);
        predictions.push_back(timings.decodingPredictions);
        others.push_back(transcription->seconds() - timings.logmels - timings.encoding -
                         timings.decodingPredictions);
        steps.push_back(timings.totalDecodingLoops);
    }
    app.settle();
    const auto pipeline = app.provider->pipeline();
    const double firstStep = median(firstDecoderSteps(*pipeline, 3));
    const double stepCount = median(steps);
    const double step = stepCount > 1 ? (median(predictions) - firstStep) / (stepCount - 1) : 0;

    const double figure = median(latencies);
    if (size.targetSeconds > 0) {
        run.SetLabel(std::string(size.name) + ": seconds from key release to text (at most)");
        run.counters["limit"] = size.targetSeconds;
        run.counters["target"] = 1.0;
    } else {
        run.SetLabel(std::string(size.name) + ": seconds from key release to text vs the pipeline's in them");
        run.counters["limit"] = median(pipelines);
    }
    run.counters["figure"] = figure;
    run.counters["ratio"] = figure / run.counters["limit"];
    run.counters["threads"] = dynamic_cast<dz::AudioEncoder&>(*pipeline->audioEncoder).model->threadCount();
    run.counters["pipeline_ms"] = 1000 * median(pipelines);
    run.counters["overhead_ms"] = 1000 * median(overheads);
    run.counters["worst_overhead_ms"] = 1000 * *std::max_element(overheads.begin(), overheads.end());
    run.counters["before_ms"] = 1000 * median(before);
    run.counters["after_ms"] = 1000 * median(after);
    run.counters["mel_ms"] = 1000 * median(mels);
    run.counters["encoder_ms"] = 1000 * median(encoders);
    run.counters["decoder_ms"] = 1000 * median(predictions);
    run.counters["decoder_steps"] = stepCount;
    run.counters["other_ms"] = 1000 * median(others);
    run.counters["step_ms"] = 1000 * step;
    run.counters["first_step_ms"] = 1000 * firstStep;
    run.counters["cross_kv_ms"] = 1000 * (firstStep - step);
    run.counters["load"] = loadAverage();
}

} // namespace

BENCHMARK(BM_SecondPressToText)
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // What the figures ran on, in the JSON's context.
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    benchmark::AddCustomContext("openblas_config", openblas_get_config());
    benchmark::AddCustomContext("kernel_instruction_set",
                                ML::internal::instructionSetName(ML::internal::instructionSet()));
    benchmark::Initialize(&argc, argv);
    world = new World;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete world;
    return 0;
}
