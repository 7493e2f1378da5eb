/*
 * Converts words, segments and whole results to JSON and back, and supplies the log lines, the
 * word and token totals and the hashes for them. On the way out each toJson passes a generic
 * lambda to write, and the larger writers call the smaller ones: result, segments, segment, words.
 * On the way in the text is parsed once, then the overloads that take a JSON value work down
 * through it, extending the coding path at each level for use in errors. TranscriptionResultStruct
 * has plain fields, while TranscriptionResult reaches its own through get and withValue, one field
 * at a time, so a method that reads several does not take them as one snapshot.
 */
#include "DuduvizIze/Core/TranscriptionResult.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>

#include "DuduvizIze/Core/Coding.h"
#include "Platform/Foundation/HashCombine.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

std::string_view description(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::convertingAudio:
        return "Converting Audio";
    case TranscriptionState::transcribing:
        return "Transcribing";
    case TranscriptionState::finished:
        return "Finished";
    }
    // Reached only by a value that is none of the three enumerators, such as one cast from an
    // integer. The switch has no default label, so a compiler can warn when a new enumerator is
    // left out.
    return "";
}

namespace {

using namespace coding;

// The key names here must stay equal to those WordTiming::fromJson asks for; renaming one on a
// single side breaks the round trip. The writer is a template parameter because the calling
// lambdas accept whichever writer type write hands them.
template <class W> void writeWord(W& w, const WordTiming& word) {
    w.StartObject();
    key(w, "word");
    writeString(w, word.word);
    key(w, "tokens");
    writeInt64Array(w, word.tokens);
    key(w, "start");
    Json::writeFloat32(w, word.start);
    key(w, "end");
    Json::writeFloat32(w, word.end);
    key(w, "probability");
    Json::writeFloat32(w, word.probability);
    w.EndObject();
}

// Emits one complete JSON object, so it can stand as an array element or as a whole document.
// Every key call must be followed by exactly one value, and each Start call needs its End call, or
// the output is malformed.
template <class W> void writeSegment(W& w, const TranscriptionSegment& s) {
    w.StartObject();
    key(w, "id");
    w.Int64(s.id);
    key(w, "seek");
    w.Int64(s.seek);
    key(w, "start");
    Json::writeFloat32(w, s.start);
    key(w, "end");
    Json::writeFloat32(w, s.end);
    key(w, "text");
    writeString(w, s.text);
    key(w, "tokens");
    writeInt64Array(w, s.tokens);
    key(w, "tokenLogProbs");
    w.StartArray();
    for (const auto& probabilities : s.tokenLogProbs) {
        w.StartObject();
        // Each position becomes its own object, mapping token id to log probability. JSON keys
        // must be strings, hence to_string; readLogProbs turns them back into integers. The map is
        // ordered by number, so token 9 is written before token 10.
        for (const auto& [token, logProb] : probabilities) {
            key(w, std::to_string(token));
            Json::writeFloat32(w, logProb);
        }
        w.EndObject();
    }
    w.EndArray();
    key(w, "temperature");
    Json::writeFloat32(w, s.temperature);
    key(w, "avgLogprob");
    Json::writeFloat32(w, s.avgLogprob);
    key(w, "compressionRatio");
    Json::writeFloat32(w, s.compressionRatio);
    key(w, "noSpeechProb");
    Json::writeFloat32(w, s.noSpeechProb);
    // The key is left out when there are no word timings, whereas a present but empty list is
    // written as []. The reader keeps the two cases apart in the same way.
    if (s.words) {
        key(w, "words");
        w.StartArray();
        for (const auto& word : *s.words) writeWord(w, word);
        w.EndArray();
    }
    w.EndObject();
}

template <class W> void writeSegments(W& w, const std::vector<TranscriptionSegment>& segments) {
    w.StartArray();
    for (const auto& segment : segments) writeSegment(w, segment);
    w.EndArray();
}

std::vector<TranscriptionSegment> readSegments(const Json::Value& value, const std::string& path) {
    const auto& array = asArray(value, path);
    std::vector<TranscriptionSegment> segments;
    segments.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        segments.push_back(TranscriptionSegment::fromJson(array[i], indexPath(path, i)));
    }
    return segments;
}

// Rebuilds the map of one token position from an object whose keys are decimal token ids.
// RapidJSON allows MemberBegin only on an object value.
std::map<std::int64_t, float> readLogProbs(const Json::Value& value, const std::string& path) {
    const ObjectReader reader(value, path);
    std::map<std::int64_t, float> probabilities;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const std::string_view name(it->name.GetString(), it->name.GetStringLength());
        const std::string memberPath = joinPath(path, name);
        std::int64_t token = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), token);
        // The whole key has to be consumed: for "12a" from_chars reads 12 and stops at the "a", so
        // end falls short of the key's end and the key is rejected. An id too large for 64 bits
        // sets ec, as does a leading space or plus sign; a minus sign is accepted.
        if (ec != std::errc() || end != name.data() + name.size() || name.empty()) {
            throw DecodingError(
                DecodingErrorKind::dataCorrupted, memberPath,
                fmt::format("Invalid token id key at \"{}\": not a decimal integer", memberPath));
        }
        // Assignment lets the last entry win when two keys give the same number, as "7" and "07"
        // do.
        probabilities[token] = asFloat32(it->value, memberPath);
    }
    return probabilities;
}

} // namespace

std::string WordTiming::toJson(bool pretty) const {
    return write(pretty, [&](auto& w) { writeWord(w, *this); });
}

// Parses the text and starts with an empty coding path, which marks the document root.
WordTiming WordTiming::fromJson(std::string_view json) {
    return fromJson(parseDocument(json), "");
}

WordTiming WordTiming::fromJson(const Json::Value& value, const std::string& codingPath) {
    const ObjectReader r(value, codingPath);
    WordTiming word;
    word.word = r.string("word");
    word.tokens = r.int64Array("tokens");
    word.start = r.float32("start");
    word.end = r.float32("end");
    word.probability = r.float32("probability");
    return word;
}

std::string TranscriptionSegment::toJson(bool pretty) const {
    return write(pretty, [&](auto& w) { writeSegment(w, *this); });
}

TranscriptionSegment TranscriptionSegment::fromJson(std::string_view json) {
    return fromJson(parseDocument(json), "");
}

// Also called by readSegments for array elements, with the path of the element, so a fault deep in
// a segment is reported with its position in the whole document.
TranscriptionSegment TranscriptionSegment::fromJson(const Json::Value& value, const std::string& codingPath) {
    const ObjectReader r(value, codingPath);
    TranscriptionSegment s;
    s.id = r.int64("id");
    s.seek = r.int64("seek");
    s.start = r.float32("start");
    s.end = r.float32("end");
    s.text = r.string("text");
    s.tokens = r.int64Array("tokens");
    const std::string logProbsPath = r.pathOf("tokenLogProbs");
    const auto& logProbs = asArray(r.required("tokenLogProbs"), logProbsPath);
    for (rapidjson::SizeType i = 0; i < logProbs.Size(); ++i) {
        s.tokenLogProbs.push_back(readLogProbs(logProbs[i], indexPath(logProbsPath, i)));
    }
    s.temperature = r.float32("temperature");
    s.avgLogprob = r.float32("avgLogprob");
    s.compressionRatio = r.float32("compressionRatio");
    s.noSpeechProb = r.float32("noSpeechProb");
    // Without a value here, words stays unset; an empty array gives a list that is present and
    // empty. The list is filled completely before it is moved into the segment.
    if (const Json::Value* words = r.optional("words")) {
        const std::string wordsPath = r.pathOf("words");
        const auto& array = asArray(*words, wordsPath);
        std::vector<WordTiming> list;
        list.reserve(array.Size());
        for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
            list.push_back(WordTiming::fromJson(array[i], indexPath(wordsPath, i)));
        }
        s.words = std::move(list);
    }
    return s;
}

std::string TranscriptionResultStruct::toJson(bool pretty) const {
    return write(pretty, [&](auto& w) {
        w.StartObject();
        key(w, "text");
        writeString(w, text);
        key(w, "segments");
        writeSegments(w, segments);
        key(w, "language");
        writeString(w, language);
        key(w, "timings");
        writeTimings(w, timings);
        // An unset seek time leaves the key out altogether, unlike TranscriptionResult::toJson,
        // which writes null. Output without the key can be read back by this struct but not by
        // TranscriptionResult::fromJson, which insists on it.
        if (seekTime) {
            key(w, "seekTime");
            Json::writeFloat32(w, *seekTime);
        }
        w.EndObject();
    });
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(std::string_view json) {
    return fromJson(parseDocument(json), "");
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const Json::Value& value,
                                                              const std::string& codingPath) {
    const ObjectReader r(value, codingPath);
    TranscriptionResultStruct result;
    result.text = r.string("text");
    result.segments = readSegments(r.required("segments"), r.pathOf("segments"));
    result.language = r.string("language");
    result.timings = TranscriptionTimings::fromJson(r.required("timings"), r.pathOf("timings"));
    result.seekTime = r.optionalFloat32("seekTime");
    return result;
}

// In each initializer the name in parentheses is the parameter, which hides the member of the same
// name.
TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text(std::move(text)), segments(std::move(segments)), language(std::move(language)), timings(timings),
      seekTime(seekTime) {}

std::shared_ptr<TranscriptionResult>
TranscriptionResult::make(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                          TranscriptionTimings timings, std::optional<float> seekTime) {
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language),
                                                 timings, seekTime);
}

// Joins the words of all segments in segment order; segments without word timings add nothing. It
// works on a copy of the segments, so later changes to the result do not affect the loop.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    const auto all = segments.get();
    std::vector<WordTiming> words;
    for (const auto& segment : all) {
        if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
    return words;
}

// Counts inside withValue, by reference, and so avoids copying the segments: two segments with 3
// and 5 tokens give 8.
std::int64_t TranscriptionResult::totalTokenCount() const {
    return segments.withValue([](const std::vector<TranscriptionSegment>& all) {
        std::int64_t count = 0;
        for (const auto& segment : all) count += static_cast<std::int64_t>(segment.tokens.size());
        return count;
    });
}

// Position 0 from 0 to 2.5 seconds gives "[Segment 0] [0.00 --> 2.50] " and then the text. The
// text is appended after formatting, so a percent sign in it is never taken for a format
// specifier.
std::string segmentLogLine(std::size_t position, const TranscriptionSegment& segment) {
    return fmt::sprintf("[Segment %d] [%.2f --> %.2f] ", position, segment.start, segment.end) + segment.text;
}

// Logs from a copy, so the messages are sent after the access to the segments field has ended.
void TranscriptionResult::logSegments() const {
    const auto all = segments.get();
    for (std::size_t i = 0; i < all.size(); ++i) ZuvudiDedi::Logging::debug(segmentLogLine(i, all[i]));
}

void TranscriptionResult::logTimings() const {
    const std::int64_t totalTokens = totalTokenCount();
    ZuvudiDedi::Logging::info(timingsReport(timings.get(), totalTokens));
}

std::string TranscriptionResult::toJson(bool pretty) const {
    return write(pretty, [&](auto& w) {
        w.StartObject();
        key(w, "text");
        text.withValue([&](const std::string& value) { writeString(w, value); });
        key(w, "segments");
        segments.withValue([&](const std::vector<TranscriptionSegment>& value) { writeSegments(w, value); });
        key(w, "language");
        language.withValue([&](const std::string& value) { writeString(w, value); });
        key(w, "timings");
        timings.withValue([&](const TranscriptionTimings& value) { writeTimings(w, value); });
        // The key is written even without a value, as null, because fromJson below requires it to
        // be present.
        key(w, "seekTime");
        seekTime.withValue([&](const std::optional<float>& value) {
            if (value) {
                Json::writeFloat32(w, *value);
            } else {
                w.Null();
            }
        });
        w.EndObject();
    });
}

std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(std::string_view json) {
    return fromJson(parseDocument(json), "");
}

// Reads every field into locals before calling make, so an error in any of them leaves no partly
// filled result behind.
std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(const Json::Value& value,
                                                                   const std::string& codingPath) {
    const ObjectReader r(value, codingPath);
    auto text = r.string("text");
    auto segments = readSegments(r.required("segments"), r.pathOf("segments"));
    auto language = r.string("language");
    const auto timings = TranscriptionTimings::fromJson(r.required("timings"), r.pathOf("timings"));
    // The key is required; only its value may be null.
    const Json::Value* seekMember = Json::member(value, "seekTime");
    // Called only for its error on a missing key; the value is discarded. optionalFloat32 alone
    // would let the missing key pass, as it does for TranscriptionResultStruct.
    if (seekMember == nullptr) (void)r.required("seekTime");
    const auto seekTime = r.optionalFloat32("seekTime");
    return make(std::move(text), std::move(segments), std::move(language), timings, seekTime);
}

} // namespace dz

namespace {

// Equal floats hash equally: 0 and -0 share one hash.
std::size_t hashFloat(float value) {
    return value == 0 ? 0 : std::hash<float>{}(value);
}

// The count goes in before the tokens, so that the end of the list is part of the hash and a token
// cannot pass for the start of whatever is combined next.
void combineTokens(std::size_t& seed, const std::vector<std::int64_t>& tokens) {
    Platform::hashCombine(seed, tokens.size());
    for (auto token : tokens) Platform::hashCombine(seed, std::hash<std::int64_t>{}(token));
}

} // namespace

std::size_t std::hash<dz::WordTiming>::operator()(const dz::WordTiming& word) const noexcept {
    std::size_t seed = std::hash<std::string>{}(word.word);
    combineTokens(seed, word.tokens);
    Platform::hashCombine(seed, hashFloat(word.start));
    Platform::hashCombine(seed, hashFloat(word.end));
    Platform::hashCombine(seed, hashFloat(word.probability));
    return seed;
}

std::size_t
std::hash<dz::TranscriptionSegment>::operator()(const dz::TranscriptionSegment& s) const noexcept {
    std::size_t seed = std::hash<std::int64_t>{}(s.id);
    Platform::hashCombine(seed, std::hash<std::int64_t>{}(s.seek));
    Platform::hashCombine(seed, hashFloat(s.start));
    Platform::hashCombine(seed, hashFloat(s.end));
    Platform::hashCombine(seed, std::hash<std::string>{}(s.text));
    combineTokens(seed, s.tokens);
    // The outer and inner sizes mark where each map ends. Without them {1: a}, {2: b} and the
    // single map {1: a, 2: b} would both feed 1, a, 2, b into the seed.
    Platform::hashCombine(seed, s.tokenLogProbs.size());
    for (const auto& probabilities : s.tokenLogProbs) {
        Platform::hashCombine(seed, probabilities.size());
        for (const auto& [token, logProb] : probabilities) {
            Platform::hashCombine(seed, std::hash<std::int64_t>{}(token));
            Platform::hashCombine(seed, hashFloat(logProb));
        }
    }
    Platform::hashCombine(seed, hashFloat(s.temperature));
    Platform::hashCombine(seed, hashFloat(s.avgLogprob));
    Platform::hashCombine(seed, hashFloat(s.compressionRatio));
    Platform::hashCombine(seed, hashFloat(s.noSpeechProb));
    // Separates unset words from an empty list: the first feeds only false, the second true and
    // then a size of 0.
    Platform::hashCombine(seed, s.words.has_value());
    if (s.words) {
        Platform::hashCombine(seed, s.words->size());
        for (const auto& word : *s.words) Platform::hashCombine(seed, std::hash<dz::WordTiming>{}(word));
    }
    return seed;
}
