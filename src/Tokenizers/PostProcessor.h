#pragma once

// Post-processors add a model's special tokens around the token texts of one text (or two).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hub/Config.h"

namespace Tokenizers {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                                 const std::optional<std::vector<std::string>>& tokensPair,
                                                 bool addSpecialTokens) const = 0;
    std::vector<std::string>
    operator()(const std::vector<std::string>& tokens,
               const std::optional<std::vector<std::string>>& tokensPair = std::nullopt,
               bool addSpecialTokens = true) const {
        return postProcess(tokens, tokensPair, addSpecialTokens);
    }

    // The tokens this processor puts before and after the tokens of a single text, when that is
    // all it does to them (they pass unchanged); null when it does more. Encoding then works on
    // ids alone.
    struct Affixes {
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    virtual std::optional<Affixes> singleAffixes(bool /*addSpecialTokens*/) const { return std::nullopt; }
};

struct PostProcessorFactory {
    // Nothing for a null configuration or one without a string "type"; throws TokenizerError
    // ("Unsupported PostProcessor type: X" and the messages of the classes below).
    static std::unique_ptr<PostProcessor> fromConfig(const Hub::Config& config);
};

class TemplateProcessing : public PostProcessor {
public:
    explicit TemplateProcessing(const Hub::Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;
    std::optional<Affixes> singleAffixes(bool addSpecialTokens) const override;

private:
    Hub::Config::Array single_;
    Hub::Config::Array pair_;
};

class ByteLevelPostProcessor : public PostProcessor {
public:
    explicit ByteLevelPostProcessor(const Hub::Config& = {}) {}
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>&,
                                         bool) const override {
        return tokens;
    }
    std::optional<Affixes> singleAffixes(bool) const override { return Affixes{}; }
};

using SpecialToken = std::pair<std::uint64_t, std::string>;

class RobertaProcessing : public PostProcessor {
public:
    explicit RobertaProcessing(const Hub::Config& config);
    // Special tokens are added only with addSpecialTokens, as every other post-processor does.
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;

private:
    std::string trimmed(const std::string& token) const;
    SpecialToken sep_;
    SpecialToken cls_;
    bool trimOffset_;
    bool addPrefixSpace_;
};

class BertProcessing : public PostProcessor {
public:
    explicit BertProcessing(const Hub::Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;
    std::optional<Affixes> singleAffixes(bool addSpecialTokens) const override;

private:
    SpecialToken sep_;
    SpecialToken cls_;
};

class SequenceProcessing : public PostProcessor {
public:
    explicit SequenceProcessing(const Hub::Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;
    std::optional<Affixes> singleAffixes(bool addSpecialTokens) const override;

private:
    std::vector<std::unique_ptr<PostProcessor>> processors_;
};

} // namespace Tokenizers
