/*
 * Turns parsed tokenizer configuration and data into vocabulary models. A table maps a tokenizer
 * class name to a factory; the factory takes "model" from the data, checks the shape of its
 * vocabulary, fills a table and moves it into the model. The shape checks throw TokenizerError
 * before a model is made. Added tokens from the caller are entered after the file's vocabulary by
 * the BPE and Bert factories, while the Unigram and T5 ones ignore them.
 */
#include "Tokenizers/TokenizerModel.h"

#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/UnigramTokenizer.h"

#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace Tokenizers {

namespace {

// Splits a merge written as one string at every blank, empty parts kept.
void splitMerge(std::string_view text, std::vector<std::string_view>& parts) {
    // The vector is reused from merge to merge, so it is emptied first. The parts are views into
    // `text` and must not outlive it.
    parts.clear();
    std::size_t start = 0;
    while (true) {
        // "a b" has its blank at 1 and gives "a" and "b". Two blanks in a row give an empty part
        // between them, and an empty text gives one empty part.
        const std::size_t blank = text.find(' ', start);
        parts.push_back(
            text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
}

// Hands every merge of "model.merges" to `visit` as its symbols: an array gives its string
// elements, a string its parts between blanks, anything else nothing. False when it is no array.
bool visitMerges(const Hub::Config& merges,
                 const std::function<void(std::span<const std::string_view>)>& visit) {
    const auto elements = merges.array();
    if (!elements) return false;
    std::vector<std::string_view> parts;
    // The usual case, strings only, is read without making a value per merge.
    if (elements->forEachString([&](std::string_view text) {
            splitMerge(text, parts);
            visit(parts);
        }))
        return true;
    // This reader and the one before it must visit nothing when they return false, since the next
    // way of reading starts again from the first merge and would hand those merges over twice.
    if (elements->forEachStringArray([&](std::span<const std::string_view> texts) { visit(texts); }))
        return true;
    // Mixed lists are read one element at a time. `texts` owns the strings that `parts` views, so
    // `parts` is filled only once `texts` is complete: a growing vector may move its strings and
    // leave earlier views dangling.
    std::vector<std::string> texts;
    for (const auto& element : *elements) {
        if (const auto inner = element.array()) {
            texts.clear();
            for (const auto& part : *inner) {
                if (auto text = part.string()) texts.push_back(std::move(*text));
            }
            parts.assign(texts.begin(), texts.end());
            visit(parts);
        } else if (const auto text = element.string()) {
            splitMerge(*text, parts);
            visit(parts);
        }
    }
    return true;
}

// Serves both Unigram and T5, whose classes take the same constructor arguments. A piece's id is
// its position in the vocabulary array, so `pieces` and `scores` must grow in step for a score to
// be found by id.
template <class Model>
std::unique_ptr<PreTrainedTokenizerModel> makeUnigramLike(const Hub::Config& tokenizerConfig,
                                                          const Hub::Config& tokenizerData) {
    const Hub::Config model = tokenizerData["model"];
    const auto entries = model["vocab"].array();
    if (!entries) throw TokenizerError::missingVocab();
    // The pieces go straight from the file's values into the model's tables.
    TokenTable pieces;
    pieces.reserve(entries->size());
    std::vector<float> scores;
    scores.reserve(entries->size());
    // The usual case, [piece, score] pairs with real scores, is read without making a value each.
    const auto add = [&](std::string_view text, float score) {
        // The next id is the number of scores so far: the third piece gets id 2. A table that did
        // not grow after assign means the text was already listed, which is an error because one
        // piece would then stand for two positions.
        const std::size_t before = pieces.size();
        pieces.assign(text, static_cast<int>(scores.size()));
        if (pieces.size() == before)
            throw TokenizerError::malformedVocab(UnigramTokenizer::pieceListedTwice(text, scores.size()));
        scores.push_back(score);
    };
    const bool pairs = entries->forEachStringRealPair(add);
    // The slow path takes the first element as the piece and the last as the score, ignoring those
    // between: ["a", 5, -1.5] is "a" with -1.5. A one-element entry fails, as its only element
    // cannot be both a string and a number.
    if (!pairs) {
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
            // The dereference has no check of its own and relies on the kind test above letting
            // only numbers through.
            add(*text, *last.floating());
        }
    }
    // There is no fallback for the unknown token's id: a vocabulary without a readable one is
    // rejected as malformed.
    const auto unkId = readTokenId(model["unkId"]);
    if (!unkId) throw TokenizerError::malformedVocab();
    return std::make_unique<Model>(std::move(pieces), std::move(scores), *unkId,
                                   tokenizerConfig["eosToken"].string());
}

} // namespace

// An empty array gives an empty list; only a value that is no array gives nullopt.
std::optional<std::vector<BPETokenizer::Merge>> mergesFromConfig(const Hub::Config& merges) {
    std::vector<BPETokenizer::Merge> out;
    if (!visitMerges(merges, [&](std::span<const std::string_view> parts) {
            out.emplace_back(parts.begin(), parts.end());
        }))
        return std::nullopt;
    return out;
}

std::unique_ptr<PreTrainedTokenizerModel> makeBPETokenizer(const Hub::Config& tokenizerConfig,
                                                           const Hub::Config& tokenizerData,
                                                           const AddedTokens& addedTokens) {
    const Hub::Config model = tokenizerData["model"];
    const Hub::Config merges = model["merges"];
    const auto mergeList = merges.array();
    // Merges are checked before the vocabulary, so data lacking both reports the merges.
    if (!mergeList) throw TokenizerError::invalidConfiguration("BPETokenizer requires merges");
    const auto dictionary = model["vocab"].dictionary();
    if (!dictionary) throw TokenizerError::missingVocab();
    // The vocabulary and the merges go straight from the file's values into the model's tables.
    TokenTable vocab;
    // The keys are walked twice, first to total their bytes so that the table can reserve entries
    // and text at once. Keys "a" and "bc" with the added token "<s>" ask for 3 entries and 6
    // bytes.
    std::size_t textBytes = 0;
    dictionary->forEachEntry([&](std::string_view key, const Hub::Config&) { textBytes += key.size(); });
    for (const auto& [token, id] : addedTokens) textBytes += token.size();
    vocab.reserve(dictionary->size() + addedTokens.size(), textBytes);
    dictionary->forEachEntry([&](std::string_view key, const Hub::Config& value) {
        // An entry whose value gives no id is skipped instead of failing the load, so the
        // reservation is an upper bound.
        if (const auto id = readTokenId(value)) vocab.assign(key, *id);
    });
    for (const auto& [token, id] : addedTokens) vocab.assign(token, id);
    // The merges are not gathered in a list: the source carries a count and a function that walks
    // them. That function captures the local `merges` by reference, so the model must finish its
    // walks inside its constructor. The count is of array elements, and can exceed the visits when
    // some are neither strings nor arrays.
    BPETokenizer::MergeSource source;
    source.count = mergeList->size();
    source.forEach = [&merges](const std::function<void(std::span<const std::string_view>)>& visit) {
        visitMerges(merges, visit);
    };
    return std::make_unique<BPETokenizer>(
        source, std::move(vocab), readTokenText(tokenizerConfig["unkToken"]),
        readTokenText(tokenizerConfig["eosToken"]), readTokenText(tokenizerConfig["bosToken"]),
        readBool(tokenizerConfig, "fuseUnk", false));
}

std::unique_ptr<PreTrainedTokenizerModel> makeBertTokenizer(const Hub::Config& tokenizerConfig,
                                                            const Hub::Config& tokenizerData,
                                                            const AddedTokens& addedTokens) {
    const Hub::Config model = tokenizerData["model"];
    const auto dictionary = model["vocab"].dictionary();
    if (!dictionary) throw TokenizerError::missingVocab();
    // The vocabulary, then the file's added tokens, then the given ones; later ids win.
    WordpieceVocabulary vocab;
    std::size_t textBytes = 0;
    dictionary->forEachEntry([&](std::string_view key, const Hub::Config&) { textBytes += key.size(); });
    vocab.reserve(dictionary->size() + addedTokens.size(), textBytes);
    dictionary->forEachEntry([&](std::string_view key, const Hub::Config& value) {
        if (const auto id = readTokenId(value)) vocab.assign(key, *id);
    });
    // This list is optional, and an element lacking either a readable id or a content string is
    // passed over.
    if (const auto elements = tokenizerData["addedTokens"].array()) {
        for (const auto& element : *elements) {
            const auto id = readTokenId(element["id"]);
            const auto content = element["content"].string();
            if (id && content) vocab.assign(*content, *id);
        }
    }
    for (const auto& [token, id] : addedTokens) vocab.assign(token, id);
    return std::make_unique<BertTokenizer>(
        std::move(vocab), readBool(tokenizerConfig, "handleChineseChars", true),
        tokenizerConfig["bosToken"].string(), tokenizerConfig["eosToken"].string(),
        readBool(tokenizerConfig, "fuseUnk", false), readBool(tokenizerConfig, "doLowerCase", true));
}

// The added tokens are unused, but the parameter must stay for the function to match ModelFactory.
// The same holds for makeT5Tokenizer.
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
    // Built once, on the first call, and C++ makes that safe between threads; the returned
    // reference stays good until the program ends. Keys match exactly, so both spellings of the
    // Distilbert name need an entry.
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
