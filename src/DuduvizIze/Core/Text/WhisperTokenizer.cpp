/*
 * Adapts a general tokenizer to 64-bit token ids and splits token sequences into words.
 * Construction resolves the control and language ids once, and the word split later relies on them
 * to tell text from control tokens. The split first guesses the language from the decoded text,
 * then groups tokens into whole characters, and for languages written with blanks merges those
 * groups into words. Text operations go through one check that throws when no tokenizer was given.
 */
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"

#include <limits>
#include <map>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "ZuvudiDedi/FoundationUtilities.h"

namespace dz {

namespace {

// The result can be shorter than the input. Narrowing an id without the range check could turn it
// into the id of some other token.
std::vector<int> toTokenizerIds(const std::vector<std::int64_t>& tokens) {
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (std::int64_t token : tokens) {
        // An id outside the tokenizer's range names no token; it has no text.
        if (token < 0 || token > std::numeric_limits<int>::max()) continue;
        ids.push_back(static_cast<int>(token));
    }
    return ids;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// The user-perceived characters of a text.
std::vector<std::string_view> characters(std::string_view text) {
    // Each pair of neighbouring boundaries encloses one character, so fewer than two boundaries
    // give none. The views point into the caller's text, which must outlive them.
    const std::vector<std::size_t> bounds = ZuvudiDedi::graphemeBoundaries(text);
    std::vector<std::string_view> result;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        result.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return result;
}

// Unicode white space except the line breaks, so a line break next to a punctuation mark is not
// trimmed away.
bool isBlank(UChar32 c) {
    return u_isUWhiteSpace(c) && c != '\n' && c != '\r' && c != 0x0B && c != 0x0C && c != 0x85 &&
           c != 0x2028 && c != 0x2029;
}

// One scalar after trimming blanks, and that scalar is punctuation.
bool isPunctuation(std::string_view text) {
    std::vector<UChar32> scalars;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the scalar it reads and sets c negative for ill-formed bytes; the
        // test at the end refuses such a value.
        U8_NEXT(text.data(), i, length, c);
        scalars.push_back(c);
    }
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isBlank(scalars[begin])) ++begin;
    while (end > begin && isBlank(scalars[end - 1])) --end;
    // " ," is trimmed to one scalar and passes, while "..." has three and does not.
    return end - begin == 1 && scalars[begin] >= 0 && u_ispunct(scalars[begin]);
}

const Tokenizers::Tokenizer& require(const std::shared_ptr<const Tokenizers::Tokenizer>& tokenizer) {
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    return *tokenizer;
}

} // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const Tokenizers::Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
    // Reads the member, not the constructor parameter of nearly the same name, which has been
    // moved from by now.
    const auto lookup = [this](const char* text, std::int64_t fallback) -> std::int64_t {
        if (!tokenizer_) return fallback;
        const auto id = tokenizer_->convertTokenToId(text);
        return id ? *id : fallback;
    };
    // Must be filled before the language loop below, which compares ids with specialTokenBegin.
    specialTokens_ = SpecialTokens{
        .endToken = lookup("<|endoftext|>", 50257),
        .englishToken = lookup("<|en|>", 50259),
        .noSpeechToken = lookup("<|nospeech|>", 50362),
        .noTimestampsToken = lookup("<|notimestamps|>", 50363),
        .specialTokenBegin = lookup("<|endoftext|>", 50257),
        .startOfPreviousToken = lookup("<|startofprev|>", 50361),
        .startOfTranscriptToken = lookup("<|startoftranscript|>", 50258),
        .timeTokenBegin = lookup("<|0.00|>", 50364),
        .transcribeToken = lookup("<|transcribe|>", 50359),
        .translateToken = lookup("<|translate|>", 50358),
        .whitespaceToken = lookup(" ", 220),
    };
    if (tokenizer_) {
        for (const auto& [name, code] : Constants::languages()) {
            const auto id = tokenizer_->convertTokenToId("<|" + code + "|>");
            // An id at or below specialTokenBegin is not taken for a language token. The set holds
            // an id once even if several language names share its code.
            if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
        }
    }
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(const std::string& text) const {
    const std::vector<int> ids = require(tokenizer_).encode(text);
    return {ids.begin(), ids.end()};
}

std::string WhisperTokenizerWrapper::decode(const std::vector<std::int64_t>& tokens) const {
    return require(tokenizer_).decode(toTokenizerIds(tokens));
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(const std::string& token) const {
    const auto id = require(tokenizer_).convertTokenToId(token);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const {
    // The range is checked before the tokenizer is, so an id out of range gives nothing rather
    // than an exception even when there is no tokenizer.
    if (id < 0 || id > std::numeric_limits<int>::max()) return std::nullopt;
    return require(tokenizer_).convertIdToToken(static_cast<int>(id));
}

bool WhisperTokenizerWrapper::isAddedToken(const std::string& text) const {
    return require(tokenizer_).isAddedToken(text);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const {
    std::vector<std::int64_t> textTokens;
    for (std::int64_t id : tokenIds) {
        // Only text tokens decide the language: the Latin letters inside control texts such as
        // "<|0.00|>" or "<|en|>" would distort the count. The split itself still gets the full
        // sequence.
        if (id < specialTokens_.specialTokenBegin) textTokens.push_back(id);
    }
    const auto language = dominantLanguage(decode(textTokens));
    static const std::set<std::string> withoutBlanks = {"zh", "ja", "th", "lo", "my", "yue"};
    if (language && withoutBlanks.count(*language)) return splitTokensOnUnicode(tokenIds);
    return splitTokensOnSpaces(tokenIds);
}

// Grows a group of tokens until its decoded text holds only whole characters, then emits it as one
// word. If a character's bytes are spread over two tokens, the first alone decodes to U+FFFD while
// the full text has the real character at that place, so the group waits for the second token.
WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const {
    WordTokens result;
    if (tokens.empty()) return result;
    const std::string fullText = decode(tokens);
    const std::vector<std::string_view> fullCharacters = characters(fullText);

    std::vector<std::int64_t> current;
    std::size_t offset = 0; // characters of the words emitted so far
    for (std::int64_t token : tokens) {
        current.push_back(token);
        // The whole group is decoded anew each time, because the bytes of a partial character make
        // sense only together with those that follow.
        const std::string decoded = decode(current);
        const std::vector<std::string_view> decodedCharacters = characters(decoded);
        std::optional<std::size_t> replacementAt;
        for (std::size_t i = 0; i < decodedCharacters.size(); ++i) {
            if (decodedCharacters[i] == replacementCharacter) {
                replacementAt = i;
                break;
            }
        }
        // A place beyond the full text holds no replacement character: the group keeps growing.
        const bool complete =
            !replacementAt || (offset + *replacementAt < fullCharacters.size() &&
                               fullCharacters[offset + *replacementAt] == replacementCharacter);
        // A U+FFFD that the full text also has at the same place belongs to the text itself, so it
        // does not hold the group back. The place is counted in characters, which is why offset
        // grows by characters and not by bytes.
        if (complete) {
            offset += decodedCharacters.size();
            result.words.push_back(decoded);
            result.wordTokens.push_back(std::move(current));
            current.clear();
        }
    }
    return result;
}

// Merges character groups into words: " wor" followed by "ld" becomes " world", and a following
// "," starts a word of its own. Control tokens, a leading blank and lone punctuation each start a
// new word.
WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const {
    const WordTokens subwords = splitTokensOnUnicode(tokens);
    WordTokens result;
    for (std::size_t i = 0; i < subwords.words.size(); ++i) {
        const std::string& subword = subwords.words[i];
        const std::vector<std::int64_t>& ids = subwords.wordTokens[i];
        const bool special = !ids.empty() && ids.front() >= specialTokens_.specialTokenBegin;
        const bool withSpace = !subword.empty() && subword.front() == ' ';
        // The last condition lets the first group open a word whatever it holds, since there is
        // nothing yet to append it to.
        if (special || withSpace || isPunctuation(subword) || result.words.empty()) {
            result.words.push_back(subword);
            result.wordTokens.push_back(ids);
        } else {
            result.words.back() += subword;
            result.wordTokens.back().insert(result.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return result;
}

// Counts letters by script and names a language only when its script holds more than half of all
// letters.
std::optional<std::string> dominantLanguage(const std::string& text) {
    std::map<std::string, int> counts;
    int letters = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // Digits, marks, punctuation and ill-formed bytes are left out of the total, so they do
        // not dilute the share of a script.
        if (c < 0 || !u_isalpha(c)) continue;
        ++letters;
        // Reset for each letter, since ICU functions do nothing when handed a status that already
        // reports a failure.
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status)) continue;
        switch (script) {
        case USCRIPT_HAN:
            ++counts["zh"];
            break;
        // Kana is counted apart from Han and the two are added up after the loop: 3 kana and 5 Han
        // among 10 letters give 8, above 5, hence "ja".
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
            ++counts["ja"];
            break;
        case USCRIPT_THAI:
            ++counts["th"];
            break;
        case USCRIPT_LAO:
            ++counts["lo"];
            break;
        case USCRIPT_MYANMAR:
            ++counts["my"];
            break;
        // Letters of other scripts still count in the total, so they can keep a listed script from
        // a majority.
        default:
            break;
        }
    }
    if (letters == 0) return std::nullopt;
    // Kana among Han characters marks Japanese.
    if (counts["ja"] > 0 && counts["ja"] + counts["zh"] > letters / 2) return std::string("ja");
    // A strict majority: 5 of 10 letters is not enough. At most one code can pass, so the order of
    // the map does not matter.
    for (const auto& [code, count] : counts) {
        if (count * 2 > letters) return code;
    }
    return std::nullopt;
}

} // namespace dz
