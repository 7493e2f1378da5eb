/*
 * Implements the engine's text operations over UTF-8, with quick paths for ASCII and ICU for the
 * rest. GraphemeCursor steps through a text cluster by cluster, and the counting and splitting
 * functions are loops around it. Equality, ordering, hashing and search first ask isNfc whether
 * the bytes can be used as they are and normalize when they cannot. When ICU reports a failure,
 * the code falls back to single scalars or to the unchanged text instead of raising an error. Work
 * is charged along the way, mostly before the step it pays for.
 */
#include "Jinja/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "Jinja/Limits.h"
#include "Platform/Foundation/Utf8.h"

namespace Jinja::Text {

bool isAsciiLong(std::string_view text) {
    Work::scanned(text.size());
    // Eight bytes at a time: the common case is a long ASCII text.
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        // memcpy reads the word without requiring p to be aligned.
        std::memcpy(&word, p, 8);
        // The mask picks the top bit of all eight bytes, which is set in every non-ASCII UTF-8
        // byte. Byte order does not matter, as the bits are only tested for being nonzero.
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; n; ++p, --n)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

std::string key(std::string text) {
    // Spares ASCII keys the normalizer; returning the parameter moves it, so no second string is
    // built.
    if (isAscii(text)) return text;
    return nfc(text);
}

namespace {

icu::BreakIterator* prototypeBreakIterator() {
    // One prototype per thread, so cursors can clone it without locking. The initializer runs
    // once: if ICU fails, this thread keeps a null prototype and its cursors step by scalar.
    thread_local std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return prototype.get();
}

bool isAsciiControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

} // namespace

// ICU state of one cursor, allocated when the first slow step needs it. The iterator reads from
// text, so it is released before the UText is closed.
struct GraphemeCursor::Icu {
    UText* text = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator;
    ~Icu() {
        iterator.reset();
        if (text) utext_close(text);
    }
};

GraphemeCursor::GraphemeCursor(std::string_view text) : text_(text) {}

GraphemeCursor::~GraphemeCursor() {
    delete icu_;
}

// Decides from two bytes where it can. In "ab" the step from 0 gives 1; CR LF gives 2. For "e"
// followed by the combining acute (CC 81), the second byte is not ASCII, so nextSlow decides and
// the cluster ends at 3. The offset must be the start of a cluster, as returned by an earlier
// step.
std::size_t GraphemeCursor::next(std::size_t offset) {
    const std::size_t n = text_.size();
    const auto c = static_cast<unsigned char>(text_[offset]);
    if (c < 0x80) {
        if (offset + 1 >= n) return n;
        const auto d = static_cast<unsigned char>(text_[offset + 1]);
        if (c == '\r' && d == '\n') return offset + 2;
        // Nothing joins a control character or an ASCII character followed by ASCII.
        if (isAsciiControl(c) || d < 0x80) return offset + 1;
    }
    return nextSlow(offset);
}

std::size_t GraphemeCursor::nextSlow(std::size_t offset) {
    const std::size_t end = nextCluster(offset);
    // Charges the bytes of this cluster alone, so a walk pays extra just for the parts that needed
    // ICU.
    Work::transformed(end - offset);
    return end;
}

std::size_t GraphemeCursor::nextCluster(std::size_t offset) {
    // icu_ is set even when the setup fails, so a failure is remembered and not retried at each
    // step.
    if (!icu_) {
        auto icu = std::make_unique<Icu>();
        UErrorCode status = U_ZERO_ERROR;
        icu->text = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
        icu::BreakIterator* prototype = prototypeBreakIterator();
        if (U_SUCCESS(status) && prototype) {
            // Each cursor needs its own clone because setText ties the iterator to one text; the
            // prototype stays untouched for other cursors.
            icu->iterator.reset(prototype->clone());
            icu->iterator->setText(icu->text, status);
        }
        // Folds every kind of setup failure into one sign, a null iterator, which the check below
        // tests.
        if (U_FAILURE(status) || !icu->iterator) icu->iterator.reset();
        icu_ = icu.release();
    }
    // Without an iterator every scalar counts as a character: "e" with a combining acute becomes
    // two steps instead of one.
    if (!icu_->iterator) {
        const auto step = Platform::Utf8::decode(
            reinterpret_cast<const unsigned char*>(text_.data()) + offset, text_.size() - offset);
        return offset + step.length;
    }
    // A UText opened on UTF-8 uses byte offsets as its indexes, so the boundary needs no
    // conversion.
    const int32_t end = icu_->iterator->following(static_cast<int32_t>(offset));
    // DONE is negative and has to be tested before the cast to an unsigned size. A boundary that
    // does not advance is refused too, since the loops that call next() would not end.
    if (end == icu::BreakIterator::DONE || static_cast<std::size_t>(end) <= offset) {
        const auto step = Platform::Utf8::decode(
            reinterpret_cast<const unsigned char*>(text_.data()) + offset, text_.size() - offset);
        return offset + step.length;
    }
    return static_cast<std::size_t>(end) > text_.size() ? text_.size() : static_cast<std::size_t>(end);
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    // Charged before the allocation, for the largest possible result: one boundary per byte plus
    // the final size. "ab" gives 0, 1, 2, and an empty text gives the single entry 0.
    Work::built((text.size() + 1) * sizeof(std::size_t));
    std::vector<std::size_t> result;
    result.reserve(text.size() + 1);
    GraphemeCursor cursor(text);
    for (std::size_t i = 0; i < text.size(); i = cursor.next(i)) result.push_back(i);
    result.push_back(text.size());
    return result;
}

std::size_t graphemeCount(std::string_view text) {
    GraphemeCursor cursor(text);
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i = cursor.next(i)) ++count;
    return count;
}

std::vector<std::string> splitGraphemes(std::string_view text) {
    std::vector<std::string> result;
    Work::decoded(text.size());
    GraphemeCursor cursor(text);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t j = cursor.next(i);
        // Charged per piece as the vector grows, because the number of clusters is not known
        // beforehand.
        Work::built(sizeof(std::string));
        result.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return result;
}

char32_t firstScalar(std::string_view text) noexcept {
    if (text.empty()) return 0;
    return Platform::Utf8::decode(reinterpret_cast<const unsigned char*>(text.data()), text.size()).scalar;
}

bool isWhitespace(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isLetter(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_isalpha(static_cast<UChar32>(c));
}

bool isNumeric(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Broader than decimal digits: superscripts and fractions such as ½ have a numeric type as
    // well.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

const icu::Normalizer2* nfcInstance() {
    // Shared by all threads and owned by ICU, so it must not be deleted. Null if ICU could not
    // supply it.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

bool isNfc(std::string_view text) {
    if (isAscii(text)) return true;
    const icu::Normalizer2* n = nfcInstance();
    // Without a normalizer every text counts as normalized. This also keeps nfc() from reaching
    // its unchecked use of nfcInstance().
    if (!n) return true;
    Work::decoded(text.size());
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized =
        n->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    // A failed check counts as not normalized; nfc() then tries the conversion and returns the
    // text unchanged if that fails too.
    return U_SUCCESS(status) && normalized;
}

} // namespace

std::string nfc(std::string_view text) {
    if (isNfc(text)) return std::string(text);
    Work::transformed(text.size());
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    nfcInstance()->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                 nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

bool equal(std::string_view a, std::string_view b) {
    Work::scanned(std::min(a.size(), b.size()));
    if (a == b) return true;
    // Two NFC texts with different bytes cannot be equivalent. Otherwise both are normalized: C3
    // A9 against "e" CC 81 differs in bytes, yet both become C3 A9.
    if (isNfc(a) && isNfc(b)) return false;
    return nfc(a) == nfc(b);
}

int compare(std::string_view a, std::string_view b) {
    Work::scanned(std::min(a.size(), b.size()));
    int c;
    if (isNfc(a) && isNfc(b)) {
        c = a.compare(b);
    } else {
        c = nfc(a).compare(nfc(b));
    }
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Agrees with equal(): equivalent texts share one NFC form. The two branches may mix because the
// standard gives std::string and std::string_view the same hash for the same characters.
std::size_t hash(std::string_view text) {
    if (isNfc(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(nfc(text));
}

bool contains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    Work::scanned(haystack.size());
    // The raw search is valid only when both sides are NFC. Otherwise "e" would be found inside
    // "e" plus a combining acute, which normalizes to C3 A9 and does not contain it.
    if (isNfc(haystack) && isNfc(needle)) return haystack.find(needle) != std::string_view::npos;
    return nfc(haystack).find(nfc(needle)) != std::string::npos;
}

namespace {

using CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                             UErrorCode&);

// The exact signature of CaseMapping selects the right ICU overload when a caller takes its
// address. The empty locale name stands for the root locale, and a failure returns the text
// unchanged.
std::string mapCase(std::string_view text, CaseMapping map) {
    Work::transformed(text.size());
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

} // namespace

std::string toLower(std::string_view text) {
    if (isAscii(text)) {
        Work::built(text.size());
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The whole text goes to ICU in one call, because a mapping can depend on its neighbours: a
    // capital sigma ending a word lowers to a different letter.
    return mapCase(text, &icu::CaseMap::utf8ToLower);
}

std::string toUpper(std::string_view text) {
    if (isAscii(text)) {
        Work::built(text.size());
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return mapCase(text, &icu::CaseMap::utf8ToUpper);
}

void appendScalar(std::string& out, char32_t scalar) {
    Platform::Utf8::append(out, scalar);
}

} // namespace Jinja::Text
