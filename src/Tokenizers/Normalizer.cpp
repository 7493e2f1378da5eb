/*
 * Builds normalizers from configuration and rewrites text with them. The factory maps the type to
 * a builder, and a sequence builds its members through the same factory and passes the text
 * through them in configured order. Some stages only call one Unicode function, while the Bert,
 * precompiled and strip stages walk the text themselves, by scalars or by graphemes. Each takes a
 * text and returns a new one, leaving its input untouched.
 */
#include "Tokenizers/Normalizer.h"

#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <functional>
#include <unordered_map>

namespace Tokenizers {

namespace {

using NormalizerBuilder = std::function<std::unique_ptr<Normalizer>(const Hub::Config&)>;

template <class T> NormalizerBuilder normalizerBuilder() {
    return [](const Hub::Config& config) { return std::make_unique<T>(config); };
}

// Built once, on the first call. Two names, "Bert" and "BertNormalizer", lead to the same class.
const std::unordered_map<std::string, NormalizerBuilder>& normalizerTypes() {
    static const std::unordered_map<std::string, NormalizerBuilder> table{
        {"Sequence", normalizerBuilder<NormalizerSequence>()},
        {"Prepend", normalizerBuilder<PrependNormalizer>()},
        {"Replace", normalizerBuilder<ReplaceNormalizer>()},
        {"Lowercase", normalizerBuilder<LowercaseNormalizer>()},
        {"NFD", normalizerBuilder<NFDNormalizer>()},
        {"NFC", normalizerBuilder<NFCNormalizer>()},
        {"NFKD", normalizerBuilder<NFKDNormalizer>()},
        {"NFKC", normalizerBuilder<NFKCNormalizer>()},
        {"Bert", normalizerBuilder<BertNormalizer>()},
        {"BertNormalizer", normalizerBuilder<BertNormalizer>()},
        {"Precompiled", normalizerBuilder<PrecompiledNormalizer>()},
        {"StripAccents", normalizerBuilder<StripAccentsNormalizer>()},
        {"Strip", normalizerBuilder<StripNormalizer>()},
    };
    return table;
}

// Stands for a whole grapheme in the tests below: marks that follow the first scalar do not count.
// An empty view gives 0 without a read.
char32_t firstScalar(std::string_view character) {
    std::size_t i = 0;
    return character.empty() ? 0 : Text::nextScalar(character, i);
}

} // namespace

std::unique_ptr<Normalizer> NormalizerFactory::fromConfig(const Hub::Config& config) {
    const auto type = config["type"].string();
    if (!type) return nullptr;
    const auto& table = normalizerTypes();
    const auto it = table.find(*type);
    if (it == table.end())
        throw TokenizerError::invalidConfiguration("Unsupported Normalizer type: " + *type);
    return it->second(config);
}

NormalizerSequence::NormalizerSequence(const Hub::Config& config) {
    const auto members = config["normalizers"].array();
    if (!members) throw TokenizerError::invalidConfiguration("No normalizers in Sequence");
    for (const auto& member : *members) {
        // A member may itself be a sequence, since the factory is called again; a member without a
        // type is left out.
        if (auto normalizer = NormalizerFactory::fromConfig(member))
            normalizers_.push_back(std::move(normalizer));
    }
}

std::string NormalizerSequence::normalize(const std::string& text) const {
    std::string result = text;
    for (const auto& normalizer : normalizers_) result = normalizer->normalize(result);
    return result;
}

PrependNormalizer::PrependNormalizer(const Hub::Config& config) : prepend_(config["prepend"].string("")) {}

ReplaceNormalizer::ReplaceNormalizer(const Hub::Config& config)
    : pattern_(replacePatternFromConfig(config)) {}

std::string ReplaceNormalizer::normalize(const std::string& text) const {
    // Without a usable pattern the stage passes the text through unchanged.
    return pattern_ ? pattern_->replace(text) : text;
}

std::string LowercaseNormalizer::normalize(const std::string& text) const {
    return Text::lowercased(text);
}
std::string NFDNormalizer::normalize(const std::string& text) const {
    return Text::normalize(text, Text::NormalizationForm::nfd);
}
std::string NFCNormalizer::normalize(const std::string& text) const {
    return Text::normalize(text, Text::NormalizationForm::nfc);
}
std::string NFKDNormalizer::normalize(const std::string& text) const {
    return Text::normalize(text, Text::NormalizationForm::nfkd);
}
std::string NFKCNormalizer::normalize(const std::string& text) const {
    return Text::normalize(text, Text::NormalizationForm::nfkc);
}

BertNormalizer::BertNormalizer(const Hub::Config& config)
    : shouldCleanText_(readBool(config, "cleanText", true)),
      shouldHandleChineseChars_(readBool(config, "handleChineseChars", true)), shouldStripAccents_(false),
      shouldLowercase_(readBool(config, "lowercase", true)) {
    // Read in the body, when shouldLowercase_ has its value: an unset stripAccents follows it.
    // With lowercase false and nothing said about accents, the accents stay.
    shouldStripAccents_ = readBool(config, "stripAccents", shouldLowercase_);
}

// The steps feed each other in this order, and each can be switched off alone. Accent stripping
// leaves the text decomposed, so lowercasing then works on base letters.
std::string BertNormalizer::normalize(const std::string& text) const {
    std::string result = text;
    if (shouldCleanText_) result = cleanText(result);
    if (shouldHandleChineseChars_) result = handleChineseChars(result);
    if (shouldStripAccents_) result = stripAccents(result);
    if (shouldLowercase_) result = Text::lowercased(result);
    return result;
}

std::string BertNormalizer::cleanText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const auto character : Text::graphemes(text)) {
        const char32_t c = firstScalar(character);
        // Must come before the category test: tab and line ends are control characters, which that
        // test would drop, joining the words on either side.
        if (c == U'\t' || c == U'\n' || c == U'\r') {
            out.push_back(' ');
        } else if (c == 0 || c == Text::replacementCharacter || Text::isOtherCategory(c)) {
            continue; // invisible or invalid: dropped
        } else {
            out.append(character);
        }
    }
    return out;
}

std::string BertNormalizer::handleChineseChars(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const auto character : Text::graphemes(text)) {
        // A blank goes on both sides, so each ideograph can later be split off as a word of its
        // own. Two in a row get two blanks between them, and these are not merged.
        if (isChineseIdeograph(firstScalar(character))) {
            out.push_back(' ');
            out.append(character);
            out.push_back(' ');
        } else {
            out.append(character);
        }
    }
    return out;
}

// Decomposition separates a letter from its accents, so that the accents can be left out: U+00E9
// becomes U+0065 U+0301, and only "e" is copied. The result is not composed again, so a Hangul
// syllable comes out as its separate letters.
std::string BertNormalizer::stripAccents(const std::string& text) {
    const std::string decomposed = Text::normalize(text, Text::NormalizationForm::nfd);
    std::string out;
    out.reserve(decomposed.size());
    std::size_t i = 0;
    while (i < decomposed.size()) {
        const std::size_t start = i;
        const char32_t c = Text::nextScalar(decomposed, i);
        // nextScalar has already moved `i` past the mark, so the loop goes on. Only the block of
        // combining diacritical marks is dropped; marks from other blocks stay.
        if (c >= 0x300 && c <= 0x36F) continue;
        out.append(decomposed, start, i - start);
    }
    return out;
}

// Works in two passes: the first drops control characters and turns line ends, zero-width
// characters and the like into blanks, the second applies NFKC to what is left.
std::string PrecompiledNormalizer::normalize(const std::string& text) const {
    std::string mapped;
    mapped.reserve(text.size());
    bool hasFullwidthTilde = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = Text::nextScalar(text, i);
        if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F ||
            c == 0x9F) {
            continue;
        }
        // Each of these gives its own blank and runs are not merged, so a carriage return with a
        // line feed becomes two blanks.
        if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
            c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
            mapped.push_back(' ');
            continue;
        }
        if (c == 0xFF5E) hasFullwidthTilde = true;
        Text::appendUtf8(mapped, c);
    }
    if (!hasFullwidthTilde) return Text::normalize(mapped, Text::NormalizationForm::nfkc);
    // The fullwidth tilde must survive the compatibility mapping (which would make it an ASCII
    // tilde): every stretch between tildes is normalized on its own and every tilde is kept.
    static const std::string tilde = Text::utf8(0xFF5E);
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Searching by bytes is enough, since the encoding of one UTF-8 character cannot begin
        // inside that of another.
        const std::size_t at = mapped.find(tilde, start);
        // For "Ａ～Ｂ" the stretches are "Ａ" and "Ｂ", and the result is "A～B". After the last tilde
        // the stretch runs to the end of the text and may be empty.
        out += Text::normalize(
            std::string_view(mapped).substr(start, (at == std::string::npos ? mapped.size() : at) - start),
            Text::NormalizationForm::nfkc);
        if (at == std::string::npos) break;
        out += tilde;
        start = at + tilde.size();
    }
    return out;
}

StripNormalizer::StripNormalizer(const Hub::Config& config)
    : leftStrip_(readBool(config, "stripLeft", true)), rightStrip_(readBool(config, "stripRight", true)) {}

std::string StripNormalizer::normalize(const std::string& text) const {
    const auto characters = Text::graphemes(text);
    std::size_t first = 0;
    std::size_t last = characters.size();
    auto isSpace = [](std::string_view character) { return Text::isWhiteSpace(firstScalar(character)); };
    if (leftStrip_) {
        while (first < last && isSpace(characters[first])) ++first;
    }
    if (rightStrip_) {
        while (last > first && isSpace(characters[last - 1])) --last;
    }
    // Covers empty and all-blank text, for which the element accesses below would be out of range.
    if (first == last) return {};
    // The graphemes are views into `text`, so their addresses give byte offsets. For " hi " the
    // kept range is graphemes 1 and 2: begin is 1, end is 2 + 1 = 3, and two bytes are copied.
    const std::size_t begin = static_cast<std::size_t>(characters[first].data() - text.data());
    const std::size_t end =
        static_cast<std::size_t>(characters[last - 1].data() - text.data()) + characters[last - 1].size();
    return text.substr(begin, end - begin);
}

} // namespace Tokenizers
