#pragma once

#include "AudioTestTools/PulseTestServer.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ParlandioTest {

// A PulseAudio server of the caller's own, in `root` (see PulseTestServer), with a pipe of 16-bit
// samples in the given format for its default source. Stopped when destroyed.
class PulseServer {
public:
    // `extraScript` adds lines to the server's start script.
    PulseServer(const QString& root, int rate = 16000, int channels = 1, const QString& extraScript = {});
    ~PulseServer();

    bool ready() const { return server_.ready(); }
    // For a client's PULSE_SERVER.
    QString address() const { return QString::fromStdString(server_.address()); }
    // The server's XDG_RUNTIME_DIR.
    QString runtimeDir() const { return QString::fromStdString(server_.runtimeDir()); }
    // The server's HOME; a client with the same home shares its cookie.
    QString homeDir() const { return QString::fromStdString(server_.homeDir()); }

    // Writes interleaved frames into the pipe in real time, 50 ms at a time; false when the pipe
    // cannot be written.
    bool play(const std::vector<std::int16_t>& interleaved) const { return server_.play(interleaved); }

    // What a user says into a running dictation: plays the frames (as play) only once the server
    // lists the recording stream of the application `client` (its client name) as running, and
    // returns once the server has taken all of it (followed by silence) from the pipe. The
    // application saying it records is not enough: a server starts a stream's data after it answers,
    // and what is played before is lost (PipeWire) or comes late. Empty when done, else what failed.
    std::string speakIntoRecording(const std::vector<std::int16_t>& interleaved,
                                   const std::string& client = "Parlandio") const;
    // Whether the server lists a recording stream of `client` that runs: not corked, and on
    // PipeWire its node running in the graph.
    bool recordingRuns(const std::string& client) const;

    PulseTestServer& server() { return server_; }

private:
    struct PipeWireNodes;
    PulseTestServer server_;
    int samplesPerSecond_;
    std::unique_ptr<PipeWireNodes> pipeWireNodes_;
};

} // namespace ParlandioTest
