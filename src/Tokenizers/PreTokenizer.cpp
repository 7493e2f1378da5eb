/*
 * Cuts a text into pieces, each class by its own rule, and builds the objects from their
 * configuration. The factory picks a builder by the "type" string; a sequence calls it again for
 * its members and then feeds the pieces of one member to the next. ByteLevelPreTokenizer and
 * SplitPreTokenizer may scan with ByteLevelSplitter and turn to the regex engine when it declines
 * a text.
 */
#include "Tokenizers/PreTokenizer.h"

#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/ByteLevelSplitter.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"

#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace Tokenizers {

namespace {

using PreTokenizerBuilder = std::function<std::unique_ptr<PreTokenizer>(const Hub::Config&)>;

template <class T> PreTokenizerBuilder preTokenizerBuilder() {
    return [](const Hub::Config& config) { return std::make_unique<T>(config); };
}

// Whitespace and WhitespaceSplit share one class. Only builders are stored, so a sequence that
// comes back here through the factory finds the table complete.
const std::unordered_map<std::string, PreTokenizerBuilder>& preTokenizerTypes() {
    static const std::unordered_map<std::string, PreTokenizerBuilder> table{
        {"Sequence", preTokenizerBuilder<PreTokenizerSequence>()},
        {"ByteLevel", preTokenizerBuilder<ByteLevelPreTokenizer>()},
        {"Punctuation", preTokenizerBuilder<PunctuationPreTokenizer>()},
        {"Digits", preTokenizerBuilder<DigitsPreTokenizer>()},
        {"Split", preTokenizerBuilder<SplitPreTokenizer>()},
        {"Whitespace", preTokenizerBuilder<WhitespacePreTokenizer>()},
        {"WhitespaceSplit", preTokenizerBuilder<WhitespacePreTokenizer>()},
        {"Metaspace", preTokenizerBuilder<MetaspacePreTokenizer>()},
        {"BertPreTokenizer", preTokenizerBuilder<BertPreTokenizer>()},
    };
    return table;
}

// A failure here is a mistake in the program, not in a configuration, hence logic_error and not
// TokenizerError.
std::shared_ptr<const Regex> compileFixed(const std::string& pattern) {
    auto regex = Regex::compile(pattern);
    if (!regex) throw std::logic_error("built-in pattern does not compile: " + pattern);
    return regex;
}

// The ranges are used as byte offsets into the string. Empty ones are dropped, so a caller may
// read the first byte of each piece.
std::vector<std::string> matchPieces(const std::string& text, const Regex& regex) {
    std::vector<std::string> out;
    for (const auto& [begin, end] : ranges(text, &regex)) {
        if (end > begin) out.push_back(text.substr(begin, end - begin));
    }
    return out;
}

} // namespace

// Flattens the results in input order; which text a piece came from is lost. The same options go
// to each text, so firstSection, when set, applies to all of them alike.
std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   const PreTokenizerOptions& options) const {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        for (auto& piece : preTokenize(text, options)) out.push_back(std::move(piece));
    }
    return out;
}

std::unique_ptr<PreTokenizer> PreTokenizerFactory::fromConfig(const Hub::Config& config) {
    const auto type = config["type"].string();
    if (!type) return nullptr;
    const auto& table = preTokenizerTypes();
    const auto it = table.find(*type);
    if (it == table.end())
        throw TokenizerError::invalidConfiguration("Unsupported PreTokenizer type: " + *type);
    return it->second(config);
}

PreTokenizerSequence::PreTokenizerSequence(const Hub::Config& config) {
    const auto members = config["pretokenizers"].array();
    if (!members) throw TokenizerError::invalidConfiguration("No pretokenizers in Sequence");
    for (const auto& member : *members) {
        if (auto preTokenizer = PreTokenizerFactory::fromConfig(member)) {
            preTokenizers_.push_back(std::move(preTokenizer));
        }
    }
}

// Starts with the whole text as one piece and lets each member cut what the one before it left, so
// the configured order matters. With no members the text comes back as it is.
std::vector<std::string> PreTokenizerSequence::preTokenize(const std::string& text,
                                                           const PreTokenizerOptions& options) const {
    std::vector<std::string> pieces{text};
    for (const auto& member : preTokenizers_) pieces = member->preTokenize(pieces, options);
    return pieces;
}

MatchPiecesPreTokenizer::MatchPiecesPreTokenizer(const std::string& pattern)
    : regex_(compileFixed(pattern)) {}

std::vector<std::string> MatchPiecesPreTokenizer::preTokenize(const std::string& text,
                                                              const PreTokenizerOptions&) const {
    return matchPieces(text, *regex_);
}

// The lookahead in \s+(?!\S) leaves the last blank of a run to the next word: "a", three blanks
// and "b" give "a", two blanks, " b". The final \s+ takes what the lookahead refuses, such as a
// single line feed before a word.
const std::string& ByteLevelPreTokenizer::pattern() {
    static const std::string re =
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    return re;
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const Hub::Config& config)
    : addPrefixSpace_(readBool(config, "addPrefixSpace", false)),
      trimOffsets_(readBool(config, "trimOffsets", true)), useRegex_(readBool(config, "useRegex", true)) {
    static const std::shared_ptr<const Regex> shared = compileFixed(pattern());
    regex_ = shared;
}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(const std::string& text,
                                                            const PreTokenizerOptions&) const {
    std::vector<std::string> pieces;
    if (!useRegex_) {
        if (!text.empty()) pieces.push_back(text);
    } else {
        thread_local std::vector<TextRange> found;
        found.clear();
        if (ByteLevelSplitter::ranges(text, found)) {
            pieces.reserve(found.size());
            for (const auto& [begin, end] : found) pieces.emplace_back(text, begin, end - begin);
        } else {
            pieces = matchPieces(text, *regex_); // ill-formed UTF-8: the engine reads it its own way
        }
        if (found.capacity() > (1u << 16)) found = {}; // a huge text leaves no huge list behind
    }
    // The prefix blank goes before the first piece only: putting one before every piece would put
    // blanks into the decoded text that were never typed ("world !").
    if (addPrefixSpace_ && !pieces.empty() && pieces.front().front() != ' ') pieces.front().insert(0, 1, ' ');
    // Encoding comes last because it rewrites bytes: the blank test and the inserted blank above
    // need the raw text.
    for (auto& piece : pieces) piece = byteLevelEncode(piece);
    return pieces;
}

// The two alternatives cover every character, in runs: "Hi, you!?" gives "Hi", ",", " you", "!?".
// The ASCII ranges add symbols such as $ and + that \p{P} leaves out.
const std::string& PunctuationPreTokenizer::pattern() {
    static const std::string re =
        R"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+)";
    return re;
}

// Whitespace is in neither alternative, so it is not matched, and punctuation has no +, so marks
// come singly: "Hi, you!?" gives "Hi", ",", "you", "!", "?".
const std::string& BertPreTokenizer::pattern() {
    static const std::string re =
        R"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])";
    return re;
}

// "ab12" gives "ab", "1", "2" with individualDigits and "ab", "12" without.
DigitsPreTokenizer::DigitsPreTokenizer(const Hub::Config& config)
    : MatchPiecesPreTokenizer(readBool(config, "individualDigits", false) ? R"([^\d]+|\d)"
                                                                          : R"([^\d]+|\d+)") {}

// byteLevelPattern_ reads pattern_, so pattern_ must be declared before it in the class. The check
// is made once here and not for each text.
SplitPreTokenizer::SplitPreTokenizer(const Hub::Config& config)
    : pattern_(splitPatternFromConfig(config)), invert_(readBool(config, "invert", false)),
      byteLevelPattern_(pattern_ && pattern_->kind == StringSplitPattern::Kind::regexp &&
                        ByteLevelSplitter::handles(pattern_->pattern)) {}

std::vector<std::string> SplitPreTokenizer::preTokenize(const std::string& text,
                                                        const PreTokenizerOptions&) const {
    // Without a pattern even an empty text passes as one piece, whereas a regexp that has no
    // compiled form turns an empty text into no pieces.
    if (!pattern_) return {text};
    if (pattern_->kind == StringSplitPattern::Kind::regexp) {
        if (!pattern_->regex)
            return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
        if (byteLevelPattern_) {
            // The matches of the byte-level expression tile the text: they are the pieces.
            std::vector<TextRange> found;
            if (ByteLevelSplitter::ranges(text, found)) {
                std::vector<std::string> pieces;
                pieces.reserve(found.size());
                for (const auto& [begin, end] : found) pieces.emplace_back(text, begin, end - begin);
                return pieces;
            }
        }
        return split(text, pattern_->regex.get(), true);
    }
    return split(text, pattern_->pattern, SearchOptions::none, !invert_);
}

// prependScheme wins over addPrefixSpace, and an unrecognized scheme counts as always. With
// neither key the scheme is also always, since the default read for it is true, unlike that of the
// addPrefixSpace_ field.
MetaspacePreTokenizer::MetaspacePreTokenizer(const Hub::Config& config)
    : addPrefixSpace_(readBool(config, "addPrefixSpace", false)),
      replacement_(config["replacement"].string(" ")) {
    stringReplacement_ = config["strRep"].string(replacement_);
    if (const auto scheme = config["prependScheme"].string()) {
        if (*scheme == "first") {
            prependScheme_ = PrependScheme::first;
        } else if (*scheme == "never") {
            prependScheme_ = PrependScheme::never;
        } else {
            prependScheme_ = PrependScheme::always;
        }
    } else {
        prependScheme_ =
            readBool(config, "addPrefixSpace", true) ? PrependScheme::always : PrependScheme::never;
    }
}

// With "_" as replacement and the scheme always, "Hello world" becomes "_Hello_world" and is cut
// into "_Hello" and "_world", the mark staying with the word after it. An empty text becomes a
// lone "_".
std::vector<std::string> MetaspacePreTokenizer::preTokenize(const std::string& text,
                                                            const PreTokenizerOptions& options) const {
    std::string normalized = replacingOccurrences(text, " ", stringReplacement_);
    // rfind from position 0 tests only the start. An empty replacement would be found there in any
    // text and suppress the prefix, hence the first check.
    const bool startsWithReplacement = !replacement_.empty() && normalized.rfind(replacement_, 0) == 0;
    // A text that begins with a blank already has its mark by now, so " Hello" does not get two.
    // Under first, the mark also needs firstSection in the options.
    const bool prepend =
        !startsWithReplacement && prependScheme_ != PrependScheme::never &&
        !(prependScheme_ == PrependScheme::first && !options.count(PreTokenizerOption::firstSection));
    if (prepend) normalized.insert(0, stringReplacement_);
    // The replacement is searched as literal text: a replacement such as "." or "|" from a file
    // must not act as an expression.
    return split(normalized, replacement_, SearchOptions::none, SplitDelimiterBehavior::mergedWithNext);
}

} // namespace Tokenizers
