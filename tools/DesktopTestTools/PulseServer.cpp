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
#include <map>
#include <sstream>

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
      samplesPerSecond_(rate * channels) {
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

std::string PulseServer::speakIntoRecording(const std::vector<std::int16_t>& interleaved,
                                            const std::string& client) const {
    // Hang guards: a loaded machine may take seconds for either.
    if (!waitUntil([&] { return recordingRuns(client); }, 30000))
        return "the server lists no running recording of " + client + ":\n" +
               server_.pactl({"list", "source-outputs"}).value_or("(pactl failed)");
    // The sound is followed by silence, as a microphone goes on delivering it: more than PipeWire's
    // feeder holds ahead in the server (300 ms), so that once the pipe is drained the whole sound
    // has been handed to the server, not just to the feeder.
    std::vector<std::int16_t> followed(interleaved);
    followed.resize(interleaved.size() + std::size_t(samplesPerSecond_) * 4 / 10, 0);
    if (!server_.play(followed)) return "the microphone's pipe could not be written";
    const int unread = server_.waitDrained();
    if (unread < 0) return "the microphone's pipe has no reader";
    if (unread > 0) return std::to_string(unread) + " bytes of the sound stay in the microphone's pipe";
    return {};
}

} // namespace ParlandioTest
