#include "DesktopTestTools/PulseServer.h"

#include "DesktopTestTools/EventLoop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sstream>

namespace ParlandioTest {

bool PulseServer::recordingRuns(const std::string& client) const {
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
    if (!server_.play(interleaved)) return "the microphone's pipe could not be written";
    const int unread = server_.waitDrained();
    if (unread < 0) return "the microphone's pipe has no reader";
    if (unread > 0) return std::to_string(unread) + " bytes of the sound stay in the microphone's pipe";
    return {};
}

} // namespace ParlandioTest
