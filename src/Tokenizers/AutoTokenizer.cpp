/*
 * Turns tokenizer configuration and data into a ready tokenizer. The repository form loads both
 * and hands them to the configuration/data form, which looks the class name up in a table and
 * falls back to the plain tokenizer; the folder forms build the plain tokenizer directly. The
 * Llama class rewrites the data before its base class reads it, then adjusts the text around the
 * base class's tokenize. The rewrite and that adjustment both depend on the legacy flag and have
 * to agree on it.
 */
#include "Tokenizers/AutoTokenizer.h"

#include "Hub/LanguageModelConfigurationFromHub.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/StringPatterns.h"
#include "Tokenizers/TokenizerError.h"

namespace Tokenizers {

namespace {

// Serves both as the replacement written into the pre-tokenizer configuration and as the prefix
// added in tokenize; the two uses must stay the same character.
const std::string metaspace = "\u2581";

// A plain function per class, so that its address fits the TokenizerClass pointer held in the
// table.
template <class T>
std::unique_ptr<PreTrainedTokenizer> construct(const Hub::Config& tokenizerConfig,
                                               const Hub::Config& tokenizerData, bool strict) {
    return std::make_unique<T>(tokenizerConfig, tokenizerData, strict);
}

// Returns a changed copy and leaves the caller's data as it was. In legacy mode only the
// post-processor can differ.
Hub::Config llamaData(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData, bool legacy) {
    Hub::Config::Dictionary data;
    // Data that is not a dictionary is treated as an empty one, so the additions below still
    // apply.
    const auto original = tokenizerData.dictionary().value_or(Hub::Config::Dictionary{});
    for (const auto& [key, value] : original) {
        if (!legacy && key == Hub::BinaryDistinctString("normalizer")) continue;
        data.insertOrAssign(key, value);
    }
    if (!legacy) {
        // Comes after the copy loop so that it replaces a pre-tokenizer the data already brought
        // along.
        data.insertOrAssign("pre_tokenizer", Hub::Config(Hub::Config::Dictionary{
                                                 {"type", "Metaspace"},
                                                 {"replacement", metaspace},
                                                 {"add_prefix_space", true},
                                                 {"prepend_scheme", "first"},
                                             }));
    }
    if (auto updated = maybeUpdatePostProcessor(tokenizerConfig, tokenizerData["postProcessor"])) {
        data.insertOrAssign("post_processor", std::move(*updated));
    }
    return Hub::Config(std::move(data));
}

} // namespace

const std::unordered_map<std::string, TokenizerClass>& PreTrainedTokenizerClasses::tokenizerClasses() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::unordered_map<std::string, TokenizerClass> table{
        {"LlamaTokenizer", &construct<LlamaPreTrainedTokenizer>},
    };
    return table;
}

std::unique_ptr<Tokenizer> AutoTokenizer::from(const Hub::Config& tokenizerConfig,
                                               const Hub::Config& tokenizerData, bool strict) {
    if (const auto className = tokenizerConfig["tokenizerClass"].string()) {
        const auto& classes = PreTrainedTokenizerClasses::tokenizerClasses();
        // "LlamaTokenizerFast" is looked up as "LlamaTokenizer". A name that is not in the table
        // is no error; it reaches the fallback below.
        if (const auto it = classes.find(replacingOccurrences(*className, "Fast", "")); it != classes.end()) {
            return it->second(tokenizerConfig, tokenizerData, strict);
        }
    }
    return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

std::unique_ptr<Tokenizer> AutoTokenizer::from(const std::string& pretrained, const Hub::HubApi& hubApi,
                                               bool strict) {
    const Hub::LanguageModelConfigurationFromHub configuration(pretrained, "main", hubApi);
    const auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig) throw TokenizerError::missingConfig();
    return from(*tokenizerConfig, configuration.tokenizerData(), strict);
}

std::unique_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder,
                                               const Hub::HubApi& hubApi, bool strict) {
    const Hub::LanguageModelConfigurationFromHub configuration(modelFolder, hubApi);
    const auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig) throw TokenizerError::missingConfig();
    return std::make_unique<PreTrainedTokenizer>(*tokenizerConfig, configuration.tokenizerData(), strict);
}

std::unique_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder, bool strict) {
    return from(modelFolder, Hub::HubApi::shared(), strict);
}

LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Hub::Config& tokenizerConfig,
                                                   const Hub::Config& tokenizerData, bool strict)
    : LlamaPreTrainedTokenizer(tokenizerConfig, tokenizerData, strict,
                               readBool(tokenizerConfig, "legacy", true)) {}

// The flag arrives as a parameter because llamaData needs it while the base class is being
// constructed, before isLegacy_ has a value.
LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Hub::Config& tokenizerConfig,
                                                   const Hub::Config& tokenizerData, bool strict, bool legacy)
    : PreTrainedTokenizer(tokenizerConfig, llamaData(tokenizerConfig, tokenizerData, legacy), strict),
      isLegacy_(legacy) {}

std::vector<std::string> LlamaPreTrainedTokenizer::tokenize(const std::string& text) const {
    if (isLegacy_ || text.empty()) return PreTrainedTokenizer::tokenize(text);
    // Marks already in the text become spaces first, then one is put in front: "a▁b" is passed on
    // as "▁a b".
    auto tokens = PreTrainedTokenizer::tokenize(metaspace + replacingOccurrences(text, metaspace, " "));
    // If the text opens with a special token, the added prefix is left standing alone before it:
    // "▁", "<s>", ... loses its first token. A lone "▁" with nothing after it is kept.
    if (tokens.size() >= 2 && tokens[0] == metaspace && specialTokens().count(tokens[1]))
        tokens.erase(tokens.begin());
    return tokens;
}

std::optional<Hub::Config> maybeUpdatePostProcessor(const Hub::Config& tokenizerConfig,
                                                    const Hub::Config& processorConfig) {
    const auto existing = PostProcessorFactory::fromConfig(processorConfig);
    // The cast also yields null when no processor was built, so a missing processor gets a
    // template as well.
    if (dynamic_cast<const TemplateProcessing*>(existing.get())) return std::nullopt;

    const bool addBos = readBool(tokenizerConfig, "addBosToken", false);
    const auto bos = readTokenText(tokenizerConfig["bosToken"]);
    if (addBos && !bos) throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
    const bool addEos = readBool(tokenizerConfig, "addEosToken", false);
    const auto eos = readTokenText(tokenizerConfig["eosToken"]);
    if (addEos && !eos) throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

    auto special = [](const std::string& id, int typeId) {
        return Hub::Config(Hub::Config::Dictionary{
            {"SpecialToken", Hub::Config(Hub::Config::Dictionary{{"id", id}, {"type_id", typeId}})}});
    };
    auto sequence = [](const char* id, int typeId) {
        return Hub::Config(Hub::Config::Dictionary{
            {"Sequence", Hub::Config(Hub::Config::Dictionary{{"id", id}, {"type_id", typeId}})}});
    };
    std::vector<Hub::Config> single;
    if (addBos) single.push_back(special(*bos, 0));
    single.push_back(sequence("A", 0));
    if (addEos) single.push_back(special(*eos, 0));
    // Copied before `single` is moved from below. With both tokens on, single is <s> A </s> and
    // pair is <s> A </s> <s> B </s>, where the second half carries type id 1.
    std::vector<Hub::Config> pair = single;
    if (addBos) pair.push_back(special(*bos, 1));
    pair.push_back(sequence("B", 1));
    if (addEos) pair.push_back(special(*eos, 1));
    return Hub::Config(Hub::Config::Dictionary{
        {"type", "TemplateProcessing"},
        {"single", Hub::Config(std::move(single))},
        {"pair", Hub::Config(std::move(pair))},
    });
}

} // namespace Tokenizers
