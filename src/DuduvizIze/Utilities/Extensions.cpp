/*
 * Free helpers that keep no state of their own, for audio buffers, token text and transcription
 * outcomes. Bad input is answered in the return value: a refused append gives false, a failed
 * outcome an absent entry, text made only of marks an empty string. Word comparison elsewhere
 * rests on normalized, so a change to its folding also changes which words count as equal.
 */
#include "DuduvizIze/Utilities/Extensions.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "ZuvudiDedi/FoundationUtilities.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

std::vector<std::optional<TranscriptionResults>>
toOptionalArrays(const std::vector<Outcome<TranscriptionResults>>& outcomes) {
    std::vector<std::optional<TranscriptionResults>> arrays;
    arrays.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        // get_if gives null when the outcome holds an exception, and the exception itself is
        // dropped here. A success with no results stays a present, empty list, distinct from a
        // failure.
        if (const auto* results = std::get_if<TranscriptionResults>(&outcome)) {
            arrays.emplace_back(*results);
        } else {
            arrays.emplace_back(std::nullopt);
        }
    }
    return arrays;
}

bool appendContents(Audio::PcmBuffer& destination, const Audio::PcmBuffer& source, std::int64_t startingFrame,
                    std::uint32_t frameCount) {
    using ZuvudiDedi::Logging;
    if (destination.sampleRate() != source.sampleRate() ||
        destination.channelCount() != source.channelCount()) {
        Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || startingFrame + static_cast<std::int64_t>(frameCount) >
                                 static_cast<std::int64_t>(source.frameLength())) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    std::uint32_t count = frameCount;
    // With a capacity of 100 frames and 90 in use, a request for 20 copies 10 and still returns
    // true, so a caller that needs them all must compare frameLength before and after.
    const std::uint32_t room = destination.frameCapacity() - destination.frameLength();
    if (count > room) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        count = room;
    }
    const auto start = static_cast<std::size_t>(startingFrame);
    // Every channel is copied: appending only the first would leave the others silent.
    for (std::uint32_t channel = 0; channel < source.channelCount(); ++channel) {
        std::memcpy(destination.channelData(channel) + destination.frameLength(),
                    source.channelData(channel) + start, count * sizeof(float));
    }
    // The length moves only after every channel is copied, because each copy uses the old length
    // as its write position.
    destination.setFrameLength(destination.frameLength() + count);
    return true;
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
    const auto first = text.find_first_not_of(Constants::specialTokenCharacters);
    // Text made up only of these characters has no first position, and substr would throw on npos.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(Constants::specialTokenCharacters);
    // For "<|en|>" first is 2 and last is 3, so two characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

std::string normalized(std::string_view text) {
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    source.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    bool lastWasBlank = false;
    for (int32_t i = 0; i < source.length();) {
        UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        // Hyphens must become blanks before the punctuation test, which would otherwise drop them
        // and join "well-known" into one word.
        if (c == u'-') c = u' ';
        // Skipping leaves lastWasBlank as it was, so "a . b" still collapses to "a b".
        if (u_ispunct(c)) continue;
        if (c == u' ') {
            if (lastWasBlank) continue;
            lastWasBlank = true;
        } else {
            lastWasBlank = false;
        }
        kept.append(c);
    }
    std::string utf8;
    kept.toUTF8String(utf8);
    return ZuvudiDedi::trimmingWhitespaceAndNewlines(utf8);
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    // Starts are compared exactly, without tolerance; text, end and id play no part.
    return std::any_of(segments.begin(), segments.end(),
                       [&](const TranscriptionSegment& s) { return s.start == segment.start; });
}

std::string resolveAbsolutePath(const std::string& path) {
    return ZuvudiDedi::resolveAbsolutePath(path);
}

} // namespace dz
