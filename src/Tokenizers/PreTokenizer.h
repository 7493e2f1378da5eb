#pragma once

// Pre-tokenizers cut a (normalized) text section into pieces before the vocabulary model sees
// them; no token ever spans two pieces. The byte-level pre-tokenizer also rewrites every piece in
// the byte-level alphabet.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Hub/Config.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/StringPatterns.h"

namespace Tokenizers {

enum class PreTokenizerOption { firstSection };
using PreTokenizerOptions = std::set<PreTokenizerOption>;

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual std::vector<std::string> preTokenize(const std::string& text,
                                                 const PreTokenizerOptions& options) const = 0;
    // Each text pre-tokenized with the same options, the results concatenated.
    std::vector<std::string> preTokenize(const std::vector<std::string>& texts,
                                         const PreTokenizerOptions& options) const;

    std::vector<std::string> operator()(const std::string& text,
                                        const PreTokenizerOptions& options = {}) const {
        return preTokenize(text, options);
    }
    std::vector<std::string> operator()(const std::vector<std::string>& texts,
                                        const PreTokenizerOptions& options = {}) const {
        return preTokenize(texts, options);
    }
};

struct PreTokenizerFactory {
    // Nothing for a null configuration or one without a string "type"; throws TokenizerError
    // ("Unsupported PreTokenizer type: X", "No pretokenizers in Sequence").
    static std::unique_ptr<PreTokenizer> fromConfig(const Hub::Config& config);
};

class PreTokenizerSequence : public PreTokenizer {
public:
    explicit PreTokenizerSequence(const Hub::Config& config);
    std::vector<std::string> preTokenize(const std::string& text,
                                         const PreTokenizerOptions& options) const override;
    using PreTokenizer::preTokenize;

private:
    std::vector<std::unique_ptr<PreTokenizer>> preTokenizers_;
};

// The pieces are the texts of all matches of a fixed expression; text between matches is dropped.
class MatchPiecesPreTokenizer : public PreTokenizer {
public:
    std::vector<std::string> preTokenize(const std::string& text,
                                         const PreTokenizerOptions& options) const override;
    using PreTokenizer::preTokenize;
    const std::string& re() const { return regex_->pattern(); }

protected:
    explicit MatchPiecesPreTokenizer(const std::string& pattern);

private:
    std::shared_ptr<const Regex> regex_;
};

class ByteLevelPreTokenizer : public PreTokenizer {
public:
    static const std::string& pattern();

    explicit ByteLevelPreTokenizer(const Hub::Config& config);
    std::vector<std::string> preTokenize(const std::string& text,
                                         const PreTokenizerOptions& options) const override;
    using PreTokenizer::preTokenize;

private:
    bool addPrefixSpace_;
    bool trimOffsets_;
    bool useRegex_;
    std::shared_ptr<const Regex> regex_;
};

class PunctuationPreTokenizer : public MatchPiecesPreTokenizer {
public:
    static const std::string& pattern();
    explicit PunctuationPreTokenizer(const Hub::Config& = {}) : MatchPiecesPreTokenizer(pattern()) {}
};

class DigitsPreTokenizer : public MatchPiecesPreTokenizer {
public:
    explicit DigitsPreTokenizer(const Hub::Config& config);
};

class SplitPreTokenizer : public PreTokenizer {
public:
    explicit SplitPreTokenizer(const Hub::Config& config);
    std::vector<std::string> preTokenize(const std::string& text,
                                         const PreTokenizerOptions& options) const override;
    using PreTokenizer::preTokenize;

private:
    std::optional<StringSplitPattern> pattern_;
    bool invert_;
    bool byteLevelPattern_; // the byte-level expression, cut without the engine
};

// "Whitespace" and "WhitespaceSplit": runs of characters that are not whitespace.
class WhitespacePreTokenizer : public MatchPiecesPreTokenizer {
public:
    explicit WhitespacePreTokenizer(const Hub::Config& = {}) : MatchPiecesPreTokenizer("\\S+") {}
};

class MetaspacePreTokenizer : public PreTokenizer {
public:
    enum class PrependScheme { first, never, always };

    explicit MetaspacePreTokenizer(const Hub::Config& config);
    std::vector<std::string> preTokenize(const std::string& text,
                                         const PreTokenizerOptions& options) const override;
    using PreTokenizer::preTokenize;

    PrependScheme prependScheme() const { return prependScheme_; }

private:
    bool addPrefixSpace_;
    std::string replacement_;
    std::string stringReplacement_;
    PrependScheme prependScheme_;
};

class BertPreTokenizer : public MatchPiecesPreTokenizer {
public:
    static const std::string& pattern();
    explicit BertPreTokenizer(const Hub::Config& = {}) : MatchPiecesPreTokenizer(pattern()) {}
};

} // namespace Tokenizers
