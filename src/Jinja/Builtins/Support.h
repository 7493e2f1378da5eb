#pragma once

// Helpers shared by the built-ins (not part of the engine's interface).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Jinja/Builtins.h"
#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"
#include "Jinja/Value.h"

namespace Jinja::Builtin {

// The piped (or tested) value, or nullptr when the positional list is empty.
inline const Value* piped(const Array& args) {
    return args.empty() ? nullptr : &args.front();
}

// Binds the positional arguments after the piped value and the keywords.
BoundArguments bindAfterPiped(const Array& args, const KeywordArguments& kwargs,
                              const std::vector<std::string>& parameters,
                              const BoundArguments& defaults = {});

[[noreturn]] inline void fail(std::string message) {
    throw JinjaError::runtime(std::move(message));
}

// A string result, checked against the size limit.
inline Value text(std::string s) {
    Limits::checkStringSize(s.size());
    return Value(std::move(s));
}
inline Value array(Array items) {
    Limits::checkCollectionSize(items.size());
    return Value(std::move(items));
}

// UTF-8 decoding: the scalar at `offset` and the offset after it (U+FFFD for ill-formed bytes).
char32_t decode(std::string_view s, std::size_t& offset) noexcept;
std::vector<char32_t> scalars(std::string_view s);
void append(std::string& out, char32_t c);

bool isSpaceSeparator(char32_t c) noexcept; // general category Zs
bool isLineBreak(char32_t c) noexcept;      // U+000A..U+000D, U+0085, U+2028, U+2029

// Characters (grapheme clusters) of a text.
std::vector<std::string_view> characters(std::string_view s);
bool isWhitespaceCharacter(std::string_view character) noexcept;

// Text helpers shared by filters and string methods.
std::string titleCase(std::string_view s);
// Removes leading/trailing characters whose scalars are white space (or in `set` when given).
std::string_view trimScalars(std::string_view s, bool leading, bool trailing,
                             const std::u32string* set = nullptr);
// The HTML entities (& < > " ') or, for XML attribute values, & < > and " as &quot;.
std::string escapeMarkup(std::string_view s, bool xmlAttribute = false);
inline std::string escapeHtml(std::string_view s) {
    return escapeMarkup(s);
}

// Builds a name table from its rows; a repeated name is a programming error.
template <class Result, class Function, std::size_t N, class Make>
std::unordered_map<std::string, Result> buildTable(const std::pair<const char*, Function> (&rows)[N],
                                                   Make make) {
    std::unordered_map<std::string, Result> built;
    for (const auto& [name, function] : rows)
        if (!built.emplace(name, make(function)).second) std::abort();
    return built;
}
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Unbiased draw from [0, bound) with the configured random source (bound > 0).
std::uint64_t randomBelow(std::uint64_t bound);
std::uint64_t randomWord();

// Three-way string ordering used by sorting (canonical equivalence, code point order).
int compareStrings(std::string_view a, std::string_view b);

// JSON text of a value's coded form: sorted keys, "\/" for a solidus, raw UTF-8. Throws
// EncodingFailure for a function or a non-finite double.
struct EncodingFailure {};
std::string writeJson(const Value& value, bool pretty);

} // namespace Jinja::Builtin
