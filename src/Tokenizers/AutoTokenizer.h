#pragma once

// Building a ready tokenizer from tokenizer files: the table of tokenizer classes, the factory
// entry points and the Llama-family tokenizer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Hub/Config.h"
#include "Hub/HubApi.h"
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

    // Fetches the repository's configuration files at revision "main" through the hub client and
    // builds the tokenizer as the configuration/data form does. Throws TokenizerError
    // missingConfig when the repository has no tokenizer configuration (before the tokenizer data
    // is read); errors of the hub client pass through.
    static std::unique_ptr<Tokenizer> from(const std::string& pretrained, const Hub::HubApi& hubApi,
                                           bool strict = false);

    // The same for a local folder holding the files; always a PreTrainedTokenizer (the class
    // table is not consulted).
    static std::unique_ptr<Tokenizer> from(const std::filesystem::path& modelFolder,
                                           const Hub::HubApi& hubApi, bool strict = false);
    // The same with the shared hub client (a folder is read without any request).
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
