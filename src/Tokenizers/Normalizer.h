#pragma once

// Normalizers rewrite each text section before it is pre-tokenized: Unicode normalization,
// lower-casing, accent removal, clean-up of control characters, a prefix, replacements.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Hub/Config.h"
#include "Tokenizers/StringPatterns.h"

namespace Tokenizers {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(const std::string& text) const = 0;
    std::string operator()(const std::string& text) const { return normalize(text); }
};

struct NormalizerFactory {
    // Nothing for a null configuration or one without a string "type"; throws TokenizerError
    // ("Unsupported Normalizer type: X", "No normalizers in Sequence", "Cannot build regexp from X").
    static std::unique_ptr<Normalizer> fromConfig(const Hub::Config& config);
};

class NormalizerSequence : public Normalizer {
public:
    explicit NormalizerSequence(const Hub::Config& config);
    std::string normalize(const std::string& text) const override;

private:
    std::vector<std::unique_ptr<Normalizer>> normalizers_;
};

class PrependNormalizer : public Normalizer {
public:
    explicit PrependNormalizer(const Hub::Config& config);
    std::string normalize(const std::string& text) const override { return prepend_ + text; }

private:
    std::string prepend_;
};

class ReplaceNormalizer : public Normalizer {
public:
    explicit ReplaceNormalizer(const Hub::Config& config);
    std::string normalize(const std::string& text) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer : public Normalizer {
public:
    explicit LowercaseNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

class NFDNormalizer : public Normalizer {
public:
    explicit NFDNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

class NFCNormalizer : public Normalizer {
public:
    explicit NFCNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

class NFKDNormalizer : public Normalizer {
public:
    explicit NFKDNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

class NFKCNormalizer : public Normalizer {
public:
    explicit NFKCNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

class BertNormalizer : public Normalizer {
public:
    explicit BertNormalizer(const Hub::Config& config);
    std::string normalize(const std::string& text) const override;

    // Tab, line feed and carriage return (a CR LF pair is one character) become one blank each;
    // U+0000, U+FFFD and control, format, surrogate, private-use and unassigned characters are
    // dropped.
    static std::string cleanText(const std::string& text);
    // CJK ideographs get a blank on each side.
    static std::string handleChineseChars(const std::string& text);
    // Decomposed, combining diacritical marks U+0300-U+036F removed, not recomposed.
    static std::string stripAccents(const std::string& text);

private:
    bool shouldCleanText_;
    bool shouldHandleChineseChars_;
    bool shouldStripAccents_;
    bool shouldLowercase_;
};

class PrecompiledNormalizer : public Normalizer {
public:
    explicit PrecompiledNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override;
};

// Removes accents: the same step as the Bert normalizer's accent removal.
class StripAccentsNormalizer : public Normalizer {
public:
    explicit StripAccentsNormalizer(const Hub::Config& = {}) {}
    std::string normalize(const std::string& text) const override {
        return BertNormalizer::stripAccents(text);
    }
};

class StripNormalizer : public Normalizer {
public:
    explicit StripNormalizer(const Hub::Config& config);
    std::string normalize(const std::string& text) const override;

private:
    bool leftStrip_;
    bool rightStrip_;
};

} // namespace Tokenizers
