#pragma once

// The tokenizer interfaces: `Tokenizer`, what the rest of the system calls (text to ids and back),
// and `TokenizingModel`, a vocabulary model (piece of text to token texts, token texts to ids).

#include <optional>
#include <string>
#include <vector>

namespace Tokenizers {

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

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int> unknownTokenId() const = 0;

    virtual bool hasChatTemplate() const { return false; }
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

    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    virtual std::vector<std::optional<int>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    // The model's own text of a token id, or null for an id it does not know; it lives as long as
    // the model, so decoding reads token texts without copying them.
    virtual const std::string* tokenText(int id) const = 0;
    std::optional<std::string> convertIdToToken(int id) const {
        if (const auto* text = tokenText(id)) return *text;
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
