#pragma once

// The tokenizer interfaces: `Tokenizer`, what the rest of the system calls (text to ids and back),
// and `TokenizingModel`, a vocabulary model (piece of text to token texts, token texts to ids).

#include <any>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tokenizers {

// A chat message, a tool description or a context value: untyped data the chat template reads
// (strings, numbers, booleans, lists of std::any, maps from string to std::any, template values).
using Message = std::map<std::string, std::any>;
using ToolSpec = std::map<std::string, std::any>;
using ChatContext = std::map<std::string, std::any>;

// The caller's choice of chat template: its source, or the name of one the tokenizer lists.
struct ChatTemplateArgument {
    enum class Kind { literal, name };
    Kind kind;
    std::string value;

    static ChatTemplateArgument literal(std::string source) { return {Kind::literal, std::move(source)}; }
    static ChatTemplateArgument name(std::string name) { return {Kind::name, std::move(name)}; }
};

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    // Throws TokenizerError (tokenNotInVocab) when a token has no id; no partial list is returned.
    virtual std::vector<int> encode(const std::string& text) const { return encode(text, true); }
    virtual std::vector<int> encode(const std::string& text, bool addSpecialTokens) const = 0;
    std::vector<int> operator()(const std::string& text, bool addSpecialTokens = true) const {
        return encode(text, addSpecialTokens);
    }

    // Special tokens kept.
    virtual std::string decode(const std::vector<int>& tokens) const { return decode(tokens, false); }
    virtual std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const = 0;

    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    virtual std::vector<std::optional<int>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    virtual std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int>& ids) const;
    // Whether the text is a token added beside the vocabulary proper (a control token, say), not
    // one of its regular tokens.
    virtual bool isAddedToken(const std::string& text) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int> unknownTokenId() const = 0;

    virtual bool hasChatTemplate() const { return false; }

    // Renders the conversation with a chat template and encodes the prompt (without added special
    // tokens: the template writes them). A tokenizer without chat templates throws
    // TokenizerError (missingChatTemplate).
    virtual std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                               const std::optional<ChatTemplateArgument>& chatTemplate,
                                               bool addGenerationPrompt, bool truncation,
                                               std::optional<int> maxLength,
                                               const std::optional<std::vector<ToolSpec>>& tools,
                                               const std::optional<ChatContext>& additionalContext) const;
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages) const {
        return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, std::nullopt,
                                 std::nullopt);
    }
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const std::vector<ToolSpec>& tools) const {
        return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, tools, std::nullopt);
    }
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const std::vector<ToolSpec>& tools,
                                       const ChatContext& additionalContext) const {
        return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, tools, additionalContext);
    }
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const ChatTemplateArgument& chatTemplate) const {
        return applyChatTemplate(messages, chatTemplate, true, false, std::nullopt, std::nullopt,
                                 std::nullopt);
    }
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const std::string& chatTemplate) const {
        return applyChatTemplate(messages, ChatTemplateArgument::literal(chatTemplate));
    }
    std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                       const std::optional<ChatTemplateArgument>& chatTemplate,
                                       bool addGenerationPrompt, bool truncation,
                                       std::optional<int> maxLength,
                                       const std::optional<std::vector<ToolSpec>>& tools) const {
        return applyChatTemplate(messages, chatTemplate, addGenerationPrompt, truncation, maxLength, tools,
                                 std::nullopt);
    }
};

class TokenizingModel {
public:
    virtual ~TokenizingModel() = default;

    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    std::vector<std::string> operator()(const std::string& text) const { return tokenize(text); }
    // The tokens of `text` appended to `out`: the same as tokenize, without a list of its own.
    virtual void appendTokens(const std::string& text, std::vector<std::string>& out) const {
        for (auto& token : tokenize(text)) out.push_back(std::move(token));
    }

    // The ids of the tokens of `text` appended to `ids`, each as convertTokenToId gives it; false,
    // with `ids` as it was, when a token has no id.
    virtual bool appendTokenIds(const std::string& text, std::vector<int>& ids) const;

    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    virtual std::vector<std::optional<int>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    // The model's own text of a token id, or null for an id it does not know; it lives as long as
    // the model, so decoding reads token texts without copying them.
    virtual std::optional<std::string_view> tokenText(int id) const = 0;
    // The texts of the known ids among `ids`, in order, appended to `out` as views that live as
    // long as the model; unknown ids are left out.
    virtual void appendTokenTexts(std::span<const int> ids, std::vector<std::string_view>& out) const {
        for (const int id : ids) {
            if (const auto text = tokenText(id)) out.emplace_back(*text);
        }
    }
    std::optional<std::string> convertIdToToken(int id) const {
        if (const auto text = tokenText(id)) return std::string(*text);
        return std::nullopt;
    }
    virtual std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int>& ids) const;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int> unknownTokenId() const = 0;
    virtual bool fuseUnknownTokens() const = 0;
};

// A vocabulary model built from tokenizer files; each such class is constructed through a
// `ModelFactory` of the model table.
class PreTrainedTokenizerModel : public TokenizingModel {};

} // namespace Tokenizers
