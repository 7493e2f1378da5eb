/*
 * Finds an input's or output's description by exact name; the returned pointer aims into the map,
 * so it is valid only while that entry lives.
 */
#include "Platform/ML/ModelDescription.h"

namespace ML {

const FeatureDescription* ModelDescription::input(const std::string& name) const {
    auto found = inputDescriptionsByName.find(name);
    return found == inputDescriptionsByName.end() ? nullptr : &found->second;
}

const FeatureDescription* ModelDescription::output(const std::string& name) const {
    auto found = outputDescriptionsByName.find(name);
    return found == outputDescriptionsByName.end() ? nullptr : &found->second;
}

} // namespace ML
