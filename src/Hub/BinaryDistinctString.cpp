/*
 * Holds text as UTF-16 code units and converts to and from UTF-8 at its edges. Prefix, suffix and
 * replacement work on raw code units without Unicode normalization, so an é stored as one unit
 * differs from e followed by a combining accent. Counting, indexing and slicing work on
 * user-visible characters instead, whose edges come from characterBoundaries. That function uses a
 * break iterator kept per thread, and walks the text anew on each call.
 */
#include "Hub/BinaryDistinctString.h"

#include "Platform/Foundation/Utf8.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <iterator>
#include <memory>

namespace Hub {

namespace {

// A character break iterator per thread: creating one costs far more than using it.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation leaves null, which stays for the life of the thread;
        // characterBoundaries then uses its own fallback.
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    // The thread's unique_ptr keeps ownership, so callers must not delete the iterator or pass it
    // to another thread.
    return iterator.get();
}

// Offsets (in code units) of every character boundary, 0 and the end included.
std::vector<std::size_t> characterBoundaries(std::u16string_view units) {
    // At least one entry is present even for empty text, so callers can take size() - 1 as the
    // character count. For e, U+0301, x the result is 0, 2, 3: two characters.
    std::vector<std::size_t> boundaries{0};
    if (units.empty()) return boundaries;
    // A read-only alias of `units`: a lone surrogate stays as it is and the offsets match one to one.
    icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
    icu::BreakIterator* iterator = characterIterator();
    if (iterator == nullptr) {
        // No break data: fall back to one character per code point.
        for (std::size_t i = 0; i < units.size();) {
            // The top six bits mark a surrogate: 0xD800 for the first half of a pair, 0xDC00 for
            // the second. Both must match, so a lone half counts as one character.
            const bool pair =
                i + 1 < units.size() && (units[i] & 0xFC00) == 0xD800 && (units[i + 1] & 0xFC00) == 0xDC00;
            i += pair ? 2 : 1;
            boundaries.push_back(i);
        }
        return boundaries;
    }
    iterator->setText(text);
    // The leading 0 is already in the list, so the walk starts with next(); the last position it
    // reports is the end of the text.
    for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE; p = iterator->next()) {
        boundaries.push_back(static_cast<std::size_t>(p));
    }
    // Leave no pointer into `text` behind.
    iterator->setText(icu::UnicodeString());
    return boundaries;
}

} // namespace

namespace {

// Writes the code units of `utf8` from `out` on and returns their end; never more units than bytes.
char16_t* decodeUtf8(std::string_view utf8, char16_t* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        // ASCII bytes are copied directly and skip the general decoder.
        if (s[i] < 0x80) {
            *out++ = s[i++];
            continue;
        }
        // The remaining length is passed along so that a sequence cut off at the end is not read
        // past the buffer.
        const Platform::Utf8::Step step = Platform::Utf8::decode(s + i, n - i);
        out = Platform::Utf8::appendUtf16(out, step.scalar);
        i += step.length;
    }
    return out;
}

} // namespace

std::u16string utf16FromUtf8(std::string_view utf8) {
    // Sized for the worst case, one unit per byte, then cut to what was written: a two-byte "é"
    // leaves one unit, a four-byte character two.
    std::u16string out(utf8.size(), u'\0');
    out.resize(static_cast<std::size_t>(decodeUtf8(utf8, out.data()) - out.data()));
    return out;
}

std::string utf8FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    const std::size_t n = utf16.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = utf16[i];
        if ((c & 0xFC00) == 0xD800 && i + 1 < n && (utf16[i + 1] & 0xFC00) == 0xDC00) {
            // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of i then skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        Platform::Utf8::append(out, c); // a lone surrogate becomes U+FFFD
    }
    return out;
}

BinaryDistinctCharacter::BinaryDistinctCharacter(std::string_view utf8) : bytes(utf16FromUtf8(utf8)) {}

std::string BinaryDistinctCharacter::description() const {
    std::string list;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) list += ", ";
        // Despite the label, the values are UTF-16 units: two hex digits are the minimum, and
        // U+0301 prints as 0x301.
        list += fmt::format("\"0x{:02X}\"", static_cast<unsigned>(bytes[i]));
    }
    return fmt::format("BinaryDistinctCharacter('{}', bytes: [{}])", utf8FromUtf16(bytes), list);
}

BinaryDistinctString::BinaryDistinctString(std::string_view utf8) {
    // Short texts are decoded on the stack first, so one that fits inside the value never takes a
    // heap block sized for its bytes.
    char16_t local[64];
    // Up to 64 bytes decode to at most 64 units, so the local array cannot overflow; the limit
    // must follow its size.
    if (utf8.size() <= std::size(local)) {
        value.assign(std::u16string_view(local, static_cast<std::size_t>(decodeUtf8(utf8, local) - local)));
        return;
    }
    value.resize(utf8.size());
    value.resize(static_cast<std::size_t>(decodeUtf8(utf8, value.data()) - value.data()));
}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
    // Units are joined in order with nothing between them, so the output of characters() gives
    // back the same text.
    for (const auto& character : characters) value += character.bytes;
}

std::string BinaryDistinctString::string() const {
    return utf8FromUtf16(value);
}

std::int64_t BinaryDistinctString::count() const {
    // The whole text is walked on each call, so the cost grows with its length; loops should keep
    // the result.
    return static_cast<std::int64_t>(characterBoundaries(value).size()) - 1;
}

bool BinaryDistinctString::hasPrefix(const BinaryDistinctString& prefix) const {
    // Units are compared, not characters, so "e" is a prefix of e followed by U+0301. An empty
    // prefix matches any text.
    return prefix.value.size() <= value.size() && value.compare(0, prefix.value.size(), prefix.value) == 0;
}

bool BinaryDistinctString::hasSuffix(const BinaryDistinctString& suffix) const {
    // The size test must come first, or the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return suffix.value.size() <= value.size() &&
           value.compare(value.size() - suffix.value.size(), suffix.value.size(), suffix.value) == 0;
}

BinaryDistinctString BinaryDistinctString::lowercased() const {
    icu::UnicodeString text(value.data(), static_cast<int32_t>(value.size()));
    // The root locale keeps the result independent of the machine's language: "I" becomes "i"
    // under Turkish settings too. Lowercasing can change the number of units, so old positions may
    // not fit the result.
    text.toLower(icu::Locale::getRoot());
    return BinaryDistinctString(std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())));
}

BinaryDistinctString
BinaryDistinctString::replacingOccurrences(const BinaryDistinctString& target,
                                           const BinaryDistinctString& replacement) const {
    // An empty target would be found at `from` again and again without moving on, and the loop
    // would never end.
    if (target.value.empty()) return *this;
    std::u16string out;
    std::size_t from = 0;
    for (std::size_t at = value.find(target.value); at != std::u16string::npos;
         at = value.find(target.value, from)) {
        out.append(value.view().substr(from, at - from));
        out += replacement.value;
        // The search resumes after the match, so inserted text is not searched again: in "aaa",
        // replacing "aa" by "b" gives "ba".
        from = at + target.value.size();
    }
    out.append(value.view().substr(from));
    return BinaryDistinctString(out);
}

std::int64_t BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy) const {
    std::int64_t result = 0;
    // The end position is valid: with three characters, index(1, 2) gives 3 and index(1, 3)
    // throws. An overflowing sum throws as well.
    if (__builtin_add_overflow(i, offsetBy, &result) || result < 0 || result > count()) {
        throw IndexOutOfBoundsError();
    }
    return result;
}

std::optional<std::int64_t> BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy,
                                                        std::int64_t limitedBy) {
    std::int64_t result = 0;
    // Compares with limitedBy alone and consults no text: index(2, 2, 3) gives nothing, because 4
    // passes the limit.
    if (__builtin_add_overflow(i, offsetBy, &result) || result > limitedBy) return std::nullopt;
    return result;
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower, std::int64_t upper) const {
    // Positions count characters, so the walk goes by character boundaries: slicing never splits
    // e + U+0301 or a surrogate pair.
    const auto boundaries = characterBoundaries(value);
    const auto characterCount = static_cast<std::int64_t>(boundaries.size()) - 1;
    // The bounds are checked before they are used as subscripts. Equal bounds are allowed and give
    // an empty slice.
    if (lower < 0 || upper > characterCount || lower > upper) throw IndexOutOfBoundsError();
    const std::size_t start = boundaries[static_cast<std::size_t>(lower)];
    const std::size_t end = boundaries[static_cast<std::size_t>(upper)];
    if (end - start == value.size()) return *this;
    return BinaryDistinctString(value.substr(start, end - start));
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower) const {
    // A start equal to the count gives an empty string, a larger one throws in the call. The text
    // is walked twice, once to count and once to slice.
    return slice(lower, count());
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
    const auto boundaries = characterBoundaries(value);
    // Neighbouring boundaries enclose one character, so there is one entry fewer than boundaries,
    // and empty text gives an empty list.
    std::vector<BinaryDistinctCharacter> out(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        out[i].bytes.assign(value.view().substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
    }
    return out;
}

} // namespace Hub
