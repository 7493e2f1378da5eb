#pragma once

// Building a ready tokenizer from tokenizer files: the table of tokenizer classes, the factory
// entry points and the Llama-family tokenizer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Hub/Config.h"
#include "Tokenizers/PreTrainedTokenizer.h"

namespace Tokenizers {

using TokenizerClass = std::unique_ptr<PreTrainedTokenizer> (*)(const Hub::Config& tokenizerConfig,
                                                                const Hub::Config& tokenizerData,
                                                                bool strict);

struct PreTrainedTokenizerClasses {
    // Tokenizer classes that need more than PreTrainedTokenizer: "LlamaTokenizer".
    static const std::unordered_map<std::string, TokenizerClass>& tokenizerClasses();
};

struct AutoTokenizer {
    // The class registered for the configuration's tokenizer class ("Fast" removed), else
    // PreTrainedTokenizer. Errors of the construction pass through.
    static std::unique_ptr<Tokenizer> from(const Hub::Config& tokenizerConfig,
                                           const Hub::Config& tokenizerData, bool strict = false);

    // Reads "tokenizer_config.json" and "tokenizer.json" of a local folder and builds a
    // PreTrainedTokenizer (the class table is not consulted). Throws TokenizerError missingConfig
    // when the folder has no tokenizer configuration; a missing or unreadable "tokenizer.json"
    // and malformed JSON are reported with their file.
    static std::unique_ptr<Tokenizer> from(const std::filesystem::path& modelFolder, bool strict = false);
};

class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
public:
    LlamaPreTrainedTokenizer(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData,
                             bool strict = false);

    std::vector<std::string> tokenize(const std::string& text) const override;
    bool isLegacy() const { return isLegacy_; }

private:
    LlamaPreTrainedTokenizer(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData,
                             bool strict, bool legacy);
    bool isLegacy_;
};

// The template post-processor configuration that adds the beginning and end tokens the
// configuration asks for; nothing when `processorConfig` already builds a template processor.
// Throws TokenizerError mismatchedConfig when a token is asked for but not named.
std::optional<Hub::Config> maybeUpdatePostProcessor(const Hub::Config& tokenizerConfig,
                                                    const Hub::Config& processorConfig);

} // namespace Tokenizers
