/*
 * Builds the settings of one transcription call and converts them to sample ranges and to and from
 * JSON. The constructor resolves optional parameters into plain values, and prepareSeekClips turns
 * clip times into ranges at 16000 samples a second. Writing goes through writeOptions and
 * writeTask, reading through the fromJson overloads and decodingTaskFromJson. Both sides spell out
 * the same key names, so a field that is added or renamed has to change in both. Reading fills in
 * no defaults, and the first key at fault ends it with an exception.
 */
#include "DuduvizIze/Core/DecodingOptions.h"

#include <fmt/format.h>

#include <cmath>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace dz {

// The text doubles as the JSON key that writeTask writes and decodingTaskFromJson looks up, so a
// changed spelling makes stored options unreadable. The view points at a string literal and stays
// valid for the whole run.
std::string_view description(DecodingTask task) {
    return task == DecodingTask::transcribe ? "transcribe" : "translate";
}

// writeOptions stores this text and chunkingStrategyFromRawValue reads it back, so the two
// functions must agree on the spelling.
std::string_view rawValue(ChunkingStrategy strategy) {
    return strategy == ChunkingStrategy::vad ? "vad" : "none";
}

std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw) {
    if (raw == "none") return ChunkingStrategy::none;
    if (raw == "vad") return ChunkingStrategy::vad;
    return std::nullopt;
}

// The fallback for detectLanguage depends on another parameter: with usePrefillPrompt = false and
// no explicit value it becomes true, while an explicit false stays false. This is resolved once
// here, so changing usePrefillPrompt on the finished object later leaves detectLanguage as it was.
DecodingOptions::DecodingOptions(Parameters p)
    : verbose(p.verbose), task(p.task), language(std::move(p.language)), temperature(p.temperature),
      temperatureIncrementOnFallback(p.temperatureIncrementOnFallback),
      temperatureFallbackCount(p.temperatureFallbackCount), sampleLength(p.sampleLength), topK(p.topK),
      usePrefillPrompt(p.usePrefillPrompt), usePrefillCache(p.usePrefillCache),
      detectLanguage(p.detectLanguage.value_or(!p.usePrefillPrompt)), skipSpecialTokens(p.skipSpecialTokens),
      withoutTimestamps(p.withoutTimestamps), wordTimestamps(p.wordTimestamps),
      maxInitialTimestamp(p.maxInitialTimestamp), maxWindowSeek(p.maxWindowSeek),
      clipTimestamps(std::move(p.clipTimestamps)), windowClipTime(p.windowClipTime),
      promptTokens(std::move(p.promptTokens)), prefixTokens(std::move(p.prefixTokens)),
      suppressBlank(p.suppressBlank), supressTokens(p.supressTokens.value_or(std::vector<std::int64_t>{})),
      compressionRatioThreshold(p.compressionRatioThreshold), logProbThreshold(p.logProbThreshold),
      firstTokenLogProbThreshold(p.firstTokenLogProbThreshold), noSpeechThreshold(p.noSpeechThreshold),
      concurrentWorkerCount(p.concurrentWorkerCount.value_or(16)), chunkingStrategy(p.chunkingStrategy) {}

// Example: times {1.0, 2.5, 4.0} with contentFrames = 80000 give the points 16000, 40000, 64000
// and, as the count is odd, 80000. The clips are then (16000, 40000) and (64000, 80000).
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
    std::vector<std::int64_t> points;
    if (clipTimestamps.empty()) {
        // This lone zero makes the count odd, so the closing step below completes it to (0,
        // contentFrames) without a separate case.
        points.push_back(0);
    } else {
        points.reserve(clipTimestamps.size() + 1);
        for (float seconds : clipTimestamps) {
            // The check has to come before the cast, because converting a NaN, an infinity or an
            // out-of-range float to an integer is undefined behaviour in C++. Rounding passes NaN
            // and infinity through, so testing the rounded value catches them too.
            const float samples = std::round(seconds * 16000.0f);
            // 2^63 is exactly representable as a float; the valid range is [-2^63, 2^63).
            if (!std::isfinite(samples) || samples < -9223372036854775808.0f ||
                samples >= 9223372036854775808.0f) {
                throw WhisperError::transcriptionFailed(fmt::format("Invalid clip timestamp: {}", seconds));
            }
            points.push_back(static_cast<std::int64_t>(samples));
        }
    }
    if (points.size() % 2 == 1) points.push_back(contentFrames);
    std::vector<SeekClip> clips;
    clips.reserve(points.size() / 2);
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.push_back({points[i], points[i + 1]});
    return clips;
}

namespace {

// The task name is the key of an outer object and its value is an empty object, which is the shape
// decodingTaskFromJson insists on.
template <class W> void writeTask(W& w, DecodingTask task) {
    w.StartObject();
    coding::key(w, description(task));
    w.StartObject();
    w.EndObject();
    w.EndObject();
}

template <class W> void writeOptions(W& w, const DecodingOptions& o) {
    using namespace coding;
    w.StartObject();
    key(w, "verbose");
    w.Bool(o.verbose);
    key(w, "task");
    writeTask(w, o.task);
    if (o.language) {
        key(w, "language");
        writeString(w, *o.language);
    }
    key(w, "temperature");
    Json::writeFloat32(w, o.temperature);
    key(w, "temperatureIncrementOnFallback");
    Json::writeFloat32(w, o.temperatureIncrementOnFallback);
    key(w, "temperatureFallbackCount");
    w.Int64(o.temperatureFallbackCount);
    key(w, "sampleLength");
    w.Int64(o.sampleLength);
    key(w, "topK");
    w.Int64(o.topK);
    key(w, "usePrefillPrompt");
    w.Bool(o.usePrefillPrompt);
    key(w, "usePrefillCache");
    w.Bool(o.usePrefillCache);
    key(w, "detectLanguage");
    w.Bool(o.detectLanguage);
    key(w, "skipSpecialTokens");
    w.Bool(o.skipSpecialTokens);
    key(w, "withoutTimestamps");
    w.Bool(o.withoutTimestamps);
    key(w, "wordTimestamps");
    w.Bool(o.wordTimestamps);
    if (o.maxInitialTimestamp) {
        key(w, "maxInitialTimestamp");
        Json::writeFloat32(w, *o.maxInitialTimestamp);
    }
    if (o.maxWindowSeek) {
        key(w, "maxWindowSeek");
        w.Int64(*o.maxWindowSeek);
    }
    key(w, "clipTimestamps");
    writeFloat32Array(w, o.clipTimestamps);
    key(w, "windowClipTime");
    Json::writeFloat32(w, o.windowClipTime);
    if (o.promptTokens) {
        key(w, "promptTokens");
        writeInt64Array(w, *o.promptTokens);
    }
    if (o.prefixTokens) {
        key(w, "prefixTokens");
        writeInt64Array(w, *o.prefixTokens);
    }
    key(w, "suppressBlank");
    w.Bool(o.suppressBlank);
    key(w, "supressTokens");
    writeInt64Array(w, o.supressTokens);
    // The table holds pointers to the optionals inside o, so nothing is copied and the four are
    // written in this order.
    const std::pair<const char*, const std::optional<float>*> thresholds[] = {
        {"compressionRatioThreshold", &o.compressionRatioThreshold},
        {"logProbThreshold", &o.logProbThreshold},
        {"firstTokenLogProbThreshold", &o.firstTokenLogProbThreshold},
        {"noSpeechThreshold", &o.noSpeechThreshold},
    };
    for (const auto& [name, value] : thresholds) {
        // Tests whether the threshold is present, not its value: a threshold of 0 is still
        // written.
        if (*value) {
            key(w, name);
            Json::writeFloat32(w, **value);
        }
    }
    key(w, "concurrentWorkerCount");
    w.Int64(o.concurrentWorkerCount);
    if (o.chunkingStrategy) {
        key(w, "chunkingStrategy");
        writeString(w, rawValue(*o.chunkingStrategy));
    }
    w.EndObject();
}

} // namespace

std::string toJson(DecodingTask task) {
    return coding::write(false, [&](auto& w) { writeTask(w, task); });
}

// The temporary ObjectReader is built for its check that the value is an object and then dropped;
// the second one below does the same for the member's content.
DecodingTask decodingTaskFromJson(const Json::Value& value, const std::string& codingPath) {
    (void)coding::ObjectReader(value, codingPath);
    const Json::Value* found = nullptr;
    DecodingTask task = DecodingTask::transcribe;
    int count = 0;
    for (DecodingTask candidate : allDecodingTasks) {
        if (const Json::Value* member = Json::member(value, description(candidate))) {
            found = member;
            task = candidate;
            ++count;
        }
    }
    // Both {} (count 0) and an object with both task names (count 2) are rejected, while
    // {"transcribe": {}, "x": 1} passes with count 1. Past this point found is not null.
    if (count != 1) {
        throw DecodingError(DecodingErrorKind::typeMismatch, codingPath,
                            "Invalid number of keys found, expected one.");
    }
    (void)coding::ObjectReader(*found, coding::joinPath(codingPath, description(task)));
    return task;
}

std::string DecodingOptions::toJson(bool pretty) const {
    return coding::write(pretty, [&](auto& w) { writeOptions(w, *this); });
}

DecodingOptions DecodingOptions::fromJson(std::string_view json) {
    const Json::Document document = coding::parseDocument(json);
    return fromJson(document, "");
}

// The defaults of the fresh object do not survive for missing optional keys: without
// "logProbThreshold" the field becomes absent instead of keeping -1.0, so a switched-off threshold
// stays off after a round trip.
DecodingOptions DecodingOptions::fromJson(const Json::Value& value, const std::string& codingPath) {
    const coding::ObjectReader r(value, codingPath);
    DecodingOptions o;
    o.verbose = r.boolean("verbose");
    o.task = decodingTaskFromJson(r.required("task"), r.pathOf("task"));
    o.language = r.optionalString("language");
    o.temperature = r.float32("temperature");
    o.temperatureIncrementOnFallback = r.float32("temperatureIncrementOnFallback");
    o.temperatureFallbackCount = r.int64("temperatureFallbackCount");
    o.sampleLength = r.int64("sampleLength");
    o.topK = r.int64("topK");
    o.usePrefillPrompt = r.boolean("usePrefillPrompt");
    o.usePrefillCache = r.boolean("usePrefillCache");
    o.detectLanguage = r.boolean("detectLanguage");
    o.skipSpecialTokens = r.boolean("skipSpecialTokens");
    o.withoutTimestamps = r.boolean("withoutTimestamps");
    o.wordTimestamps = r.boolean("wordTimestamps");
    o.maxInitialTimestamp = r.optionalFloat32("maxInitialTimestamp");
    o.maxWindowSeek = r.optionalInt64("maxWindowSeek");
    o.clipTimestamps = r.float32Array("clipTimestamps");
    o.windowClipTime = r.float32("windowClipTime");
    o.promptTokens = r.optionalInt64Array("promptTokens");
    o.prefixTokens = r.optionalInt64Array("prefixTokens");
    o.suppressBlank = r.boolean("suppressBlank");
    o.supressTokens = r.int64Array("supressTokens");
    o.compressionRatioThreshold = r.optionalFloat32("compressionRatioThreshold");
    o.logProbThreshold = r.optionalFloat32("logProbThreshold");
    o.firstTokenLogProbThreshold = r.optionalFloat32("firstTokenLogProbThreshold");
    o.noSpeechThreshold = r.optionalFloat32("noSpeechThreshold");
    o.concurrentWorkerCount = r.int64("concurrentWorkerCount");
    // A missing key leaves the strategy absent, but an unknown text such as "VAD" is an error
    // rather than being treated as missing.
    if (const auto raw = r.optionalString("chunkingStrategy")) {
        const auto strategy = chunkingStrategyFromRawValue(*raw);
        if (!strategy) {
            throw DecodingError(
                DecodingErrorKind::dataCorrupted, r.pathOf("chunkingStrategy"),
                fmt::format("Cannot initialize ChunkingStrategy from invalid String value {} at "
                            "\"{}\"",
                            *raw, r.pathOf("chunkingStrategy")));
        }
        o.chunkingStrategy = strategy;
    }
    return o;
}

} // namespace dz
