#include "Tokenizers/BertTokenizer.h"

#include "Tokenizers/Unicode.h"

#include <algorithm>

namespace Tokenizers {

bool isChineseIdeograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool isBertPunctuation(char32_t c) {
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
        return true;
    return Text::isPunctuationCategory(c);
}

namespace {

char32_t firstScalar(std::string_view character) {
    std::size_t i = 0;
    return character.empty() ? 0 : Text::nextScalar(character, i);
}

bool isSeparator(std::string_view character) {
    std::size_t i = 0;
    const char32_t c = Text::nextScalar(character, i);
    return i == character.size() && Text::isBlank(c);
}

} // namespace

const std::vector<std::string>& BasicTokenizer::neverSplit() {
    static const std::vector<std::string> list{"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};
    return list;
}

std::vector<std::string> BasicTokenizer::tokenize(const std::string& text) const {
    const std::string source = doLowerCase_ ? Text::foldingDiacritics(text) : text;
    std::vector<std::string> parts;
    {
        std::string current;
        for (const auto character : Text::graphemes(source)) {
            if (isSeparator(character)) {
                if (!current.empty()) parts.push_back(std::move(current));
                current.clear();
            } else {
                current.append(character);
            }
        }
        if (!current.empty()) parts.push_back(std::move(current));
    }

    std::vector<std::string> words;
    const auto& never = neverSplit();
    for (const auto& part : parts) {
        if (std::find(never.begin(), never.end(), part) != never.end()) {
            words.push_back(part);
            continue;
        }
        const std::string word = doLowerCase_ ? Text::lowercased(part) : part;
        std::string run;
        for (const auto character : Text::graphemes(word)) {
            if (isBertPunctuation(firstScalar(character))) {
                if (!run.empty()) words.push_back(std::move(run));
                run.clear();
                words.emplace_back(character);
            } else {
                run.append(character);
            }
        }
        if (!run.empty()) words.push_back(std::move(run));
    }
    return words;
}

const std::string& WordpieceTokenizer::unkToken() {
    static const std::string token = "[UNK]";
    return token;
}

std::vector<std::string> WordpieceTokenizer::tokenize(const std::string& word) const {
    const auto bounds = Text::graphemeBoundaries(word);
    const std::size_t length = bounds.size() - 1;
    if (length > maxInputCharsPerWord) return {unkToken()};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = length;
        bool found = false;
        while (end > start) {
            std::string candidate = word.substr(bounds[start], bounds[end] - bounds[start]);
            if (start > 0) candidate = "##" + candidate;
            if (vocab_->count(Text::canonicalKey(candidate))) {
                pieces.push_back(std::move(candidate));
                found = true;
                break;
            }
            --end;
        }
        if (!found) return {unkToken()};
        start = end;
    }
    return pieces;
}

BertTokenizer::BertTokenizer(const std::unordered_map<std::string, int>& vocab,
                             const std::optional<std::vector<std::string>>& merges, bool tokenizeChineseChars,
                             std::optional<std::string> bosToken, std::optional<std::string> eosToken,
                             bool fuseUnknownTokens, bool doLowerCase)
    : basicTokenizer_(doLowerCase), wordpieceTokenizer_(vocab_), tokenizeChineseChars_(tokenizeChineseChars),
      bosToken_(std::move(bosToken)), eosToken_(std::move(eosToken)), fuseUnknownTokens_(fuseUnknownTokens) {
    (void)merges; // WordPiece has no merges; the files may still carry a list
    vocab_.reserve(vocab.size());
    for (const auto& [token, id] : vocab) {
        vocab_[Text::canonicalKey(token)] = id;
        idsToTokens_[id] = token;
    }
    bosTokenId_ = bosToken_ ? find(*bosToken_) : std::nullopt;
    eosTokenId_ = eosToken_ ? find(*eosToken_) : std::nullopt;
    unknownTokenId_ = find(WordpieceTokenizer::unkToken());
}

std::optional<int> BertTokenizer::find(const std::string& token) const {
    const auto it = vocab_.find(Text::canonicalKey(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> BertTokenizer::tokenize(const std::string& text) const {
    std::string source;
    if (tokenizeChineseChars_) {
        source.reserve(text.size());
        for (const auto character : Text::graphemes(text)) {
            if (isChineseIdeograph(firstScalar(character))) {
                source.push_back(' ');
                source.append(character);
                source.push_back(' ');
            } else {
                source.append(character);
            }
        }
    } else {
        source = text;
    }
    std::vector<std::string> out;
    for (const auto& word : basicTokenizer_.tokenize(source)) {
        for (auto& piece : wordpieceTokenizer_.tokenize(word)) out.push_back(std::move(piece));
    }
    return out;
}

std::optional<int> BertTokenizer::convertTokenToId(const std::string& token) const {
    if (const auto id = find(token)) return id;
    return unknownTokenId_;
}

const std::string* BertTokenizer::tokenText(int id) const {
    const auto it = idsToTokens_.find(id);
    return it == idsToTokens_.end() ? nullptr : &it->second;
}

} // namespace Tokenizers
