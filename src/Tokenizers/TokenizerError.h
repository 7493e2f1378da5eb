#pragma once

#include <string>

#include "Platform/Foundation/Error.h"

namespace Tokenizers {

enum class TokenizerErrorKind {
    unsupportedTokenizer,
    chatTemplate,
    tooLong,
    mismatchedConfig,
    missingConfig,
    missingTokenizerClassInConfig,
    missingVocab,
    malformedVocab,
    missingChatTemplate,
    // A stage or model object of a tokenizer file that cannot be built; the message is the whole
    // description ("Unsupported Decoder type: X", "BPETokenizer requires merges", ...).
    invalidConfiguration,
    // encode met a token that has no id: "Token not in vocab: " + token.
    tokenNotInVocab,
};

// The tokenizer module's error: the case, its payload text and the English description.
class TokenizerError : public Platform::CaseError<TokenizerErrorKind> {
public:
    static TokenizerError unsupportedTokenizer(const std::string& name);
    static TokenizerError chatTemplate(const std::string& text);
    static TokenizerError tooLong(const std::string& text);
    static TokenizerError mismatchedConfig(const std::string& text);
    static TokenizerError missingConfig();
    static TokenizerError missingTokenizerClassInConfig();
    static TokenizerError missingVocab();
    static TokenizerError malformedVocab();
    // "The vocabulary file is malformed or corrupted: " + what is wrong with it.
    static TokenizerError malformedVocab(const std::string& detail);
    static TokenizerError missingChatTemplate();
    static TokenizerError invalidConfiguration(const std::string& message);
    static TokenizerError tokenNotInVocab(const std::string& token);

    // The case's payload (a class name, a message); empty for cases without one.
    const std::string& payload() const { return payload_; }

private:
    TokenizerError(TokenizerErrorKind kind, std::string description, std::string payload)
        : CaseError(kind, std::move(description)), payload_(std::move(payload)) {}
    std::string payload_;
};

} // namespace Tokenizers
