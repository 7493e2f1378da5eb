/*
 * Turns one window of audio into mel features by running the held model, and reads the window and
 * mel sizes from that same model. A model must be held before features can be computed, and a load
 * with prewarmMode leaves none.
 */
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/FeatureProviders.h"
#include "DuduvizIze/Core/Signposts.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/ML/FeatureProvider.h"
#include "ZuvudiDedi/ModelPrediction.h"
#include "ZuvudiDedi/ModelUtilities.h"

namespace dz {

std::optional<std::int64_t> FeatureExtractor::melCount() const {
    return ZuvudiDedi::ModelUtilities::getModelOutputDimension(model, "melspectrogram_features", 1);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const {
    return ZuvudiDedi::ModelUtilities::getModelInputDimension(model, "audio", 0);
}

std::optional<FeatureExtractorOutputType>
FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& audio, std::stop_token stop) {
    const auto loaded = model; // one snapshot, so an unload during the call cannot pull it away
    // Tested before the stop, so a missing model is reported even when cancellation was requested
    // too.
    if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
    // The last point where a stop takes effect here: the prediction is not given the token.
    throwIfCancelled(stop);
    SignpostInterval interval("ExtractAudioFeatures", LogCategories::FeatureExtractor::signposter());
    const MelSpectrogramInput input(audio);
    const auto output = ZuvudiDedi::asyncPrediction(*loaded, input);
    return output.multiArray("melspectrogram_features");
}

} // namespace dz
