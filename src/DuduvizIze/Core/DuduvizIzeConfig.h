#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioInputConfig.h"
#include "Platform/ML/ModelConfiguration.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

// The pipeline's replaceable stages; the configuration only holds them.
class AudioProcessing;
class FeatureExtracting;
class AudioEncoding;
class TextDecoding;
class LogitsFiltering;
class SegmentSeeking;
class VoiceActivityDetector;

// The compute units each of the four models is loaded with.
struct ModelComputeOptions {
    ML::ComputeUnits melCompute = ML::ComputeUnits::cpuAndGPU;
    // The neural engine choice needs a new enough system; this platform always is.
    ML::ComputeUnits audioEncoderCompute = ML::ComputeUnits::cpuAndNeuralEngine;
    ML::ComputeUnits textDecoderCompute = ML::ComputeUnits::cpuAndNeuralEngine;
    ML::ComputeUnits prefillCompute = ML::ComputeUnits::cpuOnly;
    // Threads each model runs on, exactly; 0: one per processor this process may run on.
    // PARLANDIO_THREADS in the environment overrides it.
    int threadCount = 0;

    friend bool operator==(const ModelComputeOptions&, const ModelComputeOptions&) = default;
};

// The options a pipeline is built with. Nothing is validated here; the pipeline fills every absent
// option with its own default when it reads the configuration. Shared by reference
// (std::shared_ptr<DuduvizIzeConfig>); every option is a public field that can be read and written.
// Build it with designated initializers: `DuduvizIzeConfig{.model = "openai_whisper-small", ...}`.
struct DuduvizIzeConfig {
    std::optional<std::string> model;                     // variant folder name; absent: the device default
    std::optional<std::filesystem::path> downloadBase;    // absent: the hub client's default folder
    std::optional<std::string> modelRepo;                 // absent: the public checkpoint, converted
    std::optional<std::string> modelToken;                // hub access token
    std::optional<std::string> modelEndpoint;             // absent: Constants::defaultRemoteEndpoint()
    std::optional<std::string> modelFolder;               // local model folder; used as it is
    std::optional<std::filesystem::path> tokenizerFolder; // absent: downloadBase
    std::optional<ModelComputeOptions> computeOptions;    // absent: ModelComputeOptions()
    std::optional<AudioInputConfig> audioInputConfig;     // absent: the audio front end's default
    std::shared_ptr<AudioProcessing> audioProcessor;      // null: a new AudioProcessor
    std::shared_ptr<FeatureExtracting> featureExtractor;  // null: a new FeatureExtractor
    std::shared_ptr<AudioEncoding> audioEncoder;          // null: a new AudioEncoder
    std::shared_ptr<TextDecoding> textDecoder;            // null: a new TextDecoder
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters; // absent: the decoder's own
    std::shared_ptr<SegmentSeeking> segmentSeeker;                              // null: a new SegmentSeeker
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;               // null: the chunker's default
    bool verbose = false; // false: the shared log level becomes none
    ZuvudiDedi::Logging::LogLevel logLevel = ZuvudiDedi::Logging::LogLevel::info; // used when verbose
    std::optional<bool> prewarm;
    std::optional<bool> load; // absent: load only when modelFolder is given
    bool download = true;     // setup may download the model
    bool useBackgroundDownloadSession = false;
};

} // namespace dz
