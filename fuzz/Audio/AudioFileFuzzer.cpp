// Audio file loading over arbitrary bytes: every outcome is samples or the pipeline's error.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace {

// The bytes as a file with a path, without touching the disk.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("audio", 0)) {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) std::abort();
            done += std::size_t(n);
        }
    }
    ~MemoryFile() { close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

void check(const Audio::PcmBuffer& buffer) {
    if (buffer.sampleRate() != 16000 || buffer.channelCount() != 1 ||
        buffer.frameLength() > buffer.frameCapacity())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    const std::string path = file.path();
    try {
        // Small reads put piece borders everywhere.
        check(dz::AudioProcessor::loadAudio(path, dz::ChannelMode::sumChannels(), std::nullopt, std::nullopt,
                                            777));
    } catch (const dz::WhisperError&) {
    }
    try {
        dz::AudioProcessor::loadAudioAsFloatArray(path, dz::ChannelMode::specificChannel(1), 0.01, 2.0);
    } catch (const dz::WhisperError&) {
    }
    return 0;
}
