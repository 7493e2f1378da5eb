#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ParlandioTest {

// A PulseAudio server of the caller's own whose default source "testmic" is a pipe of 16-bit
// samples in the given format. Its sockets live in <root>/run, its home in <root>/home; without a
// root it makes a temporary folder and removes it at the end. The server ends when the object
// does, and also when this process dies first.
//
// The server is the kind the machine has: the PulseAudio daemon where it is installed, else
// PipeWire with its PulseAudio server and WirePlumber (on a private session bus, with no device
// monitors), so a PipeWire desktop needs no PulseAudio. PARLANDIO_TEST_SOUND_SERVER=pulseaudio or
// pipewire chooses one.
//
// PipeWire's own pipe source (0.3.65) does not keep time with its writer: a capture that starts
// on it hears what is written into the pipe more than a second late, after as much silence. There a pipe
// source is a virtual source (a microphone, not a monitor) that a null output plays into, and a pacat that
// reads the pipe plays into that output, as a microphone on a PipeWire desktop delivers. Unlike PulseAudio's
// pipe source, it delivers silence while nothing is written, as a real microphone does.
class PulseTestServer {
public:
    enum class Kind { pulseAudio, pipeWire };
    // The kind a server started now would be.
    static Kind installedKind();

    // `extraScript` adds lines to the server's start script (PulseAudio's script commands; on
    // PipeWire each line runs through pactl once the server answers, except that the socket of a
    // module-native-protocol-unix line becomes one more address of the server).
    explicit PulseTestServer(int rate = 16000, int channels = 1, const std::string& extraScript = {},
                             const std::string& root = {});
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    bool ready() const { return ready_; }
    Kind kind() const { return kind_; }
    // For a client's PULSE_SERVER.
    std::string address() const { return "unix:" + runtimeDir_ + "/pulse/native"; }
    const std::string& root() const { return root_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // The server's HOME; a client with the same home shares its cookie.
    const std::string& homeDir() const { return homeDir_; }
    // The pipe of the default source.
    const std::string& fifo() const { return fifo_; }
    // A graph cycle of PipeWire: the most of the sound that the server puts silence in place of
    // when it misses a cycle on a loaded machine (see pipeWireConfig in the source). On PulseAudio
    // 0 for a pipe source, which waits for its writer and loses nothing, and for a starvable
    // `source` the block its null output renders in (20 ms, as the server's recording asks): a
    // block rendered while the player was held up on a loaded machine is silence, and the sound
    // after it comes that much later. The tests forgive a gap
    // only where the server's own recording of the source (record) has it too; its threads'
    // real-time priorities keep it from missing cycles. PipeWire 0.3.65 tells of a missed cycle only to its
    // profiler (a node woken late, a cycle it did not finish), with no time that places it in the
    // sound; pw-top has no batch mode there and pw-dump no count. The feeder's underflow notices
    // tell only of the feeder running dry, which no longer happens inside a sound (see play).
    double cycleSeconds(const std::string& source = {}) const;

    // Points this process's PulseAudio clients at this server (PULSE_SERVER, HOME, XDG_RUNTIME_DIR).
    void useFromThisProcess() const;

    // Writes interleaved frames into a source's pipe (the default source's when empty), in real
    // time at that source's rate (50 ms at a time; on PipeWire all at once, the server's clock
    // paces its feeder) and returns once they have been played, or as fast as the server reads;
    // false when the pipe cannot be written.
    bool play(const std::vector<std::int16_t>& interleaved, bool realTime = true,
              const std::string& fifo = {}) const;
    // Waits (at most 30 s, a hang guard) until the server, or on PipeWire its feeder, has taken
    // everything written into a source's pipe (the default source's when empty); the bytes still
    // unread when it gave up, 0 once drained, -1 where the pipe has no reader.
    int waitDrained(const std::string& fifo = {}) const;
    // The server's own recording of a source, made beside a capture under test by parec (not through
    // the application's capture code): what the server hands every recorder, in 16 kHz mono floats.
    class Recording {
    public:
        ~Recording();
        // Waits until what was recorded satisfies `holdsAll` (at most 20 s), then ends the
        // recording; what it recorded, nothing when it never held all (the recorder ended or fell
        // behind: no reference to judge a capture by, which the judge then blames on the rig).
        std::vector<float> stop(const std::function<bool(const std::vector<float>&)>& holdsAll);

    private:
        friend class PulseTestServer;
        std::vector<float> samples() const;
        pid_t pid_ = -1;
        std::string file_;
    };
    // Starts recording a source (the default one when empty) and returns once the server has the
    // recording stream; none when it could not be started.
    std::unique_ptr<Recording> record(const std::string& source = {}) const;

    // Makes a source whose sound the server's own graph can lose, as a missed cycle loses it: a
    // player (pacat at real-time priority, reading the pipe <runtime dir>/<name>.fifo, 16-bit
    // samples) plays into a null output, and the source, no monitor but a microphone to the
    // clients, gives what that output plays, silence while nothing is played. On PipeWire every
    // pipe source is made so. Play into it with playStarving(); false when it could not be made.
    bool addStarvableSource(const std::string& name, int rate, int channels) const;
    // Plays into a starvable source's pipe: the whole sound at once (the pipe holds seconds of it),
    // so that only its player, never this thread late on a loaded machine, must keep up with the
    // server. With `seconds`, what follows the first `at` seconds of the sound goes in only
    // `seconds` after those have played: the player runs dry, and the server's source holds silence
    // there for every recorder, the rest of the sound that much later. Returns once the sound has
    // been played, with how long the rest was held back after the first part had played (measured:
    // a writer that wakes late holds it longer; nothing without `seconds`); none when the pipe
    // cannot be written.
    struct Hold {
        double least = 0, most = 0; // seconds
    };
    std::optional<Hold> playStarving(const std::vector<std::int16_t>& interleaved, const std::string& fifo,
                                     double at = 0, double seconds = 0) const;

    // Runs pactl against this server; what it wrote to standard output, none when it failed.
    // On PipeWire, loading and unloading module-pipe-source makes and removes the pipe source
    // described at the class.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;
    // The index of every source by name ("pactl list short sources").
    std::map<std::string, std::uint32_t> sourceIndices() const;
    // Unloads the pipe source (or a starvable one) as if it were unplugged; false when there is none
    // of the name.
    bool removePipeSource(const std::string& sourceName) const;

    // Ends the server now (the destructor does it otherwise).
    void stop();

private:
    struct PipeSource {
        std::string name, fifo, format;
        int rate = 0, channels = 0;
        std::string module;     // as pactl names it
        std::string feedModule; // PipeWire: the output that plays into it
        pid_t feeder = -1;      // PipeWire: the pacat that plays the pipe there
    };
    // The source that module-pipe-source's arguments describe.
    static std::optional<PipeSource> pipeSource(const std::vector<std::string>& arguments);

    std::string root_, runtimeDir_, homeDir_, fifo_;
    std::string pipeSourceArguments() const;
    bool startPulseAudio(const std::string& extraScript);
    bool startPipeWire(const std::string& extraScript);
    // Every thread of the PulseAudio daemon at the real-time priority of PipeWire's PulseAudio server.
    static void makeRealTime(pid_t pid);
    std::vector<std::string> clientEnvironment() const;
    // Runs a client of the servers; its standard output, none when it failed.
    std::optional<std::string> runClient(const std::vector<std::string>& command) const;
    std::optional<std::string> addPipeWirePipeSource(const std::vector<std::string>& arguments) const;
    bool removePipeWirePipeSource(std::size_t at) const;
    static void endFeeder(const PipeSource& source);
    // Links every output port named <outputPrefix><position> to <inputPrefix><position>.
    bool linkPorts(const std::string& outputPrefix, const std::string& inputPrefix, int channels) const;

    int rate_, channels_;
    Kind kind_;
    bool ownsRoot_ = false;
    // The server's processes, the main one first.
    std::vector<pid_t> pids_;
    // Every pipe source, for its format; made and removed through pactl (a const member).
    mutable std::vector<PipeSource> pipeSources_;
    bool ready_ = false;
};

} // namespace ParlandioTest
