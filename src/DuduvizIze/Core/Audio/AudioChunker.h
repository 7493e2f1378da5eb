#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/TranscriptionResult.h"

namespace dz {

// One piece of a long recording, transcribed on its own.
struct AudioChunk {
    std::int64_t seekOffsetIndex = 0; // index of the chunk's first sample in the whole signal
    std::vector<float> audioSamples;  // a copy of the chunk's samples
    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

// The outcome of transcribing one chunk: its results, or the error its transcription raised.
using ChunkTranscription =
    std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

// Cuts a long recording into chunks of at most one model window.
class AudioChunking {
public:
    virtual ~AudioChunking() = default;

    // The chunks in signal order. May run on any thread.
    virtual std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, std::int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodeOptions) = 0;

    // Moves the results of every successfully transcribed chunk from chunk time to recording
    // time, in chunk order: each segment's seek grows by the chunk's offset, its start and end
    // (and its words' start and end) by the offset in seconds, and the result's seekTime becomes
    // that offset. The results are updated in place and returned. A failed chunk is logged at
    // debug level and skipped; an outcome without a chunk is logged at error level and skipped.
    std::vector<std::shared_ptr<TranscriptionResult>>
    updateSeekOffsetsForResults(const std::vector<ChunkTranscription>& chunkedResults,
                                const std::vector<AudioChunk>& audioChunks) const;
};

// Cuts at silences: every chunk but the last of a clip ends in the middle of the longest silence
// the detector finds in the second half of the allowed span (at the span's end when there is
// none). No chunk is longer than the maximum length. Every sample of a clip belongs to exactly one
// chunk, except a clip's last stretch within the window padding when it holds no voice: that
// stretch is left out rather than decoded as a window of near silence.
class VADAudioChunker : public AudioChunking {
public:
    // Without a detector the chunker uses EnergyVAD(16000 Hz, 1600-sample frames, no overlap,
    // threshold 0.02).
    explicit VADAudioChunker(std::int64_t windowPadding = 16000,
                             std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    // The window padding of the transcription the chunks are made for: what is left of a clip
    // after a cut within this many samples of its end becomes a chunk only when it holds voice.
    const std::int64_t windowPadding;

    // An array of at most maxChunkLength samples is one chunk at offset 0. Otherwise each seek
    // clip of the options (the whole array by default; clip ends are held to the array) is cut
    // into chunks; a clip no longer than the padding is one chunk when it holds voice, a clip that
    // starts at or after the array's end none. Throws WhisperError(audioProcessingFailed) for a maximum length that
    // is not positive, or a clip that starts before the array ("startIndex is outside the buffer
    // size").
    std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) override;

private:
    // The first sample of the middle frame of the longest silence in the second half of
    // startIndex ..< endIndex, or endIndex when that half has no silent frame.
    std::int64_t splitOnMiddleOfLongestSilence(std::span<const float> audioArray, std::int64_t startIndex,
                                               std::int64_t endIndex) const;

    std::shared_ptr<const VoiceActivityDetector> vad_;
};

} // namespace dz
