#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ZuvudiDedi {

// `value` rounded to `places` decimal places in single precision, halves away from zero; a
// negative count rounds to tens, hundreds and so on.
float rounded(float value, int places);

// Expands a leading "~" or "~user"; an absolute result is returned as it is (no normalisation),
// a relative one is joined to the current directory.
std::string resolveAbsolutePath(const std::string& path);

// Consecutive slices of `size` elements; only the last one can be shorter. A size below 1 or an
// empty array gives no batches.
template <class T> std::vector<std::vector<T>> batched(const std::vector<T>& elements, std::ptrdiff_t size) {
    std::vector<std::vector<T>> batches;
    if (size < 1) return batches;
    const auto count = static_cast<std::ptrdiff_t>(elements.size());
    batches.reserve(static_cast<std::size_t>((count + size - 1) / size));
    for (std::ptrdiff_t start = 0; start < count; start += size) {
        const std::ptrdiff_t end = start + size < count ? start + size : count;
        batches.emplace_back(elements.begin() + start, elements.begin() + end);
    }
    return batches;
}

// The first occurrence of every value, in input order.
template <class T, class Hash = std::hash<T>> std::vector<T> orderedSet(const std::vector<T>& elements) {
    std::unordered_set<T, Hash> seen;
    std::vector<T> result;
    for (const T& element : elements) {
        if (seen.insert(element).second) result.push_back(element);
    }
    return result;
}

// A leading part of `text` that ends at a natural boundary (sentence end, else clause mark, else
// the last space) and encodes to at least `minTokenCount` tokens; nothing when none qualifies.
// `countTokens` is called at most three times.
std::optional<std::string>
lastNaturalBoundary(const std::string& text, std::ptrdiff_t minTokenCount,
                    const std::function<std::size_t(const std::string&)>& countTokens);

// The same with an encoder that returns the token ids.
template <class Encode>
requires requires(Encode e, const std::string& s) {
    e(s).size();
}
std::optional<std::string> lastNaturalBoundary(const std::string& text, std::ptrdiff_t minTokenCount,
                                               Encode&& encode) {
    return lastNaturalBoundary(text, minTokenCount,
                               std::function<std::size_t(const std::string&)>(
                                   [&](const std::string& s) { return encode(s).size(); }));
}

// Removes up to `upto` trailing copies of `character` (one user-perceived character).
std::string trimmingFromEnd(const std::string& text, std::string_view character, std::ptrdiff_t upto);

// The names, in their order, that the shell pattern matches (fnmatch without flags, so "*" also
// matches "/" and a leading ".").
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

// Byte offsets of the user-perceived character (extended grapheme cluster) boundaries of UTF-8
// text, from 0 to its size.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// `text` without leading and trailing Unicode white space (line breaks included).
std::string trimmingWhitespaceAndNewlines(std::string_view text);

} // namespace ZuvudiDedi
