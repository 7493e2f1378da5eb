#pragma once

// What the end-to-end suites share: the world the real binary runs in (a private X server, a
// private sound server whose microphone is a pipe, a home folder, a loopback model hub serving a
// generated model whose decoder is scripted), the speech they say into the microphone, and the
// moves of a user (keys through XTest, a text window in front).
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/Process.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Hub/HubTestServer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ParlandioTest {

// The variant the application selects by default.
inline constexpr const char* e2eVariant = "openai_whisper-small";

// Runs a program to its end (10 s at most); its exit code, -1 when it did not start or crashed.
int runProgram(const QString& program, const QStringList& arguments, QString* out = nullptr,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// 16-bit samples at 16 kHz of espeak-ng (German voice) saying the phrase, with a quarter second of
// silence on either side, as a speaker leaves it; empty when espeak-ng or sox gave nothing.
// `voice` are espeak-ng's options for another voice ("-v", name, ...).
std::vector<std::int16_t> spokenPhrase(const std::string& phrase, const QStringList& voice = {});
// 0.8 s: espeak-ng saying "ja" quickly, with silence after it; empty when it gave nothing.
std::vector<std::int16_t> spokenWord();

// A logout's SIGTERM to the application, whose output `log` answers: waits for its end, prints the
// time it took, checks that the output ends with the quit's length, and answers what each wait of
// the quit waited for ("Waited N ms: WHAT" lines) but a status check under way on a worker; none
// where the process did not end.
std::optional<QStringList> quitWaits(QProcess& application, const std::function<QString()>& log);

// Installs scripted models into the store folder `store` (as the converter leaves them, with the
// tokenizer): the default variant (and `extraVariants`), whose decoder says `shortText` for up to
// 1.5 s of speech and `longText` for more (nothing where it is empty).
void writeScriptedModels(const std::filesystem::path& store, const QString& shortText,
                         const QString& longText, const std::vector<std::string>& extraVariants = {});
// Points this process's hub client at a loopback hub serving `hubRoot` (HUB_ENDPOINT, no token).
std::unique_ptr<HubTest::TestHubServer> startModelHub(const std::filesystem::path& hubRoot);
// Whether the application's store in $HOME counts the default model as installed: empty when it
// does, else what is wrong.
std::string installModel();
// Installs the scripted default model into another home (as for another user); this process's
// HOME stays as it was.
std::string installModelInHome(const QString& home, const QString& shortText, const QString& longText);

// The moments at which the application built for these tests took the first sample of each of
// its recordings, and at which its processes (a toggle's too) were started: each appends them to
// the file its environment names in PARLANDIO_TEST_FIRST_SAMPLES (see FirstSampleTap.cpp).
class FirstSamples {
public:
    explicit FirstSamples(QString file) : file_(std::move(file)) {}
    const QString& file() const { return file_; }
    // Seconds from `pressed` to the first sample of the first recording that took one after it;
    // none when none did (yet).
    std::optional<double> after(std::chrono::steady_clock::time_point pressed) const {
        return firstAfter("sample", pressed);
    }
    // Seconds from `pressed` to the start of the first process started after it.
    std::optional<double> startAfter(std::chrono::steady_clock::time_point pressed) const {
        return firstAfter("start", pressed);
    }
    // "press to the toggle process N s, to the first captured sample M s" for one press.
    std::string describe(std::chrono::steady_clock::time_point pressed) const;
    // "median M s, max X s over N" of some seconds.
    static std::string figures(std::vector<double> seconds);

private:
    std::optional<double> firstAfter(const QByteArray& what,
                                     std::chrono::steady_clock::time_point pressed) const;
    QString file_;
};

// The moment a key helper program (parlandio-fake-keys, parlandio-wlr-input) said it sent its
// key ("sent N" on its output); none when it did not say.
std::optional<std::chrono::steady_clock::time_point> keySentAt(const QString& helperOutput);

// What a suite's tests share: the X server with this process's application on it (for its
// clipboard), the sound server, and a home folder (this process's HOME and XDG_CONFIG_HOME) with
// the settings of a user who has finished the first-run setup. `problem` says why the suite cannot
// run, when it cannot.
struct E2eWorld {
    XvfbServer xvfb;
    QTemporaryDir dir;
    QString root, home;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<HubTest::TestHubServer> hub;
    std::string problem;

    // `programs` are the tools the suite needs on PATH.
    explicit E2eWorld(const QStringList& programs);
    virtual ~E2eWorld();
    E2eWorld(const E2eWorld&) = delete;
    E2eWorld& operator=(const E2eWorld&) = delete;

    std::filesystem::path hubRoot() const { return std::filesystem::path(root.toStdString()) / "hub"; }
    // Installs the scripted models (see writeScriptedModels) into $HOME's store and starts a hub
    // that serves nothing yet (the application must not need it).
    void serveModel(const QString& shortText, const QString& longText,
                    const std::vector<std::string>& extraVariants = {});
    // When the application's recordings began (it is told where in applicationEnvironment).
    FirstSamples firstSamples() const { return FirstSamples(root + "/first-samples"); }
    // The settings of a user who has finished the first-run setup, everything else at its default.
    bool writeSettings() const;
    // `base` with the sound server as the application's and no announced accessibility bus.
    QProcessEnvironment
    applicationEnvironment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
};

// Makes the suite's world once, before its first test, and ends it after the last.
template <class World> class WorldEnvironment : public ::testing::Environment {
public:
    explicit WorldEnvironment(World*& world) : world_(world) {}
    void SetUp() override { world_ = new World; }
    void TearDown() override {
        delete world_;
        world_ = nullptr;
    }

private:
    World*& world_;
};

// A test of the real binary in an E2eWorld: the application, what it printed, and a user's moves.
class DesktopE2E : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the application with `env` and waits until `ready` holds (by default: until it holds
    // its hot key Alt+Space).
    void startApplication(const QProcessEnvironment& env, const std::function<bool()>& ready = {});
    // Starts the text window that writes its content to `file` on every change and gives it the focus.
    void startTarget(const QString& file);
    // What the application printed so far.
    QString output();
    // The text window's content.
    QString targetText() const;
    bool overlayVisible() const;

    // Waits until the application has loaded its model: before, a press is answered with a message
    // instead of a recording. A hang guard: a loaded machine may take its time.
    void waitForModel();
    // Presses `key` (a chord such as "alt+space") through XTest, as a keyboard does.
    bool press(const QString& key);
    // A user's press of `key` and the words said 0.3 s after it (see PulseServer::pressAndSpeak),
    // once the model is loaded; checks that the press started a recording.
    void pressAndSpeak(const std::vector<std::int16_t>& samples,
                       const QString& key = QStringLiteral("alt+space"));
    // One dictation with the toggle key (or, started by the correction key, with `key`); answers
    // when the application reports the insertion.
    void dictate(const std::vector<std::int16_t>& samples, const QString& key = QStringLiteral("alt+space"));

    E2eWorld* desktop = nullptr; // set by the suite's SetUp
    QProcess app, target;
    QString targetFile, collected;

private:
    std::unique_ptr<KeyPresser> keys_;
};

} // namespace ParlandioTest
