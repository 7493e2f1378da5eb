#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace dz {

// The cases of the pipeline's error, in their fixed order.
enum class WhisperErrorKind {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
};

// The case's name as written in code, e.g. "modelsUnavailable".
std::string_view caseName(WhisperErrorKind kind);

// Every failure the pipeline itself detects. Each case carries an English message; failures from
// other areas (hub, tokenizers, files, models, cancellation) pass through unchanged.
class WhisperError : public Platform::CaseError<WhisperErrorKind> {
public:
    using Kind = WhisperErrorKind;

    WhisperError(Kind kind, std::string message)
        : Platform::CaseError<WhisperErrorKind>(kind, std::move(message)) {}

    static WhisperError tokenizerUnavailable(std::string m) {
        return {Kind::tokenizerUnavailable, std::move(m)};
    }
    static WhisperError modelsUnavailable(std::string m) { return {Kind::modelsUnavailable, std::move(m)}; }
    static WhisperError prefillFailed(std::string m) { return {Kind::prefillFailed, std::move(m)}; }
    static WhisperError audioProcessingFailed(std::string m) {
        return {Kind::audioProcessingFailed, std::move(m)};
    }
    static WhisperError decodingLogitsFailed(std::string m) {
        return {Kind::decodingLogitsFailed, std::move(m)};
    }
    static WhisperError segmentingFailed(std::string m) { return {Kind::segmentingFailed, std::move(m)}; }
    static WhisperError loadAudioFailed(std::string m) { return {Kind::loadAudioFailed, std::move(m)}; }
    static WhisperError prepareDecoderInputsFailed(std::string m) {
        return {Kind::prepareDecoderInputsFailed, std::move(m)};
    }
    static WhisperError transcriptionFailed(std::string m) {
        return {Kind::transcriptionFailed, std::move(m)};
    }
    static WhisperError decodingFailed(std::string m) { return {Kind::decodingFailed, std::move(m)}; }
    static WhisperError microphoneUnavailable(std::string m) {
        return {Kind::microphoneUnavailable, std::move(m)};
    }
    static WhisperError initializationError(std::string m) {
        return {Kind::initializationError, std::move(m)};
    }

    // The message, without side effects.
    std::string message() const { return what(); }

    // The message; every read also logs it at error level through the shared logger.
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    // Same case and same message.
    friend bool operator==(const WhisperError& a, const WhisperError& b) {
        return a.kind() == b.kind() && std::string_view(a.what()) == std::string_view(b.what());
    }
};

} // namespace dz
