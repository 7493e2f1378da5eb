#include "DesktopTestTools/PulseServer.h"

#include "DesktopTestTools/EventLoop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ParlandioTest {

// PipeWire's daemon reports every object's changes to a monitoring pw-dump as one JSON array
// after another. Started with the server, it has the graph at hand when a recording starts: a
// pw-dump started at that moment takes from 0.4 s to seconds on a loaded machine, and speech that
// waits for it comes seconds into the recording.
struct PulseServer::PipeWireNodes {
    QProcess monitor;
    QByteArray pending;
    struct Node {
        std::string client;
        std::string mediaClass;
        std::string state;
    };
    std::map<qint64, Node> nodes;

    explicit PipeWireNodes(const PulseTestServer& server) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PIPEWIRE_RUNTIME_DIR", QString::fromStdString(server.runtimeDir()));
        environment.insert("PIPEWIRE_REMOTE", "pipewire-0");
        monitor.setProcessEnvironment(environment);
        monitor.start("pw-dump", {"--monitor", "--no-colors"});
    }
    ~PipeWireNodes() {
        monitor.kill();
        monitor.waitForFinished();
    }

    // Takes in what the monitor wrote since: each whole array once its closing bracket came.
    void update() {
        monitor.waitForReadyRead(0);
        pending += monitor.readAllStandardOutput();
        int depth = 0;
        bool inString = false, escaped = false;
        qsizetype begin = 0;
        for (qsizetype i = 0; i < pending.size(); ++i) {
            const char c = pending[i];
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                take(QJsonDocument::fromJson(pending.mid(begin, i + 1 - begin)).array());
                begin = i + 1;
            }
        }
        pending.remove(0, begin);
    }

    void take(const QJsonArray& objects) {
        for (const auto& entry : objects) {
            const QJsonObject object = entry.toObject();
            const qint64 id = object.value("id").toInteger(-1);
            // A removed object comes with no info.
            if (object.value("info").isNull()) {
                nodes.erase(id);
                continue;
            }
            if (object.value("type").toString() != "PipeWire:Interface:Node") continue;
            const QJsonObject info = object.value("info").toObject();
            Node& node = nodes[id];
            // A change may leave out what did not change.
            if (info.contains("state")) node.state = info.value("state").toString().toStdString();
            const QJsonObject props = info.value("props").toObject();
            if (props.contains("application.name"))
                node.client = props.value("application.name").toString().toStdString();
            if (props.contains("media.class"))
                node.mediaClass = props.value("media.class").toString().toStdString();
        }
    }

    // Whether PipeWire's graph runs the recording stream node of `client`: its state as the daemon
    // itself reports it. Its PulseAudio server lists the stream as not corked from the first answer
    // on, while the daemon still shows the node suspended.
    bool recordingRuns(const std::string& client) {
        update();
        return std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
            const Node& node = entry.second;
            return node.mediaClass == "Stream/Input/Audio" && node.client == client &&
                   node.state == "running";
        });
    }
};

PulseServer::PulseServer(const QString& root, int rate, int channels, const QString& extraScript)
    : server_(rate, channels, extraScript.toStdString(), root.toStdString()),
      samplesPerSecond_(rate * channels), channels_(channels) {
    if (server_.ready() && server_.kind() == PulseTestServer::Kind::pipeWire)
        pipeWireNodes_ = std::make_unique<PipeWireNodes>(server_);
}

PulseServer::~PulseServer() = default;

bool PulseServer::recordingRuns(const std::string& client) const {
    if (pipeWireNodes_ && !pipeWireNodes_->recordingRuns(client)) return false;
    const auto list = server_.pactl({"list", "source-outputs"});
    if (!list) return false;
    // One block per stream, "Source Output #<index>" first.
    std::istringstream lines(*list);
    bool corked = true, ofClient = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Source Output #", 0) == 0) {
            if (ofClient && !corked) return true;
            corked = true;
            ofClient = false;
        }
        if (line.find("Corked: no") != std::string::npos) corked = false;
        if (line.find("application.name = \"" + client + "\"") != std::string::npos) ofClient = true;
    }
    return ofClient && !corked;
}

std::string PulseServer::pressAndSpeak(
    const std::function<bool()>& press, const std::vector<std::int16_t>& interleaved,
    std::chrono::duration<double> after,
    const std::function<std::optional<std::chrono::steady_clock::time_point>()>& sentAt) const {
    // PulseAudio's pipe source reads its pipe only while something records from it: a recording
    // that starts late would still hear, late but whole, what was said before it. The server's own
    // recording, running from before the press, keeps the source reading as a real microphone goes
    // on, however late the application comes (PipeWire's pipe source plays all along by itself);
    // it is also the reference that the server heard the sound.
    auto listener = server_.record();
    if (!listener) return "the server's own recording of the microphone could not be started";
    // The press's moment, once known: at once, or when a helper has said when it sent the key.
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> pressed;
    if (!sentAt) pressed = std::chrono::steady_clock::now();
    std::string said;
    // The words come from their own thread: a press that takes its time (a toggle process
    // starting on a loaded machine) never pushes them back.
    std::thread voice([&] {
        const auto known = [&] {
            std::lock_guard lock(mutex);
            return pressed;
        };
        // Until then the microphone delivers silence, which PipeWire's source does by itself.
        const std::vector<std::int16_t> moment(std::size_t(samplesPerSecond_ / 20), 0);
        while (!known()) {
            if (server_.kind() == PulseTestServer::Kind::pulseAudio)
                server_.play(moment);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto wordsAt =
            *known() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
        // The microphone's silence from the press to the words, and after them: more than
        // PipeWire's feeder holds ahead in the server (300 ms), so that once the pipe is drained the
        // whole sound has been handed to the server, not just to the feeder.
        // The words begin with their first loud sample, whatever silence the frames hold before it.
        const auto frames = [&](double seconds) {
            return std::size_t(std::max(0.0, seconds) * samplesPerSecond_ / channels_) *
                   std::size_t(channels_);
        };
        std::size_t quiet = std::size_t(std::find_if(interleaved.begin(), interleaved.end(),
                                                     [](std::int16_t v) { return std::abs(v) > 32; }) -
                                        interleaved.begin());
        if (quiet == interleaved.size()) quiet = 0; // silence alone is said whole
        const std::size_t
            lead = frames(std::chrono::duration<double>(wordsAt - std::chrono::steady_clock::now()).count()),
            wordsStart = quiet / std::size_t(channels_) * std::size_t(channels_);
        std::vector<std::int16_t> sound(lead > wordsStart ? lead - wordsStart : 0, 0);
        sound.insert(sound.end(),
                     interleaved.begin() + std::ptrdiff_t(wordsStart - std::min(lead, wordsStart)),
                     interleaved.end());
        sound.resize(sound.size() + frames(0.4), 0);
        if (!server_.play(sound)) {
            said = "the microphone's pipe could not be written";
            return;
        }
        const int unread = server_.waitDrained();
        if (unread < 0) said = "the microphone's pipe has no reader";
        if (unread > 0) said = std::to_string(unread) + " bytes of the sound stay in the microphone's pipe";
    });
    const bool pressMade = press();
    if (sentAt) {
        const auto sent = pressMade ? sentAt() : std::nullopt;
        std::lock_guard lock(mutex);
        pressed = sent.value_or(std::chrono::steady_clock::now());
    }
    voice.join();
    if (!pressMade) return "the press failed";
    if (!said.empty()) return said;
    // The server heard what was said: as many loud samples (PipeWire converts the rate twice).
    const auto loud = [](const std::vector<float>& samples) {
        return std::count_if(samples.begin(), samples.end(), [](float v) { return std::fabs(v) > 1e-3f; });
    };
    std::vector<float> spoken(interleaved.size() / std::size_t(channels_));
    for (std::size_t i = 0; i < spoken.size(); ++i)
        spoken[i] = interleaved[i * std::size_t(channels_)] / 32768.0f;
    const auto wanted = loud(spoken) * 9 / 10;
    const auto heard =
        loud(listener->stop([&](const std::vector<float>& recorded) { return loud(recorded) >= wanted; }));
    if (heard < wanted)
        return "the server's own recording holds " + std::to_string(heard) + " loud samples of the " +
               std::to_string(loud(spoken)) + " said";
    return {};
}

} // namespace ParlandioTest
