#pragma once

// The vocabulary models built from tokenizer files, and the table that names a model class for
// each tokenizer class.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Hub/Config.h"
#include "Tokenizers/BPETokenizer.h"
#include "Tokenizers/Tokenizer.h"

namespace Tokenizers {

using AddedTokens = std::unordered_map<std::string, int>;

// Builds a model from the tokenizer configuration, the tokenizer data and the added tokens.
using ModelFactory = std::unique_ptr<PreTrainedTokenizerModel> (*)(const Hub::Config& tokenizerConfig,
                                                                   const Hub::Config& tokenizerData,
                                                                   const AddedTokens& addedTokens);

struct TokenizerModel {
    // The 18 known model names (tokenizer class names with "Fast" removed); case matters.
    static const std::unordered_map<std::string, ModelFactory>& knownTokenizers();
};

// "model.merges": arrays of strings, or strings cut at every blank (empty parts kept); absent
// when it is no array.
std::optional<std::vector<BPETokenizer::Merge>> mergesFromConfig(const Hub::Config& merges);

// Throws TokenizerError: "BPETokenizer requires merges" (invalidConfiguration), missingVocab.
std::unique_ptr<PreTrainedTokenizerModel> makeBPETokenizer(const Hub::Config& tokenizerConfig,
                                                           const Hub::Config& tokenizerData,
                                                           const AddedTokens& addedTokens);
// Throws TokenizerError missingVocab.
std::unique_ptr<PreTrainedTokenizerModel> makeBertTokenizer(const Hub::Config& tokenizerConfig,
                                                            const Hub::Config& tokenizerData,
                                                            const AddedTokens& addedTokens);
// Throws TokenizerError missingVocab or malformedVocab.
std::unique_ptr<PreTrainedTokenizerModel> makeUnigramTokenizer(const Hub::Config& tokenizerConfig,
                                                               const Hub::Config& tokenizerData,
                                                               const AddedTokens& addedTokens);
std::unique_ptr<PreTrainedTokenizerModel> makeT5Tokenizer(const Hub::Config& tokenizerConfig,
                                                          const Hub::Config& tokenizerData,
                                                          const AddedTokens& addedTokens);

} // namespace Tokenizers
