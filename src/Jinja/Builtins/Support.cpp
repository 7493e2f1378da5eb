/*
 * Groundwork for the filters: argument binding, UTF-8 decoding, splitting into characters,
 * trimming, escaping and random numbers. decode is the base of the text scanning, turning
 * malformed bytes into U+FFFD, while characters works one level up on grapheme clusters and
 * returns views into the caller's text. Large tables and copies are reported to Work as they are
 * made. The one piece of shared state is the atomic random source, which randomWord consults on
 * each call.
 */
#include "Jinja/Builtins/Support.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include <unicode/uchar.h>

#include "Jinja/Builtins/Functions.h"

namespace Jinja::Builtin {

// Drops the piped value so that parameters match from the second argument on. The size test keeps
// begin() + 1 from passing the end of an empty array.
BoundArguments bindAfterPiped(const Array& args, const KeywordArguments& kwargs,
                              const std::vector<std::string>& parameters, const BoundArguments& defaults) {
    const Array rest = args.size() > 1 ? Array(args.begin() + 1, args.end()) : Array{};
    return resolveCallArguments(rest, kwargs, parameters, defaults);
}

// Reads one scalar at offset and moves offset past it; offset must be below s.size(). Malformed
// input gives U+FFFD and advances a single byte, so loops over the text always progress. For
// example, E2 82 AC starts with c = 2, then becomes 0x82 and finally 0x20AC.
char32_t decode(std::string_view s, std::size_t& offset) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(offset);
    if (b0 < 0x80) {
        ++offset;
        return b0;
    }
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        ++offset;
        return 0xFFFD;
    }
    if (offset + length > s.size()) {
        ++offset;
        return 0xFFFD;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char b = byte(offset + i);
        if ((b & 0xC0) != 0x80) {
            ++offset;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, such as C0 80 for zero (below its minimum of 0x80), along with
    // surrogates and values beyond the Unicode range.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++offset;
        return 0xFFFD;
    }
    offset += length;
    return c;
}

std::vector<char32_t> scalars(std::string_view s) {
    Work::decoded(s.size());
    Work::built(s.size() * sizeof(char32_t));
    std::vector<char32_t> out;
    // Each scalar takes at least one byte, so the byte count is an upper bound and the vector does
    // not grow.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(decode(s, i));
    return out;
}

void append(std::string& out, char32_t c) {
    Text::appendScalar(out, c);
}

// Tests the Unicode space separator category, which includes the no-break space but not the tab;
// wordwrap tests for the tab itself.
bool isSpaceSeparator(char32_t c) noexcept {
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isLineBreak(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Splits text into grapheme clusters. The views point into s, so its storage must outlive the
// result.
std::vector<std::string_view> characters(std::string_view s) {
    // The table takes 16 bytes a character, many times the text: it is charged before it is made.
    std::vector<std::string_view> out;
    if (Text::isAscii(s)) {
        // Only CR LF joins two ASCII characters.
        Work::built(s.size() * sizeof(std::string_view));
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                out.push_back(s.substr(i, 2));
                ++i;
            } else {
                out.push_back(s.substr(i, 1));
            }
        }
        return out;
    }
    const std::vector<std::size_t> bounds = Text::graphemeBoundaries(s);
    Work::built(bounds.size() * sizeof(std::string_view));
    out.reserve(bounds.size());
    // Neighbouring boundaries enclose one character: 0, 1, 4 gives one of 1 byte and one of 3.
    // Writing i + 1 on the left avoids unsigned wrap-around if bounds is empty.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        out.push_back(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

// Only the first scalar decides, so CR LF is judged by its CR.
bool isWhitespaceCharacter(std::string_view character) noexcept {
    return !character.empty() && Text::isWhitespace(Text::firstScalar(character));
}

// Upper-cases the first character of each word and lower-cases the rest. Only whitespace separates
// words, so "foo-BAR baz" becomes "Foo-bar Baz"; the whitespace itself is copied unchanged.
std::string titleCase(std::string_view s) {
    // Each character is copied into its word and then into the result.
    Work::built(2 * s.size());
    std::string out;
    out.reserve(s.size());
    bool atWordStart = true;
    std::string word;
    const auto flush = [&] {
        if (word.empty()) return;
        const auto chars = characters(word);
        out += Text::toUpper(chars.front());
        out += Text::toLower(std::string_view(word).substr(chars.front().size()));
        word.clear();
    };
    for (const std::string_view c : characters(s)) {
        if (isWhitespaceCharacter(c)) {
            flush();
            out += c;
            atWordStart = true;
        } else {
            word += c;
            atWordStart = false;
        }
    }
    (void)atWordStart;
    flush();
    return out;
}

// Returns a view into s without the outer scalars found in set, or without whitespace when set is
// null.
std::string_view trimScalars(std::string_view s, bool leading, bool trailing, const std::u32string* set) {
    const auto inSet = [&](char32_t c) {
        return set ? set->find(c) != std::u32string::npos : Text::isWhitespace(c);
    };
    std::size_t begin = 0;
    if (leading) {
        while (begin < s.size()) {
            // Decoding into a copy leaves begin at the first scalar to keep when the loop breaks.
            std::size_t next = begin;
            if (!inSet(decode(s, next))) break;
            begin = next;
        }
    }
    std::size_t end = s.size();
    if (trailing) {
        // The end of the last scalar outside the set, found in one pass with nothing stored.
        Work::decoded(s.size() - begin);
        // Starting from begin makes text wholly in the set come out empty. In "  a b ", begin is 2
        // and end moves to 3 after "a", then to 5 after "b".
        end = begin;
        for (std::size_t i = begin; i < s.size();) {
            if (!inSet(decode(s, i))) end = i;
        }
    }
    return s.substr(begin, end - begin);
}

// Works in a single pass, so the ampersands it inserts are not escaped again. With xmlAttribute
// the double quote gets its named entity and the apostrophe stays as it is.
std::string escapeMarkup(std::string_view s, bool xmlAttribute) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += xmlAttribute ? "&quot;" : "&#34;";
            break;
        case '\'':
            xmlAttribute ? out += c : out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    Limits::checkStringSize(out.size());
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = s.find(from, pos);
        if (found == std::string_view::npos) break;
        out.append(s.substr(pos, found - pos));
        out.append(to);
        pos = found + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

namespace {
// Null means the system's random source is used.
std::atomic<Globals::RandomSource> randomSource{nullptr};
}

std::uint64_t randomWord() {
    if (const auto source = randomSource.load()) return source();
    std::uint64_t word = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word);
    std::size_t filled = 0;
    while (filled < sizeof word) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues until the whole word is filled.
        const ssize_t got = getrandom(bytes + filled, sizeof word - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("The system's random source is not available");
        }
        filled += static_cast<std::size_t>(got);
    }
    return word;
}

// Returns a uniform number from 0 to bound - 1; bound must not be 0, since it is the divisor.
std::uint64_t randomBelow(std::uint64_t bound) {
    // Multiply-and-reject: the high half of w * bound is uniform once the biased low halves are
    // rejected.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (true) {
        const unsigned __int128 product = static_cast<unsigned __int128>(randomWord()) * bound;
        if (static_cast<std::uint64_t>(product) >= threshold)
            return static_cast<std::uint64_t>(product >> 64);
    }
}

int compareStrings(std::string_view a, std::string_view b) {
    return Text::compare(a, b);
}

} // namespace Jinja::Builtin

namespace Jinja::Globals {
void setRandomSource(RandomSource source) {
    Builtin::randomSource.store(source);
}
} // namespace Jinja::Globals
