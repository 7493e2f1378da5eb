#pragma once

// Finding, splitting at and replacing literal texts and regular expressions, as the tokenizer
// stages use them. Offsets are byte offsets into UTF-8 text; "one character" is one extended
// grapheme cluster.
//
// A literal search compares code points exactly: tokenizer files and their texts are written in
// one normal form, and an exact search never matches inside a character's code points in a way
// that would change what a stage cuts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tokenizers/Regex.h"

namespace Tokenizers {

enum class SearchOptions { none, regularExpression };

using TextRange = std::pair<std::size_t, std::size_t>; // [first, second)

// All occurrences in text order; the next search starts at the end of a match, or one character
// after the beginning of an empty one. A pattern that is not a valid expression matches nothing.
std::vector<TextRange> ranges(std::string_view text, std::string_view pattern, SearchOptions options);
std::vector<TextRange> ranges(std::string_view text, const Regex* regex);

// The non-empty stretches between occurrences, and with `includeSeparators` the (non-empty)
// occurrences too, in text order. Nothing of the text is lost: after an empty match the search
// moves on one character while the next stretch still begins at the match.
std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               bool includeSeparators, bool omittingEmptySubsequences = true);
std::vector<std::string> split(std::string_view text, const Regex* regex, bool includeSeparators);

enum class SplitDelimiterBehavior { removed, isolated, mergedWithPrevious, mergedWithNext };

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               SplitDelimiterBehavior behavior);
std::vector<std::string> split(std::string_view text, const Regex* regex, SplitDelimiterBehavior behavior);

// Splits at every match of a compiled expression; each match contributes the text of its
// highest-numbered group that took part (group 0 at the least) when that text is not empty.
// Without any match the text is the only piece, even when it is empty.
std::vector<std::string> split(std::string_view text, const Regex& regex);

// What a Split pre-tokenizer cuts at: a regular expression (compiled once) or a literal text.
struct StringSplitPattern {
    enum class Kind { regexp, string };
    Kind kind = Kind::string;
    std::string pattern;
    std::shared_ptr<const Regex> regex; // for regexp; null when the expression does not compile

    static StringSplitPattern regexp(std::string pattern);
    static StringSplitPattern string(std::string pattern);
};

// What a Replace stage rewrites, and by what.
class StringReplacePattern {
public:
    enum class Kind { regexp, string };

    static StringReplacePattern string(std::string pattern, std::string replacement);
    // Throws the configuration error "Cannot build regexp from " + pattern when it does not compile.
    static StringReplacePattern regexp(const std::string& pattern, std::string replacement);

    Kind kind() const { return kind_; }
    const std::string& replacement() const { return replacement_; }

    // A literal pattern replaces every occurrence from left to right without overlaps; an
    // expression replaces every match, the replacement read as a template ("$1", "\$").
    std::string replace(std::string_view text) const;

private:
    Kind kind_ = Kind::string;
    std::string pattern_;
    std::shared_ptr<const Regex> regex_;
    std::string replacement_;
};

// Replaces every occurrence of a literal text (an empty `target` changes nothing).
std::string replacingOccurrences(std::string_view text, std::string_view target,
                                 std::string_view replacement);

} // namespace Tokenizers
