#pragma once

// Writers that store a finished transcription in a file: JSON (the whole result), SubRip (".srt")
// and WebVTT (".vtt") subtitles. Subtitles have one cue per word when the segments carry word
// timings, one per segment otherwise.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Utilities/Extensions.h"

namespace dz {

using ResultWriterOptions = std::map<std::string, std::any>;

class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    virtual const std::string& outputDir() const = 0;
    // Writes `<outputDir>/<file><extension>` as a whole (a temporary file renamed into place, so a
    // failure leaves no partial file). Success holds the file's absolute URL string
    // ("file:///tmp/out/talk.srt"); failure the file-system or encoding error. The options are
    // not consulted.
    virtual Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                                       const std::optional<ResultWriterOptions>& options = std::nullopt) = 0;

    // "HH:MM:SS<marker>mmm", the hours left out when below one and not asked for. Times are
    // truncated, not rounded; a negative or NaN time is written as 0 and times are capped at a
    // billion seconds.
    virtual std::string formatTime(float seconds, bool alwaysIncludeHours,
                                   const std::string& decimalMarker) const;
    // One SubRip block: index, "start --> end" (hours always, ","), the text, a blank line.
    std::string formatSegment(std::int64_t index, float start, float end, const std::string& text) const;
    // One WebVTT cue: "start --> end" (hours when needed, "."), the text, a blank line.
    std::string formatTiming(float start, float end, const std::string& text) const;
};

// The output folder the three writers share.
class ResultFileWriter : public ResultWriting {
public:
    explicit ResultFileWriter(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }

private:
    std::string outputDir_;
};

// The result's own JSON, pretty-printed.
class WriteJSON : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

// Numbered blocks from 1; a result without segments gives an empty file.
class WriteSRT : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

// "WEBVTT" and a blank line, then the cues without numbers.
class WriteVTT : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const std::optional<ResultWriterOptions>& options = std::nullopt) override;
};

} // namespace dz
