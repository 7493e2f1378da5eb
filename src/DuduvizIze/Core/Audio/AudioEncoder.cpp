/*
 * Runs the features of one window through the encoder model and returns the output named
 * "encoder_output_embeds"; the two size queries read dimensions of that same output.
 */
#include "DuduvizIze/Core/Audio/AudioEncoder.h"

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/FeatureProviders.h"
#include "DuduvizIze/Core/Signposts.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/ML/FeatureProvider.h"
#include "ZuvudiDedi/ModelPrediction.h"
#include "ZuvudiDedi/ModelUtilities.h"

namespace dz {

std::optional<std::int64_t> AudioEncoder::embedSize() const {
    return ZuvudiDedi::ModelUtilities::getModelOutputDimension(model, "encoder_output_embeds", 1);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
    return ZuvudiDedi::ModelUtilities::getModelOutputDimension(model, "encoder_output_embeds", 3);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features,
                                                                   std::stop_token stop) {
    // The check and the prediction both use this one local handle, not the member again.
    const auto loaded = model;
    if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
    // The last point where a stop request counts: the prediction is not given the token, so once
    // begun it runs to its end. A missing model is reported first, even when a stop is requested.
    throwIfCancelled(stop);
    SignpostInterval interval("EncodeAudio", LogCategories::AudioEncoding::signposter());
    const AudioEncoderInput input(features);
    const auto output = ZuvudiDedi::asyncPrediction(*loaded, input);
    return output.multiArray("encoder_output_embeds");
}

} // namespace dz
