// The application at rest, as it sits in the tray all day: the real binary on a private X server
// and sound server, with a real speech model, makes one dictation that gives words and one that
// gives none, and is then left alone. At each checkpoint (minutes after the second dictation ended;
// 1, 10 and 30 unless PARLANDIO_IDLE_MINUTES says otherwise, e.g. "0.5,2,5") the benchmark reads
// from /proc the processor time the process took and its resident memory.
//
// Figures, between the first and the last checkpoint: the processor time in percent of one core
// (at most 0.1) and the growth of the resident memory in MB (at most 1). Printed per checkpoint:
// resident memory with its anonymous and file-backed parts, the thread count, the wakeups
// (voluntary context switches) per minute of each thread name since the first checkpoint, and the
// mappings whose resident part grew most since then, which names where growth comes from.
//
// As on a desktop, the application has a session bus of its own that starts the accessibility bus
// launcher when asked (when dbus-daemon and at-spi2-core are installed), and no other service.
// PARLANDIO_IDLE_APP runs another build of the application instead of this one's, to set two
// builds side by side.
//
// The model is a checkpoint in the public layout (config.json, model.safetensors, tokenizer.json),
// converted at the start: PARLANDIO_SPEECH_CHECKPOINT names its folder. It must understand English
// "blue book four"; a model that hears nothing in it still gives a valid run, with a second
// dictation without words in place of the first. Without a checkpoint the benchmark is skipped.

#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/Process.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/Desktop/KeyMapping.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ParlandioTest::waitUntil;

namespace {

std::vector<double> checkpointMinutes() {
    std::vector<double> minutes;
    const char* text = std::getenv("PARLANDIO_IDLE_MINUTES");
    std::stringstream list(text && *text ? text : "1,10,30");
    for (std::string item; std::getline(list, item, ',');) {
        const double value = std::atof(item.c_str());
        if (value > 0) minutes.push_back(value);
    }
    std::sort(minutes.begin(), minutes.end());
    return minutes;
}

// What /proc says about the process at one moment.
struct Sample {
    double cpuSeconds = 0;
    long rssKb = 0, anonKb = 0, fileKb = 0;
    int threads = 0;
    std::map<std::string, long> wakeupsByThread; // voluntary context switches, summed by name
    std::map<std::string, long> rssByMapping;    // resident kB by "range name"
};

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

long statusField(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Sample sample(pid_t pid) {
    Sample s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    // utime and stime are the 14th and 15th fields; the name (2nd) may hold blanks, so count after ')'.
    const std::string stat = firstLine(proc / "stat");
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    s.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    const std::string status = readAll(proc / "status");
    s.rssKb = statusField(status, "VmRSS");
    s.anonKb = statusField(status, "RssAnon");
    s.fileKb = statusField(status, "RssFile") + statusField(status, "RssShmem");
    s.threads = int(statusField(status, "Threads"));
    std::error_code error;
    for (fs::directory_iterator it(proc / "task", error), end; !error && it != end; it.increment(error))
        s.wakeupsByThread[firstLine(it->path() / "comm")] +=
            statusField(readAll(it->path() / "status"), "voluntary_ctxt_switches");
    std::ifstream smaps(proc / "smaps");
    std::string line, mapping;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::stringstream parts(line);
            std::string range, perms, offset, device, inode, name;
            parts >> range >> perms >> offset >> device >> inode;
            std::getline(parts, name);
            name.erase(0, name.find_first_not_of(' '));
            mapping = range + " " + perms + " " + (name.empty() ? "[anonymous]" : name);
        } else if (line.rfind("Rss:", 0) == 0) {
            s.rssByMapping[mapping] = std::atol(line.c_str() + 4);
        }
    }
    return s;
}

void report(const char* what, double minutes, const Sample& now, const Sample* first, double firstMinutes) {
    std::printf("%s %.2f min: rss %ld kB (anonymous %ld, file %ld), %d threads, %.3f s processor time", what,
                minutes, now.rssKb, now.anonKb, now.fileKb, now.threads, now.cpuSeconds);
    if (!first || minutes <= firstMinutes) {
        std::printf("\n");
        return;
    }
    const double span = minutes - firstMinutes;
    std::printf(", since %.2f min: %.4f %% of a core, %+ld kB\n", firstMinutes,
                100.0 * (now.cpuSeconds - first->cpuSeconds) / (span * 60.0), now.rssKb - first->rssKb);
    std::printf("  wakeups per minute:");
    for (const auto& [name, count] : now.wakeupsByThread) {
        const auto before = first->wakeupsByThread.find(name);
        const long delta = count - (before == first->wakeupsByThread.end() ? 0 : before->second);
        if (delta > 0) std::printf(" %s %.1f;", name.c_str(), double(delta) / span);
    }
    std::printf("\n");
    std::vector<std::pair<long, std::string>> grown;
    for (const auto& [mapping, kb] : now.rssByMapping) {
        const auto before = first->rssByMapping.find(mapping);
        const long delta = kb - (before == first->rssByMapping.end() ? 0 : before->second);
        if (delta != 0) grown.emplace_back(delta, mapping);
    }
    std::sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < grown.size() && i < 6; ++i)
        std::printf("  %+ld kB %s\n", grown[i].first, grown[i].second.c_str());
}

// 16-bit samples at 16 kHz of espeak-ng saying the text in English, starting at once.
std::vector<std::int16_t> englishSpeech(const QString& text) {
    QProcess speaker, sox;
    speaker.setStandardOutputProcess(&sox);
    speaker.start("espeak-ng", {"-v", "en", "--stdout", text});
    sox.start("sox",
              {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    speaker.waitForFinished(1000);
    const QByteArray bytes = sox.readAllStandardOutput();
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2 + 16000, 0); // a second of silence after
    std::memcpy(samples.data(), bytes.constData(), std::size_t(bytes.size()) / 2 * 2);
    return samples;
}

int run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// One run of the application; both figures come from it.
struct Measurement {
    std::string problem; // why there are no figures
    double minutesFrom = 0, minutesTo = 0;
    double cpuPercent = 0, growthMb = 0, rssMb = 0;
    int threads = 0;
};

Measurement measure() {
    Measurement result;
    const char* checkpoint = std::getenv("PARLANDIO_SPEECH_CHECKPOINT");
    if (!checkpoint || !fs::is_regular_file(fs::path(checkpoint) / "model.safetensors"))
        return {"set PARLANDIO_SPEECH_CHECKPOINT to a speech model's checkpoint folder"};
    const std::vector<double> minutes = checkpointMinutes();
    if (minutes.empty()) return {"PARLANDIO_IDLE_MINUTES names no checkpoint"};
    ParlandioTest::XvfbServer xvfb;
    if (!xvfb.running()) return {"Xvfb is not available"};
    unsetenv("AT_SPI_BUS_ADDRESS");
    const auto application = xvfb.startApplication();
    QTemporaryDir dir;
    ParlandioTest::PulseServer pulse(dir.path());
    if (!pulse.ready()) return {"pulseaudio could not be started"};
    const QString home = pulse.homeDir();
    const fs::path store =
        fs::path(home.toStdString()) / "Documents" / "modelhub" / "converted" / "openai_whisper-tiny";
    ML::convertCheckpoint(checkpoint, store, {});
    QDir().mkpath(home + "/.config/Parlandio");
    {
        QFile settings(home + "/.config/Parlandio/Parlandio.conf");
        if (!settings.open(QIODevice::WriteOnly)) return {"cannot write the settings"};
        settings.write("[General]\nhasCompletedOnboarding=true\nselectedModel=openai_whisper-tiny\n"
                       "selectedLanguage=en\n");
    }
    const std::vector<std::int16_t> speech = englishSpeech("blue book four");
    const std::vector<std::int16_t> silence(32000, 0);

    // The window the text goes to.
    QProcess target;
    target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", dir.path() + "/target.txt"});
    waitUntil([&] { return QFile::exists(dir.path() + "/target.txt"); });
    run("xdotool",
        {"search", "--sync", "--onlyvisible", "--name", "ParlandioTarget", "windowfocus", "--sync"});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("AT_SPI_BUS_ADDRESS");
    // Declared before the application, so it ends after it.
    std::unique_ptr<ParlandioTest::PrivateSessionBus> bus;
    if (ParlandioTest::accessibilityBusAvailable()) {
        bus = std::make_unique<ParlandioTest::PrivateSessionBus>();
        if (bus->running()) {
            env = bus->environment(env);
            std::printf("session bus with the accessibility bus launcher: %s\n",
                        bus->address().toUtf8().constData());
        }
    }
    QProcess app;
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", pulse.runtimeDir());
    env.insert("PULSE_SERVER", pulse.address());
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QString output;
    QObject::connect(&app, &QProcess::readyReadStandardOutput,
                     [&] { output += QString::fromUtf8(app.readAllStandardOutput()); });
    const char* other = std::getenv("PARLANDIO_IDLE_APP");
    app.start(other && *other ? QString::fromLocal8Bit(other) : QStringLiteral(PARLANDIO_APP), {});
    const std::string display = xvfb.display();
    if (!app.waitForStarted() ||
        !waitUntil(
            [&] {
                return ParlandioTest::probeHotkey(display, ' ', Platform::Desktop::modifierAlt) ==
                       Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
            },
            30000))
        return {"the application did not start"};
    // One dictation: press until a recording runs (the model may still be loading), speak, press.
    const auto dictate = [&](const std::vector<std::int16_t>& samples) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            const qsizetype seen = output.size();
            run("xdotool", {"key", "alt+space"});
            bool refused = false;
            const bool recording = waitUntil(
                [&] {
                    refused = output.indexOf("[Parlandio] Message: ", seen) >= 0;
                    return refused || output.indexOf("[Parlandio] Recording from: ", seen) >= 0;
                },
                20000);
            if (!recording) return false;
            if (refused) {
                waitUntil([] { return false; }, 500);
                continue;
            }
            const qsizetype started = output.size();
            pulse.play(samples);
            run("xdotool", {"key", "alt+space"});
            return waitUntil(
                [&] {
                    return output.indexOf("[Parlandio] Text inserted via ", started) >= 0 ||
                           output.indexOf("[Parlandio] No speech recognized", started) >= 0 ||
                           output.indexOf("[Parlandio] Message: ", started) >= 0;
                },
                60000);
        }
        return false;
    };
    if (!dictate(speech) || !dictate(silence))
        return {"the dictations did not finish:\n" + output.toStdString()};
    std::printf("%s", output.toStdString().c_str());
    const auto idleStart = Clock::now();
    const pid_t pid = pid_t(app.processId());
    report("idle", 0, sample(pid), nullptr, 0);

    Sample first, last;
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        const auto at = idleStart + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(minutes[i] * 60.0));
        while (Clock::now() < at) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
            waitUntil([] { return false; }, int(std::min<long long>(left, 1000)) + 1);
        }
        last = sample(pid);
        if (i == 0) first = last;
        report("idle", minutes[i], last, i ? &first : nullptr, minutes.front());
        std::fflush(stdout);
    }
    const double span = (minutes.back() - minutes.front()) * 60.0;
    result.minutesFrom = minutes.front();
    result.minutesTo = minutes.back();
    result.cpuPercent = span > 0 ? 100.0 * (last.cpuSeconds - first.cpuSeconds) / span : 0;
    result.growthMb = double(last.rssKb - first.rssKb) / 1024.0;
    result.rssMb = double(last.rssKb) / 1024.0;
    result.threads = last.threads;
    ParlandioTest::endProcess(app);
    ParlandioTest::endProcess(target);
    return result;
}

void BM_IdleAfterDictations(benchmark::State& state) {
    static const Measurement measured = measure();
    if (!measured.problem.empty()) {
        state.SkipWithError(measured.problem.c_str());
        return;
    }
    for (auto _ : state) state.SetIterationTime((measured.minutesTo - measured.minutesFrom) * 60.0);
    char window[64];
    std::snprintf(window, sizeof window, "%g-%g min idle", measured.minutesFrom, measured.minutesTo);
    if (state.range(0) == 0) {
        state.SetLabel(std::string("processor time in % of a core, ") + window + " (at most)");
        state.counters["figure"] = measured.cpuPercent;
        state.counters["limit"] = 0.1;
    } else {
        state.SetLabel(std::string("resident memory growth in MB, ") + window + " (at most)");
        state.counters["figure"] = measured.growthMb;
        state.counters["limit"] = 1.0;
    }
    state.counters["target"] = 1.0;
    state.counters["ratio"] = state.counters["figure"] / state.counters["limit"];
    state.counters["rss_mb"] = measured.rssMb;
    state.counters["process_threads"] = measured.threads;
}

} // namespace

// 0: processor time, 1: resident growth, both from the one run.
BENCHMARK(BM_IdleAfterDictations)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
