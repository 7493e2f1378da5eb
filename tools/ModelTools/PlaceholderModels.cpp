/*
 * Creates a folder for the mel model and, as requested, the encoder and decoder, with an empty
 * JSON object as model.json.
 */
#include "ModelTools/PlaceholderModels.h"

#include <fstream>
#include <string>

namespace ModelTools {

void writePlaceholderVariant(const std::filesystem::path& folder, bool encoder, bool decoder) {
    for (const std::string model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        // With both flags false, the mel folder is still written.
        if ((!encoder && model == "AudioEncoder") || (!decoder && model == "TextDecoder")) continue;
        const auto modelFolder = folder / (model + ".mlmodelc");
        std::filesystem::create_directories(modelFolder);
        std::ofstream(modelFolder / "model.json") << "{}";
    }
}

} // namespace ModelTools
