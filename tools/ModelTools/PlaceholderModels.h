#pragma once

#include <filesystem>

namespace ModelTools {

// The smallest variant folder that counts as installed: the mel, encoder and decoder folders,
// each with an empty description and no weights, for tests whose components never load them.
// `encoder` false leaves out the encoder, `decoder` false the decoder.
void writePlaceholderVariant(const std::filesystem::path& folder, bool encoder = true, bool decoder = true);

} // namespace ModelTools
