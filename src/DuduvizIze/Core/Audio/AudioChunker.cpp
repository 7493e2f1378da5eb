/*
 * Cuts a long signal into chunks at quiet places and later moves the results of those chunks back
 * to the time of the whole signal. chunkAll walks through each seek clip, asks
 * splitOnMiddleOfLongestSilence for a cut while the rest is longer than one chunk, and stores the
 * index of each chunk's first sample. updateSeekOffsetsForResults adds that index to the
 * transcribed results. It pairs outcomes with chunks by position alone, so both lists must be in
 * the same order.
 */
#include "DuduvizIze/Core/Audio/AudioChunker.h"

#include <algorithm>

#include <fmt/format.h>

#include "DuduvizIze/Core/Audio/EnergyVAD.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

using ZuvudiDedi::Logging;

namespace {

// Samples per second, used to turn sample indexes into seconds for the log and for the shift of
// the results. It is a float so that the division keeps fractions: 328000 samples are 20.5 s.
constexpr float chunkSampleRate = 16000;

// Rethrows the stored error because its type can only be told by catching it. The pointer must not
// be null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding(windowPadding), vad_(std::move(vad)) {
    // From here on vad_ is never null, so the other methods use it without a check.
    if (!vad_) vad_ = std::make_shared<EnergyVAD>(EnergyVAD::pipelineDefault());
}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(std::span<const float> audioArray,
                                                            std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
    // Only the second half is searched, so a cut at a silence leaves a chunk of at least about
    // half the span instead of many short ones.
    const std::int64_t mid = startIndex + (endIndex - startIndex) / 2;
    const std::vector<bool> flags =
        vad_->voiceActivity(audioArray.subspan(std::size_t(mid), std::size_t(endIndex - mid)));
    const std::optional<ActiveChunk> silence = vad_->findLongestSilence(flags);
    if (!silence) return endIndex;
    // The detector counts frames from mid, so the middle frame is turned into samples and mid is
    // added back. With a span of 0 to 480000, frames of 1600 samples and a silence from frame 50
    // to 60, the cut is 240000 + 55 * 1600 = 328000.
    return mid +
           (silence->startIndex + (silence->endIndex - silence->startIndex) / 2) * vad_->frameLengthSamples;
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(std::span<const float> audioArray,
                                                  std::int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    const auto count = static_cast<std::int64_t>(audioArray.size());
    // A signal that fits one chunk is returned whole before the seek clips are looked at, so clips
    // have no effect on it. An empty signal gives one empty chunk, also when the maximum is 0.
    if (count <= maxChunkLength)
        return {AudioChunk{0, std::vector<float>(audioArray.begin(), audioArray.end())}};
    if (maxChunkLength <= 0) throw WhisperError::audioProcessingFailed("maxChunkLength must be positive");

    const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    std::vector<AudioChunk> chunks;
    const auto addChunk = [&](std::int64_t start, std::int64_t end) {
        Logging::debug(Logging::Separator{"", "\n"}, "Found chunk from ",
                       fmt::format("{:.2f}", float(start) / chunkSampleRate), " to ",
                       fmt::format("{:.2f}", float(end) / chunkSampleRate));
        chunks.push_back(
            AudioChunk{start, std::vector<float>(audioArray.begin() + start, audioArray.begin() + end)});
    };
    for (const SeekClip& clip : options.prepareSeekClips(count)) {
        // A clip reaching past the signal ends with it.
        const std::int64_t clipEnd = std::min(clip.end, count);
        // From this index on, what is left of the clip must hold voice to be kept. With a maximum
        // of 480000, a padding of 16000 and no silence, a clip of 490000 samples is cut at 480000,
        // past its limit of 474000, so the last 10000 samples are tested. A clip of 500000 has its
        // limit at 484000, so its last 20000 become a chunk untested.
        const std::int64_t limit = clipEnd - windowPadding;
        std::int64_t start = clip.start;
        while (start < clipEnd) {
            if (start < 0 || start >= count)
                throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            if (start >= limit && clipEnd - start <= maxChunkLength) {
                // The rest of the clip lies within the padding. Decoded as a window of its own it
                // would be a window of near silence, which invites invented text, so it is kept
                // only when it holds voice. (The chunk before it cannot take it: that chunk was
                // cut because the rest of the clip did not fit one window.) A rest longer than a
                // window (a padding wider than the window) is cut as usual.
                const std::vector<bool> flags =
                    vad_->voiceActivity(audioArray.subspan(std::size_t(start), std::size_t(clipEnd - start)));
                if (std::find(flags.begin(), flags.end(), true) != flags.end()) addChunk(start, clipEnd);
                break;
            }
            std::int64_t end = clipEnd;
            // A rest of exactly maxChunkLength still fits and is not cut.
            if (start + maxChunkLength < clipEnd) {
                const std::int64_t spanEnd = std::min(start + maxChunkLength, count);
                end = splitOnMiddleOfLongestSilence(audioArray, start, spanEnd);
                // A split that does not advance (frames longer than half the span) cuts at the
                // span's end instead, so the loop always moves on.
                if (end <= start) end = spanEnd;
            }
            addChunk(start, end);
            // The next chunk begins at the sample where this one ended, so neighbours neither
            // overlap nor leave a gap.
            start = end;
        }
    }
    return chunks;
}

std::vector<std::shared_ptr<TranscriptionResult>>
AudioChunking::updateSeekOffsetsForResults(const std::vector<ChunkTranscription>& chunkedResults,
                                           const std::vector<AudioChunk>& audioChunks) const {
    std::vector<std::shared_ptr<TranscriptionResult>> updated;
    for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            Logging::debug(Logging::Separator{"", "\n"}, "Error transcribing chunk ", i, ": ",
                           describe(*error));
            // A failed chunk keeps its place in the list, so the index still matches the later
            // chunks.
            continue;
        }
        const auto& results = std::get<std::vector<std::shared_ptr<TranscriptionResult>>>(chunkedResults[i]);
        // This comes before the range check, so an empty outcome without a chunk is passed over
        // without an error line.
        if (results.empty()) continue;
        if (i >= audioChunks.size()) {
            Logging::error(Logging::Separator{"", "\n"}, "No audio chunk for the results of chunk ", i);
            continue;
        }
        const std::int64_t offset = audioChunks[i].seekOffsetIndex;
        const float seekTime = float(offset) / chunkSampleRate;
        for (const auto& result : results) {
            if (!result) continue;
            std::vector<TranscriptionSegment> segments = result->segments.get();
            for (auto& segment : segments) {
                // The shift is added to what is there, so a result must pass through here only
                // once; a second pass would move it again. For a chunk at sample 328000, a segment
                // starting at 1.5 s ends up starting at 22.0 s.
                segment.seek += offset;
                segment.start += seekTime;
                segment.end += seekTime;
                if (segment.words)
                    for (auto& word : *segment.words) {
                        word.start += seekTime;
                        word.end += seekTime;
                    }
            }
            result->seekTime = std::optional<float>(seekTime);
            // The segments were changed in a local copy, which replaces the old list in one step
            // once all its times are shifted.
            result->segments = std::move(segments);
            updated.push_back(result);
        }
    }
    return updated;
}

} // namespace dz
