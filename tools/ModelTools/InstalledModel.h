#pragma once

#include <filesystem>
#include <string>

namespace ModelTools {

// The real speech model of the shared fixtures (tiny-speech-en: 20 English words, see its README),
// a checkpoint in the public layout.
std::filesystem::path speechFixtureCheckpoint();

// Converts `checkpoint` into the folder where the application finds an installed model of
// `variant` for a user whose home is `home`, as the README tells a user to place a converted
// checkpoint; answers that folder. Throws what the conversion throws.
std::filesystem::path installConvertedModel(const std::filesystem::path& checkpoint,
                                            const std::filesystem::path& home, const std::string& variant);

} // namespace ModelTools
