#pragma once

// Generated audio files for the audio front end's tests, in a temporary folder that is removed
// with the fixture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dz::testing {

class AudioFixtureDir {
public:
    AudioFixtureDir();
    ~AudioFixtureDir();
    AudioFixtureDir(const AudioFixtureDir&) = delete;
    AudioFixtureDir& operator=(const AudioFixtureDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `frames` frames through libsndfile; sample(frame, channel) gives each value.
    std::filesystem::path write(const std::string& name, int format, int rate, int channels,
                                std::int64_t frames,
                                const std::function<float(std::int64_t, int)>& sample) const;

    std::filesystem::path writeBytes(const std::string& name, const std::string& bytes) const;

    // Spoken English from espeak-ng (22050 Hz mono WAV).
    std::filesystem::path speech(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// Runs a shell command; throws std::runtime_error naming it when it fails.
void runCommand(const std::string& command);

std::string readBytes(const std::filesystem::path& path);

// All samples of a file as mono floats (channel 0), read with libsndfile.
std::vector<float> readChannel(const std::filesystem::path& path, int channel = 0);

// Pearson correlation over the common length, and the ratio of root mean squares (a / b).
double correlation(const std::vector<float>& a, const std::vector<float>& b);
double rmsRatio(const std::vector<float>& a, const std::vector<float>& b);

} // namespace dz::testing
