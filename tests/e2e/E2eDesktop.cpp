/*
 * Sets up a private desktop for the real application, plays a user in front of it and reads the
 * results from its output. E2eWorld brings up the X server, the sound server and the home folder
 * in that order, then serveModel installs scripted models and starts the hub. DesktopE2E starts
 * the processes, presses keys and speaks; its waits poll the text gathered by output(). HOME and
 * the hub variables are shared by the whole process, so they must be set before anything that
 * looks up the model store or is started from this environment.
 */
#include "E2eDesktop.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "Hub/HubApi.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace ParlandioTest {

// A program's own exit code is passed on only after a normal exit, so a crash reads as -1 whatever
// code came with it. Standard error is not handed back.
int runProgram(const QString& program, const QStringList& arguments, QString* out,
               const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A program that cannot be started also ends up NotRunning, with exit status and code at their
    // defaults; without this return it would pass for a success with code 0.
    if (!process.waitForStarted()) return -1;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

// 16-bit samples at 16 kHz of espeak-ng (German voice unless the options name another) saying the text.
QByteArray espeak(const QString& text, const QStringList& options = {}) {
    QProcess speaker, sox;
    // Joins the two programs as a shell pipe would; Qt needs to know this before either process is
    // started.
    speaker.setStandardOutputProcess(&sox);
    // German is added only when the caller names no voice: {"-s", "220"} becomes -v de -s 220,
    // while options with their own -v stay as they are.
    const QStringList voice = options.contains("-v") ? QStringList{} : QStringList{"-v", "de"};
    speaker.start("espeak-ng", voice + options + QStringList{"--stdout", text});
    // Turns the WAV stream into headerless mono samples of two bytes each, which is why callers
    // can copy the bytes straight into int16_t.
    sox.start("sox",
              {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    // sox is waited for first because it ends last: it reads until espeak-ng closes its end of the
    // pipe.
    sox.waitForFinished(15000);
    speaker.waitForFinished(1000);
    return sox.readAllStandardOutput();
}

} // namespace

std::vector<std::int16_t> spokenPhrase(const std::string& phrase, const QStringList& voice) {
    const QByteArray bytes = espeak(QString::fromStdString(phrase), voice);
    if (bytes.isEmpty()) return {};
    // 4000 samples at 16 kHz are 0.25 s. 32000 bytes of speech are 16000 samples, so with both
    // pauses the result holds 24000, or 1.5 s.
    const std::size_t pause = 4000;
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2 + 2 * pause, 0);
    // Dividing and multiplying by 2 drops an odd last byte, so only whole samples are copied: 2001
    // bytes give 2000.
    std::memcpy(samples.data() + pause, bytes.constData(), std::size_t(bytes.size()) / 2 * 2);
    return samples;
}

std::vector<std::int16_t> spokenWord() {
    const QByteArray bytes = espeak("ja", {"-s", "220"});
    if (bytes.isEmpty()) return {};
    // 12800 samples are 0.8 s. At most 12000 of them are speech, so at least 800 (0.05 s) of
    // silence remain at the end, and longer speech is cut instead of overrunning the buffer.
    std::vector<std::int16_t> samples(12800, 0);
    std::memcpy(samples.data(), bytes.constData(),
                std::min<std::size_t>(std::size_t(bytes.size()) / 2, 12000) * 2);
    return samples;
}

void writeScriptedModels(const fs::path& store, const QString& shortText, const QString& longText,
                         const std::vector<std::string>& extraVariants) {
    const fs::path folder = store / e2eVariant;
    fs::create_directories(folder);
    // Has to come before the tokenizer is loaded from this same folder; the transcripts below are
    // encoded with it.
    TokenizerTools::writeWhisperTokenizer(folder);
    auto tokenizer = Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
    // Empty text gives no ids at all; encoding it would still encode the leading space.
    auto ids = [&](const QString& text) {
        return text.isEmpty() ? std::vector<int>{} : tokenizer->encode(" " + text.toStdString(), false);
    };
    ModelTools::ScriptedVariantOptions options;
    // The first two numbers bound the seconds of speech a transcript answers: 0.8 s falls in the
    // short text's range, 3 s in the long one's.
    options.transcripts = {{0.02, 1.5, ids(shortText)}, {1.5, 31.0, ids(longText)}};
    ModelTools::writeScriptedVariant(folder, options);
    for (const std::string& variant : extraVariants)
        ModelTools::writeScriptedVariant(store / variant, options);
}

// The endpoint variable stays set after the returned server is gone, so the caller must keep the
// server for as long as anything uses the hub.
std::unique_ptr<HubTest::TestHubServer> startModelHub(const fs::path& hubRoot) {
    // Clears what the developer's own environment may hold, so that no token, cache folder or
    // offline switch from there affects the tests.
    for (const char* variable : {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
        unsetenv(variable);
    fs::create_directories(hubRoot);
    auto hub = std::make_unique<HubTest::TestHubServer>(hubRoot);
    setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);
    return hub;
}

// Copies nothing itself: the files must already be in place, and a newly made ModelManager is
// asked whether it counts them.
std::string installModel() {
    Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
    if (store.downloadedModels().count(e2eVariant) == 1) return {};
    return std::string("the model was not installed in ") + store.modelFolder().string();
}

std::string installModelInHome(const QString& home, const QString& shortText, const QString& longText) {
    const QString savedHome = qEnvironmentVariable("HOME");
    // Both the folder the models are written to and the store that checks them follow HOME, so
    // both calls must stay between this line and the one that restores it.
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    writeScriptedModels(Parlandio::ModelManager::defaultModelFolder(), shortText, longText);
    const std::string error = installModel();
    setenv("HOME", savedHome.toLocal8Bit().constData(), 1);
    return error;
}

std::optional<double> FirstSamples::firstAfter(const QByteArray& what,
                                               std::chrono::steady_clock::time_point pressed) const {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Nanoseconds of the steady clock, the unit and clock the file's numbers must also be in for
    // the comparison to mean anything.
    const auto press =
        std::chrono::duration_cast<std::chrono::nanoseconds>(pressed.time_since_epoch()).count();
    // A start is counted in clock ticks: one that came within the press's tick may read as before it.
    const long long slack = what == "start" ? 10000000 : 0;
    std::optional<long long> first;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        bool number = false;
        // A line of another kind, without exactly two fields or without a number leaves `number`
        // false and is skipped, as is the empty piece after the last newline.
        const long long at = fields.size() == 2 && fields[0] == what ? fields[1].toLongLong(&number) : 0;
        // Keeps the smallest match, so the order of lines in the file does not matter. With a
        // press at 5000000000 and samples at 4900000000, 6000000000 and 5250000000, the last one
        // wins and gives 0.25 s.
        if (number && at >= press - slack && (!first || at < *first)) first = at;
    }
    if (!first) return std::nullopt;
    // A start accepted through the slack may lie before the press; 4 ms early is answered as 0,
    // not as a negative time.
    return std::max(0.0, double(*first - press) / 1e9);
}

std::string FirstSamples::describe(std::chrono::steady_clock::time_point pressed) const {
    const auto seconds = [](std::optional<double> value) {
        return value ? QByteArray::number(*value, 'f', 3).append(" s").toStdString() : std::string("none");
    };
    std::string text = "press to the first captured sample " + seconds(after(pressed));
    if (const auto start = startAfter(pressed))
        text += " (to the toggle process's start " + seconds(start) + ")";
    return text;
}

std::string FirstSamples::figures(std::vector<double> seconds) {
    if (seconds.empty()) return "no figures";
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    // An even count takes the mean of the middle two: 0.1, 0.2, 0.3 and 0.4 give 0.25. The maximum
    // is simply the last element after sorting.
    const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "median %.3f s, max %.3f s over %zu", median, seconds.back(), n);
    return text;
}

std::optional<std::chrono::steady_clock::time_point> keySentAt(const QString& helperOutput) {
    // The multiline option lets ^ and $ match at every line, so the "sent" line is found among
    // other output; the first one counts.
    const auto match = QRegularExpression(QStringLiteral("^sent (\\d+)$"), QRegularExpression::MultilineOption)
                           .match(helperOutput);
    if (!match.hasMatch()) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(match.captured(1).toLongLong()));
}

// Stops at the first problem, which can leave `pulse` null and `home` empty, so `problem` must be
// checked before any other member is used.
E2eWorld::E2eWorld(const QStringList& programs) {
    if (!xvfb.running()) {
        problem = "Xvfb is not available";
        return;
    }
    if (auto missing = missingPrograms(programs); !missing.isEmpty()) {
        problem = "missing: " + missing.join(' ').toStdString();
        return;
    }
    application = xvfb.startApplication();
    root = dir.path();
    pulse = std::make_unique<PulseServer>(root);
    if (!pulse->ready()) {
        problem = "the private sound server could not be started";
        return;
    }
    home = pulse->homeDir();
    QDir().mkpath(home + "/Documents");
    // The store and the downloads of this process use the test's home.
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
    if (!writeSettings()) problem = "cannot write the settings";
}

// Ends the sound server, the hub and the application object while the X server and the temporary
// folder still exist; those two are members and go only after this body.
E2eWorld::~E2eWorld() {
    pulse.reset();
    hub.reset();
    application.reset();
}

void E2eWorld::serveModel(const QString& shortText, const QString& longText,
                          const std::vector<std::string>& extraVariants) {
    writeScriptedModels(Parlandio::ModelManager::defaultModelFolder(), shortText, longText, extraVariants);
    hub = startModelHub(hubRoot());
}

bool E2eWorld::writeSettings() const {
    QDir().mkpath(home + "/.config/Parlandio");
    // Opening for writing truncates the file, so calling this again throws away settings changed
    // since.
    QFile settings(home + "/.config/Parlandio/Parlandio.conf");
    if (!settings.open(QIODevice::WriteOnly)) return false;
    settings.write("[General]\nhasCompletedOnboarding=true\n");
    return true;
}

// Needs the running sound server for its addresses. `base` is a copy, so the caller's environment
// stays unchanged, and the file named here is the one firstSamples() reads.
QProcessEnvironment E2eWorld::applicationEnvironment(QProcessEnvironment base) const {
    base.insert("XDG_RUNTIME_DIR", pulse->runtimeDir());
    base.insert("PULSE_SERVER", pulse->address());
    base.remove("AT_SPI_BUS_ADDRESS");
    base.insert("PARLANDIO_TEST_FIRST_SAMPLES", firstSamples().file());
    return base;
}

void DesktopE2E::TearDown() {
    endProcess(app);
    endProcess(target);
}

// A failed ASSERT leaves only this function, not the test, so a caller that must not go on has to
// look at HasFatalFailure().
void DesktopE2E::startApplication(const QProcessEnvironment& env, const std::function<bool()>& ready) {
    app.setProcessEnvironment(env);
    app.start(PARLANDIO_BINARY, {});
    ASSERT_TRUE(app.waitForStarted());
    const std::string display = desktop->xvfb.display();
    // Another client probes Alt+Space; finding it held by another program shows that the
    // application has started and taken its key.
    const std::function<bool()> holdsHotKey = [&] {
        return probeHotkey(display, ' ', Platform::Desktop::modifierAlt) ==
               Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
    };
    // A hang guard: a loaded machine may take its time to start the application.
    ASSERT_TRUE(waitUntil(ready ? ready : holdsHotKey, 30000))
        << output().toStdString() << app.readAllStandardError().toStdString();
}

void DesktopE2E::startTarget(const QString& file) {
    targetFile = file;
    // A file left from an earlier target would satisfy the wait below before the new window is up.
    QFile::remove(targetFile);
    target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", targetFile});
    ASSERT_TRUE(target.waitForStarted());
    // A hang guard, as for the application: a loaded machine may take its time to start a window.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(targetFile); }, 30000));
    ASSERT_EQ(runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "ParlandioTarget",
                                     "windowfocus", "--sync"}),
              0);
}

QString DesktopE2E::output() {
    // Reading empties the process's buffer, so the text is gathered in `collected`. It only grows,
    // which keeps positions and counts taken earlier valid for later comparisons.
    collected += QString::fromUtf8(app.readAllStandardOutput());
    return collected;
}

QString DesktopE2E::targetText() const {
    QFile file(targetFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

bool DesktopE2E::overlayVisible() const {
    QString out;
    // xdotool prints an id for each window found, so the output alone decides and the exit code
    // can be ignored.
    runProgram("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out);
    return !out.trimmed().isEmpty();
}

void DesktopE2E::waitForModel() {
    ASSERT_TRUE(waitUntil(
        [&] {
            return output().contains(
                QRegularExpression(QStringLiteral("\\[Parlandio\\] Model [^\\n]+ loaded\n")));
        },
        120000))
        << output().toStdString();
}

// Translates the whole chord before sending anything: "alt+space" becomes {0xffe9, ' '}, while an
// unknown longer name such as "f5" returns false with no key pressed.
bool DesktopE2E::press(const QString& key) {
    std::vector<std::uint32_t> chord;
    for (const QString& name : key.split('+')) {
        static const std::map<QString, std::uint32_t> named{
            {"alt", 0xffe9}, {"ctrl", 0xffe3}, {"shift", 0xffe1}, {"super", 0xffeb}, {"space", ' '}};
        const auto found = named.find(name.toLower());
        if (found != named.end())
            chord.push_back(found->second);
        else if (name.size() == 1)
            chord.push_back(name.toLower().at(0).unicode());
        else
            return false;
    }
    // Made at the first press and kept for the later ones of the same test.
    if (!keys_) keys_ = std::make_unique<KeyPresser>(desktop->xvfb.display());
    return keys_->ready(chord) && keys_->press(chord);
}

void DesktopE2E::pressAndSpeak(const std::vector<std::int16_t>& samples, const QString& key) {
    waitForModel();
    if (HasFatalFailure()) return;
    // Marks the end of the output before the press, so that the message of an earlier recording is
    // not taken for this one.
    const qsizetype seen = output().size();
    std::chrono::steady_clock::time_point pressed;
    ASSERT_EQ(desktop->pulse->pressAndSpeak(
                  [&] {
                      // Taken right before the key is sent, so the reported delay includes the
                      // time the press itself needs.
                      pressed = std::chrono::steady_clock::now();
                      return press(key);
                  },
                  samples),
              "")
        << output().toStdString();
    // A check, not a wait: the words have been said by now.
    EXPECT_TRUE(waitUntil([&] { return output().indexOf("[Parlandio] Recording from: ", seen) >= 0; }, 30000))
        << output().toStdString();
    // Words lost at their start are told from a late recording by this.
    std::printf("Dictation: %s\n", desktop->firstSamples().describe(pressed).c_str());
}

void DesktopE2E::dictate(const std::vector<std::int16_t>& samples, const QString& key) {
    // Counted before the dictation, since earlier insertions stay in the output: with 2 already
    // there, the wait ends at the third.
    const qsizetype inserted = output().count("[Parlandio] Text inserted via ");
    pressAndSpeak(samples, key);
    if (HasFatalFailure()) return;
    // Ends the recording with the toggle key, even when another `key` started it.
    ASSERT_TRUE(press("alt+space"));
    ASSERT_TRUE(waitUntil([&] { return output().count("[Parlandio] Text inserted via ") > inserted; }, 60000))
        << output().toStdString();
}

std::optional<QStringList> quitWaits(QProcess& application, const std::function<QString()>& log) {
    const auto quitting = std::chrono::steady_clock::now();
    if (::kill(pid_t(application.processId()), SIGTERM) != 0) return std::nullopt;
    if (!waitUntil([&] { return application.state() == QProcess::NotRunning; }, 20000)) {
        ADD_FAILURE() << log().toStdString();
        return std::nullopt;
    }
    // Keeps only what follows the first "SIGTERM received", so waits logged earlier do not count.
    // Without that message the text is empty and the check for the quit's length fails.
    const QString quit = log().section("SIGTERM received", 1);
    // The application's own account next to the time seen from outside.
    QStringList account;
    for (const QString& line : quit.split('\n'))
        if (line.startsWith("[Parlandio] Waited") || line.startsWith("[Parlandio] Quit took"))
            account << line;
    std::printf("SIGTERM to the end of the process: %lld ms (%s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - quitting)
                                           .count()),
                account.join("; ").toUtf8().constData());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(quit.contains(QRegularExpression(R"(\[Parlandio\] Quit took \d+ ms\n)")))
        << quit.toStdString();
    QStringList waits;
    const QRegularExpression wait(R"(\[Parlandio\] Waited \d+ ms: ([^\n]*)\n)");
    // Collects only the part after the colon: "[Parlandio] Waited 12 ms: the recorder" adds "the
    // recorder".
    for (auto match = wait.globalMatch(quit); match.hasNext();) waits << match.next().captured(1);
    // Removes exact matches only, so this text must stay the same as the application's wording.
    waits.removeAll("the workers still running");
    return waits;
}

} // namespace ParlandioTest
