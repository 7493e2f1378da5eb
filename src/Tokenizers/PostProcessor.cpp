/*
 * Builds post-processors from their configuration and puts special tokens around the token texts
 * of one or two texts. The factory looks up the "type" string in a table of builders, and a
 * sequence calls the factory again for its members, so configurations can nest. Where special
 * tokens merely wrap an unchanged single text, singleAffixes gives the answer of postProcess as
 * two lists, so the two methods have to be changed together.
 */
#include "Tokenizers/PostProcessor.h"

#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <functional>
#include <unordered_map>

namespace Tokenizers {

namespace {

using PostProcessorBuilder = std::function<std::unique_ptr<PostProcessor>(const Hub::Config&)>;

template <class T> PostProcessorBuilder postProcessorBuilder() {
    return [](const Hub::Config& config) { return std::make_unique<T>(config); };
}

// The table is built once, on the first call. It only stores builders and runs none, so the
// Sequence entry, whose constructor comes back here through the factory, cannot re-enter the
// initialization.
const std::unordered_map<std::string, PostProcessorBuilder>& postProcessorTypes() {
    static const std::unordered_map<std::string, PostProcessorBuilder> table{
        {"TemplateProcessing", postProcessorBuilder<TemplateProcessing>()},
        {"ByteLevel", postProcessorBuilder<ByteLevelPostProcessor>()},
        {"RobertaProcessing", postProcessorBuilder<RobertaProcessing>()},
        {"BertProcessing", postProcessorBuilder<BertProcessing>()},
        {"Sequence", postProcessorBuilder<SequenceProcessing>()},
    };
    return table;
}

SpecialToken requiredToken(const Hub::Config& config, const char* key) {
    const auto token = config[key].token();
    if (!token)
        throw TokenizerError::invalidConfiguration(std::string("Missing `") + key +
                                                   "` processor configuration");
    return *token;
}

// The source must be a different vector from out: inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::string>& out, const std::vector<std::string>& tokens) {
    out.insert(out.end(), tokens.begin(), tokens.end());
}

} // namespace

std::unique_ptr<PostProcessor> PostProcessorFactory::fromConfig(const Hub::Config& config) {
    const auto type = config["type"].string();
    if (!type) return nullptr;
    const auto& table = postProcessorTypes();
    const auto it = table.find(*type);
    if (it == table.end())
        throw TokenizerError::invalidConfiguration("Unsupported PostProcessor type: " + *type);
    return it->second(config);
}

// Both templates are required even if no second text ever comes, so a gap shows at construction
// and not at the first pair.
TemplateProcessing::TemplateProcessing(const Hub::Config& config) {
    const auto single = config["single"].array();
    if (!single) throw TokenizerError::invalidConfiguration("Missing `single` processor configuration");
    const auto pair = config["pair"].array();
    if (!pair) throw TokenizerError::invalidConfiguration("Missing `pair` processor configuration");
    single_ = *single;
    pair_ = *pair;
}

std::vector<std::string>
TemplateProcessing::postProcess(const std::vector<std::string>& tokens,
                                const std::optional<std::vector<std::string>>& tokensPair,
                                bool addSpecialTokens) const {
    // The presence of a second text chooses the template, not its length: an empty second list
    // still uses pair_, with the special tokens around "B". BertProcessing and RobertaProcessing
    // treat an empty one as absent.
    const Hub::Config::Array& items = tokensPair ? pair_ : single_;
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (const auto special = item["SpecialToken"]["id"].string()) {
            if (addSpecialTokens) out.push_back(*special);
        } else if (const auto sequence = item["Sequence"]["id"].string()) {
            if (*sequence == "A") {
                append(out, tokens);
            } else if (*sequence == "B" && tokensPair) {
                append(out, *tokensPair); // without a second text, "B" inserts nothing
            }
        }
    }
    return out;
}

// Walks single_ as postProcess does without a second text, with "A" as the dividing line: [CLS] A
// [SEP] gives before = {[CLS]} and after = {[SEP]}. Without addSpecialTokens both lists stay
// empty, but the template is still checked for exactly one "A".
std::optional<PostProcessor::Affixes> TemplateProcessing::singleAffixes(bool addSpecialTokens) const {
    Affixes affixes;
    bool sequenceSeen = false;
    for (const auto& item : single_) {
        if (const auto special = item["SpecialToken"]["id"].string()) {
            if (addSpecialTokens) (sequenceSeen ? affixes.after : affixes.before).push_back(*special);
        } else if (const auto sequence = item["Sequence"]["id"].string()) {
            // "B" inserts nothing for a single text, so it does not move the dividing line.
            if (*sequence != "A") continue;
            if (sequenceSeen) return std::nullopt; // the text twice
            sequenceSeen = true;
        }
    }
    if (!sequenceSeen) return std::nullopt; // the text dropped
    return affixes;
}

RobertaProcessing::RobertaProcessing(const Hub::Config& config)
    : sep_(requiredToken(config, "sep")), cls_(requiredToken(config, "cls")),
      trimOffset_(readBool(config, "trimOffset", true)),
      addPrefixSpace_(readBool(config, "addPrefixSpace", true)) {}

// Works on graphemes, so a base character and its combining marks are not parted. With
// addPrefixSpace_ set, three blanks, "a" and two blanks give first = 3 and last = 4, widened to 2
// and 5, which leaves " a ". Without it the result is "a", and a token of blanks alone becomes an
// empty string that still keeps its place in the list.
std::string RobertaProcessing::trimmed(const std::string& token) const {
    if (!trimOffset_) return token;
    const auto characters = Text::graphemes(token);
    auto scalarOf = [](std::string_view character) {
        std::size_t i = 0;
        return Text::nextScalar(character, i);
    };
    bool (*test)(char32_t) = addPrefixSpace_ ? &Text::isWhiteSpace : &Text::isBlank;
    std::size_t first = 0;
    while (first < characters.size() && test(scalarOf(characters[first]))) ++first;
    std::size_t last = characters.size();
    while (last > first && test(scalarOf(characters[last - 1]))) --last;
    if (addPrefixSpace_) {
        // At most one whitespace character stays at each end: the last of a leading run and the
        // first of a trailing run. A token of whitespace only keeps its first character.
        if (first == characters.size()) return characters.empty() ? token : std::string(characters[0]);
        if (first > 0) --first;
        if (last < characters.size()) ++last;
    }
    std::string out;
    for (std::size_t k = first; k < last; ++k) out.append(characters[k]);
    return out;
}

// Trimming does not depend on addSpecialTokens, so wrapping alone cannot describe this class and
// the base singleAffixes answers null for it. With <s> and </s>, the lists {a} and {b} give <s> a
// </s> </s> b </s>.
std::vector<std::string>
RobertaProcessing::postProcess(const std::vector<std::string>& tokens,
                               const std::optional<std::vector<std::string>>& tokensPair,
                               bool addSpecialTokens) const {
    std::vector<std::string> first;
    for (const auto& token : tokens) first.push_back(trimmed(token));
    std::optional<std::vector<std::string>> second;
    if (tokensPair) {
        second.emplace();
        for (const auto& token : *tokensPair) second->push_back(trimmed(token));
    }
    std::vector<std::string> out;
    if (addSpecialTokens) out.push_back(cls_.second);
    append(out, first);
    if (addSpecialTokens) out.push_back(sep_.second);
    // An empty second list gets no separators, so the result equals that of a single text.
    if (second && !second->empty()) {
        if (addSpecialTokens) out.push_back(sep_.second);
        append(out, *second);
        if (addSpecialTokens) out.push_back(sep_.second);
    }
    return out;
}

BertProcessing::BertProcessing(const Hub::Config& config)
    : sep_(requiredToken(config, "sep")), cls_(requiredToken(config, "cls")) {}

// With [CLS] and [SEP], the lists {a} and {b} give [CLS] a [SEP] b [SEP]: one separator between
// the texts where RobertaProcessing puts two.
std::vector<std::string>
BertProcessing::postProcess(const std::vector<std::string>& tokens,
                            const std::optional<std::vector<std::string>>& tokensPair,
                            bool addSpecialTokens) const {
    std::vector<std::string> out;
    if (!addSpecialTokens) {
        append(out, tokens);
        if (tokensPair) append(out, *tokensPair);
        return out;
    }
    out.push_back(cls_.second);
    append(out, tokens);
    out.push_back(sep_.second);
    if (tokensPair && !tokensPair->empty()) {
        append(out, *tokensPair);
        out.push_back(sep_.second);
    }
    return out;
}

// An empty Affixes says that the tokens pass unchanged, whereas null would say that wrapping
// cannot describe the work.
std::optional<PostProcessor::Affixes> BertProcessing::singleAffixes(bool addSpecialTokens) const {
    if (!addSpecialTokens) return Affixes{};
    return Affixes{{cls_.second}, {sep_.second}};
}

SequenceProcessing::SequenceProcessing(const Hub::Config& config) {
    const auto members = config["processors"].array();
    if (!members) throw TokenizerError::invalidConfiguration("Missing `processors` configuration");
    for (const auto& member : *members) {
        // A member without a type is left out, so processors_ holds no null pointers.
        if (auto processor = PostProcessorFactory::fromConfig(member))
            processors_.push_back(std::move(processor));
    }
}

std::vector<std::string>
SequenceProcessing::postProcess(const std::vector<std::string>& tokens,
                                const std::optional<std::vector<std::string>>& tokensPair,
                                bool addSpecialTokens) const {
    if (processors_.empty()) return tokens;
    std::vector<std::string> result = processors_.front()->postProcess(tokens, tokensPair, addSpecialTokens);
    for (std::size_t k = 1; k < processors_.size(); ++k) {
        // The first member has already merged the second text into result; passing it again could
        // insert it twice.
        result = processors_[k]->postProcess(result, std::nullopt, addSpecialTokens);
    }
    return result;
}

std::optional<PostProcessor::Affixes> SequenceProcessing::singleAffixes(bool addSpecialTokens) const {
    // Each member wraps what the one before it gave.
    Affixes affixes;
    // Later members go outside: {a}, {b} followed by {c}, {d} gives before = {c, a} and after =
    // {b, d}. With no members both lists stay empty, as postProcess then returns the tokens
    // unchanged.
    for (const auto& processor : processors_) {
        auto member = processor->singleAffixes(addSpecialTokens);
        if (!member) return std::nullopt;
        member->before.insert(member->before.end(), affixes.before.begin(), affixes.before.end());
        affixes.before = std::move(member->before);
        affixes.after.insert(affixes.after.end(), member->after.begin(), member->after.end());
    }
    return affixes;
}

} // namespace Tokenizers
