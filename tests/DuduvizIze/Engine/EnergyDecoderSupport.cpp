/*
 * Turns each window's encoder output into four word tokens, one per quarter of its frames,
 * followed by a special token. useEnergyDecoder registers the model kind and rewrites a variant's
 * decoder manifest to name it, so it has to run before that variant is loaded. The model keeps no
 * counter of its own: at each step it recounts the text tokens from the key cache and the padding
 * mask, so state wrongly carried between windows changes the words it gives.
 */
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "Platform/ML/Model.h"

namespace fs = std::filesystem;

namespace EngineTest {

namespace {

constexpr std::int64_t firstSpecialToken = 50257;
constexpr std::int64_t wordCount = 4;

class EnergyDecoder : public ML::Model {
public:
    EnergyDecoder(const ML::ModelFolder& folder, const ML::ModelConfiguration& configuration)
        : ML::Model(folder.manifest.description(), configuration) {}

protected:
    ML::DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const auto inputId = static_cast<std::int64_t>(inputs.at("input_ids").value(std::size_t{0}));
        const auto position = static_cast<int>(inputs.at("cache_length").value(std::size_t{0}));
        const ML::MultiArray& keys = inputs.at("key_cache");
        const ML::MultiArray& padding = inputs.at("decoder_key_padding_mask");
        const int positions = keys.shape()[3];

        // Text tokens fed so far: visible cache positions marked as text, and the current input.
        std::int64_t spoken = inputId < firstSpecialToken ? 1 : 0;
        // Slots from cache_length onwards are ignored even where the mask leaves them open.
        for (int p = 0; p < std::min(position, positions); ++p) {
            if (padding.value({0, p}) == 0 && keys.value({0, 0, 0, p}) == 2) ++spoken;
        }
        const auto words = energyTokens(inputs.at("encoder_output_embeds"));
        // After a prompt of special tokens only, spoken is 0 and words[0] is chosen. Feeding that
        // back makes spoken 1 and gives words[1]; feeding words[3] makes it 4, so token 50257
        // follows.
        const std::int64_t next =
            spoken < wordCount ? words[static_cast<std::size_t>(spoken)] : firstSpecialToken;

        const auto& logitsShape = description().output("logits")->multiArrayConstraint->shape;
        ML::MultiArray logits(logitsShape, ML::MultiArrayDataType::Float16);
        logits.fill(-10);
        logits.setValue(static_cast<std::size_t>(next), 10);

        const int width = keys.shape()[1];
        ML::MultiArray keyUpdate({1, width, 1, 1}, ML::MultiArrayDataType::Float16);
        // This is the mark later steps count, 2 for text and 1 for a special token. It takes
        // effect only once the caller has stored the update in the key cache.
        keyUpdate.setValue({0, 0, 0, 0}, inputId < firstSpecialToken ? 2 : 1);
        ML::MultiArray valueUpdate({1, width, 1, 1}, ML::MultiArrayDataType::Float16);

        ML::DictionaryFeatureProvider output;
        output.set("logits", logits);
        output.set("key_cache_updates", keyUpdate);
        output.set("value_cache_updates", valueUpdate);
        return output;
    }
};

} // namespace

void registerEnergyDecoderKind() {
    static std::once_flag once;
    // Every useEnergyDecoder call comes through here, and the flag keeps the kind from being
    // registered again.
    std::call_once(once, [] {
        ML::Model::registerKind("test.energy-decoder", [](const ML::ModelFolder& folder,
                                                          const ML::ModelConfiguration& configuration) {
            return std::make_shared<EnergyDecoder>(folder, configuration);
        });
    });
}

std::vector<std::int64_t> energyTokens(const ML::MultiArray& encoderOutput) {
    const int channels = encoderOutput.shape()[1];
    const int frames = encoderOutput.shape()[3];
    std::vector<std::int64_t> tokens;
    for (int quarter = 0; quarter < wordCount; ++quarter) {
        // The integer bounds cover the frames without gap or overlap: 6 frames split into 0-1,
        // 1-3, 3-4 and 4-6, ends excluded.
        const int begin = frames * quarter / wordCount;
        const int end = frames * (quarter + 1) / wordCount;
        // The mean of a few channels over the quarter's frames, in steps of 0.01.
        double sum = 0;
        const int used = std::min(channels, 4);
        for (int c = 0; c < used; ++c) {
            for (int f = begin; f < end; ++f) sum += encoderOutput.value({0, c, 0, f});
        }
        // With fewer than four frames a quarter can be empty; the divisor of at least 1 then gives
        // a mean of 0.
        const double mean = sum / (double(used) * double(std::max(1, end - begin)));
        // Ordinary word pieces, well below the special tokens.
        tokens.push_back(1000 + (static_cast<std::int64_t>(std::floor(mean * 100)) % 20000 + 20000) % 20000);
    }
    return tokens;
}

void useEnergyDecoder(const fs::path& variantFolder) {
    registerEnergyDecoderKind();
    const fs::path manifest = variantFolder / "TextDecoder.mlmodelc" / "model.json";
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string kind = "\"whisper.decoder\"";
    const auto at = text.find(kind);
    // A manifest that cannot be read gives empty text and so also ends here, before anything is
    // overwritten.
    if (at == std::string::npos) throw std::runtime_error("not a decoder manifest: " + manifest.string());
    text.replace(at, kind.size(), "\"test.energy-decoder\"");
    std::ofstream(manifest, std::ios::trunc) << text;
}

} // namespace EngineTest
