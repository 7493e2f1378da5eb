#pragma once

#include "AudioTestTools/PulseTestServer.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    // What a user says around a press, as a person does: `press` is made (the moment it is called
    // is the press) and the words in the frames begin `after` it (their first loud sample; the
    // silence before it is said, as far as it fits after the press), timed from the press alone,
    // whatever the application does meanwhile. The microphone delivers silence from the press on,
    // and runs as a real one for the while: what is said before the application records is lost. Returns once
    // the press is done and the server has taken all the sound; empty then, else what failed (a press that
    // failed, or a server that did not take or hear the sound).
    // Where a helper program makes the press, `sentAt` answers, once the press returned, the moment
    // the helper said it sent the key: the words are timed from that moment instead (the helper's
    // start is the rig's, not the desktop's).
    std::string pressAndSpeak(
        const std::function<bool()>& press, const std::vector<std::int16_t>& interleaved,
        std::chrono::duration<double> after = std::chrono::milliseconds(300),
        const std::function<std::optional<std::chrono::steady_clock::time_point>()>& sentAt = {}) const;
    // Whether the server lists a recording stream of `client` that runs: not corked, and on
    // PipeWire its node running in the graph.
    bool recordingRuns(const std::string& client) const;

    PulseTestServer& server() { return server_; }

private:
    struct PipeWireNodes;
    PulseTestServer server_;
    int samplesPerSecond_, channels_;
    std::unique_ptr<PipeWireNodes> pipeWireNodes_;
};

} // namespace ParlandioTest
