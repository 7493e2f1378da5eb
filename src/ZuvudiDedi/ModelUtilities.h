#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ML/Model.h"

namespace ZuvudiDedi {

// Where a model's files lie inside a model folder, and how large a model's features are.
struct ModelUtilities {
    // The model file of `name` in `folder`: "<name>.mlmodelc", unless only the model package
    // "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" exists. Nothing else is tested; a
    // missing model shows when it is loaded.
    static std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);

    // With `recursive`, "<name>.mlmodelc" directly in the folder, else the first one met in a
    // depth-first walk of the folder's subtree (entries in name order, symbolic links not
    // followed), else the folder's own "<name>.mlmodelc". Model packages are not searched.
    static std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name,
                                                bool recursive);

    // The first compiled model directly in the folder (in name order), else the model file of the
    // first model package; nothing when there is neither or the folder cannot be listed.
    static std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);

    // Entry `position` of the shape of a multi-array input (output) feature; nothing when there is
    // no model, no such feature, a feature without a multi-array shape, or a position outside it.
    static std::optional<int> getModelInputDimension(const ML::Model* model, const std::string& name,
                                                     std::ptrdiff_t position);
    static std::optional<int> getModelOutputDimension(const ML::Model* model, const std::string& name,
                                                      std::ptrdiff_t position);
    static std::optional<int> getModelInputDimension(const std::shared_ptr<ML::Model>& model,
                                                     const std::string& name, std::ptrdiff_t position) {
        return getModelInputDimension(model.get(), name, position);
    }
    static std::optional<int> getModelOutputDimension(const std::shared_ptr<ML::Model>& model,
                                                      const std::string& name, std::ptrdiff_t position) {
        return getModelOutputDimension(model.get(), name, position);
    }

    // Older spellings, kept for callers that use them.
    static std::optional<int> getModelInputDimention(const ML::Model* model, const std::string& name,
                                                     std::ptrdiff_t position) {
        return getModelInputDimension(model, name, position);
    }
    static std::optional<int> getModelOutputDimention(const ML::Model* model, const std::string& name,
                                                      std::ptrdiff_t position) {
        return getModelOutputDimension(model, name, position);
    }
};

} // namespace ZuvudiDedi
