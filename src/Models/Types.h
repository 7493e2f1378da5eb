#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Parlandio {

// The dictation state, in the order idle, recording, transcribing, inserting.
enum class TranscriptionState { idle, recording, transcribing, inserting };

std::string_view toString(TranscriptionState state);

// The application's speech models; the raw value is the variant folder name in the model repository.
enum class WhisperModel { tiny, base, small, largeTurbo };

inline constexpr std::array<WhisperModel, 4> allWhisperModels{WhisperModel::tiny, WhisperModel::base,
                                                              WhisperModel::small, WhisperModel::largeTurbo};

std::string_view rawValue(WhisperModel model);
// The name a person reads: "Tiny", "Base", "Small", "Large v3 Turbo".
std::string_view modelDisplayName(WhisperModel model);
// Exact, case-sensitive match of the whole string.
std::optional<WhisperModel> whisperModelFromRaw(std::string_view raw);

// The transcription language; the raw value is the language code handed to the pipeline.
enum class SupportedLanguage { de, en };

inline constexpr std::array<SupportedLanguage, 2> allSupportedLanguages{SupportedLanguage::de,
                                                                        SupportedLanguage::en};

std::string_view rawValue(SupportedLanguage language);
std::optional<SupportedLanguage> supportedLanguageFromRaw(std::string_view raw);

} // namespace Parlandio
