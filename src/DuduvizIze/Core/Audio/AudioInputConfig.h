#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Foundation/Json.h"

namespace dz {

// How a multi-channel source becomes mono.
class ChannelMode {
public:
    // Take the channel with this index (channel 0 when it does not exist).
    struct SpecificChannel {
        std::int64_t index = 0;
        friend bool operator==(const SpecificChannel&, const SpecificChannel&) = default;
    };
    // Mix the listed channels; an absent or empty list means all channels.
    struct SumChannels {
        std::optional<std::vector<std::int64_t>> channels;
        friend bool operator==(const SumChannels&, const SumChannels&) = default;
    };

    static ChannelMode specificChannel(std::int64_t index) { return ChannelMode(SpecificChannel{index}); }
    static ChannelMode sumChannels(std::optional<std::vector<std::int64_t>> channels = std::nullopt) {
        return ChannelMode(SumChannels{std::move(channels)});
    }

    // sumChannels(nil).
    ChannelMode() : value(SumChannels{}) {}
    explicit ChannelMode(std::variant<SpecificChannel, SumChannels> v) : value(std::move(v)) {}

    std::variant<SpecificChannel, SumChannels> value;

    friend bool operator==(const ChannelMode&, const ChannelMode&) = default;

    // Consistent with equality: feeds the case index (specificChannel 0, sumChannels 1), then the
    // index, or a presence flag followed by the count and the elements.
    std::size_t hashValue() const;

    // The keyed form: {"specificChannel": {"_0": 1}}, {"sumChannels": {"_0": [0, 2]}},
    // {"sumChannels": {}}.
    std::string toJson() const;
    // Exactly one recognised key (others are ignored); throws DecodingError (typeMismatch
    // "Invalid number of keys found, expected one.") otherwise, and as the reader reports for a
    // missing or mistyped "_0".
    static ChannelMode fromJson(std::string_view json);
    static ChannelMode fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// The audio input options of the pipeline.
struct AudioInputConfig {
    ChannelMode channelMode;
    friend bool operator==(const AudioInputConfig&, const AudioInputConfig&) = default;
};

} // namespace dz

template <> struct std::hash<dz::ChannelMode> {
    std::size_t operator()(const dz::ChannelMode& mode) const noexcept { return mode.hashValue(); }
};
