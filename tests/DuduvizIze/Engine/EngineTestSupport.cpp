/*
 * Lets engine tests run the transcription flow with scripted answers in place of real models.
 * codedRecording puts a number in the first sample of each window, the pass-through extractor and
 * encoder carry it along untouched, and ScriptedDecoder reads it back with windowCode to tell
 * which window it was given. The test's script then returns a result, often built with
 * segmentResult, silentResult or plainResult, while the decoder logs each attempt under a mutex.
 * The rest supplies temporary folders, one shared tokenizer and synthesized speech.
 */
#include "DuduvizIze/Engine/EngineTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/DecodingInputs.h"
#include "Hub/HubApi.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

namespace fs = std::filesystem;

namespace EngineTest {

Folder::Folder() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, and the atomic counter separates
    // folders within one process.
    path = fs::temp_directory_path() /
           ("dz-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
}

Folder::~Folder() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::shared_ptr<const dz::WhisperTokenizer> whisperTokenizer() {
    // Built on the first call and shared by all later ones; initialization of a local static is
    // thread-safe, so parallel tests can call this. The files are needed only while loading and
    // are deleted straight afterwards.
    static const std::shared_ptr<const dz::WhisperTokenizer> tokenizer = [] {
        const fs::path folder =
            fs::temp_directory_path() / ("dz-engine-tokenizer-" + std::to_string(::getpid()));
        TokenizerTools::writeWhisperTokenizer(folder);
        std::shared_ptr<const Tokenizers::Tokenizer> loaded =
            Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return std::make_shared<dz::WhisperTokenizerWrapper>(std::move(loaded));
    }();
    return tokenizer;
}

void writeTokenizerFiles(const fs::path& folder) {
    TokenizerTools::writeWhisperTokenizer(folder);
}

std::optional<dz::FeatureExtractorOutputType>
PassThroughFeatureExtractor::logMelSpectrogram(const dz::AudioProcessorOutputType& audio, std::stop_token) {
    // The samples themselves stand in for the mel features, which is how a window's code gets
    // through to the decoder.
    return audio;
}

std::optional<dz::AudioEncoderOutputType>
PassThroughEncoder::encodeFeatures(const dz::FeatureExtractorOutputType& f, std::stop_token) {
    return f;
}

std::int64_t windowCode(const dz::AudioEncoderOutputType& window) {
    // Codes are whole numbers from 0; anything else (ordinary sound) reads as 0.
    return std::max<std::int64_t>(0, std::lround(window.value(std::size_t{0})));
}

// Marked multilingual without any model being loaded to tell. The tokenizer must be set before
// prefillDecoderInputs runs, since that reads its special tokens.
ScriptedDecoder::ScriptedDecoder(Script script) : script_(std::move(script)) {
    isModelMultilingual = true;
}

dz::DecodingInputsType& ScriptedDecoder::prefillDecoderInputs(dz::DecodingInputsType& inputs,
                                                              const std::optional<dz::DecodingOptions>&,
                                                              std::stop_token) {
    const auto& special = tokenizer->specialTokens();
    inputs.initialPrompt = {special.startOfTranscriptToken, special.englishToken, special.transcribeToken};
    // The cache length matches the three prompt tokens, so a script that sees 3 knows the inputs
    // were freshly prefilled, and a larger value shows tokens left from an earlier decode.
    inputs.cacheLength.setValue(std::size_t{0}, 3);
    std::lock_guard lock(mutex_);
    ++prefills_;
    return inputs;
}

dz::DecodingResult ScriptedDecoder::decodeText(const dz::AudioEncoderOutputType& encoderOutput,
                                               dz::DecodingInputsType& inputs, dz::TokenSampling& sampler,
                                               const dz::DecodingOptions&,
                                               const dz::DecodingCallback& callback, std::stop_token stop) {
    // Checked before anything is recorded, so a call that is already cancelled adds no attempt.
    dz::throwIfCancelled(stop);
    const auto window = windowCode(encoderOutput);
    const auto cacheLength = static_cast<std::int64_t>(inputs.cacheLength.value(std::size_t{0}));
    int attempt = 0;
    {
        std::lock_guard lock(mutex_);
        // The counters are indexed by window code and grow on demand: code 2 on an empty vector
        // resizes it to 3. They last as long as the decoder, so decoding the same code in a second
        // transcription continues the count instead of starting at 0.
        if (static_cast<std::size_t>(window) >= attemptsPerWindow_.size()) {
            attemptsPerWindow_.resize(static_cast<std::size_t>(window) + 1, 0);
        }
        attempt = attemptsPerWindow_[static_cast<std::size_t>(window)]++;
        const auto* greedy = dynamic_cast<const dz::GreedyTokenSampler*>(&sampler);
        // A temperature of -1 records that the sampler was not a greedy one.
        attempts_.push_back({window, greedy ? float(greedy->temperature) : -1.0f, cacheLength});
    }
    // The script runs after the lock is released, so concurrent workers do not wait for each other
    // here; a script that keeps its own state has to guard it.
    dz::DecodingResult result = script_(encoderOutput, attempt, cacheLength);
    if (callback) {
        dz::TranscriptionProgress progress;
        progress.tokens = result.tokens;
        // Progress is reported once with all tokens, and the callback's answer is ignored, so it
        // cannot stop this decoder early.
        callback(progress);
    }
    // The tokens written into the cache stay there until the inputs are reset.
    inputs.cacheLength.setValue(std::size_t{0},
                                static_cast<double>(cacheLength + std::int64_t(result.tokens.size())));
    return result;
}

dz::DecodingResult ScriptedDecoder::detectLanguage(const dz::AudioEncoderOutputType&, dz::DecodingInputsType&,
                                                   dz::TokenSampling&, const dz::DecodingOptions&,
                                                   Platform::Float16, std::stop_token) {
    dz::DecodingResult result;
    // The answer is German whatever the audio, and the call is not logged among the attempts.
    result.language = "de";
    result.languageProbs = {{"de", -0.1f}, {"en", -2.5f}};
    return result;
}

std::vector<Attempt> ScriptedDecoder::attempts() const {
    // Returns a copy made under the lock, so a test can inspect it while decoding goes on.
    std::lock_guard lock(mutex_);
    return attempts_;
}

int ScriptedDecoder::prefills() const {
    std::lock_guard lock(mutex_);
    return prefills_;
}

std::vector<float> codedRecording(std::int64_t windows, std::int64_t windowLength,
                                  const std::vector<bool>& silent) {
    std::vector<float> samples(static_cast<std::size_t>(windows * windowLength), 0.0f);
    for (std::int64_t w = 0; w < windows; ++w) {
        const bool quiet = static_cast<std::size_t>(w) < silent.size() && silent[static_cast<std::size_t>(w)];
        // Codes start at 1 because 0 is what a silent window reads as. Three windows with silent =
        // {false, true} get 1, 0 and 3; windows beyond the end of the list count as sounding.
        if (!quiet) samples[static_cast<std::size_t>(w * windowLength)] = static_cast<float>(w + 1);
    }
    return samples;
}

dz::DecodingResult segmentResult(const std::vector<std::int64_t>& textTokens, std::int64_t endTimestampIndex,
                                 float temperature, std::optional<dz::DecodingFallback> fallback) {
    const auto& special = whisperTokenizer()->specialTokens();
    dz::DecodingResult result;
    result.language = "en";
    result.tokens.push_back(special.timeTokenBegin);
    result.tokens.insert(result.tokens.end(), textTokens.begin(), textTokens.end());
    // Whisper timestamps step by 0.02 s, so an index of 100 closes the segment at 2 s. Two text
    // tokens then give five in all: start time, two words, end time, end token.
    result.tokens.push_back(special.timeTokenBegin + endTimestampIndex);
    result.tokens.push_back(special.endToken);
    // One entry per token, though empty, keeps the two lists the same length.
    result.tokenLogProbs.assign(result.tokens.size(), {});
    result.avgLogProb = -0.2f;
    result.temperature = temperature;
    result.compressionRatio = 1.2f;
    result.fallback = std::move(fallback);
    return result;
}

// Holds no text, only end tokens, with a high no-speech probability and a low average log
// probability to match.
dz::DecodingResult silentResult() {
    dz::DecodingResult result;
    result.language = "en";
    result.tokens = {whisperTokenizer()->specialTokens().endToken,
                     whisperTokenizer()->specialTokens().endToken};
    result.noSpeechProb = 0.95f;
    result.avgLogProb = -3.0f;
    result.fallback = dz::DecodingFallback{false, "silence"};
    return result;
}

// Has no timestamp tokens, unlike segmentResult, as when decoding without timestamps.
dz::DecodingResult plainResult(const std::vector<std::int64_t>& textTokens) {
    dz::DecodingResult result;
    result.language = "en";
    result.tokens = textTokens;
    result.tokens.push_back(whisperTokenizer()->specialTokens().endToken);
    result.tokenLogProbs.assign(result.tokens.size(), {});
    result.avgLogProb = -0.2f;
    return result;
}

std::optional<std::vector<float>> speak(const std::string& phrase) {
    // Without espeak-ng, or when it fails below, the caller gets no value and can skip its test.
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0) return std::nullopt;
    // The hash of the phrase gives different phrases separate files within one process.
    const fs::path file =
        fs::temp_directory_path() / ("dz-speech-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::hash<std::string>{}(phrase)) + ".wav");
    const std::string command =
        "espeak-ng -v en -w '" + file.string() + "' '" + phrase + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    auto samples = dz::AudioProcessor::loadAudioAsFloatArray(file.string());
    std::error_code ignored;
    fs::remove(file, ignored);
    return samples;
}

} // namespace EngineTest
