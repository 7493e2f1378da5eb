#pragma once

// The pieces of the byte-level split expression
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// found by a hand-written scan over Unicode general categories instead of the regular-expression
// engine: the same pieces, an order of magnitude faster. Used only for exactly this expression.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace Tokenizers {

struct ByteLevelSplitter {
    // Appends the byte ranges [first, second) of every match, in text order. The expression's
    // alternatives together match every character, so the ranges tile the text. Returns false,
    // with `out` as it was, when the text is not well-formed UTF-8.
    static bool ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);

    // Whether `pattern` is that expression, written exactly so.
    static bool handles(std::string_view pattern);
};

} // namespace Tokenizers
