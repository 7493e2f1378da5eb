/*
 * Gives error kinds their names, logs error descriptions, records whether a model file was
 * missing, and finds the file behind a caught exception. That search tests the exception's dynamic
 * type against the model, hub and filesystem errors in turn, and unwraps a hub error that carries
 * another exception by calling itself on the inner one.
 */
#include "DuduvizIze/Core/WhisperError.h"

#include "Hub/HubRepo.h"
#include "Platform/ML/ModelError.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

// There is no default label, so compilers that check enum switches can warn when a new kind is not
// handled. The final return serves values outside the listed kinds.
std::string_view caseName(WhisperErrorKind kind) {
    switch (kind) {
    case WhisperErrorKind::tokenizerUnavailable:
        return "tokenizerUnavailable";
    case WhisperErrorKind::modelsUnavailable:
        return "modelsUnavailable";
    case WhisperErrorKind::prefillFailed:
        return "prefillFailed";
    case WhisperErrorKind::audioProcessingFailed:
        return "audioProcessingFailed";
    case WhisperErrorKind::decodingLogitsFailed:
        return "decodingLogitsFailed";
    case WhisperErrorKind::segmentingFailed:
        return "segmentingFailed";
    case WhisperErrorKind::loadAudioFailed:
        return "loadAudioFailed";
    case WhisperErrorKind::prepareDecoderInputsFailed:
        return "prepareDecoderInputsFailed";
    case WhisperErrorKind::transcriptionFailed:
        return "transcriptionFailed";
    case WhisperErrorKind::decodingFailed:
        return "decodingFailed";
    case WhisperErrorKind::microphoneUnavailable:
        return "microphoneUnavailable";
    case WhisperErrorKind::initializationError:
        return "initializationError";
    }
    return "unknown";
}

// Has a side effect: each call logs the message again, so keep the returned text if it is needed
// twice.
std::string WhisperError::errorDescription() const {
    std::string text = message();
    ZuvudiDedi::Logging::error(text);
    return text;
}

ModelFileError::ModelFileError(Kind kind, std::filesystem::path folder, std::filesystem::path file,
                               std::string message)
    : WhisperError(kind, std::move(message)), folder_(std::move(folder)), file_(std::move(file)) {
    std::error_code error;
    // Reads the members because the parameters have already been moved from. The error_code
    // overload reports failure by returning false instead of throwing, so a path that cannot be
    // examined also counts as missing. The answer is taken once, at construction.
    missing_ = !std::filesystem::exists(folder_ / file_, error);
}

std::optional<std::filesystem::path> fileAtFault(const std::exception& error) {
    if (const auto* model = dynamic_cast<const ML::ModelError*>(&error)) {
        if (model->kind() == ML::ModelErrorKind::loadFailed && !model->file().empty()) return model->file();
        return std::nullopt;
    }
    if (const auto* hub = dynamic_cast<const Hub::HubClientError*>(&error)) {
        switch (hub->kind()) {
        case Hub::HubClientErrorKind::jsonSerialization:
            if (!hub->fileURL().empty()) return hub->fileURL();
            return std::nullopt;
        case Hub::HubClientErrorKind::configurationMissing:
            return std::filesystem::path(hub->text());
        case Hub::HubClientErrorKind::fileSystemError:
            if (!hub->underlyingError()) return std::nullopt;
            try {
                // An exception_ptr can be inspected only by rethrowing it. A standard exception
                // goes through the same search, so a wrapped filesystem_error yields its path;
                // anything else is swallowed and gives no file.
                std::rethrow_exception(hub->underlyingError());
            } catch (const std::exception& underlying) {
                return fileAtFault(underlying);
            } catch (...) {
            }
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }
    // path1() is empty when the error was raised without a path. For operations on two paths, the
    // first is the one reported.
    if (const auto* system = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
        system && !system->path1().empty())
        return system->path1();
    return std::nullopt;
}

} // namespace dz
