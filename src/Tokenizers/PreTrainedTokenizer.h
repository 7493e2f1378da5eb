#pragma once

// The configurable tokenizer assembled from a repository's two tokenizer files: added-token
// splitting, normalizer, pre-tokenizer, vocabulary model, post-processor and decoder.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Hub/Config.h"
#include "Jinja/Template.h"
#include "Tokenizers/AddedTokenSplitter.h"
#include "Tokenizers/Decoder.h"
#include "Tokenizers/Normalizer.h"
#include "Tokenizers/PostProcessor.h"
#include "Tokenizers/PreTokenizer.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/TokenizerModel.h"

namespace Tokenizers {

class PreTrainedTokenizer : public Tokenizer {
public:
    // Throws TokenizerError: missingTokenizerClassInConfig, unsupportedTokenizer (strict mode),
    // and the errors of the stages and of the model. Without strict mode an unknown class prints
    // one warning line and uses byte-pair encoding.
    PreTrainedTokenizer(const Hub::Config& tokenizerConfig, const Hub::Config& tokenizerData,
                        bool strict = false);

    std::optional<std::string> bosToken() const override { return model_->bosToken(); }
    std::optional<int> bosTokenId() const override { return model_->bosTokenId(); }
    std::optional<std::string> eosToken() const override { return model_->eosToken(); }
    std::optional<int> eosTokenId() const override { return model_->eosTokenId(); }
    std::optional<std::string> unknownToken() const override { return model_->unknownToken(); }
    std::optional<int> unknownTokenId() const override { return model_->unknownTokenId(); }
    bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

    virtual std::vector<std::string> preTokenize(const std::string& text,
                                                 const PreTokenizerOptions& options) const;
    virtual std::string normalize(const std::string& text) const;
    virtual std::vector<std::string> postProcess(std::vector<std::string> tokens,
                                                 bool addSpecialTokens) const;
    // The decoder on a list of token texts. decode runs the same decoder on the token texts in
    // place (Decoder::appendDecoded), which gives the joined pieces of this list.
    virtual std::vector<std::string> decodeTokens(const std::vector<std::string>& tokens) const;
    // The ten clean-up rules (" ." to ".", " n't" to "n't", ...) when the configuration asks for it.
    virtual std::string cleanUp(std::string text) const;
    // Keeps the first unknown token of every run of unknown tokens.
    virtual std::vector<std::string> fuseUnknown(const std::vector<std::string>& tokens) const;

    std::vector<std::string> tokenize(const std::string& text) const override;
    using Tokenizer::encode;
    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
    using Tokenizer::decode;
    std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override {
        return model_->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(int id) const override {
        return model_->convertIdToToken(id);
    }

    const TokenizingModel& model() const { return *model_; }
    const Hub::Config& tokenizerConfig() const { return tokenizerConfig_; }
    const std::unordered_map<std::string, int>& specialTokens() const { return specialTokens_; }
    // Canonically equivalent texts count as equal.
    bool isAddedToken(const std::string& text) const override;
    bool isSpecialToken(const std::string& text) const;

    // Chat templates: the tokenizer configuration's own (a string, or a list of named ones), or the
    // caller's; compiled once per source and kept in a bounded cache.
    bool hasChatTemplate() const override;
    using Tokenizer::applyChatTemplate;
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const std::optional<ChatTemplateArgument>& chatTemplate,
                                       bool addGenerationPrompt, bool truncation,
                                       std::optional<int> maxLength,
                                       const std::optional<std::vector<ToolSpec>>& tools,
                                       const std::optional<ChatContext>& additionalContext) const override;
    // The prompt text, before encoding.
    std::string renderChatTemplate(const std::vector<Message>& messages,
                                   const std::optional<ChatTemplateArgument>& chatTemplate,
                                   bool addGenerationPrompt,
                                   const std::optional<std::vector<ToolSpec>>& tools,
                                   const std::optional<ChatContext>& additionalContext) const;
    // Distinct sources kept compiled; the oldest goes first when the cache is full.
    static constexpr std::size_t compiledChatTemplateCacheCapacity = 32;
    std::size_t compiledChatTemplateCount() const {
        std::lock_guard lock(cacheLock_);
        return compiledChatTemplateCache_.size();
    }

private:
    // encode without token texts, for this class itself: null when a token has no id (the long
    // way then names it).
    std::optional<std::vector<int>> encodeToIds(const std::string& text, bool addSpecialTokens) const;

    std::unique_ptr<PreTrainedTokenizerModel> model_;
    // What post-processing puts around one text's tokens, without and with special tokens; null
    // when it does more than that.
    std::optional<PostProcessor::Affixes> postProcessAffixes_[2];
    std::unordered_set<std::string> addedTokens_;        // canonical keys
    std::unordered_map<std::string, int> specialTokens_; // as written in the file
    std::unordered_set<std::string> specialTokenKeys_;   // canonical keys of specialTokens_
    std::unordered_set<int> specialTokenIds_;            // the ids of specialTokens_
    std::shared_ptr<const AddedTokenSplitter> addedTokenSplitter_;
    std::unique_ptr<PreTokenizer> preTokenizer_;
    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PostProcessor> postProcessor_;
    std::unique_ptr<Decoder> decoder_;
    Hub::Config tokenizerConfig_;
    bool cleanUpTokenizationSpaces_ = true;

    // What the configuration says about chat templates, read once: the configuration never
    // changes, and re-reading its long template texts would cost more than many renders.
    struct ChatTemplateSettings {
        std::optional<std::string> single;                       // one template for every request
        std::optional<std::map<std::string, std::string>> named; // a list of named templates
        std::optional<std::string> duplicateName;                // a list naming one template twice
        std::vector<std::pair<std::string, Jinja::Value>> specialTokens;
    };
    const ChatTemplateSettings& chatTemplateSettings() const;
    std::shared_ptr<const Jinja::Template> compiledTemplate(const std::string& source) const;
    const std::string& chatTemplateSource(const std::optional<ChatTemplateArgument>& chatTemplate,
                                          const std::optional<std::vector<ToolSpec>>& tools) const;
    mutable std::once_flag chatTemplateSettingsOnce_;
    mutable std::unique_ptr<const ChatTemplateSettings> chatTemplateSettings_;
    mutable std::mutex cacheLock_;
    mutable std::unordered_map<std::string, std::shared_ptr<const Jinja::Template>>
        compiledChatTemplateCache_;
    mutable std::deque<std::string> compiledChatTemplateOrder_; // oldest first
};

} // namespace Tokenizers
