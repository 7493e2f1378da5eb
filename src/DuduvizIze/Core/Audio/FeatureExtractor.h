#pragma once

// The log-mel front end: one padded window of 16 kHz samples through the "MelSpectrogram" model.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Audio/WhisperMLModel.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// The mel features of a window, handed unchanged to the audio encoder.
using FeatureExtractorOutputType = ML::MultiArray;

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;

    // Mel bins of the loaded model; absent without one.
    virtual std::optional<std::int64_t> melCount() const = 0;
    // Samples per window the model takes; absent without a model.
    virtual std::optional<std::int64_t> windowSamples() const = 0;

    // The mel features of one padded window, or nothing when the model gave none. Throws
    // CancellationError when `stop` is requested before the prediction.
    virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                        std::stop_token stop = {}) = 0;
};

// Stateless apart from its model; one extractor may serve several transcriptions at once.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;

    // Dimension 1 of the output "melspectrogram_features".
    std::optional<std::int64_t> melCount() const override;
    // Dimension 0 of the input "audio".
    std::optional<std::int64_t> windowSamples() const override;

    // Throws WhisperError(modelsUnavailable, "Models are unavailable") without a model; the
    // model's prediction errors pass through. Marked by the "ExtractAudioFeatures" interval.
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                std::stop_token stop = {}) override;
};

} // namespace dz
