/*
 * Cuts text into WordPiece tokens and looks up their ids. BertTokenizer::tokenize first sets
 * ideographs apart with blanks, BasicTokenizer then yields words, and WordpieceTokenizer replaces
 * each word by vocabulary pieces or by one unknown token. The piece search and the id lookups read
 * the same WordpieceVocabulary, which BertTokenizer owns and finishes in its constructor before
 * the first lookup.
 */
#include "Tokenizers/BertTokenizer.h"

#include "Tokenizers/Unicode.h"

#include <algorithm>

namespace Tokenizers {

bool isChineseIdeograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool isBertPunctuation(char32_t c) {
    // The ASCII ranges are tested by number because characters such as '$', '+' and '^' are
    // symbols in Unicode, not punctuation, and the category test alone would leave them inside
    // words.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
        return true;
    return Text::isPunctuationCategory(c);
}

namespace {

// The vocabulary is built from Unicode scalars (a Hangul syllable after NFD is three jamo pieces,
// a Devanagari letter and its vowel sign are two), so the word split and the piece search work on
// scalars, not on grapheme clusters.
struct Scalar {
    char32_t value;
    // A view into the string given to scalarsOf, so that string must outlive the scalars.
    std::string_view text;
};

std::vector<Scalar> scalarsOf(std::string_view text) {
    std::vector<Scalar> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = Text::nextScalar(text, i);
        out.push_back({c, text.substr(start, i - start)});
    }
    return out;
}

} // namespace

const std::vector<std::string>& BasicTokenizer::neverSplit() {
    static const std::vector<std::string> list{"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};
    return list;
}

// Works in two passes: the first cuts at blanks and drops them, the second cuts each part at
// punctuation and keeps it. Empty runs are never pushed, so repeated blanks yield no empty words.
std::vector<std::string> BasicTokenizer::tokenize(const std::string& text) const {
    // Folded text stays decomposed: the vocabulary spells a Hangul syllable as its jamo.
    const std::string source =
        doLowerCase_ ? Text::normalize(Text::foldingDiacritics(text), Text::NormalizationForm::nfd) : text;
    std::vector<std::string> parts;
    {
        std::string current;
        for (const auto& scalar : scalarsOf(source)) {
            if (Text::isBlank(scalar.value)) {
                if (!current.empty()) parts.push_back(std::move(current));
                // A moved-from string has no guaranteed content, so it is cleared before the next
                // part is collected.
                current.clear();
            } else {
                current.append(scalar.text);
            }
        }
        if (!current.empty()) parts.push_back(std::move(current));
    }

    std::vector<std::string> words;
    const auto& never = neverSplit();
    for (const auto& part : parts) {
        // Compared before lower-casing and the punctuation split, which would break "[SEP]" at its
        // brackets. The whole part must match: "[SEP]." is cut into "[", the letters, "]" and ".".
        if (std::find(never.begin(), never.end(), part) != never.end()) {
            words.push_back(part);
            continue;
        }
        const std::string word = doLowerCase_ ? Text::lowercased(part) : part;
        std::string run;
        for (const auto& scalar : scalarsOf(word)) {
            // Each punctuation scalar ends the current run and becomes a word of its own: "don't"
            // gives "don", "'" and "t".
            if (isBertPunctuation(scalar.value)) {
                if (!run.empty()) words.push_back(std::move(run));
                run.clear();
                words.emplace_back(scalar.text);
            } else {
                run.append(scalar.text);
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

// Greedy longest match from the left. With "un" and "##able" in the vocabulary and no longer
// match, "unable" is tried whole, then shortened to "un", and the rest is found as "##able". An
// empty word gives no pieces.
std::vector<std::string> WordpieceTokenizer::tokenize(const std::string& word) const {
    // Byte offsets of the scalar starts plus the end of the word, so that cuts never fall inside a
    // character: "aé" with a two-byte é gives 0, 1, 3 and a length of 2.
    std::vector<std::size_t> bounds;
    for (const auto& scalar : scalarsOf(word))
        bounds.push_back(static_cast<std::size_t>(scalar.text.data() - word.data()));
    bounds.push_back(word.size());
    const std::size_t length = bounds.size() - 1;
    // The limit counts scalars, not bytes; exactly 100 are still searched.
    if (length > maxInputCharsPerWord) return {unkToken()};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = length;
        bool found = false;
        while (end > start) {
            std::string candidate = word.substr(bounds[start], bounds[end] - bounds[start]);
            // The prefix is part of the lookup text, so a piece inside a word matches only
            // continuation entries.
            if (start > 0) candidate = "##" + candidate;
            if (vocab_->find(candidate)) {
                pieces.push_back(std::move(candidate));
                found = true;
                break;
            }
            --end;
        }
        // Not even a single scalar matched here, so the pieces already found are dropped and the
        // whole word becomes one unknown token.
        if (!found) return {unkToken()};
        start = end;
    }
    return pieces;
}

// Indexes by canonical key just those texts that differ from their key; the others are found in
// texts_ directly.
void WordpieceVocabulary::finish() {
    texts_.finish();
    texts_.forEach([&](std::string_view text, int id) {
        if (Text::isOwnCanonicalKey(text)) return;
        const std::string key = Text::canonicalKey(text);
        if (key != text) canonical_.assign(key, id);
    });
}

std::optional<int> WordpieceVocabulary::find(std::string_view text) const {
    // Declared outside the branch because key may view it until the last lookup.
    std::string normalized;
    const bool own = Text::isOwnCanonicalKey(text);
    if (!own) normalized = Text::canonicalKey(text);
    const std::string_view key = own ? text : std::string_view(normalized);
    // A text written as its key first, then one that only stands for it.
    if (const auto id = texts_.find(key)) return id;
    const std::size_t entry = canonical_.find(key);
    if (entry == TextIndex::npos) return std::nullopt;
    return canonical_.value(entry);
}

namespace {

// The result is not finished yet: the constructor that receives it does that.
WordpieceVocabulary vocabularyOf(const std::unordered_map<std::string, int>& vocab) {
    WordpieceVocabulary out;
    std::size_t textBytes = 0;
    for (const auto& [token, id] : vocab) textBytes += token.size();
    out.reserve(vocab.size(), textBytes);
    for (const auto& [token, id] : vocab) out.assign(token, id);
    return out;
}

} // namespace

BertTokenizer::BertTokenizer(const std::unordered_map<std::string, int>& vocab,
                             const std::optional<std::vector<std::string>>& merges, bool tokenizeChineseChars,
                             std::optional<std::string> bosToken, std::optional<std::string> eosToken,
                             bool fuseUnknownTokens, bool doLowerCase)
    : BertTokenizer(vocabularyOf(vocab), tokenizeChineseChars, std::move(bosToken), std::move(eosToken),
                    fuseUnknownTokens, doLowerCase) {
    (void)merges; // WordPiece has no merges; the files may still carry a list
}

// The piece splitter gets the address of the member vocab_, not of the parameter, so vocab_ has to
// stay declared before it and be finished in place.
BertTokenizer::BertTokenizer(WordpieceVocabulary vocab, bool tokenizeChineseChars, std::optional<std::string> bosToken,
                             std::optional<std::string> eosToken, bool fuseUnknownTokens, bool doLowerCase)
    : vocab_(std::move(vocab)), basicTokenizer_(doLowerCase), wordpieceTokenizer_(vocab_),
      tokenizeChineseChars_(tokenizeChineseChars), bosToken_(std::move(bosToken)), eosToken_(std::move(eosToken)),
      fuseUnknownTokens_(fuseUnknownTokens) {
    // Must precede the lookups below, which also need the canonical index. A special token that is
    // not given, or that the vocabulary lacks, leaves its id absent.
    vocab_.finish();
    bosTokenId_ = bosToken_ ? find(*bosToken_) : std::nullopt;
    eosTokenId_ = eosToken_ ? find(*eosToken_) : std::nullopt;
    unknownTokenId_ = find(WordpieceTokenizer::unkToken());
}

std::optional<int> BertTokenizer::find(const std::string& token) const {
    return vocab_.find(token);
}

std::vector<std::string> BertTokenizer::tokenize(const std::string& text) const {
    std::string source;
    if (tokenizeChineseChars_) {
        source.reserve(text.size());
        for (const auto& scalar : scalarsOf(text)) {
            if (isChineseIdeograph(scalar.value)) {
                // The blanks make BasicTokenizer treat the ideograph as a separate word and
                // disappear there: "ab中c" becomes "ab 中 c", and the double blank between two
                // neighbouring ideographs does no harm.
                source.push_back(' ');
                source.append(scalar.text);
                source.push_back(' ');
            } else {
                source.append(scalar.text);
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
    // Still absent when the vocabulary has no unknown token.
    return unknownTokenId_;
}

std::optional<std::string_view> BertTokenizer::tokenText(int id) const {
    return vocab_.text(id);
}

} // namespace Tokenizers
