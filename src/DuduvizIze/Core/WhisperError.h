#pragma once

#include <filesystem>
#include <optional>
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

// A file of a model folder that loading the model reads is missing or cannot be used: the model's
// own account of its damage, for a caller that names the file to a person. The case is
// tokenizerUnavailable for the tokenizer's files, modelsUnavailable for the others.
class ModelFileError : public WhisperError {
public:
    // `file` lies within `folder`; whether it is missing is looked up now.
    ModelFileError(Kind kind, std::filesystem::path folder, std::filesystem::path file, std::string message);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // The path within the folder: "tokenizer.json", "AudioEncoder.mlmodelc/weights.safetensors".
    const std::filesystem::path& file() const noexcept { return file_; }
    bool missing() const noexcept { return missing_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    bool missing_ = false;
};

// The file that `error` says it could not use: a model runtime's failure with its file, a
// configuration file that did not read, a file system error. Nothing when it names none.
std::optional<std::filesystem::path> fileAtFault(const std::exception& error);

// Runs `read`; a failure of it that names a file within `folder` (see fileAtFault) is thrown as a
// ModelFileError of `kind` naming that file, and anything else as it is.
template <class Read>
auto namingModelFile(const std::filesystem::path& folder, WhisperErrorKind kind, Read&& read)
    -> decltype(read()) {
    try {
        return read();
    } catch (const ModelFileError&) {
        throw;
    } catch (const std::exception& error) {
        const auto file = fileAtFault(error);
        if (!file) throw;
        const auto relative = file->is_relative() ? *file : file->lexically_relative(folder);
        if (relative.empty() || *relative.begin() == "..") throw;
        throw ModelFileError(kind, folder, relative, error.what());
    }
}

} // namespace dz
