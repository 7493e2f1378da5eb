#pragma once

// The audio encoder: the mel features of one window through the "AudioEncoder" model.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/Audio/WhisperMLModel.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// The encoder output of a window, handed unchanged to the text decoder.
using AudioEncoderOutputType = ML::MultiArray;

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;

    // The embedding width of the loaded model; absent without one.
    virtual std::optional<std::int64_t> embedSize() const = 0;

    // The encoder output of the window's features, or nothing when the model gave none. Throws
    // CancellationError when `stop` is requested before the prediction.
    virtual std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                                 std::stop_token stop = {}) = 0;
};

// Stateless apart from its model; one encoder may serve several transcriptions at once.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;

    // Dimension 1 of the output "encoder_output_embeds".
    std::optional<std::int64_t> embedSize() const override;
    // Dimension 3 of the output "encoder_output_embeds" (encoder frames).
    std::optional<std::int64_t> sequenceLength() const;

    // Throws WhisperError(modelsUnavailable, "Models are unavailable") without a model; the
    // model's prediction errors pass through. Marked by the "EncodeAudio" interval.
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         std::stop_token stop = {}) override;
};

} // namespace dz
