/*
 * Handles UTF-8 text by byte offset: it reads scalars, checks and repairs bytes, finds character
 * boundaries, normalizes, changes case, tests categories and converts to and from UTF-16. Scalar
 * loops go through nextScalar, which moves past ill-formed bytes too, so they reach the end on bad
 * input. ICU does the full Unicode work, and quick byte tests spare simple text the trip through
 * normalization, lowercasing and boundary search. The only state kept here between calls is one
 * break iterator per thread.
 */
#include "Tokenizers/Unicode.h"

#include "Platform/Foundation/Utf8.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace Tokenizers::Text {

void appendUtf8(std::string& out, char32_t c) {
    Platform::Utf8::append(out, c);
}

std::string utf8(char32_t scalar) {
    std::string out;
    appendUtf8(out, scalar);
    return out;
}

namespace {

// Reads one scalar; on ill-formed input returns U+FFFD and the length of the maximal ill-formed
// subsequence (at least one byte).
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length, bool& valid) {
    const auto step =
        Platform::Utf8::decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
    length = step.length;
    valid = step.valid;
    return step.scalar;
}

// ICU owns these shared instances, so callers must not delete what they get.
const icu::Normalizer2& normalizer(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* result = nullptr;
    switch (form) {
    case NormalizationForm::nfd:
        result = icu::Normalizer2::getNFDInstance(status);
        break;
    case NormalizationForm::nfc:
        result = icu::Normalizer2::getNFCInstance(status);
        break;
    case NormalizationForm::nfkd:
        result = icu::Normalizer2::getNFKDInstance(status);
        break;
    case NormalizationForm::nfkc:
        result = icu::Normalizer2::getNFKCInstance(status);
        break;
    }
    if (U_FAILURE(status) || result == nullptr) throw std::runtime_error("ICU normalizer data unavailable");
    return *result;
}

// Text in which every scalar is below U+0300 and no CR is followed by LF: each scalar is then a
// character of its own and the text is in every normalization form's canonical shape already.
bool isSimpleText(std::string_view text) {
    // This does not prove the text well-formed: a stray continuation byte passes, so a caller that
    // needs valid UTF-8 must check that separately.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // U+02FF is CB BF and U+0300 is CC 80, while continuation bytes stop at 0xBF, so one
        // comparison per byte decides without decoding.
        if (b >= 0xCC) return false; // lead bytes of U+0300 and above
        // CR LF is one character made of two scalars, which would break the rule of one character
        // per scalar.
        if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return false;
    }
    return true;
}

// Lets unique_ptr release the UText that utext_openUTF8 allocates, also when an exception is
// thrown.
struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

// A break iterator is costly to create and holds a position, so threads cannot share one; each
// builds its own on first use and keeps it. If creation throws, the next call on that thread tries
// again.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU break iterator unavailable");
        return it;
    }();
    return *iterator;
}

} // namespace

// `offset` must be below the text's size. For "é" at 0 this returns U+00E9 and leaves the offset
// at 2. Ill-formed bytes come back as U+FFFD, which the caller cannot tell from a real U+FFFD in
// the text.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    std::size_t length = 0;
    bool valid = false;
    const char32_t c = decodeAt(text, offset, length, valid);
    offset += length;
    return c;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    // A scalar takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) out.push_back(nextScalar(text, i));
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy allows a read from any alignment. The mask tests the top bit of all eight
            // bytes together, so byte order does not matter.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        // Either fewer than eight bytes are left or a non-ASCII byte is among the next eight, so
        // the scan goes on by one scalar and then tries whole words again.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        bool valid = false;
        decodeAt(bytes, i, length, valid);
        if (!valid) return false;
        i += length;
    }
    return true;
}

// A whole ill-formed subsequence becomes a single U+FFFD. That takes three bytes, so the result
// can outgrow the input: "a", the byte FF and "b" turn from 3 bytes into 5.
std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t length = 0;
        bool valid = false;
        decodeAt(bytes, i, length, valid);
        if (valid) {
            out.append(bytes.substr(i, length));
        } else {
            appendUtf8(out, replacementCharacter);
        }
        i += length;
    }
    return out;
}

// The offsets start with 0 and end with the text's size, so n characters give n + 1 of them: "aé"
// gives 0, 1, 3 and an empty text just 0. The three functions below depend on this.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds;
    bounds.reserve(text.size() + 1);
    if (isSimpleText(text)) {
        std::size_t i = 0;
        while (i < text.size()) {
            bounds.push_back(i);
            nextScalar(text, i);
        }
        bounds.push_back(text.size());
        return bounds;
    }
    if (!isValidUtf8(text)) {
        // Ill-formed input: fall back to scalar boundaries of the raw bytes, one per maximal
        // ill-formed subsequence, so no offset ever lands inside a sequence.
        std::size_t i = 0;
        while (i < text.size()) {
            bounds.push_back(i);
            nextScalar(text, i);
        }
        bounds.push_back(text.size());
        return bounds;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Over a UTF-8 UText the iterator reports byte offsets, so its positions need no conversion.
    std::unique_ptr<UText, UTextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU text unavailable");
    icu::BreakIterator& it = characterBreaks();
    it.setText(ut.get(), status);
    for (int32_t b = it.first(); b != icu::BreakIterator::DONE; b = it.next()) {
        bounds.push_back(static_cast<std::size_t>(b));
    }
    // Detach the iterator from the text before the UText goes away.
    it.setText(icu::UnicodeString());
    // Makes sure the closing offset is there even if the iterator stopped early.
    if (bounds.empty() || bounds.back() != text.size()) bounds.push_back(text.size());
    return bounds;
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    const auto bounds = graphemeBoundaries(text);
    out.reserve(bounds.size());
    // Neighbouring offsets frame one character. The views point into `text`, so it must outlive
    // them.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        out.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    // There is at least one offset for any text, so the subtraction cannot wrap.
    return graphemeBoundaries(text).size() - 1;
}

std::size_t graphemeEnd(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    // Characters never span more than this in practice; look at a window for speed, widened when
    // the window ends inside the character.
    std::size_t window = 64;
    while (true) {
        std::size_t end = std::min(text.size(), offset + window);
        // A window cut inside a UTF-8 sequence would read as ill-formed and split wrongly.
        while (end < text.size() && end > offset + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        const auto bounds = graphemeBoundaries(text.substr(offset, end - offset));
        // More than two offsets mean that a second character begins inside the window, so the
        // first one's end is known. With just two it may run past the cut, and the window grows
        // from 64 to 256, then 1024. bounds[1] exists because the slice holds at least one byte.
        if (bounds.size() > 2 || end == text.size()) return offset + bounds[1];
        window *= 4;
    }
}

bool isOwnCanonicalKey(std::string_view text) {
    // Text below U+0300 holds no combining marks, so its canonical composition is itself.
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // False does not mean that normalizing would change the text: CR LF followed by "é" fails only
    // because isSimpleText refuses CR LF. The validity test is needed because isSimpleText accepts
    // stray continuation bytes.
    return ascii || (isSimpleText(text) && isValidUtf8(text));
}

std::string normalize(std::string_view text, NormalizationForm form) {
    // ASCII is its own form in every normalization.
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // The second shortcut is for nfc alone: "é" splits in two under nfd, and a no-break space
    // becomes a plain one under nfkc.
    if (ascii || (form == NormalizationForm::nfc && isOwnCanonicalKey(text))) return std::string(text);
    // Repairing first keeps the result well-formed even when ICU fails and `input` itself is
    // returned.
    const std::string input = isValidUtf8(text) ? std::string(text) : decodeUtf8Lossy(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    normalizer(form).normalizeUTF8(0, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())),
                                   sink, nullptr, status);
    if (U_FAILURE(status)) return input;
    return out;
}

// Equal text in different spellings gets the same bytes: "e" with U+0301 and the single U+00E9
// both give C3 A9, so keys can be compared or hashed directly.
std::string canonicalKey(std::string_view text) {
    return normalize(text, NormalizationForm::nfc);
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // become a dotless i. The length may change, as U+0130 becomes "i" plus U+0307.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string foldingDiacritics(std::string_view text) {
    // Decomposing puts the accent in a scalar of its own: "é" becomes "e" and U+0301, the mark is
    // dropped and "e" remains. The final nfc pass rejoins what was split but not dropped, such as
    // Hangul syllables.
    const std::string decomposed = normalize(text, NormalizationForm::nfd);
    std::string kept;
    kept.reserve(decomposed.size());
    std::size_t i = 0;
    while (i < decomposed.size()) {
        const std::size_t start = i;
        const char32_t c = nextScalar(decomposed, i);
        // Only non-spacing marks go; spacing and enclosing marks are kept.
        if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
        kept.append(decomposed, start, i - start);
    }
    return normalize(kept, NormalizationForm::nfc);
}

bool isWhiteSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Narrower than isWhiteSpace: line feed and carriage return are control characters, so they are
// not blank.
bool isBlank(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Goes by Unicode category, so "$" and "+", which are symbols, give false.
bool isPunctuationCategory(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

// Tab and line feed are control characters and give true, so a caller that treats them as white
// space must test that first. Which scalars are unassigned depends on the ICU data in use.
bool isOtherCategory(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
        return true;
    default:
        return false;
    }
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = nextScalar(text, i);
        // Scalars past the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
        // its upper bits 0x3D give D83D and its low ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate is joined only with a low one right after it: D83D DE00 gives U+1F600
        // again, and the extra step skips the half already used. A surrogate without its partner
        // goes to appendUtf8 as it is.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
    return out;
}

} // namespace Tokenizers::Text
