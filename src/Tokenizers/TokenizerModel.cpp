#include "Tokenizers/TokenizerModel.h"

#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/UnigramTokenizer.h"

#include <limits>

namespace Tokenizers {

namespace {

std::optional<int> idOf(const Hub::Config& value) {
    const auto id = value.integer();
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*id);
}

// The integer entries of a vocabulary dictionary; entries of any other kind are skipped.
std::unordered_map<std::string, int> integerVocabulary(const Hub::Config::Dictionary& dictionary) {
    std::unordered_map<std::string, int> vocab;
    vocab.reserve(dictionary.size());
    for (const auto& [key, value] : dictionary) {
        if (const auto id = idOf(value)) vocab[key.string()] = *id;
    }
    return vocab;
}

// Elements of "added_tokens" with an integer "id" and a string "content", later ones winning.
void mergeFileAddedTokens(std::unordered_map<std::string, int>& vocab, const Hub::Config& tokenizerData) {
    const auto elements = tokenizerData["addedTokens"].array();
    if (!elements) return;
    for (const auto& element : *elements) {
        const auto id = idOf(element["id"]);
        const auto content = element["content"].string();
        if (id && content) vocab[*content] = *id;
    }
}

template <class Model>
std::unique_ptr<PreTrainedTokenizerModel> makeUnigramLike(const Hub::Config& tokenizerConfig,
                                                          const Hub::Config& tokenizerData) {
    const Hub::Config model = tokenizerData["model"];
    const auto entries = model["vocab"].array();
    if (!entries) throw TokenizerError::missingVocab();
    std::vector<UnigramTokenizer::SentencePieceToken> vocab;
    vocab.reserve(entries->size());
    for (const auto& entry : *entries) {
        const auto parts = entry.array();
        if (!parts || parts->empty()) throw TokenizerError::malformedVocab();
        const auto text = (*parts)[0].string();
        const Hub::Config& last = (*parts)[parts->size() - 1];
        const auto kind = last.kind();
        if (!text ||
            (kind != Hub::Config::Data::Kind::integer && kind != Hub::Config::Data::Kind::floating)) {
            throw TokenizerError::malformedVocab();
        }
        vocab.push_back({*text, *last.floating()});
    }
    const auto unkId = idOf(model["unkId"]);
    if (!unkId) throw TokenizerError::malformedVocab();
    return std::make_unique<Model>(std::move(vocab), *unkId, tokenizerConfig["eosToken"].string());
}

} // namespace

std::optional<std::vector<BPETokenizer::Merge>> mergesFromConfig(const Hub::Config& merges) {
    const auto elements = merges.array();
    if (!elements) return std::nullopt;
    std::vector<BPETokenizer::Merge> out;
    out.reserve(elements->size());
    for (const auto& element : *elements) {
        if (const auto parts = element.array()) {
            BPETokenizer::Merge merge;
            for (const auto& part : *parts) {
                if (auto text = part.string()) merge.push_back(std::move(*text));
            }
            out.push_back(std::move(merge));
        } else if (const auto text = element.string()) {
            BPETokenizer::Merge merge;
            std::size_t start = 0;
            while (true) {
                const std::size_t blank = text->find(' ', start);
                merge.push_back(
                    text->substr(start, blank == std::string::npos ? std::string::npos : blank - start));
                if (blank == std::string::npos) break;
                start = blank + 1;
            }
            out.push_back(std::move(merge));
        }
    }
    return out;
}

std::unique_ptr<PreTrainedTokenizerModel> makeBPETokenizer(const Hub::Config& tokenizerConfig,
                                                           const Hub::Config& tokenizerData,
                                                           const AddedTokens& addedTokens) {
    const Hub::Config model = tokenizerData["model"];
    const auto merges = mergesFromConfig(model["merges"]);
    if (!merges) throw TokenizerError::invalidConfiguration("BPETokenizer requires merges");
    const auto dictionary = model["vocab"].dictionary();
    if (!dictionary) throw TokenizerError::missingVocab();
    auto vocab = integerVocabulary(*dictionary);
    for (const auto& [token, id] : addedTokens) vocab[token] = id;
    return std::make_unique<BPETokenizer>(
        *merges, std::move(vocab), readTokenText(tokenizerConfig["unkToken"]),
        readTokenText(tokenizerConfig["eosToken"]), readTokenText(tokenizerConfig["bosToken"]),
        readBool(tokenizerConfig, "fuseUnk", false));
}

std::unique_ptr<PreTrainedTokenizerModel> makeBertTokenizer(const Hub::Config& tokenizerConfig,
                                                            const Hub::Config& tokenizerData,
                                                            const AddedTokens& addedTokens) {
    const Hub::Config model = tokenizerData["model"];
    const auto dictionary = model["vocab"].dictionary();
    if (!dictionary) throw TokenizerError::missingVocab();
    auto vocab = integerVocabulary(*dictionary);
    mergeFileAddedTokens(vocab, tokenizerData);
    for (const auto& [token, id] : addedTokens) vocab[token] = id;
    return std::make_unique<BertTokenizer>(
        vocab, model["merges"].get<std::vector<std::string>>(),
        readBool(tokenizerConfig, "handleChineseChars", true), tokenizerConfig["bosToken"].string(),
        tokenizerConfig["eosToken"].string(), readBool(tokenizerConfig, "fuseUnk", false),
        readBool(tokenizerConfig, "doLowerCase", true));
}

std::unique_ptr<PreTrainedTokenizerModel> makeUnigramTokenizer(const Hub::Config& tokenizerConfig,
                                                               const Hub::Config& tokenizerData,
                                                               const AddedTokens&) {
    return makeUnigramLike<UnigramTokenizer>(tokenizerConfig, tokenizerData);
}

std::unique_ptr<PreTrainedTokenizerModel>
makeT5Tokenizer(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData, const AddedTokens&) {
    return makeUnigramLike<T5Tokenizer>(tokenizerConfig, tokenizerData);
}

const std::unordered_map<std::string, ModelFactory>& TokenizerModel::knownTokenizers() {
    static const std::unordered_map<std::string, ModelFactory> table{
        {"BertTokenizer", &makeBertTokenizer},          {"CodeGenTokenizer", &makeBPETokenizer},
        {"CodeLlamaTokenizer", &makeBPETokenizer},      {"CohereTokenizer", &makeBPETokenizer},
        {"DistilbertTokenizer", &makeBertTokenizer},    {"DistilBertTokenizer", &makeBertTokenizer},
        {"FalconTokenizer", &makeBPETokenizer},         {"GemmaTokenizer", &makeBPETokenizer},
        {"GPT2Tokenizer", &makeBPETokenizer},           {"LlamaTokenizer", &makeBPETokenizer},
        {"RobertaTokenizer", &makeBPETokenizer},        {"T5Tokenizer", &makeT5Tokenizer},
        {"TokenizersBackend", &makeBPETokenizer},       {"PreTrainedTokenizer", &makeBPETokenizer},
        {"Qwen2Tokenizer", &makeBPETokenizer},          {"WhisperTokenizer", &makeBPETokenizer},
        {"XLMRobertaTokenizer", &makeUnigramTokenizer}, {"Xlm-RobertaTokenizer", &makeUnigramTokenizer},
    };
    return table;
}

} // namespace Tokenizers
