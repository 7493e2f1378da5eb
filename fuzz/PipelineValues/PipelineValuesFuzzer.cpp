// Outside JSON into the speech pipeline's values. The first byte picks the reader, the rest is the
// document. A reader either fails with DecodingError or gives a value whose JSON form reads back
// to an equal value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DuduvizIze/Core/Audio/AudioInputConfig.h"
#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/ModelSupportConfig.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Core/TranscriptionTimings.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace {

// The first byte selects a type, and roundTrip drives it with three callables: decode, encode and
// inspect. Inspect runs on the first decoded value, to exercise calculations that the JSON
// comparison alone would not reach. The value is then encoded, decoded and encoded again, and the
// two texts are compared before the values are. A DecodingError is a normal result only for the
// outside document; once the text is the program's own, it aborts through fail.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

template <class T> bool sameValue(const T& a, const T& b) {
    return a == b;
}

// Overload resolution prefers this function to the template for shared pointers. The template
// would compare the pointers themselves, and two separate decodes yield different objects even
// when their contents agree. Both pointers must be non-null.
bool sameValue(const std::shared_ptr<dz::TranscriptionResult>& a,
               const std::shared_ptr<dz::TranscriptionResult>& b) {
    return a->text.get() == b->text.get() && a->segments.get() == b->segments.get() &&
           a->language.get() == b->language.get() && a->timings.get() == b->timings.get() &&
           a->seekTime.get() == b->seekTime.get();
}

// Decodes `json`, encodes the value and checks that the encoding reads back to the same value.
// The texts may differ where the values compare equal (a negative zero reads back as zero); a NaN
// field never compares equal, but then the texts match.
template <class Decode, class Encode, class Inspect>
void roundTrip(std::string_view json, Decode decode, Encode encode, Inspect inspect) {
    std::string first;
    try {
        const auto value = decode(json);
        inspect(value);
        first = encode(value);
    } catch (const dz::DecodingError& error) {
        // Refusing the document is fine, but the error has to say something.
        if (std::string_view(error.what()).empty()) fail("a decoding error without a message");
        return;
    }
    std::string second;
    try {
        // Encoding the re-read value gives a text to compare, which also covers a NaN field, where
        // comparing the values would fail.
        second = encode(decode(first));
    } catch (const dz::DecodingError& error) {
        fail(std::string("the coded form does not read back: ") + error.what() + "\n" + first);
    }
    // Equal texts settle the matter without a comparison of values. Only when they differ are both
    // decoded again, since the earlier values are gone with their scopes.
    if (first != second && !sameValue(decode(first), decode(second)))
        fail("the coded form changes when read back:\n" + first + "\n" + second);
}

// Passed as the inspect step for types where the round trip alone is the test.
const auto nothing = [](const auto&) {};

void modelSupport(std::string_view json) {
    roundTrip(
        json, [](std::string_view text) { return dz::ModelSupportConfig::fromJson(text); },
        [](const dz::ModelSupportConfig& config) { return config.toJson(); },
        [](const dz::ModelSupportConfig& config) {
            // The lookup a device makes on a downloaded file.
            for (const auto* device : {"", "Mac14,2", "iPhone15,3", "Mac"}) {
                const auto support = config.modelSupport(device);
                (void)support;
            }
            // Looking up an identifier taken from the document itself reaches entries that the
            // fixed device names above may never match. Both empty tests are needed before the
            // calls to front().
            if (!config.deviceSupports.empty() && !config.deviceSupports.front().identifiers.empty())
                (void)config.modelSupport(config.deviceSupports.front().identifiers.front());
        });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        // Eight cases cover all remainders, so every first byte selects a reader; for example byte
        // 10 gives 2, the transcription segment.
        switch (data[0] % 8) {
        case 0:
            roundTrip(
                json, [](std::string_view text) { return dz::DecodingOptions::fromJson(text); },
                [](const dz::DecodingOptions& options) { return options.toJson(); },
                [](const dz::DecodingOptions& options) {
                    // Decoded options can be well-formed JSON and still describe clips that cannot
                    // be prepared, so a WhisperError is an accepted answer here and must not reach
                    // the outer handler.
                    try {
                        (void)options.prepareSeekClips(480000);
                    } catch (const dz::WhisperError&) {
                    }
                });
            break;
        case 1:
            modelSupport(json);
            break;
        case 2:
            roundTrip(
                json, [](std::string_view text) { return dz::TranscriptionSegment::fromJson(text); },
                [](const dz::TranscriptionSegment& segment) { return segment.toJson(); }, nothing);
            break;
        case 3:
            roundTrip(
                json, [](std::string_view text) { return dz::TranscriptionResultStruct::fromJson(text); },
                [](const dz::TranscriptionResultStruct& result) { return result.toJson(); }, nothing);
            break;
        case 4:
            // The decoder returns a shared pointer, so a difference in the texts is judged by the
            // field-by-field sameValue overload.
            roundTrip(
                json, [](std::string_view text) { return dz::TranscriptionResult::fromJson(text); },
                [](const std::shared_ptr<dz::TranscriptionResult>& result) { return result->toJson(); },
                [](const std::shared_ptr<dz::TranscriptionResult>& result) {
                    (void)result->allWords();
                    (void)result->totalTokenCount();
                });
            break;
        case 5:
            roundTrip(
                json, [](std::string_view text) { return dz::WordTiming::fromJson(text); },
                [](const dz::WordTiming& word) { return word.toJson(); }, nothing);
            break;
        case 6:
            // The derived rates are computed from whatever numbers the document held, so unusual
            // timings have to get through them without an exception.
            roundTrip(
                json, [](std::string_view text) { return dz::TranscriptionTimings::fromJson(text); },
                [](const dz::TranscriptionTimings& timings) { return timings.toJson(); },
                [](const dz::TranscriptionTimings& timings) {
                    (void)timings.tokensPerSecond();
                    (void)timings.realTimeFactor();
                    (void)timings.speedFactor();
                });
            break;
        case 7:
            roundTrip(
                json, [](std::string_view text) { return dz::ChannelMode::fromJson(text); },
                [](const dz::ChannelMode& mode) { return mode.toJson(); },
                [](const dz::ChannelMode& mode) { (void)mode.hashValue(); });
            break;
        }
    } catch (const std::exception& error) {
        // A standard exception that gets this far was not accepted by roundTrip or by an inspect
        // step, so it is a finding. Failures found by roundTrip itself never pass here, because
        // fail aborts on the spot.
        fail(std::string("a foreign error: ") + error.what());
    }
    return 0;
}
