#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "Platform/Audio/PcmBuffer.h"

namespace dz {

// A value or the error that took its place.
template <class T> using Outcome = std::variant<T, std::exception_ptr>;

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;

// Each success becomes its results, each failure an absent entry; same length and order.
std::vector<std::optional<TranscriptionResults>>
toOptionalArrays(const std::vector<Outcome<TranscriptionResults>>& outcomes);

// Appends frames startingFrame ..< startingFrame + frameCount of `source` after the valid frames
// of `destination`, every channel. False, with a log line and nothing changed, when the formats
// (sample rate, channel count) differ, the start is negative or the range passes the source's
// valid frames. When the destination lacks room, as many frames as fit are appended (logged).
bool appendContents(Audio::PcmBuffer& destination, const Audio::PcmBuffer& source, std::int64_t startingFrame,
                    std::uint32_t frameCount);

// `text` without the characters of Constants::specialTokenCharacters ("<|>") at either end:
// "<|en|>" becomes "en".
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Lower-cased, hyphens turned into blanks, Unicode punctuation removed, runs of blanks collapsed,
// white space trimmed: "Hello, World - it's well-known!" becomes "hello world its well known".
std::string normalized(std::string_view text);

// True when some segment has the same start as `segment`.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

// The absolute form of a user-supplied path ("~" expanded, relative paths joined to the current
// directory).
std::string resolveAbsolutePath(const std::string& path);

} // namespace dz
