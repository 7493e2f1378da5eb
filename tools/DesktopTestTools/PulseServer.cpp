#include "DesktopTestTools/PulseServer.h"

#include "DesktopTestTools/EventLoop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sstream>

namespace ParlandioTest {

namespace {

// Whether PipeWire's graph runs the recording stream node of `client`: its state as the daemon
// itself reports it. Its PulseAudio server lists the stream as not corked from the first answer
// on, while the daemon still shows the node suspended; whether that flag follows the node could
// not be told from outside (pactl takes 100-300 ms on a loaded machine), the node's state can.
bool pipeWireNodeRuns(const PulseTestServer& server, const std::string& client) {
    QProcess dump;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PIPEWIRE_RUNTIME_DIR", QString::fromStdString(server.runtimeDir()));
    environment.insert("PIPEWIRE_REMOTE", "pipewire-0");
    dump.setProcessEnvironment(environment);
    dump.start("pw-dump", {});
    // A hang guard: pw-dump takes a few hundred milliseconds on a loaded machine.
    if (!dump.waitForFinished(30000)) {
        dump.kill();
        dump.waitForFinished();
        return false;
    }
    for (const auto& entry : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
        const QJsonObject info = entry.toObject().value("info").toObject();
        const QJsonObject props = info.value("props").toObject();
        if (props.value("media.class").toString() == "Stream/Input/Audio" &&
            props.value("application.name").toString().toStdString() == client &&
            info.value("state").toString() == "running")
            return true;
    }
    return false;
}

} // namespace

bool PulseServer::recordingRuns(const std::string& client) const {
    if (server_.kind() == PulseTestServer::Kind::pipeWire && !pipeWireNodeRuns(server_, client)) return false;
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
