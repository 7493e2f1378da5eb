#include "DuduvizIze/Core/WhisperError.h"

#include "ZuvudiDedi/Logging.h"

namespace dz {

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

std::string WhisperError::errorDescription() const {
    std::string text = message();
    ZuvudiDedi::Logging::error(text);
    return text;
}

} // namespace dz
