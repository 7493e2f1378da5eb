#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "DuduvizIze/Core/Coding.h"
#include "Platform/Foundation/Json.h"

namespace dz {

// Seconds on the steady clock from `start` to now, as the timings count them.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pipeline's stopwatch record. Durations in seconds, instants in seconds of absolute time
// (Platform::absoluteTimeNow()), counters as whole numbers; all 64-bit floats.
// Built with designated initializers: `TranscriptionTimings{.modelLoading = 1.5}`.
struct TranscriptionTimings {
    // The value of an instant not yet measured; updates keep the smaller value, so the first real
    // instant replaces it.
    static constexpr double unmeasured = std::numeric_limits<double>::max();

    double pipelineStart = unmeasured;
    double firstTokenTime = unmeasured;
    double inputAudioSeconds = 0.001;
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double prefill = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;

    friend bool operator==(const TranscriptionTimings&, const TranscriptionTimings&) = default;

    // The derived rates. A divisor that is zero, negative or not finite gives 0 instead of an
    // infinity or NaN, so nothing unusable reaches a report or a caller.
    double tokensPerSecond() const; // totalDecodingLoops / fullPipeline
    double realTimeFactor() const;  // fullPipeline / inputAudioSeconds
    double speedFactor() const;     // inputAudioSeconds / fullPipeline

    // JSON form: all 34 fields under their names, each required when decoding.
    std::string toJson(bool pretty = false) const;
    static TranscriptionTimings fromJson(std::string_view json);
    static TranscriptionTimings fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// a / b, or 0 when b is not a positive finite number or the quotient is not finite.
double safeRatio(double numerator, double denominator);

// The multi-line timings report (no trailing line feed): a header, fifteen stage lines with time,
// runs, time per run and share of max(decodingLoop, fullPipeline), and fourteen summary lines.
// `totalTokens` is the number of tokens kept in the segments.
std::string timingsReport(const TranscriptionTimings& timings, std::int64_t totalTokens);

// One stage figure: "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the time in ms, the runs,
// the time per run (0 for no runs) and the share of `totalMilliseconds` (0 when that is 0).
std::string formatStageTime(double seconds, double runs, double totalMilliseconds);

// The 34 fields in order with their JSON keys.
struct TimingField {
    std::string_view name;
    double TranscriptionTimings::*member;
};
extern const std::array<TimingField, 34> timingFields;

namespace coding {
// Writes the timings object through any RapidJSON writer (for documents that embed it).
template <class W> void writeTimings(W& writer, const TranscriptionTimings& timings) {
    writer.StartObject();
    for (const auto& field : timingFields) {
        key(writer, field.name);
        writeFloat64(writer, timings.*field.member);
    }
    writer.EndObject();
}
} // namespace coding

} // namespace dz
