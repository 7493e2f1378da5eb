/*
 * Names the fixture checkpoint's folder, fixed when the program is built, and converts a
 * checkpoint into a model folder under a given home.
 */
#include "InstalledModel.h"

#include "Platform/ML/CheckpointConverter.h"

namespace fs = std::filesystem;

namespace ModelTools {

fs::path speechFixtureCheckpoint() {
#ifdef PARLANDIO_FIXTURES_DIR
    return fs::path(PARLANDIO_FIXTURES_DIR) / "models" / "tiny-speech-en";
#else
    // Built without the fixtures' directory, the answer is an empty path.
    return {};
#endif
}

fs::path installConvertedModel(const fs::path& checkpoint, const fs::path& home, const std::string& variant) {
    const fs::path folder = home / "Documents" / "modelhub" / "converted" / variant;
    fs::create_directories(folder);
    ML::convertCheckpoint(checkpoint, folder);
    return folder;
}

} // namespace ModelTools
