/*
 * Translates the enums to fixed strings and back. The reverse lookups walk the arrays of values
 * and compare with rawValue(), so a value missing from its array cannot be parsed.
 */
#include "Models/Types.h"

namespace Parlandio {

std::string_view toString(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::idle:
        return "idle";
    case TranscriptionState::recording:
        return "recording";
    case TranscriptionState::transcribing:
        return "transcribing";
    case TranscriptionState::inserting:
        return "inserting";
    }
    // Reached only by a value outside the enumerators; without a default label a compiler can warn
    // about a missing case.
    return "idle";
}

std::string_view rawValue(WhisperModel model) {
    switch (model) {
    case WhisperModel::tiny:
        return "openai_whisper-tiny";
    case WhisperModel::base:
        return "openai_whisper-base";
    case WhisperModel::small:
        return "openai_whisper-small";
    case WhisperModel::largeTurbo:
        return "openai_whisper-large-v3_turbo";
    }
    return "openai_whisper-small";
}

std::string_view modelDisplayName(WhisperModel model) {
    switch (model) {
    case WhisperModel::tiny:
        return "Tiny";
    case WhisperModel::base:
        return "Base";
    case WhisperModel::small:
        return "Small";
    case WhisperModel::largeTurbo:
        return "Large v3 Turbo";
    }
    return "Small";
}

std::optional<WhisperModel> whisperModelFromRaw(std::string_view raw) {
    for (auto model : allWhisperModels)
        if (rawValue(model) == raw) return model;
    // Display names do not match: "Tiny" gives nothing, "openai_whisper-tiny" gives tiny.
    return std::nullopt;
}

std::string_view rawValue(SupportedLanguage language) {
    // Everything but en reads as "de", so a further language needs its own branch here to be
    // parsed back.
    return language == SupportedLanguage::en ? "en" : "de";
}

std::optional<SupportedLanguage> supportedLanguageFromRaw(std::string_view raw) {
    for (auto language : allSupportedLanguages)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

} // namespace Parlandio
