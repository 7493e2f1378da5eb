/*
 * Makes audio files for the tests and measures how alike two signals are. The files live in a
 * folder with a random name that goes away with its owner, and they come from a sample function,
 * from raw bytes or from a speech synthesizer run through the shell. Reading back goes through
 * libsndfile, independent of the loader under test.
 */
#include "DuduvizIze/Core/Audio/AudioFixtures.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <sndfile.h>

namespace dz::testing {

namespace fs = std::filesystem;

AudioFixtureDir::AudioFixtureDir() {
    std::random_device random;
    // The random numbers keep test processes that run at the same time out of each other's
    // folders.
    path_ = fs::temp_directory_path() /
            ("parlandio-audio-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
}

AudioFixtureDir::~AudioFixtureDir() {
    // The overload with an error code does not throw on a failed removal, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path AudioFixtureDir::write(const std::string& name, int format, int rate, int channels,
                                std::int64_t frames,
                                const std::function<float(std::int64_t, int)>& sample) const {
    const fs::path path = path_ / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // With a null handle sf_strerror describes the last failed open, as there is no file to ask.
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    std::vector<float> block;
    // Works in blocks of 65536 frames, so a long file never sits in memory whole. The callback
    // gets the position in the file, done + i, and the signal runs on across block borders.
    for (std::int64_t done = 0; done < frames;) {
        const std::int64_t n = std::min<std::int64_t>(65536, frames - done);
        block.resize(std::size_t(n * channels));
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) block[std::size_t(i * channels + c)] = sample(done + i, c);
        sf_writef_float(file, block.data(), n);
        done += n;
    }
    sf_close(file);
    return path;
}

fs::path AudioFixtureDir::writeBytes(const std::string& name, const std::string& bytes) const {
    const fs::path path = path_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

fs::path AudioFixtureDir::speech(const std::string& name, const std::string& text) const {
    const fs::path path = path_ / name;
    runCommand("espeak-ng -w '" + path.string() + "' '" + text + "'");
    return path;
}

void runCommand(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    // A program that is not installed also ends the shell with a non-zero status and so throws
    // here.
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> readChannel(const fs::path& path, int channel) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<float> interleaved(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    // Sized by the frames really read, which can be fewer than the header announces.
    std::vector<float> samples(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i)
        samples[std::size_t(i)] = interleaved[std::size_t(i * info.channels + channel)];
    return samples;
}

// Removing the means and dividing by both spreads makes the result blind to offset and gain: {0.5,
// -0.5} against {0.25, -0.25} gives 1, while rmsRatio gives 2. Empty or constant input gives NaN,
// which fails a greater-than check.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= double(n), mb /= double(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// Each energy is divided by its own length, so signals of different length can be compared.
double rmsRatio(const std::vector<float>& a, const std::vector<float>& b) {
    double ea = 0, eb = 0;
    for (float v : a) ea += double(v) * v;
    for (float v : b) eb += double(v) * v;
    return std::sqrt((ea / double(a.size())) / (eb / double(b.size())));
}

} // namespace dz::testing
