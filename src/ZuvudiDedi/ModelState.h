#pragma once

#include <array>
#include <string_view>

namespace ZuvudiDedi {

// The life-cycle state of a set of models.
enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded
};

inline constexpr std::array<ModelState, 8> allModelStates = {
    ModelState::unloading,  ModelState::unloaded,  ModelState::loading,     ModelState::loaded,
    ModelState::prewarming, ModelState::prewarmed, ModelState::downloading, ModelState::downloaded};

// The printed form: "Specializing" and "Specialized" for the prewarm states, else the
// capitalised case name.
constexpr std::string_view description(ModelState state) {
    switch (state) {
    case ModelState::unloading:
        return "Unloading";
    case ModelState::unloaded:
        return "Unloaded";
    case ModelState::loading:
        return "Loading";
    case ModelState::loaded:
        return "Loaded";
    case ModelState::prewarming:
        return "Specializing";
    case ModelState::prewarmed:
        return "Specialized";
    case ModelState::downloading:
        return "Downloading";
    case ModelState::downloaded:
        return "Downloaded";
    }
    return "Unknown";
}

// The four transitional states are busy; the four resting states are not.
constexpr bool isBusy(ModelState state) {
    return state == ModelState::unloading || state == ModelState::loading ||
           state == ModelState::prewarming || state == ModelState::downloading;
}

} // namespace ZuvudiDedi
