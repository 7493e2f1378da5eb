/*
 * Gives the channel choice a hash and a JSON form. Both branch on which case the variant holds,
 * and both keep an absent channel list apart from an empty one, because equality does too. Writing
 * and reading share the key constants, so a change to one of them makes JSON stored earlier
 * unreadable.
 */
#include "DuduvizIze/Core/Audio/AudioInputConfig.h"

#include <functional>

#include "DuduvizIze/Core/Coding.h"
#include "Platform/Foundation/HashCombine.h"

namespace dz {

namespace {

void feed(std::size_t& seed, std::uint64_t value) {
    Platform::hashCombine(seed, std::hash<std::uint64_t>{}(value));
}

constexpr std::string_view specificChannelKey = "specificChannel";
constexpr std::string_view sumChannelsKey = "sumChannels";

} // namespace

std::size_t ChannelMode::hashValue() const {
    std::size_t seed = 0;
    if (const auto* specific = std::get_if<SpecificChannel>(&value)) {
        feed(seed, 0);
        // A negative index wraps to a large unsigned number, which is harmless here: equal indexes
        // still feed equal values.
        feed(seed, static_cast<std::uint64_t>(specific->index));
    } else {
        const auto& sum = std::get<SumChannels>(value);
        feed(seed, 1);
        // The flag separates no list from an empty one: sumChannels() feeds 1, 0, an empty list 1,
        // 1, 0, and the list [0, 2] feeds 1, 1, 2, 0, 2.
        feed(seed, sum.channels ? 1 : 0);
        if (sum.channels) {
            feed(seed, sum.channels->size());
            for (auto channel : *sum.channels) feed(seed, static_cast<std::uint64_t>(channel));
        }
    }
    return seed;
}

std::string ChannelMode::toJson() const {
    return coding::write(false, [&](auto& w) {
        w.StartObject();
        if (const auto* specific = std::get_if<SpecificChannel>(&value)) {
            coding::key(w, specificChannelKey);
            w.StartObject();
            coding::key(w, "_0");
            w.Int64(specific->index);
            w.EndObject();
        } else {
            const auto& sum = std::get<SumChannels>(value);
            coding::key(w, sumChannelsKey);
            w.StartObject();
            // Without a list "_0" is left out altogether, while an empty list is written as an
            // empty array.
            if (sum.channels) {
                coding::key(w, "_0");
                coding::writeInt64Array(w, *sum.channels);
            }
            w.EndObject();
        }
        w.EndObject();
    });
}

ChannelMode ChannelMode::fromJson(std::string_view json) {
    const Json::Document document = coding::parseDocument(json);
    return fromJson(document, "");
}

ChannelMode ChannelMode::fromJson(const Json::Value& value, const std::string& codingPath) {
    (void)coding::ObjectReader(value, codingPath);
    const Json::Value* specific = Json::member(value, specificChannelKey);
    const Json::Value* sum = Json::member(value, sumChannelsKey);
    // True when both keys are missing and also when both are present, so one test covers the two
    // wrong counts.
    if ((specific != nullptr) == (sum != nullptr))
        throw DecodingError(DecodingErrorKind::typeMismatch, codingPath,
                            "Invalid number of keys found, expected one.");
    if (specific) {
        // The path grows by the key, so an error about "_0" can name the object it lies in.
        const coding::ObjectReader payload(*specific, coding::joinPath(codingPath, specificChannelKey));
        return ChannelMode::specificChannel(payload.int64("_0"));
    }
    const coding::ObjectReader payload(*sum, coding::joinPath(codingPath, sumChannelsKey));
    // Here "_0" may be missing, which stands for no list; the index of the other case is required.
    return ChannelMode::sumChannels(payload.optionalInt64Array("_0"));
}

} // namespace dz
