#include "DuduvizIze/Core/Text/SegmentSeeker.h"

#include <algorithm>

namespace dz {

namespace {

constexpr float secondsPerTimeToken = 0.02f;

} // namespace

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& result, const DecodingOptions& options, std::int64_t allSegmentsCount,
    std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
    std::int64_t /*specialToken*/, const WhisperTokenizer& tokenizer) const {
    // A silent window is skipped unless its average log-probability rescues it.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
        !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold)) {
        return {currentSeek + segmentSize, std::nullopt};
    }

    const std::vector<std::int64_t>& tokens = result.tokens;
    const std::size_t count = tokens.size();
    const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    const std::int64_t textLimit = tokenizer.specialTokens().specialTokenBegin;

    const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    const bool singleTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && isTimestamp(count - 2) && !isTimestamp(count - 1);
    bool noTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && !isTimestamp(count - 2) && !isTimestamp(count - 1);

    const auto text = [&](std::size_t from, std::size_t to) {
        std::vector<std::int64_t> slice;
        for (std::size_t i = from; i < to; ++i) {
            if (!options.skipSpecialTokens || tokens[i] < textLimit) slice.push_back(tokens[i]);
        }
        return tokenizer.decode(slice);
    };
    const auto logProbs = [&](std::size_t from, std::size_t to) {
        const std::size_t available = result.tokenLogProbs.size();
        return std::vector<std::map<std::int64_t, float>>(
            result.tokenLogProbs.begin() + std::min(from, available),
            result.tokenLogProbs.begin() + std::min(to, available));
    };
    const auto segment = [&](std::int64_t id, float start, float end, std::size_t from, std::size_t to) {
        TranscriptionSegment s;
        s.id = id;
        s.seek = currentSeek;
        s.start = start;
        s.end = end;
        s.text = text(from, to);
        s.tokens.assign(tokens.begin() + from, tokens.begin() + to);
        s.tokenLogProbs = logProbs(from, to);
        s.temperature = result.temperature;
        s.avgLogprob = result.avgLogProb;
        s.compressionRatio = result.compressionRatio;
        s.noSpeechProb = result.noSpeechProb;
        return s;
    };
    const auto timeOf = [&](std::int64_t token) {
        return static_cast<float>(token - timeToken) * secondsPerTimeToken;
    };

    std::vector<std::size_t> sliceEnds;
    for (std::size_t i = 1; i < count; ++i) {
        if (isTimestamp(i) && isTimestamp(i - 1)) sliceEnds.push_back(i);
    }

    if (!sliceEnds.empty()) {
        std::int64_t seek = currentSeek + segmentSize;
        if (!noTimestampEnding) {
            const std::size_t last = sliceEnds.back();
            const std::int64_t seekToken = singleTimestampEnding ? tokens[count - 2] : tokens[last];
            // In double precision: 0.20 s must give 3200 samples, not 3199.
            seek = currentSeek + static_cast<std::int64_t>(static_cast<double>(seekToken - timeToken) * 0.02 *
                                                           static_cast<double>(sampleRate));
            if (seek <= currentSeek) {
                // A seek that does not move would decode this window again and again.
                noTimestampEnding = true;
                seek = currentSeek + segmentSize;
            }
        }
        if (singleTimestampEnding && !noTimestampEnding) {
            std::size_t lastTimestamp = count - 2;
            sliceEnds.push_back(lastTimestamp + 1);
        } else if (noTimestampEnding && sliceEnds.back() != count) {
            sliceEnds.push_back(count);
        }

        std::vector<TranscriptionSegment> segments;
        std::size_t previous = 0;
        for (std::size_t end : sliceEnds) {
            std::optional<std::int64_t> firstTimestamp;
            std::optional<std::int64_t> lastTimestamp;
            for (std::size_t i = previous; i < end; ++i) {
                if (!isTimestamp(i)) continue;
                if (!firstTimestamp) firstTimestamp = tokens[i];
                lastTimestamp = tokens[i];
            }
            const float start = timeOffset + (firstTimestamp ? timeOf(*firstTimestamp) : 0.0f);
            const float stop = timeOffset + (lastTimestamp ? timeOf(*lastTimestamp) : 0.0f);
            segments.push_back(segment(allSegmentsCount + static_cast<std::int64_t>(segments.size()), start,
                                       stop, previous, end));
            previous = end;
        }
        return {seek, std::move(segments)};
    }

    float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    std::optional<std::int64_t> lastAboveStart;
    for (std::int64_t token : tokens) {
        if (token > timeToken) lastAboveStart = token;
    }
    if (lastAboveStart) duration = timeOf(*lastAboveStart);
    std::vector<TranscriptionSegment> segments;
    segments.push_back(segment(allSegmentsCount, timeOffset, timeOffset + duration, 0, count));
    return {currentSeek + segmentSize, std::move(segments)};
}

} // namespace dz
