/*
 * Turns the decoded tokens of one audio window into timed segments, and times the words inside
 * segments. findSeekPointAndSegments cuts the tokens at pairs of timestamps and tells where the
 * next window starts. addWordTimestamps picks the alignment rows of the segments' tokens, finds a
 * path through them by dynamic time warping, turns the path into word times, shortens and merges
 * words, and deals them out to the segments. The steps share no state; token order alone ties
 * rows, words and segments together.
 */
#include "DuduvizIze/Core/Text/SegmentSeeker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "DuduvizIze/Core/WhisperError.h"
#include "Tokenizers/Unicode.h"
#include "ZuvudiDedi/FoundationUtilities.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

namespace {

// Serves both timestamp tokens and columns of the alignment matrix: 50 steps, or column 50, are
// 1.0 s.
constexpr float secondsPerTimeToken = 0.02f;
// The word pass gets no sample rate, so it turns the seek into seconds with this one: 480000
// samples are 30 s.
constexpr float wordSampleRate = 16000.0f;

} // namespace

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& result, const DecodingOptions& options, std::int64_t allSegmentsCount,
    std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
    std::int64_t /*specialToken*/, const WhisperTokenizer& tokenizer) const {
    // A silent window is skipped unless its average log-probability rescues it.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
        !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold)) {
        // With thresholds of 0.6 and -1.0, a window with a no-speech probability of 0.8 is skipped
        // at an average of -1.5 and kept at -0.5. The seek moves on even though there are no
        // segments.
        return {currentSeek + segmentSize, std::nullopt};
    }

    const std::vector<std::int64_t>& tokens = result.tokens;
    const std::size_t count = tokens.size();
    const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    const std::int64_t textLimit = tokenizer.specialTokens().specialTokenBegin;

    const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    // True when the last three tokens are a non-timestamp, one timestamp and a closing token that
    // is no timestamp.
    const bool singleTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && isTimestamp(count - 2) && !isTimestamp(count - 1);
    bool noTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && !isTimestamp(count - 2) && !isTimestamp(count - 1);

    // Special tokens are left out of the text only; the segment's token list keeps the whole
    // slice.
    const auto text = [&](std::size_t from, std::size_t to) {
        std::vector<std::int64_t> slice;
        for (std::size_t i = from; i < to; ++i) {
            if (!options.skipSpecialTokens || tokens[i] < textLimit) slice.push_back(tokens[i]);
        }
        return tokenizer.decode(slice);
    };
    // Both ends are clamped, so a result with fewer log-probabilities than tokens gives a shorter
    // list instead of a read past the end.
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
    // Two timestamps side by side close one segment and open the next, and the cut falls before
    // the second. With timestamps at indexes 0, 2, 3 and 5 the only cut is 3, so slices begin at 0
    // and 3.
    for (std::size_t i = 1; i < count; ++i) {
        if (isTimestamp(i) && isTimestamp(i - 1)) sliceEnds.push_back(i);
    }

    if (!sliceEnds.empty()) {
        std::int64_t seek = currentSeek + segmentSize;
        if (!noTimestampEnding) {
            const std::size_t last = sliceEnds.back();
            // The next window starts at the last timestamp that closed a segment. 250 steps above
            // timeToken are 5 s, or 80000 samples at 16000 Hz.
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
        // The closing token stays out: with 7 tokens, the timestamp at index 5 ends the last slice
        // at 6. With no timestamp at the end, or a seek that did not move, the last slice takes in
        // all that is left. Otherwise tokens after the last cut are dropped, as the next window
        // starts at that timestamp.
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

    // Without a pair of timestamps all tokens become one segment, as long as the window unless a
    // timestamp gives another length.
    float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    std::optional<std::int64_t> lastAboveStart;
    for (std::int64_t token : tokens) {
        // The comparison is strict, so a timestamp of zero does not give the segment a length of
        // zero. The last match counts, not the greatest.
        if (token > timeToken) lastAboveStart = token;
    }
    if (lastAboveStart) duration = timeOf(*lastAboveStart);
    std::vector<TranscriptionSegment> segments;
    segments.push_back(segment(allSegmentsCount, timeOffset, timeOffset + duration, 0, count));
    return {currentSeek + segmentSize, std::move(segments)};
}

// MARK: - Word timestamps

std::optional<std::vector<TranscriptionSegment>>
SegmentSeeking::addWordTimestamps(const std::vector<TranscriptionSegment>&, const ML::MultiArray&,
                                  const WhisperTokenizer&, std::int64_t, std::int64_t, const std::string&,
                                  const std::string&, float, const DecodingOptions&,
                                  const TranscriptionTimings&) const {
    throw WhisperError::segmentingFailed("This segment seeker does not time words");
}

namespace {

// The whole word has to be the mark: "." counts, "end." does not. So this has to be asked before
// mergePunctuations joins marks to words.
bool isSentenceEnd(std::string_view word) {
    static constexpr std::string_view marks[] = {".", "\u3002", "!", "\uff01", "?", "\uff1f"};
    return std::find(std::begin(marks), std::end(marks), word) != std::end(marks);
}

// White space here is the blanks: tab and the space separators, not line breaks.
std::string trimmedBlanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!Tokenizers::Text::isBlank(Tokenizers::Text::nextScalar(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // The end moves only past a scalar that is not blank, so inner blanks stay and trailing ones
    // fall away: " a b " becomes "a b".
    for (std::size_t at = begin; at < text.size();) {
        if (!Tokenizers::Text::isBlank(Tokenizers::Text::nextScalar(text, at))) end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

bool startsWithBlank(std::string_view text) {
    if (text.empty()) return false;
    std::size_t offset = 0;
    return Tokenizers::Text::isBlank(Tokenizers::Text::nextScalar(text, offset));
}

// This is a substring search: several marks match only if the set holds them side by side in that
// order, and an empty text matches every set.
bool belongsTo(std::string_view text, std::string_view set) {
    return set.find(text) != std::string_view::npos;
}

// Start, end and probability come from timesOf alone. The result is a new object, so callers may
// assign it over one of the arguments.
WordTiming joinedWord(const WordTiming& first, const WordTiming& second, const WordTiming& timesOf) {
    WordTiming word = timesOf;
    word.word = first.word + second.word;
    word.tokens = first.tokens;
    word.tokens.insert(word.tokens.end(), second.tokens.begin(), second.tokens.end());
    return word;
}

float roundedTime(float value) {
    return ZuvudiDedi::rounded(value, 2);
}

} // namespace

// The matrix value is taken off the cost, so high weights draw the path. Diagonal and up win only
// when strictly below both others; otherwise the step goes left. Costs 1, 2 and 3 with a value of
// 0.5 give 0.5 and step 0.
std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) {
    if (costDiagonal < costUp && costDiagonal < costLeft) return {costDiagonal - matrixValue, 0};
    if (costUp < costDiagonal && costUp < costLeft) return {costUp - matrixValue, 1};
    return {costLeft - matrixValue, 2};
}

WarpingPath SegmentSeeker::dynamicTimeWarping(const ML::MultiArray& matrix) const {
    const auto& shape = matrix.shape();
    if (shape.size() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    const int rows = shape[0];
    const int columns = shape[1];
    // Without a row or a column there is no path.
    if (rows <= 0 || columns <= 0) return {};

    const std::size_t width = static_cast<std::size_t>(columns) + 1;
    const double infinity = std::numeric_limits<double>::infinity();
    // The table has one extra row and column, infinite except for the corner, so the path has to
    // start at the first row and first column of the matrix.
    std::vector<double> cost((static_cast<std::size_t>(rows) + 1) * width, infinity);
    std::vector<std::vector<int>> trace(static_cast<std::size_t>(rows) + 1, std::vector<int>(width, -1));
    cost[0] = 0;
    // Along the border only one direction stays inside the table; these steps lead backtrace from
    // there to the corner. The corner keeps -1, as the walk ends before reading it.
    for (std::size_t j = 1; j < width; ++j) trace[0][j] = 2;
    for (std::size_t i = 1; i <= static_cast<std::size_t>(rows); ++i) trace[i][0] = 1;

    const auto& strides = matrix.strides();
    for (int i = 1; i <= rows; ++i) {
        const std::size_t row = static_cast<std::size_t>(i) * width;
        const std::size_t above = row - width;
        for (int j = 1; j <= columns; ++j) {
            const double value = matrix.value(static_cast<std::size_t>(i - 1) * strides[0] +
                                              static_cast<std::size_t>(j - 1) * strides[1]);
            const auto [c, t] =
                minCostAndTrace(cost[above + j - 1], cost[above + j], cost[row + j - 1], value);
            cost[row + j] = c;
            trace[i][j] = t;
        }
    }
    return backtrace(trace);
}

// Walks from the last cell to the corner and then reverses the path. Table cell (i, j) stands for
// row i - 1 and column j - 1 of the matrix. Every accepted step lowers i or j, so the walk ends or
// throws.
WarpingPath SegmentSeeker::backtrace(const std::vector<std::vector<int>>& traceMatrix) const {
    WarpingPath path;
    if (traceMatrix.empty()) return path;
    std::size_t i = traceMatrix.size() - 1;
    std::size_t j = traceMatrix[0].size() - 1;
    while (i > 0 || j > 0) {
        path.textIndices.push_back(static_cast<int>(i) - 1);
        path.timeIndices.push_back(static_cast<int>(j) - 1);
        const int step = j < traceMatrix[i].size() ? traceMatrix[i][j] : -1;
        if (step == 0 && i > 0 && j > 0) {
            --i;
            --j;
        } else if (step == 1 && i > 0) {
            --i;
        } else if (step == 2 && j > 0) {
            --j;
        } else {
            throw WhisperError::segmentingFailed(
                fmt::format("Invalid trace value {} at ({}, {})", step, i, j));
        }
    }
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

// Gives each word the time span of its tokens' rows on the warping path. When the result is empty,
// addWordTimestamps returns the segments with empty word lists.
std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                     const ML::MultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) const {
    const WarpingPath path = dynamicTimeWarping(alignmentWeights);
    const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() < 2) return {};

    std::vector<float> startTimes = {0.0f};
    std::vector<float> endTimes;
    // A token begins at the column where the path enters its row, and the token before it ends
    // there. Text indices 0 0 1 1 over time indices 0 1 2 3 give starts of 0 and 0.04 s and ends
    // of 0.04 and 0.06 s.
    for (std::size_t k = 1; k < path.textIndices.size(); ++k) {
        if (path.textIndices[k] != path.textIndices[k - 1]) {
            const float jump = static_cast<float>(path.timeIndices[k]) * secondsPerTimeToken;
            startTimes.push_back(jump);
            endTimes.push_back(jump);
        }
    }
    const int lastFrame = path.timeIndices.empty() ? 1500 : path.timeIndices.back();
    endTimes.push_back(static_cast<float>(lastFrame) * secondsPerTimeToken);

    std::vector<WordTiming> alignment;
    std::size_t t = 0;
    for (std::size_t w = 0; w < split.words.size(); ++w) {
        const std::vector<std::int64_t>& tokens = split.wordTokens[w];
        const std::size_t n = tokens.size();
        if (n == 0) continue;
        // The path has one jump per row; a split that covers more tokens than the matrix has rows
        // cannot be timed.
        if (t + n > startTimes.size() || t + n > endTimes.size()) {
            ZuvudiDedi::Logging::debug(fmt::format(
                "Word timings: {} tokens in the words, {} rows in the alignment", t + n, startTimes.size()));
            return {};
        }
        // The word's probability is the geometric mean of its tokens' probabilities:
        // log-probabilities of -0.1 and -0.3 give exp(-0.2), about 0.82.
        float sum = 0;
        for (std::size_t k = t; k < t + n && k < tokenLogProbs.size(); ++k) sum += tokenLogProbs[k];
        alignment.push_back(WordTiming{split.words[w], tokens, startTimes[t], endTimes[t + n - 1],
                                       std::exp(sum / static_cast<float>(n))});
        t += n;
    }
    return alignment;
}

SegmentSeeker::DurationConstraints
SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const {
    std::vector<float> durations;
    for (const WordTiming& word : alignment) {
        const float duration = word.end - word.start;
        if (duration > 0) durations.push_back(duration);
    }
    std::sort(durations.begin(), durations.end());
    float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    median = std::min(median, 0.7f);
    return {median, 2 * median};
}

// A mark keeps its start and the word after a mark keeps its end, so the excess goes to the pause
// between sentences. With a limit of 1.0, a mark from 3.0 to 5.5 ends at 4.0, and a word after it
// from 5.5 to 8.0 starts at 7.0. The first word is never changed.
std::vector<WordTiming>
SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                     float maxDuration) const {
    if (alignment.size() < 2) return alignment;
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        WordTiming& word = alignment[i];
        if (word.end - word.start <= maxDuration) continue;
        if (isSentenceEnd(word.word)) {
            word.end = word.start + maxDuration;
        } else if (isSentenceEnd(alignment[i - 1].word)) {
            word.start = word.end - maxDuration;
        }
    }
    return alignment;
}

// Runs over the words three times: opening marks join the word after them, closing marks the word
// before them, and bare marks still left are dropped. The second pass reads the output of the
// first, so a word may gain marks on both sides.
std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         const std::string& prepended,
                                                         const std::string& appended) const {
    if (alignment.empty()) return {};

    // Opening marks: a mark with a blank before it joins the word after it. A run of marks joins
    // as a whole: the join is made from the last output word, which ends with the previous mark.
    std::vector<WordTiming> withPrepended;
    if (!belongsTo(trimmedBlanks(alignment[0].word), prepended)) withPrepended.push_back(alignment[0]);
    for (std::size_t k = 1; k < alignment.size(); ++k) {
        const WordTiming& previous = alignment[k - 1];
        const WordTiming& current = alignment[k];
        if (startsWithBlank(previous.word) && belongsTo(trimmedBlanks(previous.word), prepended)) {
            if (withPrepended.empty()) {
                withPrepended.push_back(joinedWord(previous, current, current));
            } else {
                withPrepended.back() = joinedWord(withPrepended.back(), current, current);
            }
        } else {
            withPrepended.push_back(current);
        }
    }
    if (withPrepended.empty()) return {};

    // Closing marks join the word before them unless it ends with a blank; a run of marks joins
    // the same word, so no word is lost.
    std::vector<WordTiming> withAppended = {withPrepended[0]};
    for (std::size_t k = 1; k < withPrepended.size(); ++k) {
        const WordTiming& current = withPrepended[k];
        WordTiming& last = withAppended.back();
        if (!last.word.empty() && last.word.back() != ' ' &&
            belongsTo(trimmedBlanks(current.word), appended)) {
            // The times stay those of the word, so a mark does not lengthen it: " yes" from 1.0 to
            // 1.4 and "." up to 1.6 become " yes." from 1.0 to 1.4.
            last = joinedWord(last, current, last);
        } else {
            withAppended.push_back(current);
        }
    }

    std::vector<WordTiming> merged;
    for (WordTiming& word : withAppended) {
        if (word.word.empty() || belongsTo(word.word, appended) || belongsTo(word.word, prepended)) continue;
        merged.push_back(std::move(word));
    }
    return merged;
}

// Deals the words out by counting text tokens: a segment of 5 takes words of 2, 1 and 2 tokens,
// and the next segment goes on from the cursor. Words and segments therefore have to be in the
// same order. A word that reaches over the boundary goes whole to the earlier segment.
std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment,
    std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
    const WhisperTokenizer& tokenizer) const {
    const float median = constrainedMedianDuration;
    const float timeOffset = static_cast<float>(seek) / wordSampleRate;
    const std::int64_t textLimit = tokenizer.specialTokens().specialTokenBegin;
    float lastSpeech = lastSpeechTimestamp;
    std::size_t cursor = 0;

    for (std::size_t p = 0; p < segments.size(); ++p) {
        TranscriptionSegment& segment = segments[p];
        const auto needed = static_cast<std::size_t>(std::count_if(
            segment.tokens.begin(), segment.tokens.end(), [&](auto t) { return t < textLimit; }));
        std::size_t taken = 0;
        std::vector<WordTiming> words;
        while (taken < needed && cursor < mergedAlignment.size()) {
            const WordTiming& timing = mergedAlignment[cursor++];
            std::vector<std::int64_t> textIds;
            for (std::int64_t token : timing.tokens) {
                if (token < textLimit) textIds.push_back(token);
            }
            // A word of special tokens alone is used up without counting, as needed covers text
            // tokens only.
            if (textIds.empty()) continue;
            const std::string text =
                textIds.size() < timing.tokens.size() ? tokenizer.decode(textIds) : timing.word;
            float start = roundedTime(timeOffset + timing.start);
            const float end = roundedTime(timeOffset + timing.end);
            // A word shorter than a quarter of the median is stretched back into the gap before
            // it, by half a median at most and never over the previous end. With a median of 0.4
            // and a previous end of 1.5, 2.00 to 2.05 becomes 1.80 to 2.05.
            if (end - start < median * 0.25f) {
                std::optional<float> previousEnd;
                if (!words.empty()) {
                    previousEnd = words.back().end;
                } else if (p >= 1) {
                    previousEnd = segments[p - 1].end;
                }
                if (previousEnd && *previousEnd < start) {
                    start = roundedTime(start - std::min(start - *previousEnd, median * 0.5f));
                }
            }
            taken += textIds.size();
            words.push_back(
                WordTiming{text, std::move(textIds), start, end, roundedTime(timing.probability)});
        }

        if (!words.empty()) {
            WordTiming& first = words.front();
            // Shortens a first word that would otherwise cover the pause before it. With a median
            // of 0.4, a limit of 0.8 and last speech at 2.0, a lone word from 2.0 to 6.0 now
            // starts at 5.2.
            if (first.end - lastSpeech > median * 4 &&
                (first.end - first.start > maxDuration ||
                 (words.size() >= 2 && words[1].end - first.start > maxDuration * 2))) {
                if (words.size() >= 2 && words[1].end - words[1].start > maxDuration) {
                    // With the same limits, a second word from 6.0 to 7.0 is too long as well: the
                    // boundary moves to 6.2, and the first word then runs from 5.4 to 6.2.
                    const float boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
                    first.end = boundary;
                    words[1].start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maxDuration);
            }
            // A word that starts over half a second before its segment and ends after the
            // segment's start is cut: with a median of 0.4, a segment start of 5.0 and a word from
            // 4.0 to 5.2, the word starts at 4.8. Otherwise the segment takes the word's start.
            if (segment.start < first.end && segment.start - 0.5f > first.start) {
                first.start = std::max(0.0f, std::min(first.end - median, segment.start));
            } else {
                segment.start = first.start;
            }
            WordTiming& last = words.back();
            // The same at the end: with a segment end of 8.0, a word from 7.8 to 9.0 ends at 8.2,
            // so that it keeps the median length.
            if (last.start < segment.end && segment.end + 0.5f < last.end) {
                last.end = std::max(last.start + median, segment.end);
            } else {
                segment.end = last.end;
            }
            // A segment without words leaves this value alone, so the next one measures its pause
            // from the same point.
            lastSpeech = segment.end;
        }
        segment.words = std::move(words);
    }
    return segments;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const ML::MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t /*segmentSize*/,
    const std::string& prependPunctuations, const std::string& appendPunctuations, float lastSpeechTimestamp,
    const DecodingOptions& /*options*/, const TranscriptionTimings& /*timings*/) const {
    const auto& shape = alignmentWeights.shape();
    if (shape.empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    const int columns = shape.back();
    std::int64_t availableRows = 1;
    // All dimensions but the last count as rows: a shape of [1, 224, 1500] holds 224 rows of 1500
    // columns.
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) availableRows *= shape[d];

    std::vector<std::int64_t> wordTokenIds;
    std::vector<std::int64_t> rows;
    std::vector<float> tokenLogProbs;
    std::int64_t r = 0;
    for (const TranscriptionSegment& segment : segments) {
        // r runs on across segments, so the first token of the second segment takes the row after
        // the last token of the first.
        for (std::size_t k = 0; k < segment.tokens.size(); ++k, ++r) {
            const std::int64_t token = segment.tokens[k];
            wordTokenIds.push_back(token);
            rows.push_back(r);
            if (k < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[k].find(token);
                if (found != segment.tokenLogProbs[k].end()) tokenLogProbs.push_back(found->second);
            }
        }
    }
    // Rows come one per decoded token; a token without its row would shift every later word.
    if (r > availableRows) {
        throw WhisperError::segmentingFailed(
            fmt::format("The segments hold {} tokens, alignmentWeights only {} rows", r, availableRows));
    }

    // The rows of the segments' tokens, compact: the warping then runs over these rows only.
    ML::MultiArray weights({static_cast<int>(rows.size()), columns}, alignmentWeights.dataType());
    weights.fill(0);
    const std::size_t elementBytes = ML::elementSize(alignmentWeights.dataType());
    // Packed rows can be copied as bytes without conversion, since both arrays have the same
    // element type.
    if (alignmentWeights.isContiguous()) {
        const auto* source = static_cast<const unsigned char*>(alignmentWeights.dataPointer());
        auto* target = static_cast<unsigned char*>(weights.dataPointer());
        const std::size_t rowBytes = static_cast<std::size_t>(columns) * elementBytes;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::copy_n(source + static_cast<std::size_t>(rows[i]) * rowBytes, rowBytes,
                        target + i * rowBytes);
        }
    } else {
        const ML::MultiArray contiguous = alignmentWeights.copy();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (int j = 0; j < columns; ++j) {
                weights.setValue(i * static_cast<std::size_t>(columns) + static_cast<std::size_t>(j),
                                 contiguous.value(static_cast<std::size_t>(rows[i]) * columns + j));
            }
        }
    }
    ZuvudiDedi::Logging::debug(
        fmt::format("Alignment weights shape: [{}]", fmt::join(weights.shape(), ", ")));

    std::vector<WordTiming> alignment = findAlignment(wordTokenIds, weights, tokenLogProbs, tokenizer);
    // The limits come from the untouched times. Long words are cut before the merge, as sentence
    // marks are recognised only while they are words of their own.
    const DurationConstraints constraints = calculateWordDurationConstraints(alignment);
    alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
    if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
    // The segments are passed by value, so the caller's list stays as it was.
    return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, constraints.median,
                                         constraints.max, tokenizer);
}

} // namespace dz
