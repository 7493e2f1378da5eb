#include "Hub/YYJSONParser.h"

#include "Hub/ConfigMemory.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Utf8.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <locale.h>
#include <optional>
#include <stdlib.h>
#include <system_error>
#include <vector>

namespace Hub {

namespace {

// UTF-8 is checked by the handler below, in the same pass that converts strings to UTF-16. Reals are
// converted by the handler from their text as well (see Builder::Double), so the reader's own
// full-precision path is not needed.
constexpr unsigned readFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;

// The offset of the first byte that does not start a well-formed UTF-8 sequence, or the length.
std::size_t firstInvalidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const Platform::Utf8::Step step = Platform::Utf8::decode(s + i, n - i);
        if (!step.valid) return i;
        i += step.length;
    }
    return n;
}

// Writes the UTF-16 code units of `text` up to its first NUL from `out` on and returns their end,
// or null when any part of `text` (after the NUL too) is not well-formed UTF-8. Never more units
// than bytes.
char16_t* utf16UntilNul(const char* text, std::size_t length, char16_t* o) {
    bool cut = false;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        // Eight ASCII bytes without a NUL at a time, then single ones.
        while (!cut && i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            const bool nonAscii = (word & 0x8080808080808080ull) != 0;
            const bool hasNul = ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
            if (nonAscii || hasNul) break;
            for (int k = 0; k < 8; ++k) o[k] = s[i + k];
            o += 8;
            i += 8;
        }
        while (!cut && i < length && s[i] - 1u < 0x7Fu) *o++ = s[i++];
        if (i >= length) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c == 0) cut = true;
            if (!cut) *o++ = c;
            ++i;
            continue;
        }
        const Platform::Utf8::Step step = Platform::Utf8::decode(s + i, length - i);
        if (!step.valid) return nullptr;
        i += step.length;
        if (!cut) o = Platform::Utf8::appendUtf16(o, step.scalar);
    }
    return o;
}

// Sets `out` to the code units of `text` up to its first NUL; false on ill-formed UTF-8. A text
// short enough to fit inside the value is decoded on the stack first, so it never takes a heap
// block sized for its bytes.
bool utf16UntilNul(const char* text, std::size_t length, CodeUnits& out) {
    char16_t local[64];
    if (length <= std::size(local)) {
        const char16_t* end = utf16UntilNul(text, length, local);
        if (!end) return false;
        out.assign(std::u16string_view(local, static_cast<std::size_t>(end - local)));
        return true;
    }
    out.resize(length);
    const char16_t* end = utf16UntilNul(text, length, out.data());
    if (!end) return false;
    out.resize(static_cast<std::size_t>(end - out.data()));
    return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (i < token.size() && token[i] >= '1' && token[i] <= '9') {
        digits();
    } else {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == token.size();
}

// The reader refuses numbers beyond the range of a double (and some with very large exponents, such
// as 0e400); they are read as the float they denote instead (+inf for 1e400). Each such number is
// replaced in place by an equivalent text, padded with blanks so every later position stays the same.
// Returns whether anything changed.
bool rewriteOversizedNumbers(std::string& text) {
    bool changed = false;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '+' ||
                text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
            ++end;
        }
        const std::string_view token(text.data() + i, end - i);
        if (token.size() > 20 || token.find_first_of("eE") != std::string::npos) {
            if (isJsonNumber(token)) {
                // Read in the C locale: the process's own may want a decimal comma.
                static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
                const float value = strtof_l(std::string(token).c_str(), nullptr, cLocale);
                std::string replacement;
                if (std::isinf(value)) {
                    replacement = value > 0 ? "Inf" : "-Inf";
                } else {
                    char buffer[32];
                    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
                    replacement.assign(buffer, result.ptr);
                    if (replacement.find_first_of(".e") == std::string::npos) replacement += ".0";
                }
                if (replacement.size() <= token.size() && replacement != token) {
                    replacement.resize(token.size(), ' ');
                    text.replace(i, replacement.size(), replacement);
                    changed = true;
                }
            }
        }
        i = end;
    }
    return changed;
}

// The stacks of pending values and keys. They are kept per thread between reads, so a large file
// does not fault in fresh pages for its stacks every time; a stack that grew beyond
// `retainedCapacity` elements (a few megabytes) is released afterwards.
struct Scratch {
    static constexpr std::size_t retainedCapacity = 1 << 16;
    std::vector<Config> values;
    std::vector<BinaryDistinctString> keys;
    void reset() {
        values.clear();
        keys.clear();
        if (values.capacity() > retainedCapacity) std::vector<Config>().swap(values);
        if (keys.capacity() > retainedCapacity) std::vector<BinaryDistinctString>().swap(keys);
    }
};

// Whether all of `text` is well-formed UTF-8; ASCII eight bytes at a time.
bool wellFormedUtf8(const char* text, std::size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        if (i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Platform::Utf8::Step step = Platform::Utf8::decode(s + i, length - i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

// Reads a document up to `end` making nothing, and fails as the reader would there: the same
// syntax, UTF-8 and nesting checks, stopping (as a termination) once the value ending at `end` is
// read.
class PrefixChecker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PrefixChecker> {
public:
    PrefixChecker(const rapidjson::MemoryStream& stream, std::size_t end) : stream(&stream), end(end) {}

    const rapidjson::MemoryStream* stream;
    std::size_t end;
    std::size_t depth = 0;
    bool tooDeep = false;
    bool invalidUtf8 = false;
    bool reached = false;

    bool Default() { return !(reached = stream->Tell() >= end); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (!wellFormedUtf8(text, length)) {
            invalidUtf8 = true;
            return false;
        }
        return Default();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }
    bool StartObject() { return enter(); }
    bool StartArray() { return enter(); }
    bool EndObject(rapidjson::SizeType) { return leave(); }
    bool EndArray(rapidjson::SizeType) { return leave(); }

private:
    bool enter() {
        if (++depth > Config::maximumNestingDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth;
        return Default();
    }
};

} // namespace

// Builds the Config bottom-up: finished values wait on a stack until their container ends, which
// then takes its members off the top in one move, sized up front. Large uniform containers are
// gathered packed instead, which is what keeps a tokenizer file's vocabulary and merge list close
// to the size of their text: an array of nothing but whole numbers or nothing but reals (a byte
// or a few each), an array of nothing but strings (their UTF-8 side by side), an array of nothing
// but arrays of strings (the same, with where each array ends), an array of nothing but
// [string, real] pairs (a Unigram vocabulary: the texts, and the reals side by side), an object
// whose values are all whole numbers (keys side by side, values packed). The first member that
// does not fit turns what the container has gathered into values on the stacks.
class YYJSONParser::Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, YYJSONParser::Builder> {
public:
    Builder(Scratch& scratch, const rapidjson::MemoryStream& stream, std::size_t allowed)
        : values(scratch.values), keys(scratch.keys), stream(&stream), allowed(allowed) {}

    // Thrown when the values made so far would take more than `allowed` bytes.
    struct TooLarge {};
    // Thrown when a look over the whole document (`refusalOffset`) finds that its values will take
    // more than `allowed` bytes, at `offset`.
    struct Beyond {
        std::size_t offset;
    };

    // The least memory the values of `text` take as `make` counts it, found in one quick pass that
    // makes nothing: the offset just after the value at which that least amount first exceeds
    // `allowed`, or 0 when it never does. Text this pass does not follow (anything but plain JSON,
    // or nesting deeper than the reader allows) gives 0 as well, and the reader judges it itself.
    // Every value is charged no more than the reader will charge it, so a document this refuses
    // would have been refused by the reader too, after it had made values up to the bound.
    static std::size_t refusalOffset(std::string_view text, std::size_t allowed);

    std::vector<Config>& values;
    std::vector<BinaryDistinctString>& keys;
    const rapidjson::MemoryStream* stream;
    std::size_t depth = 0;
    bool tooDeep = false;
    bool invalidUtf8 = false;
    // Memory the values made so far take, as estimated by `make`, and the most they may take.
    std::size_t madeBytes = 0;
    std::size_t allowed;

    bool Null() { return push(nullptr); }
    bool Bool(bool b) { return push(b); }
    bool Int(int i) { return integer(i); }
    bool Uint(unsigned u) { return integer(static_cast<std::int64_t>(u)); }
    bool Int64(std::int64_t i) { return integer(i); }
    bool Uint64(std::uint64_t u) {
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return real(static_cast<float>(u));
        }
        return integer(static_cast<std::int64_t>(u));
    }
    // Reals converted exactly from their text: a quick conversion a few units off in the last
    // place of the double may tip the float at a halfway point.
    bool Double(double d) {
        return real(static_cast<float>(Json::exactReal(stream->begin_, stream->src_, d)));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (packingTop()) {
            Frame& frame = frames.back();
            const bool strings =
                frame.packing == Packing::strings || (frame.packing == Packing::numbers && frame.count == 0);
            if (strings && hasRoom(frame, length)) {
                frame.packing = Packing::strings;
                if (!appendUtf8(frame, text, length)) return invalidEncoding();
                ++frame.count;
                return true;
            }
        }
        unpackTop();
        make(valueBytes + textBytes(length));
        // Decoded straight into its place on the stack.
        Config& value = values.emplace_back(BinaryDistinctString());
        auto& units = std::get<BinaryDistinctString>(value.value.storage).value;
        return utf16UntilNul(text, length, units) || invalidEncoding();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (packingTop() && !hasRoom(frames.back(), length)) unpackTop();
        if (packingTop()) return appendUtf8(frames.back(), text, length) || invalidEncoding();
        make(keyBytes + textBytes(length));
        return utf16UntilNul(text, length, keys.emplace_back().value) || invalidEncoding();
    }
    bool StartObject() { return enter(false); }
    bool StartArray() { return enter(true); }

    bool EndObject(rapidjson::SizeType memberCount) {
        --depth;
        Frame& top = frames.back();
        if (top.packing == Packing::integers && (top.count < packedMinimum || hasRepeatedKey(top)))
            unpackTop();
        if (top.packing == Packing::integers) {
            Frame frame = std::move(top);
            frames.pop_back();
            makePacked(frame);
            values.emplace_back(packedIntegersFrom(std::move(frame.text), std::move(frame.ends),
                                                   std::move(frame.bytes), frame.width));
            return true;
        }
        frames.pop_back();
        make(valueBytes + (memberCount ? containerBytes : 0));
        const std::size_t firstValue = values.size() - memberCount;
        const std::size_t firstKey = keys.size() - memberCount;
        Config::Dictionary dictionary =
            dictionaryFrom(keys.data() + firstKey, values.data() + firstValue, memberCount);
        keys.resize(firstKey);
        values.resize(firstValue);
        values.emplace_back(std::move(dictionary));
        return true;
    }

    bool EndArray(rapidjson::SizeType elementCount) {
        --depth;
        Frame& top = frames.back();
        if (top.packing == Packing::pair) {
            // A [string, real] pair inside an array gathering such pairs joins its text and number.
            Frame& outer = frames[frames.size() - 2];
            if (hasRoom(outer, top.text.size())) {
                outer.pairs = true;
                // Each later pair takes at least seven bytes of the text: `["",0]` and a comma.
                const std::size_t more = remainingBytes() / 7 + 1;
                growUpTo(outer.text, top.text.size(), outer.text.size() + top.text.size() + remainingBytes());
                outer.text += top.text;
                growUpTo(outer.ends, 1, outer.ends.size() + more);
                outer.ends.push_back(static_cast<std::uint32_t>(outer.text.size()));
                growUpTo(outer.groups, 1, outer.groups.size() + more);
                outer.groups.push_back(static_cast<std::uint32_t>(outer.ends.size()));
                growUpTo(outer.numbers, 1, outer.numbers.size() + more);
                outer.numbers.push_back(top.number);
                ++outer.count;
                frames.pop_back();
                return true;
            }
            unpackTop();
        }
        const bool onlyStrings =
            top.packing == Packing::strings || (top.packing == Packing::numbers && top.count == 0);
        if (onlyStrings && frames.size() >= 2) {
            // An array of strings inside an array gathering such arrays joins its texts.
            Frame& outer = frames[frames.size() - 2];
            if (outer.packing == Packing::stringArrays && !outer.pairs && hasRoom(outer, top.text.size())) {
                // Each later string or array takes at least three bytes of the text: `""` or `[]`
                // and a comma or bracket.
                const auto base = static_cast<std::uint32_t>(outer.text.size());
                const std::size_t more = remainingBytes() / 3 + 1;
                growUpTo(outer.text, top.text.size(), outer.text.size() + top.text.size() + remainingBytes());
                outer.text += top.text;
                growUpTo(outer.ends, top.ends.size(), outer.ends.size() + top.ends.size() + more);
                for (const std::uint32_t end : top.ends) outer.ends.push_back(base + end);
                growUpTo(outer.groups, 1, outer.groups.size() + more);
                outer.groups.push_back(static_cast<std::uint32_t>(outer.ends.size()));
                ++outer.count;
                frames.pop_back();
                return true;
            }
        }
        if ((top.packing == Packing::strings || top.packing == Packing::stringArrays) &&
            top.count < packedMinimum)
            unpackTop();
        Frame frame = std::move(top);
        frames.pop_back();
        // Whatever this array became, an outer array gathering string arrays now holds something
        // else: what it gathered goes on the stack first.
        if (packingTop() && frames.back().packing == Packing::stringArrays) unpackTop();
        if (frame.packing != Packing::none && (frame.packing != Packing::numbers || frame.count > 0))
            makePacked(frame);
        if (frame.packing == Packing::numbers && frame.count > 0) {
            values.emplace_back(
                packedArrayFrom(std::move(frame.bytes), frame.count, frame.width, frame.floats));
            return true;
        }
        if (frame.packing == Packing::strings) {
            values.emplace_back(packedStringsFrom(std::move(frame.text), std::move(frame.ends)));
            return true;
        }
        if (frame.packing == Packing::stringArrays && frame.pairs) {
            values.emplace_back(
                packedPairsFrom(std::move(frame.text), std::move(frame.ends), std::move(frame.numbers)));
            return true;
        }
        if (frame.packing == Packing::stringArrays) {
            values.emplace_back(packedStringArraysFrom(std::move(frame.text), std::move(frame.ends),
                                                       std::move(frame.groups)));
            return true;
        }
        const std::size_t first = values.size() - elementCount;
        std::vector<Config> elements(
            std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(values.end()));
        values.resize(first);
        make(valueBytes + (elementCount ? containerBytes : 0));
        values.emplace_back(Config::Array(std::move(elements)));
        return true;
    }

private:
    // Smaller string arrays and integer objects are made as usual: packing pays only for large ones.
    static constexpr std::size_t packedMinimum = 64;

    // What making a value costs in memory, for the bound on a document's values: its place on the
    // stack and in its container; a key's on the key stack, in its dictionary entry and its slot;
    // a container's shared storage; a text's code units when they do not fit inside the value.
    static constexpr std::size_t valueBytes = 2 * sizeof(Config);
    static constexpr std::size_t keyBytes = 2 * sizeof(BinaryDistinctString) + 16;
    static constexpr std::size_t containerBytes = 288;
    static std::size_t textBytes(std::size_t length) { return length > 7 ? 2 * length + 16 : 0; }

    // Values that take far more memory than the text they come from (a hundred bytes for the three
    // of {}) could fill the bound only after seconds of making them; once they outgrow the text read
    // so far this much, one quick look over the whole document tells whether it can be read at all.
    // Real configuration files, their large tables packed, take about their size; one with a dense
    // part (a Whisper tokenizer's few thousand added tokens, objects of seven members each) looks,
    // which costs it a few percent, and is read on as before.
    static constexpr std::size_t lookAheadFactor = 4;
    static constexpr std::size_t lookAheadSlack = std::size_t(1) << 20;
    bool lookedAhead = false;

    void make(std::size_t bytes) {
        madeBytes += bytes;
        if (madeBytes > allowed) throw TooLarge{};
        if (!lookedAhead && madeBytes > lookAheadFactor * stream->Tell() + lookAheadSlack) {
            lookedAhead = true;
            if (const std::size_t beyond =
                    refusalOffset(std::string_view(stream->begin_, stream->size_), allowed))
                throw Beyond{beyond};
        }
    }

    // numbers: an array's numbers (undecided while it has none); strings: an array's strings;
    // stringArrays: an array's arrays of strings, the innermost open one (if any) still holding
    // strings only; integers: an object's keys and whole-number values; pair: an array of one
    // string and one real, inside an array gathering string arrays that holds none yet or such
    // pairs only (then `pairs`).
    enum class Packing : std::uint8_t { none, numbers, strings, stringArrays, integers, pair };

    // An open container; arrays start out packing numbers, objects integers.
    struct Frame {
        Packing packing = Packing::none;
        bool floats = false;
        int width = 1;
        std::size_t count = 0;             // packed members (for an object: values)
        std::vector<unsigned char> bytes;  // packed numbers
        std::string text;                  // packed strings or keys, UTF-8 side by side
        std::vector<std::uint32_t> ends;   // where each of them ends in `text`
        std::vector<std::uint32_t> groups; // stringArrays: where each array's strings end in `ends`
        bool pairs = false;                // stringArrays: the arrays are [string, real] pairs
        std::vector<float> numbers;        // pairs: the real of each
        float number = 0;                  // pair: its real
    };

    // The open containers. A closed one keeps its place and its buffers' small capacity for the
    // next one opened at its depth, so a large array of small arrays allocates nothing per element.
    class Frames {
    public:
        bool empty() const { return open == 0; }
        std::size_t size() const { return open; }
        Frame& back() { return slots[open - 1]; }
        const Frame& back() const { return slots[open - 1]; }
        Frame& operator[](std::size_t i) { return slots[i]; }
        Frame& emplace_back() {
            if (open == slots.size()) return slots.emplace_back(), slots[open++];
            Frame& frame = slots[open++];
            frame.packing = Packing::none;
            frame.floats = false;
            frame.width = 1;
            frame.count = 0;
            frame.bytes.clear();
            frame.text.clear();
            frame.ends.clear();
            frame.groups.clear();
            frame.pairs = false;
            frame.numbers.clear();
            frame.number = 0;
            return frame;
        }
        void push_back(Frame&& frame) { emplace_back() = std::move(frame); }
        void pop_back() {
            Frame& frame = slots[--open];
            constexpr std::size_t kept = 4096;
            if (frame.bytes.capacity() > kept) std::vector<unsigned char>().swap(frame.bytes);
            if (frame.text.capacity() > kept) std::string().swap(frame.text);
            if (frame.ends.capacity() > kept) std::vector<std::uint32_t>().swap(frame.ends);
            if (frame.groups.capacity() > kept) std::vector<std::uint32_t>().swap(frame.groups);
            if (frame.numbers.capacity() > kept) std::vector<float>().swap(frame.numbers);
        }

    private:
        std::vector<Frame> slots;
        std::size_t open = 0;
    };
    Frames frames;

    static std::string_view textOf(const Frame& frame, std::size_t i) {
        const std::uint32_t begin = i == 0 ? 0 : frame.ends[i - 1];
        return std::string_view(frame.text).substr(begin, frame.ends[i] - begin);
    }

    // A packed container as it is handed over: its buffers and its storage. A buffer that took its
    // room up front (growUpTo) is charged the room growing by doubling would have taken: only the
    // pages it used were ever touched.
    void makePacked(const Frame& frame) {
        make(valueBytes + containerBytes + room(frame.bytes) + room(frame.text) +
             4 * (room(frame.ends) + room(frame.groups) + room(frame.numbers)));
    }
    template <class Container> static std::size_t room(const Container& container) {
        std::size_t doubled = 64;
        while (doubled < container.size()) doubled *= 2;
        return std::min(container.capacity(), doubled);
    }
    std::size_t remainingBytes() const { return stream->size_ - stream->Tell(); }

    // Packed texts are addressed by 32-bit offsets.
    static bool hasRoom(const Frame& frame, std::size_t length) {
        return frame.text.size() + length <= std::numeric_limits<std::uint32_t>::max();
    }

    // Appends the text up to its first NUL; false, appending nothing, when any of it is not
    // well-formed UTF-8.
    bool appendUtf8(Frame& frame, const char* text, std::size_t length) const {
        const auto* s = reinterpret_cast<const unsigned char*>(text);
        std::size_t kept = length;
        for (std::size_t i = 0; i < length;) {
            if (s[i] < 0x80) {
                if (s[i] == 0 && kept == length) kept = i;
                ++i;
                continue;
            }
            const Platform::Utf8::Step step = Platform::Utf8::decode(s + i, length - i);
            if (!step.valid) return false;
            i += step.length;
        }
        // Each later string or key takes at least three bytes of the text: `""` and a comma, colon
        // or bracket.
        growUpTo(frame.text, kept, frame.text.size() + kept + remainingBytes());
        frame.text.append(text, kept);
        growUpTo(frame.ends, 1, frame.ends.size() + 1 + remainingBytes() / 3);
        frame.ends.push_back(static_cast<std::uint32_t>(frame.text.size()));
        return true;
    }

    static bool hasRepeatedKey(const Frame& frame) {
        std::size_t capacity = 16;
        while (capacity < frame.ends.size() * 2) capacity *= 2;
        std::vector<std::uint32_t> slots(capacity, 0);
        const std::hash<std::string_view> hash;
        // The slots of a batch of keys are fetched together: a large table misses the cache on
        // nearly every key, and the misses then overlap instead of coming one after another.
        constexpr std::size_t batch = 16;
        std::size_t first[batch];
        for (std::size_t start = 0; start < frame.ends.size(); start += batch) {
            const std::size_t count = std::min(batch, frame.ends.size() - start);
            for (std::size_t k = 0; k < count; ++k) {
                first[k] = hash(textOf(frame, start + k)) & (capacity - 1);
                __builtin_prefetch(&slots[first[k]], 1);
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::string_view key = textOf(frame, start + k);
                std::size_t slot = first[k];
                for (; slots[slot] != 0; slot = (slot + 1) & (capacity - 1)) {
                    if (textOf(frame, slots[slot] - 1) == key) return true;
                }
                slots[slot] = static_cast<std::uint32_t>(start + k + 1);
            }
        }
        return false;
    }

    static int widthOf(std::int64_t v) {
        if (v >= INT8_MIN && v <= INT8_MAX) return 1;
        if (v >= INT16_MIN && v <= INT16_MAX) return 2;
        if (v >= INT32_MIN && v <= INT32_MAX) return 4;
        return 8;
    }
    static std::int64_t read(const unsigned char* at, int width) {
        switch (width) {
        case 1: {
            std::int8_t v;
            std::memcpy(&v, at, 1);
            return v;
        }
        case 2: {
            std::int16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case 4: {
            std::int32_t v;
            std::memcpy(&v, at, 4);
            return v;
        }
        default: {
            std::int64_t v;
            std::memcpy(&v, at, 8);
            return v;
        }
        }
    }
    static void write(unsigned char* at, int width, std::int64_t value) {
        switch (width) {
        case 1: {
            const auto v = static_cast<std::int8_t>(value);
            std::memcpy(at, &v, 1);
            break;
        }
        case 2: {
            const auto v = static_cast<std::int16_t>(value);
            std::memcpy(at, &v, 2);
            break;
        }
        case 4: {
            const auto v = static_cast<std::int32_t>(value);
            std::memcpy(at, &v, 4);
            break;
        }
        default:
            std::memcpy(at, &value, 8);
        }
    }

    bool packingTop() const { return !frames.empty() && frames.back().packing != Packing::none; }

    // What the innermost container has gathered packed becomes values (and keys) on the stacks.
    void unpackTop() {
        if (!packingTop()) return;
        // An outer array gathering string arrays must put its own on the stack before these.
        if (frames.size() >= 2 && frames[frames.size() - 2].packing == Packing::stringArrays) {
            Frame top = std::move(frames.back());
            frames.pop_back();
            unpackTop();
            frames.push_back(std::move(top));
        }
        Frame& frame = frames.back();
        switch (frame.packing) {
        case Packing::numbers:
            make(frame.count * valueBytes);
            growResident(values, frame.count);
            for (std::size_t i = 0; i < frame.count; ++i) {
                const unsigned char* at = frame.bytes.data() + i * std::size_t(frame.width);
                if (frame.floats) {
                    float v;
                    std::memcpy(&v, at, sizeof v);
                    values.emplace_back(v);
                } else {
                    values.emplace_back(read(at, frame.width));
                }
            }
            break;
        case Packing::strings:
            make(frame.count * valueBytes + 2 * frame.text.size() + 16 * frame.count);
            growResident(values, frame.count);
            for (std::size_t i = 0; i < frame.count; ++i)
                values.emplace_back(BinaryDistinctString(textOf(frame, i)));
            break;
        case Packing::stringArrays:
            make(frame.count * (valueBytes + containerBytes) + frame.ends.size() * valueBytes +
                 2 * frame.text.size() + 16 * frame.ends.size());
            growResident(values, frame.count);
            for (std::size_t i = 0; i < frame.groups.size(); ++i) {
                std::vector<Config> group;
                for (std::size_t k = i == 0 ? 0 : frame.groups[i - 1]; k < frame.groups[i]; ++k)
                    group.emplace_back(BinaryDistinctString(textOf(frame, k)));
                if (frame.pairs) group.emplace_back(frame.numbers[i]);
                values.emplace_back(Config::Array(std::move(group)));
            }
            break;
        case Packing::pair:
            make(2 * valueBytes + textBytes(frame.text.size()));
            growResident(values, 2);
            values.emplace_back(BinaryDistinctString(textOf(frame, 0)));
            values.emplace_back(frame.number);
            break;
        case Packing::integers:
            // A key read last may still wait for its value.
            make(frame.count * valueBytes + frame.ends.size() * keyBytes + 2 * frame.text.size() +
                 16 * frame.ends.size());
            growResident(keys, frame.ends.size());
            growResident(values, frame.count);
            for (std::size_t i = 0; i < frame.ends.size(); ++i) {
                keys.emplace_back(textOf(frame, i));
                if (i < frame.count)
                    values.emplace_back(read(frame.bytes.data() + i * std::size_t(frame.width), frame.width));
            }
            break;
        case Packing::none:
            break;
        }
        frame.packing = Packing::none;
        frame.pairs = false;
        std::vector<float>().swap(frame.numbers);
        std::vector<unsigned char>().swap(frame.bytes);
        std::string().swap(frame.text);
        std::vector<std::uint32_t>().swap(frame.ends);
        std::vector<std::uint32_t>().swap(frame.groups);
    }

    // Appends a whole number to the packed numbers of the innermost container.
    static void appendInteger(Frame& frame, std::int64_t value) {
        const int width = widthOf(value);
        if (width > frame.width) widen(frame, width);
        const std::size_t at = frame.bytes.size();
        growResident(frame.bytes, std::size_t(frame.width));
        frame.bytes.resize(at + std::size_t(frame.width));
        write(frame.bytes.data() + at, frame.width, value);
        ++frame.count;
    }

    bool integer(std::int64_t value) {
        if (packingTop()) {
            Frame& frame = frames.back();
            if ((frame.packing == Packing::numbers && !frame.floats) || frame.packing == Packing::integers) {
                appendInteger(frame, value);
                return true;
            }
            unpackTop();
        }
        return push(value);
    }

    bool real(float value) {
        if (packingTop()) {
            Frame& frame = frames.back();
            if (frame.packing == Packing::strings && frame.count == 1 && frames.size() >= 2) {
                const Frame& outer = frames[frames.size() - 2];
                if (outer.packing == Packing::stringArrays && (outer.pairs || outer.count == 0)) {
                    frame.packing = Packing::pair;
                    frame.number = value;
                    return true;
                }
            }
            if (frame.packing == Packing::numbers && frame.count == 0) {
                frame.floats = true;
                frame.width = sizeof(float);
            }
            if (frame.packing == Packing::numbers && frame.floats) {
                const std::size_t at = frame.bytes.size();
                growResident(frame.bytes, sizeof value);
                frame.bytes.resize(at + sizeof value);
                std::memcpy(frame.bytes.data() + at, &value, sizeof value);
                ++frame.count;
                return true;
            }
            unpackTop();
        }
        return push(value);
    }

    static void widen(Frame& frame, int width) {
        std::vector<unsigned char> wider;
        reserveResident(wider, std::max(frame.bytes.capacity() / std::size_t(frame.width), frame.count) *
                                   std::size_t(width));
        wider.resize(frame.count * std::size_t(width));
        for (std::size_t i = 0; i < frame.count; ++i)
            write(wider.data() + i * std::size_t(width), width,
                  read(frame.bytes.data() + i * std::size_t(frame.width), frame.width));
        frame.bytes = std::move(wider);
        frame.width = width;
    }

    bool invalidEncoding() {
        invalidUtf8 = true;
        return false;
    }
    // Constructs the value in its place on the stack.
    template <class T> bool push(T&& value) {
        unpackTop();
        make(valueBytes);
        growResident(values, 1);
        values.emplace_back(std::forward<T>(value));
        return true;
    }
    bool enter(bool array) {
        if (++depth > Config::maximumNestingDepth) {
            tooDeep = true;
            return false;
        }
        if (array && packingTop()) {
            Frame& outer = frames.back();
            if (outer.packing == Packing::stringArrays ||
                (outer.packing == Packing::numbers && outer.count == 0)) {
                // The outer array gathers arrays of strings, for as long as this one holds strings
                // only; it is itself no array of strings then.
                if (outer.packing != Packing::stringArrays && frames.size() >= 2 &&
                    frames[frames.size() - 2].packing == Packing::stringArrays) {
                    Frame held = std::move(frames.back());
                    frames.pop_back();
                    unpackTop();
                    frames.push_back(std::move(held));
                }
                frames.back().packing = Packing::stringArrays;
                frames.emplace_back().packing = Packing::numbers;
                return true;
            }
        }
        unpackTop();
        Frame& frame = frames.emplace_back();
        frame.packing = array ? Packing::numbers : Packing::integers;
        return true;
    }
};

std::size_t YYJSONParser::Builder::refusalOffset(std::string_view text, std::size_t allowed) {
    // What the members of a container so far allow it to be kept as. Numbers are integers, reals
    // or either (digits the pass does not judge); a pair is one string and one number.
    enum class Holds : std::uint8_t { nothing, integers, reals, numbers, strings, pair, stringArrays, mixed };
    enum class Kind : std::uint8_t { integer, real, number, string, stringArray, other };
    struct Open {
        bool object = false;
        bool expectKey = false;
        Holds holds = Holds::nothing;
        std::size_t count = 0;
        std::size_t deferred = 0;  // charged when the container turns out not to be kept packed
        std::size_t keyCharge = 0; // object: the key waiting for its value
    };
    std::vector<Open> stack;
    stack.reserve(64);
    std::size_t least = 0;

    const auto combine = [](const Open& open, Kind kind) {
        switch (open.holds) {
        case Holds::nothing:
            switch (kind) {
            case Kind::integer:
                return Holds::integers;
            case Kind::real:
                return Holds::reals;
            case Kind::number:
                return Holds::numbers;
            case Kind::string:
                return Holds::strings;
            case Kind::stringArray:
                return Holds::stringArrays;
            case Kind::other:
                return Holds::mixed;
            }
            break;
        case Holds::integers:
            return kind == Kind::integer || kind == Kind::number ? Holds::integers : Holds::mixed;
        case Holds::reals:
            return kind == Kind::real || kind == Kind::number ? Holds::reals : Holds::mixed;
        case Holds::numbers:
            if (kind == Kind::integer) return Holds::integers;
            if (kind == Kind::real) return Holds::reals;
            return kind == Kind::number ? Holds::numbers : Holds::mixed;
        case Holds::strings:
            if (kind == Kind::string) return Holds::strings;
            return open.count == 1 && (kind == Kind::real || kind == Kind::number) ? Holds::pair
                                                                                   : Holds::mixed;
        case Holds::stringArrays:
            return kind == Kind::stringArray ? Holds::stringArrays : Holds::mixed;
        case Holds::pair:
        case Holds::mixed:
            break;
        }
        return Holds::mixed;
    };

    // A finished value of `kind` joins the innermost open container; `charge` is what it costs
    // once that container is not kept packed (a container's own cost is charged when it ends).
    const auto join = [&](Kind kind, std::size_t charge) {
        if (stack.empty()) return;
        Open& open = stack.back();
        Holds holds;
        if (open.object) {
            charge += open.keyCharge;
            holds = open.holds != Holds::mixed && (kind == Kind::integer || kind == Kind::number)
                        ? Holds::integers
                        : Holds::mixed;
        } else {
            holds = combine(open, kind);
        }
        if (holds == Holds::mixed) {
            least += open.deferred + charge;
            open.deferred = 0;
        } else {
            open.deferred += charge;
        }
        open.holds = holds;
        ++open.count;
    };

    // A container that ends: an array of strings (or a pair) inside an array of such arrays joins
    // its packed texts; anything else costs its value and storage, and what it kept packed unless
    // it stays packed.
    const auto close = [&] {
        const Open open = stack.back();
        stack.pop_back();
        const bool stringArray = !open.object && (open.holds == Holds::nothing ||
                                                  open.holds == Holds::strings || open.holds == Holds::pair);
        if (stringArray && !stack.empty() && !stack.back().object &&
            (stack.back().holds == Holds::nothing || stack.back().holds == Holds::stringArrays)) {
            join(Kind::stringArray, valueBytes);
            return;
        }
        const bool unpacked = open.object ? open.holds != Holds::mixed && open.count < packedMinimum
                                          : (open.holds == Holds::strings || open.holds == Holds::pair ||
                                             open.holds == Holds::stringArrays) &&
                                                open.count < packedMinimum;
        if (unpacked) least += open.deferred;
        least += valueBytes + (open.count ? containerBytes : 0);
        join(Kind::other, 0);
    };

    const char* s = text.data();
    const std::size_t n = text.size();
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto word = [&](std::size_t i, std::string_view w) { return text.substr(i, w.size()) == w; };
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ',':
        case ':':
            if (c == ',' && !stack.empty() && stack.back().object) stack.back().expectKey = true;
            ++i;
            continue;
        case '{':
        case '[':
            if (stack.size() >= Config::maximumNestingDepth) return 0;
            stack.push_back(Open{c == '{', c == '{'});
            ++i;
            continue;
        case '}':
        case ']':
            if (stack.empty() || stack.back().object != (c == '}')) return 0;
            close();
            ++i;
            break;
        case '"': {
            // Up to the closing quote; a text with escapes may be shorter than its bytes, so only
            // one without counts its length.
            std::size_t end = i + 1;
            bool escaped = false;
            for (;;) {
                const void* quote = std::memchr(s + end, '"', n - end);
                if (!quote) return 0;
                const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - s);
                if (!std::memchr(s + end, '\\', at - end)) {
                    end = at;
                    break;
                }
                escaped = true;
                while (end < at) end += s[end] == '\\' ? 2 : 1;
                if (end == at) break;
                end = at + 1; // the quote was escaped
            }
            const std::size_t length = end - i - 1;
            const std::size_t charge = escaped ? 0 : textBytes(length);
            i = end + 1;
            if (!stack.empty() && stack.back().object && stack.back().expectKey) {
                stack.back().expectKey = false;
                stack.back().keyCharge = keyBytes + charge;
                continue;
            }
            join(Kind::string, valueBytes + charge);
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            const std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (!word(i, w)) return 0;
            i += w.size();
            join(Kind::other, valueBytes);
            break;
        }
        default: {
            std::size_t end = i + (c == '-' ? 1 : 0);
            Kind kind;
            if (end < n && (s[end] == 'N' || s[end] == 'I')) {
                if (word(end, "NaN"))
                    end += 3;
                else if (word(end, "Infinity"))
                    end += 8;
                else if (word(end, "Inf"))
                    end += 3;
                else
                    return 0;
                kind = Kind::real;
            } else {
                if (end >= n || !isDigit(s[end])) return 0;
                const std::size_t first = end;
                while (end < n && isDigit(s[end])) ++end;
                const std::size_t digits = end - first;
                bool real = false;
                while (end < n && (isDigit(s[end]) || s[end] == '.' || s[end] == 'e' || s[end] == 'E' ||
                                   s[end] == '+' || s[end] == '-')) {
                    real = true;
                    ++end;
                }
                // Long runs of digits may be beyond the 64-bit range, which the reader reads as reals.
                kind = real ? Kind::real : digits <= 18 ? Kind::integer : Kind::number;
            }
            i = end;
            join(kind, valueBytes);
            break;
        }
        }
        if (least > allowed) return i;
    }
    return 0;
}

YYJSONParser::ParseError::ParseError(ParseErrorKind kind, std::string description, std::uint32_t code,
                                     std::string message, std::int64_t position)
    : Platform::CaseError<ParseErrorKind>(kind, std::move(description)), code_(code),
      message_(std::move(message)), position_(position) {}

YYJSONParser::ParseError YYJSONParser::ParseError::readFailed(std::uint32_t code, std::string message,
                                                              std::int64_t position) {
    std::string description =
        fmt::format("yyjson read failed (code {}) at position {}: {}", code, position, message);
    return ParseError(ParseErrorKind::readFailed, std::move(description), code, std::move(message), position);
}

YYJSONParser::ParseError YYJSONParser::ParseError::nullDocument() {
    return ParseError(ParseErrorKind::nullDocument, "yyjson returned null document", 0, {}, 0);
}

std::size_t YYJSONParser::maximumValueBytes(std::size_t documentBytes) {
    return std::max<std::size_t>(minimumValueBytes, documentBytes / 2 * 9);
}

Config YYJSONParser::parseToConfig(std::string_view bytes) {
    if (bytes.empty()) throw ParseError::readFailed(0, "empty data", 0);

    thread_local Scratch scratch;
    struct Reset {
        Scratch& scratch;
        ~Reset() { scratch.reset(); }
    } reset{scratch};

    // One read; the code and position of a failure, or the value.
    const auto read = [&](std::string_view text) -> Config {
        scratch.reset();
        const std::size_t allowed = maximumValueBytes(text.size());
        const auto tooLarge = [&](std::size_t position) {
            return ParseError::readFailed(
                static_cast<std::uint32_t>(rapidjson::kParseErrorTermination),
                fmt::format("The document holds more values than a configuration file of {} bytes may: they "
                            "would take more than {} MiB in memory.",
                            text.size(), allowed >> 20),
                static_cast<std::int64_t>(position));
        };
        const auto failed = [&](const rapidjson::ParseResult& result, bool tooDeep, bool invalidUtf8) {
            const auto code = static_cast<std::uint32_t>(result.Code());
            const auto position = static_cast<std::int64_t>(result.Offset());
            if (tooDeep) {
                throw ParseError::readFailed(
                    code, fmt::format("Nesting deeper than {} levels.", Config::maximumNestingDepth),
                    position);
            }
            if (invalidUtf8) {
                // Everything before the string that failed was well-formed, so the first ill-formed
                // byte of the input is the one at fault.
                const auto invalid = rapidjson::kParseErrorStringInvalidEncoding;
                throw ParseError::readFailed(static_cast<std::uint32_t>(invalid),
                                             rapidjson::GetParseError_En(invalid),
                                             static_cast<std::int64_t>(firstInvalidUtf8(text)));
            }
            const char* message = rapidjson::GetParseError_En(result.Code());
            throw ParseError::readFailed(code, message && *message ? message : "unknown error", position);
        };

        // A bare memory stream: the encoded stream would skip a byte-order mark, which is no JSON.
        rapidjson::MemoryStream input(text.data(), text.size());
        rapidjson::Reader reader;

        Builder builder(scratch, input, allowed);
        rapidjson::ParseResult result;
        try {
            result = reader.Parse<readFlags>(input, builder);
        } catch (const Builder::TooLarge&) {
            scratch.reset();
            throw tooLarge(input.Tell());
        } catch (const Builder::Beyond& beyond) {
            // Refused without making the rest of the values; what comes before the point is checked
            // as the reader checks it, so that a fault there is reported as usual.
            scratch.reset();
            rapidjson::MemoryStream again(text.data(), text.size());
            PrefixChecker checker(again, beyond.offset);
            const rapidjson::ParseResult checked = rapidjson::Reader().Parse<readFlags>(again, checker);
            if (checked.IsError() && !checker.reached) failed(checked, checker.tooDeep, checker.invalidUtf8);
            throw tooLarge(beyond.offset);
        }
        if (result.IsError()) failed(result, builder.tooDeep, builder.invalidUtf8);
        // The stream reads a NUL byte as its end, so text after one would pass unnoticed.
        if (input.Tell() != text.size()) {
            throw ParseError::readFailed(
                static_cast<std::uint32_t>(rapidjson::kParseErrorDocumentRootNotSingular),
                rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular),
                static_cast<std::int64_t>(input.Tell()));
        }
        if (builder.values.size() != 1) throw ParseError::nullDocument();
        return std::move(builder.values.back());
    };

    try {
        return read(bytes);
    } catch (const ParseError& error) {
        if (error.code() != static_cast<std::uint32_t>(rapidjson::kParseErrorNumberTooBig)) throw;
        std::string rewritten(bytes);
        if (!rewriteOversizedNumbers(rewritten)) throw;
        return read(rewritten);
    }
}

std::string readConfigurationFile(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    auto fail = [&](const std::string& what, int code) {
        throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
    };
    // Non-blocking, so that a pipe in the file's place cannot hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        fail(code == ENOENT ? "the file does not exist" : "the file cannot be read", code);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("the file cannot be read", errno);
    if (S_ISDIR(info.st_mode)) fail("a folder stands where the file should be", EISDIR);
    if (!S_ISREG(info.st_mode)) fail("this is no regular file", EINVAL);
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    const auto tooLarge = [&](std::uintmax_t bytes) {
        fail(fmt::format("the file holds {} bytes, more than the {} MiB a configuration file may have", bytes,
                         maxConfigurationFileSize >> 20),
             EFBIG);
    };
    if (size > maxConfigurationFileSize) tooLarge(size);
    // One byte more than the size says, so that a file that grew meanwhile is noticed.
    std::string bytes;
    reserveResident(bytes, static_cast<std::size_t>(size) + 1);
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxConfigurationFileSize) tooLarge(bytes.size());
            bytes.resize(std::min<std::size_t>(maxConfigurationFileSize + 1, bytes.size() + 65536));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("the file cannot be read", errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace Hub
