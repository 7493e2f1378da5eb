/*
 * Turns text into token ids and back by running the stages that the constructor builds from the
 * two configurations. Encoding repairs invalid UTF-8, splits at added tokens, then normalizes,
 * pre-tokenizes and feeds the model one section at a time, and finally adds what post-processing
 * contributes. encode first tries a direct path from pieces to ids and otherwise goes through
 * tokenize, postProcess and an id lookup. Decoding runs the other way: token texts, decoder,
 * clean-up. The methods here are const and only read the members the constructor filled.
 */
#include "Tokenizers/PreTrainedTokenizer.h"

#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/StringPatterns.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <typeinfo>

namespace Tokenizers {

namespace {

// The flags carry an added token's lstrip and rstrip settings to the splitter; length serves only
// the sort below.
struct AddedTokenEntry {
    std::string content;
    bool prefix;
    bool suffix;
    std::size_t length; // characters
};

// Lets both spellings of a class find the same model: "LlamaTokenizerFast" is looked up as
// "LlamaTokenizer".
std::string removingFast(std::string name) {
    return replacingOccurrences(name, "Fast", "");
}

} // namespace

PreTrainedTokenizer::PreTrainedTokenizer(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData,
                                         bool strict)
    : tokenizerConfig_(tokenizerConfig) {
    // Added tokens. An empty text is no token: as a pattern alternative it would match between
    // every two characters.
    AddedTokens addedTokenIds;
    std::vector<AddedTokenEntry> entries;
    if (const auto elements = tokenizerData["addedTokens"].array()) {
        for (const auto& element : *elements) {
            const auto id = readTokenId(element["id"]);
            const auto content = element["content"].string();
            if (!id || !content || content->empty()) continue;
            // When two elements have the same text, the later id replaces the earlier one.
            addedTokenIds[*content] = *id;
            if (element["special"].boolean().value_or(false)) specialTokens_[*content] = *id;
        }
        // This pass does not ask for an id. A text without a readable id still goes to the
        // splitter, but it is missing from addedTokens_, so its section takes the ordinary way
        // through normalizer and model.
        for (const auto& element : *elements) {
            const auto content = element["content"].string();
            if (!content || content->empty()) continue;
            entries.push_back({*content, readBool(element, "lstrip", false),
                               readBool(element, "rstrip", false), Text::graphemeCount(*content)});
        }
    }
    // Longest first, so a token that is the beginning of another comes after it in the list. Equal
    // lengths keep their order in the file because the sort is stable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AddedTokenEntry& a, const AddedTokenEntry& b) { return a.length > b.length; });
    std::vector<AddedTokenSplitter::Token> splitterTokens;
    for (const auto& entry : entries) splitterTokens.push_back({entry.content, entry.prefix, entry.suffix});
    addedTokenSplitter_ = std::make_shared<const AddedTokenSplitter>(splitterTokens);
    for (const auto& [content, id] : addedTokenIds) addedTokens_.insert(Text::canonicalKey(content));
    for (const auto& [content, id] : specialTokens_) {
        specialTokenKeys_.insert(Text::canonicalKey(content));
        specialTokenIds_.insert(id);
    }

    // The stages.
    preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["preTokenizer"]);
    normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"]);
    postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["postProcessor"]);
    // The decoder gets the texts as written, not their canonical keys. The set is local to the
    // constructor, so the pointer is valid only until the constructor returns.
    TokenSet decoderAddedTokens;
    for (const auto& [content, id] : addedTokenIds) decoderAddedTokens.insert(content);
    decoder_ = DecoderFactory::fromConfig(tokenizerData["decoder"], &decoderAddedTokens);

    cleanUpTokenizationSpaces_ = readBool(tokenizerConfig, "cleanUpTokenizationSpaces", true);

    // The model.
    const auto className = tokenizerConfig["tokenizerClass"].string();
    // A missing class name is an error even without strict mode; only a name that is present but
    // unknown can fall back to byte-pair encoding.
    if (!className) throw TokenizerError::missingTokenizerClassInConfig();
    const std::string modelName = removingFast(*className);
    const auto& known = TokenizerModel::knownTokenizers();
    ModelFactory factory = &makeBPETokenizer;
    if (const auto it = known.find(modelName); it != known.end()) {
        factory = it->second;
    } else if (strict) {
        throw TokenizerError::unsupportedTokenizer(modelName);
    } else {
        std::cout << "Warning: Tokenizer model class " << modelName
                  << " is not registered, falling back to a standard BPE implementation." << std::endl;
    }
    model_ = factory(tokenizerConfig, tokenizerData, addedTokenIds);
    // The flag itself is the array index: false is 0, true is 1. Without a post-processor the
    // affixes are empty but present, which keeps the direct path of encodeToIds open; a null entry
    // closes it.
    for (const bool addSpecialTokens : {false, true}) {
        postProcessAffixes_[addSpecialTokens] =
            postProcessor_ ? postProcessor_->singleAffixes(addSpecialTokens) : PostProcessor::Affixes{};
    }
}

// The first lookup spares computing the key when the text already equals a stored key. Any other
// text, ordinary sections included, pays for both lookups.
bool PreTrainedTokenizer::isAddedToken(const std::string& text) const {
    return addedTokens_.count(text) || addedTokens_.count(Text::canonicalKey(text));
}

bool PreTrainedTokenizer::isSpecialToken(const std::string& text) const {
    return specialTokenKeys_.count(text) || specialTokenKeys_.count(Text::canonicalKey(text));
}

std::vector<std::string> PreTrainedTokenizer::preTokenize(const std::string& text,
                                                          const PreTokenizerOptions& options) const {
    // Without a pre-tokenizer the whole section is one piece, even when it is empty.
    if (!preTokenizer_) return {text};
    return preTokenizer_->preTokenize(text, options);
}

std::string PreTrainedTokenizer::normalize(const std::string& text) const {
    return normalizer_ ? normalizer_->normalize(text) : text;
}

std::vector<std::string> PreTrainedTokenizer::postProcess(std::vector<std::string> tokens,
                                                          bool addSpecialTokens) const {
    if (!postProcessor_) return tokens;
    return postProcessor_->postProcess(tokens, std::nullopt, addSpecialTokens);
}

std::vector<std::string> PreTrainedTokenizer::decodeTokens(const std::vector<std::string>& tokens) const {
    if (!decoder_) return tokens;
    return decoder_->decode(tokens);
}

std::string PreTrainedTokenizer::cleanUp(std::string text) const {
    if (!cleanUpTokenizationSpaces_) return text;
    static constexpr std::pair<std::string_view, std::string_view> rules[] = {
        {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    // Every rule begins with a blank: one pass over the blanks tells which rules occur at all, so
    // a decoded sentence costs one scan rather than ten searches. A replacement can join text
    // into a new occurrence of a later rule (" ' " then " 's"), so the text is scanned again
    // after each one.
    auto occurring = [](const std::string& text) {
        unsigned mask = 0;
        for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
            const std::string_view rest = std::string_view(text).substr(at);
            const char next = rest.size() > 1 ? rest[1] : ' ';
            if (next != '.' && next != '?' && next != '!' && next != ',' && next != '\'' && next != 'n')
                continue;
            for (std::size_t k = 0; k < std::size(rules); ++k) {
                // Bit k stands for rules[k], so the table must not outgrow the bits of an
                // unsigned.
                if (rest.starts_with(rules[k].first)) mask |= 1u << k;
            }
        }
        return mask;
    };
    unsigned mask = occurring(text);
    if (mask == 0) return text;
    std::string result = std::move(text);
    for (std::size_t k = 0; k < std::size(rules); ++k) {
        if (!(mask & (1u << k))) continue;
        result = replacingOccurrences(result, rules[k].first, rules[k].second);
        // Example: "a  ' s" (two blanks) starts with only bit 4 set. Rule 4 turns it into "a 's",
        // the new scan sets bit 7, and rule 7 gives "a's". With the old mask rule 7 would be
        // passed over. The loop only moves forward, so table order matters and a rule gets at most
        // one turn.
        mask = occurring(result);
    }
    return result;
}

std::vector<std::string> PreTrainedTokenizer::fuseUnknown(const std::vector<std::string>& tokens) const {
    const auto unknownId = model_->unknownTokenId();
    std::vector<std::string> out;
    bool previousUnknown = false;
    for (const auto& token : tokens) {
        // The comparison is between optionals: if the model has no unknown id, a token without an
        // id equals it and counts as unknown. With X and Y unknown, the list a, X, Y, b becomes a,
        // X, b.
        const bool unknown = model_->convertTokenToId(token) == unknownId;
        if (unknown && previousUnknown) continue;
        out.push_back(token);
        previousUnknown = unknown;
    }
    return out;
}

std::vector<std::string> PreTrainedTokenizer::tokenize(const std::string& input) const {
    const std::string text = Text::isValidUtf8(input) ? input : Text::decodeUtf8Lossy(input);
    const std::vector<std::string> sections =
        addedTokenSplitter_ ? addedTokenSplitter_->split(text) : std::vector<std::string>{text};
    std::vector<std::string> out;
    // A guess of one token per three bytes; it affects only allocation, not the result.
    out.reserve(text.size() / 3 + 4);
    const bool fuse = model_->fuseUnknownTokens();
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const std::string& section = sections[index];
        // Added tokens go out as they stand, past normalizer, pre-tokenizer and model, which could
        // change them or break them up.
        if (isAddedToken(section)) {
            out.push_back(section);
            continue;
        }
        PreTokenizerOptions options;
        // The option depends on position alone: if section 0 is itself an added token, no later
        // section receives it.
        if (index == 0) options.insert(PreTokenizerOption::firstSection);
        if (!fuse) {
            for (const auto& piece : preTokenize(normalize(section), options))
                model_->appendTokens(piece, out);
            continue;
        }
        // Fusing works on one section's tokens at a time, so unknown tokens on either side of an
        // added token stay separate.
        std::vector<std::string> tokens;
        for (const auto& piece : preTokenize(normalize(section), options))
            model_->appendTokens(piece, tokens);
        for (auto& token : fuseUnknown(tokens)) out.push_back(std::move(token));
    }
    return out;
}

// Follows the same steps as tokenize and postProcess, with the affixes put around the ids. A
// change to the section handling in tokenize has to be made here too, or the two paths of encode
// give different ids.
std::optional<std::vector<int>> PreTrainedTokenizer::encodeToIds(const std::string& input,
                                                                 bool addSpecialTokens) const {
    const auto& affixes = postProcessAffixes_[addSpecialTokens];
    if (!affixes) return std::nullopt;
    std::vector<int> ids;
    auto appendId = [&](const std::string& token) {
        const auto id = model_->convertTokenToId(token);
        if (id) ids.push_back(*id);
        return id.has_value();
    };
    for (const auto& token : affixes->before) {
        if (!appendId(token)) return std::nullopt;
    }
    // Declared outside the branch because text may refer to it until the end of the method; valid
    // input is used without a copy.
    std::string repaired;
    const bool valid = Text::isValidUtf8(input);
    if (!valid) repaired = Text::decodeUtf8Lossy(input);
    const std::string& text = valid ? input : repaired;
    ids.reserve(text.size() / 3 + 4 + affixes->after.size());
    const std::vector<std::string> sections =
        addedTokenSplitter_ ? addedTokenSplitter_->split(text) : std::vector<std::string>{text};
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const std::string& section = sections[index];
        if (isAddedToken(section)) {
            if (!appendId(section)) return std::nullopt;
            continue;
        }
        PreTokenizerOptions options;
        if (index == 0) options.insert(PreTokenizerOption::firstSection);
        for (const auto& piece : preTokenize(normalize(section), options)) {
            // Ids gathered so far are dropped with the null result.
            if (!model_->appendTokenIds(piece, ids)) return std::nullopt;
        }
    }
    for (const auto& token : affixes->after) {
        if (!appendId(token)) return std::nullopt;
    }
    return ids;
}

std::vector<int> PreTrainedTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
    // The token texts are needed only when a subclass tokenizes its own way, unknown tokens are
    // fused, or post-processing rewrites tokens; otherwise ids come straight from the model.
    if (typeid(*this) == typeid(PreTrainedTokenizer) && !model_->fuseUnknownTokens()) {
        if (auto ids = encodeToIds(text, addSpecialTokens)) return std::move(*ids);
    }
    // Also reached when the direct path gave null. The work starts again from the text, and the
    // first token without an id is named in the exception.
    const auto tokens = postProcess(tokenize(text), addSpecialTokens);
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        const auto id = model_->convertTokenToId(token);
        if (!id) throw TokenizerError::tokenNotInVocab(token);
        ids.push_back(*id);
    }
    return ids;
}

std::string PreTrainedTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    // The token texts are read in place and the decoder writes its joined pieces straight into
    // the text: no string per token and no list of pieces.
    std::vector<std::string_view> tokens;
    tokens.reserve(ids.size());
    if (skipSpecialTokens) {
        std::vector<int> kept;
        kept.reserve(ids.size());
        for (const int id : ids) {
            // Special tokens are dropped by id before any text is fetched, so the decoder does not
            // see them and the remaining ids keep their order.
            if (!specialTokenIds_.count(id)) kept.push_back(id);
        }
        model_->appendTokenTexts(kept, tokens);
    } else {
        model_->appendTokenTexts(ids, tokens);
    }
    // The sum is the exact length when there is no decoder, and otherwise an estimate that saves
    // regrowing the string.
    std::size_t length = 0;
    for (const auto token : tokens) length += token.size();
    std::string joined;
    joined.reserve(length);
    if (decoder_) {
        // Calls the decoder directly, so overriding decodeTokens in a subclass does not change
        // decode.
        decoder_->appendDecoded(tokens, joined);
    } else {
        for (const auto token : tokens) joined += token;
    }
    // Clean-up needs the joined text because a blank and the mark after it can come from different
    // tokens: without a decoder, "Hi " and "!" join to "Hi !" and become "Hi!".
    return cleanUp(std::move(joined));
}

} // namespace Tokenizers
