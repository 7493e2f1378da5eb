#include "Tokenizers/Regex.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace Tokenizers {

namespace {

// Every search is bounded: an expression from a tokenizer file such as "(a+)+$" backtracks
// exponentially, and decoding runs on every transcription. The unit is the engine's own (ten
// thousand steps, about a millisecond); the tokenizers' real expressions need a few steps per
// character, so the bound grows with the text and stays far above them.
int32_t searchTimeLimit(std::size_t length16) {
    return static_cast<int32_t>(std::min<std::size_t>(1000 + length16 / 1000, INT32_MAX));
}

} // namespace

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

struct Regex::Matcher::State {
    std::u16string text16;
    std::vector<std::size_t> byteOffsets; // per UTF-16 index, plus one past the end
    icu::UnicodeString subject;
    std::unique_ptr<icu::RegexMatcher> matcher;
};

Regex::Regex(std::string pattern) : pattern_(std::move(pattern)) {}

Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern) {
    if (!Text::isValidUtf8(pattern)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status) || !compiled) return nullptr;
    std::shared_ptr<Regex> regex(new Regex(std::string(pattern)));
    regex->compiled_ = std::make_unique<Compiled>();
    regex->compiled_->pattern = std::move(compiled);
    return regex;
}

std::string Regex::escapedPattern(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        const auto b = static_cast<unsigned char>(c);
        const bool asciiPunctuation =
            b >= 0x21 && b <= 0x7E &&
            !((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'));
        if (asciiPunctuation) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Regex::Matcher::Matcher(const Regex& regex, std::string_view text) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.text16.reserve(text.size());
    s.byteOffsets.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = Text::nextScalar(text, i);
        if (c >= 0x10000) {
            s.text16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            s.text16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            s.byteOffsets.push_back(start);
            s.byteOffsets.push_back(start);
        } else {
            s.text16.push_back(static_cast<char16_t>(c));
            s.byteOffsets.push_back(start);
        }
    }
    s.byteOffsets.push_back(text.size());
    s.subject = icu::UnicodeString(false, s.text16.data(), static_cast<int32_t>(s.text16.size()));
    UErrorCode status = U_ZERO_ERROR;
    s.matcher.reset(regex.compiled_->pattern->matcher(s.subject, status));
    if (U_FAILURE(status)) {
        s.matcher.reset();
        return;
    }
    // The engine's backtracking memory grows with the length of a run that a loop such as
    // "\s+(?!\S)" covers; its fixed default gives up on runs of a few hundred thousand
    // characters. A limit in proportion to the text lets every run be searched.
    constexpr std::int64_t defaultLimit = 8 << 20;
    const std::int64_t wanted =
        std::max<std::int64_t>(defaultLimit, 64 * static_cast<std::int64_t>(s.text16.size()));
    s.matcher->setStackLimit(static_cast<int32_t>(std::min<std::int64_t>(wanted, INT32_MAX)), status);
    s.matcher->setTimeLimit(searchTimeLimit(s.text16.size()), status);
    pattern_ = &regex.pattern();
}

void Regex::Matcher::check(int code) const {
    const auto status = static_cast<UErrorCode>(code);
    // A search the engine cannot finish must not pass for "no further match": the rest of the
    // text would be lost without a word.
    if (status == U_REGEX_TIME_OUT) {
        throw TokenizerError::tooLong(
            fmt::format("the expression {} takes too long to search {} characters (it backtracks without "
                        "bound)",
                        *pattern_, state_->text16.size()));
    }
    if (U_FAILURE(status)) {
        throw TokenizerError::tooLong(
            fmt::format("{} characters could not be searched with the expression {} ({})",
                        state_->text16.size(), *pattern_, u_errorName(status)));
    }
}

Regex::Matcher::~Matcher() = default;

std::size_t Regex::Matcher::toByteOffset(long long index16) const {
    if (index16 < 0) return npos;
    const auto k = static_cast<std::size_t>(index16);
    return k < state_->byteOffsets.size() ? state_->byteOffsets[k] : state_->byteOffsets.back();
}

long long Regex::Matcher::toIndex16(std::size_t byteOffset) const {
    const auto& offsets = state_->byteOffsets;
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), byteOffset);
    return static_cast<long long>(it - offsets.begin());
}

bool Regex::Matcher::find(std::size_t from) {
    if (!state_->matcher) return false;
    const long long start = toIndex16(from);
    if (start > static_cast<long long>(state_->text16.size())) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(start, status);
    check(status);
    return found;
}

bool Regex::Matcher::findNext() {
    if (!state_->matcher) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(status);
    check(status);
    return found;
}

int Regex::Matcher::groupCount() const {
    return state_->matcher ? state_->matcher->groupCount() : 0;
}

std::size_t Regex::Matcher::start(int group) const {
    UErrorCode status = U_ZERO_ERROR;
    const int64_t index = state_->matcher->start64(group, status);
    return U_SUCCESS(status) ? toByteOffset(index) : npos;
}

std::size_t Regex::Matcher::end(int group) const {
    UErrorCode status = U_ZERO_ERROR;
    const int64_t index = state_->matcher->end64(group, status);
    return U_SUCCESS(status) ? toByteOffset(index) : npos;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    const icu::UnicodeString subject =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementTemplate.data(), static_cast<int32_t>(replacementTemplate.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(subject, status));
    if (U_FAILURE(status)) return std::string(text);
    matcher->setTimeLimit(searchTimeLimit(static_cast<std::size_t>(subject.length())), status);
    // The engine's own replaceAll takes a search that gave up for the last match; each search is
    // checked here instead.
    icu::UnicodeString result;
    for (;;) {
        const bool found = matcher->find(status);
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
            throw TokenizerError::tooLong(fmt::format(
                "the expression {} takes too long to search {} characters (it backtracks without bound)",
                pattern_, subject.length()));
        }
        if (U_FAILURE(status) || !found) break;
        matcher->appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) break;
    }
    if (U_FAILURE(status)) return std::string(text); // a template naming a group the pattern lacks
    matcher->appendTail(result);
    std::string out;
    result.toUTF8String(out);
    return out;
}

} // namespace Tokenizers
