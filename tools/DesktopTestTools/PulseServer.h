#pragma once

#include <QProcess>
#include <QString>

#include <cstdint>
#include <vector>

namespace ParlandioTest {

// A PulseAudio server of the caller's own, in `root`: its sockets in `root`/run, its home in
// `root`/home, and for its default source a pipe of 16-bit samples in the given format that
// `play` writes into. Stopped when destroyed.
class PulseServer {
public:
    // `extraScript` adds lines to the server's start script.
    PulseServer(const QString& root, int rate = 16000, int channels = 1, const QString& extraScript = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    // For a client's PULSE_SERVER.
    QString address() const { return "unix:" + runtimeDir_ + "/pulse/native"; }
    // The server's XDG_RUNTIME_DIR.
    const QString& runtimeDir() const { return runtimeDir_; }
    // The server's HOME; a client with the same home shares its cookie.
    const QString& homeDir() const { return homeDir_; }

    // Writes interleaved frames into the pipe in real time, 50 ms at a time; false when the pipe
    // cannot be written.
    bool play(const std::vector<std::int16_t>& interleaved) const;

private:
    QString runtimeDir_, homeDir_, fifo_;
    int rate_, channels_;
    QProcess process_;
    bool ready_ = false;
};

} // namespace ParlandioTest
