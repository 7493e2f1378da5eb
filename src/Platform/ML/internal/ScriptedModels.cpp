// Scripted stand-ins for the encoder and decoder, for end-to-end tests of the pipeline where no
// real weights exist. They keep the feature tables of the Whisper kinds exactly, and they make
// the decoded text depend on the audio in a way a test can predict: the encoder reports each
// frame's loudness, the decoder counts the loud frames and emits the transcript its script
// lists for that much speech.
//
// test.scripted_encoder (hyperparameters as whisper.encoder): channel 0 of frame f is the
// loudest mel bin of mel frames 2f and 2f + 1 averaged; every other channel is 0.
//
// test.scripted_decoder (hyperparameters as whisper.decoder, plus "script"):
//   "script": {"prompt_length": 4, "language": 50261, "end_token": 50257,
//              "active_below_max": 0.75,
//              "transcripts": [{"min_seconds": 0.0, "max_seconds": 1.5, "tokens": [...]}, ...]}
// A frame is active when its channel 0 lies within active_below_max of the loudest frame, and no
// frame is when the whole window lies within that range (silence); active seconds = active
// frames * 0.02. The first transcript whose [min, max) holds the active
// seconds is chosen (none: only the end token). At cache_length p the logits put 20 on one token
// and 0 elsewhere: the language token while p < prompt_length - 1, then tokens[p - prompt_length
// + 1], then the end token. The cache updates are zero.
// A transcript may list "frames", ascending, one per token: the step that emits token i then
// has alignment weight 1 on frames[i] up to frames[i + 1] (the last token: to the window's end)
// and -1 on every other frame, so exactly one path through the weights is heaviest; every other
// step attends evenly to all frames.

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace ML::internal {

namespace {

ModelError scriptError(const ModelManifest& m, const std::string& message) {
    return ModelError(ModelErrorKind::loadFailed, fmt::format("{}: script: {}", m.origin(), message));
}

class ScriptedEncoder final : public Model {
public:
    ScriptedEncoder(const ModelFolder& folder, const ModelConfiguration& configuration,
                    EncoderHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(h) {}

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const std::vector<float> mel = toFloat32(inputs.at("melspectrogram_features"));
        const int frames = 2 * h_.audioContext;
        MultiArray output({1, h_.width, 1, h_.audioContext}, MultiArrayDataType::Float16);
        for (int f = 0; f < h_.audioContext; ++f) {
            double loudest = -1e30;
            for (int m = 0; m < h_.melCount; ++m)
                loudest = std::max(loudest, 0.5 * (double(mel[std::size_t(m) * frames + 2 * f]) +
                                                   mel[std::size_t(m) * frames + 2 * f + 1]));
            output.setValue({0, 0, 0, f}, loudest);
        }
        return DictionaryFeatureProvider({{"encoder_output_embeds", output}});
    }

private:
    EncoderHyperparameters h_;
};

struct Transcript {
    double minimumSeconds = 0;
    double maximumSeconds = 0;
    std::vector<int> tokens;
    std::vector<int> frames; // empty: even attention
};

class ScriptedDecoder final : public Model {
public:
    ScriptedDecoder(const ModelFolder& folder, const ModelConfiguration& configuration,
                    DecoderHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(std::move(h)) {
        const ModelManifest& m = folder.manifest;
        const Json::Value* script = m.hyperparameter("script");
        if (!script || !script->IsObject()) throw scriptError(m, "missing");
        auto integer = [&](const char* key) {
            const Json::Value* value = Json::member(*script, key);
            if (!value || !value->IsInt())
                throw scriptError(m, fmt::format("\"{}\" must be an integer", key));
            return value->GetInt();
        };
        auto number = [&](const Json::Value& object, const char* key) {
            const Json::Value* value = Json::member(object, key);
            if (!value || !value->IsNumber())
                throw scriptError(m, fmt::format("\"{}\" must be a number", key));
            return value->GetDouble();
        };
        auto token = [&](int id) {
            if (id < 0 || id >= h_.vocabulary)
                throw scriptError(m, fmt::format("token {} is outside the vocabulary", id));
            return id;
        };
        promptLength_ = integer("prompt_length");
        if (promptLength_ < 1) throw scriptError(m, "\"prompt_length\" must be at least 1");
        language_ = token(integer("language"));
        endToken_ = token(integer("end_token"));
        activeBelowMaximum_ = number(*script, "active_below_max");
        const Json::Value* transcripts = Json::member(*script, "transcripts");
        if (!transcripts || !transcripts->IsArray()) throw scriptError(m, "\"transcripts\" must be a list");
        for (const auto& entry : transcripts->GetArray()) {
            Transcript transcript;
            transcript.minimumSeconds = number(entry, "min_seconds");
            transcript.maximumSeconds = number(entry, "max_seconds");
            const Json::Value* tokens = Json::member(entry, "tokens");
            if (!tokens || !tokens->IsArray()) throw scriptError(m, "a transcript has no \"tokens\" list");
            for (const auto& id : tokens->GetArray()) {
                if (!id.IsInt()) throw scriptError(m, "tokens must be integers");
                transcript.tokens.push_back(token(id.GetInt()));
            }
            if (const Json::Value* frames = Json::member(entry, "frames")) {
                if (!frames->IsArray()) throw scriptError(m, "\"frames\" must be a list");
                for (const auto& frame : frames->GetArray()) {
                    if (!frame.IsInt() || frame.GetInt() < 0 || frame.GetInt() >= h_.audioContext ||
                        (!transcript.frames.empty() && frame.GetInt() < transcript.frames.back()))
                        throw scriptError(m, "frames must be ascending frame indexes");
                    transcript.frames.push_back(frame.GetInt());
                }
                if (transcript.frames.size() != transcript.tokens.size())
                    throw scriptError(m, "a transcript needs one frame per token");
            }
            transcripts_.push_back(std::move(transcript));
        }
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const int position = inputs.at("cache_length").data<std::int32_t>()[0];
        if (position < 0 || position >= h_.textContext)
            throw ModelError(
                ModelErrorKind::predictionFailed,
                fmt::format("cache_length {} is outside the text context of {}", position, h_.textContext));
        const std::vector<float> encoder = toFloat32(inputs.at("encoder_output_embeds")); // channel 0 first
        const int frames = h_.audioContext;
        const auto [quietest, loudest] = std::minmax_element(encoder.begin(), encoder.begin() + frames);
        int active = 0;
        if (*loudest - *quietest >= activeBelowMaximum_)
            for (int f = 0; f < frames; ++f)
                if (encoder[std::size_t(f)] >= *loudest - activeBelowMaximum_) ++active;
        const double seconds = active * 0.02;
        const Transcript* chosen = nullptr;
        for (const Transcript& transcript : transcripts_)
            if (seconds >= transcript.minimumSeconds && seconds < transcript.maximumSeconds) {
                chosen = &transcript;
                break;
            }
        int next = endToken_;
        std::optional<std::pair<int, int>> attended;
        if (position < promptLength_ - 1) {
            next = language_;
        } else if (chosen) {
            const std::size_t index = std::size_t(position - (promptLength_ - 1));
            if (index < chosen->tokens.size()) next = chosen->tokens[index];
            if (index < chosen->frames.size())
                attended = {chosen->frames[index],
                            index + 1 < chosen->frames.size() ? chosen->frames[index + 1] : frames};
        }
        MultiArray logits({1, 1, h_.vocabulary}, MultiArrayDataType::Float16);
        logits.data<Platform::Float16>()[next] = Platform::Float16(20.0f);
        const int e = h_.cacheEmbedDim();
        DictionaryFeatureProvider output(
            {{"logits", logits},
             {"key_cache_updates", MultiArray({1, e, 1, 1}, MultiArrayDataType::Float16)},
             {"value_cache_updates", MultiArray({1, e, 1, 1}, MultiArrayDataType::Float16)}});
        if (!h_.alignmentHeads.empty()) {
            MultiArray alignment({1, frames}, MultiArrayDataType::Float16);
            if (attended) {
                alignment.fill(-1.0);
                for (int f = attended->first; f < std::max(attended->second, attended->first + 1); ++f)
                    alignment.setValue({0, f}, 1.0);
            } else {
                alignment.fill(1.0 / frames);
            }
            output.set("alignment_heads_weights", alignment);
        }
        return output;
    }

private:
    DecoderHyperparameters h_;
    int promptLength_ = 4;
    int language_ = 0;
    int endToken_ = 0;
    double activeBelowMaximum_ = 0.75;
    std::vector<Transcript> transcripts_;
};

} // namespace

std::shared_ptr<Model> makeScriptedEncoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration) {
    const EncoderHyperparameters h = encoderHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, encoderDescription(h));
    return std::make_shared<ScriptedEncoder>(folder, configuration, h);
}

std::shared_ptr<Model> makeScriptedDecoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration) {
    DecoderHyperparameters h = decoderHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, decoderDescription(h));
    return std::make_shared<ScriptedDecoder>(folder, configuration, std::move(h));
}

} // namespace ML::internal
