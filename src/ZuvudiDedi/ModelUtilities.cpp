/*
 * Builds the path of a model under a folder and reads single entries from the shapes of a model's
 * features. The path functions differ in how far they look: at two fixed candidates, through the
 * subtree, or for whichever model the folder holds. File system queries use the error_code
 * overloads, so an unreadable place looks like one without the model, and a returned path need not
 * exist. The shape functions share one bounds-checked helper.
 */
#include "ZuvudiDedi/ModelUtilities.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace ZuvudiDedi {

namespace fs = std::filesystem;

namespace {

constexpr const char* packageModelFile = "Data/com.apple.CoreML/model.mlmodel";

bool somethingExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The folder's entries in name order; empty when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> listing(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::directory_entry> entries;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the
    // entries read so far are kept.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        entries.push_back(*it);
    }
    // Directory iteration has no specified order; sorting makes the choice of "first" model
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    return entries;
}

std::optional<fs::path> findCompiledModel(const fs::path& folder, const std::string& fileName, int depth) {
    // Deep enough for any real model tree; stops a pathological nesting from exhausting the stack.
    if (depth > 64) return std::nullopt;
    const auto entries = listing(folder);
    if (!entries) return std::nullopt;
    for (const fs::directory_entry& entry : *entries) {
        // The name is tested before the entry type, so a symbolic link with the wanted name is
        // returned although links are not descended into.
        if (entry.path().filename() == fileName) return entry.path();
        std::error_code error;
        // is_directory follows links, hence the separate link test; without it a link to a parent
        // folder would send the walk in circles.
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            if (auto found = findCompiledModel(entry.path(), fileName, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

std::optional<int> dimension(const ML::FeatureDescription* feature, std::ptrdiff_t position) {
    if (!feature || feature->type != ML::FeatureType::multiArray || !feature->multiArrayConstraint) {
        return std::nullopt;
    }
    const std::vector<int>& shape = feature->multiArrayConstraint->shape;
    // The sign is tested before the cast below, which would turn -1 into a huge index.
    if (position < 0 || position >= static_cast<std::ptrdiff_t>(shape.size())) return std::nullopt;
    return shape[static_cast<std::size_t>(position)];
}

} // namespace

fs::path ModelUtilities::detectModelURL(const fs::path& folder, const std::string& name) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage") / packageModelFile;
    if (somethingExists(package) && !somethingExists(compiled)) return package;
    return compiled;
}

fs::path ModelUtilities::detectModelURL(const fs::path& folder, const std::string& name, bool recursive) {
    if (!recursive) return detectModelURL(folder, name);
    const std::string fileName = name + ".mlmodelc";
    const fs::path direct = folder / fileName;
    // Tested before the walk, which would otherwise enter an earlier-named subfolder first and
    // could return a deeper copy.
    if (somethingExists(direct)) return direct;
    if (auto found = findCompiledModel(folder, fileName, 0)) return *found;
    return direct;
}

std::optional<fs::path> ModelUtilities::detectModelURL(const fs::path& folder) {
    const auto entries = listing(folder);
    if (!entries) return std::nullopt;
    for (const fs::directory_entry& entry : *entries) {
        if (entry.path().extension() == ".mlmodelc") return entry.path();
    }
    // A second pass, so that a compiled model wins whatever the names: with A.mlpackage and
    // B.mlmodelc, B is returned.
    for (const fs::directory_entry& entry : *entries) {
        if (entry.path().extension() == ".mlpackage") return entry.path() / packageModelFile;
    }
    return std::nullopt;
}

std::optional<int> ModelUtilities::getModelInputDimension(const ML::Model* model, const std::string& name,
                                                          std::ptrdiff_t position) {
    if (!model) return std::nullopt;
    return dimension(model->description().input(name), position);
}

std::optional<int> ModelUtilities::getModelOutputDimension(const ML::Model* model, const std::string& name,
                                                           std::ptrdiff_t position) {
    if (!model) return std::nullopt;
    return dimension(model->description().output(name), position);
}

} // namespace ZuvudiDedi
