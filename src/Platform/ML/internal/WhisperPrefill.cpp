/*
 * Serves stored cache columns as a model: the constructor loads two weight tensors into memory as
 * fp16, and each prediction copies out one block per tensor, chosen by task and language token.
 * The factory reads the hyperparameters from the manifest, checks the feature table against them
 * and then builds the model. Nothing is computed at prediction time, and predict changes no
 * member. An unknown task or language ends in a predictionFailed error.
 */
#include <algorithm>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace ML::internal {

namespace {

// Stored cache columns of the forced prompt for each task (0 transcribe, 1 translate) and
// language token: tensors "key_cache_prefill" and "value_cache_prefill" of shape
// [2, languages, E, P], languages in the order of the "languages" hyperparameter.
class WhisperPrefillModel final : public Model {
public:
    // The parameter h is moved from in the initializer list, so the body has to read h_.
    WhisperPrefillModel(const ModelFolder& folder, const ModelConfiguration& configuration,
                        PrefillHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(std::move(h)) {
        const WeightReader reader(folder);
        const std::vector<std::int64_t> shape{2, std::int64_t(h_.languages.size()), h_.cacheEmbedDim,
                                              h_.prefillLength};
        // Held as fp16, the type of the outputs.
        for (auto [name, target] :
             {std::pair{"key_cache_prefill", &keys_}, {"value_cache_prefill", &values_}}) {
            Weights stored = reader.weights(name, shape);
            if (stored.isHalf()) {
                *target = std::move(stored.half); // not copied: it would be held twice at the peak
            } else {
                target->resize(stored.size());
                floatToHalf(stored.full.data(), target->data(), stored.size());
            }
        }
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const int task = inputs.at("task").data<std::int32_t>()[0];
        const int language = inputs.at("language").data<std::int32_t>()[0];
        if (task != 0 && task != 1)
            throw ModelError(ModelErrorKind::predictionFailed,
                             fmt::format("task {} is neither 0 nor 1", task));
        auto found = std::find(h_.languages.begin(), h_.languages.end(), language);
        // The position found here is the language's index in the tensor, so the order of the list
        // must match the stored one.
        if (found == h_.languages.end())
            throw ModelError(ModelErrorKind::predictionFailed,
                             fmt::format("language token {} has no stored prefill", language));
        // Row-major offset of the block. With 3 languages, E = 4 and P = 2 a block holds 8 values;
        // task 1 with the second language starts at (1 * 3 + 1) * 8 = 32.
        const std::size_t block = std::size_t(h_.cacheEmbedDim) * h_.prefillLength;
        const std::size_t offset =
            (std::size_t(task) * h_.languages.size() + std::size_t(found - h_.languages.begin())) * block;
        // The added axes of length 1 leave the element count at E * P, so the block can be copied
        // in one run.
        const std::vector<int> shape{1, h_.cacheEmbedDim, 1, h_.prefillLength};
        const auto slice = [&](const std::vector<Platform::Float16>& stored) {
            MultiArray array(shape, MultiArrayDataType::Float16);
            std::copy_n(stored.data() + offset, block, array.data<Platform::Float16>());
            return array;
        };
        return DictionaryFeatureProvider(
            {{"key_cache_prefill", slice(keys_)}, {"value_cache_prefill", slice(values_)}});
    }

private:
    PrefillHyperparameters h_;
    std::vector<Platform::Float16> keys_;
    std::vector<Platform::Float16> values_;
};

} // namespace

std::shared_ptr<Model> makeWhisperPrefill(const ModelFolder& folder,
                                          const ModelConfiguration& configuration) {
    PrefillHyperparameters h = prefillHyperparameters(folder.manifest);
    // The description is made from h, so this has to come before h is moved into the model.
    checkFeatureTable(folder.manifest, prefillDescription(h));
    return std::make_shared<WhisperPrefillModel>(folder, configuration, std::move(h));
}

} // namespace ML::internal
