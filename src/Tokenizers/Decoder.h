#pragma once

// Decoders turn the token texts of decoded ids back into text pieces, undoing what the
// pre-tokenizer and the vocabulary model did: byte-level characters become bytes again, "##"
// continuation marks go, the metaspace character becomes a blank, "<0xHH>" tokens become bytes.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Hub/Config.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/StringPatterns.h"

namespace Tokenizers {

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual std::vector<std::string> decode(const std::vector<std::string>& tokens) const = 0;
    std::vector<std::string> operator()(const std::vector<std::string>& tokens) const {
        return decode(tokens);
    }
    // The pieces of decode(tokens) joined and appended to `out`. This form copies the tokens into
    // a list for decode; a decoder whose pieces can be written straight into one text overrides it.
    virtual void appendDecoded(std::span<const std::string_view> tokens, std::string& out) const;
};

using TokenSet = std::unordered_set<std::string>;

struct DecoderFactory {
    // Nothing for a null configuration or one without a string "type"; throws TokenizerError
    // ("Unsupported Decoder type: X" and the messages of the classes below). Only a byte-level
    // decoder at the top receives the added tokens.
    static std::unique_ptr<Decoder> fromConfig(const Hub::Config& config,
                                               const TokenSet* addedTokens = nullptr);
};

class DecoderSequence : public Decoder {
public:
    explicit DecoderSequence(const Hub::Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::vector<std::unique_ptr<Decoder>> decoders_;
};

class WordPieceDecoder : public Decoder {
public:
    explicit WordPieceDecoder(const Hub::Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::string cleanUp(const std::string& text) const;
    std::string prefix_;
    bool cleanup_;
    std::shared_ptr<const Regex> re_;
};

class ByteLevelDecoder : public Decoder {
public:
    explicit ByteLevelDecoder(const Hub::Config& config, const TokenSet* addedTokens = nullptr);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
    void appendDecoded(std::span<const std::string_view> tokens, std::string& out) const override;

private:
    bool isAddedToken(std::string_view token) const {
        return !token.empty() && addedTokenFirstBytes_[static_cast<unsigned char>(token[0])] &&
               addedTokens_.count(std::string(token));
    }
    TokenSet addedTokens_;
    std::array<bool, 256> addedTokenFirstBytes_{}; // a cheap test before the set lookup
};

class ReplaceDecoder : public Decoder {
public:
    explicit ReplaceDecoder(const Hub::Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

class ByteFallbackDecoder : public Decoder {
public:
    explicit ByteFallbackDecoder(const Hub::Config& = {}) {}
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
    // The byte of a token "<0xHH>" (exactly two hexadecimal digits, either case), or -1.
    static int byteTokenValue(const std::string& token);
};

class FuseDecoder : public Decoder {
public:
    explicit FuseDecoder(const Hub::Config& = {}) {}
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class StripDecoder : public Decoder {
public:
    explicit StripDecoder(const Hub::Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::string content_;
    long long start_;
    long long stop_;
};

class MetaspaceDecoder : public Decoder {
public:
    explicit MetaspaceDecoder(const Hub::Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    bool addPrefixSpace_;
    std::string replacement_;
};

} // namespace Tokenizers
