/*
 * Turns one record of pipeline stopwatch values into JSON and back, into derived rates, and into a
 * text report. Both JSON directions walk the same field table, so keys, order and members stay in
 * step. The report first fixes a common total in milliseconds, formats the stage lines against it,
 * then adds summary lines whose rates come from the record's own methods. Divisions by measured
 * values are guarded, so a record with nothing measured still gives a readable report. No state is
 * kept between calls.
 */
#include "DuduvizIze/Core/TranscriptionTimings.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace dz {

// The single argument supplies both the JSON key and the member pointer, so renaming a member also
// renames its key, and JSON written under the old key no longer decodes.
#define DZ_TIMING_FIELD(name)                                                                                \
    TimingField {                                                                                            \
#name, &TranscriptionTimings::name                                                                   \
    }

// Keep the array size equal to the number of entries. With too few entries the tail would be
// filled with empty names and null member pointers, which the loops over this table dereference.
const std::array<TimingField, 34> timingFields = {
    DZ_TIMING_FIELD(pipelineStart),
    DZ_TIMING_FIELD(firstTokenTime),
    DZ_TIMING_FIELD(inputAudioSeconds),
    DZ_TIMING_FIELD(modelLoading),
    DZ_TIMING_FIELD(prewarmLoadTime),
    DZ_TIMING_FIELD(encoderLoadTime),
    DZ_TIMING_FIELD(decoderLoadTime),
    DZ_TIMING_FIELD(encoderSpecializationTime),
    DZ_TIMING_FIELD(decoderSpecializationTime),
    DZ_TIMING_FIELD(tokenizerLoadTime),
    DZ_TIMING_FIELD(audioLoading),
    DZ_TIMING_FIELD(audioProcessing),
    DZ_TIMING_FIELD(logmels),
    DZ_TIMING_FIELD(encoding),
    DZ_TIMING_FIELD(prefill),
    DZ_TIMING_FIELD(decodingInit),
    DZ_TIMING_FIELD(decodingLoop),
    DZ_TIMING_FIELD(decodingPredictions),
    DZ_TIMING_FIELD(decodingFiltering),
    DZ_TIMING_FIELD(decodingSampling),
    DZ_TIMING_FIELD(decodingFallback),
    DZ_TIMING_FIELD(decodingWindowing),
    DZ_TIMING_FIELD(decodingKvCaching),
    DZ_TIMING_FIELD(decodingWordTimestamps),
    DZ_TIMING_FIELD(decodingNonPrediction),
    DZ_TIMING_FIELD(totalAudioProcessingRuns),
    DZ_TIMING_FIELD(totalLogmelRuns),
    DZ_TIMING_FIELD(totalEncodingRuns),
    DZ_TIMING_FIELD(totalDecodingLoops),
    DZ_TIMING_FIELD(totalKVUpdateRuns),
    DZ_TIMING_FIELD(totalTimestampAlignmentRuns),
    DZ_TIMING_FIELD(totalDecodingFallbacks),
    DZ_TIMING_FIELD(totalDecodingWindows),
    DZ_TIMING_FIELD(fullPipeline),
};

#undef DZ_TIMING_FIELD

double safeRatio(double numerator, double denominator) {
    // The negated comparison also catches NaN, which `denominator <= 0` would let through.
    if (!(denominator > 0) || !std::isfinite(denominator)) return 0;
    const double quotient = numerator / denominator;
    // A good divisor can still give a bad quotient: 1e308 / 0.001 overflows to infinity and comes
    // back as 0, as does a NaN numerator.
    return std::isfinite(quotient) ? quotient : 0;
}

// Counts decoding loops, not the tokens kept in segments, so it need not agree with the report's
// token total. For example, 200 loops in 4 s give 50.
double TranscriptionTimings::tokensPerSecond() const {
    return safeRatio(totalDecodingLoops, fullPipeline);
}
double TranscriptionTimings::realTimeFactor() const {
    return safeRatio(fullPipeline, inputAudioSeconds);
}
// The reciprocal of realTimeFactor() unless a guard returns 0: 20 s of audio processed in 4 s
// gives 5 here and 0.2 there.
double TranscriptionTimings::speedFactor() const {
    return safeRatio(inputAudioSeconds, fullPipeline);
}

std::string TranscriptionTimings::toJson(bool pretty) const {
    return coding::write(pretty, [&](auto& w) { coding::writeTimings(w, *this); });
}

TranscriptionTimings TranscriptionTimings::fromJson(std::string_view json) {
    // The second argument below selects the overload for parsed values. The result holds plain
    // doubles, so nothing refers to the document after it is destroyed.
    const Json::Document document = coding::parseDocument(json);
    return fromJson(document, "");
}

TranscriptionTimings TranscriptionTimings::fromJson(const Json::Value& value, const std::string& codingPath) {
    const coding::ObjectReader reader(value, codingPath);
    TranscriptionTimings timings;
    // Each table entry overwrites its member, so no default, not even `unmeasured`, survives a
    // successful decode.
    for (const auto& field : timingFields) timings.*field.member = reader.float64(field.name);
    return timings;
}

std::string formatStageTime(double seconds, double runs, double totalMilliseconds) {
    const double ms = seconds * 1000;
    // With 1.5 s, 3 runs and a total of 3000 ms, the line shows 1500.00 ms, 500.00 ms/run and
    // 50.00%.
    const double perRun = runs > 0 ? ms / runs : 0;
    return fmt::sprintf("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", ms, runs, perRun,
                        safeRatio(ms, totalMilliseconds) * 100);
}

namespace {

std::string padded(std::string_view label, std::size_t width) {
    std::string text(label);
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// The shortest text that reads back as the same double, always with a fraction ("2.0").
std::string countText(double value) {
    std::string text = fmt::format("{}", value);
    // The letters cover exponents, "nan" and "inf", which must not get a suffix: "2" becomes
    // "2.0", while "1e+20" stays as it is.
    if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
    return text;
}

} // namespace

std::string timingsReport(const TranscriptionTimings& t, std::int64_t totalTokens) {
    // Taking the larger value keeps the percentages meaningful while fullPipeline is still 0 but
    // the decoding loop has been timed.
    const double totalMs = std::max(t.decodingLoop, t.fullPipeline) * 1000;
    struct Stage {
        std::string_view label;
        double seconds;
        double runs;
    };
    // Rows print in this order. Stages without a counter of their own use 1 run. Windowing has the
    // word timestamp time subtracted because that has its own row: 0.5 s of windowing with 0.2 s
    // of word timestamps prints as 300 ms.
    const Stage stages[] = {
        {"Audio Load:", t.audioLoading, 1},
        {"Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns},
        {"Mels:", t.logmels, t.totalLogmelRuns},
        {"Encoding:", t.encoding, t.totalEncodingRuns},
        {"Matrices Init:", t.decodingInit, 1},
        {"Prefill:", t.prefill, 1},
        {"Decoding:", t.decodingPredictions, t.totalDecodingLoops},
        {"Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops},
        {"- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops},
        {"- Sampling:", t.decodingSampling, t.totalDecodingLoops},
        {"- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns},
        {"- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns},
        {"- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows},
        {"Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks},
        {"Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops},
    };
    std::vector<std::string> lines;
    lines.emplace_back("---- Transcription Timings ----");
    for (const auto& stage : stages) {
        lines.push_back(padded(stage.label, 21) + formatStageTime(stage.seconds, stage.runs, totalMs));
    }
    // Matches the 31 characters of the header line; the arguments are a count and a character,
    // giving a string of dashes.
    lines.emplace_back(31, '-');

    // An instant that was never measured leaves the time to the first token unknown: shown as 0.
    const bool firstTokenKnown = t.firstTokenTime != TranscriptionTimings::unmeasured &&
                                 t.pipelineStart != TranscriptionTimings::unmeasured;
    // Without the check, one unmeasured instant would make the difference about 1.8e308 in size,
    // and "%.2f" would print it with over 300 digits.
    const double timeToFirstToken = firstTokenKnown ? t.firstTokenTime - t.pipelineStart : 0;
    const std::pair<std::string_view, std::string> summary[] = {
        {"Model Load Time:", fmt::sprintf("%.2f seconds", t.modelLoading)},
        {"- Prewarm:", fmt::sprintf("%.2f seconds", t.prewarmLoadTime)},
        {"- Encoder:", fmt::sprintf("%.2f seconds", t.encoderLoadTime)},
        {"- Decoder:", fmt::sprintf("%.2f seconds", t.decoderLoadTime)},
        {"- Tokenizer:", fmt::sprintf("%.2f seconds", t.tokenizerLoadTime)},
        {"Inference Duration (Global):", fmt::sprintf("%.2f seconds", t.fullPipeline)},
        {"- Decoding Loop (Avg/window):",
         fmt::sprintf("%.2f seconds", safeRatio(t.decodingLoop, t.totalAudioProcessingRuns))},
        {"- Audio Windows:", fmt::sprintf("%.2f", t.totalAudioProcessingRuns)},
        {"Time to first token:", fmt::sprintf("%.2f seconds", timeToFirstToken)},
        {"Total Tokens:", fmt::format("{}", totalTokens)},
        {"Tokens per Second:", fmt::sprintf("%.2f tok/s", t.tokensPerSecond())},
        {"Real Time Factor:", fmt::sprintf("%.3f", t.realTimeFactor())},
        {"Speed Factor:", fmt::sprintf("%.3f", t.speedFactor())},
        {"Fallbacks:", countText(t.totalDecodingFallbacks)},
    };
    for (const auto& [label, value] : summary) lines.push_back(padded(label, 31) + value);

    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) report += '\n';
        report += lines[i];
    }
    return report;
}

} // namespace dz
