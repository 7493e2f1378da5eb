/*
 * Finds, splits at and replaces literal texts and expressions. Searcher hides which of the two a
 * pattern is; collectRanges and splitWith drive it with the same loop, a find from an offset and
 * then resumeAfter for the next offset, which is what carries the scan past empty matches. The
 * splits by SplitDelimiterBehavior go through splitWith when separators are removed or isolated,
 * and through splitMerged over collected ranges otherwise. The split over a Regex reference walks
 * the engine's own match order instead, and replacing does not use Searcher at all.
 */
#include "Tokenizers/StringPatterns.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

namespace Tokenizers {

namespace {

// A search that can be resumed at any byte offset: an expression or a literal text.
class Searcher {
public:
    // A null `regex` leaves matcher_ unset, so find reports nothing and a split gives back the
    // whole text as one piece.
    Searcher(std::string_view text, const Regex* regex) : text_(text) {
        if (regex) matcher_.emplace(*regex, text);
    }
    // The views are kept, not copied: the text and the literal must outlive the searcher.
    Searcher(std::string_view text, std::string_view literal)
        : text_(text), literal_(literal), isLiteral_(true) {}

    std::optional<TextRange> find(std::size_t from) {
        // resumeAfter gives size + 1 after an empty match at the very end. An offset equal to the
        // size is still let through, because an expression can match emptily there.
        if (from > text_.size()) return std::nullopt;
        if (isLiteral_) {
            // string_view::find would report an empty literal at every offset; here it counts as
            // never occurring.
            if (literal_.empty()) return std::nullopt;
            const std::size_t at = text_.find(literal_, from);
            if (at == std::string_view::npos) return std::nullopt;
            return TextRange{at, at + literal_.size()};
        }
        if (!matcher_) return std::nullopt;
        // Resuming right at the end of a non-empty match is what the engine's own next search
        // does; it saves repositioning the matcher.
        const bool found =
            (previousEnd_ == from && previousNonEmpty_) ? matcher_->findNext() : matcher_->find(from);
        if (!found) return std::nullopt;
        const TextRange range{matcher_->start(), matcher_->end()};
        // previousEnd_ starts as npos, so the first search goes to the matcher's find and not to
        // findNext.
        previousEnd_ = range.second;
        // After an empty match the two ways of moving on differ: the engine steps one scalar,
        // resumeAfter one grapheme. For "e" followed by a combining accent (1 + 2 bytes) the
        // engine would go on at byte 1, resumeAfter at byte 3, so find must be given the offset
        // explicitly.
        previousNonEmpty_ = range.second > range.first;
        return range;
    }

    // Where the next search starts after `match`.
    std::size_t resumeAfter(const TextRange& match) const {
        if (match.second > match.first) return match.second;
        if (match.first >= text_.size()) return text_.size() + 1; // ends the search
        return Text::graphemeEnd(text_, match.first);
    }

private:
    std::string_view text_;
    std::optional<Regex::Matcher> matcher_;
    std::string_view literal_;
    bool isLiteral_ = false;
    std::size_t previousEnd_ = std::string_view::npos;
    bool previousNonEmpty_ = false;
};

// The ranges come out ascending and without overlap, because each search begins at or after the
// end of the match before it. splitMerged relies on that order.
std::vector<TextRange> collectRanges(Searcher& searcher) {
    std::vector<TextRange> out;
    std::size_t from = 0;
    while (auto match = searcher.find(from)) {
        out.push_back(*match);
        from = searcher.resumeAfter(*match);
    }
    return out;
}

std::vector<std::string> splitWith(std::string_view text, Searcher& searcher, bool includeSeparators) {
    std::vector<std::string> out;
    std::size_t pieceStart = 0;
    std::size_t from = 0;
    while (auto match = searcher.find(from)) {
        // Adjacent matches, or one at the start of the text, leave nothing in between and so add
        // no empty piece.
        if (match->first > pieceStart) out.emplace_back(text.substr(pieceStart, match->first - pieceStart));
        if (includeSeparators && match->second > match->first) {
            out.emplace_back(text.substr(match->first, match->second - match->first));
        }
        // An empty match moves the piece start only up to itself, while the search goes on one
        // character later. With "x*" on "ab" the matches are empty at 0, 1 and 2: the second
        // closes "a", the third closes "b", and no character is lost.
        pieceStart = std::max(pieceStart, match->second);
        from = searcher.resumeAfter(*match);
    }
    if (pieceStart < text.size()) out.emplace_back(text.substr(pieceStart));
    return out;
}

// Cuts at one side of each match only, so the pieces joined together give the text again. For
// "a-b-c" cut at "-", mergedWithPrevious cuts at the match ends and gives "a-", "b-", "c"; the
// other branch cuts at the match starts and gives "a", "-b", "-c".
std::vector<std::string> splitMerged(std::string_view text, const std::vector<TextRange>& found,
                                     SplitDelimiterBehavior behavior) {
    std::vector<std::string> out;
    if (behavior == SplitDelimiterBehavior::mergedWithPrevious) {
        std::size_t start = 0;
        for (const auto& range : found) {
            if (range.second > start) out.emplace_back(text.substr(start, range.second - start));
            start = std::max(start, range.second);
        }
        if (start < text.size()) out.emplace_back(text.substr(start));
        return out;
    }
    std::size_t boundary = 0;
    for (const auto& range : found) {
        // Nothing precedes a match at the start, so the boundary stays at 0 and the match opens
        // the first piece.
        if (range.first == 0) continue;
        if (range.first > boundary) {
            out.emplace_back(text.substr(boundary, range.first - boundary));
            boundary = range.first;
        }
    }
    if (boundary < text.size()) out.emplace_back(text.substr(boundary));
    return out;
}

} // namespace

std::vector<TextRange> ranges(std::string_view text, std::string_view pattern, SearchOptions options) {
    if (options == SearchOptions::regularExpression) {
        // Compiled anew on each call; code that reuses an expression should hold a Regex and call
        // the pointer overload. The local shared pointer keeps it alive for the nested call.
        const auto regex = Regex::compile(pattern);
        return ranges(text, regex.get());
    }
    Searcher searcher(text, pattern);
    return collectRanges(searcher);
}

std::vector<TextRange> ranges(std::string_view text, const Regex* regex) {
    if (!regex) return {};
    Searcher searcher(text, regex);
    return collectRanges(searcher);
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               bool includeSeparators, bool omittingEmptySubsequences) {
    (void)omittingEmptySubsequences; // every caller omits empty pieces
    if (options == SearchOptions::regularExpression) {
        const auto regex = Regex::compile(pattern);
        return split(text, regex.get(), includeSeparators);
    }
    Searcher searcher(text, pattern);
    return splitWith(text, searcher, includeSeparators);
}

std::vector<std::string> split(std::string_view text, const Regex* regex, bool includeSeparators) {
    // Null needs no check of its own here: the searcher then finds nothing and a non-empty text
    // comes back whole.
    Searcher searcher(text, regex);
    return splitWith(text, searcher, includeSeparators);
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, SearchOptions options,
                               SplitDelimiterBehavior behavior) {
    switch (behavior) {
    case SplitDelimiterBehavior::removed:
        return split(text, pattern, options, false);
    case SplitDelimiterBehavior::isolated:
        return split(text, pattern, options, true);
    default:
        // Both merging behaviours land here. splitMerged tests only for mergedWithPrevious and
        // treats any other value as mergedWithNext, so a new enumerator needs its own case in both
        // switches.
        return splitMerged(text, ranges(text, pattern, options), behavior);
    }
}

std::vector<std::string> split(std::string_view text, const Regex* regex, SplitDelimiterBehavior behavior) {
    switch (behavior) {
    case SplitDelimiterBehavior::removed:
        return split(text, regex, false);
    case SplitDelimiterBehavior::isolated:
        return split(text, regex, true);
    default:
        return splitMerged(text, ranges(text, regex), behavior);
    }
}

std::vector<std::string> split(std::string_view text, const Regex& regex) {
    std::vector<std::string> out;
    Regex::Matcher matcher(regex, text);
    std::size_t previousEnd = 0;
    // `out` cannot tell whether there was a match: an empty match on an empty text adds no piece,
    // and the result is then empty instead of one empty piece.
    bool matched = false;
    while (matcher.findNext()) {
        matched = true;
        const std::size_t start = matcher.start();
        const std::size_t end = matcher.end();
        if (start > previousEnd) out.emplace_back(text.substr(previousEnd, start - previousEnd));
        // Only the first group found from the top down is kept, and the rest of the match is
        // dropped: "a(b)" on "xaby" gives "x", "b", "y".
        for (int group = matcher.groupCount(); group >= 0; --group) {
            const std::size_t groupStart = matcher.start(group);
            if (groupStart == Regex::npos) continue;
            const std::size_t groupEnd = matcher.end(group);
            // An empty group (an empty token text) is no section: keeping it would cut the text
            // at every position.
            if (groupEnd > groupStart) out.emplace_back(text.substr(groupStart, groupEnd - groupStart));
            break;
        }
        previousEnd = std::max(previousEnd, end);
    }
    if (!matched) return {std::string(text)};
    if (previousEnd < text.size()) out.emplace_back(text.substr(previousEnd));
    return out;
}

StringSplitPattern StringSplitPattern::regexp(std::string pattern) {
    StringSplitPattern p;
    p.kind = Kind::regexp;
    // Must come before the move below, which empties `pattern`. A failed compilation is not
    // reported here; it shows only as a null `regex`.
    p.regex = Regex::compile(pattern);
    p.pattern = std::move(pattern);
    return p;
}

StringSplitPattern StringSplitPattern::string(std::string pattern) {
    StringSplitPattern p;
    p.kind = Kind::string;
    p.pattern = std::move(pattern);
    return p;
}

StringReplacePattern StringReplacePattern::string(std::string pattern, std::string replacement) {
    StringReplacePattern p;
    p.kind_ = Kind::string;
    p.pattern_ = std::move(pattern);
    p.replacement_ = std::move(replacement);
    return p;
}

StringReplacePattern StringReplacePattern::regexp(const std::string& pattern, std::string replacement) {
    StringReplacePattern p;
    p.kind_ = Kind::regexp;
    p.regex_ = Regex::compile(pattern);
    // Failing here keeps regex_ non-null for every pattern of kind regexp, and replace
    // dereferences it without a check.
    if (!p.regex_) throw TokenizerError::invalidConfiguration("Cannot build regexp from " + pattern);
    p.pattern_ = pattern;
    p.replacement_ = std::move(replacement);
    return p;
}

std::string StringReplacePattern::replace(std::string_view text) const {
    // The literal way inserts the replacement verbatim, so "$1" stays "$1"; only the expression
    // way reads it as a template.
    if (kind_ == Kind::string) return replacingOccurrences(text, pattern_, replacement_);
    return regex_->replaceAll(text, replacement_);
}

std::string replacingOccurrences(std::string_view text, std::string_view target,
                                 std::string_view replacement) {
    // An empty target would be found at `start` again and again without advancing, and the loop
    // below would not end.
    if (target.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(target, start);
        if (at == std::string_view::npos) break;
        out.append(text, start, at - start);
        out.append(replacement);
        // Goes on behind the occurrence in the source text, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        start = at + target.size();
    }
    out.append(text, start);
    return out;
}

} // namespace Tokenizers
