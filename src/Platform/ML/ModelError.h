#pragma once

#include <filesystem>
#include <string>

#include "Platform/Foundation/Error.h"

namespace ML {

enum class ModelErrorKind {
    invalidArgument, // a multi-array or feature used against its type or shape
    loadFailed,      // a model folder that cannot be read or does not hold a valid model
    predictionFailed, // inputs that do not match the model description, or a failed computation
    invalidCheckpoint // a public checkpoint the converter refuses (its files, fields or tensors)
};

// The one error type of the model runtime. Messages name the folder, file or feature at fault.
class ModelError : public Platform::CaseError<ModelErrorKind> {
public:
    using Platform::CaseError<ModelErrorKind>::CaseError;
    ModelError(ModelErrorKind kind, std::string message, std::filesystem::path file)
        : CaseError(kind, std::move(message)), file_(std::move(file)) {}

    // The file at fault where the error names one: for a load, the path of a description or weights
    // file of the folder; for a refused checkpoint, the file's name within the checkpoint folder
    // ("config.json", a shard), as the user finds it on the hub.
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

inline ModelError loadError(std::string message) {
    return ModelError(ModelErrorKind::loadFailed, std::move(message));
}

// `file`: the checkpoint's file at fault, empty where the refusal concerns none in particular.
inline ModelError checkpointError(std::filesystem::path file, std::string message) {
    return ModelError(ModelErrorKind::invalidCheckpoint, std::move(message), std::move(file));
}

inline ModelError predictionError(std::string message) {
    return ModelError(ModelErrorKind::predictionFailed, std::move(message));
}

} // namespace ML
